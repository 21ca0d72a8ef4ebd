// pgxp: the PGXP precision shadow: the record stores and their addressing, the generation that
// invalidates everything in one step, the switches, the tracking rules the interpreter's hooks and
// the GTE apply, the GPU's precise-vertex lookup with its acceptance test, checkpoints with an undo
// log, statistics and the launch's session decision. Main thread only.
#include "geometry/pgxp.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "geometry/gte.h"
#include "geometry/gte_internal.h"
#include "runtime/core/mod_memory.h"

// Keeps records beside guest words and registers that hold 16.16 screen positions, depth and an
// optional projection. pgxp_gte_push_sxy creates a record, the load, store, ALU and COP2 hooks
// carry it to memory or the GPU port, and the vertex lookup hands it out if it still agrees with
// the integer word. A record counts while its generation equals s_gen, so raising s_gen drops the
// records together. In CPU mode a second track of scalars follows registers as real numbers. An
// open checkpoint logs a memory record before its first change, for rollback to restore.
int32_t g_pgxp_active = 0;

namespace {

// The second track, used in CPU mode: the real number behind a register's integer, for example
// 2.75 where the word is 2. It counts while the generation is s_gen and the register still holds
// word.
struct PGXPScalar {
    double value;
    uint32_t word;
    uint32_t generation;
};

// The contents of a memory record before its first change under an open checkpoint, with its place
// in s_ck_bits so that rollback can clear the mark.
struct UndoEntry {
    PGXPValue *record;
    uint32_t bit;
    PGXPValue old;
};

// record_of lays three regions end to end: RAM up to index 0x1FFFFF, the 8 MB above it up to
// 0x3FFFFF, and the 1 MB from 0x1F000000 up to 0x43FFFF. The total must cover the last of them.
constexpr uint32_t kRamRecords = 0x440000;
constexpr uint32_t kScratchRecords = 256;
constexpr uint32_t kCkBits = kRamRecords + kScratchRecords;
constexpr uint32_t kHi = 32, kLo = 33;

// Allocated when PGXP is first enabled and kept when it is switched off. While it is null,
// record_of knows no address but the scratchpad's.
PGXPValue *s_ram = nullptr;
PGXPValue s_scratch[kScratchRecords];
PGXPValue s_gpr[34];
PGXPValue s_gte[32];
PGXPValue s_gtc[32];
PGXPScalar s_gpr_s[34];
PGXPScalar s_gte_s[32];
PGXPScalar s_gtc_s[32];

// Words the CPU stores to the GPU's command port have no address: the store hook stages the stored
// register's record, the GPU binds it to the word's place in its command as the word arrives, and
// its vertex lookups reach the command's words at kPgxpGp0Port + 4 * place.
constexpr uint32_t kPortWords = 16;
PGXPValue s_port[kPortWords];
PGXPValue s_port_staged;
bool s_port_has_staged = false;

// Diagnostic rings: storage only while armed.
constexpr uint32_t kStoreRing = 262144, kTriRing = 65536, kMissRing = 8192;
static_assert(sizeof(PgxpStoreRecord) == 40 && sizeof(PgxpMissRecord) == 24 && sizeof(PgxpTriangleDetail) == 120,
              "ring record layouts");
PgxpStoreRecord *s_store_ring = nullptr;
PgxpTriangleDetail *s_tri_ring = nullptr;
PgxpMissRecord *s_miss_ring = nullptr;
// These count the entries written since arming; the slot of an entry is its number modulo the ring
// size.
uint64_t s_store_seq = 0, s_tri_seq = 0, s_miss_seq = 0;
const uint32_t *s_trace_pc = nullptr;
const uint32_t *s_trace_frame = nullptr;

// Starts at 1 because generation 0 marks a record without data, which is what zeroed memory gives.
uint32_t s_gen = 1;
int32_t s_enabled = 0;
// Nesting depth of the suppressions; the hooks stop while it is not 0.
int32_t s_suppress = 0;
bool s_deferred_invalidate = false;
int32_t s_cpu_mode = 0;
int32_t s_projection_tracking = 0;
int32_t s_preserve_projection = 0;
int32_t s_culling = 0;
// In pixels; a negative value switches the distance test in accept off.
float s_tolerance = 0.5f;
int32_t s_position_fallback = 1;
int32_t s_mod_request = 0, s_mod_request_cpu = 0, s_mod_request_cull = 0;
PgxpStats s_stats{};

// Checkpoint state.
int32_t s_ck_depth = 0;
uint8_t *s_ck_bits = nullptr;
// Set when a change to a memory record could not be logged, so that rollback knows the log is
// incomplete.
bool s_ck_lossy = false;
PGXPValue *s_ck_ram = nullptr;
std::vector<UndoEntry> s_ck_log;
PGXPValue s_ck_gpr[34], s_ck_gte[32], s_ck_gtc[32];
PGXPScalar s_ck_gpr_s[34], s_ck_gte_s[32], s_ck_gtc_s[32];
uint32_t s_ck_gen = 0;
int32_t s_ck_suppress = 0;
bool s_ck_deferred = false;

void inert_rederive() {}
const PgxpUpperHooks kInertUpper = {inert_rederive};
PgxpUpperHooks s_upper = kInertUpper;

// Has to follow a change of s_enabled or s_suppress, since the hooks read the flag derived here
// and not its two sources.
void set_active()
{
    g_pgxp_active = (s_enabled && s_suppress == 0) ? 1 : 0;
    g_pgxp_interp_hooks = g_pgxp_active;
}

inline bool current(const PGXPValue &r) { return r.generation == s_gen; }

// Stands for r0 and a missing source: no precise data.
const PGXPValue kNoShadow{};

inline PGXPValue imprecise(uint32_t v)
{
    PGXPValue r{};
    r.value = v;
    r.generation = s_gen;
    return r;
}

// A current record reused for a word now holding v keeps only what still refines v; any other
// record is replaced by an imprecise one.
inline void revalidate(PGXPValue &r, uint32_t v)
{
    if (!current(r)) {
        r = imprecise(v);
        return;
    }
    // A changed half loses its own axis and the depth, while the other axis survives. If
    // 0x00100020 becomes 0x00100021, X, its rounding flag and Z go and Y stays; the projection
    // goes with a change in either half.
    const uint32_t diff = r.value ^ v;
    if (diff)
        r.flags &= uint16_t(~kPgxpProjection);
    if ((diff & 0xFFFFu) && (r.flags & kPgxpX))
        r.flags &= uint16_t(~(kPgxpX | kPgxpZ | kPgxpRoundX));
    if ((diff >> 16) && (r.flags & kPgxpY))
        r.flags &= uint16_t(~(kPgxpY | kPgxpZ | kPgxpRoundY));
    r.value = v;
}

inline PGXPValue revalidated(const PGXPValue &src, uint32_t v)
{
    PGXPValue r = src;
    revalidate(r, v);
    return r;
}

// A register record copied when current, else imprecise.
inline PGXPValue copy_or_imprecise(const PGXPValue &src, uint32_t v)
{
    return current(src) ? revalidated(src, v) : imprecise(v);
}

inline void unusable(PGXPScalar &s) { s.generation = 0; }
inline bool usable(const PGXPScalar &s, uint32_t word) { return s.generation == s_gen && s.word == word; }
inline void set_scalar(PGXPScalar &s, double value, uint32_t word)
{
    s.value = value;
    s.word = word;
    s.generation = s_gen;
}

// ---- Addressing ----

// The record of a guest address: the KUSEG, KSEG0 and KSEG1 views and the RAM mirrors share one.
inline PGXPValue *record_of(uint32_t a)
{
    // Tested before s_ram, since the scratchpad has its records even without the RAM store.
    if ((a & 0x1FFFFC00u) == 0x1F800000u)
        return &s_scratch[(a >> 2) & 0xFFu];
    if (!s_ram)
        return nullptr;
    const uint32_t p = a & 0x1FFFFFFFu;
    // The mask folds the RAM mirrors; 0x80000010 and 0xA0000010 both become 0x10 and share record
    // 4.
    if (p < 0x800000u)
        return &s_ram[(p & g_psx_ram_mask) >> 2];
    if (p < 0x1000000u)
        return &s_ram[0x200000u + ((p - 0x800000u) >> 2)];
    if (p >= 0x1F000000u && p < 0x1F100000u)
        return &s_ram[0x400000u + ((p - 0x1F000000u) >> 2)];
    return nullptr;
}

inline bool is_gp0_port(uint32_t a) { return (a & 0x1FFFFFFFu) == kPgxpGp0Port; }

// The record a GPU lookup reads: a word of the current command that came through the port, else
// the address's own.
inline const PGXPValue *record_for_lookup(uint32_t a)
{
    // Addresses below the port wrap to huge numbers in the unsigned subtraction, so one comparison
    // checks both ends of the 64-byte window.
    if (a - kPgxpGp0Port < 4 * kPortWords)
        return &s_port[(a - kPgxpGp0Port) >> 2];
    return record_of(a);
}

// Saves a record once per checkpoint: rollback needs the oldest contents, and the bit skips later
// changes. The call must come before the change, and r must point into s_ram or s_scratch.
void ck_log(PGXPValue *r)
{
    if (s_ck_lossy)
        return;
    // If the RAM store was allocated after the checkpoint opened, the log cannot describe the
    // earlier state, and the checkpoint counts as lossy.
    if (!s_ck_bits || s_ram != s_ck_ram) {
        s_ck_lossy = true;
        return;
    }
    uint32_t bit;
    if (r >= s_scratch && r < s_scratch + kScratchRecords)
        bit = kRamRecords + uint32_t(r - s_scratch);
    else
        bit = uint32_t(r - s_ram);
    uint8_t &b = s_ck_bits[bit >> 3];
    const uint8_t m = uint8_t(1u << (bit & 7u));
    if (b & m)
        return;
    try {
        if (s_ck_log.size() == s_ck_log.capacity())
            s_ck_log.reserve(s_ck_log.empty() ? 65536 : s_ck_log.capacity() * 2);
        s_ck_log.push_back(UndoEntry{r, bit, *r});
    } catch (...) {
        s_ck_lossy = true;
        return;
    }
    // Marked last: a record whose entry could not be stored must not look logged.
    b |= m;
}

// The record about to be written: an open checkpoint logs it first.
inline PGXPValue *record_for_write(uint32_t a)
{
    // Loads come through here as well, because revalidate may change the record they read.
    PGXPValue *r = record_of(a);
    if (r && s_ck_depth > 0) [[unlikely]]
        ck_log(r);
    return r;
}

// Writes the stores directly without logging, so an open checkpoint becomes lossy.
void clear_stores()
{
    if (s_ck_depth > 0)
        s_ck_lossy = true;
    if (s_ram)
        std::memset(static_cast<void *>(s_ram), 0, sizeof(PGXPValue) * kRamRecords);
    std::memset(static_cast<void *>(s_scratch), 0, sizeof s_scratch);
    std::memset(static_cast<void *>(s_gpr), 0, sizeof s_gpr);
    std::memset(static_cast<void *>(s_gte), 0, sizeof s_gte);
    std::memset(static_cast<void *>(s_gtc), 0, sizeof s_gtc);
    std::memset(static_cast<void *>(s_gpr_s), 0, sizeof s_gpr_s);
    std::memset(static_cast<void *>(s_gte_s), 0, sizeof s_gte_s);
    std::memset(static_cast<void *>(s_gtc_s), 0, sizeof s_gtc_s);
    std::memset(static_cast<void *>(s_port), 0, sizeof s_port);
    s_port_has_staged = false;
}

// ---- Instruction fields ----
inline uint32_t f_op(uint32_t i) { return i >> 26; }
inline uint32_t f_rs(uint32_t i) { return (i >> 21) & 31u; }
inline uint32_t f_rt(uint32_t i) { return (i >> 16) & 31u; }
inline uint32_t f_rd(uint32_t i) { return (i >> 11) & 31u; }
inline uint32_t f_sa(uint32_t i) { return (i >> 6) & 31u; }
inline int32_t f_simm(uint32_t i) { return int16_t(i & 0xFFFFu); }

inline bool is_sext16(uint32_t v) { return int32_t(v) == int16_t(v); }

// The scalar of a register holding word w: its usable scalar, else its record's value under the
// rule of scalar_of, else w itself. any is set when a precise value was taken.
double register_scalar(const PGXPScalar &sc, const PGXPValue &g, uint32_t w, bool &any)
{
    if (usable(sc, w)) {
        any = true;
        return sc.value;
    }
    // A record can stand for the whole register if the word is a 16-bit number and Y is exactly
    // its upper half. X is the signed low half, so a zero-extended word needs 65536 added back:
    // 0xFFF0 with X = -16.0 gives 65520.
    if (current(g) && g.value == w && (g.flags & (kPgxpX | kPgxpY)) == (kPgxpX | kPgxpY) &&
        (is_sext16(w) || w <= 0xFFFFu) && uint32_t(g.y) == (w & 0xFFFF0000u)) {
        any = true;
        double v = g.x / 65536.0;
        if (w <= 0xFFFFu && (w & 0x8000u))
            v += 65536.0;
        return v;
    }
    return double(int32_t(w));
}

// One 16-bit element (half h of a register record): its precise value when the record is current,
// that half is valid and still holds the element, and the value agrees with it (the rounding window
// with the half's rounding flag, else an equal integer part); else the element.
double element_value(const PGXPValue &r, int h, int16_t element, bool &any)
{
    const uint16_t axis = h ? kPgxpY : kPgxpX, round = h ? kPgxpRoundY : kPgxpRoundX;
    if (!current(r) || !(r.flags & axis) || uint16_t(h ? r.value >> 16 : r.value) != uint16_t(element))
        return element;
    const int32_t p = h ? r.y : r.x;
    // With the rounding flag the precise value may lie from just above element - 1 to just below
    // element + 2; without it the integer parts must be equal.
    const int64_t d = int64_t(p) - int64_t(element) * 65536;
    if ((r.flags & round) ? (d < -0xFFFF || d > 0x1FFFF) : (p >> 16) != element)
        return element;
    any = true;
    return p / 65536.0;
}

// The scalar of CPU register r holding word w; precise says whether it carries more than w.
double scalar_of(uint32_t r, uint32_t w, bool &precise)
{
    precise = false;
    if (r == 0)
        return 0.0;
    return register_scalar(s_gpr_s[r], s_gpr[r], w, precise);
}

inline int32_t floor_q16(double v)
{
    // Saturates at the 32-bit limits instead of overflowing in the cast; 10.25 gives 671744.
    const double f = std::floor(v * 65536.0);
    return f < -2147483648.0 ? INT32_MIN : f > 2147483647.0 ? INT32_MAX : int32_t(f);
}

// Axis agreement of a precise value with its integer half (the acceptance windows without the
// tolerance): the rounding window, the preserve-projection window or an equal integer part.
bool axis_matches(int32_t precise, int32_t integer, bool round_flag, uint32_t half)
{
    const int64_t d = int64_t(precise) - int64_t(integer) * 65536;
    if (round_flag)
        return d >= -0xFFFF && d <= 0x1FFFF;
    // The wider window, from almost 4 pixels below the integer to almost 5 above, is for
    // coordinates inside the GTE's limits of -1024 and 1023, and bits 11 and 12 of the half must
    // repeat the sign.
    if (s_preserve_projection && integer >= -1023 && integer <= 1022) {
        const uint32_t sign = integer < 0 ? 1u : 0u;
        if (((half >> 11) & 1u) == sign && ((half >> 12) & 1u) == sign)
            return d >= -0x3FFFF && d <= 0x4FFFF;
    }
    return (precise >> 16) == integer;
}

// Mismatch means that the position belongs to another integer. Beyond means that it belongs to
// this one but lies too far from it; precise_vertex then still hands out the depth.
enum class Verdict { Accept, Mismatch, Beyond };

// The acceptance test of a precise position for the integer position the GPU draws.
Verdict accept(int32_t x, int32_t y, int32_t sx, int32_t sy, uint32_t word, uint16_t flags)
{
    const bool rx = flags & kPgxpRoundX, ry = flags & kPgxpRoundY;
    if (!axis_matches(x, sx, rx, word & 0xFFFFu) || !axis_matches(y, sy, ry, word >> 16))
        return Verdict::Mismatch;
    if (!(s_tolerance >= 0.0f))
        return Verdict::Accept;
    // With the rounding flag the distance is measured from the interval between integer and
    // integer + 1. At the default tolerance of 0.5, 10.75 for integer 10 is Beyond without the
    // flag and at distance 0 with it.
    auto dist = [](int32_t p, int32_t i, bool round) {
        const double d = (double(p) - double(i) * 65536.0) / 65536.0;
        if (!round)
            return std::fabs(d);
        return d < 0 ? -d : d > 1 ? d - 1 : 0.0;
    };
    if (dist(x, sx, rx) > s_tolerance || dist(y, sy, ry) > s_tolerance)
        return Verdict::Beyond;
    return Verdict::Accept;
}

inline bool depth_valid(const PGXPValue &r) { return current(r) && (r.flags & kPgxpZ) && r.z != 0; }

// A store-ring record of a store that wrote m from the source register record src.
void note_store(uint8_t opcode, uint32_t addr, uint32_t value, uint32_t source, const PGXPValue &src,
                const PGXPValue &m)
{
    if (!s_store_ring) [[likely]]
        return;
    // opcode is the number the caller gives, not the instruction's field, so an SWL or SWR that
    // stores a whole word appears as 43, the number of SW.
    PgxpStoreRecord &e = s_store_ring[s_store_seq % kStoreRing];
    e.seq = s_store_seq++;
    e.frame = s_trace_frame ? *s_trace_frame : 0;
    e.pc = s_trace_pc ? *s_trace_pc : 0;
    e.address = addr;
    e.value = value;
    e.opcode = opcode;
    e.source = uint8_t(source);
    e.source_current = current(src) ? 1 : 0;
    e.pad = 0;
    e.source_flags = src.flags;
    e.written_flags = current(m) ? m.flags : 0;
    e.x = m.x;
    e.y = m.y;
}

void note_miss(uint32_t addr, uint32_t word, const PGXPValue *r, uint8_t reason)
{
    if (!s_miss_ring) [[likely]]
        return;
    PgxpMissRecord &e = s_miss_ring[s_miss_seq % kMissRing];
    e.seq = s_miss_seq++;
    e.address = addr;
    e.word = word;
    e.record_word = r ? r->value : 0;
    e.flags = r ? uint8_t(r->flags) : 0;
    e.current = r && current(*r) ? 1 : 0;
    // Says which test of pgxp_load_precise_word failed: 1 no current record, 2 another word, 3 an
    // axis missing, 4 no depth.
    e.reason = reason;
}

// ---- Loads and stores ----

void load(uint32_t insn, uint32_t addr, uint32_t value)
{
    const uint32_t rt = f_rt(insn);
    if (rt == 0)
        return;
    // The old scalar no longer describes the register. In CPU mode register_scalar can still
    // derive a new one from the record loaded below.
    unusable(s_gpr_s[rt]);
    const uint32_t op = f_op(insn);
    PGXPValue &d = s_gpr[rt];
    // On this little-endian CPU an LWL at byte 3 and an LWR at byte 0 replace the full register,
    // so they count as LW.
    const bool whole = op == 0x23 || (op == 0x22 && (addr & 3u) == 3u) || (op == 0x26 && (addr & 3u) == 0u);
    if (whole) {
        PGXPValue *m = record_for_write(addr);
        if (m && current(*m)) {
            revalidate(*m, value);
            d = *m;
        } else {
            d = imprecise(value);
        }
        return;
    }
    d = imprecise(value);
    if (op != 0x21 && op != 0x25)
        return;
    // After sign or zero extension the upper half is an exact integer, so Y is valid even when X
    // is not.
    d.y = int32_t(value & 0xFFFF0000u);
    d.flags = kPgxpY;
    const PGXPValue *m = record_of(addr);
    if (!m || !current(*m))
        return;
    const uint32_t half = value & 0xFFFFu;
    // The upper half of the memory word is its Y axis but lands in the register's low half, so
    // value and rounding flag move to X: Y = 20.5 loaded from there by LH becomes X = 20.5.
    if (addr & 2u) {
        if ((m->flags & kPgxpY) && (m->value >> 16) == half) {
            d.x = m->y;
            d.flags = kPgxpX | kPgxpY | ((m->flags & kPgxpRoundY) ? kPgxpRoundX : 0);
        }
    } else if ((m->flags & kPgxpX) && (m->value & 0xFFFFu) == half) {
        d.x = m->x;
        d.flags = kPgxpX | kPgxpY | (m->flags & kPgxpRoundX);
    }
}

void store(const CPUState *c, uint32_t insn, uint32_t addr, uint32_t value)
{
    const uint32_t op = f_op(insn);
    PGXPValue *m = record_for_write(addr);
    if (!m) {
        // Only whole words reach the port; the GPU takes the staged record with the word.
        if (op != 0x2B || !is_gp0_port(addr))
            return;
        m = &s_port_staged;
        s_port_has_staged = true;
    }
    const uint32_t rt = f_rt(insn);
    const bool whole = op == 0x2B || (op == 0x2A && (addr & 3u) == 3u) || (op == 0x2E && (addr & 3u) == 0u);
    if (whole) {
        if (rt != 0 && current(s_gpr[rt])) {
            // The register's own record is revalidated first, so both places end up with the same
            // record.
            revalidate(s_gpr[rt], value);
            *m = s_gpr[rt];
        } else {
            *m = imprecise(value);
        }
        // The scalar replaces the copied record if it lies near the stored word; the depth goes
        // with the old record. For word 10, 10.25 gives X = 671744, and 11.5 is accepted too but
        // sets the rounding flag, because its floor is not 10.
        if (s_cpu_mode && rt != 0 && usable(s_gpr_s[rt], value) && is_sext16(value)) {
            const double sc = s_gpr_s[rt].value, iv = double(int32_t(value));
            if (sc > iv - 1.0 && sc < iv + 2.0) {
                PGXPValue r = imprecise(value);
                r.x = floor_q16(sc);
                r.y = int32_t(value & 0xFFFF0000u);
                r.flags = kPgxpX | kPgxpY | (std::floor(sc) != iv ? kPgxpRoundX : 0);
                *m = r;
            }
        }
        note_store(43, addr, value, rt, rt ? s_gpr[rt] : kNoShadow, *m);
        return;
    }
    if (op == 0x29) {
        const uint32_t h = (addr >> 1) & 1u;
        const uint32_t half = value & 0xFFFFu;
        // The other half is not known here and is entered as 0 without a flag. A second SH can
        // fill it, or a load revalidates the word and keeps the axis stored now.
        if (!current(*m))
            *m = imprecise(h ? half << 16 : half);
        const uint16_t axis = h ? kPgxpY : kPgxpX, round = h ? kPgxpRoundY : kPgxpRoundX;
        m->value = h ? (m->value & 0xFFFFu) | half << 16 : (m->value & 0xFFFF0000u) | half;
        // Depth and projection belong to the vertex as a whole and cannot outlive the replacement
        // of one half.
        m->flags &= uint16_t(~(axis | round | kPgxpZ | kPgxpProjection));
        m->z = 0;
        int32_t &dst = h ? m->y : m->x;
        // usable compares the full register word, so it is read from the CPU state; without a
        // state the stored value has to serve.
        const uint32_t reg_word = c ? c->gpr[rt] : value;
        bool filled = false;
        if (s_cpu_mode && rt != 0 && usable(s_gpr_s[rt], reg_word) && (reg_word & 0xFFFFu) == half) {
            const double sc = s_gpr_s[rt].value, iv = double(int16_t(half));
            if (sc - iv > -1.0 && sc - iv < 2.0) {
                dst = floor_q16(sc);
                m->flags |= axis | (std::floor(sc) != iv ? round : 0);
                filled = true;
            }
        }
        // SH stores the register's low half, so the register's X feeds either axis of the memory
        // word. If nothing fills dst, the axis flag stays clear and the old number is ignored.
        if (!filled && rt != 0 && current(s_gpr[rt]) && (s_gpr[rt].flags & kPgxpX) &&
            (s_gpr[rt].value & 0xFFFFu) == half) {
            dst = s_gpr[rt].x;
            m->flags |= axis | ((s_gpr[rt].flags & kPgxpRoundX) ? round : 0);
        }
        note_store(41, addr, value, rt, rt ? s_gpr[rt] : kNoShadow, *m);
        return;
    }
    if (op == 0x28) {
        if (!current(*m))
            return;
        // The byte's place in the word: offset 2 shifts by 16 and so touches the Y half.
        const uint32_t lane = (addr & 3u) * 8u;
        m->value = (m->value & ~(0xFFu << lane)) | (value & 0xFFu) << lane;
        m->flags &= uint16_t(~((addr & 2u) ? (kPgxpY | kPgxpRoundY) : (kPgxpX | kPgxpRoundX)));
        m->flags &= uint16_t(~(kPgxpZ | kPgxpProjection));
        m->z = 0;
        return;
    }
    m->generation = 0; // partial SWL / SWR
}

// ---- Arithmetic ----

// One operand of the bitwise and add rules.
struct Operand {
    const PGXPValue *rec;
    uint32_t word;
};

Operand operand(uint32_t reg, uint32_t word) { return {reg ? &s_gpr[reg] : &kNoShadow, word}; }

// Whether the operand carries half h (0 low, 1 high) into a result whose half is rh.
bool carries(const Operand &o, int h, uint32_t rh)
{
    const PGXPValue &r = *o.rec;
    const uint16_t axis = h ? kPgxpY : kPgxpX;
    if (!current(r) || !(r.flags & axis))
        return false;
    // The GPU draws the low 11 bits, so an operation may change the bits above them and the half
    // still counts as carried.
    const uint32_t wh = h ? o.word >> 16 : o.word & 0xFFFFu;
    const uint32_t vh = h ? r.value >> 16 : r.value & 0xFFFFu;
    if (vh != wh || (rh & 0x7FFu) != (wh & 0x7FFu))
        return false;
    return axis_matches(h ? r.y : r.x, int16_t(wh), r.flags & (h ? kPgxpRoundY : kPgxpRoundX), wh);
}

PGXPValue bitwise(Operand a, Operand b, uint32_t result)
{
    PGXPValue d = imprecise(result);
    // An operand with depth goes first, so that it wins when both could carry a half.
    if (!depth_valid(*a.rec) && depth_valid(*b.rec))
        std::swap(a, b);
    const Operand *carried[2] = {nullptr, nullptr};
    for (int h = 0; h < 2; ++h) {
        const uint32_t rh = h ? result >> 16 : result & 0xFFFFu;
        const Operand *src = carries(a, h, rh) ? &a : carries(b, h, rh) ? &b : nullptr;
        int32_t &dst = h ? d.y : d.x;
        const uint16_t axis = h ? kPgxpY : kPgxpX, round = h ? kPgxpRoundY : kPgxpRoundX;
        carried[h] = src;
        if (src) {
            // The precise value moves with the bits above the GPU's 11 (an OR into bit 15 moves it
            // by the same amount), in wrapping 16.16 arithmetic.
            const uint32_t wh = h ? src->word >> 16 : src->word & 0xFFFFu;
            const int32_t p = h ? src->rec->y : src->rec->x;
            // Masking 0xFFF0 to 0x07F0 turns -16 into 2032, so a precise -15.5 moves by 2048 to
            // 2032.5.
            dst = int32_t(uint32_t(p) + uint32_t(int32_t(int16_t(rh)) - int32_t(int16_t(wh))) * 65536u);
            d.flags |= axis | (src->rec->flags & round);
        } else if (h == 0 ? rh == 0 : result <= 0xFFFFu) {
            // A half that came out as zero is exact by itself and needs no source.
            dst = 0;
            d.flags |= axis;
        }
    }
    // Depth passes on when both halves came from one operand and the other has none; halves packed
    // from two vertices have no common depth.
    const Operand *both = carried[0] && carried[0] == carried[1] ? carried[0] : nullptr;
    if (both && depth_valid(*both->rec)) {
        const Operand &other = both == &a ? b : a;
        if (!depth_valid(*other.rec)) {
            d.z = both->rec->z;
            d.flags |= kPgxpZ;
        }
    }
    return d;
}

// Depth of an add or subtract: rs's when it fully refines its word, unless rt also has one.
void add_depth(PGXPValue &d, const Operand &s, const Operand &t, bool commutes)
{
    auto full = [](const Operand &o) {
        const PGXPValue &r = *o.rec;
        return current(r) && (r.flags & (kPgxpX | kPgxpY)) == (kPgxpX | kPgxpY) && r.value == o.word &&
               (r.flags & kPgxpZ) && r.z != 0;
    };
    // For a subtraction commutes is false, and rt cannot give its depth.
    if (full(s) && !depth_valid(*t.rec)) {
        d.z = s.rec->z;
        d.flags |= kPgxpZ;
    } else if (commutes && full(t) && !depth_valid(*s.rec)) {
        d.z = t.rec->z;
        d.flags |= kPgxpZ;
    }
}

// The axis of an operand for an add: its precise value when current, valid and its half unchanged,
// else the integer half in 16.16. used is set when the precise value was taken.
int64_t add_axis(const Operand &o, int h, uint16_t &round, bool &used)
{
    const PGXPValue &r = *o.rec;
    const uint16_t axis = h ? kPgxpY : kPgxpX;
    const uint32_t wh = h ? o.word >> 16 : o.word & 0xFFFFu;
    if (current(r) && (r.flags & axis) && (h ? r.value >> 16 : r.value & 0xFFFFu) == wh) {
        used = true;
        round |= r.flags & (h ? kPgxpRoundY : kPgxpRoundX);
        return h ? r.y : r.x;
    }
    return int64_t(int16_t(wh)) * 65536;
}

bool fits_axis(int64_t v, uint32_t half)
{
    // Adding fractions can shift the integer part against the integer result, so a little slack is
    // left around the half.
    return v >= INT32_MIN && v <= INT32_MAX && (v >> 16) >= int16_t(half) - 1 && (v >> 16) <= int16_t(half) + 2;
}

PGXPValue add_sub(uint32_t rs, uint32_t rt, uint32_t a, uint32_t b, uint32_t result, bool sub)
{
    const Operand s = operand(rs, a), t = operand(rt, b);
    const uint32_t la = a & 0xFFFFu, lb = b & 0xFFFFu;
    // A carry or borrow out of the low half changes the upper one, and the axes are no longer
    // independent: 0x0001FFFF + 1 is refused, 0x00010010 + 0x20 is not.
    if (!s_cpu_mode || (sub ? la < lb : la + lb > 0xFFFFu))
        return imprecise(result);
    uint16_t round = 0;
    bool used = false;
    const int64_t xs = add_axis(s, 0, round, used), xt = add_axis(t, 0, round, used);
    const int64_t ys = add_axis(s, 1, round, used), yt = add_axis(t, 1, round, used);
    if (!used)
        return imprecise(result);
    const int64_t x = sub ? xs - xt : xs + xt, y = sub ? ys - yt : ys + yt;
    if (!fits_axis(x, result & 0xFFFFu) || !fits_axis(y, result >> 16))
        return imprecise(result);
    PGXPValue d = imprecise(result);
    d.x = int32_t(x);
    d.y = int32_t(y);
    d.flags = kPgxpX | kPgxpY | round;
    add_depth(d, s, t, !sub);
    return d;
}

PGXPValue addi(uint32_t rs, uint32_t a, int32_t imm, uint32_t result)
{
    const PGXPValue &r = s_gpr[rs];
    const int32_t lo = int32_t(a & 0xFFFFu) + imm;
    // The immediate must stay within the low half, since a carry or borrow would reach Y.
    if (!s_cpu_mode || rs == 0 || !current(r) || lo < 0 || lo > 0xFFFF || result != a + uint32_t(imm))
        return imprecise(result);
    const bool xok = (r.flags & kPgxpX) && (r.value & 0xFFFFu) == (a & 0xFFFFu);
    const bool yok = (r.flags & kPgxpY) && (r.value >> 16) == (a >> 16);
    if (!xok && !yok)
        return imprecise(result);
    const int64_t x = (xok ? int64_t(r.x) : int64_t(int16_t(a & 0xFFFFu)) * 65536) + int64_t(imm) * 65536;
    // X is signed 16.16, so 32767 + 1 leaves its range and ends as imprecise.
    if (x < INT32_MIN || x > INT32_MAX)
        return imprecise(result);
    PGXPValue d = imprecise(result);
    d.x = int32_t(x);
    d.y = yok ? r.y : int32_t(result & 0xFFFF0000u);
    d.flags = kPgxpX | kPgxpY | (xok ? (r.flags & kPgxpRoundX) : 0) | (yok ? (r.flags & kPgxpRoundY) : 0);
    if ((r.flags & (kPgxpX | kPgxpY | kPgxpZ)) == (kPgxpX | kPgxpY | kPgxpZ) && r.value == a && r.z != 0) {
        d.z = r.z;
        d.flags |= kPgxpZ;
    }
    return d;
}

// A general register's record is built in out and written at the end, so a destination that is
// also a source is read in its old state. Precise data is used where the source record still
// agrees with the operand words a and b.
void alu(uint32_t insn, uint32_t result, uint32_t a, uint32_t b)
{
    const uint32_t op = f_op(insn);
    const uint32_t rs = f_rs(insn), rt = f_rt(insn);
    PGXPValue out;
    bool scalar_set = false;
    double sv = 0;
    uint32_t dst;
    if (op == 0) {
        const uint32_t fn = insn & 0x3Fu;
        dst = f_rd(insn);
        if (fn == 0x11 || fn == 0x13) { // MTHI, MTLO
            const uint32_t hl = fn == 0x11 ? kHi : kLo;
            s_gpr[hl] = (s_cpu_mode && rs != 0) ? copy_or_imprecise(s_gpr[rs], a) : imprecise(a);
            if (s_cpu_mode) {
                bool p;
                const double v = scalar_of(rs, a, p);
                if (p)
                    set_scalar(s_gpr_s[hl], v, a);
                else
                    unusable(s_gpr_s[hl]);
            }
            return;
        }
        if (dst == 0)
            return;
        if (fn <= 0x07) { // shifts: a is the shifted word (rt), b the amount
            const uint32_t amount = fn < 0x04 ? f_sa(insn) : (b & 31u);
            const bool left = fn == 0x00 || fn == 0x04;
            const PGXPValue &src = s_gpr[rt];
            out = imprecise(result);
            // A shift by 16 moves one half into the other, so the axis can move along with its
            // rounding flag. Other amounts mix the halves and leave the record imprecise, but the
            // scalar below can still follow them.
            if (s_cpu_mode && amount == 16 && rt != 0 && current(src)) {
                if (left) {
                    out.x = 0;
                    if ((src.flags & kPgxpX) && (src.value & 0xFFFFu) == (a & 0xFFFFu)) {
                        out.y = src.x;
                        out.flags = kPgxpX | kPgxpY | ((src.flags & kPgxpRoundX) ? kPgxpRoundY : 0);
                    } else {
                        out.flags = kPgxpX;
                    }
                } else {
                    out.y = int32_t(result & 0xFFFF0000u);
                    if ((src.flags & kPgxpY) && (src.value >> 16) == (a >> 16)) {
                        out.x = src.y;
                        out.flags = kPgxpX | kPgxpY | ((src.flags & kPgxpRoundY) ? kPgxpRoundX : 0);
                    } else {
                        out.flags = kPgxpY;
                    }
                }
            }
            if (s_cpu_mode && rt != 0) {
                bool p;
                const double v = scalar_of(rt, a, p);
                // SRL on a negative word shifts zeros in, which is no division by a power of two.
                // Otherwise the scalar keeps the fraction the word loses: 5.5 in a word of 5,
                // shifted right by 1, gives 2.75 beside the word 2.
                const bool srl_neg = (fn == 0x02 || fn == 0x06) && int32_t(a) < 0;
                if (p && !srl_neg && (!left || (a << amount) == result)) {
                    sv = left ? std::ldexp(v, int(amount)) : std::ldexp(v, -int(amount));
                    scalar_set = true;
                }
            }
        } else if (fn == 0x10 || fn == 0x12) { // MFHI, MFLO
            const uint32_t hl = fn == 0x10 ? kHi : kLo;
            out = s_cpu_mode ? copy_or_imprecise(s_gpr[hl], result) : imprecise(result);
            if (s_cpu_mode && usable(s_gpr_s[hl], result)) {
                sv = s_gpr_s[hl].value;
                scalar_set = true;
            }
        } else if (fn >= 0x20 && fn <= 0x23) {
            const bool sub = fn >= 0x22;
            // With r0 as one operand of an add the instruction is a move, so the record is copied
            // whole, with depth and projection, instead of going through add_sub.
            if (rt == 0)
                out = copy_or_imprecise(s_gpr[rs], result);
            else if (!sub && rs == 0)
                out = copy_or_imprecise(s_gpr[rt], result);
            else
                out = add_sub(rs, rt, a, b, result, sub);
            if (s_cpu_mode) {
                bool ps, pt;
                const double vs = scalar_of(rs, a, ps), vt = scalar_of(rt, b, pt);
                // The sum is repeated in 64 bits; if the 32-bit result wrapped, the scalar would
                // no longer match the word.
                const int64_t exact = sub ? int64_t(int32_t(a)) - int32_t(b) : int64_t(int32_t(a)) + int32_t(b);
                if ((ps || pt) && exact == int32_t(result)) {
                    sv = sub ? vs - vt : vs + vt;
                    scalar_set = true;
                }
            }
        } else if (fn == 0x25 && (rs == 0 || rt == 0)) { // OR with r0: a move
            const uint32_t src = rs == 0 ? rt : rs;
            out = copy_or_imprecise(s_gpr[src], result);
            if (s_cpu_mode && src != 0) {
                bool p;
                const double v = scalar_of(src, result, p);
                if (p) {
                    sv = v;
                    scalar_set = true;
                }
            }
        } else if (fn >= 0x24 && fn <= 0x27) {
            out = bitwise(operand(rs, a), operand(rt, b), result);
        } else {
            out = imprecise(result);
        }
    } else {
        dst = rt;
        if (dst == 0)
            return;
        const int32_t imm = f_simm(insn);
        switch (op) {
        case 0x08:
        case 0x09:
            out = imm == 0 ? copy_or_imprecise(s_gpr[rs], result) : addi(rs, a, imm, result);
            if (s_cpu_mode && rs != 0) {
                bool p;
                const double v = scalar_of(rs, a, p);
                if (p && int64_t(int32_t(a)) + imm == int32_t(result)) {
                    sv = v + imm;
                    scalar_set = true;
                }
            }
            break;
        case 0x0C:
        case 0x0D:
        case 0x0E:
            out = bitwise(operand(rs, a), Operand{&kNoShadow, insn & 0xFFFFu}, result);
            // Completes a constant built by LUI and ORI: after LUI 0x0010 and ORI 0x0020, Y is
            // 16.0 and X is 32.0.
            if (op == 0x0D && (a & 0xFFFFu) == 0 && !(out.flags & kPgxpX)) {
                out.x = int32_t(int16_t(insn & 0xFFFFu)) * 65536;
                out.flags |= kPgxpX;
            }
            break;
        case 0x0F:
            out = imprecise(result);
            out.y = int32_t(result & 0xFFFF0000u);
            out.flags = kPgxpX | kPgxpY;
            break;
        default: out = imprecise(result); break;
        }
    }
    s_gpr[dst] = out;
    if (s_cpu_mode) {
        if (scalar_set)
            set_scalar(s_gpr_s[dst], sv, result);
        else
            unusable(s_gpr_s[dst]);
    }
}

// ---- COP2 moves ----

void mirror_sxyp(uint32_t reg)
{
    // Registers 14 and 15 both stand for the newest screen position. The shift of the older ones
    // after a write to 15 is done in pgxp_gte_reg_written, not here.
    if (reg == 15)
        s_gte[14] = s_gte[15];
    else if (reg == 14)
        s_gte[15] = s_gte[14];
}

void cop2(uint32_t insn, uint32_t value, uint32_t addr)
{
    const uint32_t op = f_op(insn);
    if (op == 0x32 || op == 0x3A) {
        const uint32_t reg = f_rt(insn);
        if (op == 0x32) { // LWC2
            PGXPValue *m = record_for_write(addr);
            if (m && current(*m)) {
                revalidate(*m, value);
                s_gte[reg] = *m;
            } else {
                s_gte[reg] = imprecise(value);
            }
            unusable(s_gte_s[reg]);
            mirror_sxyp(reg);
        } else {                                            // SWC2
            PGXPValue *m = record_for_write(addr);
            if (!m && is_gp0_port(addr)) {
                m = &s_port_staged;
                s_port_has_staged = true;
            }
            if (m) {
                *m = copy_or_imprecise(s_gte[reg], value);
                note_store(58, addr, value, reg, s_gte[reg], *m);
            }
        }
        return;
    }
    const uint32_t rt = f_rt(insn), reg = f_rd(insn);
    switch (f_rs(insn)) {
    case 0x0:   // MFC2
    case 0x2: { // CFC2
        if (rt == 0)
            return;
        const bool ctrl = f_rs(insn) == 0x2;
        // Data registers pass their record on in both modes, control registers in CPU mode alone.
        if (ctrl && !s_cpu_mode) {
            s_gpr[rt] = imprecise(value);
            unusable(s_gpr_s[rt]);
            return;
        }
        s_gpr[rt] = copy_or_imprecise(ctrl ? s_gtc[reg] : s_gte[reg], value);
        const PGXPScalar &src = ctrl ? s_gtc_s[reg] : s_gte_s[reg];
        if (s_cpu_mode && usable(src, value))
            set_scalar(s_gpr_s[rt], src.value, value);
        else
            unusable(s_gpr_s[rt]);
        return;
    }
    case 0x4: { // MTC2
        s_gte[reg] = rt != 0 ? copy_or_imprecise(s_gpr[rt], value) : imprecise(value);
        unusable(s_gte_s[reg]);
        // Registers 8 to 11 are IR0 to IR3, which hold 16 bits, so a scalar is taken over when the
        // word is a sign-extended 16-bit number.
        if (s_cpu_mode && reg >= 8 && reg <= 11 && rt != 0 && usable(s_gpr_s[rt], value) && is_sext16(value))
            s_gte_s[reg] = s_gpr_s[rt];
        mirror_sxyp(reg);
        return;
    }
    case 0x6: // CTC2
        if (s_cpu_mode) {
            s_gtc[reg] = rt != 0 ? copy_or_imprecise(s_gpr[rt], value) : imprecise(value);
            if (rt != 0 && usable(s_gpr_s[rt], value))
                s_gtc_s[reg] = s_gpr_s[rt];
            else
                unusable(s_gtc_s[reg]);
        } else {
            s_gtc[reg] = imprecise(value);
            unusable(s_gtc_s[reg]);
        }
        return;
    default: return;
    }
}

// Shared by the lookup and its probe; count selects the statistics.
int precise_vertex(uint32_t addr, uint32_t word, int32_t sx, int32_t sy, int32_t *px, int32_t *py, uint16_t *pz,
                   bool count)
{
    // The result is 2 for a position from a tracked record, 1 for one from the correction lookup
    // by word and 0 for the plain integer position. px, py and pz are given together or not at
    // all.
    if (count)
        ++s_stats.lookups;
    int32_t x = 0, y = 0;
    uint16_t z = 0, flags = 0;
    int source = 0;
    // 0xFFFFFFFF means that the word has no address. s_enabled is tested and not g_pgxp_active, so
    // lookups go on during a suppression.
    if (addr != 0xFFFFFFFFu && s_enabled) {
        const PGXPValue *r = record_for_lookup(addr);
        if (r && current(*r) && (r->flags & (kPgxpX | kPgxpY))) {
            if ((r->flags & (kPgxpX | kPgxpY)) == (kPgxpX | kPgxpY) && r->value == word) {
                x = r->x, y = r->y, flags = r->flags;
                z = (r->flags & kPgxpZ) ? uint16_t(r->z) : 0;
                source = 2;
            } else if (count) {
                ++s_stats.value_mismatch;
            }
        }
    }
    if (source == 0) {
        const int hit = s_position_fallback ? (count ? gte_geometry_correction_lookup(word, &x, &y)
                                                     : gte_geometry_correction_lookup_probe(word, &x, &y))
                                            : 0;
        if (!hit) {
            if (count)
                ++s_stats.native;
            if (px)
                *px = int32_t(uint32_t(sx) << 16), *py = int32_t(uint32_t(sy) << 16), *pz = 0;
            return 0;
        }
        source = 1;
    }
    // The GPU draws 11-bit coordinates: a half beyond them moves the precise value with it.
    const int32_t hx = int16_t(word & 0xFFFFu), hy = int16_t(word >> 16);
    // For a half of 0x0810, hx is 2064 and the GPU draws 16; sx - hx is -2048, so a precise 2064.5
    // becomes 16.5. Halves from -2048 to 2047 are not moved.
    if (sx != hx && ((hx >> 11) != 0 && (hx >> 11) != -1))
        x = int32_t(uint32_t(x) + uint32_t(sx - hx) * 65536u);
    if (sy != hy && ((hy >> 11) != 0 && (hy >> 11) != -1))
        y = int32_t(uint32_t(y) + uint32_t(sy - hy) * 65536u);
    const Verdict v = accept(x, y, sx, sy, word, flags);
    if (v == Verdict::Accept) {
        if (count) {
            ++(source == 2 ? s_stats.dataflow_hit : s_stats.fallback_hit);
            if (z)
                ++s_stats.w_valid;
        }
        if (px)
            *px = x, *py = y, *pz = z;
        return source;
    }
    if (count) {
        ++(v == Verdict::Mismatch ? s_stats.trunc_reject : s_stats.tolerance_reject);
        ++s_stats.native;
        if (v == Verdict::Beyond && z)
            ++s_stats.depth_only;
    }
    // A rejected position falls back to the integers in 16.16, but after Beyond the depth still
    // belongs to this vertex and is kept.
    if (px)
        *px = int32_t(uint32_t(sx) << 16), *py = int32_t(uint32_t(sy) << 16), *pz = v == Verdict::Beyond ? z : 0;
    return 0;
}

} // namespace

