// gpu: the GPU core. GP0/GP1 command ports, GPUSTAT and GPUREAD, VRAM, the drawing and display
// registers, VBlank with the host-frame callback, the scan-out description, the register snapshot
// and the developer read-outs. Draws only through the renderer switch (gpu/gr_backend.h).
// All state is file-static, one GPU per process; main thread only.
#pragma once

#include <cstdint>

// The GPU's ports as the guest machine core reaches them. Start-up registers
// it in the core's tables (runtime/core/machine.h).
struct PsxGpuPort;
const PsxGpuPort *gpu_machine_port();

// ---- Ports ----
uint32_t gpu_read_gpustat();
// VRAM pixels of an open VRAM-to-CPU transfer, else the GP1 info latch.
uint32_t gpu_read_gpuread();
// One GP0 word: a command, its parameters, upload data or a polyline vertex. Unknown and
// unimplemented commands stop the program (psx_fatal_halt).
void gpu_write_gp0(uint32_t word);
// One GP1 display-control word; unknown commands stop the program.
void gpu_write_gp1(uint32_t word);
// The guest address of the packet whose first word comes next (0xFFFFFFFF = unknown).
void gpu_set_gp0_source(uint32_t source);
// Words of a GP0 command by its command byte: -1 for polylines, 0 for F0-FE (no such command).
int32_t gpu_gp0_command_word_count(uint8_t op);

// ---- What the GPU core reaches in the layers above it ----
// Start-up fills this table once (app/machine.h); until then each slot answers as if nothing were
// above the GPU: no OpenGL renderer, no mods, no text translation.
struct GpuRenderBackend;
struct WsProjectedVertex;
struct GpuUpperHooks {
    // The OpenGL renderer: its table (null while none is built) and its services to drawing.
    GpuRenderBackend *(*gl_backend)();
    int (*gl_pgxp_render_wanted)();
    void (*gl_note_wide_triangle_recovery)(int recovered);
    int (*gl_select_texture_bank)(uint32_t bank);
    int (*gl_select_texture_bank_live_clut)(uint32_t bank);
    bool (*gl_texture_banks_supported)();
    int (*gl_frame_generation)();
    void (*gl_fg_source)(const int32_t ids[3], const int32_t coords[9], const int32_t extra[3], const int32_t xs[3],
                         const int32_t ys[3]);
    // The mod runtime: its VBlank step and its texture packets.
    void (*mod_vblank)();
    uint32_t (*mod_texture_packet_bank)(uint32_t packet_addr, const uint32_t *words, int32_t count);
    int (*mod_texture_packet_precision)(uint32_t packet_addr, float weights[3], float positions[6]);
    // Text translation: a CPU-to-VRAM upload has finished.
    void (*xlate_vram_upload)(int32_t x, int32_t y, int32_t w, int32_t h);
    // The OpenGL renderer's projected triangles (the widescreen layer's projective draw): whether it
    // can draw them now, and one such triangle.
    int (*gl_projective_supported)();
    void (*gl_draw_projected_triangle)(const WsProjectedVertex tri[3], uint16_t texpage, uint16_t clut_x,
                                       uint16_t clut_y, int32_t raw, int32_t semi, int32_t perspective);
};
// Copies the table; a null table restores the inert one and a null slot keeps its inert answer.
void gpu_set_upper_hooks(const GpuUpperHooks *hooks);

// ---- Set-up, reset, VRAM ----
// Reset with VRAM cleared, then the power-on video standard. Call after gr_set_backend.
void gpu_init();
// The GPU reset; GP1(00h) runs it with clear_vram 0.
void gpu_reset_state(int32_t clear_vram);
// The standard applied at gpu_init (and now): non-zero PAL.
void gpu_set_power_on_video_mode(int32_t pal);
// 1024 x 512 pixels, row-major, at one address for the life of the process.
uint8_t *gpu_get_vram();
uint16_t *gpu_get_vram_ptr();
uint32_t gpu_get_vram_bytes();

// ---- VBlank and scan-out ----
struct GpuDisplayInfo {
    int32_t display_x;       // VRAM X of the displayed area
    int32_t display_y;       // VRAM Y of the displayed area
    int32_t width;           // 4..640, a multiple of 4
    int32_t height;          // displayed lines (0 when nothing is visible)
    int32_t frame_height;    // lines of the whole frame (15-bit: same as height)
    int32_t top_offset;      // first frame line with picture (24-bit only)
    int32_t source_skip;     // VRAM lines skipped at the top (24-bit only)
    int32_t screen_offset_y; // picture centre relative to line 136 (NTSC) / 163 (PAL)
    int32_t depth24;         // 1 for a 24-bit display
    int32_t disabled;        // 1 while blanked
};

