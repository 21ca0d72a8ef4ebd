// gl_pass: the renderer's half of a render transaction. The begin checks the renderer can take a pass,
// brings CPU VRAM up to date (so nothing a pass reads back can change words outside its rectangle),
// backs up the pass rectangle of the high-resolution surface (colour and stencil), the raw 1x surface,
// a native-wide surface's rows, CPU VRAM and the coherency state; drawing is then clipped to the
// rectangle and VRAM writes outside it are journaled or refused. The end hands the picture on and the
// restore writes everything back, newest journal entry first, and can read the surfaces back to prove
// it. Owns the pass state, the backup set, the journal's GL half and the verification buffers; they
// persist across passes and go at renderer shutdown. The thread that holds the context only.
#include "render/gl/gl_pass.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu.h"
#include "render/gl/gl_pass_internal.h"

namespace glr {

namespace {

// The coherency state a pass must leave as it found it.
struct CohSave {
    DirtyRect cpu_dirty, pack_dirty, stencil_stale, d24_skip_fb;
    DirtyRect up_rects[kUpRects];
    int32_t up_nrects;
    int32_t gpu_dirty, stencil_valid;
    uint64_t present_dirty[32];
    int32_t last_present_path;
    int32_t present[5];
};

// One set lives in s_pass and outlasts the pass, so a later begin on the same rectangle can skip
// the copies. valid turns 1 only after a full restore, when the surfaces equal the copies again;
// make_backups and a restore that keeps the picture set it to 0.
struct Backups {
    PassSurface hr, raw, wide;
    GLuint wide_src;    // the wide framebuffer backed up (0: none)
    int32_t wide_scale;
    uint16_t *cpu;      // the rectangle's CPU VRAM words
    uint64_t cpu_cap;   // in halfwords
    int32_t valid;      // the set matches the key below and may be reused
    int32_t x, y, w, h, scale;
    GLenum rb_format;
    CohSave coh;
};

struct Verify {
    uint8_t *hr[2];   // before and after the pass: the high-resolution area as RGBA8
    uint64_t hr_cap[2];
    uint16_t *raw[2]; // the raw area as 16-bit words
    uint64_t raw_cap[2];
    int32_t read[2];  // both areas were read
    uint64_t vram_hash;
    int32_t mismatch; // the last verified restore differed
};

// kind is 0 for a plain pass, 1 for stereo and 2 for a local view; local is 1 for kind 2 alone.
// Entry i of the journal has its CPU words in journal and its GPU copies in pj_hr[i] and
// pj_raw[i], so the three must share one index. leaks, reuses, journaled and allocations run on
// across passes.
struct PassState {
    int32_t active, local, kind;
    int32_t x, y, w, h;
    Backups b;
    RenderPassJournal journal; // the CPU half
    PassSurface pj_hr[kPassJournalEntries], pj_raw[kPassJournalEntries];
    Verify v;
    uint64_t leaks, reuses, journaled, allocations, allocations_at_begin;
    RenderPassBeginDiag diag;
    int32_t forced;      // refusal forced by PSX_RENDER_PASS_REFUSE or the debug switch
    int32_t forced_read; // PSX_RENDER_PASS_REFUSE was read
};

PassState s_pass;

bool have_context() { return g_gl.ctx != nullptr && g_gl.raster_ok == 1; }

// The environment is read once, on the first call, and gl_renderer_pass_force_refuse counts as
// that read, so the switch wins from then on. The test looks at the first character alone: 1 or
// yes refuses passes, while 0, 01 or an empty value does not.
int32_t forced()
{
    PassState &p = s_pass;
    if (!p.forced_read) {
        p.forced_read = 1;
        const char *e = std::getenv("PSX_RENDER_PASS_REFUSE");
        if (e && e[0] && e[0] != '0') {
            p.forced = 1;
            std::fprintf(stderr, "velmorath: render passes refused by the backend (PSX_RENDER_PASS_REFUSE, debug)\n");
        }
    }
    return p.forced;
}

bool wide_in_use()
{
    for (GLuint f : g_gl.wide_fbo)
        if (f)
            return true;
    return false;
}

uint32_t first_gl_error()
{
    const GLenum e = glGetError();
    while (glGetError() != GL_NO_ERROR) {
    }
    return uint32_t(e);
}

int32_t wide_slot_of(GLuint fbo)
{
    for (int32_t i = 0; i < 4; ++i)
        if (fbo && g_gl.wide_fbo[i] == fbo)
            return i;
    return -1;
}

void save_coherency(CohSave &c)
{
    const GlState &g = g_gl;
    c.cpu_dirty = g.cpu_dirty;
    c.pack_dirty = g.pack_dirty;
    c.stencil_stale = g.stencil_stale;
    c.d24_skip_fb = g.d24_skip_fb;
    std::memcpy(c.up_rects, g.up_rects, sizeof c.up_rects);
    c.up_nrects = g.up_nrects;
    c.gpu_dirty = g.gpu_dirty;
    c.stencil_valid = g.stencil_valid;
    std::memcpy(c.present_dirty, g.present_dirty, sizeof c.present_dirty);
    c.last_present_path = g.last_present_path;
    present_pass_state(c.present);
}

void restore_coherency(const CohSave &c)
{
    GlState &g = g_gl;
    g.cpu_dirty = c.cpu_dirty;
    g.pack_dirty = c.pack_dirty;
    g.stencil_stale = c.stencil_stale;
    g.d24_skip_fb = c.d24_skip_fb;
    std::memcpy(g.up_rects, c.up_rects, sizeof c.up_rects);
    g.up_nrects = c.up_nrects;
    g.gpu_dirty = c.gpu_dirty;
    g.stencil_valid = c.stencil_valid;
    std::memcpy(g.present_dirty, c.present_dirty, sizeof c.present_dirty);
    g.last_present_path = c.last_present_path;
    present_pass_state_set(c.present);
}

// The areas a verification compares; false when a buffer could not be had.
bool verify_read(int32_t which)
{
    Verify &v = s_pass.v;
    const GlState &g = g_gl;
    const int32_t s = g.hr_scale, x = s_pass.x, y = s_pass.y, w = s_pass.w, h = s_pass.h;
    // The leading cast makes the product 64 bits wide. A 320x240 rectangle at scale 4 needs 320 *
    // 240 * 4 * 4 * 4 = 4915200 bytes of RGBA8 and 76800 raw words.
    const uint64_t hr_bytes = uint64_t(w) * h * s * s * 4, raw_words = uint64_t(w) * h;
    v.read[which] = 0;
    if (v.hr_cap[which] < hr_bytes) {
        void *p = std::realloc(v.hr[which], hr_bytes);
        if (!p)
            return false;
        v.hr[which] = static_cast<uint8_t *>(p);
        v.hr_cap[which] = hr_bytes;
    }
    if (v.raw_cap[which] < raw_words) {
        void *p = std::realloc(v.raw[which], raw_words * 2);
        if (!p)
            return false;
        v.raw[which] = static_cast<uint16_t *>(p);
        v.raw_cap[which] = raw_words;
    }
    hiw_flush_queue();
    // Rows must be packed without padding, as the buffer sizes assume. At the default alignment of
    // 4, a raw row of 5 words would take 12 bytes instead of 10, and a read of several rows would
    // run past the buffer.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g.hr_fbo);
    glReadPixels(x * s, y * s, w * s, h * s, GL_RGBA, GL_UNSIGNED_BYTE, v.hr[which]);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g.raw_fbo);
    glReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, v.raw[which]);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    v.read[which] = 1;
    return true;
}

