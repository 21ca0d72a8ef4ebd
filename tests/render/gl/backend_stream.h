// Backend-call streams: every call the GPU core makes on its renderer table, recorded as 32-bit words
// (an op word = op | argument count << 8, the arguments, then any pixel payload two words to a 32-bit
// word), with a frame mark at each VBlank and, in streams recorded for frame generation, the
// projection sources the GPU core hands the renderer ahead of a traced triangle. A recording table forwards every call to SW_BACKEND while
// it records; a replay calls any table with the same arguments. Test and benchmark support.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/gr_backend.h"
#include "gpu/sw_renderer.h"

namespace bstream {

// Turns renderer calls into a flat stream of words and back. The recording entries of kRecorder
// append to the vector g_rec points at before they hand the call on, so g_rec must be set before
// the table is used. save() and load() carry the words to and from a file unchanged. For replay,
// next() cuts the words into Call views and play() picks the table slot by op. The op values are
// part of the file format: renumbering them makes existing streams replay as different calls, and
// they must stay below 256 because next() reads the op from the low byte.
enum Op : uint32_t {
    kInit = 1,
    kSetScale,
    kSetTextureFilter,
    kSetSemi,
    kSetMask,
    kSetWindow,
    kSetModulation,
    kSetPrecise,
    kSetPerspective,
    kSetDither,
    kFill,
    kCopy,
    kFlatTri,
    kGouraudTri,
    kTexTri,
    kShadedTexTri,
    kFlatRect,
    kTexRect,
    kTexRectScaled,
    kLine,
    kShadedLine,
    kRenderDisplay,
    kRenderDisplayHires,
    kVramWrite,
    kVramRead,
    kTransferIn,
    kTransferOut,
    kSetDrawArea,
    kGetDrawArea,
    kSetDrawOffset,
    kWideConfigure,
    kWideSetView,
    kWideSetTarget,
    kWideDisableTarget,
    kWideClear,
    kWideClearMargins,
    kRenderWideDisplay,
    kWideDumpFull,
    kSetDepth,
    kFrame,    // a VBlank: the end of one guest frame
    kFgSource, // frame generation's projection sources of the next triangle (ids, view, distances, xs, ys)
    kOpCount
};

// The names are found by position, so a new op needs its name at the same place in the list as in
// the enum. Slot 0 is a filler because ops start at 1, and values from kOpCount up give "?" as
// well.
inline const char *op_name(uint32_t op)
{
    static const char *const names[kOpCount] = {
        "?",          "init",        "set_scale",    "set_texture_filter", "set_semi",      "set_mask",
        "set_window", "set_modulation", "set_precise", "set_perspective",  "set_dither",    "fill",
        "copy",       "flat_tri",    "gouraud_tri",  "tex_tri",            "shaded_tex_tri", "flat_rect",
        "tex_rect",   "tex_rect_scaled", "line",     "shaded_line",        "render_display", "render_display_hires",
        "vram_write", "vram_read",   "transfer_in",  "transfer_out",       "set_draw_area", "get_draw_area",
        "set_draw_offset", "wide_configure", "wide_set_view", "wide_set_target", "wide_disable_target",
        "wide_clear", "wide_clear_margins", "render_wide_display", "wide_dump_full", "set_depth", "frame",
        "fg_source"};
    return op < kOpCount ? names[op] : "?";
}

// Copies the bits instead of converting the value, so a float comes back from the stream exactly
// as it went in: 1.0f is stored as 0x3F800000, not as 1.
inline uint32_t fbits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// The inverse of fbits(), used by play() for the perspective arguments.
inline float bitsf(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// ---- Recording ----

inline std::vector<uint32_t> *g_rec = nullptr; // the stream being recorded

// Writes the op word and then the arguments. A fill is op 11 with five arguments, so its op word
// is 11 | 5 << 8 = 0x50B. The count comes from the list itself, so it cannot disagree with the
// words that follow. g_rec must not be null.
inline void put(uint32_t op, std::initializer_list<uint32_t> args)
{
    g_rec->push_back(op | uint32_t(args.size()) << 8);
    g_rec->insert(g_rec->end(), args.begin(), args.end());
}

// Packs two pixels to a word, the earlier one in the low half. The payload's length is not written
// anywhere: next() works it out again from the width and height arguments, so the rounding and the
// treatment of negative sizes must stay the same in both places.
inline void put_pixels(int32_t w, int32_t h, const uint16_t *pixels)
{
    // A negative side counts as zero; cast directly to size_t it would become an enormous count.
    const size_t n = size_t(w > 0 ? w : 0) * size_t(h > 0 ? h : 0);
    // An odd count leaves the upper half of the last word zero: three pixels take two words, and
    // the missing fourth pixel is never read from the source.
    for (size_t i = 0; i < n; i += 2)
        g_rec->push_back(uint32_t(pixels[i]) | (i + 1 < n ? uint32_t(pixels[i + 1]) << 16 : 0u));
}

// No table entry stands for a VBlank, so whoever drives the recording has to call this at each
// one. The mark is a bare op word without arguments.
inline void mark_frame() { put(kFrame, {}); }

// Braced lists refuse the narrowing from int32_t to uint32_t, hence the explicit cast. Negative
// values keep their bits, so -1 is stored as 0xFFFFFFFF and i() turns it back into -1. The 16-bit
// colours widen without loss and need no cast.
#define VM_U(x) uint32_t(x)

// The entries are matched to the fields of GpuRenderBackend by position, so their order must
// follow that struct. Lambdas without captures convert to plain function pointers, which is why
// the stream is reached through the global g_rec. The getters for scale, texture filter and draw
// area only forward and leave nothing in the stream.
inline const GpuRenderBackend kRecorder = {
    "software",
    [](uint16_t *vram) {
        // The VRAM pointer means nothing outside this run, so only the fact of the call is
        // recorded.
        put(kInit, {});
        SW_BACKEND.init(vram);
    },
    [](int32_t s) {
        put(kSetScale, {VM_U(s)});
        SW_BACKEND.set_scale(s);
    },
    [] { return SW_BACKEND.scale(); },
    [](int32_t m) {
        put(kSetTextureFilter, {VM_U(m)});
        SW_BACKEND.set_texture_filter(m);
    },
    [] { return SW_BACKEND.texture_filter(); },
    [](int32_t e, int32_t m) {
        put(kSetSemi, {VM_U(e), VM_U(m)});
        SW_BACKEND.set_semi_transparency(e, m);
    },
    [](int32_t s, int32_t c) {
        put(kSetMask, {VM_U(s), VM_U(c)});
        SW_BACKEND.set_mask_bits(s, c);
    },
    [](uint32_t w) {
        put(kSetWindow, {w});
        SW_BACKEND.set_texture_window(w);
    },
    [](int32_t r, int32_t g, int32_t b, int32_t raw) {
        put(kSetModulation, {VM_U(r), VM_U(g), VM_U(b), VM_U(raw)});
        SW_BACKEND.set_color_modulation(r, g, b, raw);
    },
    [](int32_t v, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
        put(kSetPrecise, {VM_U(v), VM_U(x0), VM_U(y0), VM_U(x1), VM_U(y1), VM_U(x2), VM_U(y2)});
        SW_BACKEND.set_precise_triangle(v, x0, y0, x1, y1, x2, y2);
    },
    [](int32_t v, float a, float b, float c) {
        // The three floats go in as raw bits, so a replay passes on exactly the same values.
        put(kSetPerspective, {VM_U(v), fbits(a), fbits(b), fbits(c)});
        SW_BACKEND.set_perspective_triangle(v, a, b, c);
    },
    [](int32_t on) { put(kSetDither, {VM_U(on)}); },
    [](int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c) {
        put(kFill, {VM_U(x), VM_U(y), VM_U(w), VM_U(h), c});
        SW_BACKEND.fill_rect(x, y, w, h, c);
    },
    [](int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
        put(kCopy, {VM_U(sx), VM_U(sy), VM_U(dx), VM_U(dy), VM_U(w), VM_U(h)});
        SW_BACKEND.copy_rect(sx, sy, dx, dy, w, h);
    },
    [](int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t c) {
        put(kFlatTri, {VM_U(x0), VM_U(y0), VM_U(x1), VM_U(y1), VM_U(x2), VM_U(y2), c});
        SW_BACKEND.draw_flat_triangle(x0, y0, x1, y1, x2, y2, c);
    },
    [](int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2, int32_t y2, uint16_t c2) {
        // Each colour follows its own vertex, which puts the colours at arguments 2, 5 and 8,
        // where play() narrows them back to 16 bits.
        put(kGouraudTri, {VM_U(x0), VM_U(y0), c0, VM_U(x1), VM_U(y1), c1, VM_U(x2), VM_U(y2), c2});
        SW_BACKEND.draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
    },
    [](int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1, int32_t v1, int32_t x2,
       int32_t y2, int32_t u2, int32_t v2, int32_t cx, int32_t cy, uint32_t page) {
        put(kTexTri, {VM_U(x0), VM_U(y0), VM_U(u0), VM_U(v0), VM_U(x1), VM_U(y1), VM_U(u1), VM_U(v1), VM_U(x2),
                      VM_U(y2), VM_U(u2), VM_U(v2), VM_U(cx), VM_U(cy), page});
        SW_BACKEND.draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, page);
    },
    [](int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1, int32_t y1, int32_t u1, int32_t v1,
       uint32_t c1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint32_t c2, int32_t cx, int32_t cy,
       uint32_t page, int32_t raw) {
        // The vertex colours are full 32-bit words here, at arguments 4, 9 and 14, with the page
        // at 17 and the raw flag at 18. play() reads the same positions, so a change to this order
        // must be made there too.
        put(kShadedTexTri, {VM_U(x0), VM_U(y0), VM_U(u0), VM_U(v0), c0, VM_U(x1), VM_U(y1), VM_U(u1), VM_U(v1), c1,
                            VM_U(x2), VM_U(y2), VM_U(u2), VM_U(v2), c2, VM_U(cx), VM_U(cy), page, VM_U(raw)});
        SW_BACKEND.draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy,
                                                 page, raw);
    },
    [](int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c) {
        put(kFlatRect, {VM_U(x), VM_U(y), VM_U(w), VM_U(h), c});
        SW_BACKEND.draw_flat_rect(x, y, w, h, c);
    },
    [](int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t cx, int32_t cy, uint32_t page) {
        put(kTexRect, {VM_U(x), VM_U(y), VM_U(w), VM_U(h), VM_U(u), VM_U(v), VM_U(cx), VM_U(cy), page});
        SW_BACKEND.draw_textured_rect(x, y, w, h, u, v, cx, cy, page);
    },
    [](int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1, int32_t v1, int32_t cx,
       int32_t cy, uint32_t page) {
        put(kTexRectScaled,
            {VM_U(x), VM_U(y), VM_U(w), VM_U(h), VM_U(u0), VM_U(v0), VM_U(u1), VM_U(v1), VM_U(cx), VM_U(cy), page});
        SW_BACKEND.draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, cx, cy, page);
    },
    [](int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t c) {
        put(kLine, {VM_U(x0), VM_U(y0), VM_U(x1), VM_U(y1), c});
        SW_BACKEND.draw_line(x0, y0, x1, y1, c);
    },
    [](int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1) {
        put(kShadedLine, {VM_U(x0), VM_U(y0), c0, VM_U(x1), VM_U(y1), c1});
        SW_BACKEND.draw_shaded_line(x0, y0, c0, x1, y1, c1);
    },
    [](uint32_t *out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h) {
        // The output pointer and stride belong to the caller's buffer and are left out; play()
        // supplies its own.
        put(kRenderDisplay, {VM_U(x), VM_U(y), VM_U(w), VM_U(h)});
        return SW_BACKEND.render_display(out, stride, x, y, w, h);
    },
    [](uint32_t *out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h) {
        put(kRenderDisplayHires, {VM_U(x), VM_U(y), VM_U(w), VM_U(h)});
        return SW_BACKEND.render_display_hires(out, stride, x, y, w, h);
    },
    [](int32_t x, int32_t y, uint16_t p) {
        put(kVramWrite, {VM_U(x), VM_U(y), p});
        SW_BACKEND.vram_write(x, y, p);
    },
    [](int32_t x, int32_t y) {
        // Reads are recorded too, so that a replayed table is asked for pixels at the same points
        // between the draws.
        put(kVramRead, {VM_U(x), VM_U(y)});
        return SW_BACKEND.vram_read(x, y);
    },
    [](int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t *pixels) {
        put(kTransferIn, {VM_U(x), VM_U(y), VM_U(w), VM_U(h)});
        // The pixels must follow the four arguments directly, because next() looks for the payload
        // there.
        put_pixels(w, h, pixels);
        SW_BACKEND.vram_transfer_in(x, y, w, h, pixels);
    },
    [](int32_t x, int32_t y, int32_t w, int32_t h, uint16_t *out) {
        // Only the rectangle is kept. The pixels are a result of the call, not an input to it.
        put(kTransferOut, {VM_U(x), VM_U(y), VM_U(w), VM_U(h)});
        SW_BACKEND.vram_transfer_out(x, y, w, h, out);
    },
    [](int32_t l, int32_t t, int32_t r, int32_t b) {
        put(kSetDrawArea, {VM_U(l), VM_U(t), VM_U(r), VM_U(b)});
        SW_BACKEND.set_draw_area(l, t, r, b);
    },
    [](int32_t *l, int32_t *t, int32_t *r, int32_t *b) { SW_BACKEND.get_draw_area(l, t, r, b); },
    [](int32_t x, int32_t y) {
        put(kSetDrawOffset, {VM_U(x), VM_U(y)});
        SW_BACKEND.set_draw_offset(x, y);
    },
    [](int32_t w, int32_t off) {
        put(kWideConfigure, {VM_U(w), VM_U(off)});
        SW_BACKEND.wide_configure(w, off);
    },
    [](int32_t e, int32_t s, int32_t l, int32_t r) {
        put(kWideSetView, {VM_U(e), VM_U(s), VM_U(l), VM_U(r)});
        SW_BACKEND.wide_set_view(e, s, l, r);
    },
    [](int32_t base) {
        put(kWideSetTarget, {VM_U(base)});
        SW_BACKEND.wide_set_target(base);
    },
    [] {
        put(kWideDisableTarget, {});
        SW_BACKEND.wide_disable_target();
    },
    [](int32_t base, int32_t y, int32_t h, uint16_t c) {
        put(kWideClear, {VM_U(base), VM_U(y), VM_U(h), c});
        SW_BACKEND.wide_clear(base, y, h, c);
    },
    [](int32_t base, int32_t y, int32_t h, uint16_t c, int32_t f) {
        put(kWideClearMargins, {VM_U(base), VM_U(y), VM_U(h), c, VM_U(f)});
        SW_BACKEND.wide_clear_margins(base, y, h, c, f);
    },
    [](uint32_t *out, int32_t stride, int32_t base, int32_t y, int32_t lines) {
        put(kRenderWideDisplay, {VM_U(base), VM_U(y), VM_U(lines)});
        return SW_BACKEND.render_wide_display(out, stride, base, y, lines);
    },
    [](uint32_t *out, int32_t cap, int32_t *w, int32_t *h, int32_t base) {
        // The buffer, its capacity and the two size pointers are the caller's own, so the base is
        // the only argument kept.
        put(kWideDumpFull, {VM_U(base)});
        return SW_BACKEND.wide_dump_full(out, cap, w, h, base);
    },
    nullptr, // the software table has no depth slot
    nullptr,
    nullptr,
};

