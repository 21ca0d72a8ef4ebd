// gl_stereo: the renderer's side of stereo eye pairs. Each eye's pass is copied into the staging slot
// before the renderer is restored; a pair whose two eyes were both captured, at equal sizes, is
// published by swapping the staging and shown slots, so a failed pair never disturbs the one shown.
// The VRAM present can show the published pair side by side; armed dumps write each pair as PNGs
// into the debug output folder. Owns the two slots, their eye surfaces, the capture-read surface of
// RGBA captures and the dump records. The thread that holds the context only.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_pass_internal.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/psx_abi.h"

namespace glr {

namespace {

// Caps both the record table and the count a dump request can arm, so a full run of armed dumps
// never outgrows the table.
constexpr int32_t kMaxRecords = 100;

// The rectangle is in unscaled units while the eye surfaces are scaled: at scale 4, a w of 320
// goes with surfaces 1280 wide. Bit 0 of staged stands for eye 0 and bit 1 for eye 1, so 3 means
// both are in.
struct StereoSlot {
    PassSurface eye[2];
    int32_t x, y, w, h; // the eye rectangle from the begin
    uint32_t staged;    // bit per eye captured
    uint64_t pair_id, guest_cycle;
    int32_t view[2][3];
};

struct StereoState {
    StereoSlot slot[2];
    int32_t shown;   // index of the published slot; the other one stages
    int32_t valid;   // a pair has been published
    uint32_t mode;   // 1: the present shows the pair
    uint64_t presents;
    char dump_dir[400];
    int32_t dump_left;
    StereoCaptureRecord records[kMaxRecords];
    int32_t nrecords;
    PassSurface capture_read;
};

// Zero-initialised as a static, so slot 0 counts as shown and slot 1 stages first; valid stays 0
// until a publish, whatever the shown slot holds.
StereoState s_st;

StereoSlot &staging() { return s_st.slot[1 - s_st.shown]; }
StereoSlot &shown() { return s_st.slot[s_st.shown]; }

// Reads one eye back as tightly packed RGB. Returns false only when the buffer can't be allocated;
// the texture binding is left at 0 rather than put back.
bool read_eye_rgb(const PassSurface &eye, std::vector<uint8_t> &rgb)
{
    try {
        rgb.resize(size_t(eye.w) * size_t(eye.h) * 3);
    } catch (...) {
        return false;
    }
    // RGB rows are w * 3 bytes, which need not be a multiple of 4: at w = 321 a row is 963 bytes,
    // and an alignment of 4 would pad it to 964 and overrun the buffer.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, eye.tex);
    // Texture rows run as VRAM rows, top first, as a picture file does.
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return true;
}

void write_png(const char *name, const std::vector<uint8_t> &rgb, int32_t w, int32_t h)
{
    std::filesystem::path out;
    std::string err;
    if (!debug_server_write_png(name, rgb.data(), uint32_t(w), uint32_t(h), out, err))
        std::fprintf(stderr, "velmorath: stereo dump: %s\n", err.c_str());
}

// Relies on publish having checked that both eyes are the same size, since eye 0's width and
// height serve for both. A failed read or allocation returns before the countdown, so that pair
// doesn't use up an armed dump; a PNG that fails to write is only logged and still counts.
void dump_pair(const StereoSlot &sl)
{
    StereoState &s = s_st;
    std::vector<uint8_t> left, right, sbs;
    const int32_t w = sl.eye[0].w, h = sl.eye[0].h;
    if (!read_eye_rgb(sl.eye[0], left) || !read_eye_rgb(sl.eye[1], right))
        return;
    try {
        sbs.resize(size_t(w) * 2 * size_t(h) * 3);
    } catch (...) {
        return;
    }
    // Each joined row is w * 6 bytes, left eye first. At w = 640 the left pixels fill bytes 0 to
    // 1919 of the row and the right ones 1920 to 3839.
    for (int32_t r = 0; r < h; ++r) {
        std::memcpy(sbs.data() + size_t(r) * w * 6, left.data() + size_t(r) * w * 3, size_t(w) * 3);
        std::memcpy(sbs.data() + size_t(r) * w * 6 + size_t(w) * 3, right.data() + size_t(r) * w * 3, size_t(w) * 3);
    }
    // With folder "caps" and pair 42 the names start with "caps/p000042". The 24-byte buffer holds
    // even the 20 digits of the largest 64-bit id.
    const std::string base = std::string(s.dump_dir) + "/p" + [&] {
        char id[24];
        std::snprintf(id, sizeof id, "%06llu", (unsigned long long)sl.pair_id);
        return std::string(id);
    }();
    write_png((base + "_left.png").c_str(), left, w, h);
    write_png((base + "_right.png").c_str(), right, w, h);
    write_png((base + "_sbs.png").c_str(), sbs, w * 2, h);
    if (s.nrecords < kMaxRecords) {
        StereoCaptureRecord &rec = s.records[s.nrecords++];
        rec.pair_id = sl.pair_id;
        rec.guest_cycle = sl.guest_cycle;
        rec.width = uint32_t(w);
        rec.height = uint32_t(h);
        std::memcpy(rec.view_offset, sl.view, sizeof rec.view_offset);
    }
    s.dump_left--;
}

} // namespace

void stereo_stage_rect(int32_t x, int32_t y, int32_t w, int32_t h)
{
    StereoSlot &sl = staging();
    sl.x = x;
    sl.y = y;
    sl.w = w;
    sl.h = h;
}

// Returns 1 and fills out only if the published pair can stand in for this present; on 0, out is
// untouched. The position asked for plays no part in the match, and out carries the pair's own
// rectangle.
int32_t stereo_pair_for_present(int32_t x, int32_t y, int32_t w, int32_t h, StereoPresentPair *out)
{
    (void)x;
    (void)y;
    const StereoState &s = s_st;
    const StereoSlot &sl = s_st.slot[s.shown];
    // The last test catches a scale change since the capture: a 320-wide pair taken at scale 4 is
    // 1280 wide, and is declined once the scale is 2 and 640 is expected.
    if (!s.valid || !s.mode || pass_active_rect().active || sl.w != w || sl.h != h ||
        sl.eye[0].w != g_gl.hr_scale * w)
        return 0;
    if (!render_pass_stereo_pair_fresh(sl.guest_cycle, psx_cycle_count, g_psx_vblank_cycles))
        return 0;
    if (gl_renderer_stereo_unavailable() != 0)
        return 0;
    for (int i = 0; i < 2; ++i) {
        out->tex[i] = sl.eye[i].tex;
        out->tex_w[i] = sl.eye[i].w;
        out->tex_h[i] = sl.eye[i].h;
    }
    out->x = sl.x;
    out->y = sl.y;
    out->w = sl.w;
    out->h = sl.h;
    return 1;
}

void stereo_note_present() { s_st.presents++; }

// Clearing valid along with the surfaces keeps the present from being handed textures that have
// been freed.
void stereo_release(bool have_context)
{
    StereoState &s = s_st;
    for (StereoSlot &sl : s.slot) {
        pass_surface_free(sl.eye[0], have_context);
        pass_surface_free(sl.eye[1], have_context);
        sl.staged = 0;
    }
    pass_surface_free(s.capture_read, have_context);
    s.valid = 0;
}

} // namespace glr