uint64_t vram_hash() { return render_pass_fnv_words(kPassFnvBasis, g_gl.vram, 1024 * 512 * 2); }

// Builds the backup set for the rectangle; the refusal reason, or null.
const char *make_backups(int32_t x, int32_t y, int32_t w, int32_t h)
{
    GlState &g = g_gl;
    Backups &b = s_pass.b;
    RenderPassBeginDiag &d = s_pass.diag;
    const int32_t s = g.hr_scale;
    // Invalid from the first change on: a refusal halfway leaves a mix of old and new copies,
    // which no later begin may reuse. A successful return leaves it 0 too; transaction_restore_ex
    // sets it once the surfaces match the copies again.
    b.valid = 0;
    d.resource = "backup_hr";
    // A depth or stencil blit needs the same format on both sides, so the copy takes the
    // renderbuffer format of the surface itself. The size is in high-resolution pixels, while the
    // raw copy below stays at 1x.
    if (!pass_surface_make(b.hr, w * s, h * s, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, pass_hr_rb_format()))
        return "backup_hr";
    d.resource = "backup_raw";
    if (!pass_surface_make(b.raw, w, h, GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT, 0))
        return "backup_raw";
    pass_blit(g.hr_fbo, b.hr.fbo, x * s, y * s, 0, 0, w * s, h * s, pass_hr_mask());
    pass_blit(g.raw_fbo, b.raw.fbo, x, y, 0, 0, w, h, GL_COLOR_BUFFER_BIT);
    b.wide_src = 0;
    const GLuint wide = pass_wide_fbo_for(x);
    if (wide) {
        const int32_t slot = wide_slot_of(wide), S = wide_slot_scale(slot);
        d.resource = "backup_wide";
        if (S < 1 || !pass_surface_make(b.wide, g.wide_w * S, h * S, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE,
                                        GL_DEPTH24_STENCIL8))
            return "backup_wide";
        pass_blit(wide, b.wide.fbo, 0, y * S, 0, 0, g.wide_w * S, h * S,
                  GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        b.wide_src = wide;
        b.wide_scale = S;
    }
    const uint64_t words = uint64_t(w) * h;
    if (b.cpu_cap < words) {
        void *p = std::realloc(b.cpu, words * 2);
        if (!p)
            return "backup_cpu";
        b.cpu = static_cast<uint16_t *>(p);
        b.cpu_cap = words;
    }
    for (int32_t r = 0; r < h; ++r)
        std::memcpy(b.cpu + size_t(r) * size_t(w), g.vram + size_t(y + r) * 1024 + size_t(x), size_t(w) * 2);
    save_coherency(b.coh);
    b.x = x;
    b.y = y;
    b.w = w;
    b.h = h;
    b.scale = s;
    b.rb_format = pass_hr_rb_format();
    return nullptr;
}

int32_t availability(int32_t kind)
{
    return kind == 1 ? gl_renderer_stereo_unavailable()
                     : (kind == 2 ? gl_renderer_local_view_unavailable() : gl_renderer_pass_unavailable());
}

} // namespace

