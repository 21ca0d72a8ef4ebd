/* Guest program of a test disc: reads the disc without end, as a game streaming its data does:
 * Setloc to sector 16, ReadN, eight sectors each taken by DMA channel 3 when the drive says it is
 * ready, Pause, and again. The drive is driven by polling its interrupt flags (the BIOS leaves
 * interrupts masked). Every wait is bounded by a count of polls. Results in RAM: [0] magic,
 * [1] sectors read, [2] failed commands or sectors, [3] word sum of the last round's sectors,
 * [4] rounds. */
#include <stdint.h>

/* The drive's and DMA channel 3's registers as the console maps them. */
#define REG8(a) (*(volatile uint8_t *)(a))
#define REG32(a) (*(volatile uint32_t *)(a))
#define HW_CD_INDEX REG8(0x1F801800)
#define HW_CD_REG1 REG8(0x1F801801)
#define HW_CD_REG2 REG8(0x1F801802)
#define HW_CD_REG3 REG8(0x1F801803)
#define HW_CD_STAT_RESPONSE 0x20
#define HW_DMA_CH_CDROM 3
#define HW_DMA_MADR(n) REG32(0x1F801080 + 16 * (n))
#define HW_DMA_BCR(n) REG32(0x1F801084 + 16 * (n))
#define HW_DMA_CHCR(n) REG32(0x1F801088 + 16 * (n))
#define HW_DPCR REG32(0x1F8010F0)
#define HW_CHCR_START (1u << 24)
#define HW_CHCR_TRIGGER (1u << 28)

#define RESULTS ((volatile uint32_t *)0x80180000u)
#define CD_MAGIC 0xCD0DC0DEu

#define CMD_SETLOC 0x02
#define CMD_READN 0x06
#define CMD_PAUSE 0x09
#define CMD_SETMODE 0x0E
#define INT_DATA 1
#define INT_COMPLETE 2
#define INT_ACK 3

#define FIRST_LBA 16u
#define COUNT 8u
#define POLL_LIMIT 0x2000000u

static uint32_t buffer[COUNT][512];

static void cd_index(uint32_t i) { HW_CD_INDEX = (uint8_t)i; }

static void cd_ack(uint32_t bits)
{
    cd_index(1);
    HW_CD_REG3 = (uint8_t)bits;
}

/* The interrupt flag the drive raises next, its answer bytes drained and the flag acknowledged;
   0 when none came. */
static uint32_t cd_take(void)
{
    uint32_t f = 0;
    cd_index(1);
    for (uint32_t n = 0; n < POLL_LIMIT && f == 0; ++n)
        f = HW_CD_REG3 & 7u;
    while (HW_CD_INDEX & HW_CD_STAT_RESPONSE)
        (void)HW_CD_REG1;
    if (f)
        cd_ack(0x07);
    return f;
}

static uint32_t cd_command(uint8_t cmd, const uint8_t *param, uint32_t n)
{
    cd_ack(0x1F);
    cd_index(1);
    HW_CD_REG3 = 0x40; /* empty the parameter queue */
    cd_index(0);
    for (uint32_t i = 0; i < n; ++i)
        HW_CD_REG2 = param[i];
    HW_CD_REG1 = cmd;
    uint32_t f = cd_take();
    for (int stray = 0; f == INT_DATA && stray < 8; ++stray)
        f = cd_take();
    return f;
}

static void fail(void) { RESULTS[2] = RESULTS[2] + 1; }

static uint8_t bcd(uint32_t v) { return (uint8_t)(((v / 10) << 4) | (v % 10)); }

static int dma_sector(uint32_t *dst)
{
    cd_index(0);
    HW_CD_REG3 = 0x80; /* want data */
    HW_DMA_MADR(HW_DMA_CH_CDROM) = (uint32_t)dst & 0x00FFFFFCu;
    HW_DMA_BCR(HW_DMA_CH_CDROM) = 2048 / 4;
    HW_DMA_CHCR(HW_DMA_CH_CDROM) = HW_CHCR_START | HW_CHCR_TRIGGER;
    uint32_t n = 0;
    while ((HW_DMA_CHCR(HW_DMA_CH_CDROM) & HW_CHCR_START) && n < POLL_LIMIT)
        ++n;
    cd_index(0);
    HW_CD_REG3 = 0x00;
    return n < POLL_LIMIT;
}

int main(void)
{
    RESULTS[1] = 0;
    RESULTS[2] = 0;
    RESULTS[3] = 0;
    RESULTS[4] = 0;
    RESULTS[0] = CD_MAGIC;
    cd_index(1);
    HW_CD_REG2 = 0x1F; /* every answer raises its flag */
    const uint8_t mode = 0x80; /* double speed, 2,048-byte sectors */
    if (cd_command(CMD_SETMODE, &mode, 1) != INT_ACK)
        fail();
    HW_DPCR = HW_DPCR | (0x8u << (4 * HW_DMA_CH_CDROM));
    for (;;) {
        const uint32_t a = FIRST_LBA + 150;
        const uint8_t loc[3] = {bcd(a / 4500), bcd((a / 75) % 60), bcd(a % 75)};
        if (cd_command(CMD_SETLOC, loc, 3) != INT_ACK || cd_command(CMD_READN, 0, 0) != INT_ACK) {
            fail();
            continue;
        }
        uint32_t sum = 0;
        for (uint32_t i = 0; i < COUNT; ++i) {
            if (cd_take() != INT_DATA || !dma_sector(buffer[i])) {
                fail();
                break;
            }
            for (uint32_t w = 0; w < 512; ++w)
                sum += buffer[i][w];
            RESULTS[1] = RESULTS[1] + 1;
        }
        if (cd_command(CMD_PAUSE, 0, 0) != INT_ACK || cd_take() != INT_COMPLETE)
            fail();
        RESULTS[3] = sum;
        RESULTS[4] = RESULTS[4] + 1;
    }
    return 0;
}
