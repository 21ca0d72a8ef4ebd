// gpu_state: the GPU core's state record and the internal steps its files share. Private to gpu/.
#pragma once

#include <cstdint>

#include "gpu/gpu.h"

constexpr uint32_t kGpuNoSource = 0xFFFFFFFFu;

struct GpuUploadHistoryEntry {
    uint16_t x, y, w, h;
    uint32_t first_words[4]; // first four data words
    int32_t words_seen;      // data words received
    uint32_t function;       // guest function being executed
    uint32_t sp, ra, s1, s2, a0, a1;
    uint32_t frame;
    uint32_t stack[10]; // guest words at sp, sp+4, ...
};

struct GpuReadbackHistoryEntry {
    uint16_t x, y, w, h;
    uint32_t function;
    uint32_t sp;
    uint32_t s1;
    uint32_t first_words[4]; // filled by GPUREAD
    int32_t words_read;      // filled by GPUREAD
    uint32_t frame;
};

struct GpuState {
    // Drawing environment (GP0 E1-E6, textured polygons).
    uint32_t texpage_x, texpage_y, semi_transparency, texpage_colors; // page fields, GPUSTAT layout
    uint32_t dither_enabled, draw_to_display, texture_disable;
    uint32_t texture_window_value;                                     // low 20 bits of the last E2
    uint32_t draw_area_left, draw_area_top, draw_area_right, draw_area_bottom; // inclusive
    int32_t draw_offset_x, draw_offset_y;                              // signed 11-bit
    uint32_t set_mask_bit, check_mask_bit;
    // Display registers (GP1).
    uint32_t display_disabled = 1, dma_direction = 0;
    uint32_t display_area_x, display_area_y;
    uint32_t h_display_x1 = 512, h_display_x2 = 3072, v_display_y1 = 16, v_display_y2 = 256;
    uint32_t hres1, hres2, vres, video_mode, display_depth, vertical_interlace, reverse_flag;
    uint32_t interlace_field, lcf, irq1_flag;
    uint32_t gpuread_latch; // GPUREAD without an open transfer; also the last word returned
    // VRAM-to-CPU transfer.
    uint16_t vram_read_x, vram_read_y, vram_read_w, vram_read_h, vram_read_col, vram_read_row;
    uint32_t vram_read_active;
    uint32_t power_on_video_mode; // standard applied at gpu_init; not reset
    uint32_t gpustat_poll_count;  // GPUSTAT reads since the last (fake) VBlank
    uint64_t pollhack_vblank_count;
    int32_t pollhack_env = -1; // PSX_POLLHACK_VBLANK: -1 not read yet

    // GP0 input.
    uint32_t gp0_cmd_buf[16];
    int32_t gp0_state; // 0 idle, 1 parameters, 2 upload data, 3 flat polyline, 4 shaded polyline
    int32_t gp0_words_collected, gp0_words_needed;
    uint16_t polyline_color; // 15-bit
    int32_t polyline_prev_x, polyline_prev_y;
    uint16_t polyline_prev_c;
    uint32_t polyline_semi_trans;
    int32_t polyline_has_prev; // progress counter
    uint16_t vram_write_x, vram_write_y, vram_write_w, vram_write_h, vram_write_col, vram_write_row;
    int32_t vram_write_remaining; // data words still expected
    uint32_t gp0_cmd_source_addr = kGpuNoSource, gp0_next_source_addr = kGpuNoSource;
    uint16_t ws_fb_base[4]; // display-area X origins, oldest first
    int32_t ws_fb_n;

    // 24-bit display staging.
    uint32_t d24_upload_x1;
    int32_t d24_present_hold, d24_present_skip;
    uint32_t d24_prev_disp_h;