// ---- Shared helpers ----

GLenum pass_hr_rb_format() { return g_gl.hr_rb_depth ? GL_DEPTH24_STENCIL8 : GL_STENCIL_INDEX8; }

GLbitfield pass_hr_mask()
{
    return GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT | (g_gl.hr_rb_depth ? GL_DEPTH_BUFFER_BIT : 0);
}

void pass_count_allocation() { s_pass.allocations++; }
uint64_t pass_allocations() { return s_pass.allocations; }
uint64_t pass_allocations_at_begin() { return s_pass.allocations_at_begin; }
RenderPassBeginDiag &pass_begin_diag_record() { return s_pass.diag; }

int32_t pass_surface_make(PassSurface &sf, int32_t w, int32_t h, GLenum internal, GLenum format, GLenum type,
                          GLenum rb_format)
{
    // A surface of the same size and formats is kept with its old contents, so callers must
    // overwrite it. format and type are left out of the test because they describe pixel data for
    // the upload, and none is supplied.
    if (sf.fbo && sf.w == w && sf.h == h && sf.internal == internal && sf.rb_format == rb_format)
        return 1;
    RenderPassBeginDiag &d = s_pass.diag;
    d.gl_error_before = first_gl_error();
    d.gl_error = 0;
    d.fbo_status = 0;
    pass_surface_free(sf, true);
    pass_count_allocation();
    glGenTextures(1, &sf.tex);
    glBindTexture(GL_TEXTURE_2D, sf.tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal), w, h, 0, format, type, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (rb_format) {
        p_glGenRenderbuffers(1, &sf.rb);
        p_glBindRenderbuffer(GL_RENDERBUFFER, sf.rb);
        p_glRenderbufferStorage(GL_RENDERBUFFER, rb_format, w, h);
        p_glBindRenderbuffer(GL_RENDERBUFFER, 0);
    }
    p_glGenFramebuffers(1, &sf.fbo);
    p_glBindFramebuffer(GL_FRAMEBUFFER, sf.fbo);
    p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, sf.tex, 0);
    if (sf.rb)
        p_glFramebufferRenderbuffer(GL_FRAMEBUFFER,
                                    rb_format == GL_STENCIL_INDEX8 ? GL_STENCIL_ATTACHMENT : GL_DEPTH_STENCIL_ATTACHMENT,
                                    GL_RENDERBUFFER, sf.rb);
    const GLenum status = p_glCheckFramebufferStatus(GL_FRAMEBUFFER);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    d.fbo_status = uint32_t(status);
    d.gl_error = first_gl_error();
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        std::printf("velmorath: GL FBO incomplete (0x%X)\n", unsigned(status));
        std::fflush(stdout);
    }
    // Running out of memory may show as a GL error with the status still complete, so both are
    // tested. The size and format key is filled in after this point, and pass_surface_free resets
    // the struct, so a failed surface is never taken for a match.
    if (status != GL_FRAMEBUFFER_COMPLETE || d.gl_error != GL_NO_ERROR) {
        pass_surface_free(sf, true);
        return 0;
    }
    sf.w = w;
    sf.h = h;
    sf.internal = internal;
    sf.rb_format = rb_format;
    return 1;
}