#undef VM_U

// ---- Files ----

inline bool save(const std::string &path, const std::vector<uint32_t> &words, std::string &err)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        err = path + ": cannot be written";
        return false;
    }
    // The words are written in the machine's own byte order, and load() reads them back the same
    // way without converting.
    const bool ok = std::fwrite(words.data(), 4, words.size(), f) == words.size();
    // Buffered data may reach the disk only at the close, so a full disk can show up here first.
    // The file is closed even after a short write.
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) {
        err = path + ": write failed";
        return false;
    }
    return true;
}

// On success err is left as it was. The vector is resized before the read, so after a failed read
// its earlier contents are gone.
inline bool load(const std::string &path, std::vector<uint32_t> &words, std::string &err)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        err = path + ": cannot be opened (built by the gl_sample_stream target)";
        return false;
    }
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    // A failed ftell() gives -1 and is caught here together with the empty file. A size that is no
    // multiple of four cannot be whole words.
    if (size <= 0 || size % 4 != 0) {
        std::fclose(f);
        err = path + ": not a stream (size " + std::to_string(size) + ")";
        return false;
    }
    words.resize(size_t(size) / 4);
    const bool ok = std::fread(words.data(), 4, words.size(), f) == words.size();
    std::fclose(f);
    if (!ok)
        err = path + ": read failed";
    return ok;
}

