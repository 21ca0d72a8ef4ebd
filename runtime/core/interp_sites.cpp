// interp_sites: widescreen, backdrop and draw-distance rewrites of interpreted instructions. The
// recognisers copy a window of RAM words around the pc and cache their verdict per address, checked
// against the code generation and the word at the pc, so a site is classified once per code change.
#include "runtime/core/interp_sites.h"
#include "runtime/core/machine_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/dirty_ram.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/memory.h"

// Holds the requested switch; the live flag on the next line is 1 just when this is on and the
// site list is not empty. Both setters recompute the live flag, so new code that changes the
// switch or the list must do so too.
int32_t g_psx_draw_distance_clamp = 0;
int32_t g_psx_draw_distance_clamp_live = 0;
int32_t g_psx_option_store_sites_live = 0;
uint32_t g_psx_mod_insn_pages[kModHookPageWords] = {};
uint32_t g_psx_mod_entry_pages[kModHookPageWords] = {};
// Set when a mod entry address cannot be expressed in the page bitmap, or when the caller asks for
// it; the bitmap alone is then no longer a sufficient filter.
int32_t g_psx_mod_entry_everywhere = 0;

namespace {

// Must match the index mask in cache_hit and cache_store: (pc & 0x7FFC) / 4 runs from 0 to 8191,
// so the slots cover 32 KiB of code before addresses start sharing them.
constexpr uint32_t kCacheEntries = 8192;
constexpr uint32_t kMaxClampSites = 256;
constexpr uint32_t kMaxBackdropSites = 32;
constexpr uint32_t kMaxOptionSites = 32;
// One bit per 4 KiB page: 8 MiB has 2048 pages, which fit in 64 words.
constexpr uint32_t kOptionPageWords = (8u << 20) / 4096 / 32;
constexpr uint32_t kBackdropDivisor = 0x66666667u; // camera / 80 through MULT + MFHI + SRA 5
constexpr uint32_t kCameraHalfword = 0x1F800176u;  // scratchpad halfword the camera x is read from

// A verdict counts only while pc, gen and word all match. Negative verdicts (result 0) are stored
// as well, so ordinary instructions are not classified again on each visit.
struct CacheEntry {
    uint32_t pc;
    uint32_t gen;
    uint32_t word;
    int32_t result;
    int16_t param;
};

// The backdrop window is the largest, 512 bytes before the pc and 516 from it on, which makes 257
// words and fits the 258. A count of 0 means that the range lay outside RAM.
struct Window {
    uint32_t words[258]; // RAM words of the current window
    int32_t count;
    uint32_t start;      // physical address of words[0]
};

// For a pair of sites, kind 2 marks the one with the larger immediate and kind 1 the other; param
// is the distance between the two immediates and is the same for both.
struct BackdropSite {
    uint32_t address;
    int32_t kind;
    int16_t param;
};

// interp_sites_reset clears this with memset, so members must be plain data for which zero bytes
// mean empty; a std::vector, for example, cannot live here.
struct SitesState {
    CacheEntry cull_cache[kCacheEntries];     // ws_cull_site verdicts
    CacheEntry bltz_cache[kCacheEntries];     // ws_cull_bltz_site verdicts
    CacheEntry backdrop_cache[kCacheEntries]; // ws_backdrop_site_kind verdicts (kind, param)
    Window cull_window;                       // words of the last cull recogniser window
    Window bltz_window;
    Window bd;                                // the backdrop classifier's window (the proofs read it)
    PSXDrawDistanceClampSite sites[kMaxClampSites]; // sorted by physical address
    uint32_t site_count;
    uint32_t program_text_lo, program_text_hi; // the booted program's text, physical
    uint32_t option_pcs[kMaxOptionSites];     // physical pcs of the option init stores
    uint32_t option_count;
    uint32_t option_pages[kOptionPageWords];  // bit per 4 KiB page of 8 MiB holding one of them
    // Called without a null check in interp_option_store. That holds because the setter registers
    // no pcs unless a function was given.
    uint32_t (*option_subst)(uint32_t addr, uint32_t value);
};

SitesState s;

inline uint32_t f_op(uint32_t w) { return w >> 26; }
inline uint32_t f_rs(uint32_t w) { return (w >> 21) & 31u; }
inline uint32_t f_rt(uint32_t w) { return (w >> 16) & 31u; }
inline uint32_t f_rd(uint32_t w) { return (w >> 11) & 31u; }
inline uint32_t f_funct(uint32_t w) { return w & 0x3Fu; }
// Sign-extends through int16_t, so 0xFFFF becomes -1; f_uimm keeps it as 65535. ADDIU, loads and
// branch offsets need this form, ORI and LUI the other.
inline int32_t f_simm(uint32_t w) { return int16_t(w & 0xFFFFu); }
inline uint32_t f_uimm(uint32_t w) { return w & 0xFFFFu; }

// Yields 0 outside RAM, so a pc there still has a stable word to use as a cache key, and rounds
// unaligned addresses down to their word.
uint32_t ram_at(uint32_t phys)
{
    if (phys >= g_psx_ram_size)
        return 0;
    uint32_t v;
    std::memcpy(&v, g_psx_ram + (phys & ~3u), 4);
    return v;
}

// Copies RAM words [lo, hi) (clipped to RAM) into the window.
void fill_window(Window &w, uint32_t lo, uint32_t hi)
{
    hi = std::min(hi, g_psx_ram_size);
    w.start = lo;
    w.count = 0;
    if (hi <= lo)
        return;
    // The cap keeps the copy inside words[] whatever range is asked for; a trailing partial word
    // is dropped by the division.
    w.count = int32_t(std::min<uint32_t>((hi - lo) / 4, 258));
    std::memcpy(w.words, g_psx_ram + lo, size_t(w.count) * 4);
}

// Direct-mapped lookup by the full pc, not the physical address. Two aliases of one instruction,
// such as 0x80010000 and 0x00010000, share a slot but do not match each other, so alternating
// between them classifies again.
CacheEntry *cache_hit(CacheEntry *cache, uint32_t pc, uint32_t word)
{
    CacheEntry *e = &cache[(pc & 0x7FFCu) / 4];
    if (e->pc == pc && e->gen == g_dirty_ram_code_gen && e->word == word)
        return e;
    return nullptr;
}

// Overwrites whatever held the slot and stamps it with the current code generation, so when that
// generation moves on the older entries stop matching without being cleared.
void cache_store(CacheEntry *cache, uint32_t pc, uint32_t word, int32_t result, int16_t param)
{
    CacheEntry *e = &cache[(pc & 0x7FFCu) / 4];
    *e = CacheEntry{pc, g_dirty_ram_code_gen, word, result, param};
}

// ---- Backdrop proofs over s.bd ----

bool is_branch(uint32_t w) { return f_op(w) == 1 || (f_op(w) >= 4 && f_op(w) <= 7); }
// Opcodes 1 to 7 are the conditional branches plus J and JAL; functs 8 and 9 are JR and JALR.
// is_branch leaves out the jumps because join_branch needs a pc-relative offset.
bool is_jump_or_branch(uint32_t w)
{
    const uint32_t op = f_op(w);
    return (op >= 1 && op <= 7) || (op == 0 && (f_funct(w) == 8 || f_funct(w) == 9));
}

// The register w writes, or -1.
int32_t written_reg(uint32_t w)
{
    const uint32_t op = f_op(w);
    if (op >= 8 && op <= 15)
        return int32_t(f_rt(w));
    // Loads write rt. Stores have higher opcodes and fall through to -1.
    if (op >= 0x20 && op <= 0x26)
        return int32_t(f_rt(w));
    // Moves from COP0 or the GTE into a general register; the moves in the other direction have rs
    // of 4 or more and write no general register.
    if ((op == 0x10 || op == 0x12) && f_rs(w) < 3)
        return int32_t(f_rt(w));
    if (op == 3)
        return 31;
    if (op == 0) {
        const uint32_t f = f_funct(w);
        if (f <= 7 || f == 9 || f == 0x10 || f == 0x12 || (f >= 0x20 && f <= 0x2B))
            return int32_t(f_rd(w));
    }
    return -1;
}

// Index of the one branch in (low, t - 2] targeting t + 1, or -1 when none or several.
int32_t join_branch(int32_t t, int32_t low)
{
    int32_t found = -1;
    for (int32_t b = t - 2; b > low; --b) {
        // A branch at b goes to b + 1 + offset, so the offset must equal t + 1 - (b + 1). With t =
        // 20 and b = 10 that is 21 - 11 = 10.
        const uint32_t w = s.bd.words[b];
        if (!is_branch(w) || f_simm(w) != t + 1 - (b + 1))
            continue;
        // With two branches into the same join the register could hold either path's value, so the
        // proof gives up instead of choosing one.
        if (found >= 0)
            return -1;
        found = b;
    }
    return found;
}

// Walks back from k for the writer of reg; returns its index, -1 on failure, or -2 with *k and
// *depth moved to a join (the caller repeats).
int32_t find_writer(int32_t *k, int32_t low, uint32_t reg, int32_t *depth)
{
    for (int32_t t = *k - 1; t >= low; --t) {
        // A J at t - 1 with its delay slot at t means that code after t is not reached by falling
        // through. The walk must continue from the branch that lands on t + 1, not through the
        // instructions before the J, which belong to the other path.
        if (t > low && s.bd.words[t - 1] >> 26 == 2) {
            const int32_t b = join_branch(t, low);
            if (b < 0)
                return -1;
            *k = b + 2;
            *depth -= 1;
            return -2;
        }
        const uint32_t w = s.bd.words[t];
        const bool call = f_op(w) == 3 || (f_op(w) == 0 && f_funct(w) == 9);
        // By the MIPS calling convention a callee preserves s0 to s7 (registers 16 to 23), so a
        // value in one of those can be followed back across a call. Other registers are treated as
        // lost.
        if (call && (reg < 16 || reg > 23))
            return -1;
        if (written_reg(w) == int32_t(reg))
            return t;
    }
    return -1;
}

// Folds the value reg holds just before index k into a constant, following LUI, ORI, ADDIU and
// register moves backwards. LUI 0x6666 followed by ORI 0x6667 gives 0x66666667. Running out of
// depth, reaching low, or meeting another kind of writer fails the proof, and *out is then not to
// be used.
bool bd_constant(int32_t k, int32_t low, uint32_t reg, int32_t depth, int32_t *out)
{
    for (;;) {
        // Register 0 is known without a search, so it is tested before the depth and range limits;
        // this is what ends the recursion for ADDIU or ORI from r0.
        if (reg == 0) {
            *out = 0;
            return true;
        }
        if (depth <= 0 || k <= low)
            return false;
        const int32_t t = find_writer(&k, low, reg, &depth);
        if (t == -2)
            continue;
        if (t < 0)
            return false;
        const uint32_t w = s.bd.words[t];
        const uint32_t op = f_op(w);
        int32_t base = 0;
        if (op == 0x0F) {
            *out = int32_t(f_uimm(w) << 16);
            return true;
        }
        if (op == 0x0D || op == 0x09) {
            // The base is resolved as of t, the writer itself, not k, because rs may be
            // overwritten between the two.
            if (!bd_constant(t, low, f_rs(w), depth - 1, &base))
                return false;
            *out = op == 0x0D ? int32_t(uint32_t(base) | f_uimm(w)) : int32_t(uint32_t(base) + uint32_t(f_simm(w)));
            return true;
        }
        // An ADDU or OR with r0 as one operand is a register move, so the other operand is
        // followed; a sum of two live registers is not folded.
        if (op == 0 && (f_funct(w) == 0x21 || f_funct(w) == 0x25) && (f_rs(w) == 0 || f_rt(w) == 0))
            return bd_constant(t, low, f_rs(w) ? f_rs(w) : f_rt(w), depth - 1, out);
        return false;
    }
}

// Proves that reg carries the camera halfword, possibly with offsets added. It accepts a chain of
// ADDI, ADDIU, ADDU, SUBU and moves that ends in LH or LHU from kCameraHalfword; the amounts added
// are not checked.
bool bd_camera(int32_t k, int32_t low, uint32_t reg, int32_t depth)
{
    for (;;) {
        if (reg == 0 || depth <= 0 || k <= low)
            return false;
        const int32_t t = find_writer(&k, low, reg, &depth);
        if (t == -2)
            continue;
        if (t < 0)
            return false;
        const uint32_t w = s.bd.words[t];
        const uint32_t op = f_op(w);
        if (op == 0x21 || op == 0x25) {
            int32_t base = 0;
            // The load's base must itself fold to a constant, and the wrapped sum must hit the
            // exact address, for example 0x1F800000 + 0x176.
            return bd_constant(t, low, f_rs(w), 4, &base) && uint32_t(base) + uint32_t(f_simm(w)) == kCameraHalfword;
        }
        if (op == 0x08 || op == 0x09) {
            if (f_rs(w) == 0 || depth - 1 <= 0)
                return false;
            k = t;
            reg = f_rs(w);
            depth -= 1;
            continue;
        }
        const uint32_t f = f_funct(w);
        const bool addu = op == 0 && f == 0x21;
        const bool subu = op == 0 && f == 0x23;
        const bool or0 = op == 0 && f == 0x25 && (f_rs(w) == 0 || f_rt(w) == 0);
        if (!addu && !subu && !or0)
            return false;
        // Either operand of an ADDU may carry the camera: rs is tried by recursion, and rt by
        // going round the loop. For SUBU only rs counts, since a subtracted camera would have its
        // sign reversed.
        if (bd_camera(t, low, f_rs(w), depth - 1))
            return true;
        if (subu)
            return false;
        k = t;
        reg = f_rt(w);
        depth -= 1;
    }
}

// The two instructions that turn the quotient into a pair of values: a is the first met, b the
// second. A plain move counts as an immediate of 0.
struct Found {
    bool a = false;
    bool b = false;
    uint32_t a_addr = 0, a_reg = 0, b_addr = 0;
    int32_t a_imm = 0, b_imm = 0;
};

// ADDU or OR with exactly one nonzero source, that source q.
bool is_move_of(uint32_t w, uint32_t q)
{
    if (f_op(w) != 0 || (f_funct(w) != 0x21 && f_funct(w) != 0x25))
        return false;
    const uint32_t rs = f_rs(w), rt = f_rt(w);
    return (rs == q && rt == 0) || (rt == q && rs == 0);
}

// Scans one MULT pair (its operand loads and the product store); adds sites to the list; true when it
// found two.
bool scan_pair(int32_t k, uint32_t creg, uint32_t camreg, BackdropSite *list, uint32_t *n)
{
    // k is the index of the MULT. The operand proofs look back at most 48 instructions, and the
    // caller tries both operand orders because MULT is symmetric.
    const int32_t count = s.bd.count;
    const int32_t low = std::max(k - 48, 0);
    int32_t c = 0;
    if (!bd_constant(k, low, creg, 4, &c) || uint32_t(c) != kBackdropDivisor)
        return false;
    if (k + 1 >= count || !bd_camera(k, low, camreg, 8))
        return false;
    int32_t hi = -1;
    int32_t q = -1;
    int32_t j = k + 1;
    // Looks through the next 16 instructions for MFHI and then SRA by 5, which complete the
    // division. For camera 800 the high word is 320, and 320 >> 5 gives 10. A jump or branch in
    // between rejects the pair, as the sequence would no longer be straight-line.
    for (; j < std::min(k + 17, count); ++j) {
        const uint32_t w = s.bd.words[j];
        if (is_jump_or_branch(w))
            return false;
        if (f_op(w) == 0 && f_funct(w) == 0x10)
            hi = int32_t(f_rd(w));
        else if (hi >= 0 && f_op(w) == 0 && f_funct(w) == 3 && int32_t(f_rt(w)) == hi && ((w >> 6) & 31u) == 5) {
            q = int32_t(f_rd(w));
            break;
        }
    }
    if (q < 0)
        return false;
    Found f;
    // The two sites must come within eight instructions of the SRA; the limit is shortened at a J
    // and renewed after the fix-up below.
    int32_t end = std::min(j + 9, count);
    for (int32_t m = j + 1; m < end; ++m) {
        if (f.a && f.b)
            break;
        const uint32_t w = s.bd.words[m];
        const uint32_t op = f_op(w);
        const uint32_t addr = s.bd.start + 4u * uint32_t(m);
        if (op == 2) {
            // The delay slot of a J still runs, so the scan takes in one more instruction and then
            // stops.
            end = std::min(end, m + 2);
            continue;
        }
        if (op == 3 || op == 1 || (op >= 4 && op <= 7) || (op == 0 && (f_funct(w) == 8 || f_funct(w) == 9)))
            break;
        if (is_move_of(w, uint32_t(q))) {
            const uint32_t rd = f_rd(w);
            if (int32_t(rd) == q)
                break;
            // Once a site is known, or when too few words remain to compare the fix-up sequence,
            // the move is taken directly as a site. A second move into the same register as the
            // first is not counted.
            if (f.a || f.b || m + 6 >= count) {
                if (!f.a) {
                    f.a = true;
                    f.a_addr = addr;
                    f.a_reg = rd;
                    f.a_imm = 0;
                } else if (rd != f.a_reg && !f.b) {
                    f.b = true;
                    f.b_addr = addr;
                    f.b_imm = 0;
                }
                continue;
            }
            // Compares the five words after the move with a fixed shape: shift q left by 16,
            // branch on its sign, add an immediate to the copy, clear the copy, add again. The
            // result in q is the copy plus the immediate, or just the immediate when the low
            // halfword was negative.
            const uint32_t *nx = &s.bd.words[m + 1];
            const uint32_t uq = uint32_t(q);
            const bool sll = nx[0] == ((uq << 16) | (uq << 11) | (16u << 6));
            const bool bgez = nx[1] == ((1u << 26) | (uq << 21) | (1u << 16) | 3u);
            const bool addiu = f_op(nx[2]) == 9 && f_rt(nx[2]) == uq && f_rs(nx[2]) == rd;
            const bool clr = nx[3] == ((rd << 11) | 0x21u);
            if (sll && bgez && addiu && clr && nx[4] == nx[2]) {
                // The quotient's rounding fix-up: skip it and look again after it.
                f = Found{};
                end = std::min(m + 14, count);
                // With the loop's own increment this resumes at m + 6, where the BGEZ lands: m + 2
                // + 1 + 3. The new end leaves eight instructions from there.
                m += 5;
                continue;
            }
            f.a = true;
            f.a_addr = addr;
            f.a_reg = rd;
            f.a_imm = 0;
            continue;
        }
        // An add or subtract that involves the quotient, such as a sign correction, yields the
        // value to follow from here on. ADDU with r0 is excluded because it is a move. After the
        // first site this ends the scan, since both sites must start from the same value.
        if (op == 0 && (f_funct(w) == 0x21 || f_funct(w) == 0x23) &&
            (int32_t(f_rs(w)) == q || int32_t(f_rt(w)) == q) &&
            (f_funct(w) == 0x23 || (f_rs(w) != 0 && f_rt(w) != 0))) {
            if (f.a)
                break;
            q = int32_t(f_rd(w));
            continue;
        }
        if ((op == 8 || op == 9) && int32_t(f_rs(w)) == q) {
            // Overwriting the first site's register would destroy its value before both exist, so
            // the two are not treated as a pair.
            if (f.a && f_rt(w) == f.a_reg)
                break;
            // The second site may write q itself: the scan stops at the next pass once both are
            // found, so the old quotient is no longer needed.
            if (f.a) {
                if (!f.b) {
                    f.b = true;
                    f.b_addr = addr;
                    f.b_imm = f_simm(w);
                }
                continue;
            }
            if (int32_t(f_rt(w)) == q)
                return false;
            f.a = true;
            f.a_addr = addr;
            f.a_reg = f_rt(w);
            f.a_imm = f_simm(w);
            continue;
        }
        const int32_t areg = f.a ? int32_t(f.a_reg) : -1;
        // Another ALU result landing in the quotient or in the first site's register breaks the
        // link between the two. Without a first site areg is -1, which no register number equals.
        if (op == 0 && (int32_t(f_rd(w)) == q || int32_t(f_rd(w)) == areg))
            break;
        if (op >= 8 && op <= 15 && (int32_t(f_rt(w)) == q || int32_t(f_rt(w)) == areg))
            break;
    }
    if (!f.a || !f.b || f.a_imm == f.b_imm)
        return false;
    // Immediates 0 and 1, for example, give param 1, with kind 1 for the first and kind 2 for the
    // second. Equal immediates were rejected above because neither could be called the larger.
    const int16_t param = int16_t(std::abs(f.b_imm - f.a_imm));
    const BackdropSite sa{f.a_addr, f.a_imm > f.b_imm ? 2 : 1, param};
    const BackdropSite sb{f.b_addr, f.b_imm > f.a_imm ? 2 : 1, param};
    for (const BackdropSite &site : {sa, sb}) {
        bool listed = false;
        // The window may hold more than one MULT leading to the same instruction; the entry found
        // first stays, and a full list drops further sites.
        for (uint32_t i = 0; i < *n; ++i)
            listed = listed || list[i].address == site.address;
        if (!listed && *n < kMaxBackdropSites)
            list[(*n)++] = site;
    }
    return true;
}

// Decides whether phys is one of the sites in its neighbourhood by finding the pairs in the window
// first and then looking phys up. The window is left in s.bd, where psx_ws_bd_constant and
// psx_ws_bd_camera read it.
int32_t classify_backdrop(uint32_t phys, int16_t *param)
{
    fill_window(s.bd, phys >= 512 ? phys - 512 : 0, phys + 516);
    *param = 0;
    if (s.bd.count == 0)
        return 0;
    BackdropSite list[kMaxBackdropSites];
    uint32_t n = 0;
    for (int32_t k = 0; k < s.bd.count; ++k) {
        const uint32_t w = s.bd.words[k];
        // Only MULT can start a pair, and with both operands the same register one could not be
        // the divisor while the other is the camera.
        if (f_op(w) != 0 || f_funct(w) != 0x18 || f_rs(w) == f_rt(w))
            continue;
        if (!scan_pair(k, f_rs(w), f_rt(w), list, &n))
            scan_pair(k, f_rt(w), f_rs(w), list, &n);
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (list[i].address == phys) {
            *param = list[i].param;
            return list[i].kind;
        }
    }
    return 0;
}

// Turns a taken branch into a not-taken one at the listed keep sites, and only while there is a
// widescreen margin; it never makes a branch taken.
int32_t keep_veto(uint32_t pc, int32_t taken)
{
    if (taken && g_machine.ws.is_cull_branch_keep_site(pc) && g_machine.ws.x_margin() > 0)
        return 0;
    return taken;
}

// Little-endian extraction from the aligned word: an address ending in 3 shifts by 24 and yields
// the top byte.
uint32_t read_byte_via_word(CPUState *c, uint32_t addr)
{
    return (c->read_word(addr & ~3u) >> (8 * (addr & 3u))) & 0xFFu;
}

} // namespace