void pass_surface_free(PassSurface &sf, bool have_context)
{
    if (have_context)
        delete_surface(&sf.tex, &sf.rb, &sf.fbo);
    sf = PassSurface{};
}

void pass_blit(GLuint read_fb, GLuint draw_fb, int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h,
               GLbitfield mask)
{
    hiw_flush_queue();
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fb);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw_fb);
    // The scissor test clips a blit's destination, so one left on would cut the copy short. It
    // stays off on return, the colour mask stays fully open and both framebuffer bindings are 0;
    // just the stencil and depth masks are put back, so a caller that needs the rest has to set it
    // again.
    glDisable(GL_SCISSOR_TEST);
    GLint stencil_mask = 0xFF;
    GLboolean depth_mask = GL_TRUE;
    glGetIntegerv(GL_STENCIL_WRITEMASK, &stencil_mask);
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depth_mask);
    glStencilMask(0xFF);
    glDepthMask(GL_TRUE);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    p_glBlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, mask, GL_NEAREST);
    glStencilMask(GLuint(stencil_mask));
    glDepthMask(depth_mask);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

GLuint pass_wide_fbo_for(int32_t x)
{
    const GlState &g = g_gl;
    for (int32_t i = 0; i < 4; ++i)
        if (g.wide_fbo[i] && g.wide_base[i] == x)
            return g.wide_fbo[i];
    return 0;
}

void pass_flush()
{
    flush_both(5901, 5902);
    flush_cpu_upload();
}

// The corners are inclusive. With a pass at 0,0 of 320x240, a box from 300,200 to 400,300 becomes
// 300,200 to 319,239. A box wholly outside comes back inverted, for example x0 = 400 and x1 = 319,
// still with true, so the caller has to treat x1 < x0 or y1 < y0 as empty. Without a pass the box
// is left untouched.
bool pass_clip(int32_t *x0, int32_t *y0, int32_t *x1, int32_t *y1)
{
    const PassState &p = s_pass;
    if (!p.active)
        return false;
    *x0 = *x0 > p.x ? *x0 : p.x;
    *y0 = *y0 > p.y ? *y0 : p.y;
    *x1 = *x1 < p.x + p.w - 1 ? *x1 : p.x + p.w - 1;
    *y1 = *y1 < p.y + p.h - 1 ? *y1 : p.y + p.h - 1;
    return true;
}

PassActive pass_active_rect()
{
    const PassState &p = s_pass;
    return PassActive{p.active, p.kind, p.x, p.y, p.w, p.h};
}