// The per-frame step: field flip, frame statistics, mod VBlank, interrupt 0, then the host frame.
void gpu_vblank_tick();
// The host frame run at every VBlank (null: none).
void gpu_set_vblank_callback(void (*callback)());
void gpu_vblank_clear_deferred_present();
void gpu_vblank_arm_deferred_present();
bool gpu_vblank_present_pending();
void gpu_vblank_release_present_flush_guard();
// Runs a deferred host frame when one is pending and the guest is not in an exception handler.
void gpu_vblank_flush_present();
void gpu_get_display_info(GpuDisplayInfo *out);
// VBlanks raised by the GPUSTAT-poll fallback, and the smallest and largest vertical drawing offset
// of the last frame that set one with the number of such commands (each output optional).
void gpu_get_vblank_diag(uint64_t *pollhack_raises, int32_t *doff_min, int32_t *doff_max, uint32_t *doff_count);
// Display range and resolution registers; null pointers are skipped.
void gpu_get_crtc_debug(uint32_t *x1, uint32_t *x2, uint32_t *y1, uint32_t *y2, uint32_t *hres1, uint32_t *hres2);
int32_t gpu_display_is_depth24();

// ---- 24-bit display staging and displayed-pixel read-out ----
// Forgets how far the current 24-bit picture has been uploaded.
void gpu_depth24_upload_span_reset();
// 1 while the host frame should present no new picture (a 24-bit height change is settling).
int32_t gpu_depth24_present_hold_tick();
void gpu_depth24_on_savestate_loaded();
// Pixels of a 24-bit row from display_x that lie in uploaded columns; width when not 24-bit.
uint32_t gpu_depth24_rgb_limit(uint32_t display_x, uint32_t width);
// The whole frame (width x frame_height ARGB) with the picture rows placed at top_offset and
// columns not yet uploaded (and at least trailing_margin) black; returns the picture rows written,
// 0 without writing for null pointers or empty sizes.
int32_t gpu_depth24_stage_scanout(const GpuDisplayInfo *info, uint32_t *out, uint32_t width, uint32_t trailing_margin);
// One picture row, black past its last pixel.
void gpu_depth24_present_row(const GpuDisplayInfo *info, uint32_t row, uint32_t *out, uint32_t width);
// 0 raw, 1 crt, 2 composite, 3 trinitron; others count as raw. PSX_SCREEN may override it.
void gpu_set_screen_kind(uint32_t kind);
// Displayed pixel (x, y) of a VRAM image as 8-bit components, through the screen colour model.
void gpu_display_pixel_rgb_in(const uint16_t *vram, const GpuDisplayInfo *info, int32_t x, int32_t y, uint8_t *r,
                              uint8_t *g, uint8_t *b);
void gpu_display_pixel_rgb(const GpuDisplayInfo *info, int32_t x, int32_t y, uint8_t *r, uint8_t *g, uint8_t *b);
uint32_t gpu_display_pixel_argb(const GpuDisplayInfo *info, int32_t x, int32_t y);

// ---- Register snapshot (288 bytes, little-endian) and render-pass checkpoint ----
uint32_t gpu_snapshot_bytes();
// Writes the snapshot into buf (which holds gpu_snapshot_bytes()); null writes nothing.
void gpu_snapshot_write(void *buf);
// 1 when restored; 0, with nothing changed, for a wrong size or an out-of-range field.
int32_t gpu_snapshot_read(const void *buf, uint32_t size);
uint32_t gpu_cosim_snapshot_bytes();
bool gpu_cosim_snapshot_write(void *buf);
// The snapshot fields as " name value" text; emptied on a formatting error, truncated when short.
void gpu_cosim_dump(char *buf, int32_t size);
// 1 when the one-slot checkpoint was taken.
int32_t gpu_pass_checkpoint_save();
// Restores and consumes the checkpoint; nothing without one.
void gpu_pass_checkpoint_restore();
// FNV-1a 64 over the snapshot and the GPUSTAT poll count; 0 on failure.
uint64_t gpu_pass_state_hash();

