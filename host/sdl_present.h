// sdl_present: the CPU present path: the guest display scanned out into a host buffer of ARGB words
// and shown through SDL's 2D renderer (a streaming texture, letterboxed 4:3 logical presentation),
// with 60 FPS smoothing, the optional frame blend and the blank frames of a 24-bit movie cut-over.
// Owns the streaming texture and the pixel buffer; the renderer itself is the one registered with
// the game window (host/host_window.h). Main thread only.
#pragma once

#include <cstdint>

#include "gpu/gpu.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
struct SDL_Rect;
struct PresentRingEntry;

// Presents slower than this, three times in a run, switch the renderer's vsync off for good.
constexpr uint32_t kSlowPresentMs = 250;
// Pixels per scale step squared: 640 x 576.
constexpr uint64_t kPresentPixelsPerScale = 368640;

extern int32_t g_present_slow_count;     // slow SDL presents seen
extern int32_t g_present_vsync_disabled; // renderer vsync was switched off after slow presents

// SDL_CreateRenderer on the default driver; with mode >= 2 also turns vsync on. Null on failure
// (SDL_GetError tells why). flags are passed to SDL.
SDL_Renderer *psx_sdl_create_renderer(SDL_Window *window, int mode, uint32_t flags);
// Letterboxed logical presentation of 480 x scale lines at the display aspect; the width is stored
// as the logical width of the display values (640 for an unusable aspect). Null does nothing.
void sdl_present_set_logical_size(SDL_Renderer *renderer);
// True when the pixel buffer holds n pixels, growing it to exactly n (contents kept) when it does
// not; on allocation failure prints a line to stderr and keeps the old buffer.
bool ensure_sdl_pixel_buf_capacity(uint64_t n);
// 0 when a streaming ARGB8888 texture of at least w x h exists on the window's software renderer,
// creating a larger one when needed; -1 (stderr line) when there is no renderer or SDL refuses.
int ensure_sdl_present_texture(int w, int h);
// Creates the software renderer (on the game window), texture and pixel buffer when missing; 0 on
// success, -1 without a window or when SDL or the allocation fails (stderr line).
int ensure_sw_sdl_present();
// SDL_RenderCopyF with the integer rectangles as floats (null stays null).
void psx_sdl_render_copy(SDL_Renderer *renderer, SDL_Texture *texture, const SDL_Rect *src, const SDL_Rect *dst);

// The software present path's renderer (the window's), texture and buffer; null when none.
SDL_Renderer *sdl_present_renderer();
SDL_Texture *sdl_present_texture();
uint32_t *sdl_pixel_buf();
uint64_t sdl_pixel_buf_capacity();
// SDL presents made so far (pictures, blanks and held redraws).
uint64_t sdl_present_count();
// Destroys the texture, frees the buffer and the blend and smoothing state, and reads
// PSX_FRAME_BLEND again on next use (shutdown, tests).
void sdl_present_shutdown();

// 60 FPS smoothing of a game that draws every second VBlank: blends the first new frame after a
// repeated one with the repeated one. true when the picture was changed; state restarts on a size
// change, a null picture or when not allowed.
bool smooth_60_present(uint32_t *pixels, uint32_t width, uint32_t height, bool allowed);
// Forgets the smoothing state.
void smooth_60_reset();
// After a savestate load: no cut-over blank runs and no gap was seen; whether a movie was showing
// is taken from the loaded display (24-bit or not).
void depth24_cutover_on_savestate_loaded();
// Once per presented frame: arms two black frames when a 24-bit movie starts after a gap.
void depth24_cutover_tick(int depth24);
// Stages the 24-bit display (width x frame height) into pixels, black while a cut-over blank runs.
void depth24_stage_scanout(const GpuDisplayInfo *info, uint32_t *pixels, uint32_t width);
// Redraws the last SDL copy (the held picture while paused); false when there is none.
bool sdl_present_redraw_held();

// The CPU scan-out and present of one frame (present dispatch's CPU path): display info, presented
// width pw, display height h, present height ph, the wide and native flags, and the frame's present
// record, which is amended when a wide render falls back to the canonical picture.
void sdl_present_cpu_frame(const GpuDisplayInfo *info, int pw, int h, int ph, bool wide, bool native,
                           PresentRingEntry *entry);
// Shows one opaque black frame (display off) on the software renderer; false when none exists.
bool sdl_present_blank();