using namespace glr;

// Closes the active pass. Once a pass is found active, each path restores the renderer, whether or
// not the eye was kept. Returns 1 for a captured eye or a deliberate discard (commit 0), and 0
// when a wanted capture failed or no pass was active.
int32_t gl_renderer_stereo_end(int32_t eye, int32_t commit)
{
    rth_guard("stereo_end");
    const PassActive a = pass_active_rect();
    if (!a.active)
        return 0;
    pass_flush();
    StereoSlot &sl = staging();
    const int64_t s = g_gl.hr_scale;
    // Allows up to 16,777,216 scaled pixels per eye. A 640x480 pass fits at scale 4 (4,915,200)
    // but not at scale 8 (19,660,800).
    const bool fits = int64_t(s * a.h) * int64_t(s * a.w) * 16 <= (int64_t(1) << 28);
    if (eye >= 0 && eye < 2 && commit && fits &&
        pass_surface_make(sl.eye[eye], int32_t(s * a.w), int32_t(s * a.h), GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 0)) {
        // Drains older errors so that the check after the capture reports on the capture alone.
        while (glGetError() != GL_NO_ERROR) {
        }
        pass_capture_into(sl.eye[eye].tex, PassCaptureArea{a.x, a.y, a.w, a.h, 0});
        if (glGetError() == GL_NO_ERROR) {
            sl.staged |= 1u << eye;
            transaction_restore_ex(0);
            return 1;
        }
    }
    transaction_restore_ex(0);
    return commit ? 0 : 1;
}

