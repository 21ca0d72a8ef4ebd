/* pads: the names of pad 1's pressed buttons, and an analog pad's stick positions, as text on screen,
 * from the BIOS's pad buffer. */
#include "font.h"
#include "gfx.h"
#include "scenes.h"

/* Digital pad buttons, bit 0 first. */
static const char *const button_names[16] = {"SELECT", "L3", "R3",  "START", "UP",  "RIGHT", "DOWN",  "LEFT",
                                             "L2",     "R2", "L1",  "R1",    "TRI", "CIRC",  "CROSS", "SQUARE"};

/* An analog pad (id 0x7N) follows its buttons with the right stick's X and Y, then the left's. */
static void draw_sticks(const uint8_t *pad)
{
    if ((pad[1] >> 4) != 7)
        return;
    char line[40];
    char *p = line;
    static const char label[] = "STICKS L ";
    for (const char *s = label; *s;)
        *p++ = *s++;
    p = put_dec(p, pad[6], 3);
    *p++ = ',';
    p = put_dec(p, pad[7], 3);
    *p++ = ' ';
    *p++ = 'R';
    *p++ = ' ';
    p = put_dec(p, pad[4], 3);
    *p++ = ',';
    p = put_dec(p, pad[5], 3);
    *p = 0;
    font_print(8, GFX_H - 40, 0xFFFF80, line);
}

void pads_draw(int pad_ok, uint32_t buttons, const uint8_t *pad)
{
    char line[160];
    char *p = line;
    if (!pad_ok) {
        font_print(8, GFX_H - 28, 0xFFFF80, "NO PAD IN PORT 1");
        return;
    }
    draw_sticks(pad);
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