// Shared by the three kinds of pass. Returns 1 with the pass open, or 0 with the reason in the
// diagnostic record; a refusal comes before active is set, so no end call is owed. The flush runs
// ahead of the backups because they must copy finished surfaces.
int32_t transaction_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t open_generation, uint32_t period,
                          int32_t reuse, int32_t kind)
{
    GlState &g = g_gl;
    PassState &p = s_pass;
    RenderPassBeginDiag &d = p.diag;
    d = RenderPassBeginDiag{};
    p.allocations_at_begin = p.allocations;
    d.status = uint32_t(availability(kind));
    d.active = p.active;
    d.open_gen = open_generation;
    d.hr_scale = g.hr_scale;
    d.out_scale = g.out_scale;
    InterpPassView iv{};
    interp_pass_view(&iv);
    d.source_path = iv.source_path;
    d.capture_w = iv.w;
    d.capture_h = iv.h;
    pass_gen_note_slot(open_generation, kind, d);
    if (d.status != 0) {
        d.reason = "gl_status";
        return 0;
    }
    if (p.active) {
        d.reason = "gl_active";
        return 0;
    }
    // The right and bottom limits are exclusive: x = 704 with w = 320 ends at 1024 and passes,
    // while x = 705 is refused. The row copies in make_backups rely on this and do no range check
    // of their own.
    if (w < 1 || h < 1 || x < 0 || y < 0 || x + w > 1024 || y + h > 512) {
        d.reason = "rect_range";
        return 0;
    }
    pass_flush();
    // CPU VRAM current before the backups: a readback during the pass can then change words only
    // inside the rectangle, where the CPU backup puts them back.
    ensure_cpu();

    PassCaptureArea area{x, y, w, h, 0};
    if (iv.source_path == 1 && wide_in_use())
        area.wide = pass_wide_fbo_for(x) != 0 ? 1 : 0;
    // The crop is relative to the pass rectangle. With the rectangle at x = 320 and a crop of 8,
    // 0, 304, 240, the captured area starts at 328 and is 304 wide. A crop without width or height
    // leaves the entire rectangle; one that sticks out refuses the pass.
    if (kind == 0 && !area.wide) {
        int32_t crop[4];
        present_crop(crop);
        if (crop[2] >= 1 && crop[3] >= 1) {
            if (crop[0] < 0 || crop[1] < 0 || crop[0] + crop[2] > w || crop[1] + crop[3] > h) {
                d.reason = "present_crop";
                return 0;
            }
            area = PassCaptureArea{x + crop[0], y + crop[1], crop[2], crop[3], 0};
        }
    }
    const int32_t s = g.hr_scale;
    d.requested_w = s * (area.wide ? g.wide_w : area.w);
    d.requested_h = s * area.h;
    d.wide = area.wide;
    if (kind == 1)
        stereo_stage_rect(x, y, w, h);
    if (kind == 0) {
        const char *refused = pass_gen_begin(open_generation, period, x, y, w, h, area, d.requested_w, d.requested_h);
        if (refused) {
            d.reason = refused;
            return 0;
        }
    }
    const Backups &b = p.b;
    // The key covers place, size, scale, format and wide source but not the pixels. reuse is
    // therefore the caller's word that the surfaces have not changed since the last restore.
    const bool same = b.valid && b.x == x && b.y == y && b.w == w && b.h == h && b.scale == s &&
                      b.rb_format == pass_hr_rb_format() && b.wide_src == pass_wide_fbo_for(x);
    if (reuse && same) {
        p.reuses++;
    } else if (const char *refused = make_backups(x, y, w, h)) {
        d.reason = refused;
        return 0;
    }
    d.resource = nullptr;
    p.x = x;
    p.y = y;
    p.w = w;
    p.h = h;
    if (render_pass_verify_on()) {
        verify_read(0);
        p.v.vram_hash = vram_hash();
    }
    // Clearing the count is enough: the journal's surfaces stay allocated, and pass_surface_make
    // takes them up again when the size fits. active is raised after the flushes and copies above,
    // so pass_clip and pass_refuse_write did not act on them.
    p.journal.count = 0;
    p.active = 1;
    p.kind = kind;
    p.local = kind == 2 ? 1 : 0;
    g.pass_active = 1;
    return 1;
}

