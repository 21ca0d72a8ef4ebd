// gpu_diag: the GPU's read-outs and switches for the rest of the program: texture correction with
// its counters, the shaded-quad capture, the transfer histories, the GP0 counters, the drawing
// area, a VRAM peek and the mod texture-bank answer. Main thread only.
#include <cstring>

#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gr_backend.h"
#include "gpu/sw_renderer.h"

// Lets the rest of the program read and switch parts of the shared g_gpu state without touching
// its fields directly. The getters copy out values that the drawing and transfer code has
// recorded, while the texture correction and capture calls change flags that the drawing code
// reads later. History getters take an index and report 0 when it is out of range, with the
// caller's outputs left untouched. A shaded-quad capture is armed here, filled as quads are drawn,
// and disarmed again when it is fetched.
void gpu_texture_correction_set(int32_t on)
{
    g_gpu.texture_correction_enabled = on != 0;
    gpu_pgxp_rederive_enable();
}


int32_t gpu_texture_correction_enabled() { return g_gpu.texture_correction_enabled; }

uint32_t gpu_texture_correction_hits() { return sw_perspective_triangle_count(); }

void gpu_texture_correction_stats(uint64_t *calls, uint64_t *applied, uint64_t *off, uint64_t *no_addr,
                                  uint64_t *no_depth)
{
    // The order of these pointers must match the order of the counters in texcorr. A null pointer
    // skips that counter, so a caller can ask for just some of them.
    uint64_t *outs[5] = {calls, applied, off, no_addr, no_depth};
    for (int i = 0; i < 5; i++)
        if (outs[i])
            *outs[i] = g_gpu.texcorr[i];
}

void gpu_arm_shaded_quad_capture()
{
    g_gpu.sq_cap_armed = 1;
    g_gpu.sq_cap_count = 0;
}

int32_t gpu_get_shaded_quad_capture(const GpuShadedQuadCapture **out)
{
    // Fetching disarms first, so no later quad is added while the caller reads. The pointer handed
    // out is the live buffer, not a copy, and the next armed capture overwrites it from entry 0.
    g_gpu.sq_cap_armed = 0;
    if (out)
        *out = g_gpu.sq_cap_buf;
    return g_gpu.sq_cap_count;
}

int32_t gpu_get_a0_count() { return g_gpu.a0_history_count; }

int32_t gpu_get_a0_history(int32_t i, uint32_t *x, uint32_t *y, uint32_t *w, uint32_t *h, uint32_t *word0,
                           uint32_t *word1, int32_t *words_seen)
{
    if (i < 0 || i >= g_gpu.a0_history_count)
        return 0;
    const GpuUploadHistoryEntry &e = g_gpu.a0_history[i];
    *x = e.x;
    *y = e.y;
    *w = e.w;
    *h = e.h;
    *word0 = e.first_words[0];
    *word1 = e.first_words[1];
    *words_seen = e.words_seen;
    return 1;
}

int32_t gpu_get_a0_extra(int32_t i, uint32_t *function, uint32_t *sp, uint32_t *ra, uint32_t *s1, uint32_t stack[10])
{
    if (i < 0 || i >= g_gpu.a0_history_count)
        return 0;
    const GpuUploadHistoryEntry &e = g_gpu.a0_history[i];
    *function = e.function;
    *sp = e.sp;
    *ra = e.ra;
    *s1 = e.s1;
    // The size comes from the entry because the stack parameter is really a pointer, whose sizeof
    // would be the pointer size.
    std::memcpy(stack, e.stack, sizeof e.stack);
    return 1;
}

int32_t gpu_get_a0_src(int32_t i, uint32_t *s2, uint32_t *a0, uint32_t *a1, uint32_t *frame)
{
    if (i < 0 || i >= g_gpu.a0_history_count)
        return 0;
    const GpuUploadHistoryEntry &e = g_gpu.a0_history[i];
    *s2 = e.s2;
    *a0 = e.a0;
    *a1 = e.a1;
    *frame = e.frame;
    return 1;
}

uint64_t gpu_get_c0_total() { return g_gpu.c0_history_count_fwd; }

int32_t gpu_get_c0_count() { return int32_t(g_gpu.c0_history_count_fwd < 256 ? g_gpu.c0_history_count_fwd : 256); }

// Ring slot of entry i, oldest first.
static const GpuReadbackHistoryEntry *c0_entry(int32_t i)
{
    if (i < 0 || i >= gpu_get_c0_count())
        return nullptr;
    const uint64_t n = g_gpu.c0_history_count_fwd;
    // Once more than 256 readbacks are recorded, the oldest sits at n & 255. With n = 300, entry 0
    // is slot 44 and entry 255 is slot 43, the last one written.
    const uint64_t slot = n <= 256 ? uint64_t(i) : (n + uint64_t(i)) & 0xFF;
    return &g_gpu.c0_history_fwd[slot];
}

int32_t gpu_get_c0_history(int32_t i, uint32_t *x, uint32_t *y, uint32_t *w, uint32_t *h, uint32_t *function,
                           uint32_t *sp, uint32_t *s1, uint32_t *word0, uint32_t *word1, int32_t *words_read)
{
    const GpuReadbackHistoryEntry *e = c0_entry(i);
    if (!e)
        return 0;
    *x = e->x;
    *y = e->y;
    *w = e->w;
    *h = e->h;
    *function = e->function;
    *sp = e->sp;
    *s1 = e->s1;
    *word0 = e->first_words[0];
    *word1 = e->first_words[1];
    *words_read = e->words_read;
    return 1;
}

int32_t gpu_get_c0_frame(int32_t i)
{
    const GpuReadbackHistoryEntry *e = c0_entry(i);
    // An out-of-range index gives 0, which a caller cannot tell apart from a readback made in
    // frame 0.
    return e ? int32_t(e->frame) : 0;
}

uint64_t gpu_get_gp0_count() { return g_gpu.gp0_write_count; }

void gpu_get_gp0_stats(uint64_t *nop, uint64_t *fill, uint64_t *draw, uint64_t *env, uint64_t *copy)
{
    *nop = g_gpu.gp0_nop_count;
    *fill = g_gpu.gp0_fill_count;
    *draw = g_gpu.gp0_draw_count;
    *env = g_gpu.gp0_env_count;
    *copy = g_gpu.gp0_copy_count;
}

void gpu_get_draw_area(GpuDrawArea *out)
{
    const GpuState &g = g_gpu;
    out->left = int32_t(g.draw_area_left);
    out->top = int32_t(g.draw_area_top);
    out->right = int32_t(g.draw_area_right);
    out->bottom = int32_t(g.draw_area_bottom);
    out->offset_x = g.draw_offset_x;
    out->offset_y = g.draw_offset_y;
}

uint16_t gpu_vram_peek(uint32_t x, uint32_t y)
{
    // Coordinates outside the 1024 by 512 VRAM read as 0 instead of wrapping round.
    if (x >= 1024 || y >= 512)
        return 0;
    return gr_vram_read(int32_t(x), int32_t(y));
}

bool psx_mod_texture_banks_supported() { return gr_backend() == 1 && g_gpu_upper.gl_texture_banks_supported(); }
