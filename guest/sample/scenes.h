/* scenes: the device scenes the sample's frame loop calls, one file each (GTE cube, sound, pad text,
 * memory card record, MDEC picture), and the sine table they share with the main scene. */
#ifndef VM_SAMPLE_SCENES_H
#define VM_SAMPLE_SCENES_H

#include <stdint.h>

/* Sine and cosine of a in 256ths of a turn, times 4096. */
int isin(int a);
int icos(int a);
/* The same of a in 65536ths of a turn (a fraction of isin's step), between the table's values: equal
 * to isin(a / 256) when a is a multiple of 256. */
int isin_fine(int a);
int icos_fine(int a);
/* Text of an unsigned number, with at least digits digits; returns the end. */
char *put_dec(char *p, uint32_t v, int digits);

/* A lit cube turning by frame, transformed and lit by the GTE, drawn as GPU quads. */
void gte_draw_cube(uint32_t frame);
/* The cube at turns a and b in 65536ths of a turn: a fraction of the way between two frames. */
void gte_draw_cube_at(int a, int b);

/* Uploads the beep and plays it once; then plays it again on each press of Cross. */
void spu_init(void);
void spu_frame(uint32_t buttons);

/* The names of pad 1's pressed buttons above the bottom line, and an analog pad's sticks above them;
 * pad is the BIOS's pad buffer. */
void pads_draw(int pad_ok, uint32_t buttons, const uint8_t *pad);

/* Loads and counts the record on card 1 (before the BIOS reads pads); saves it on Circle; shows it. */
void card_start(void);
void card_frame(uint32_t buttons);
void card_draw(void);

/* Decodes the picture through the MDEC and puts it in VRAM (once, at start); draws it with its caption. */
void mdec_start(void);
void mdec_draw(void);

#endif
