// shortcut_menu_draw: the shortcut menu's picture. Until the drawing kit lands, a plain dimmed screen.
#include "ui/shortcut_menu_draw.h"

bool shortcut_menu_draw_has_fonts() { return false; }

void shortcut_menu_draw_image(uint32_t *px, int w, int h, bool)
{
    for (int i = 0; i < w * h; ++i)
        px[i] = 0xB0000000u;
}
