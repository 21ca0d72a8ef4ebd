/* Guest program: a row of five objects 1000 units ahead of the camera at x = -1200, -600, 0, 600 and
 * 1200, each culled the way a game does it (its view-space screen x, computed on the CPU, tested
 * against the left edge by BLTZ and the right edge by SLTI 320) and, when kept, projected by the
 * GTE (RTPS) and drawn as a 16 x 16 flat quad on a black 320 x 240 display. The count of objects
 * drawn goes to the mailbox. */
#include <stdint.h>

#include "tests/guest_common/gpu.h"
#include "tests/guest_common/gte.h"

#define MAILBOX ((volatile uint32_t *)0x80180000u)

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
    GPU_GP0 = 0x28000000u | colour;
    GPU_GP0 = gpu_xy(x - 8, y - 8);
    GPU_GP0 = gpu_xy(x + 8, y - 8);
    GPU_GP0 = gpu_xy(x - 8, y + 8);
    GPU_GP0 = gpu_xy(x + 8, y + 8);
}

int main(void)
{
    static const int32_t xs[5] = {-1200, -600, 0, 600, 1200};
    static const uint32_t colours[5] = {0x0000FFu, 0x00FF00u, 0xFFFFFFu, 0xFF0000u, 0x00FFFFu};
    gpu_display_320x240();
    gpu_draw_area_320x240(0u, 0u);
    gpu_fill_black_320x240();
    GPU_GP1 = 0x03000000u; /* display on */

    gte_view_identity();
    gte_screen(160u << 16, 120u << 16, 160u); /* screen centre, projection distance */

    uint32_t drawn = 0;
    for (int i = 0; i < 5; ++i) {
        const int32_t z = 1000;
        if (!on_screen(160 + xs[i] * 160 / z))
            continue;
        GTE_MTC2((uint32_t)xs[i] & 0xFFFFu, 0);
        GTE_MTC2((uint32_t)z, 1);
        GTE_COP2(GTE_RTPS);
        const uint32_t sxy = GTE_MFC2(14);
        quad((int16_t)(sxy & 0xFFFFu), (int16_t)(sxy >> 16), colours[i]);
        ++drawn;
    }
    MAILBOX[1] = drawn;
    MAILBOX[0] = 0x57D5CE2Eu;
    return 0;
}
