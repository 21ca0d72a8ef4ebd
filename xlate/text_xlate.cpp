// text_xlate: the per-dispatch hook. Finds Shift-JIS strings that the argument registers point at,
// records Japanese ones for translators when capture is on, and, with translation armed, points the
// register at a translated copy written below the guest stack; every 512th call it also writes the
// pending glyph labels, in-place messages and separators into RAM once their bytes are there.
// Guest RAM is read and written directly (it belongs to the emulator thread), never through the bus.
#include "xlate/text_xlate_internal.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/dirty_ram.h"
#include "runtime/core/memory.h"

namespace {

constexpr uint32_t kMaxString = 511;       // bytes of a string before its terminator
constexpr uint32_t kMaxCopy = 512;         // bytes of a translated copy before its terminator
constexpr uint32_t kScratchBelowSp = 0x900; // the first copy starts this far below the stack pointer
// Each register replaced in one dispatch gets its own copy, further down, so two arguments never
// share (and overwrite) one. 528 bytes hold a copy and its terminator, 8-aligned.
constexpr uint32_t kScratchStride = 0x210;
constexpr uint32_t kScratchSkip = 516;     // a pointer this close above a recent copy points into it
// The kernel's own variables and tables fill the first 64 KiB of RAM; copies never go there.
constexpr uint32_t kKernelRamEnd = 0x10000;
constexpr size_t kMaxCaptures = 60000;

// capture_on || apply_armed, kept in this file so the hook reaches it without an indirection.
std::atomic<bool> s_active{false};

bool in_window(uint32_t a) { return (a & 0x1F800000u) == 0; }

uint8_t ram_byte(const uint8_t *ram, uint32_t a)
{
    const uint32_t p = a & 0x1FFFFFFFu;
    return p <= 0x7FFFFFu ? ram[p & g_psx_ram_mask] : 0;
}

void ram_put(uint8_t *ram, uint32_t a, uint8_t v)
{
    const uint32_t p = a & 0x1FFFFFFFu;
    if (p <= 0x7FFFFFu)
        ram[p & g_psx_ram_mask] = v;
}

bool is_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool is_trail(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }
bool is_single_text(uint8_t b) { return (b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF); }

bool env_on(const char *name)
{
    const char *v = std::getenv(name);
    return v && v[0] == '1';
}

// One character of a UTF-8 text, read leniently: anything that is not a 1-3 byte form is a space.
uint32_t next_char(const std::string &t, size_t &i)
{
    const size_t n = t.size();
    const uint8_t b = uint8_t(t[i]);
    if (b < 0x80) {
        i += 1;
        return b;
    }
    if (b >= 0xC0 && b <= 0xDF && i + 1 < n) {
        const uint32_t c = uint32_t(b & 0x1F) << 6 | (uint8_t(t[i + 1]) & 0x3F);
        i += 2;
        return c;
    }
    if (b >= 0xE0 && b <= 0xEF && i + 2 < n) {
        const uint32_t c = uint32_t(b & 0x0F) << 12 | uint32_t(uint8_t(t[i + 1]) & 0x3F) << 6 | (uint8_t(t[i + 2]) & 0x3F);
        i += 3;
        return c;
    }
    i += 1;
    return 0x20;
}

// The full-width code of a character that is not a control character.
uint16_t fullwidth_of(uint32_t c)
{
    if (c >= 0xFF01 && c <= 0xFF5E)
        c -= 0xFEE0;
    else if (c == 0x3000 || c >= 0x7F)
        c = 0x20;
    return text_xlate_fullwidth(c);
}

// A small output buffer that refuses bytes past its capacity.
struct Out {
    uint8_t b[kMaxCopy + 8];
    uint32_t n = 0;
    bool over = false;
    void put(uint8_t v)
    {
        if (n < sizeof b)
            b[n++] = v;
        else
            over = true;
    }
    void put_lo_hi(uint16_t code)
    {
        put(uint8_t(code));
        put(uint8_t(code >> 8));
    }
};

// ---- The RAM passes (every 512th call; the caller holds mtx) ----

bool ram_holds(const uint8_t *ram, uint32_t addr, const std::vector<uint8_t> &bytes)
{
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (ram_byte(ram, addr + uint32_t(i)) != bytes[i])
            return false;
    }
    return true;
}

// The bytes now at addr, handed to the text guard as its new baseline.
void bless(const uint8_t *ram, uint32_t addr, uint32_t len)
{
    uint8_t copy[kMaxCopy * 2 + 8];
    if (len > sizeof copy)
        len = sizeof copy;
    for (uint32_t i = 0; i < len; ++i)
        copy[i] = ram_byte(ram, addr + i);
    dirty_ram_text_bless(addr & 0x1FFFFFFFu, copy, len);
}