// A nonzero keep leaves the colour drawn by the pass in the high-resolution and wide surfaces,
// while stencil, depth, the raw surface, the CPU words and the coherency state still go back. The
// backups then no longer equal the surfaces, so the set is marked invalid, and the verification is
// skipped because the picture differs on purpose. Does nothing without an open pass.
void transaction_restore_ex(int32_t keep)
{
    GlState &g = g_gl;
    PassState &p = s_pass;
    if (!p.active)
        return;
    const int32_t s = g.hr_scale;
    // If entry 1 overlaps entry 0, it holds pixels that the first write had already changed;
    // undoing 1 and then 0 ends on the oldest state. The full mask is used even with keep, so
    // journaled areas lose their new colour too.
    for (int32_t i = p.journal.count - 1; i >= 0; --i) {
        const RenderPassJournal &j = p.journal;
        pass_blit(p.pj_hr[i].fbo, g.hr_fbo, 0, 0, j.x[i] * s, j.y[i] * s, j.w[i] * s, j.h[i] * s, pass_hr_mask());
        pass_blit(p.pj_raw[i].fbo, g.raw_fbo, 0, 0, j.x[i], j.y[i], j.w[i], j.h[i], GL_COLOR_BUFFER_BIT);
    }
    render_pass_journal_rollback(&p.journal, g.vram, 1024);
    Backups &b = p.b;
    const GLbitfield hr_mask = keep ? (pass_hr_mask() & ~GLbitfield(GL_COLOR_BUFFER_BIT)) : pass_hr_mask();
    pass_blit(b.hr.fbo, g.hr_fbo, 0, 0, p.x * s, p.y * s, p.w * s, p.h * s, hr_mask);
    pass_blit(b.raw.fbo, g.raw_fbo, 0, 0, p.x, p.y, p.w, p.h, GL_COLOR_BUFFER_BIT);
    if (b.wide_src && pass_wide_fbo_for(p.x) == b.wide_src) {
        const int32_t S = b.wide_scale;
        const GLbitfield wide_mask = GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | (keep ? 0 : GL_COLOR_BUFFER_BIT);
        pass_blit(b.wide.fbo, b.wide_src, 0, 0, 0, p.y * S, g.wide_w * S, p.h * S, wide_mask);
        const int32_t y0 = p.y < 0 ? 0 : p.y, y1 = p.y + p.h > 512 ? 512 : p.y + p.h;
        wst_add(wide_slot_of(b.wide_src), 0, y0, g.wide_w, y1);
    }
    for (int32_t r = 0; r < p.h; ++r)
        std::memcpy(g.vram + size_t(p.y + r) * 1024 + size_t(p.x), b.cpu + size_t(r) * size_t(p.w), size_t(p.w) * 2);
    restore_coherency(b.coh);
    p.active = 0;
    p.local = 0;
    g.pass_active = 0;
    b.valid = keep ? 0 : 1;
    if (keep) {
        int32_t x1 = p.x + p.w - 1, y1 = p.y + p.h - 1;
        x1 = x1 > 1023 ? 1023 : x1;
        y1 = y1 > 511 ? 511 : y1;
        // Has to come after restore_coherency, which has just overwritten present_dirty with the
        // copy from before the pass and would wipe out an earlier mark for the kept picture. The
        // corners are inclusive, hence the - 1 above.
        present_dirty_rect(p.x, p.y, x1, y1);
        p.v.mismatch = 0;
        return;
    }
    if (!render_pass_verify_on())
        return;
    Verify &v = p.v;
    // A failed read on either side counts as a mismatch. The lengths below come from the rectangle
    // and not from the capacities, since a buffer kept from a larger pass is longer than the data
    // in it.
    bool same = v.read[0] && verify_read(1);
    if (same) {
        const uint64_t hr_bytes = uint64_t(p.w) * p.h * s * s * 4, raw_bytes = uint64_t(p.w) * p.h * 2;
        same = std::memcmp(v.hr[0], v.hr[1], hr_bytes) == 0 && std::memcmp(v.raw[0], v.raw[1], raw_bytes) == 0;
    }
    v.mismatch = (same && vram_hash() == v.vram_hash) ? 0 : 1;
}