// ---- Hooks ----

void pgxp_invalidate_word(uint32_t addr)
{
    if (!g_pgxp_active)
        return;
    // Goes through record_for_write, so a rollback can bring the record back.
    if (PGXPValue *r = record_for_write(addr))
        r->generation = 0;
}

void psx_pgxp_load(CPUState *, uint32_t insn, uint32_t address, uint32_t value)
{
    if (g_pgxp_active)
        load(insn, address, value);
}

void psx_pgxp_store(CPUState *state, uint32_t insn, uint32_t address, uint32_t value)
{
    if (g_pgxp_active)
        store(state, insn, address, value);
}

void psx_pgxp_alu(CPUState *, uint32_t insn, uint32_t result, uint32_t a, uint32_t b)
{
    if (g_pgxp_active)
        alu(insn, result, a, b);
}

// LO can get a scalar for a product or quotient; HI gets none, and both records become imprecise.
void psx_pgxp_muldiv(CPUState *, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t a, uint32_t b)
{
    if (!g_pgxp_active)
        return;
    s_gpr[kHi] = imprecise(hi);
    s_gpr[kLo] = imprecise(lo);
    unusable(s_gpr_s[kHi]);
    unusable(s_gpr_s[kLo]);
    if (!s_cpu_mode)
        return;
    const uint32_t fn = insn & 0x3Fu;
    const bool unsigned_op = fn == 0x19 || fn == 0x1B;
    // The scalars are built from signed words, so an unsigned operation on a value with bit 31 set
    // has no match there.
    if (unsigned_op && (int32_t(a) < 0 || int32_t(b) < 0))
        return;
    bool pa, pb;
    const double va = scalar_of(f_rs(insn), a, pa), vb = scalar_of(f_rt(insn), b, pb);
    if (!pa && !pb)
        return;
    if (fn == 0x18 || fn == 0x19) {
        const int64_t p = unsigned_op ? int64_t(uint64_t(a) * b) : int64_t(int32_t(a)) * int32_t(b);
        // LO alone must hold the signed product; if HI is needed too, the scalar would not
        // describe lo.
        if (p == int64_t(int32_t(lo)))
            set_scalar(s_gpr_s[kLo], va * vb, lo);
    } else if ((fn == 0x1A || fn == 0x1B) && b != 0 && vb != 0.0 && !(a == 0x80000000u && b == 0xFFFFFFFFu)) {
        // The quotient keeps its fraction: 7.5 / 2 gives 3.75 beside the word 3. The condition
        // leaves out division by zero and the one signed quotient that overflows.
        set_scalar(s_gpr_s[kLo], va / vb, lo);
    }
}

