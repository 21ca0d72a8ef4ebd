/* Guest program of a test disc: the cases where one device's deadline depends on another device or on
 * the exact cycle. Interrupts stay masked: the program polls I_STAT and writes down, in a log in RAM,
 * at which poll each interrupt came and what the devices had done. Once at the start, a GPU
 * linked-list transfer holds the CPU while the drive seeks for a read: at which cycle its first
 * sector came. Then every frame:
 *  1. Register writes that change another source's next event: the SPU's DMA channel started by its
 *     register (its completion waits for its words' time), a root counter's interrupt turned on by its
 *     mode word and a drive command that schedules its answer, all at once; in turns of eight frames a
 *     GP1 display-mode write switches the video timing to PAL and back (a frame of another length).
 *  2. A transfer that holds the CPU while a pad byte goes over SIO0: how far SIO0 got.
 *  3. The same while the MDEC decodes by DMA (channel 1 paced by the decoder's output, channel 0 by
 *     its input): how far both channels got during the transfer.
 *  4. A root counter's one-shot interrupt aimed at the next VBlank's cycle, the aim moving a cycle a
 *     frame over 64 cycles around its estimate, while a transfer holds the CPU across the VBlank with
 *     the SPU's interrupt (its sample events, the VBlank's cycle among them) on: some frames have the
 *     counter's event, the VBlank and an SPU boundary due in one step while the devices trail.
 * The aim needs the VBlank's cycle: root counter 2 is never written, so it counts the system clock
 * from power-on (its value is the clock modulo 65,536), and VBlanks fall at whole frames from
 * power-on, multiples of 256 cycles in both timings. Results in RAM: [0] magic, [1] frames,
 * [2] words in the log, [3...] the last frame's log, [100...] the read's. */
#include <stdint.h>

#include "tests/guest_common/gpu.h"

#define REG8(a) (*(volatile uint8_t *)(a))
#define REG16(a) (*(volatile uint16_t *)(a))
#define REG32(a) (*(volatile uint32_t *)(a))
#define I_STAT REG32(0x1F801070u)
#define IRQ_VBLANK 0x01u
#define IRQ_CD 0x04u
#define IRQ_DMA 0x08u
#define IRQ_T0 0x10u
#define IRQ_SIO 0x80u
#define T_COUNT(n) REG32(0x1F801100u + 16u * (n))
#define T_MODE(n) REG32(0x1F801104u + 16u * (n))
#define T_TARGET(n) REG32(0x1F801108u + 16u * (n))
#define DMA_MADR(n) REG32(0x1F801080u + 16u * (n))
#define DMA_BCR(n) REG32(0x1F801084u + 16u * (n))
#define DMA_CHCR(n) REG32(0x1F801088u + 16u * (n))
#define DPCR REG32(0x1F8010F0u)
#define DICR REG32(0x1F8010F4u)
#define CD_INDEX REG8(0x1F801800u)
#define CD_REG1 REG8(0x1F801801u)
#define CD_REG2 REG8(0x1F801802u)
#define CD_REG3 REG8(0x1F801803u)
#define MDEC_DATA REG32(0x1F801820u)
#define MDEC_CTRL REG32(0x1F801824u)
#define SIO_DATA REG8(0x1F801040u)
#define SIO_STAT REG16(0x1F801044u)
#define SIO_MODE REG16(0x1F801048u)
#define SIO_CTRL REG16(0x1F80104Au)
#define SIO_BAUD REG16(0x1F80104Eu)
#define SPU_XFER_ADDR REG16(0x1F801DA6u)
#define SPU_CTRL REG16(0x1F801DAAu)
#define MAILBOX ((volatile uint32_t *)0x80180000u)

#define CASES_MAGIC 0xDEADC0DEu
#define POLL_LIMIT 200000u
#define LOG_WORDS 96u

/* Frame and line lengths in cycles. */
#define NTSC_FRAME 564480u
#define PAL_FRAME 677376u
#define NTSC_LINE 2146u
#define PAL_LINE 2157u

/* The chain: node i is a rectangle every RECT_EVERY nodes, else empty (a cycle each). The whole chain
   takes about 100,000 cycles; from node SHORT_FROM on about 10,000. */
