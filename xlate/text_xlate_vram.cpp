// text_xlate_vram: the VRAM glyph patches (written after an upload that covers a patch whole, when its
// pixels are still the ones the table expects) and the JSON replies of the translation requests.
#include "xlate/text_xlate_internal.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

uint16_t no_vram_read(int32_t, int32_t) { return 0; }
void no_vram_write(int32_t, int32_t, uint16_t) {}
const XlateVramAccess kNoVram = {no_vram_read, no_vram_write};

bool patch_matches(const XlateVramPatch &p)
{
    for (int32_t r = 0; r < p.h; ++r) {
        for (int32_t c = 0; c < p.w; ++c) {
            // Pixels lie row by row: with w 4, row 1 column 2 is src[6]. The loader guarantees w *
            // h elements, and vram.read must be set by now.
            if (g_xlate.vram.read(p.x + c, p.y + r) != p.src[size_t(r) * size_t(p.w) + size_t(c)])
                return false;
        }
    }
    return true;
}

// The reply under construction: formatted writes that never pass the capacity.
struct Reply {
    char *out;
    int32_t cap;
    // Stays between 0 and cap, which keeps the subtraction in raw from wrapping.
    int32_t n = 0;

    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (n >= cap)
            return;
        va_list ap;
        va_start(ap, fmt);
        // The first pass only measures. It uses up the argument list, hence the second va_start
        // below.
        const int w = std::vsnprintf(nullptr, 0, fmt, ap);
        va_end(ap);
        if (w <= 0)
            return;
        // vsnprintf wants room for its NUL, which the reply does not carry: format into a bounded
        // local buffer, then copy what fits.
        char local[512];
        va_start(ap, fmt);
        std::vsnprintf(local, sizeof local, fmt, ap);
        va_end(ap);
        // Output longer than 511 characters is cut to what local holds; unbounded text goes
        // through raw instead.
        raw(local, size_t(w) < sizeof local ? size_t(w) : sizeof local - 1);
    }

    void raw(const char *text, size_t len)
    {
        const size_t room = size_t(cap - n);
        // Copies what fits and drops the rest silently; with n equal to cap it copies nothing.
        const size_t k = len < room ? len : room;
        std::memcpy(out + n, text, k);
        n += int32_t(k);
    }

    // A JSON string literal of a UTF-8 text.
    void quoted(const std::string &text)
    {
        add("\"");
        for (unsigned char ch : text) {
            if (ch == '"' || ch == '\\')
                add("\\%c", ch);
            else if (ch < 0x20)
                add("\\u%04x", ch);
            else
                raw(reinterpret_cast<const char *>(&ch), 1);
        }
        add("\"");
    }
};

void stats(Reply &r)
{
    const XlateState &s = g_xlate;
    size_t glyph_patched = 0, msg_patched = 0;
    uint64_t vram_applied = 0;
    for (const XlateGlyphLabel &g : s.glyph_labels)
        glyph_patched += g.patched ? 1 : 0;
    for (const XlateMsgInplace &m : s.msg_inplace)
        msg_patched += m.patched ? 1 : 0;
    for (const XlateVramPatch &p : s.vram_patches)
        vram_applied += p.applied;
    r.add("{\"lang\":");
    r.quoted(s.lang);
    r.add(",\"apply\":%s,\"capture\":%s,\"table_entries\":%zu,\"distinct_captured\":%zu,\"calls\":%" PRIu64
          ",\"hits\":%" PRIu64 ",\"glyph_labels\":%zu,\"glyph_patched\":%zu,\"glyph_pending\":%d,\"vram_patches\":%zu,"
          "\"vram_applied\":%" PRIu64 ",\"msg_inplace\":%zu,\"msg_inplace_patched\":%zu,\"msg_inplace_pending\":%d}",
          s.apply_armed.load() ? "true" : "false", s.capture_on.load() ? "true" : "false", s.table.size(), s.inv.size(),
          s.calls.load(), s.hits.load(), s.glyph_labels.size(), glyph_patched, s.glyph_pending, s.vram_patches.size(),
          vram_applied, s.msg_inplace.size(), msg_patched, s.msg_inplace_pending);
}

void vpatch(Reply &r)
{
    XlateState &s = g_xlate;
    // Applied before the list is written, so the counts below include this pass. Being forced, it
    // ignores the zero rectangle.
    const int32_t now = s.apply_armed.load() ? xlate_vram_patches_apply_locked(0, 0, 0, 0, true) : 0;
    r.add("{\"applied_now\":%d,\"patches\":[", now);
    bool first = true;
    for (const XlateVramPatch &p : s.vram_patches) {
        // Holds back 160 characters for one more element and the closing "]}". With cap 1000 the
        // list stops once n passes 840; a cap under 160 gives an empty list.
        if (r.n > r.cap - 160)
            break;
        r.add("%s{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"applied\":%" PRIu64 "}", first ? "" : ",", p.x, p.y, p.w, p.h,
              p.applied);
        first = false;
    }
    r.add("]}");
}

