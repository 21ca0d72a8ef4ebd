/* The sample game: the runtime's built-in default program. It greets through printf, then builds an
 * animated scene every frame (a shaded background, a GTE-lit cube, a turning Gouraud triangle, a
 * textured square the D-pad moves, a picture the MDEC decoded, text in our small font) as packets in
 * an ordering table that DMA sends to the GPU, and reads the pad through the BIOS's VBlank pad reads.
 * The scene can also be drawn part of the way from one frame to the next (scene_in_between), which a
 * mod's in-between frames run while the game waits. */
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

/* A function of its own, called many times a frame (mods' hooks and tests take it as their site). */
__attribute__((noinline)) int isin(int a)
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

int isin_fine(int a)
{
    const uint32_t u = (uint32_t)a;
    const int lo = isin((int)(u >> 8)), hi = isin((int)(u >> 8) + 1);
    return lo + (hi - lo) * (int)(u & 255u) / 256;
}

int icos_fine(int a) { return isin_fine((int)((uint32_t)a + (64u << 8))); }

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

/* What a frame's scene is drawn from. The last four frames' are kept: an in-between frame is drawn
 * from the two frames around it. */
typedef struct SceneInput {
    uint32_t frame;
    int px, py, pad_ok;
    uint32_t buttons;
} SceneInput;
static SceneInput inputs[4];
static uint32_t frame_built; /* the frame whose list is being built */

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

/* The scene at time t (in 65536ths of a turn step: 256 a frame), in two parts around the cube, which
 * sits behind the 2D layers at the depths of its faces: the background, then the layers in front. The
 * layers are frame a's, a share f (in 256ths) of the way to frame b: the square's place moves on
 * between the two, the text is frame a's. */
static void draw_background(int t)
{
    const uint32_t top_left = rgb(20, 24 + isin_fine(t) / 256, 60);
    const uint32_t top_right = rgb(60 + isin_fine(t + (64 << 8)) / 128, 20, 70);
    const uint32_t bottom_left = rgb(10, 50, 40 + isin_fine(t * 2) / 256);
    const uint32_t bottom_right = rgb(30, 30, 90);
    const GfxVertex bg[4] = {
        {0, 0, top_left}, {GFX_W, 0, top_right}, {0, GFX_H, bottom_left}, {GFX_W, GFX_H, bottom_right}};
    gfx_quad(GFX_SLOT_BACKGROUND, bg);
    /* The world goes on past the screen's edges, in the colours of the edge it continues: a wider
     * view (a widescreen mod's) shows it; at 4:3 the drawing area ends at the edges. */
    const GfxVertex left[4] = {{-GFX_SIDE, 0, top_left}, {0, 0, top_left}, {-GFX_SIDE, GFX_H, bottom_left},
                               {0, GFX_H, bottom_left}};
    const GfxVertex right[4] = {{GFX_W, 0, top_right}, {GFX_W + GFX_SIDE, 0, top_right},
                                {GFX_W, GFX_H, bottom_right}, {GFX_W + GFX_SIDE, GFX_H, bottom_right}};
    gfx_quad(GFX_SLOT_BACKGROUND, left);
    gfx_quad(GFX_SLOT_BACKGROUND, right);
}

static void draw_layers(int t, const SceneInput *a, const SceneInput *b, int f)
{
    GfxVertex tri[3];
    static const uint32_t tri_colour[3] = {0x0000FF, 0x00FF00, 0xFF0000};
    for (int i = 0; i < 3; i++) {
        const int ang = t * 2 + ((i * 85) << 8);
        tri[i].x = (int16_t)(160 + icos_fine(ang) * 80 / 4096);
        tri[i].y = (int16_t)(120 + isin_fine(ang) * 80 / 4096);
        tri[i].rgb = tri_colour[i];
    }
    gfx_triangle(GFX_SLOT_TRIANGLE, tri);

    const int px = a->px + (b->px - a->px) * f / 256, py = a->py + (b->py - a->py) * f / 256;
    const int qx = 128 + isin_fine(t * 3) * 90 / 4096 + px;
    const int qy = 88 + icos_fine(t * 2) * 60 / 4096 + py;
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
    *put_dec(p, a->frame, 6) = 0;
    font_print(8, 20, 0x80FFFF, line);
    p = put_str(line, "PAD 1: ");
    if (a->pad_ok)
        p = put_hex(p, a->buttons, 4);
    else
        p = put_str(p, "NONE");
    *p = 0;
    font_print(8, GFX_H - 16, 0xFFFF80, line);
    pads_draw(a->pad_ok, a->buttons, pad1);
    card_draw();
    mdec_draw();
}

/* A beacon far off, beyond the distance the sample draws to: shown only when the draw distance is
 * widened, as a game description's clamp site does (the comparison at the global label
 * sample_draw_distance, whose input register $8 holds the beacon's distance). Not inlined: the label
 * is defined once. */
#define DRAW_DISTANCE 0x2000
#define BEACON_DISTANCE 0x3000
static void __attribute__((noinline)) draw_beacon(void)
{
    register int distance __asm__("$8") = BEACON_DISTANCE;
    int near;
    __asm__ volatile(".globl sample_draw_distance\nsample_draw_distance:\n\tslti %0, %1, %2"
                     : "=r"(near)
                     : "r"(distance), "i"(DRAW_DISTANCE));
    if (!near)
        return;
    static const GfxVertex beacon[4] = {
        {290, 40, 0x0080FF}, {310, 40, 0x0080FF}, {290, 56, 0x0080FF}, {310, 56, 0x0080FF}};
    gfx_quad(GFX_SLOT_BACKGROUND - 1, beacon);
}

/* The frame on screen, phase (Q16, 1..65535) of the way to the next one, drawn as a frame of its own
 * into the buffer on screen. Each frame's end shows the list of the frame before it, so while frame n
 * is built the screen shows frame n - 2 and the next picture is frame n - 1. Nothing of the sample
 * calls it: kept for the mod that runs it. */
__attribute__((used, retain)) void scene_in_between(uint32_t phase)
{
    if (frame_built < 2)
        return;
    const SceneInput *a = &inputs[(frame_built - 2) & 3], *b = &inputs[(frame_built - 1) & 3];
    const int f = (int)(phase >> 8);
    const int t = (int)((a->frame << 8) + (uint32_t)f);
    const int tilt0 = (int)(a->frame * 3 / 5), tilt1 = (int)((a->frame + 1) * 3 / 5);
    gfx_begin_frame();
    draw_background(t);
    draw_beacon();
    gte_draw_cube_at(t, (tilt0 << 8) + (tilt1 - tilt0) * f);
    draw_layers(t, a, b, f);
    gfx_end_frame();
    /* A call, not a jump to it: a span that runs this function ends at its own end. */
    __asm__ volatile("");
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
        SceneInput *in = &inputs[frame & 3];
        in->frame = frame;
        in->px = px;
        in->py = py;
        in->pad_ok = pad_ok;
        in->buttons = buttons;
        frame_built = frame;
        gfx_begin_frame();
        draw_background((int)(frame << 8));
        draw_beacon();
        gte_draw_cube(frame);
        draw_layers((int)(frame << 8), in, in, 0);
        const uint32_t seen = vblanks;
        while (vblanks == seen)
            ;
        gfx_end_frame();
    }
    return 0;
}
