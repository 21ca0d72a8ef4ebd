/* A guest program that drives the GTE the way game code does: a camera set once through CTC2,
 * triangles loaded with MTC2 and LWC2, then RTPT, NCLIP and AVSZ3, with results read back by MFC2,
 * CFC2 and SWC2 into a RAM mailbox. Shared by the guest build and the host test (plain C). */
#ifndef VM_GTE_PROG_H
#define VM_GTE_PROG_H

#include <stdint.h>

#define GTE_MAILBOX 0x80180000u /* word 0: magic, word 1: count, then the results */
#define GTE_MAGIC 0x6E7E600Du

/* Command words as a compiler for the console emits them. */
#define GTE_CMD_RTPT 0x0280030u
#define GTE_CMD_NCLIP 0x1400006u
#define GTE_CMD_AVSZ3 0x158002Du

/* Control registers 0..31: a camera turned 30 degrees about y and 15 about x, pushed 0x1200 into
 * the screen, H = 300, the screen centre at (160, 120), depth cue and average-Z factors. */
static const uint32_t gte_prog_camera[32] = {
    0x00000DDBu, 0x02120800u, 0xFC6A0F74u, 0x0424F846u, 0x00000D62u, /* rotation */
    0x00000040u, 0xFFFFFFA0u, 0x00001200u,                            /* translation */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                  /* lighting unused */
    0x00A00000u, 0x00780000u, 0x0000012Cu, 0xFFFFF9DAu, 0x01400000u,  /* OFX, OFY, H, DQA, DQB */
    0x00000155u, 0x00000100u, 0};                                     /* ZSF3, ZSF4, FLAG */

/* Triangles as VXY0, VZ0, VXY1, VZ1, VXY2, VZ2: four faces of a cube, a sliver, an edge-on one,
 * one far larger than the screen (clamps) and one reaching closer than H / 2 (division overflow). */
#define GTE_PROG_TRIANGLES 8
static const uint32_t gte_prog_triangles[GTE_PROG_TRIANGLES][6] = {
    {0xFE00FE00u, 0xFE00u, 0xFE000200u, 0xFE00u, 0x02000200u, 0xFE00u},
    {0xFE00FE00u, 0xFE00u, 0x02000200u, 0xFE00u, 0x0200FE00u, 0xFE00u},
    {0xFE00FE00u, 0x0200u, 0x0200FE00u, 0x0200u, 0x02000200u, 0x0200u},
    {0x0200FE00u, 0xFE00u, 0x0200FE00u, 0x0200u, 0x02000200u, 0x0200u},
    {0x00000000u, 0x0000u, 0x00010400u, 0x0000u, 0x00000800u, 0x0001u},
    {0x01000100u, 0x0100u, 0x02000200u, 0x0200u, 0x03000300u, 0x0300u},
    {0x7FFF8000u, 0x8000u, 0x80007FFFu, 0x7FFFu, 0x00000000u, 0xEE00u},
    {0x0100FF00u, 0xEE10u, 0xFF000100u, 0xEE00u, 0x00000000u, 0xEAF6u},
};

/* Results per triangle: SXY0..2 (SWC2), SZ1..3, MAC0 and IR0 after RTPT, FLAG; MAC0 and FLAG after
 * NCLIP; OTZ, MAC0 and FLAG after AVSZ3. */
#define GTE_PROG_WORDS_PER_TRIANGLE 14

#endif
