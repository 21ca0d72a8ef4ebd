// rewind_panel: the rewind browser's picture (snapshots/rewind.h keeps the browser), handed to the
// presenters by the overlay image protocol (see shortcut_menu_model.h): drawn with the UI kit, or at
// 640 x 176 in the 8x8 font without fonts; shown only while the panel is slid in. Main thread only.
#pragma once

#include <cstdint>

// Ignored below 320 x 64 or when unchanged.
void psx_rewind_set_viewport(int w, int h);
// While the slide exceeds 0.01: 1 with the picture; else null, 0, 0 and 0.
int psx_rewind_overlay_image(const uint32_t **pixels, int *w, int *h);
// How many times the picture was drawn (tests).
uint32_t psx_rewind_panel_draw_count();
// No viewport, picture freed (tests).
void rewind_panel_reset();
