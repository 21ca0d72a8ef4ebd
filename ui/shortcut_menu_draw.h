// shortcut_menu_draw: private to ui/: the shortcut menu's picture drawn from the model's state.
#pragma once

#include <cstdint>

// Whether the font renderer can draw (its faces loaded); without it the fixed 640 x 480 picture is used.
bool shortcut_menu_draw_has_fonts();
// Draws the whole picture of the model's current state into px (w x h ARGB, already allocated), with
// the font renderer when fonts is true, else the 8x8-font renderer.
void shortcut_menu_draw_image(uint32_t *px, int w, int h, bool fonts);
