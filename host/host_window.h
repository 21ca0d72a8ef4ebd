// host_window: the game window as the display settings see it: its windowed / borderless /
// exclusive-fullscreen mode with the windowed geometry kept across a switch, the initial window
// size from the display aspect, the display's pixel height, and debug resizing. Holds the game
// window and software renderer handles that window set-up registers. Main thread only.
#pragma once

#include <cstdint>

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Rect;

// The window mode and what windowed mode had before it was left.
struct PsxWindowFullscreen {
    int32_t mode;                 // 0 windowed, 1 borderless on the display bounds, 2 exclusive
    int32_t saved_x, saved_y;     // windowed position saved when leaving windowed mode
    int32_t saved_w, saved_h;     // windowed size saved then
    uint8_t saved_maximized;      // the window was maximized
    uint8_t saved_bordered;       // it had a border
    uint8_t saved_resizable;      // it was resizable
    uint8_t saved_cursor_visible; // the mouse cursor was shown
};

// Registers the game window (null when it is destroyed) and starts its mode record afresh:
// windowed, nothing saved, bordered, resizable, cursor shown.
void host_window_set(SDL_Window *window);
SDL_Window *host_window_get();
// The game window's mode record (never null).
PsxWindowFullscreen *host_window_fullscreen();
// Registers the software present path's SDL renderer, null when there is none.
void host_window_set_sw_renderer(SDL_Renderer *renderer);
SDL_Renderer *host_window_sw_renderer();

// Pixel height of the display holding window (the primary display for null or when the window's
// display is unknown): mode height times pixel density; 0 when no mode is available.
int psx_sdl_display_pixel_height(SDL_Window *window);
// Initial window size for aspect num:den from the primary display's usable bounds: *width in
// (0 or less: size from the display), *width and *height out, width at least 640.
void clamp_window_aspect(int *width, int *height, int num, int den);
// Switches window to mode 0 windowed, 1 borderless on its display's bounds, 2 exclusive at the
// closest desktop mode, saving the windowed geometry when leaving windowed mode and restoring it
// on return. 0 on success (also when already in mode), -1 on failure (SDL's error text tells
// why; the record's mode is unchanged).
int psx_window_fullscreen_set(SDL_Window *window, PsxWindowFullscreen *fs, int mode);
// The window's client area as the window system placed it (on X11 read from the server, not SDL's
// record); false when it cannot be read.
bool host_window_real_rect(SDL_Window *window, SDL_Rect *out);
// Moves and sizes the client area to want and reads it back until it is there (a few rounds); false
// when the window system does not comply.
bool host_window_place(SDL_Window *window, const SDL_Rect &want);
// Puts the window back where its mode wants it (borderless and exclusive: its display's bounds;
// windowed: wholly on the display), for after SDL made the window anew: its 2D renderer on OpenGL
// does that to a window created without OpenGL, and the new window stands where SDL last believed
// the old one was. True when the window is there.
bool psx_window_fullscreen_reapply(SDL_Window *window, const PsxWindowFullscreen *fs);
// Moves a window that reaches past its display's edges back inside them (shrunk to the same shape
// when larger); true when the whole window is on the display.
bool host_window_keep_on_screen(SDL_Window *window);
// Resizes the game window to w x h (each 64..16384). 1 resized, 0 refused.
int psx_debug_window_size(int w, int h);