void pass_gl_release(bool have_context)
{
    PassState &p = s_pass;
    Backups &b = p.b;
    pass_surface_free(b.hr, have_context);
    pass_surface_free(b.raw, have_context);
    pass_surface_free(b.wide, have_context);
    b.valid = 0;
    b.wide_src = 0;
    for (int32_t i = 0; i < kPassJournalEntries; ++i) {
        pass_surface_free(p.pj_hr[i], have_context);
        pass_surface_free(p.pj_raw[i], have_context);
    }
    render_pass_journal_free(&p.journal);
    p.active = 0;
    p.local = 0;
    g_gl.pass_active = 0;
    pass_gen_release(have_context);
    stereo_release(have_context);
}

// Asked by every VRAM write of the renderer before it acts (gl_internal.h).
int pass_refuse_write(const char *name, int32_t x, int32_t y, int32_t w, int32_t h)
{
    GlState &g = g_gl;
    PassState &p = s_pass;
    if (!p.active)
        return 0;
    int32_t cx = x, cy = y, cw = w, ch = h;
    // Policy 0 lets the write go ahead at once and policy 1 asks for a journal entry first. Any
    // other policy, a full journal or a failed copy ends in the refusal below, where returning 1
    // tells the caller not to write. The call may adjust cx to ch, and the copies use the adjusted
    // area.
    const int32_t policy = render_pass_vram_policy(&p.journal, p.x, p.y, p.w, p.h, 1024, 512, 1, &cx, &cy, &cw, &ch);
    if (policy == 0)
        return 0;
    const int32_t i = p.journal.count;
    if (policy == 1 && i < kPassJournalEntries) {
        const int32_t s = g.hr_scale;
        const bool made = pass_surface_make(p.pj_hr[i], cw * s, ch * s, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE,
                                            pass_hr_rb_format()) &&
                          pass_surface_make(p.pj_raw[i], cw, ch, GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT, 0);
        if (made) {
            // Pending work has to land before the old contents are copied. The index returned by
            // render_pass_journal_add must equal i, because pj_hr[i] and pj_raw[i] were sized for
            // that entry and the restore pairs them by index.
            pass_flush();
            if (render_pass_journal_add(&p.journal, g.vram, 1024, cx, cy, cw, ch) == i) {
                pass_blit(g.hr_fbo, p.pj_hr[i].fbo, cx * s, cy * s, 0, 0, cw * s, ch * s, pass_hr_mask());
                pass_blit(g.raw_fbo, p.pj_raw[i].fbo, cx, cy, 0, 0, cw, ch, GL_COLOR_BUFFER_BIT);
                p.journaled++;
                return 0;
            }
        }
    }
    // leaks is tested before it is raised and is not reset by a new pass, so the first eight
    // refusals are printed and later ones are just counted.
    if (p.leaks <= 7)
        std::fprintf(stderr, "velmorath: render pass refused %s %d,%d %dx%d outside %d,%d %dx%d\n", name, cx, cy, cw,
                     ch, p.x, p.y, p.w, p.h);
    p.leaks++;
    return 1;
}

} // namespace glr

using namespace glr;

// ---- Availability ----

int32_t gl_renderer_pass_unavailable()
{
    rth_guard("pass_unavailable");
    const GlState &g = g_gl;
    InterpPassView iv{};
    interp_pass_view(&iv);
    // The order of the tests decides which code is reported when several apply: not ready, then
    // refused, then busy. Written as !(source_hz > 0.0), the rate test also turns away a NaN.
    if (!have_context() || !iv.enabled || iv.suspended || iv.source != 1 || !(iv.source_hz > 0.0))
        return kPassGlNotReady;
    if (g.hd_native_authority || (g.cpu_auth_dual && !render_pass_netplay_enabled()) || forced() || g.hiw)
        return kPassRefused;
    if (iv.valid == 0)
        return kPassBusy;
    return kPassMayRun;
}

int32_t gl_renderer_local_view_unavailable()
{
    const GlState &g = g_gl;
    if (!have_context() || !g.hr_fbo || gpu_display_is_depth24())
        return kPassGlNotReady;
    // Requires cpu_auth_dual, which the stereo test refuses, so the two kinds are never available
    // in the same state.
    if (forced() || !g.cpu_auth_dual || g.hiw)
        return kPassRefused;
    return kPassMayRun;
}