// ---- Replay ----

// One call of the stream: its op, its arguments and its pixel payload.
struct Call {
    uint32_t op;
    // Points into the stream's own vector, so it is valid only until that vector is resized or
    // destroyed.
    const uint32_t *a; // arguments
    uint32_t n;        // argument count
    // Null unless the call is a kTransferIn with its four arguments.
    const uint32_t *payload;
    // Counted in 32-bit words, not in pixels.
    size_t payload_words;
};

// Walks the stream from word position pos; false at its end or at a malformed record.
inline bool next(const std::vector<uint32_t> &s, size_t &pos, Call &c)
{
    if (pos >= s.size())
        return false;
    const uint32_t head = s[pos];
    // Undoes the packing of put(): 0x50B gives op 11 with 5 arguments.
    c.op = head & 0xFF;
    c.n = head >> 8;
    // Op 0 is refused, so a run of zero words is not taken for calls. The bounds are checked
    // before any argument is touched, and pos has not moved yet when this fails.
    if (c.op == 0 || c.op >= kOpCount || pos + 1 + c.n > s.size())
        return false;
    c.a = s.data() + pos + 1;
    pos += 1 + c.n;
    c.payload = nullptr;
    c.payload_words = 0;
    // The payload size is read from arguments 2 and 3, so the count is checked before they are
    // used.
    if (c.op == kTransferIn && c.n == 4) {
        const int64_t w = int32_t(c.a[2]), h = int32_t(c.a[3]);
        const size_t px = size_t(w > 0 ? w : 0) * size_t(h > 0 ? h : 0);
        // Rounds up as put_pixels() does: a 3 by 1 transfer has three pixels in two words.
        c.payload_words = (px + 1) / 2;
        // A payload cut short ends the walk with pos already past the arguments.
        if (pos + c.payload_words > s.size())
            return false;
        c.payload = s.data() + pos;
        pos += c.payload_words;
    }
    return true;
}

