// gpu_ws_hooks: what the widescreen layer (below the GPU) reads of the GPU and asks of the
// renderer's wide surface and projected triangles, offered as its hook table; start-up registers it.
#include "geometry/widescreen.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gr_backend.h"

namespace {

// Fills a WsMachineHooks table through which the widescreen layer reads GPU state and calls the
// renderer's wide surface. The small functions here copy fields out of g_gpu or write the texture
// page back, and the gr_wide_ entries go in unwrapped. gpu_ws_machine_hooks returns the table by
// value.
void display(WsDisplay *out)
{
    GpuDisplayInfo di;
    gpu_get_display_info(&di);
    *out = WsDisplay{di.display_x, di.display_y, di.width, di.height, di.depth24, di.disabled};
}

void draw_area(int32_t *left, int32_t *top, int32_t *right, int32_t *bottom)
{
    *left = int32_t(g_gpu.draw_area_left);
    *top = int32_t(g_gpu.draw_area_top);
    *right = int32_t(g_gpu.draw_area_right);
    *bottom = int32_t(g_gpu.draw_area_bottom);
}

int fb_listed(uint32_t x) { return gpu_fb_listed(x) ? 1 : 0; }

void split_ages(int32_t *left, int32_t *right)
{
    *left = g_gpu.split_recent_left_age;
    *right = g_gpu.split_recent_right_age;
}

int no_movie(uint32_t) { return 0; }

// buffer points at the live command words, not a copy, so its contents change with the next
// packet.
void packet(uint32_t *source, int32_t *words, const uint32_t **buffer)
{
    *source = g_gpu.gp0_cmd_source_addr;
    *words = g_gpu.gp0_words_needed;
    *buffer = g_gpu.gp0_cmd_buf;
}

void draw_offset(int32_t *x, int32_t *y)
{
    *x = g_gpu.draw_offset_x;
    *y = g_gpu.draw_offset_y;
}

// Splits the page word into its fields and leaves the rest of the GPU state alone: 0xB5 gives x 5,
// y 1, semi-transparency mode 1 and colour mode 1.
void set_texpage(uint32_t page)
{
    GpuState &g = g_gpu;
    g.texpage_x = page & 0xF;
    g.texpage_y = (page >> 4) & 1;
    g.semi_transparency = (page >> 5) & 3;
    g.texpage_colors = (page >> 7) & 3;
}

// The backend number is tested first, so OpenGL is only asked when it is the renderer in effect.
int projective_supported() { return gr_backend() == 1 && g_gpu_upper.gl_projective_supported() ? 1 : 0; }

void draw_projected(const WsProjectedVertex tri[3], uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int32_t raw,
                    int32_t semi, int32_t perspective)
{
    g_gpu_upper.gl_draw_projected_triangle(tri, texpage, clut_x, clut_y, raw, semi, perspective);
}

} // namespace

void gpu_vertical_split_debug(int32_t *active, int32_t *left_age, int32_t *right_age)
{
    *active = gpu_last_frame_vertical_split_screen();
    *left_age = g_gpu.split_recent_left_age;
    *right_age = g_gpu.split_recent_right_age;
}

WsMachineHooks gpu_ws_machine_hooks()
{
    // The initialiser goes by position, so its order has to follow the fields of WsMachineHooks.
    return WsMachineHooks{display,           draw_area,        fb_listed,          split_ages,
                          gpu_texture_correction_enabled, no_movie, gr_wide_configure, gr_wide_set_view,
                          gr_wide_set_target, gr_wide_disable_target, packet, draw_offset,
                          set_texpage,        projective_supported, draw_projected};
}