void glyph_labels_pass(uint8_t *ram)
{
    int32_t pending = 0;
    for (XlateGlyphLabel &g : g_xlate.glyph_labels) {
        if (g.patched || g.text.empty() || g.width == 0)
            continue;
        if (!in_window(g.addr) || !in_window(g.addr + g.width - 1) || g.src.size() > g.width ||
            !ram_holds(ram, g.addr, g.src)) {
            pending++;
            continue;
        }
        std::vector<uint8_t> out;
        const uint32_t limit = g.width & ~1u;
        for (size_t i = 0; i < g.text.size();) {
            const uint16_t code = fullwidth_of(next_char(g.text, i));
            if (out.size() + 2 > limit)
                break;
            out.push_back(uint8_t(code));
            out.push_back(uint8_t(code >> 8));
        }
        while (out.size() + 2 <= limit) {
            out.push_back(0x40);
            out.push_back(0x81);
        }
        if (out.empty()) {
            pending++;
            continue;
        }
        for (size_t i = 0; i < out.size(); ++i)
            ram_put(ram, g.addr + uint32_t(i), out[i]);
        bless(ram, g.addr, uint32_t(out.size()));
        g.patched = 1;
    }
    g_xlate.glyph_pending = pending;
}

void msg_inplace_pass(uint8_t *ram)
{
    int32_t pending = 0;
    for (XlateMsgInplace &m : g_xlate.msg_inplace) {
        if (m.patched || m.text.empty() || m.src.empty())
            continue;
        const uint32_t len = uint32_t(m.src.size());
        if (!in_window(m.addr) || !in_window(m.addr + len - 1) || !ram_holds(ram, m.addr, m.src)) {
            pending++;
            continue;
        }
        std::vector<uint8_t> out;
        for (size_t i = 0; i < m.text.size();) {
            const uint32_t c = next_char(m.text, i);
            const uint16_t code = c == '\r' ? 0xFC10 : c == '\f' ? 0xFC30 : c == '\n' ? 0xFFFE : fullwidth_of(c);
            out.push_back(uint8_t(code));
            out.push_back(uint8_t(code >> 8));
        }
        while (out.size() > len)
            out.resize(out.size() >= 2 ? out.size() - 2 : 0);
        if (m.term != kXlateTermNone) {
            while (out.size() + 2 <= len) {
                out.push_back(0x40);
                out.push_back(0x81);
            }
        }
        const uint32_t n = uint32_t(out.size());
        if (n > 0) {
            for (uint32_t i = 0; i < n; ++i)
                ram_put(ram, m.addr + i, out[i]);
            if (m.term == kXlateTermNul && in_window(m.addr + n)) {
                ram_put(ram, m.addr + n, 0x00);
            } else if (m.term == kXlateTermFFFF && in_window(m.addr + n + 1)) {
                ram_put(ram, m.addr + n, 0xFF);
                ram_put(ram, m.addr + n + 1, 0xFF);
            }
            bless(ram, m.addr, n + 2);
        }
        m.patched = 1;
    }
    g_xlate.msg_inplace_pending = pending;
}

void msg_seps_pass(uint8_t *ram)
{
    int32_t pending = 0;
    for (XlateNulSep &sep : g_xlate.msg_seps) {
        if (sep.patched)
            continue;
        if (!in_window(sep.addr) || !in_window(sep.addr + 1) || ram_byte(ram, sep.addr) != 0x40 ||
            ram_byte(ram, sep.addr + 1) != 0x81) {
            pending++;
            continue;
        }
        ram_put(ram, sep.addr, 0xFF);
        ram_put(ram, sep.addr + 1, 0xFF);
        bless(ram, sep.addr, 2);
        sep.patched = 1;
    }
    g_xlate.msg_sep_pending = pending;
}

// ---- The argument scan ----

struct GuestString {
    uint8_t bytes[kMaxString + 1];
    uint32_t len;
    uint32_t term;     // kXlateTermNul or kXlateTermFFFF
    uint32_t dbcs;     // double-byte characters
    uint32_t text;     // text characters (double-byte ones included)
    bool ctrl;         // a byte below 0x20 other than 0x0A and 0x10 outside double-byte characters
};