void glyphs(Reply &r)
{
    r.add("[");
    bool first = true;
    for (const XlateGlyphLabel &g : g_xlate.glyph_labels) {
        if (r.n > r.cap - 256)
            break;
        r.add("%s{\"addr\":\"%08x\",\"width\":%u,\"patched\":%s,\"en\":", first ? "" : ",", g.addr, g.width,
              g.patched ? "true" : "false");
        // This is the text chosen for the language in force, although the key is always "en".
        r.quoted(g.text);
        r.add("}");
        first = false;
    }
    r.add("]");
}

void captures(Reply &r, bool only_untranslated)
{
    r.add("[");
    bool first = true;
    for (const auto &kv : g_xlate.inv) {
        const XlateCapture &c = kv.second;
        if (only_untranslated && c.xl)
            continue;
        // One element needs at most 192 hex digits for the 96 bytes of head, plus fewer than 200
        // characters for the other fields, so 512 leaves room for the closing bracket.
        if (r.n > r.cap - 512)
            break;
        r.add("%s{\"hash\":\"%016" PRIx64 "\",\"addr\":\"%08x\",\"pc\":\"%08x\",\"ra\":\"%08x\",\"len\":%u,\"count\":%" PRIu64
              ",\"term\":\"%s\",\"xl\":%s,\"hex\":\"",
              first ? "" : ",", kv.first, c.addr, c.pc, c.ra, unsigned(c.len), c.count,
              c.term == kXlateTermFFFF ? "ffff" : "nul", c.xl ? "true" : "false");
        // The last pair starts at cap - 5 at the latest and ends at cap - 3, which leaves exactly
        // the three characters of the closing quote, brace and bracket.
        for (uint32_t i = 0; i < c.head_len && r.n < r.cap - 4; ++i)
            r.add("%02x", c.head[i]);
        r.add("\"}");
        first = false;
    }
    r.add("]");
}

} // namespace

int32_t xlate_vram_patches_apply_locked(int32_t x, int32_t y, int32_t w, int32_t h, bool force)
{
    int32_t written = 0;
    for (XlateVramPatch &p : g_xlate.vram_patches) {
        // The patch must lie wholly inside: a 16x16 patch at 640,0 is skipped after a 16x8 upload
        // at 640,0. The 64-bit sums cannot overflow.
        if (!force && (p.x < x || p.y < y || int64_t(p.x) + p.w > int64_t(x) + w || int64_t(p.y) + p.h > int64_t(y) + h))
            continue;
        // A written patch no longer matches, unless src equals dst, so it is not written again
        // until the game restores the expected pixels. Patches run in list order, and one may
        // change the pixels a later one compares.
        if (!patch_matches(p))
            continue;
        for (int32_t row = 0; row < p.h; ++row) {
            for (int32_t col = 0; col < p.w; ++col)
                g_xlate.vram.write(p.x + col, p.y + row, p.dst[size_t(row) * size_t(p.w) + size_t(col)]);
        }
        p.applied++;
        written++;
    }
    return written;
}

void text_xlate_set_vram_access(const XlateVramAccess *access)
{
    std::lock_guard<std::mutex> lock(g_xlate.mtx);
    g_xlate.vram = kNoVram;
    if (access && access->read)
        g_xlate.vram.read = access->read;
    if (access && access->write)
        g_xlate.vram.write = access->write;
}

void text_xlate_vram_upload(int32_t x, int32_t y, int32_t w, int32_t h)
{
    // Uploads with nothing to patch leave here without taking the lock.
    if (g_xlate.vram_patch_n <= 0 || !g_xlate.apply_armed.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> lock(g_xlate.mtx);
    if (!g_xlate.vram.read)
        return;
    xlate_vram_patches_apply_locked(x, y, w, h, false);
}

int32_t text_xlate_debug_json(const char *request, char *out, int32_t cap)
{
    if (!out || cap < 1)
        return 0;
    XlateState &s = g_xlate;
    std::lock_guard<std::mutex> lock(s.mtx);
    // A request may come before start-up sets an access, and "vpatch" calls through these
    // pointers.
    if (!s.vram.read)
        s.vram = kNoVram;
    Reply r{out, cap};
    const std::string req = request ? request : "stats";
    if (req == "stats") {
        stats(r);
    } else if (req == "reload") {
        // Needs the locked variant: mtx is already held here, and std::mutex must not be locked
        // twice by one thread.
        xlate_load_tables_locked();
        r.add("{\"reloaded\":true,\"entries\":%zu}", s.table.size());
    } else if (req == "vpatch") {
        vpatch(r);
    } else if (req == "glyph") {
        glyphs(r);
    } else {
        captures(r, req == "todo");
    }
    return r.n;
}
