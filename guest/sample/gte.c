/* gte: the sample's 3D scene: a cube turned a little every frame. The GTE projects its corners
 * (RTPT), culls faces turned away (NCLIP), gives the rest their place in the ordering table (AVSZ3)
 * and lights each face from its normal (NCCS); the GPU draws the faces as one-colour quads. */
#include "gfx.h"
#include "scenes.h"

#define CTC2(v, r) __asm__ volatile("ctc2 %0, $" #r : : "r"(v))
#define MTC2(v, r) __asm__ volatile("mtc2 %0, $" #r : : "r"(v))
#define MFC2(r) ({ uint32_t v_; __asm__ volatile("mfc2 %0, $" #r : "=r"(v_)); v_; })
/* Two instructions between a register write and a command, as the console needs. */
#define COP2(cmd) __asm__ volatile("nop\n\tnop\n\tcop2 %0" : : "i"(cmd))

/* Command words as a compiler for the console emits them. */
#define GTE_RTPT 0x0280030u
#define GTE_NCLIP 0x1400006u
#define GTE_AVSZ3 0x158002Du
#define GTE_NCCS 0x108041Bu

#define CUBE_HALF 0xB0
#define CUBE_DEPTH 0x900
#define CUBE_X 220 /* screen position of the cube's centre */
#define CUBE_Y 80

/* Corners: bit 0 = +x, bit 1 = +y, bit 2 = +z. */
static int16_t corner(int i, int bit) { return (int16_t)(i & bit ? CUBE_HALF : -CUBE_HALF); }

/* Faces as corners in Z order (so a GPU quad draws them), wound clockwise on screen when facing the
 * eye, with the outward normal in 4.12. */
static const struct {
    uint8_t v[4];
    int16_t n[3];
} faces[6] = {
    {{0, 1, 2, 3}, {0, 0, -4096}}, /* -z */
    {{5, 4, 7, 6}, {0, 0, 4096}},  /* +z */
    {{4, 0, 6, 2}, {-4096, 0, 0}}, /* -x */
    {{1, 5, 3, 7}, {4096, 0, 0}},  /* +x */
    {{4, 5, 0, 1}, {0, -4096, 0}}, /* -y */
    {{2, 3, 6, 7}, {0, 4096, 0}},  /* +y */
};

static const uint32_t face_colour[6] = {0x3030E0, 0x30E030, 0xE03030, 0x30E0E0, 0xE030E0, 0xE0E030};

static uint32_t pack(int lo, int hi) { return (uint32_t)(uint16_t)lo | ((uint32_t)(uint16_t)hi << 16); }

/* The GTE is coprocessor 2: usable only once its bit in the status register is on. */
static void enable_gte(void)
{
    uint32_t sr;
    __asm__ volatile("mfc0 %0, $12" : "=r"(sr));
    sr |= 0x40000000u;
    __asm__ volatile("mtc0 %0, $12\n\tnop\n\tnop" : : "r"(sr));
}

/* Rotation (about y by a, then x by b, in 65536ths of a turn) and the light matrix that turns it back
 * into object space. */