// A publish turns the previously shown slot into the staging one with its eye bits still set, so
// they need clearing before a new pair is staged; otherwise old eyes would count as captured.
void gl_renderer_stereo_stage_reset() { staging().staged = 0; }

// Scales a staged, not yet published eye to width x height and reads it into rgba, which must hold
// width * height * 4 bytes. Returns 0 for an eye not captured yet or a size outside 1024x512.
int32_t gl_renderer_stereo_stage_readback(int32_t eye, int32_t width, int32_t height, uint8_t *rgba)
{
    rth_guard("stereo_stage_readback");
    StereoSlot &sl = staging();
    if (width < 1 || width > 1024 || height < 1 || height > 512 || eye < 0 || eye > 1 || !rgba ||
        !((sl.staged >> eye) & 1u))
        return 0;
    // Saved before the capture surface is made, so bindings changed from there on are put back on
    // success and failure alike.
    const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST), srgb = glIsEnabled(GL_FRAMEBUFFER_SRGB);
    GLint read_fb = 0, draw_fb = 0, tex = 0, pack_buffer = 0, align = 4, row_length = 0, skip_rows = 0, skip_pixels = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fb);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &tex);
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buffer);
    glGetIntegerv(GL_PACK_ALIGNMENT, &align);
    glGetIntegerv(GL_PACK_ROW_LENGTH, &row_length);
    glGetIntegerv(GL_PACK_SKIP_ROWS, &skip_rows);
    glGetIntegerv(GL_PACK_SKIP_PIXELS, &skip_pixels);
    int32_t ok = pass_surface_make(s_st.capture_read, width, height, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 0);
    if (ok) {
        // The scissor box would clip the blit, and sRGB conversion could alter the copied values.
        glDisable(GL_SCISSOR_TEST);
        glDisable(GL_FRAMEBUFFER_SRGB);
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, sl.eye[eye].fbo);
        p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_st.capture_read.fbo);
        p_glBlitFramebuffer(0, 0, sl.eye[eye].w, sl.eye[eye].h, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_st.capture_read.fbo);
        // With a pack buffer bound, glReadPixels would take rgba as an offset into that buffer
        // instead of a memory address.
        p_glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glPixelStorei(GL_PACK_SKIP_ROWS, 0);
        glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        ok = glGetError() == GL_NO_ERROR ? 1 : 0;
    }
    if (scissor)
        glEnable(GL_SCISSOR_TEST);
    if (srgb)
        glEnable(GL_FRAMEBUFFER_SRGB);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read_fb));
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(draw_fb));
    glBindTexture(GL_TEXTURE_2D, GLuint(tex));
    p_glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(pack_buffer));
    glPixelStorei(GL_PACK_ALIGNMENT, align);
    glPixelStorei(GL_PACK_ROW_LENGTH, row_length);
    glPixelStorei(GL_PACK_SKIP_ROWS, skip_rows);
    glPixelStorei(GL_PACK_SKIP_PIXELS, skip_pixels);
    return ok;
}