// ---- Draw-distance clamp sites ----

int32_t site_cmp(const uint32_t *a, const uint32_t *b) { return *a < *b ? -1 : (*a > *b ? 1 : 0); }

// Replaces the whole list; a null pointer or a count of 0 or less leaves it empty. Truncation
// happens before sorting, so the sites kept are the first in the caller's order, not the lowest
// addresses. Returns how many were kept.
uint32_t psx_draw_distance_set_clamp_sites(const PSXDrawDistanceClampSite *sites, int32_t count)
{
    s.site_count = 0;
    if (sites && count > 0) {
        uint32_t n = uint32_t(count);
        if (n > kMaxClampSites) {
            std::fprintf(stderr, "velmorath: [[draw_distance.clamp]] lists %d sites; keeping the first %d\n", count,
                         int(kMaxClampSites));
            n = kMaxClampSites;
        }
        for (uint32_t i = 0; i < n; ++i) {
            s.sites[i] = sites[i];
            // Reduced to physical form, since the lookup masks the pc the same way: 0x80012340 is
            // stored as 0x00012340.
            s.sites[i].address &= 0x1FFFFFFFu;
        }
        if (n >= 2) {
            // The comparator reads the first 32-bit word of a site as its key, so address must
            // stay the first member of PSXDrawDistanceClampSite. The binary search in
            // psx_draw_distance_clamp_find depends on this order.
            std::qsort(s.sites, n, sizeof s.sites[0], [](const void *a, const void *b) {
                return int(site_cmp(static_cast<const uint32_t *>(a), static_cast<const uint32_t *>(b)));
            });
        }
        s.site_count = n;
    }
    g_psx_draw_distance_clamp_live = (g_psx_draw_distance_clamp && s.site_count) ? 1 : 0;
    return s.site_count;
}

