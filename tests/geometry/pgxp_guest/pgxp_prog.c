/* Guest side of the precision-tracking program: the moved words go to PGXP_BUF, then the magic. */
#include "pgxp_prog.h"

#include "tests/guest_common/gte.h"

/* A word moved from one address to another by LW and SW, nothing in between. */
static void move_word(uint32_t from, uint32_t to)
{
    __asm__ volatile("lw $t0, 0(%0)\n\tnop\n\tsw $t0, 0(%1)" : : "r"(from), "r"(to) : "t0", "memory");
}

static void project_one(const uint32_t v[2], uint32_t to)
{
    GTE_MTC2(v[0], 0);
    GTE_MTC2(v[1], 1);
    GTE_COP2(PGXP_CMD_RTPS);
    GTE_SWC2(14, to);
}

int main(void)
{
    volatile uint32_t *box = (volatile uint32_t *)PGXP_MAILBOX;
    const uint32_t buf = PGXP_BUF;
    const uint32_t *k = pgxp_prog_camera;
    GTE_CTC2(k[0], 0); GTE_CTC2(k[1], 1); GTE_CTC2(k[2], 2); GTE_CTC2(k[3], 3); GTE_CTC2(k[4], 4);
    GTE_CTC2(k[5], 5); GTE_CTC2(k[6], 6); GTE_CTC2(k[7], 7);
    GTE_CTC2(0x00A00000u, 24); GTE_CTC2(0x00780000u, 25); GTE_CTC2(300u, 26);
    const uint32_t *t = pgxp_prog_triangle;
    GTE_MTC2(t[0], 0); GTE_MTC2(t[1], 1); GTE_MTC2(t[2], 2); GTE_MTC2(t[3], 3); GTE_MTC2(t[4], 4); GTE_MTC2(t[5], 5);
    GTE_COP2(PGXP_CMD_RTPT);
    GTE_SWC2(12, buf + 4 * PGXP_W_SXY0);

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
