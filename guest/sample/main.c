/* The sample game: the runtime's built-in default program. It greets through printf, then builds an
 * animated scene every frame (a shaded background, a GTE-lit cube, a turning Gouraud triangle, a
 * textured square the D-pad moves, a picture the MDEC decoded, text in our small font) as packets in
 * an ordering table that DMA sends to the GPU, and reads the pad through the BIOS's VBlank pad reads. */
#include "font.h"
#include "gfx.h"
#include "guest/lib/bios.h"
#include "guest/lib/hw.h"
#include "scenes.h"

/* sin(i * pi / 128) * 4096 for i = 0..64. */
static const int16_t quarter_sine[65] = {
    0,    101,  201,  301,  401,  501,  601,  700,  799,  897,  995,  1092, 1189, 1285, 1380, 1474, 1567,
    1660, 1751, 1842, 1931, 2019, 2106, 2191, 2276, 2359, 2440, 2520, 2598, 2675, 2751, 2824, 2896, 2967,
    3035, 3102, 3166, 3229, 3290, 3349, 3406, 3461, 3513, 3564, 3612, 3659, 3703, 3745, 3784, 3822, 3857,
    3889, 3920, 3948, 3973, 3996, 4017, 4036, 4052, 4065, 4076, 4085, 4091, 4095, 4096};

int isin(int a)
{
    a &= 255;
    if (a < 64)
        return quarter_sine[a];
    if (a < 128)
        return quarter_sine[128 - a];
    if (a < 192)
        return -quarter_sine[a - 128];
    return -quarter_sine[256 - a];
}

int icos(int a) { return isin(a + 64); }

/* Digital pad buttons as the BIOS pad buffer carries them (bytes 2 and 3, active low). */
#define PAD_UP 0x0010
#define PAD_RIGHT 0x0020
#define PAD_DOWN 0x0040
#define PAD_LEFT 0x0080

static uint8_t pad1[34], pad2[34];
static volatile uint32_t vblanks;

/* Called by the BIOS's VBlank event; the frame loop waits on the count in its own code. */
static void on_vblank(void) { vblanks++; }
static uint16_t picture[64 * 64];

/* A gradient under a checkerboard; no texel is 0, which would be transparent. */
static void make_picture(void)
{
    for (int y = 0; y < 64; y++) {
        for (int x = 0; x < 64; x++) {
            const uint16_t r = (uint16_t)(x >> 1);
            const uint16_t g = (uint16_t)(y >> 1);
            const uint16_t b = ((x >> 3) + (y >> 3)) & 1 ? 31 : 6;
            picture[y * 64 + x] = (uint16_t)(r | (g << 5) | (b << 10) | 0x8000);
        }
    }
}

static uint32_t rgb(int r, int g, int b) { return (uint32_t)(r & 255) | ((uint32_t)(g & 255) << 8) | ((uint32_t)(b & 255) << 16); }

char *put_dec(char *p, uint32_t v, int digits)
{
    char tmp[10];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v || n < digits);
    while (n)
        *p++ = tmp[--n];
    return p;
}

static char *put_hex(char *p, uint32_t v, int digits)
{
    for (int i = digits - 1; i >= 0; i--)
        *p++ = "0123456789ABCDEF"[(v >> (4 * i)) & 15];
    return p;
}

static char *put_str(char *p, const char *s)
{
    while (*s)
        *p++ = *s++;
    return p;
}

static void draw_scene(uint32_t frame, int px, int py, int pad_ok, uint32_t buttons)
{
    const int t = (int)frame;
    const GfxVertex bg[4] = {
        {0, 0, rgb(20, 24 + isin(t) / 256, 60)},
        {GFX_W, 0, rgb(60 + isin(t + 64) / 128, 20, 70)},
        {0, GFX_H, rgb(10, 50, 40 + isin(t * 2) / 256)},
        {GFX_W, GFX_H, rgb(30, 30, 90)},
    };
    gfx_quad(GFX_SLOT_BACKGROUND, bg);

    gte_draw_cube(frame); /* at the depths of its faces, behind the 2D layers */

    const int a = t * 2;
    GfxVertex tri[3];
    static const uint32_t tri_colour[3] = {0x0000FF, 0x00FF00, 0xFF0000};
    for (int i = 0; i < 3; i++) {
        const int ang = a + i * 85;
        tri[i].x = (int16_t)(160 + icos(ang) * 80 / 4096);
        tri[i].y = (int16_t)(120 + isin(ang) * 80 / 4096);
        tri[i].rgb = tri_colour[i];
    }
    gfx_triangle(GFX_SLOT_TRIANGLE, tri);

    const int qx = 128 + isin(t * 3) * 90 / 4096 + px;
    const int qy = 88 + icos(t * 2) * 60 / 4096 + py;
    const GfxVertex quad[4] = {
        {(int16_t)qx, (int16_t)qy, 0},
        {(int16_t)(qx + 64), (int16_t)qy, 0},
        {(int16_t)qx, (int16_t)(qy + 64), 0},
        {(int16_t)(qx + 64), (int16_t)(qy + 64), 0},
    };
    gfx_textured_quad(GFX_SLOT_SQUARE, quad, 0x808080);

    char line[32];
    font_print(8, 8, 0xFFFFFF, "VELMORATH SAMPLE");
    char *p = put_str(line, "FRAME ");
    *put_dec(p, frame, 6) = 0;
    font_print(8, 20, 0x80FFFF, line);
    p = put_str(line, "PAD 1: ");
    if (pad_ok)
        p = put_hex(p, buttons, 4);
    else
        p = put_str(p, "NONE");
    *p = 0;
    font_print(8, GFX_H - 16, 0xFFFF80, line);
    pads_draw(pad_ok, buttons, pad1);
    card_draw();
    mdec_draw();
}

int main(void)
{
    printf("Velmorath sample: hello from the guest\n");
    gfx_init();
    font_init();
    make_picture();
    gfx_upload_picture(picture);
    spu_init();
    card_start();
    mdec_start();

    InitPAD(pad1, sizeof pad1, pad2, sizeof pad2);
    StartPAD();
    ChangeClearPAD(0);
    const uint32_t vsync = OpenEvent(BIOS_EV_CLASS_RCNT(3), BIOS_EV_SPEC_INTERRUPT, BIOS_EV_MODE_CALL, on_vblank);
    EnableEvent(vsync);
    HW_I_MASK = HW_I_MASK | HW_IRQ_VBLANK;
    ExitCriticalSection();

    int px = 0, py = 0;
    for (uint32_t frame = 0;; frame++) {
        const int pad_ok = pad1[0] == 0x00;
        const uint32_t buttons = pad_ok ? (uint16_t)~(pad1[2] | (pad1[3] << 8)) : 0;
        if (buttons & PAD_LEFT)
            px -= 2;
        if (buttons & PAD_RIGHT)
            px += 2;
        if (buttons & PAD_UP)
            py -= 2;
        if (buttons & PAD_DOWN)
            py += 2;
        spu_frame(buttons);
        card_frame(buttons);
        gfx_begin_frame();
        draw_scene(frame, px, py, pad_ok, buttons);
        const uint32_t seen = vblanks;
        while (vblanks == seen)
            ;
        gfx_end_frame();
    }
    return 0;
}