// Reads argument k as signed, which restores negative coordinates. k must be below c.n.
inline int32_t i(const Call &c, int k) { return int32_t(c.a[k]); }

// Calls the table with one call's arguments. Reads go to scratch outputs. The init call is skipped
// (the caller binds VRAM itself) and so are frame marks.
inline void play(const GpuRenderBackend *t, const Call &c, std::vector<uint16_t> &pixels,
                 std::vector<uint32_t> &scratch)
{
    switch (c.op) {
    case kSetScale:
        t->set_scale(i(c, 0));
        break;
    case kSetTextureFilter:
        t->set_texture_filter(i(c, 0));
        break;
    case kSetSemi:
        t->set_semi_transparency(i(c, 0), i(c, 1));
        break;
    case kSetMask:
        t->set_mask_bits(i(c, 0), i(c, 1));
        break;
    case kSetWindow:
        // Texture windows, pages and 32-bit colours are unsigned in the table and are taken
        // straight from the words, without i().
        t->set_texture_window(c.a[0]);
        break;
    case kSetModulation:
        t->set_color_modulation(i(c, 0), i(c, 1), i(c, 2), i(c, 3));
        break;
    case kSetPrecise:
        // The precise, perspective, dither and wide slots may be null in a table. Their calls are
        // then dropped, so one stream can be replayed on tables with and without these features.
        // The other slots are called without a check and must be set.
        if (t->set_precise_triangle)
            t->set_precise_triangle(i(c, 0), i(c, 1), i(c, 2), i(c, 3), i(c, 4), i(c, 5), i(c, 6));
        break;
    case kSetPerspective:
        if (t->set_perspective_triangle)
            t->set_perspective_triangle(i(c, 0), bitsf(c.a[1]), bitsf(c.a[2]), bitsf(c.a[3]));
        break;
    case kSetDither:
        if (t->set_dither)
            t->set_dither(i(c, 0));
        break;
    case kFill:
        // The colour was widened from 16 bits when it was recorded, so this cast loses nothing.
        t->fill_rect(i(c, 0), i(c, 1), i(c, 2), i(c, 3), uint16_t(c.a[4]));
        break;
    case kCopy:
        t->copy_rect(i(c, 0), i(c, 1), i(c, 2), i(c, 3), i(c, 4), i(c, 5));
        break;
    case kFlatTri:
        t->draw_flat_triangle(i(c, 0), i(c, 1), i(c, 2), i(c, 3), i(c, 4), i(c, 5), uint16_t(c.a[6]));
        break;
    case kGouraudTri:
        t->draw_gouraud_triangle(i(c, 0), i(c, 1), uint16_t(c.a[2]), i(c, 3), i(c, 4), uint16_t(c.a[5]), i(c, 6),
                                 i(c, 7), uint16_t(c.a[8]));
        break;
    case kTexTri:
        t->draw_textured_triangle(i(c, 0), i(c, 1), i(c, 2), i(c, 3), i(c, 4), i(c, 5), i(c, 6), i(c, 7), i(c, 8),
                                  i(c, 9), i(c, 10), i(c, 11), i(c, 12), i(c, 13), c.a[14]);
        break;
    case kShadedTexTri:
        t->draw_shaded_textured_triangle(i(c, 0), i(c, 1), i(c, 2), i(c, 3), c.a[4], i(c, 5), i(c, 6), i(c, 7),
                                         i(c, 8), c.a[9], i(c, 10), i(c, 11), i(c, 12), i(c, 13), c.a[14], i(c, 15),
                                         i(c, 16), c.a[17], i(c, 18));
        break;
    case kFlatRect:
        t->draw_flat_rect(i(c, 0), i(c, 1), i(c, 2), i(c, 3), uint16_t(c.a[4]));
        break;
    case kTexRect:
        t->draw_textured_rect(i(c, 0), i(c, 1), i(c, 2), i(c, 3), i(c, 4), i(c, 5), i(c, 6), i(c, 7), c.a[8]);
        break;
    case kTexRectScaled:
        t->draw_textured_rect_scaled(i(c, 0), i(c, 1), i(c, 2), i(c, 3), i(c, 4), i(c, 5), i(c, 6), i(c, 7),
                                     i(c, 8), i(c, 9), c.a[10]);
        break;
    case kLine:
        t->draw_line(i(c, 0), i(c, 1), i(c, 2), i(c, 3), uint16_t(c.a[4]));
        break;
    case kShadedLine:
        t->draw_shaded_line(i(c, 0), i(c, 1), uint16_t(c.a[2]), i(c, 3), i(c, 4), uint16_t(c.a[5]));
        break;
    case kRenderDisplay:
    case kRenderDisplayHires: {
        const int32_t w = i(c, 2), h = i(c, 3);
        // Sides of zero or less would turn into huge buffer sizes. The upper limits keep the
        // buffer at 1024 * 512 = 524288 pixels at the most.
        if (w <= 0 || h <= 0 || w > 1024 || h > 512)
            break;
        scratch.resize(size_t(w) * size_t(h));
        // The stride is in bytes, four for each 32-bit pixel, so the rows lie without gaps in the
        // buffer. The hires op makes no call.
        if (c.op == kRenderDisplay)
            t->render_display(scratch.data(), w * 4, i(c, 0), i(c, 1), w, h);
        break;
    }
    case kVramWrite:
        t->vram_write(i(c, 0), i(c, 1), uint16_t(c.a[2]));
        break;
    case kVramRead:
        (void)t->vram_read(i(c, 0), i(c, 1));
        break;
    case kTransferIn: {
        const int32_t w = i(c, 2), h = i(c, 3);
        const size_t px = size_t(w > 0 ? w : 0) * size_t(h > 0 ? h : 0);
        // The one extra element keeps the vector from being empty, so data() has an element to
        // point at even when the transfer has no pixels.
        pixels.resize(px + 1);
        // Pixel k sits in word k / 2, in the low half when k is even. Pixel 3, for example, is the
        // upper half of word 1.
        for (size_t k = 0; k < px; k++)
            pixels[k] = uint16_t(c.payload[k / 2] >> (16 * (k & 1)));
        t->vram_transfer_in(i(c, 0), i(c, 1), w, h, pixels.data());
        break;
    }
    case kTransferOut: {
        const int32_t w = i(c, 2), h = i(c, 3);
        // The product is taken in 64 bits so that two large sides cannot overflow before the
        // comparison. The limit here is on the area, not on each side: 2048 by 256 is exactly
        // 524288 and still passes.
        if (w <= 0 || h <= 0 || int64_t(w) * h > 1024 * 512)
            break;
        // Shares its buffer with the transfers in, so what is read back here lasts only until the
        // next transfer.
        pixels.resize(size_t(w) * size_t(h));
        t->vram_transfer_out(i(c, 0), i(c, 1), w, h, pixels.data());
        break;
    }
    case kSetDrawArea:
        t->set_draw_area(i(c, 0), i(c, 1), i(c, 2), i(c, 3));
        break;
    case kSetDrawOffset:
        t->set_draw_offset(i(c, 0), i(c, 1));
        break;
    case kWideConfigure:
        if (t->wide_configure)
            t->wide_configure(i(c, 0), i(c, 1));
        break;
    case kWideSetView:
        if (t->wide_set_view)
            t->wide_set_view(i(c, 0), i(c, 1), i(c, 2), i(c, 3));
        break;
    case kWideSetTarget:
        if (t->wide_set_target)
            t->wide_set_target(i(c, 0));
        break;
    case kWideDisableTarget:
        if (t->wide_disable_target)
            t->wide_disable_target();
        break;
    case kWideClear:
        if (t->wide_clear)
            t->wide_clear(i(c, 0), i(c, 1), i(c, 2), uint16_t(c.a[3]));
        break;
    case kWideClearMargins:
        if (t->wide_clear_margins)
            t->wide_clear_margins(i(c, 0), i(c, 1), i(c, 2), uint16_t(c.a[3]), i(c, 4));
        break;
    // Besides init and frame marks, the draw area query, the wide display and dump reads, the
    // depth op and the projection sources have no case above and pass without a call.
    default:
        break;
    }
}

} // namespace bstream
