/* pads: the names of pad 1's pressed buttons as text on screen, from the BIOS's pad buffer. */
#include "font.h"
#include "gfx.h"
#include "scenes.h"

/* Digital pad buttons, bit 0 first. */
static const char *const button_names[16] = {"SELECT", "L3", "R3",  "START", "UP",  "RIGHT", "DOWN",  "LEFT",
                                             "L2",     "R2", "L1",  "R1",    "TRI", "CIRC",  "CROSS", "SQUARE"};

void pads_draw(int pad_ok, uint32_t buttons)
{
    char line[160];
    char *p = line;
    if (!pad_ok) {
        font_print(8, GFX_H - 28, 0xFFFF80, "NO PAD IN PORT 1");
        return;
    }
    int col = 0;
    for (int b = 0; b < 16; b++) {
        if (!(buttons & (1u << b)))
            continue;
        const char *s = button_names[b];
        int n = 0;
        while (s[n])
            n++;
        if (col + n + 1 > 38) { /* 40 glyphs a line */
            *p++ = '\n';
            col = 0;
        }
        while (*s)
            *p++ = *s++;
        *p++ = ' ';
        col += n + 1;
    }
    *p = 0;
    font_print(8, GFX_H - 28, 0xFFFF80, p == line ? "NO BUTTON PRESSED" : line);
}