void psx_pgxp_cop2(CPUState *, uint32_t insn, uint32_t value, uint32_t address)
{
    if (g_pgxp_active)
        cop2(insn, value, address);
}

// ---- Lookups ----

int pgxp_get_precise_vertex(uint32_t addr, uint32_t word, int32_t x, int32_t y, int32_t *px, int32_t *py,
                            uint16_t *depth)
{
    int32_t ox, oy;
    uint16_t oz;
    // The locals let a caller pass null for what it does not need, while precise_vertex fills its
    // three outputs together.
    const int r = precise_vertex(addr, word, x, y, &ox, &oy, &oz, true);
    if (px)
        *px = ox;
    if (py)
        *py = oy;
    if (depth)
        *depth = oz;
    return r;
}

int pgxp_probe_precise_vertex(uint32_t addr, uint32_t word, int32_t x, int32_t y)
{
    return precise_vertex(addr, word, x, y, nullptr, nullptr, nullptr, false);
}

// Demands both axes and a depth other than 0, does not apply the acceptance test of the vertex
// lookup, and leaves x, y and z alone when it returns 0.
int32_t pgxp_load_precise_word(uint32_t addr, uint32_t word, int32_t *x, int32_t *y, uint16_t *z)
{
    ++s_stats.word_lookups;
    const PGXPValue *r = s_enabled ? record_for_lookup(addr) : nullptr;
    if (!r || !current(*r)) {
        ++s_stats.word_untracked;
        note_miss(addr, word, r, 1);
        return 0;
    }
    if (r->value != word) {
        ++s_stats.word_mismatch;
        note_miss(addr, word, r, 2);
        return 0;
    }
    if ((r->flags & (kPgxpX | kPgxpY)) != (kPgxpX | kPgxpY)) {
        ++s_stats.word_partial;
        note_miss(addr, word, r, 3);
        return 0;
    }
    if (!(r->flags & kPgxpZ) || r->z == 0) {
        ++s_stats.word_no_z;
        note_miss(addr, word, r, 4);
        return 0;
    }
    ++s_stats.word_hit;
    *x = r->x;
    *y = r->y;
    *z = uint16_t(r->z);
    return 1;
}