// Besides the address, the instruction word must equal the site's expected one, so different code
// loaded at the same address is left alone. The pointer goes into the live table and is good until
// the list is next replaced or reset.
const PSXDrawDistanceClampSite *psx_draw_distance_clamp_find(uint32_t pc, uint32_t insn)
{
    const uint32_t phys = pc & 0x1FFFFFFFu;
    const PSXDrawDistanceClampSite *begin = s.sites;
    const PSXDrawDistanceClampSite *end = begin + s.site_count;
    const PSXDrawDistanceClampSite *it = std::lower_bound(
        begin, end, phys, [](const PSXDrawDistanceClampSite &site, uint32_t a) { return site.address < a; });
    if (it == end || it->address != phys || it->expected != insn)
        return nullptr;
    return it;
}

uint32_t psx_draw_distance_clamp_site_count() { return s.site_count; }

// The switch is remembered even with no sites listed; a later psx_draw_distance_set_clamp_sites
// then turns the live flag on.
void psx_mod_set_draw_distance_clamp(int32_t on)
{
    g_psx_draw_distance_clamp = on != 0 ? 1 : 0;
    g_psx_draw_distance_clamp_live = (g_psx_draw_distance_clamp && s.site_count) ? 1 : 0;
}

int32_t psx_mod_draw_distance_clamp_enabled() { return g_psx_draw_distance_clamp; }

