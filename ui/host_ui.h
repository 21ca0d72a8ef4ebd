// host_ui: the host's on-screen layer as the host frame sees it: the SDL event drain that feeds the
// menus and hotkeys, the host volume and the menus' overlay images composited over the software
// present. Main thread only.
#pragma once

#include <cstdint>

#include "ui/psx_ui.h"

struct SDL_Renderer;
struct SDL_Texture;
struct GlOverlaySet;

// Polls every pending SDL event and runs the host keymap's actions (ui/host_events.h); a window
// close asks for the run's ordered end. False when the frame must stop (that close, a netplay exit).
bool drain_host_events();
// Composites the menus' overlay images onto the software present's output before it is shown: the
// rewind panel sliding in at the bottom, then the shortcut menu and the save-state menu stretched over
// the whole output; null does nothing.
void host_osd_draw_sdl(SDL_Renderer *renderer);
// Uploads an ARGB image into a streaming texture slot (remade when the size changed) and draws it at
// (0, y), dst_w x dst_h (<= 0: the image's size), blended by its alpha; 0 when no texture could be made.
int sdl_blit_argb(SDL_Renderer *renderer, SDL_Texture **texture, int *tex_w, int *tex_h, const uint32_t *pixels,
                  int w, int h, int y, int dst_w, int dst_h);
// The same pictures for the OpenGL present over a w x h drawable: the notice and volume images, the
// rewind panel with its slide, then (after the menus learn the size) the shortcut menu's picture, else
// the save-state menu's. The pictures stay the menus' until their next call.
void host_osd_gl_overlays(int32_t w, int32_t h, GlOverlaySet *out);
// A menu or the rewind panel is showing: presenters keep presenting, also while the guest is paused.
int host_osd_needs_present();
// Notices, status and diagnostics draw nothing in this system; the calls are kept for their callers.
void host_osd_set_status(const char *text);
void host_osd_set_diagnostics();
void host_osd_show_volume();
void host_osd_present_done();
// No notice or volume image: null, 0, 0 and 0.
int host_osd_image(const uint32_t **pixels, int *w, int *h);
int host_osd_volume_image(const uint32_t **pixels, int *w, int *h);

// Host output volume in per cent, 0..100 (100 until the menus change it); set and adjust clamp to 0..100.
int32_t host_volume_get();
void host_volume_set(int32_t percent);
void host_volume_adjust(int32_t delta);

// ---- Start-up (placeholder: the menus load nothing yet) ----
// Loads the menu fonts and cover art from the menu asset folder (the kit's fonts: psx_ui_init).
void psx_shortcut_menu_init(const char *folder);
// Decodes a PNG or JPEG into R, G, B, A bytes that the caller keeps (freed with std::free); 1 on
// success, 0 for any null argument, a missing file, or a file that cannot be read or decoded, or is
// over 64 MiB of file (checked before it is read) or of decoded pixels; a file that is there but
// refused is named on standard error with the reason.
int psx_menu_cover_load(const char *path, uint8_t **pixels, int *w, int *h);