int32_t pgxp_load_projection(uint32_t addr, uint32_t word, float out[4])
{
    if (!s_enabled || !s_projection_tracking)
        return 0;
    const PGXPValue *r = record_for_lookup(addr);
    const uint16_t need = kPgxpX | kPgxpY | kPgxpProjection;
    if (!r || !current(*r) || r->value != word || (r->flags & need) != need)
        return 0;
    std::memcpy(out, r->projection, sizeof r->projection);
    return 1;
}

void pgxp_gp0_port_word(int32_t place, int32_t from_port, uint32_t word)
{
    PGXPValue r{}; // generation 0: no precise data
    // The staged record serves one word, and only if its value is that word. A word from elsewhere
    // clears the place, so no record of an earlier command remains there.
    if (from_port && s_port_has_staged && current(s_port_staged) && s_port_staged.value == word)
        r = s_port_staged;
    if (from_port)
        s_port_has_staged = false;
    if (place >= 0 && uint32_t(place) < kPortWords)
        s_port[place] = r;
}

void pgxp_note_triangle(int precise_vertices)
{
    ++(precise_vertices >= 3 ? s_stats.tri_precise : precise_vertices <= 0 ? s_stats.tri_native : s_stats.tri_mixed);
}

void pgxp_note_triangle_detail(const PgxpTriangleDetail *detail)
{
    if (!s_tri_ring || !detail) [[likely]]
        return;
    PgxpTriangleDetail &e = s_tri_ring[s_tri_seq % kTriRing];
    e = *detail;
    e.seq = s_tri_seq++;
    e.checkpoint = s_ck_depth > 0 ? 1 : 0;
}

