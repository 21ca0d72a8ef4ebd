/* Guest side of the GTE program: results go to the RAM mailbox. */
#include "gte_prog.h"

#include "tests/guest_common/gte.h"

/* Projects each triangle with RTPT, then runs NCLIP and AVSZ3 on the screen points and depths that
   RTPT leaves in the GTE, so the three commands must keep this order. The camera is loaded once
   because the loop itself writes only data registers. */
static void load_camera(void)
{
    const uint32_t *k = gte_prog_camera;
    GTE_CTC2(k[0], 0); GTE_CTC2(k[1], 1); GTE_CTC2(k[2], 2); GTE_CTC2(k[3], 3); GTE_CTC2(k[4], 4);
    GTE_CTC2(k[5], 5); GTE_CTC2(k[6], 6); GTE_CTC2(k[7], 7);
    GTE_CTC2(k[24], 24); GTE_CTC2(k[25], 25); GTE_CTC2(k[26], 26); GTE_CTC2(k[27], 27); GTE_CTC2(k[28], 28);
    GTE_CTC2(k[29], 29); GTE_CTC2(k[30], 30);
}

int main(void)
{
    uint32_t *box = (uint32_t *)GTE_MAILBOX;
    uint32_t *out = box + 2;
    load_camera();
    for (int t = 0; t < GTE_PROG_TRIANGLES; ++t) {
        const uint32_t *v = gte_prog_triangles[t];
        GTE_MTC2(v[0], 0);
        GTE_MTC2(v[1], 1);
        GTE_LWC2(2, &v[2]);
        GTE_LWC2(3, &v[3]);
        GTE_MTC2(v[4], 4);
        GTE_MTC2(v[5], 5);
        GTE_COP2(GTE_CMD_RTPT);
        GTE_SWC2(12, &out[0]);
        GTE_SWC2(13, &out[1]);
        GTE_SWC2(14, &out[2]);
        out[3] = GTE_MFC2(17);
        out[4] = GTE_MFC2(18);
        out[5] = GTE_MFC2(19);
        /* Register 24 has to be read before NCLIP, which puts its own result there, as AVSZ3 does
           after it. */
        out[6] = GTE_MFC2(24);
        out[7] = GTE_MFC2(8);
        out[8] = GTE_CFC2(31);
        GTE_COP2(GTE_CMD_NCLIP);
        out[9] = GTE_MFC2(24);
        out[10] = GTE_CFC2(31);
        GTE_COP2(GTE_CMD_AVSZ3);
        out[11] = GTE_MFC2(7);
        out[12] = GTE_MFC2(24);
        out[13] = GTE_CFC2(31);
        out += GTE_PROG_WORDS_PER_TRIANGLE;
    }
    /* The pointer difference counts words, not bytes: 8 triangles of 14 words give 112. */
    box[1] = (uint32_t)(out - (box + 2));
    /* The host test takes this word as the sign that the program finished, so it comes after the
       results and count. */
    box[0] = GTE_MAGIC;
    return 0;
}