// ---- GP0 debug ring and counters ----
struct Gp0RingEntry {
    uint32_t frame;
    uint32_t seq;
    uint32_t source;
    uint32_t last_store_pc;
    uint32_t current_function;
    uint32_t return_address;
    uint8_t opcode;
    uint8_t word_count;
    uint16_t ot_rank;
    uint32_t words[12];
    uint32_t call_chain[6];
    uint32_t copy_sp;
};
static_assert(sizeof(Gp0RingEntry) == 104, "GP0 ring entry layout");

// Allocates the ring (104 MiB) and starts recording; false when the storage cannot be had. Unarmed,
// commands leave no entry and the total stays; the opcode and class counters count either way.
bool gpu_gp0_ring_arm();
// Stops the ring and frees it; its head and total start again from 0.
void gpu_gp0_ring_disarm();
// Bytes the ring holds now: 0 while unarmed.
uint64_t gpu_gp0_ring_bytes();
void gpu_gp0_ring_set_frozen(int32_t frozen);
uint64_t gpu_gp0_ring_total();
uint32_t gpu_gp0_ring_capacity();
uint32_t gpu_gp0_ring_max_words();
// Copies the kept entries of one frame, oldest first; returns how many.
int32_t gpu_gp0_ring_dump_frame(int32_t frame, Gp0RingEntry *out, int32_t max);
void gpu_gp0_ring_frame_span(int32_t *first, int32_t *last);
uint32_t gpu_get_opcode_count(uint32_t opcode);

// ---- Diagnostics and queries ----
struct GpuDrawArea {
    int32_t left, top, right, bottom; // inclusive
    int32_t offset_x, offset_y;
};

struct GpuShadedQuadCapture {
    int32_t xs[4];
    int32_t ys[4];
    int32_t colours[4];
};
static_assert(sizeof(GpuShadedQuadCapture) == 48, "shaded-quad record layout");

// Perspective texture correction; also decides whether PGXP tracking runs.
void gpu_texture_correction_set(int32_t on);
int32_t gpu_texture_correction_enabled();
// gpu_pgxp_rederive_enable (geometry/widescreen.h) decides again whether PGXP tracking runs.
uint32_t gpu_texture_correction_hits();
void gpu_texture_correction_stats(uint64_t *calls, uint64_t *applied, uint64_t *off, uint64_t *no_addr,
                                  uint64_t *no_depth);
void gpu_arm_shaded_quad_capture();
// Disarms; returns the records captured (0..32) and their address.
int32_t gpu_get_shaded_quad_capture(const GpuShadedQuadCapture **out);
int32_t gpu_get_a0_count();
int32_t gpu_get_a0_history(int32_t i, uint32_t *x, uint32_t *y, uint32_t *w, uint32_t *h, uint32_t *word0,
                           uint32_t *word1, int32_t *words_seen);
int32_t gpu_get_a0_extra(int32_t i, uint32_t *function, uint32_t *sp, uint32_t *ra, uint32_t *s1, uint32_t stack[10]);
int32_t gpu_get_a0_src(int32_t i, uint32_t *s2, uint32_t *a0, uint32_t *a1, uint32_t *frame);
uint64_t gpu_get_c0_total();
int32_t gpu_get_c0_count();
// Entry i, oldest first.
int32_t gpu_get_c0_history(int32_t i, uint32_t *x, uint32_t *y, uint32_t *w, uint32_t *h, uint32_t *function,
                           uint32_t *sp, uint32_t *s1, uint32_t *word0, uint32_t *word1, int32_t *words_read);
int32_t gpu_get_c0_frame(int32_t i);
uint64_t gpu_get_gp0_count();
void gpu_get_gp0_stats(uint64_t *nop, uint64_t *fill, uint64_t *draw, uint64_t *env, uint64_t *copy);
void gpu_get_draw_area(GpuDrawArea *out);
// Whether the last frame was a vertical split screen, and the frames since each half was drawn (255
// unknown).
void gpu_vertical_split_debug(int32_t *active, int32_t *left_age, int32_t *right_age);
// The widescreen layer's view of the GPU and its wide surface (the movie query answers 0; start-up
// fills that one from the MDEC).
struct WsMachineHooks;
WsMachineHooks gpu_ws_machine_hooks();
// One VRAM pixel through the renderer; 0 outside 1024 x 512.
uint16_t gpu_vram_peek(uint32_t x, uint32_t y);
bool psx_mod_texture_banks_supported();