void pgxp_note_rect_bypass(int bypassed) { ++(bypassed ? s_stats.rect_bypass : s_stats.rect_partial); }

void pgxp_note_nclip(int32_t disagree, int32_t corrected)
{
    if (disagree)
        ++s_stats.nclip_disagree;
    if (corrected)
        ++s_stats.nclip_corrected;
}

// ---- Switches ----

int32_t pgxp_set_enabled(int on)
{
    int32_t e = on ? 1 : 0;
    bool allocated = false;
    if (e && !s_ram) {
        // calloc gives generation 0 throughout, so the fresh store holds no current records. If it
        // fails, PGXP stays off.
        s_ram = static_cast<PGXPValue *>(std::calloc(kRamRecords, sizeof(PGXPValue)));
        if (!s_ram)
            e = 0;
        else
            allocated = true;
    }
    if (!allocated && s_enabled == e)
        return e;
    s_enabled = e;
    pgxp_invalidate_all();
    set_active();
    return g_pgxp_active;
}

uint32_t pgxp_enabled() { return uint32_t(s_enabled); }
int32_t pgxp_active() { return g_pgxp_active; }
int32_t pgxp_set_cpu_mode(int on) { return s_cpu_mode = on ? 1 : 0; }
int32_t pgxp_cpu_mode() { return s_cpu_mode; }

