/* A guest program that moves projected screen words the way game code does, so that the precision
 * shadow's tracking rules can be checked through the interpreter: SWC2 into RAM, a LW through each
 * RAM mirror and a SW back, an ADDIU +1 on a loaded word, a SH of a word's low half, the high half
 * of a word loaded by LH and LHU and stored by SH, and two RTPS whose vertices round to one screen
 * position. Shared by the guest build and the host test. */
#ifndef VM_PGXP_PROG_H
#define VM_PGXP_PROG_H

#include <stdint.h>

#define PGXP_MAILBOX 0x80180000u /* word 0: magic, then the words below */
#define PGXP_MAGIC 0x96C9D00Du
#define PGXP_BUF 0x80181000u     /* the words the program writes, each 4 bytes apart */

/* Buffer words (index into PGXP_BUF). */
enum {
    PGXP_W_SXY0 = 0,   /* SWC2 of SXY0 */
    PGXP_W_KUSEG = 1,  /* LW through 0x00181000, SW */
    PGXP_W_KSEG1 = 2,  /* LW through 0xA0181000, SW */
    PGXP_W_MIRROR = 3, /* LW through 0x00381000 (the second 2 MiB mirror), SW */
    PGXP_W_ADDIU = 4,  /* LW, ADDIU +1, SW */
    PGXP_W_SH = 5,     /* 0xABCD1234 by SW, then SH of the loaded word's low half */
    PGXP_W_RTPS_A = 6, /* SWC2 of SXY2 after the first of two nearby RTPS */
    PGXP_W_RTPS_B = 7, /* after the second */
    PGXP_W_LH_HI = 8,  /* 0xABCD1234 by SW, then SH into its high half of SXY0's high half loaded by LH */
    PGXP_W_LHU_LO = 9, /* 0xABCD1234 by SW, then SH into its low half of SXY0's high half loaded by LHU */
    PGXP_WORDS = 10
};

/* Command words as a compiler for the console emits them. */
#define PGXP_CMD_RTPS 0x0180001u
#define PGXP_CMD_RTPT 0x0280030u

/* The camera of the GTE guest program: H = 300, the screen centre at (160, 120), pushed 0x1200
 * into the screen and turned, so that screen positions have fractions. */
static const uint32_t pgxp_prog_camera[8] = {0x00000DDBu, 0x02120800u, 0xFC6A0F74u, 0x0424F846u,
                                             0x00000D62u, 0x00000040u, 0xFFFFFFA0u, 0x00001200u};
/* One cube face (VXY0, VZ0, VXY1, VZ1, VXY2, VZ2). */
static const uint32_t pgxp_prog_triangle[6] = {0xFE00FE00u, 0xFE00u, 0xFE000200u, 0xFE00u, 0x02000200u, 0xFE00u};
/* Two vertices one model unit apart: far less than a pixel on the screen. */
static const uint32_t pgxp_prog_near[2][2] = {{0x00200030u, 0x0100u}, {0x00200031u, 0x0100u}};

#endif