#define NODES 100000u
#define SHORT_FROM 90000u
#define RECT_EVERY 640u
#define RECTS ((NODES + RECT_EVERY - 1) / RECT_EVERY)
/* The one-shot is set this many cycles (and the chain started) before the VBlank. */
#define AIM_AHEAD 62000u
/* Cycles from the reading of counter 2 to the mode write that starts the one-shot, as estimated. */
#define AIM_LATENCY 24u

/* Macroblocks the MDEC decodes: each of six blocks a DC word and an end code. */
#define MACROBLOCKS 32u
#define MDEC_BLOCK 32u
#define STREAM_WORDS 224u /* the command and 6 words per macroblock, padded to whole DMA blocks */
#define END_CODE 0xFE00u

static uint32_t table[NODES + 3 * RECTS];
static uint32_t *node_at[NODES];
static uint32_t stream[STREAM_WORDS];
static uint32_t pixels[MACROBLOCKS * 128];
static uint32_t sound[256];
static uint32_t log_used;

static void put(uint32_t v)
{
    if (log_used < LOG_WORDS)
        MAILBOX[3 + log_used++] = v;
}

static void build_chain(void)
{
    GpuChain c = {table, 0, 0};
    uint32_t *colour[RECTS];
    gpu_sparse_chain(&c, NODES, RECT_EVERY, node_at, colour);
    for (uint32_t r = 0; r < RECTS; ++r)
        *colour[r] = 0x60000000u | (r * 0x0A0B0Cu & 0xFFFFFFu);
}

/* Polls I_STAT until every bit of want came or the limit passed; the poll at which each came and
   counter 2 there go to the log. Bits are acknowledged as they come; the last word is what came. */
static void poll_irqs(uint32_t want)
{
    uint32_t seen = 0;
    for (uint32_t n = 0; n < POLL_LIMIT && seen != want; ++n) {
        const uint32_t now = I_STAT & want & ~seen;
        if (!now)
            continue;
        put(n);
        put(now);
        put(T_COUNT(2));
        I_STAT = ~now;
        seen |= now;
    }
    put(seen);
}

static void cd_index(uint32_t i) { CD_INDEX = (uint8_t)i; }

/* A command without parameters sent; its answer comes later. */
static void cd_send(uint8_t cmd)
{
    cd_index(1);
    CD_REG3 = 0x1F; /* flags acknowledged */
    CD_REG3 = 0x40; /* parameter queue emptied */
    cd_index(0);
    CD_REG1 = cmd;
}

/* The drive's raised flags; its answer drained and the flags acknowledged. */
static uint32_t cd_finish(void)
{
    cd_index(1);
    const uint32_t f = CD_REG3 & 7u;
    uint32_t bytes = 0;
    while (CD_INDEX & 0x20u)
        bytes = (bytes << 8) | CD_REG1;
    CD_REG3 = 0x1F;
    return (f << 24) | (bytes & 0xFFFFFFu);
}

/* Waits for the next VBlank as it comes (one that came during a transfer is taken at once). */
static void wait_vblank(void)
{
    while (!(I_STAT & IRQ_VBLANK))
        ;
    I_STAT = ~IRQ_VBLANK;
}

static void send_list(uint32_t from) { gpu_send_list((uint32_t)node_at[from] & 0xFFFFFFu); }

static void case_register_writes(uint32_t frame, int pal)
{
    /* 64 words into sound RAM at 0x1000, in 4 blocks of 16. */
    SPU_CTRL = 0xC000u;
    SPU_XFER_ADDR = 0x1000u >> 3;
    SPU_CTRL = 0xC020u; /* DMA write */
    DICR = 0x00800000u | (1u << (16 + 4));
    DMA_MADR(4) = (uint32_t)sound & 0xFFFFFFu;
    DMA_BCR(4) = (4u << 16) | 16u;
    DMA_CHCR(4) = 0x01000201u;
    T_TARGET(0) = 1000u + (frame % 7u) * 500u;
    T_MODE(0) = 0x58u; /* reset at the target, interrupt there, repeated */
    cd_send(0x01);     /* GetStat */
    poll_irqs(IRQ_DMA | IRQ_T0 | IRQ_CD);
    T_MODE(0) = 0;
    DICR = 0x00800000u | (1u << (16 + 4)) | (1u << (24 + 4));
    SPU_CTRL = 0xC000u;
    put(cd_finish());
    put(pal);
}