void psx_draw_distance_set_program_text(uint32_t addr, uint32_t size)
{
    s.program_text_lo = addr & 0x1FFFFFFFu;
    // A size of 0, or an end past the 512 MiB physical range, gives an empty range that contains
    // no pc. The sum is made in 64 bits so that a huge size cannot wrap round and pass. Address
    // 0x80010000 with size 0x8000 gives 0x10000 up to but not including 0x18000.
    s.program_text_hi = size && s.program_text_lo + uint64_t(size) <= 0x20000000u ? s.program_text_lo + size
                                                                                  : s.program_text_lo;
}

// A registered game image decides alone; the booted program's range is consulted only when there
// is none.
int32_t psx_draw_distance_game_text(uint32_t pc)
{
    if (psx_game_image_registered())
        return psx_game_address_in_text(pc) ? 1 : 0;
    const uint32_t phys = pc & 0x1FFFFFFFu;
    return phys >= s.program_text_lo && phys < s.program_text_hi ? 1 : 0;
}

// ---- Window recognisers ----

int32_t ws_cull_site(uint32_t pc)
{
    const uint32_t phys = pc & 0x1FFFFFFFu;
    const uint32_t word = ram_at(phys);
    if (const CacheEntry *e = cache_hit(s.cull_cache, pc, word))
        return e->result;
    // Takes 512 bytes on either side of the pc, 256 words in all, less where RAM begins or ends.
    // The verdict describes this neighbourhood, not the single instruction.
    fill_window(s.cull_window, phys >= 512 ? phys - 512 : 0, phys + 512);
    const int32_t r = g_machine.ws.func_has_screen_cull(s.cull_window.words, s.cull_window.count) ? 1 : 0;
    cache_store(s.cull_cache, pc, word, r, 0);
    return r;
}