    // VBlank.
    void (*vblank_callback)();
    uint8_t present_pending, flushing_present;
    int32_t doff_min_this = 0x7FFFFFFF, doff_max_this = -0x7FFFFFFF;
    uint32_t doff_cnt_this;
    int32_t doff_min_last, doff_max_last;
    uint32_t doff_cnt_last;
    uint8_t split_left_this, split_right_this; // halves of a two-way split seen this frame
    uint16_t split_w_this, split_h_this;       // display size the flags belong to
    uint8_t split_recent_left_age = 255, split_recent_right_age = 255; // frames since seen, 255 unknown
    uint16_t split_recent_display_w, split_recent_display_h;

    // Counters and histories (never reset).
    uint64_t gp0_write_count, gp0_nop_count, gp0_fill_count, gp0_draw_count, gp0_copy_count, gp0_env_count;
    uint32_t gp0_opcode_count[256];
    GpuUploadHistoryEntry a0_history[128];
    int32_t a0_history_count = 0, a0_capture_slot = -1;
    GpuReadbackHistoryEntry c0_history_fwd[256];
    uint64_t c0_history_count_fwd;
    int32_t c0_capture_slot_fwd = -1;
    uint8_t sq_cap_armed;
    int32_t sq_cap_count;
    GpuShadedQuadCapture sq_cap_buf[32];
    int32_t texture_correction_enabled;
    uint64_t texcorr[5]; // calls, applied, off, no address, no depth

    // Per-row margin clearing of the widescreen view step.
    uint32_t clear_frame[512];
    uint32_t clear_generation[512];
};

extern GpuState g_gpu;
// The layers above the GPU, never null slots (gpu_set_upper_hooks).
extern GpuUpperHooks g_gpu_upper;
extern uint16_t g_vram[1024 * 512];

inline uint16_t gpu_color15(uint32_t w)
{
    return uint16_t(((w >> 3) & 0x1F) | ((w >> 6) & 0x3E0) | ((w >> 9) & 0x7C00));
}

// gpu.cpp: the widescreen records the reset and the snapshot restore put back.
void gpu_reset_ws_frame_state();
void gpu_reset_ws_tag_tables();

// gpu_gp0.cpp
void gp0_execute_command();
void gp0_setup_cpu_to_vram();
void gp0_setup_vram_to_cpu();
bool gpu_fb_listed(uint32_t x);

// gpu_dispatch.cpp
void gp0_dispatch_command(uint8_t op);
void parse_vertex(uint32_t word, int32_t *x, int32_t *y);
int gpu_triangle_rejected(const int32_t *xs, const int32_t *ys, unsigned a, unsigned b);
int draw_area_out_bbox(const int32_t *xs, const int32_t *ys, int n);
void draw_area_wide_bounds(int32_t *left, int32_t *right);
void prepare_precise_triangle(unsigned i0, unsigned i1, unsigned i2, const int32_t *xs, const int32_t *ys);
void prepare_texture_triangle(unsigned i0, unsigned i1, unsigned i2);
void split_trace_note_draw_area();

// gpu_gp0_ring.cpp
void gp0_ring_record(const uint32_t *words, int32_t count);

// gpu_ws_cases.cpp: the widescreen work of the GP0 path.
bool ws_native_wide_live(); // native-wide mode and not presented as 4:3
int32_t ws_view_width();
int32_t ws_display_height();
bool ws_packet_in_ram();
void ws_background_phase(uint32_t w0);
void ws_view_step(uint8_t op);
void ws_drawing_steps(uint8_t op);
bool ws_shared_ui_applies(uint8_t op);
bool ws_centre_divider(uint8_t op);
void ws_screen_mask_extend(const int32_t *xs, const int32_t *ys, uint16_t colour, uint32_t semi);
void ws_scale_rect(uint8_t op, int32_t *x, int32_t *y, int32_t *w, int32_t *h);
void ws_margin_clear_tagged_rect(int32_t y, int32_t h);
bool ws_tile_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t clut_x, int32_t clut_y,
                  uint32_t texpage, int32_t *tx, int32_t *tw, int32_t *tu);
void ws_repeat_strip(int32_t x_drawn, int32_t y_drawn, int32_t w, int32_t h, int32_t u, int32_t v, int32_t clut_x,
                     int32_t clut_y, uint32_t texpage);
