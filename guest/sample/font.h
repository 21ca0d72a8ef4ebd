/* font: the sample's small font: 5x7 glyphs of our own for ASCII 32-90 (lower case draws as upper
 * case), turned into a 4-bit texture at start and drawn as 8x8 sprites. */
#ifndef VM_SAMPLE_FONT_H
#define VM_SAMPLE_FONT_H

#include <stdint.h>

void font_init(void);
/* Links text at (x, y), 6 pixels a character, into the frame's front (text) slot; '\n' starts a new
 * line. */
void font_print(int x, int y, uint32_t rgb, const char *text);

#endif