int32_t ws_cull_bltz_site(uint32_t pc)
{
    const uint32_t phys = pc & 0x1FFFFFFFu;
    const uint32_t word = ram_at(phys);
    if (const CacheEntry *e = cache_hit(s.bltz_cache, pc, word))
        return e->result;
    Window &w = s.bltz_window;
    fill_window(w, phys >= 512 ? phys - 512 : 0, phys + 512);
    // The word index of the pc is 128 in a full window and smaller when phys is below 512, so it
    // is derived from the window's start and not assumed.
    const int32_t r = (g_machine.ws.func_has_screen_cull(w.words, w.count) &&
                       g_machine.ws.cull_bltz_at(w.words, w.count, int32_t((phys - w.start) / 4)))
                          ? 1
                          : 0;
    cache_store(s.bltz_cache, pc, word, r, 0);
    return r;
}

// Returns 0 for no site, else the kind from scan_pair; param may be null. On a cache hit s.bd is
// not refilled and still holds the window of an earlier address.
int32_t ws_backdrop_site_kind(uint32_t pc, int16_t *param)
{
    const uint32_t phys = pc & 0x1FFFFFFFu;
    const uint32_t word = ram_at(phys);
    int16_t p = 0;
    int32_t kind;
    if (const CacheEntry *e = cache_hit(s.backdrop_cache, pc, word)) {
        kind = e->result;
        p = e->param;
    } else {
        kind = classify_backdrop(phys, &p);
        cache_store(s.backdrop_cache, pc, word, kind, p);
    }
    if (param)
        *param = p;
    return kind;
}

