/* Guest side of the precision-tracking program: the moved words go to PGXP_BUF, then the magic. */
#include "pgxp_prog.h"

#define CTC2(v, r) __asm__ volatile("ctc2 %0, $" #r : : "r"(v))
#define MTC2(v, r) __asm__ volatile("mtc2 %0, $" #r : : "r"(v))
#define SWC2(r, p) __asm__ volatile("swc2 $" #r ", 0(%0)" : : "r"(p) : "memory")
/* Two instructions between a register write and a command, as the console needs. */
#define COP2(cmd) __asm__ volatile("nop\n\tnop\n\tcop2 %0" : : "i"(cmd))

/* A word moved from one address to another by LW and SW, nothing in between. */
static void move_word(uint32_t from, uint32_t to)
{
    __asm__ volatile("lw $t0, 0(%0)\n\tnop\n\tsw $t0, 0(%1)" : : "r"(from), "r"(to) : "t0", "memory");
}

static void project_one(const uint32_t v[2], uint32_t to)
{
    MTC2(v[0], 0);
    MTC2(v[1], 1);
    COP2(PGXP_CMD_RTPS);
    SWC2(14, to);
}

int main(void)
{
    volatile uint32_t *box = (volatile uint32_t *)PGXP_MAILBOX;
    const uint32_t buf = PGXP_BUF;
    const uint32_t *k = pgxp_prog_camera;
    CTC2(k[0], 0); CTC2(k[1], 1); CTC2(k[2], 2); CTC2(k[3], 3); CTC2(k[4], 4);
    CTC2(k[5], 5); CTC2(k[6], 6); CTC2(k[7], 7);
    CTC2(0x00A00000u, 24); CTC2(0x00780000u, 25); CTC2(300u, 26);
    const uint32_t *t = pgxp_prog_triangle;
    MTC2(t[0], 0); MTC2(t[1], 1); MTC2(t[2], 2); MTC2(t[3], 3); MTC2(t[4], 4); MTC2(t[5], 5);
    COP2(PGXP_CMD_RTPT);
    SWC2(12, buf + 4 * PGXP_W_SXY0);

    move_word(0x00181000u, buf + 4 * PGXP_W_KUSEG);
    move_word(0xA0181000u, buf + 4 * PGXP_W_KSEG1);
    move_word(0x00381000u, buf + 4 * PGXP_W_MIRROR);

    __asm__ volatile("lw $t0, 0(%0)\n\tnop\n\taddiu $t0, $t0, 1\n\tsw $t0, 0(%1)"
                     : : "r"(buf), "r"(buf + 4 * PGXP_W_ADDIU) : "t0", "memory");
    __asm__ volatile("sw %2, 0(%1)\n\tlw $t0, 0(%0)\n\tnop\n\tsh $t0, 0(%1)"
                     : : "r"(buf), "r"(buf + 4 * PGXP_W_SH), "r"(0xABCD1234u) : "t0", "memory");

    /* The high half (y) of the projected word, by LH into a high half and by LHU into a low half. */
    __asm__ volatile("sw %2, 0(%1)\n\tlh $t0, 2(%0)\n\tnop\n\tsh $t0, 2(%1)"
                     : : "r"(buf), "r"(buf + 4 * PGXP_W_LH_HI), "r"(0xABCD1234u) : "t0", "memory");
    __asm__ volatile("sw %2, 0(%1)\n\tlhu $t0, 2(%0)\n\tnop\n\tsh $t0, 0(%1)"
                     : : "r"(buf), "r"(buf + 4 * PGXP_W_LHU_LO), "r"(0xABCD1234u) : "t0", "memory");

    project_one(pgxp_prog_near[0], buf + 4 * PGXP_W_RTPS_A);
    project_one(pgxp_prog_near[1], buf + 4 * PGXP_W_RTPS_B);
    box[0] = PGXP_MAGIC;
    return 0;
}
