/* mdec: the sample's movie picture: eight macroblocks coded at start as run-length words (a colour
 * per macroblock, a flat luma block and three with waves), decoded once by the MDEC (words in by DMA
 * channel 0, 15-bit pixels out by channel 1), copied to VRAM beside the other textures and drawn
 * every frame as a sprite under its caption. */
#include "font.h"
#include "gfx.h"
#include "guest/lib/bios.h"
#include "guest/lib/hw.h"
#include "scenes.h"

#define MDEC_DATA HW_REG32(0x1F801820u)
#define MDEC_CTRL HW_REG32(0x1F801824u) /* reads as the status word */
#define DMA_MDEC_IN 0
#define DMA_MDEC_OUT 1

#define MB_COLS 2
#define MB_ROWS 4
#define MB_COUNT (MB_COLS * MB_ROWS)
#define PIC_VRAM_X 832 /* the 15-bit page after the square's picture */
#define PIC_VRAM_Y 0
#define PIC_X 286 /* right of everything the scene moves */
#define PIC_Y 136

/* Parameter words go in blocks of 32, the MDEC's input FIFO; the tail is padded with end codes. */
#define DMA_BLOCK 32
#define STREAM_WORDS 96
#define END_CODE 0xFE00u
#define QSCALE 4
#define WAVE 40 /* AC level of the waves: about +-28 in pixel values at QSCALE 4 */
#define DMA_WAIT 200000u

/* Per macroblock: Cr and Cb levels (flat chroma) and the level of the flat top-left luma block,
 * which the three wave blocks share. With the quantisers loaded below a flat luma block's samples
 * equal its DC level and a flat chroma block's are twice it. */
static const struct {
    int8_t cr, cb, y;
} tiles[MB_COUNT] = {
    {32, -11, -32}, {22, -30, 20}, {5, -32, 51}, {-25, -20, 8},
    {-30, 10, 14},  {-11, 32, -40}, {8, 20, -21}, {34, 0, -14},
};

/* floor(32768 cos(m pi / 16)) for m = 1..7; index 0 unused. */
static const int16_t cos16[8] = {0, 32138, 30273, 27245, 23170, 18204, 12539, 6392};

static uint32_t stream[STREAM_WORDS] __attribute__((aligned(4)));
static uint16_t pixels[MB_COUNT * 256] __attribute__((aligned(4)));
static int decoded;

/* The IDCT matrix the MDEC multiplies by: row u is the DCT basis of frequency u in 1.15 fixed point
 * (row 0 scaled by 1/sqrt(2)), every entry rounded down, as games load it. */
static int16_t basis(int u, int x)
{
    if (u == 0)
        return cos16[4];
    int m = ((2 * x + 1) * u) & 31; /* the angle in sixteenths of pi, one period */
    if (m > 16)
        m = 32 - m;
    return m < 8 ? cos16[m] : (int16_t)(-cos16[16 - m] - 1);
}

static uint16_t code(int run, int level) { return (uint16_t)((run << 10) | (level & 0x3FF)); }

/* One block: the DC word (with the quantiser scale of the AC levels), then AC levels at ascending
 * zigzag positions as run-length words, then the end code. */
static uint16_t *put_block(uint16_t *p, int dc, const int8_t *pos, const int8_t *level, int n)
{
    *p++ = code(QSCALE, dc);
    int k = 0;
    for (int i = 0; i < n; i++) {
        *p++ = code(pos[i] - k - 1, level[i]);
        k = pos[i];
    }
    *p++ = END_CODE;
    return p;
}