int32_t ws_clip_edge_load(uint32_t pc, int32_t value)
{
    if (g_machine.ws.is_cull_clip_edge_x_load_site(pc))
        return g_machine.ws.clip_edge_x(value, g_machine.ws.clip_edge_width());
    return value;
}

// Runs the constant proof on the window of the last backdrop classification. index may equal the
// count because the walk starts at the word before it; *out is written only on success.
int32_t psx_ws_bd_constant(int32_t index, int32_t low, uint32_t reg, int32_t depth, int32_t *out)
{
    int32_t v = 0;
    if (index > s.bd.count || low < 0 || !bd_constant(index, low, reg & 31u, depth, &v))
        return 0;
    if (out)
        *out = v;
    return 1;
}

int32_t psx_ws_bd_camera(int32_t index, int32_t low, uint32_t reg, int32_t depth)
{
    if (index > s.bd.count || low < 0)
        return 0;
    return bd_camera(index, low, reg & 31u, depth) ? 1 : 0;
}

// ---- Per-instruction rewrites ----

int32_t ws_site_branch(CPUState *c, uint32_t pc, uint32_t insn, int32_t taken)
{
    const uint32_t op = f_op(insn);
    const uint32_t v = c->gpr[f_rs(insn)];
    switch (op) {
    case 4: return keep_veto(pc, taken);
    case 5: return g_machine.ws.masked_reject_site(pc, insn, v, keep_veto(pc, taken));
    case 6:
    case 7: return g_machine.ws.nclip_branch(pc, insn, v, keep_veto(pc, taken));
    default: break;
    }
    const uint32_t rt = f_rt(insn);
    if (rt == 0) {
        // Listed sites are tested first, and the window recogniser runs only while automatic
        // culling is on, which spares other runs the classification.
        if (g_machine.ws.is_cull_bltz_site(pc) || (g_machine.ws.auto_cull_on() && ws_cull_bltz_site(pc)))
            taken = g_machine.ws.cull_bltz(int32_t(v)) ? 1 : 0;
        else
            taken = int32_t(v) < 0;
    } else if (rt == 1) {
        // Other REGIMM forms match neither rt value and keep the decision the caller passed in.
        taken = g_machine.ws.is_cull_bgez_site(pc) ? (g_machine.ws.cull_bgez(int32_t(v)) ? 1 : 0) : int32_t(v) >= 0;
    }
    return g_machine.ws.nclip_branch(pc, insn, v, keep_veto(pc, taken));
}

// plain is the unmodified result and comes back where no rewrite applies. The order of the tests
// is the priority, since the first matching site decides.
uint32_t ws_site_imm_alu(CPUState *c, uint32_t pc, uint32_t insn, uint32_t plain)
{
    const uint32_t op = f_op(insn);
    const uint32_t rs = f_rs(insn), rt = f_rt(insn);
    const uint32_t a = c->gpr[rs];
    switch (op) {
    case 0x08:
    case 0x09: {
        int32_t v = 0;
        if (g_machine.ws.angle_site(pc, insn, &v))
            return uint32_t(v);
        // With rs as r0 the instruction just loads a constant, which is the case where a screen
        // bound can be replaced outright.
        if (op == 0x09 && rt != 0 && rs == 0 && g_machine.ws.is_signed_x_bound_site(pc, insn))
            return g_machine.ws.screen_x_bound(uint32_t(f_simm(insn)));
        // At a lower site the margin is subtracted by unsigned wrap-around, at the other it is
        // added: immediate 16 with margin 40 adds -24 or 56 to the register.
        uint32_t bias = 0;
        if (g_machine.ws.is_cull_bias_lower_site(pc))
            bias = 0u - g_machine.ws.activation_margin();
        else if (g_machine.ws.is_cull_bias_site(pc))
            bias = g_machine.ws.activation_margin();
        return a + uint32_t(f_simm(insn)) + bias;
    }
    case 0x0D:
        if (rt != 0 && rs == 0 && g_machine.ws.is_signed_x_bound_site(pc, insn))
            return g_machine.ws.screen_x_bound(f_uimm(insn));
        return plain;
    case 0x0F:
        if (g_machine.ws.is_signed_x_bound_site(pc, insn))
            return g_machine.ws.player_x_bound(f_uimm(insn) << 16);
        return plain;
    case 0x0A: {
        int32_t t = int32_t(plain);
        if (g_machine.ws.aspect_cone_site(c, pc, insn, t, &t) || g_machine.ws.cull_keep_site(pc, insn, t, &t))
            return uint32_t(t);
        if (g_machine.ws.is_cull_depth_site(pc))
            return int32_t(a) < g_machine.ws.depth_bound(f_simm(insn)) ? 1u : 0u;
        if (g_machine.ws.is_cull_slti_lower_site(pc))
            return uint32_t(g_machine.ws.cull_slti_lower(int32_t(a), int32_t(f_uimm(insn))));
        // The cheap tests come first, so ws_cull_site, which may have to scan a window, is asked
        // only for immediates that pass the width test.
        if (g_machine.ws.is_cull_slti_site(pc) ||
            (g_machine.ws.auto_cull_on() && g_machine.ws.is_cull_w_imm(f_uimm(insn)) && ws_cull_site(pc)))
            return uint32_t(g_machine.ws.cull_slti(int32_t(a), int32_t(f_uimm(insn))));
        return uint32_t(t);
    }
    case 0x0B: {
        int32_t t = int32_t(plain);
        if (g_machine.ws.cull_keep_site(pc, insn, t, &t))
            return uint32_t(t);
        if (g_machine.ws.is_cull_depth_site(pc))
            return a < uint32_t(g_machine.ws.depth_bound(f_simm(insn))) ? 1u : 0u;
        if (g_machine.ws.is_cull_vxrange_site(pc))
            return uint32_t(g_machine.ws.cull_vxrange(a, int32_t(f_uimm(insn))));
        // Twice the margin widens the range at both ends. With bound 320 and margin 40 the test is
        // a < 400; if a was raised by 40 at a bias site beforehand, x from -40 to 359 passes.
        if (g_machine.ws.is_cull_range_site(pc))
            return a < uint32_t(f_simm(insn)) + 2u * g_machine.ws.activation_margin() ? 1u : 0u;
        if (g_machine.ws.auto_cull_on() && g_machine.ws.is_cull_w_imm(f_uimm(insn)) && ws_cull_site(pc))
            return uint32_t(g_machine.ws.cull_sltiu(a, f_uimm(insn)));
        return uint32_t(t);
    }
    default: return plain;
    }
}