/* Sends a command with parameters and waits for its first answer; the answer's flags and bytes. */
static uint32_t cd_command(uint8_t cmd, const uint8_t *param, uint32_t n)
{
    cd_index(1);
    CD_REG3 = 0x1F;
    CD_REG3 = 0x40;
    cd_index(0);
    for (uint32_t i = 0; i < n; ++i)
        CD_REG2 = param[i];
    CD_REG1 = cmd;
    uint32_t polls = 0;
    cd_index(1);
    while (!(CD_REG3 & 7u) && polls < POLL_LIMIT)
        ++polls;
    return cd_finish();
}

/* The drive seeks and reads while a transfer holds the CPU: the cycle (counter 2) and poll at which
   the first sector's interrupt came, then the drive paused again. */
static void read_during_transfer(void)
{
    const uint8_t mode = 0x80; /* double speed */
    const uint8_t loc[3] = {0x00, 0x02, 0x16}; /* sector 16 */
    MAILBOX[100] = cd_command(0x0E, &mode, 1);
    MAILBOX[101] = cd_command(0x02, loc, 3);
    MAILBOX[102] = cd_command(0x06, 0, 0); /* ReadN */
    send_list(0);
    uint32_t polls = 0;
    cd_index(1);
    while (!(CD_REG3 & 7u) && polls < 4u * POLL_LIMIT)
        ++polls;
    MAILBOX[103] = T_COUNT(2);
    MAILBOX[104] = polls;
    MAILBOX[105] = cd_finish();
    MAILBOX[106] = cd_command(0x09, 0, 0); /* Pause */
    polls = 0;
    cd_index(1);
    while (!(CD_REG3 & 7u) && polls < 4u * POLL_LIMIT)
        ++polls;
    MAILBOX[107] = cd_finish();
    I_STAT = ~IRQ_CD;
}

static void case_hold_pad(void)
{
    SIO_MODE = 0x000Du;
    SIO_BAUD = 0x0088u;
    SIO_CTRL = 0x1003u; /* pad 1 selected, its acknowledge interrupt on */
    SIO_DATA = 0x01;
    send_list(SHORT_FROM);
    put(I_STAT & IRQ_SIO);
    put(SIO_STAT);
    put(SIO_DATA);
    SIO_CTRL = 0x0010u;
    SIO_CTRL = 0;
    I_STAT = ~IRQ_SIO;
}

static void mdec_setup(void)
{
    MDEC_CTRL = 0x80000000u; /* reset */
    MDEC_DATA = 0x40000001u; /* quantisers: luma, then chroma */
    for (int i = 0; i < 32; i++)
        MDEC_DATA = 0x08080808u;
    MDEC_DATA = 0x60000000u; /* an IDCT matrix */
    for (int i = 0; i < 32; i++)
        MDEC_DATA = 0x16A116A1u;
    uint32_t at = 1;
    for (uint32_t m = 0; m < MACROBLOCKS; ++m)
        for (uint32_t b = 0; b < 6; ++b)
            stream[at++] = (uint32_t)END_CODE << 16 | (4u << 10) | ((m * 7u + b * 3u) & 0x3Fu);
    while (at < STREAM_WORDS)
        stream[at++] = (uint32_t)END_CODE << 16 | END_CODE;
    stream[0] = 0x3A000000u | (STREAM_WORDS - 1); /* decode, 15-bit */
}

