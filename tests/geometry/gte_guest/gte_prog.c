/* Guest side of the GTE program: results go to the RAM mailbox. */
#include "gte_prog.h"

#define CTC2(v, r) __asm__ volatile("ctc2 %0, $" #r : : "r"(v))
#define MTC2(v, r) __asm__ volatile("mtc2 %0, $" #r : : "r"(v))
#define CFC2(r) ({ uint32_t v_; __asm__ volatile("cfc2 %0, $" #r : "=r"(v_)); v_; })
#define MFC2(r) ({ uint32_t v_; __asm__ volatile("mfc2 %0, $" #r : "=r"(v_)); v_; })
#define LWC2(r, p) __asm__ volatile("lwc2 $" #r ", 0(%0)" : : "r"(p) : "memory")
#define SWC2(r, p) __asm__ volatile("swc2 $" #r ", 0(%0)" : : "r"(p) : "memory")
/* Two instructions between a register write and a command, as the console needs. */
#define COP2(cmd) __asm__ volatile("nop\n\tnop\n\tcop2 %0" : : "i"(cmd))

static void load_camera(void)
{
    const uint32_t *k = gte_prog_camera;
    CTC2(k[0], 0); CTC2(k[1], 1); CTC2(k[2], 2); CTC2(k[3], 3); CTC2(k[4], 4);
    CTC2(k[5], 5); CTC2(k[6], 6); CTC2(k[7], 7);
    CTC2(k[24], 24); CTC2(k[25], 25); CTC2(k[26], 26); CTC2(k[27], 27); CTC2(k[28], 28);
    CTC2(k[29], 29); CTC2(k[30], 30);
}

int main(void)
{
    uint32_t *box = (uint32_t *)GTE_MAILBOX;
    uint32_t *out = box + 2;
    load_camera();
    for (int t = 0; t < GTE_PROG_TRIANGLES; ++t) {
        const uint32_t *v = gte_prog_triangles[t];
        MTC2(v[0], 0);
        MTC2(v[1], 1);
        LWC2(2, &v[2]);
        LWC2(3, &v[3]);
        MTC2(v[4], 4);
        MTC2(v[5], 5);
        COP2(GTE_CMD_RTPT);
        SWC2(12, &out[0]);
        SWC2(13, &out[1]);
        SWC2(14, &out[2]);
        out[3] = MFC2(17);
        out[4] = MFC2(18);
        out[5] = MFC2(19);
        out[6] = MFC2(24);
        out[7] = MFC2(8);
        out[8] = CFC2(31);
        COP2(GTE_CMD_NCLIP);
        out[9] = MFC2(24);
        out[10] = CFC2(31);
        COP2(GTE_CMD_AVSZ3);
        out[11] = MFC2(7);
        out[12] = MFC2(24);
        out[13] = CFC2(31);
        out += GTE_PROG_WORDS_PER_TRIANGLE;
    }
    box[1] = (uint32_t)(out - (box + 2));
    box[0] = GTE_MAGIC;
    return 0;
}