uint32_t ws_site_special(CPUState *c, uint32_t pc, uint32_t insn, uint32_t plain)
{
    const uint32_t a = c->gpr[f_rs(insn)];
    const uint32_t b = c->gpr[f_rt(insn)];
    int32_t t = int32_t(plain);
    switch (f_funct(insn)) {
    case 0x22:
    case 0x23:
        // A subtraction from r0 is a negation, here used for a left bound: with margin 40 and b =
        // 16 the result is -56 in place of -16.
        if (f_rs(insn) == 0 && g_machine.ws.is_cull_negsub_site(pc))
            return 0u - (uint32_t(g_machine.ws.x_margin()) + b);
        return plain;
    case 0x2A:
        if (g_machine.ws.cull_scale_site(pc, insn, int32_t(a), int32_t(b), &t) || g_machine.ws.aspect_cone_site(c, pc, insn, t, &t) ||
            g_machine.ws.cull_keep_site(pc, insn, t, &t))
            return uint32_t(t);
        return plain;
    case 0x2B:
        if (g_machine.ws.cull_scale_site(pc, insn, int32_t(a), int32_t(b), &t) || g_machine.ws.cull_keep_site(pc, insn, t, &t))
            return uint32_t(t);
        return plain;
    default: return plain;
    }
}

// value is the loaded word before it reaches the register. For LW the specific sites take
// precedence over the caller's xclip flag, and the clip-edge rewrite comes last; other loads can
// meet just the clip-edge rewrite.
uint32_t ws_site_load(uint32_t pc, uint32_t insn, uint32_t value, int32_t xclip)
{
    if (f_op(insn) != 0x23)
        return uint32_t(ws_clip_edge_load(pc, int32_t(value)));
    if (g_machine.ws.is_local_viewport_width_site(pc))
        return g_machine.ws.local_viewport_width(value);
    if (g_machine.ws.is_cull_plane_nx_site(pc))
        return g_machine.ws.plane_nx(value);
    if (xclip)
        return g_machine.ws.xclip_bound(value);
    return uint32_t(ws_clip_edge_load(pc, int32_t(value)));
}

uint32_t ws_site_store_half(uint32_t pc, uint32_t value)
{
    if (!g_machine.ws.is_backdrop_site(pc))
        return value;
    return g_machine.ws.backdrop_x(int16_t(value & 0xFFFFu)) & 0xFFFFu;
}

// Returns 1 when it has carried out the instruction itself, including the register write, so the
// caller must not execute it again; 0 leaves everything to the normal path.
int32_t ws_site_backdrop(CPUState *c, uint32_t pc, uint32_t insn)
{
    if (!g_machine.ws.backdrop_preload())
        return 0;
    int16_t param = 0;
    const int32_t kind = ws_backdrop_site_kind(pc, &param);
    if (kind == 0)
        return 0;
    uint32_t *r = c->gpr;
    // The classifier accepts just ADDI or ADDIU and moves, so a nonzero opcode means register plus
    // immediate, and otherwise the operand that is not r0 is the source.
    const bool imm = f_op(insn) != 0;
    const uint32_t dest = imm ? f_rt(insn) : f_rd(insn);
    uint32_t source;
    if (imm)
        source = r[f_rs(insn)] + uint32_t(f_simm(insn));
    else
        source = f_rt(insn) ? r[f_rt(insn)] : r[f_rs(insn)];
    g_ws_bd_from_interp = 1;
    const uint32_t result = g_machine.ws.backdrop_value(source, kind == 2, param);
    r[dest] = result;
    // Restores the hard-wired zero in case the destination was r0. The register reads below come
    // after this write and therefore see the new value if the destination is one of them.
    r[0] = 0;
    const int32_t s7 = int16_t(r[23] & 0xFFFFu);
    // The upper half of the word at 0x1F800174 is the camera halfword at 0x1F800176, read as a
    // signed number.
    const int32_t camera = int16_t(c->read_word(0x1F800174u) >> 16);
    const uint32_t flags = read_byte_via_word(c, r[16] + 3);
    const uint32_t s4 = r[20];
    g_machine.ws.backdrop_ring_note(pc, kind, param, source, result, s7, camera, flags, s4, r[16]);
    // The count indexes a guest table, so it is bounded before the read. With s4 = 0x80100000 and
    // s7 = 8 the word at 0x80100020 is read; if it holds 0x200, the upper limit becomes
    // 0x80100600.
    if (s7 >= 1 && s7 <= 256) {
        g_ws_backdrop_lo = s4;
        g_ws_backdrop_hi = c->read_word(s4 + 4u * uint32_t(s7)) + s4 + 0x400u;
    }
    return 1;
}