// The string at p; false when what is there is no string (no terminator within reach).
bool collect(const uint8_t *ram, uint32_t p, GuestString &s)
{
    s.len = s.dbcs = s.text = 0;
    s.ctrl = false;
    // Offsets run in the low 24 bits, so the walk ends at the top of the 8 MiB window.
    const auto at = [&](uint32_t m, bool &end) {
        const uint32_t a = (p + m) & 0xFFFFFFu;
        end = a >= 0x800000u;
        return end ? uint8_t(0) : ram[a & g_psx_ram_mask];
    };
    for (uint32_t m = 0;;) {
        bool end = false;
        const uint8_t b = at(m, end);
        if (end || b == 0) {
            s.term = kXlateTermNul;
            return true;
        }
        bool next_end = false;
        const uint8_t next = at(m + 1, next_end);
        if (b == 0xFF && !next_end && next == 0xFF) {
            s.term = kXlateTermFFFF;
            return true;
        }
        if (is_lead(b) && !next_end && is_trail(next)) {
            if (m + 1 >= kMaxString)
                return false;
            s.bytes[s.len++] = b;
            s.bytes[s.len++] = next;
            s.dbcs++;
            s.text++;
            m += 2;
            continue;
        }
        if (m >= kMaxString)
            return false;
        s.bytes[s.len++] = b;
        if (is_single_text(b))
            s.text++;
        if (b < 0x20 && b != 0x0A && b != 0x10)
            s.ctrl = true;
        m += 1;
    }
}

void capture(const uint8_t *ram, uint32_t p, const GuestString &str, uint64_t key, uint32_t pc, uint32_t ra)
{
    // Only the start of a string: what comes before is nothing, a terminator or the 0xFFFF end code.
    const bool before_out = !in_window(p - 1);
    const uint8_t before = before_out ? 0 : ram_byte(ram, p - 1);
    const bool starts = before_out || before == 0x00 ||
                        (before == 0xFF && in_window(p - 2) && ram_byte(ram, p - 2) == 0xFF);
    if (!starts || str.len < 4)
        return;
    uint32_t dbcs = 0, jp = 0, kana = 0;
    for (uint32_t i = 0; i + 1 < str.len;) {
        const uint8_t b = str.bytes[i], t = str.bytes[i + 1];
        if (!is_lead(b) || !is_trail(t)) {
            i += 1;
            continue;
        }
        dbcs++;
        if ((b >= 0x81 && b <= 0x83) || (b >= 0x88 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEA))
            jp++;
        if (b == 0x83 || (b == 0x82 && t >= 0x4F))
            kana++;
        i += 2;
    }
    if (kana < 2 || dbcs < 1 || 5 * jp < 4 * dbcs || 4 * jp < str.len)
        return;
    XlateState &s = g_xlate;
    std::lock_guard<std::mutex> lock(s.mtx);
    const auto it = s.inv.find(key);
    if (it != s.inv.end()) {
        it->second.count++;
        it->second.addr = p;
        it->second.pc = pc;
        it->second.ra = ra;
        return;
    }
    if (s.inv.size() >= kMaxCaptures)
        return;
    XlateCapture c{};
    c.head_len = uint8_t(str.len < sizeof c.head ? str.len : sizeof c.head);
    std::memcpy(c.head, str.bytes, c.head_len);
    c.len = uint16_t(str.len);
    c.addr = p;
    c.pc = pc;
    c.ra = ra;
    c.count = 1;
    c.term = str.term;
    c.xl = s.table.count(key) != 0;
    s.inv.emplace(key, c);
}

// The translated copy of a table text for a string ending in term_kind; false when it is empty or
// longer than a copy may be.
bool encode_copy(const XlateEntry &e, uint32_t term_kind, bool le, Out &out, uint32_t &eff_term)
{
    eff_term = e.term == kXlateTermNul ? term_kind : uint32_t(e.term);
    for (size_t i = 0; i < e.text.size() && !out.over;) {
        const uint32_t c = next_char(e.text, i);
        if (c == '\n') {
            if (eff_term == kXlateTermFFFF) {
                out.put(0xFE);
                out.put(0xFF);
            }
        } else if (c == '\r') {
            out.put(0x10);
            out.put(0xFC);
        } else if (c == '\f') {
            out.put(0x30);
            out.put(0xFC);
        } else {
            const uint16_t code = fullwidth_of(c);
            out.put(uint8_t(le ? code : code >> 8));
            out.put(uint8_t(le ? code >> 8 : code));
        }
    }
    return out.n > 0 && !out.over && out.n <= kMaxCopy;
}

// Writes the copy for register reg as the dispatch's copy number slot; false when it cannot be
// placed. Returns the copy's address in where.
bool place_copy(uint8_t *ram, uint32_t sp, uint32_t slot, const Out &out, uint32_t eff_term, uint32_t &where)
{
    if (sp < 0x80001000u)
        return false;
    const uint32_t s = (sp & ~7u) - kScratchBelowSp - slot * kScratchStride;
    const uint32_t n = out.n;
    if (!in_window(s) || ((s + n + 2) & 0x1800000u) != 0 || (s & 0x1FFFFFFFu) < kKernelRamEnd)
        return false;
    for (uint32_t i = 0; i < n; ++i)
        ram_put(ram, s + i, out.b[i]);
    if (eff_term == kXlateTermFFFF) {
        ram_put(ram, s + n, 0xFF);
        ram_put(ram, s + n + 1, 0xFF);
    } else {
        ram_put(ram, s + n, 0x00);
    }
    where = s;
    return true;
}

