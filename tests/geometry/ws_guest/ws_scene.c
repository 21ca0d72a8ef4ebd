/* Guest program: a row of five objects 1000 units ahead of the camera at x = -1200, -600, 0, 600 and
 * 1200, each culled the way a game does it (its view-space screen x, computed on the CPU, tested
 * against the left edge by BLTZ and the right edge by SLTI 320) and, when kept, projected by the
 * GTE (RTPS) and drawn as a 16 x 16 flat quad on a black 320 x 240 display. The count of objects
 * drawn goes to the mailbox. */
#include <stdint.h>

#define GP0 (*(volatile uint32_t *)0x1F801810u)
#define GP1 (*(volatile uint32_t *)0x1F801814u)
#define MAILBOX ((volatile uint32_t *)0x80180000u)

#define CTC2(v, r) __asm__ volatile("ctc2 %0, $" #r : : "r"(v))
#define MTC2(v, r) __asm__ volatile("mtc2 %0, $" #r : : "r"(v))
#define MFC2(r) ({ uint32_t v_; __asm__ volatile("mfc2 %0, $" #r : "=r"(v_)); v_; })
#define COP2(cmd) __asm__ volatile("nop\n\tnop\n\tcop2 %0" : : "i"(cmd))

/* The game's screen test: 1 when the screen x lies on the 320-pixel screen. The two instructions
 * the widescreen configuration names are "bltz t4" and "slti t5, t4, 320". */
static int on_screen(int32_t sx)
{
    register int32_t x __asm__("t4") = sx;
    register int32_t r __asm__("t5");
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "bltz $t4, 1f\n\t"
                     "addiu $t5, $zero, 0\n\t"
                     "slti $t5, $t4, 320\n"
                     "1:\n\t.set pop"
                     : "=r"(r)
                     : "r"(x));
    return r;
}

static void quad(int32_t x, int32_t y, uint32_t colour)
{
    GP0 = 0x28000000u | colour;
    GP0 = ((uint32_t)(y - 8) << 16) | ((uint32_t)(x - 8) & 0xFFFFu);
    GP0 = ((uint32_t)(y - 8) << 16) | ((uint32_t)(x + 8) & 0xFFFFu);
    GP0 = ((uint32_t)(y + 8) << 16) | ((uint32_t)(x - 8) & 0xFFFFu);
    GP0 = ((uint32_t)(y + 8) << 16) | ((uint32_t)(x + 8) & 0xFFFFu);
}

int main(void)
{
    static const int32_t xs[5] = {-1200, -600, 0, 600, 1200};
    static const uint32_t colours[5] = {0x0000FFu, 0x00FF00u, 0xFFFFFFu, 0xFF0000u, 0x00FFFFu};
    GP1 = 0x00000000u; /* reset */
    GP1 = 0x08000001u; /* 320 x 240, NTSC, 15-bit */
    GP1 = 0x05000000u; /* display from VRAM (0, 0) */
    GP1 = 0x06C60260u;
    GP1 = 0x07040010u;
    GP0 = 0xE1000400u; /* drawing to the displayed area allowed */
    GP0 = 0xE3000000u;
    GP0 = 0xE4000000u | (239u << 10) | 319u;
    GP0 = 0xE5000000u;
    GP0 = 0x02000000u; /* black fill */
    GP0 = 0x00000000u;
    GP0 = (240u << 16) | 320u;
    GP1 = 0x03000000u; /* display on */

    CTC2(0x1000u, 0); /* identity rotation */
    CTC2(0u, 1);
    CTC2(0x1000u, 2);
    CTC2(0u, 3);
    CTC2(0x1000u, 4);
    CTC2(0u, 5);
    CTC2(0u, 6);
    CTC2(0u, 7);
    CTC2(160u << 16, 24); /* screen centre */
    CTC2(120u << 16, 25);
    CTC2(160u, 26); /* projection distance */

    uint32_t drawn = 0;
    for (int i = 0; i < 5; ++i) {
        const int32_t z = 1000;
        if (!on_screen(160 + xs[i] * 160 / z))
            continue;
        MTC2((uint32_t)xs[i] & 0xFFFFu, 0);
        MTC2((uint32_t)z, 1);
        COP2(0x0180001);
        const uint32_t sxy = MFC2(14);
        quad((int16_t)(sxy & 0xFFFFu), (int16_t)(sxy >> 16), colours[i]);
        ++drawn;
    }
    MAILBOX[1] = drawn;
    MAILBOX[0] = 0x57D5CE2Eu;
    return 0;
}