int32_t pgxp_set_projection_tracking(int32_t on)
{
    const int32_t v = on ? 1 : 0;
    // Records made under the old setting could lack a projection or still carry one, so a change
    // drops them.
    if (v != s_projection_tracking) {
        s_projection_tracking = v;
        pgxp_invalidate_all();
    }
    return v;
}

int32_t pgxp_projection_tracking() { return s_projection_tracking; }
float pgxp_set_tolerance(float pixels) { return s_tolerance = pixels; }
float pgxp_tolerance() { return s_tolerance; }
int32_t pgxp_set_position_fallback(int32_t on) { return s_position_fallback = on ? 1 : 0; }
int32_t pgxp_position_fallback() { return s_position_fallback; }
int32_t pgxp_set_preserve_projection(int32_t on) { return s_preserve_projection = on ? 1 : 0; }
int32_t pgxp_preserve_projection() { return s_preserve_projection; }
int32_t pgxp_set_culling(int32_t on) { return s_culling = on ? 1 : 0; }
int32_t pgxp_culling() { return s_culling; }

void pgxp_mod_request(int32_t want, int32_t cpu, int32_t cull)
{
    s_mod_request = want ? 1 : 0;
    s_mod_request_cpu = s_mod_request && cpu;
    s_mod_request_cull = s_mod_request && cull;
}

int32_t pgxp_mod_requested(int32_t *cpu, int32_t *cull)
{
    if (cpu)
        *cpu = s_mod_request_cpu;
    if (cull)
        *cull = s_mod_request_cull;
    return s_mod_request;
}

int32_t pgxp_mod_request_take(int32_t *cpu, int32_t *cull)
{
    const int32_t want = pgxp_mod_requested(cpu, cull);
    // A request counts once: taking it clears it.
    s_mod_request = s_mod_request_cpu = s_mod_request_cull = 0;
    return want;
}

// ---- Invalidation, suppression, checkpoints ----

void pgxp_invalidate_all()
{
    // Deferred until the outermost suppression ends, so lookups can still use the records
    // meanwhile; repeated requests become one.
    if (s_suppress != 0) {
        s_deferred_invalidate = true;
        return;
    }
    // At the last number the stores are cleared before the count restarts at 1, since a record
    // left from an early generation would otherwise become current again.
    if (s_gen == 0xFFFFFFFFu) {
        clear_stores();
        s_gen = 1;
        return;
    }
    ++s_gen;
}

int32_t pgxp_suppress_begin()
{
    ++s_suppress;
    set_active();
    return g_pgxp_active;
}

int32_t pgxp_suppress_end()
{
    if (s_suppress == 0)
        return 0;
    if (--s_suppress > 0)
        return s_suppress;
    // The depth is already 0 here; if it were not, pgxp_invalidate_all would defer the request
    // again.
    if (s_deferred_invalidate) {
        s_deferred_invalidate = false;
        pgxp_invalidate_all();
    }
    set_active();
    return g_pgxp_active;
}

int32_t pgxp_checkpoint_begin()
{
    // Nested checkpoints share the outermost one's state, and an inner begin just raises the
    // depth. Registers are copied whole now, while memory records are logged as they change.
    const int32_t before = s_ck_depth++;
    if (before > 0)
        return before;
    if (!s_ck_bits) {
        s_ck_bits = static_cast<uint8_t *>(std::calloc(kCkBits / 8, 1));
        if (!s_ck_bits)
            s_ck_lossy = true;
    }
    s_ck_ram = s_ram;
    s_ck_log.clear();
    std::memcpy(s_ck_gpr, s_gpr, sizeof s_gpr);
    std::memcpy(s_ck_gte, s_gte, sizeof s_gte);
    std::memcpy(s_ck_gtc, s_gtc, sizeof s_gtc);
    std::memcpy(s_ck_gpr_s, s_gpr_s, sizeof s_gpr_s);
    std::memcpy(s_ck_gte_s, s_gte_s, sizeof s_gte_s);
    std::memcpy(s_ck_gtc_s, s_gtc_s, sizeof s_gtc_s);
    s_ck_gen = s_gen;
    s_ck_suppress = s_suppress;
    s_ck_deferred = s_deferred_invalidate;
    return 0;
}

int32_t pgxp_checkpoint_rollback()
{
    if (s_ck_depth == 0)
        return 0;
    // An inner rollback restores nothing; it lowers the depth and leaves its changes for the
    // outermost one to undo.
    if (--s_ck_depth > 0)
        return 1;
    for (size_t i = s_ck_log.size(); i-- > 0;) {
        const UndoEntry &e = s_ck_log[i];
        *e.record = e.old;
        // Clearing the marks one by one costs less than wiping the whole bitmap when few records
        // changed.
        s_ck_bits[e.bit >> 3] &= uint8_t(~(1u << (e.bit & 7u)));
    }
    s_ck_log.clear();
    std::memcpy(s_gpr, s_ck_gpr, sizeof s_gpr);
    std::memcpy(s_gte, s_ck_gte, sizeof s_gte);
    std::memcpy(s_gtc, s_ck_gtc, sizeof s_gtc);
    std::memcpy(s_gpr_s, s_ck_gpr_s, sizeof s_gpr_s);
    std::memcpy(s_gte_s, s_ck_gte_s, sizeof s_gte_s);
    std::memcpy(s_gtc_s, s_ck_gtc_s, sizeof s_gtc_s);
    const bool wrapped = s_gen < s_ck_gen; // the stores were cleared: the saved records are gone
    // The old generation comes back with the old records, which also undoes an invalidation made
    // since the checkpoint.
    s_gen = s_ck_gen;
    s_suppress = s_ck_suppress;
    s_deferred_invalidate = s_ck_deferred;
    set_active();
    // With an incomplete log the memory records may not match the restored registers, so the
    // generation moves on and the bitmap is wiped in full.
    if (s_ck_lossy || s_ram != s_ck_ram || wrapped) {
        s_ck_lossy = false;
        if (s_ck_bits)
            std::memset(s_ck_bits, 0, kCkBits / 8);
        pgxp_invalidate_all();
    }
    return 1;
}

// ---- Word shadows for mods ----

namespace {

// The canonical physical address of a word the services accept (RAM, scratchpad, mod GPU-DMA arena),
// or false.
bool shadow_address(uint32_t addr, uint32_t &canonical)
{
    if ((addr & 3u) || addr > 0xBFFFFFFFu)
        return false;
    const uint32_t p = addr & 0x1FFFFFFFu;
    if (p < 0x800000u) {
        // Mirrors of RAM get one canonical address: with a mask of 0x1FFFFF, 0x80200010 becomes
        // 0x10.
        canonical = p & g_psx_ram_mask;
        return true;
    }
    if ((p & 0x1FFFFC00u) == 0x1F800000u || psx_mod_gpu_dma_memory_contains(addr, 4)) {
        canonical = p;
        return true;
    }
    return false;
}

// Puts a captured record back while a checkpoint is open, so that a rollback can still undo it.
int32_t restore_word_shadow(uint32_t addr, uint32_t word, const PGXPWordShadow *c, bool relocated)
{
    uint32_t target = 0, own = 0;
    if (!c || s_ck_depth == 0 || s_ck_lossy || !shadow_address(addr, target))
        return 0;
    // The captured address must be canonical itself, and without relocation it must also be the
    // target.
    if (!shadow_address(c->address, own) || own != c->address || (!relocated && target != c->address))
        return 0;
    // The shadow must come from the generation in which the checkpoint opened and describe the
    // word passed in.
    if (word != c->word || c->valid > 1 || c->generation != s_ck_gen || (c->valid && !s_enabled))
        return 0;
    PGXPValue *r = record_of(addr);
    if (!r)
        return c->valid == 0 ? 1 : 0;
    // Logged before the change; if this makes the checkpoint lossy, the record is not written.
    ck_log(r);
    if (s_ck_lossy)
        return 0;
    if (!c->valid) {
        *r = PGXPValue{};
        return 1;
    }
    PGXPValue v{};
    v.x = c->x;
    v.y = c->y;
    v.z = c->z;
    v.flags = c->flags;
    v.value = word;
    // Takes the present generation and not the captured one, or the record would not count after
    // an invalidation made since the checkpoint opened.
    v.generation = s_gen;
    std::memcpy(v.projection, c->projection, sizeof v.projection);
    *r = v;
    return 1;
}

} // namespace