bool in_recent_copy(uint32_t p)
{
    for (uint32_t e : g_xlate.scratch_ring) {
        if (e != 0 && p - e < kScratchSkip)
            return true;
    }
    return false;
}

} // namespace

uint16_t text_xlate_fullwidth(uint32_t c)
{
    if (c >= 'A' && c <= 'Z')
        return uint16_t(0x8260 + (c - 'A'));
    if (c >= 'a' && c <= 'z')
        return uint16_t(0x8281 + (c - 'a'));
    if (c >= '0' && c <= '9')
        return uint16_t(0x824F + (c - '0'));
    switch (c) {
    case '!': return 0x8149;
    case '"': return 0x8168;
    case '$': return 0x8190;
    case '%': return 0x8193;
    case '&': return 0x8195;
    case '\'': return 0x8166;
    case '(': return 0x8169;
    case ')': return 0x816A;
    case '*': return 0x8196;
    case '+': return 0x817B;
    case ',': return 0x8143;
    case '-': return 0x817C;
    case '.': return 0x8144;
    case '/': return 0x815E;
    case ':': return 0x8146;
    case ';': return 0x8147;
    case '<': return 0x8183;
    case '=': return 0x8181;
    case '>': return 0x8184;
    case '?': return 0x8148;
    case '@': return 0x8197;
    case '[': return 0x816D;
    case ']': return 0x816E;
    case '_': return 0x8151;
    default: return 0x8140;
    }
}

void xlate_refresh_active()
{
    s_active.store(g_xlate.capture_on.load(std::memory_order_relaxed) ||
                       g_xlate.apply_armed.load(std::memory_order_relaxed),
                   std::memory_order_relaxed);
}

// Everything past the early-out, out of line, so that the hook itself is the flag test and a jump.
static __attribute__((noinline)) void dispatch_active(CPUState *state, uint32_t pc)
{
    uint8_t *ram = memory_get_ram_ptr();
    if (!ram)
        return;
    XlateState &s = g_xlate;
    const uint64_t c = s.calls.fetch_add(1, std::memory_order_relaxed);
    const bool armed = s.apply_armed.load(std::memory_order_relaxed);
    if (armed && c % 512 == 0) {
        if (s.glyph_pending > 0) {
            std::lock_guard<std::mutex> lock(s.mtx);
            glyph_labels_pass(ram);
        }
        if (s.msg_inplace_pending > 0) {
            std::lock_guard<std::mutex> lock(s.mtx);
            msg_inplace_pass(ram);
        }
        if (s.msg_sep_pending > 0) {
            std::lock_guard<std::mutex> lock(s.mtx);
            msg_seps_pass(ram);
        }
    }
    if (s.allow_nul < 0) {
        s.allow_nul = env_on("PSX_XLATE_ALLOW_NUL") ? 1 : 0;
        s.le = env_on("PSX_XLATE_LE") ? 1 : 0;
    }
    const bool capture_on = s.capture_on.load(std::memory_order_relaxed);
    const uint32_t sp = state->gpr[29];
    uint32_t copies = 0; // copies written in this dispatch
    for (int reg = 4; reg <= 7; ++reg) {
        const uint32_t p = state->gpr[reg];
        if (!in_window(p))
            continue;
        const uint8_t first = ram_byte(ram, p);
        if (!is_single_text(first) && !is_lead(first))
            continue;
        if (in_recent_copy(p))
            continue;
        GuestString str;
        if (!collect(ram, p, str) || (str.dbcs < 2 && str.text < 3))
            continue;
        const uint64_t key = xlate_key(str.bytes, str.len);
        if (capture_on)
            capture(ram, p, str, key, pc, state->gpr[31]);
        if (!armed)
            continue;
        XlateEntry entry;
        {
            std::lock_guard<std::mutex> lock(s.mtx);
            const auto it = s.table.find(key);
            if (it == s.table.end())
                continue;
            entry = it->second;
        }
        if (!s.allow_nul && str.term != kXlateTermFFFF && str.ctrl)
            continue;
        Out out;
        uint32_t eff_term = 0, where = 0;
        if (!encode_copy(entry, str.term, s.le != 0, out, eff_term) || !place_copy(ram, sp, copies, out, eff_term, where))
            continue;
        copies++;
        const uint32_t pos = s.scratch_pos.fetch_add(1, std::memory_order_relaxed);
        s.scratch_ring[pos % 32] = where;
        state->gpr[reg] = where;
        s.hits.fetch_add(1, std::memory_order_relaxed);
    }
}

void text_xlate_on_dispatch(CPUState *state, uint32_t pc)
{
    if (s_active.load(std::memory_order_relaxed))
        dispatch_active(state, pc);
}