// Replaces the earlier set; null pcs or a null subst leaves it empty and clears the live flag.
// Sites past the 32nd are dropped.
void psx_interp_set_option_store_sites(const uint32_t *pcs, int32_t count, uint32_t (*subst)(uint32_t, uint32_t))
{
    s.option_count = 0;
    std::memset(s.option_pages, 0, sizeof s.option_pages);
    s.option_subst = subst;
    for (int32_t i = 0; pcs && subst && i < count && s.option_count < kMaxOptionSites; ++i) {
        const uint32_t phys = pcs[i] & 0x1FFFFFFFu;
        if (phys >= (8u << 20))
            continue; // outside RAM: no store there is interpreted
        s.option_pcs[s.option_count++] = phys;
        // Bits 12 to 16 of the address pick the bit and the higher ones the word: 0x45678 lies in
        // page 69, which is word 2, bit 5.
        s.option_pages[phys >> 17] |= 1u << ((phys >> 12) & 31u);
    }
    g_psx_option_store_sites_live = s.option_count != 0 ? 1 : 0;
}

// Gives the value to store, replaced only at an exact pc match. interp_option_store_page is the
// coarse test for the same sites and may answer true for a page where this pc is not listed.
uint32_t interp_option_store(uint32_t pc, uint32_t addr, uint32_t value)
{
    const uint32_t phys = pc & 0x1FFFFFFFu;
    for (uint32_t i = 0; i < s.option_count; ++i)
        if (s.option_pcs[i] == phys)
            return s.option_subst(addr, value);
    return value;
}

bool interp_option_store_page(uint32_t phys)
{
    // The range test comes before the index, as larger addresses would read past the 64 words.
    return phys < (8u << 20) && ((s.option_pages[phys >> 17] >> ((phys >> 12) & 31u)) & 1u) != 0;
}

namespace {

std::vector<uint32_t> s_mod_insn_stops; // sorted physical addresses the fast form stops at

// phys must be below 8 MiB; both callers check this before marking.
void mark_page(uint32_t *pages, uint32_t phys) { pages[phys >> 17] |= 1u << ((phys >> 12) & 31u); }

} // namespace

// Replaces the hook stops and rebuilds the page bits from them. The bits come from the finished
// stop list and not the input, because the stop before a hook can lie in the previous page: a hook
// at 0x12000 also marks the page of 0x11FFC.
void psx_interp_set_mod_instruction_sites(const uint32_t *phys, int32_t count)
{
    s_mod_insn_stops.clear();
    std::memset(g_psx_mod_insn_pages, 0, sizeof g_psx_mod_insn_pages);
    for (int32_t i = 0; phys && i < count; ++i) {
        const uint32_t p = phys[i] & 0x1FFFFFFCu;
        if (p >= (8u << 20))
            continue; // outside RAM: no hook there is ever reached
        s_mod_insn_stops.push_back(p);
        // The preceding instruction becomes a stop too, so a branch there, with the hook in its
        // delay slot, is not run inside a fast stretch either. Address 0 has no predecessor.
        if (p >= 4u)
            s_mod_insn_stops.push_back(p - 4u);
    }
    std::sort(s_mod_insn_stops.begin(), s_mod_insn_stops.end());
    // Neighbouring hooks produce the same stop twice: 0x100 and 0x104 give 0xFC, 0x100, 0x100 and
    // 0x104. The lookup needs the list sorted.
    s_mod_insn_stops.erase(std::unique(s_mod_insn_stops.begin(), s_mod_insn_stops.end()), s_mod_insn_stops.end());
    for (const uint32_t p : s_mod_insn_stops)
        mark_page(g_psx_mod_insn_pages, p);
    g_interp_recheck = 1; // a run in progress asks its page again
}

void psx_interp_set_mod_entry_sites(const uint32_t *addresses, int32_t count, int32_t everywhere)
{
    std::memset(g_psx_mod_entry_pages, 0, sizeof g_psx_mod_entry_pages);
    g_psx_mod_entry_everywhere = everywhere ? 1 : 0;
    for (int32_t i = 0; addresses && i < count; ++i) {
        const uint32_t p = addresses[i] & 0x1FFFFFFFu;
        if (p < (8u << 20))
            mark_page(g_psx_mod_entry_pages, p);
        else
            g_psx_mod_entry_everywhere = 1; // outside the pages: asked everywhere rather than missed
    }
    g_interp_recheck = 1;
}

// How many instructions may run from pc before the next stop, capped by budget; 0 means that pc is
// a stop itself. From 0x1000 with a stop at 0x1010 it is 4. Stops in later pages are ignored, so
// the answer holds only inside pc's page.
uint32_t interp_mod_instruction_budget_in_page(uint32_t pc, uint32_t budget)
{
    const uint32_t p = pc & 0x1FFFFFFCu;
    const auto it = std::lower_bound(s_mod_insn_stops.begin(), s_mod_insn_stops.end(), p);
    if (it == s_mod_insn_stops.end() || (*it >> 12) != (p >> 12))
        return budget;
    if (*it == p)
        return 0;
    const uint32_t to_stop = (*it - p) >> 2;
    return to_stop < budget ? to_stop : budget;
}

// Drops the cached verdicts, the clamp and option sites and the program text range. The mod hook
// stops, the page bitmaps and the everywhere flag are not touched; their own setters replace them.
void interp_sites_reset()
{
    std::memset(&s, 0, sizeof s);
    g_psx_draw_distance_clamp = 0;
    g_psx_draw_distance_clamp_live = 0;
    g_psx_option_store_sites_live = 0;
}