int32_t gl_renderer_stereo_unavailable()
{
    rth_guard("stereo_unavailable");
    const GlState &g = g_gl;
    if (!have_context() || !g.hr_fbo || (!on_render_thread() && gpu_display_is_depth24()))
        return kPassGlNotReady;
    if (wide_in_use() || forced() || g.hd_native_authority || g.cpu_auth_dual || g.hiw)
        return kPassRefused;
    return kPassMayRun;
}

int32_t gl_renderer_pass_ready() { return gl_renderer_pass_unavailable() == 0 ? 1 : 0; }

int32_t gl_renderer_pass_force_refuse(int32_t on)
{
    s_pass.forced_read = 1;
    s_pass.forced = on ? 1 : 0;
    return s_pass.forced;
}

// ---- Transactions ----

int32_t gl_renderer_pass_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t open_generation, uint32_t period,
                               int32_t reuse)
{
    rth_guard("pass_begin");
    return transaction_begin(x, y, w, h, open_generation, period, reuse, 0);
}

int32_t gl_renderer_local_view_begin(int32_t x, int32_t y, int32_t w, int32_t h)
{
    rth_guard("local_view_begin");
    return transaction_begin(x, y, w, h, 0, 0, 0, 2);
}

int32_t gl_renderer_stereo_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t reuse)
{
    rth_guard("stereo_begin");
    return transaction_begin(x, y, w, h, 0, 0, reuse, 1);
}

void gl_renderer_pass_end(uint32_t alpha_q16, int32_t commit)
{
    rth_guard("pass_end");
    if (!s_pass.active)
        return;
    // The picture has to be flushed before pass_gen_add takes it, and taken before the restore
    // overwrites it. Without commit, or at alpha 0, the picture is dropped but the restore still
    // runs.
    pass_flush();
    if (commit && alpha_q16 != 0)
        pass_gen_add(alpha_q16);
    transaction_restore_ex(0);
}

int32_t gl_renderer_local_view_end(int32_t commit)
{
    rth_guard("local_view_end");
    // A pass of another kind is left open and answered with 0, so it still needs its own end call.
    if (!s_pass.active || !s_pass.local)
        return 0;
    pass_flush();
    transaction_restore_ex(commit ? 1 : 0);
    return 1;
}

void gl_renderer_pass_begin_diag(RenderPassBeginDiag *out)
{
    if (out)
        *out = s_pass.diag;
}

uint64_t gl_renderer_pass_leaks()
{
    rth_guard("pass_leaks");
    return s_pass.leaks;
}

uint64_t gl_renderer_pass_journaled() { return s_pass.journaled; }

// Also answers 1 before the first verification and after a local view that was kept, so 1 means
// that no mismatch is on record, not that a comparison took place.
int32_t gl_renderer_pass_verify_vram() { return s_pass.v.mismatch ? 0 : 1; }

uint64_t gl_renderer_pass_backups_reused() { return s_pass.reuses; }

namespace {

// The entries are positional and must follow the field order of RenderPassGlPort. The compiler
// would not catch a swap of the three availability functions, which share one signature.
const RenderPassGlPort kPort = {
    interp_now,
    interp_frequency,
    gl_renderer_pass_unavailable,
    gl_renderer_stereo_unavailable,
    gl_renderer_local_view_unavailable,
    gl_renderer_pass_begin,
    gl_renderer_local_view_begin,
    gl_renderer_stereo_begin,
    gl_renderer_pass_end,
    gl_renderer_local_view_end,
    gl_renderer_stereo_end,
    gl_renderer_pass_begin_diag,
    gl_renderer_pass_leaks,
    gl_renderer_pass_verify_vram,
    gl_renderer_pass_note_cost,
    gl_renderer_pass_service_presents,
    gl_renderer_pass_plan,
    gl_renderer_pass_set_flip_shown,
    gl_renderer_stereo_reset,
    gl_renderer_stereo_stage_reset,
    gl_renderer_stereo_stage_readback,
    gl_renderer_stereo_publish,
    gl_renderer_stereo_set_presentation,
};

} // namespace

const RenderPassGlPort *gl_renderer_pass_port() { return &kPort; }