static void case_hold_mdec(void)
{
    MDEC_CTRL = 0x80000000u;
    MDEC_CTRL = 0x60000000u; /* DMA in and out */
    DMA_MADR(1) = (uint32_t)pixels & 0xFFFFFFu;
    DMA_BCR(1) = ((MACROBLOCKS * 128u / MDEC_BLOCK) << 16) | MDEC_BLOCK;
    DMA_CHCR(1) = 0x01000200u; /* to RAM, in blocks */
    DMA_MADR(0) = (uint32_t)stream & 0xFFFFFFu;
    DMA_BCR(0) = ((STREAM_WORDS / MDEC_BLOCK) << 16) | MDEC_BLOCK;
    DMA_CHCR(0) = 0x01000201u; /* from RAM, in blocks */
    send_list(SHORT_FROM);
    put(DMA_MADR(0));
    put(DMA_MADR(1));
    uint32_t n = 0;
    while (((DMA_CHCR(0) | DMA_CHCR(1)) & (1u << 24)) && n < POLL_LIMIT)
        ++n;
    put(n);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < MACROBLOCKS * 128u; ++i)
        sum = sum * 31u + pixels[i];
    put(sum);
}

/* vphase: the next VBlank's cycle modulo 65,536; since_vblank: the cycles from the last VBlank to the
   frame's start, when counter 1 began counting lines. */
static void case_aimed_at_vblank(uint32_t frame, uint32_t vphase, uint32_t since_vblank, int pal)
{
    const uint32_t frame_cycles = pal ? PAL_FRAME : NTSC_FRAME;
    const uint32_t line = pal ? PAL_LINE : NTSC_LINE;
    /* Wait by counter 1 until the VBlank is at most AIM_AHEAD cycles away (and less than a line
       nearer), so that counter 2 modulo 65,536 says exactly how far. */
    const uint32_t lines = (frame_cycles - AIM_AHEAD - since_vblank) / line + 1;
    while (T_COUNT(1) < lines)
        ;
    SPU_CTRL = 0xC040u; /* the SPU's interrupt on: its sample events */
    const uint32_t left = (vphase - T_COUNT(2)) & 0xFFFFu;
    T_TARGET(0) = left - AIM_LATENCY + (frame % 64u) - 32u;
    T_MODE(0) = 0x10u; /* interrupt once, at the target */
    send_list(0);
    put(left);
    put(I_STAT & (IRQ_VBLANK | IRQ_T0));
    I_STAT = ~IRQ_T0;
}

int main(void)
{
    gpu_display_320x240();
    GPU_GP1 = 0x04000002u; /* DMA: CPU to GP0 */
    gpu_draw_area_320x240(0u, 0u);
    GPU_GP1 = 0x03000000u;
    DPCR = DPCR | 0x8u | (0x8u << 4) | (0x8u << 8) | (0x8u << 16);
    cd_index(1);
    CD_REG2 = 0x1F; /* every answer raises its flag */
    build_chain();
    mdec_setup();
    for (uint32_t i = 0; i < 256; ++i)
        sound[i] = i * 0x01010101u;
    MAILBOX[1] = 0;
    MAILBOX[0] = CASES_MAGIC;
    read_during_transfer();

    /* The first VBlank taken by a tight poll: counter 2 reads its cycle plus under 256. */
    I_STAT = ~IRQ_VBLANK;
    wait_vblank();
    uint32_t vphase = T_COUNT(2) & 0xFF00u;
    int pal = 0;
    for (uint32_t frame = 0;; ++frame) {
        const uint32_t start = T_COUNT(2);
        T_MODE(1) = 0x100u; /* counter 1 on the line clock, from now */
        const uint32_t since_vblank = (start - vphase) & 0xFFFFu;
        /* Eight frames NTSC, eight PAL: the frame after this write has the new length. */
        const int want_pal = (frame / 8u) % 2u;
        if (want_pal != pal) {
            pal = want_pal;
            GPU_GP1 = pal ? 0x08000009u : 0x08000001u;
        }
        vphase = (vphase + (pal ? PAL_FRAME : NTSC_FRAME)) & 0xFFFFu;
        log_used = 0;
        put(since_vblank);
        case_register_writes(frame, pal);
        case_hold_pad();
        case_hold_mdec();
        case_aimed_at_vblank(frame, vphase, since_vblank, pal);
        MAILBOX[2] = log_used;
        MAILBOX[1] = frame + 1;
        wait_vblank();
    }
    return 0;
}