// Refuses, leaving the shown pair in place, unless both eyes are staged at equal sizes.
int32_t gl_renderer_stereo_publish(uint64_t pair_id, uint64_t guest_cycle, const int32_t views[2][3])
{
    rth_guard("stereo_publish");
    StereoSlot &sl = staging();
    if (sl.staged != 3 || sl.eye[0].w != sl.eye[1].w || sl.eye[0].h != sl.eye[1].h)
        return 0;
    sl.pair_id = pair_id;
    sl.guest_cycle = guest_cycle;
    // The size comes from the member because views is a pointer here. Null leaves the offsets the
    // slot already held.
    if (views)
        std::memcpy(sl.view, views, sizeof sl.view);
    s_st.shown = 1 - s_st.shown;
    s_st.valid = 1;
    // Runs after the swap, so shown() is the pair just published.
    if (s_st.dump_left > 0)
        dump_pair(shown());
    return 1;
}

// Returns to the unpublished, unarmed state with presentation off, but keeps the surfaces
// allocated for reuse; stereo_release frees them.
void gl_renderer_stereo_reset()
{
    StereoState &s = s_st;
    s.valid = 0;
    s.slot[0].staged = s.slot[1].staged = 0;
    s.mode = 0;
    s.dump_left = 0;
    s.nrecords = 0;
    s.presents = 0;
}

// An unknown mode is refused and the current one stays.
int32_t gl_renderer_stereo_set_presentation(uint32_t mode)
{
    if (mode > 1)
        return 0;
    s_st.mode = mode;
    return 1;
}

// The pair fields come from the shown slot even when valid is 0, so they mean something only
// together with valid; staged describes the other slot.
void gl_renderer_stereo_diag(RenderStereoDiag *out)
{
    if (!out)
        return;
    const StereoSlot &sl = shown();
    out->pair_id = sl.pair_id;
    out->guest_cycle = sl.guest_cycle;
    out->presents = s_st.presents;
    out->valid = uint32_t(s_st.valid);
    out->staged = staging().staged;
    out->mode = s_st.mode;
    out->width = uint32_t(sl.eye[0].w);
    out->height = uint32_t(sl.eye[0].h);
}

// Disarms first, so a refused request also ends any dump run in progress. Returns the number of
// pairs armed, at most 100, and starts the records afresh.
int32_t gl_renderer_stereo_dump_arm(const char *folder, int32_t count)
{
    StereoState &s = s_st;
    s.dump_left = 0;
    s.dump_dir[0] = 0;
    // A name of 400 characters or more is refused rather than cut short, as a truncated one would
    // name a different folder.
    if (!folder || !folder[0] || count <= 0 || std::strlen(folder) >= sizeof s.dump_dir)
        return 0;
    std::filesystem::path out;
    std::string err;
    // The folder is a client's name: it must stay inside the debug output folder.
    if (!debug_server_output_path(folder, out, err)) {
        std::fprintf(stderr, "velmorath: stereo dump refused: %s\n", err.c_str());
        return 0;
    }
    std::snprintf(s.dump_dir, sizeof s.dump_dir, "%s", folder);
    s.dump_left = count < kMaxRecords ? count : kMaxRecords;
    s.nrecords = 0;
    return s.dump_left;
}

// Copies the oldest records first and leaves them stored, so repeated calls return the same ones
// until a reset or a newly accepted arm.
int32_t gl_renderer_stereo_capture_records(StereoCaptureRecord *out, int32_t max)
{
    if (!out || max <= 0)
        return 0;
    const int32_t n = s_st.nrecords < max ? s_st.nrecords : max;
    std::memcpy(out, s_st.records, sizeof(StereoCaptureRecord) * size_t(n));
    return n;
}