/* Returns the parameter words; the stream holds the decode command and them, padded. */
static int make_stream(void)
{
    static uint16_t codes[2 * (STREAM_WORDS - 1)];
    /* Zigzag positions: 1 is the first horizontal frequency, 2 the first vertical one, 4 both and
     * 12 twice both. */
    static const int8_t across[1] = {1}, down[1] = {2}, diagonal[2] = {4, 12};
    uint16_t *p = codes;
    for (int i = 0; i < MB_COUNT; i++) {
        static const int8_t one[1] = {WAVE}, two[2] = {WAVE, -WAVE / 2};
        p = put_block(p, tiles[i].cr, 0, 0, 0);
        p = put_block(p, tiles[i].cb, 0, 0, 0);
        p = put_block(p, tiles[i].y, 0, 0, 0);
        p = put_block(p, tiles[i].y, across, one, 1);
        p = put_block(p, tiles[i].y, down, one, 1);
        p = put_block(p, tiles[i].y, diagonal, two, 2);
    }
    /* With the command word in front the stream fills whole DMA blocks. */
    while ((p - codes) % (2 * DMA_BLOCK) != 2 * DMA_BLOCK - 2)
        *p++ = END_CODE;
    const int words = (int)(p - codes) / 2;
    for (int i = 0; i < words; i++)
        stream[1 + i] = codes[2 * i] | ((uint32_t)codes[2 * i + 1] << 16);
    /* Decode, 15-bit, unsigned, bit 15 set so that no pixel is a transparent texel. */
    stream[0] = 0x3A000000u | (uint32_t)words;
    return words;
}

/* Quantisers of 8 (luma) and 16 (chroma) at every position, and the matrix, through the data port. */
static void load_tables(void)
{
    MDEC_DATA = 0x40000001u; /* quantisers: luma, then chroma */
    for (int i = 0; i < 16; i++)
        MDEC_DATA = 0x08080808u;
    for (int i = 0; i < 16; i++)
        MDEC_DATA = 0x10101010u;
    MDEC_DATA = 0x60000000u; /* the IDCT matrix, row by row */
    for (int j = 0; j < 64; j += 2)
        MDEC_DATA = (uint16_t)basis(j / 8, j % 8) | ((uint32_t)(uint16_t)basis(j / 8, j % 8 + 1) << 16);
}

static int wait_dma(int ch)
{
    for (uint32_t n = 0; n < DMA_WAIT; n++)
        if (!(HW_DMA_CHCR(ch) & HW_CHCR_START))
            return 1;
    return 0;
}

void mdec_start(void)
{
    MDEC_CTRL = 0x80000000u; /* reset */
    MDEC_CTRL = 0x60000000u; /* DMA in and out */
    load_tables();
    const int words = make_stream();

    HW_DPCR = HW_DPCR | (0x8u << (4 * DMA_MDEC_IN)) | (0x8u << (4 * DMA_MDEC_OUT));
    /* The reader first, so the output drains as soon as it exists. */
    HW_DMA_MADR(DMA_MDEC_OUT) = (uint32_t)pixels;
    HW_DMA_BCR(DMA_MDEC_OUT) = ((uint32_t)(sizeof pixels / 4 / DMA_BLOCK) << 16) | DMA_BLOCK;
    HW_DMA_CHCR(DMA_MDEC_OUT) = 0x01000200u; /* to RAM, in blocks, start */
    HW_DMA_MADR(DMA_MDEC_IN) = (uint32_t)stream;
    HW_DMA_BCR(DMA_MDEC_IN) = ((uint32_t)((words + 1) / DMA_BLOCK) << 16) | DMA_BLOCK;
    HW_DMA_CHCR(DMA_MDEC_IN) = 0x01000201u; /* from RAM, in blocks, start */

    if (!wait_dma(DMA_MDEC_IN) || !wait_dma(DMA_MDEC_OUT)) {
        HW_DMA_CHCR(DMA_MDEC_IN) = 0;
        HW_DMA_CHCR(DMA_MDEC_OUT) = 0;
        MDEC_CTRL = 0x80000000u;
        printf("Velmorath sample: the MDEC did not decode the picture\n");
        return;
    }
    /* Macroblocks come out one after another, each 16 rows of 16 pixels; they go two to a row. */
    for (int i = 0; i < MB_COUNT; i++)
        gfx_upload(PIC_VRAM_X + 16 * (i % MB_COLS), PIC_VRAM_Y + 16 * (i / MB_COLS), 16, 16, pixels + 256 * i);
    decoded = 1;
    printf("Velmorath sample: MDEC picture decoded\n");
}

void mdec_draw(void)
{
    if (!decoded)
        return;
    gfx_sprite15(GFX_SLOT_PICTURE, PIC_X, PIC_Y, 16 * MB_COLS, 16 * MB_ROWS, PIC_VRAM_X, PIC_VRAM_Y);
    font_print(PIC_X + 4, PIC_Y - 10, 0xFFFFFF, "MDEC");
}