int32_t pgxp_capture_word_shadow(uint32_t addr, uint32_t word, PGXPWordShadow *out)
{
    uint32_t canonical = 0;
    if (!out || !shadow_address(addr, canonical))
        return 0;
    *out = PGXPWordShadow{};
    out->address = canonical;
    out->word = word;
    out->generation = s_gen;
    const PGXPValue *r = record_of(addr);
    if (!r)
        return 1;
    // The return value says that the address is accepted; valid says whether the record refines
    // this word.
    out->valid = (s_enabled && current(*r) && r->value == word) ? 1 : 0;
    out->x = r->x;
    out->y = r->y;
    out->z = r->z;
    out->flags = r->flags;
    std::memcpy(out->projection, r->projection, sizeof out->projection);
    return 1;
}

int32_t pgxp_restore_word_shadow(uint32_t addr, uint32_t word, const PGXPWordShadow *shadow)
{
    return restore_word_shadow(addr, word, shadow, false);
}

int32_t pgxp_restore_relocated_word_shadow(uint32_t addr, uint32_t word, const PGXPWordShadow *shadow)
{
    return restore_word_shadow(addr, word, shadow, true);
}

// ---- GTE hand-offs ----

void pgxp_gte_reg_written(uint32_t reg, uint32_t value)
{
    if (!g_pgxp_active || reg >= 32)
        return;
    // A write to register 15 pushes: the two younger positions move down and the oldest is lost.
    if (reg == 15) {
        s_gte[12] = s_gte[13];
        s_gte[13] = s_gte[14];
        s_gte[14] = imprecise(value);
        s_gte[15] = s_gte[14];
        return;
    }
    s_gte[reg] = imprecise(value);
    if (reg == 14)
        s_gte[15] = s_gte[14];
}

void pgxp_gte_op_end(uint32_t funct)
{
    if (!g_pgxp_active)
        return;
    unusable(s_gte_s[24]);
    // NCLIP, AVSZ3 and AVSZ4 leave IR and MAC1 to MAC3 alone, and for MVMVA pgxp_gte_mvmva sets
    // these scalars itself, so they must survive.
    if (funct == 0x06 || funct == 0x12 || funct == 0x2D || funct == 0x2E)
        return;
    for (uint32_t r : {8u, 9u, 10u, 11u, 25u, 26u, 27u})
        unusable(s_gte_s[r]);
}

void pgxp_gte_push_sxy(int32_t x, int32_t y, uint16_t z, uint32_t sxy)
{
    if (!g_pgxp_active)
        return;
    ++s_stats.produced;
    s_gte[12] = s_gte[13];
    s_gte[13] = s_gte[14];
    PGXPValue &r = s_gte[14];
    r.x = x;
    r.y = y;
    r.z = int16_t(z);
    // A depth of 0 means none. Assigning the flags drops an old projection, so
    // pgxp_gte_set_projection has to come after this call.
    r.flags = z ? (kPgxpX | kPgxpY | kPgxpZ) : (kPgxpX | kPgxpY);
    r.value = sxy;
    r.generation = s_gen;
    s_gte[15] = r;
}

int32_t pgxp_project_precise(int64_t acc1, int64_t acc2, int64_t acc3, int32_t shift, int32_t ir1, int32_t ir2,
                             int32_t sz3, uint32_t h, int32_t ofx, int32_t ofy, int64_t num, int64_t den, int32_t *x,
                             int32_t *y)
{
    // Refuses the cases where the GTE limited a value: IR1, IR2 and sz must be the plain sums
    // shifted by 12.
    if (den <= 0 || shift != 12 || (acc1 >> 12) != ir1 || (acc2 >> 12) != ir2)
        return 0;
    const int64_t sz = acc3 >> 12;
    // From h = 2 * sz upwards the GTE's division overflows and saturates.
    if (sz < 1 || sz > 0xFFFF || sz != sz3 || int64_t(h) >= 2 * sz)
        return 0;
    // The 12 fraction bits of acc1 and acc3 cancel. With acc1 = 100 * 4096, acc3 = 1000 * 4096 and
    // h = 500 the distance from ofx is 100 * 500 / 1000 = 50 pixels, or 50 * 65536; num / den then
    // scales x alone.
    const double k = double(h) * 65536.0 / double(acc3);
    auto fix = [](double v) {
        if (v < -268435456.0)
            v = -268435456.0;
        if (v > 268435455.0)
            return int32_t(0xFFFFFFF);
        return int32_t(std::floor(v));
    };
    *x = fix(double(acc1) * k * double(num) / double(den) + ofx);
    *y = fix(double(acc2) * k + ofy);
    return 1;
}

int32_t pgxp_ppp_accept(int32_t x, int32_t y, uint32_t sxy)
{
    auto axis_ok = [](int32_t p, uint32_t half) {
        const int32_t i = int16_t(half);
        const uint32_t sign = i < 0 ? 1u : 0u;
        if (s_preserve_projection && i >= -1023 && i <= 1022 && ((half >> 11) & 1u) == sign &&
            ((half >> 12) & 1u) == sign) {
            const int64_t d = int64_t(p) - int64_t(i) * 65536;
            return d >= -0x3FFFF && d <= 0x4FFFF;
        }
        return (p >> 16) == i;
    };
    if (axis_ok(x, sxy & 0xFFFFu) && axis_ok(y, sxy >> 16)) {
        ++s_stats.ppp_produced;
        return 1;
    }
    ++s_stats.ppp_window_fallback;
    return 0;
}

void pgxp_gte_set_projection(const PgxpProjection *projection)
{
    if (!g_pgxp_active || !s_projection_tracking)
        return;
    PGXPValue &r = s_gte[14];
    std::memcpy(r.projection, projection, sizeof r.projection);
    r.flags |= kPgxpProjection;
    s_gte[15] = r;
}

int32_t pgxp_get_gte_projection(uint32_t slot, uint32_t word, PgxpProjection *out)
{
    if (slot > 3 || !s_enabled || !s_projection_tracking)
        return 0;
    // Slots 0 to 2 are the positions from oldest to newest; 3 is register 15, the copy of the
    // newest.
    const PGXPValue &r = s_gte[12 + slot];
    const uint16_t need = kPgxpX | kPgxpY | kPgxpProjection;
    if (!current(r) || r.value != word || (r.flags & need) != need)
        return 0;
    std::memcpy(out, r.projection, sizeof r.projection);
    return 1;
}

// Works out the product again from precise inputs and gives the results scalars, row by row, where
// the GTE's integer result can be confirmed.
void pgxp_gte_mvmva(const GTEMvmvaRecord *rec)
{
    if (!g_pgxp_active)
        return;
    const int32_t mac[3] = {rec->MAC1, rec->MAC2, rec->MAC3};
    const int32_t ir[3] = {rec->IR1, rec->IR2, rec->IR3};
    // The reserved matrix and the far-colour form (whose first column the console drops) have no
    // exact relation to carry precision through.
    const bool carry = s_cpu_mode && rec->mx != 3 && rec->cv != 2;
    double m[9], v[3], t[3] = {0, 0, 0};
    bool any = false;
    if (carry) {
        constexpr uint32_t kBase[3] = {0, 8, 16};
        // Two elements share a control register, the even one in the low half; the matrices start
        // at registers 0, 8 and 16.
        for (int k = 0; k < 9; ++k)
            m[k] = element_value(s_gtc[kBase[rec->mx] + uint32_t(k) / 2], k & 1, rec->m[k], any);
        const int16_t iv[3] = {rec->vx, rec->vy, rec->vz};
        if (rec->v < 3) {
            const uint32_t xy = 2u * uint32_t(rec->v), z = xy + 1;
            v[0] = element_value(s_gte[xy], 0, iv[0], any);
            v[1] = element_value(s_gte[xy], 1, iv[1], any);
            v[2] = element_value(s_gte[z], 0, iv[2], any);
        } else {
            // This form multiplies IR1 to IR3, the registers that also receive the result, so they
            // must be read before the loop below overwrites them.
            for (int j = 0; j < 3; ++j)
                v[j] = register_scalar(s_gte_s[9 + j], s_gte[9 + j], uint32_t(int32_t(iv[j])), any);
        }
        if (rec->cv < 2) {
            const uint32_t base = rec->cv == 0 ? 5 : 13;
            // rec->tx has 12 fraction bits while the register holds whole units, so it is shifted
            // for the comparison and the scalar scaled back.
            const int64_t it[3] = {rec->tx >> 12, rec->ty >> 12, rec->tz >> 12};
            for (int j = 0; j < 3; ++j)
                t[j] = register_scalar(s_gtc_s[base + j], s_gtc[base + j], uint32_t(it[j]), any) * 4096.0;
        }
    }
    for (int i = 0; i < 3; ++i) {
        s_gte[9 + i] = imprecise(uint32_t(ir[i]));
        s_gte[25 + i] = imprecise(uint32_t(mac[i]));
        unusable(s_gte_s[9 + i]);
        unusable(s_gte_s[25 + i]);
    }
    if (!any)
        return;
    const int64_t it[3] = {rec->tx, rec->ty, rec->tz};
    const int64_t iv[3] = {rec->vx, rec->vy, rec->vz};
    for (int i = 0; i < 3; ++i) {
        // The overflow flags of MAC1 to MAC3: bits 30 and 27 for the first row, 29 and 26 for the
        // second, 28 and 25 for the third.
        const uint32_t overflow = (1u << (30 - i)) | (1u << (27 - i));
        if (rec->FLAG & overflow)
            continue;
        int64_t exact = it[i];
        double precise = t[i];
        for (int j = 0; j < 3; ++j) {
            exact += int64_t(rec->m[3 * i + j]) * iv[j];
            precise += m[3 * i + j] * v[j];
        }
        // Repeats the integer sum; if it does not give the GTE's MAC, the row stays imprecise.
        if ((exact >> rec->shift) != mac[i])
            continue;
        const double value = rec->shift == 12 ? precise / 4096.0 : precise;
        set_scalar(s_gte_s[25 + i], value, uint32_t(mac[i]));
        // IR gets the scalar too unless it was saturated, which bits 24 to 22 flag for the three
        // rows.
        if (!(rec->FLAG & (1u << (24 - i))) && ir[i] == mac[i])
            set_scalar(s_gte_s[9 + i], value, uint32_t(ir[i]));
    }
}