static void load_matrices(int a, int b)
{
    const int ca = icos_fine(a), sa = isin_fine(a), cb = icos_fine(b), sb = isin_fine(b);
    /* R = Rx(b) * Ry(a), rows in 4.12. */
    const int r[3][3] = {
        {ca, 0, sa},
        {sb * sa >> 12, cb, -(sb * ca >> 12)},
        {-(cb * sa >> 12), sb, cb * ca >> 12},
    };
    CTC2(pack(r[0][0], r[0][1]), 0);
    CTC2(pack(r[0][2], r[1][0]), 1);
    CTC2(pack(r[1][1], r[1][2]), 2);
    CTC2(pack(r[2][0], r[2][1]), 3);
    CTC2((uint32_t)(uint16_t)r[2][2], 4);
    CTC2(0, 5);
    CTC2(0, 6);
    CTC2(CUBE_DEPTH, 7);

    /* A light from the upper left in front: a face lights by how far its turned normal R n points
     * at it, which is n . (R^T light), so the light matrix row is R^T light. */
    static const int light[3] = {-2365, -2365, -2365}; /* unit vector (-1, -1, -1) / sqrt(3) */
    int l[3];
    for (int i = 0; i < 3; i++)
        l[i] = (r[0][i] * light[0] + r[1][i] * light[1] + r[2][i] * light[2]) >> 12;
    CTC2(pack(l[0], l[1]), 8);
    CTC2(pack(l[2], 0), 9);
    CTC2(0, 10);
    CTC2(0, 11);
    CTC2(0, 12);
    CTC2(0x500, 13); /* background (ambient) light, 4096 = full */
    CTC2(0x500, 14);
    CTC2(0x500, 15);
    CTC2(pack(4096, 0), 16); /* light colour: white from light 1 only */
    CTC2(0, 17);
    CTC2(pack(4096, 0), 18);
    CTC2(0, 19);
    CTC2(4096, 20);

    CTC2((uint32_t)CUBE_X << 16, 24);
    CTC2((uint32_t)CUBE_Y << 16, 25);
    CTC2(300, 26);
    CTC2(0x155, 29);
    CTC2(0x100, 30);
}

/* One turn step a frame about y, three fifths of one about x (a whole step at a time). A call, not a
 * jump to it: a mod's span that runs this function ends at its own end. */
void gte_draw_cube(uint32_t frame)
{
    gte_draw_cube_at((int)(frame << 8), (int)((frame * 3 / 5) << 8));
    __asm__ volatile("");
}

void gte_draw_cube_at(int a, int b)
{
    static int enabled;
    if (!enabled) {
        enable_gte();
        enabled = 1;
    }
    load_matrices(a, b);

    /* Project the eight corners three at a time (the last run repeats corner 7). */
    uint32_t sxy[9], sz[9];
    for (int base = 0; base < 8; base += 3) {
        for (int k = 0; k < 3; k++) {
            const int i = base + k < 8 ? base + k : 7;
            const uint32_t xy = pack(corner(i, 1), corner(i, 2));
            const uint32_t z = (uint32_t)(uint16_t)corner(i, 4);
            if (k == 0) {
                MTC2(xy, 0);
                MTC2(z, 1);
            } else if (k == 1) {
                MTC2(xy, 2);
                MTC2(z, 3);
            } else {
                MTC2(xy, 4);
                MTC2(z, 5);
            }
        }
        COP2(GTE_RTPT);
        sxy[base] = MFC2(12);
        sxy[base + 1] = MFC2(13);
        sxy[base + 2] = MFC2(14);
        sz[base] = MFC2(17);
        sz[base + 1] = MFC2(18);
        sz[base + 2] = MFC2(19);
    }

    /* Faces facing the eye, each linked into the ordering table at its average depth, lit from its
     * normal. The corners go into the packet as the GTE gave them, whole words copied from memory,
     * as a game's packets get them. */
    for (int f = 0; f < 6; f++) {
        const uint8_t *v = faces[f].v;
        MTC2(sxy[v[0]], 12);
        MTC2(sxy[v[1]], 13);
        MTC2(sxy[v[2]], 14);
        COP2(GTE_NCLIP);
        if ((int32_t)MFC2(24) <= 0)
            continue;
        MTC2(sz[v[0]], 17);
        MTC2(sz[v[1]], 18);
        MTC2(sz[v[3]], 19);
        COP2(GTE_AVSZ3);
        const int otz = (int)MFC2(7);
        MTC2(pack(faces[f].n[0], faces[f].n[1]), 0);
        MTC2((uint32_t)(uint16_t)faces[f].n[2], 1);
        MTC2(face_colour[f], 6);
        COP2(GTE_NCCS);
        const uint32_t lit = MFC2(22) & 0xFFFFFFu;
        uint32_t *p = gfx_packet(gfx_depth_slot(otz), 8);
        if (!p)
            continue;
        for (int i = 0; i < 4; i++) {
            p[2 * i] = (i == 0 ? 0x38000000u : 0) | lit; /* Gouraud quad, one colour at every corner */
            p[2 * i + 1] = sxy[v[i]];
        }
    }
}