// Succeeds when all three positions pass the full acceptance test, since mixing integer and
// precise positions could flip the sign of the area.
int32_t pgxp_gte_nclip_precise(const uint32_t sxy[3], int64_t *out)
{
    int64_t x[3], y[3];
    for (int i = 0; i < 3; ++i) {
        const PGXPValue &r = s_gte[12 + i];
        if (!current(r) || (r.flags & (kPgxpX | kPgxpY)) != (kPgxpX | kPgxpY) || r.value != sxy[i])
            return 0;
        if (accept(r.x, r.y, int16_t(sxy[i] & 0xFFFFu), int16_t(sxy[i] >> 16), sxy[i], r.flags) != Verdict::Accept)
            return 0;
        // The factors are 16.16, so the area has 32 fraction bits: (0,0), (10,0), (0,10) give 100
        // * 2^32.
        x[i] = r.x;
        y[i] = r.y;
    }
    *out = (y[2] - y[0]) * (x[1] - x[0]) + (x[0] - x[2]) * (y[1] - y[0]);
    ++s_stats.nclip_precise;
    return 1;
}

int32_t pgxp_get_gte_sxy_checked(uint32_t slot, uint32_t word, int32_t check, int32_t *x, int32_t *y)
{
    if (slot > 3)
        return 0;
    const PGXPValue &r = s_gte[12 + slot];
    // With check at 0 the word is not compared, and the caller answers for the register being
    // unchanged.
    if (!current(r) || (r.flags & (kPgxpX | kPgxpY)) != (kPgxpX | kPgxpY) || (check && r.value != word))
        return 0;
    *x = r.x;
    *y = r.y;
    return 1;
}

int32_t pgxp_get_gte_sxy(uint32_t slot, int32_t *x, int32_t *y) { return pgxp_get_gte_sxy_checked(slot, 0, 0, x, y); }

void pgxp_store_gte_reg(uint32_t addr, uint32_t reg)
{
    // Without a current register record the memory record is left as it is, not cleared.
    if (!g_pgxp_active || reg >= 32 || !current(s_gte[reg]))
        return;
    if (PGXPValue *m = record_for_write(addr)) {
        ++s_stats.swc2_stores;
        *m = s_gte[reg];
    }
}

int32_t pgxp_store_flagged_gte_sxy(uint32_t addr, uint32_t reg, uint32_t reg_word, uint32_t stored)
{
    if (!g_pgxp_active || reg < 12 || reg > 15 || (addr & 3u) || ((reg_word ^ stored) & 0x07FF07FFu))
        return 0;
    const PGXPValue &r = s_gte[reg];
    if (!current(r) || r.value != reg_word || r.z == 0 || (r.flags & 0x07u) != 0x07u)
        return 0;
    // Both halves move as signed 16-bit numbers, as the bitwise rule moves a carried half.
    const int64_t x = int64_t(r.x) + (int64_t(int16_t(stored)) - int16_t(reg_word)) * 65536;
    const int64_t y = int64_t(r.y) + (int64_t(int16_t(stored >> 16)) - int16_t(reg_word >> 16)) * 65536;
    // A half of 0x0010 stored as 0x0810 moves its axis by 2048 pixels; a sum outside 32 bits is
    // refused before a record is logged or changed.
    if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX)
        return 0;
    PGXPValue *m = record_for_write(addr);
    if (!m)
        return 0;
    *m = r;
    m->value = stored;
    m->x = int32_t(x);
    m->y = int32_t(y);
    return 1;
}

// ---- Diagnostics ----

void pgxp_get_stats(PgxpStats *out)
{
    if (out)
        *out = s_stats;
}

bool pgxp_rings_arm()
{
    // The three rings exist together or not at all, so s_store_ring stands for them.
    if (s_store_ring)
        return true;
    auto *store = static_cast<PgxpStoreRecord *>(std::calloc(kStoreRing, sizeof(PgxpStoreRecord)));
    auto *tri = static_cast<PgxpTriangleDetail *>(std::calloc(kTriRing, sizeof(PgxpTriangleDetail)));
    auto *miss = static_cast<PgxpMissRecord *>(std::calloc(kMissRing, sizeof(PgxpMissRecord)));
    if (!store || !tri || !miss) {
        std::free(store);
        std::free(tri);
        std::free(miss);
        return false;
    }
    s_tri_ring = tri;
    s_miss_ring = miss;
    s_store_ring = store;
    return true;
}

void pgxp_rings_disarm()
{
    std::free(s_store_ring);
    std::free(s_tri_ring);
    std::free(s_miss_ring);
    s_store_ring = nullptr;
    s_tri_ring = nullptr;
    s_miss_ring = nullptr;
    s_store_seq = s_tri_seq = s_miss_seq = 0;
}

uint64_t pgxp_rings_bytes()
{
    if (!s_store_ring)
        return 0;
    return uint64_t(kStoreRing) * sizeof(PgxpStoreRecord) + uint64_t(kTriRing) * sizeof(PgxpTriangleDetail) +
           uint64_t(kMissRing) * sizeof(PgxpMissRecord);
}

namespace {

template <typename T> uint64_t ring_view(T *ring, uint32_t size, uint64_t seq, const T **base, uint32_t *count)
{
    if (base)
        *base = ring;
    if (count)
        *count = ring ? size : 0;
    // The count goes on past the ring size: the newest entry is at (seq - 1) % size, and before
    // the first wrap just the first seq slots are filled.
    return ring ? seq : 0;
}

} // namespace

uint64_t pgxp_store_ring(const PgxpStoreRecord **base, uint32_t *count)
{
    return ring_view<const PgxpStoreRecord>(s_store_ring, kStoreRing, s_store_seq, base, count);
}

uint64_t pgxp_tri_ring(const PgxpTriangleDetail **base, uint32_t *count)
{
    return ring_view<const PgxpTriangleDetail>(s_tri_ring, kTriRing, s_tri_seq, base, count);
}

uint64_t pgxp_word_miss_ring(const PgxpMissRecord **base, uint32_t *count)
{
    return ring_view<const PgxpMissRecord>(s_miss_ring, kMissRing, s_miss_seq, base, count);
}

void pgxp_set_trace_sources(const uint32_t *pc, const uint32_t *frame)
{
    // The pointers are kept and read at each recorded store, so what they point to must stay
    // valid.
    s_trace_pc = pc;
    s_trace_frame = frame;
}

int32_t pgxp_debug_shadow(int32_t kind, uint32_t index, int32_t *cur, uint32_t *value, int32_t *flags, int32_t *x,
                          int32_t *y, int16_t *z)
{
    const PGXPValue *r = nullptr;
    if (kind == 0)
        r = record_of(index);
    else if (kind == 1 && index < 34)
        r = &s_gpr[index];
    else if (kind == 2 && index < 32)
        r = &s_gte[index];
    if (!r)
        return 0;
    if (cur)
        *cur = current(*r) ? 1 : 0;
    if (value)
        *value = r->value;
    if (flags)
        *flags = r->flags;
    if (x)
        *x = r->x;
    if (y)
        *y = r->y;
    if (z)
        *z = r->z;
    return 1;
}

uint32_t pgxp_test_generation() { return s_gen; }
void pgxp_test_set_generation(uint32_t generation) { s_gen = generation; }
int32_t pgxp_test_suppress_depth() { return s_suppress; }

// ---- Session ----

namespace {

// -1 when the variable is not set; 0 for an empty value or one starting with '0'; else 1.
int32_t env_switch(const char *name)
{
    const char *v = std::getenv(name);
    if (!v)
        return -1;
    return (v[0] == '\0' || v[0] == '0') ? 0 : 1;
}

} // namespace

void psx_pgxp_session_arm(const PgxpSessionRequest *req, PgxpSessionResult *result)
{
    const PgxpSessionRequest none{};
    const PgxpSessionRequest &r = req ? *req : none;
    const int32_t e_geom = env_switch("PSX_GEOMETRY_CORRECTION");
    const int32_t e_persp = env_switch("PSX_PERSPECTIVE_TEXTURING");
    const int32_t e_cpu = env_switch("PSX_PGXP_CPU_MODE");
    const int32_t e_cull = env_switch("PSX_PGXP_CULLING");
    int32_t want_cpu = 0, want_cull = 0;
    // Taken even when the environment decides, so a request does not linger into the next session.
    const int32_t want = pgxp_mod_request_take(&want_cpu, &want_cull);
    const bool settings = r.mod_only == 0;
    // The environment wins; without it a mod's request or, unless mod_only is set, the settings
    // can switch the feature on. PSX_GEOMETRY_CORRECTION=0 beats a mod, and culling then goes off
    // as well.
    const int32_t geometry = e_geom >= 0 ? e_geom : (want || (settings && r.geometry_correction)) ? 1 : 0;
    const int32_t perspective = e_persp >= 0 ? e_persp : (want || (settings && r.perspective_texturing)) ? 1 : 0;
    const int32_t cpu = e_cpu >= 0 ? e_cpu : ((want && want_cpu) || (settings && r.cpu_mode)) ? 1 : 0;
    // Netplay or missing geometry correction forces culling off even against its environment
    // variable.
    const int32_t culling = (r.netplay_requested || !geometry) ? 0 : e_cull >= 0 ? e_cull : (want && want_cull) ? 1 : 0;
    pgxp_set_tolerance(r.tolerance_set ? float(r.tolerance) : 0.5f);
    pgxp_set_position_fallback(r.position_fallback_set ? r.position_fallback : 1);
    pgxp_set_preserve_projection(r.preserve_projection);
    pgxp_set_culling(culling);
    gte_geometry_correction_set(geometry);
    pgxp_set_cpu_mode(cpu);
    if (result)
        *result = PgxpSessionResult{geometry, perspective, cpu};
}

void psx_pgxp_session_reset() { s_mod_request = s_mod_request_cpu = s_mod_request_cull = 0; }

// s_upper starts on kInertUpper, so pgxp_rederive_enable can be called before hooks are set.
void pgxp_set_upper_hooks(const PgxpUpperHooks *hooks) { psx_port_set(s_upper, hooks, kInertUpper); }

void pgxp_rederive_enable() { s_upper.rederive_enable(); }
