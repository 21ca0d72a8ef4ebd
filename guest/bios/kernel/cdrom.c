/* cdrom: the kernel's CD-ROM driver, polled: commands through the controller's index registers,
 * answers by interrupt flag, data sectors by DMA channel 3 straight to their destination. Time-outs
 * count VBlanks on the interrupt controller's status bit (interrupts stay off while booting), so an
 * absent drive or disc ends the boot with a reason instead of a hang. */
#include "kernel.h"

#define CD_CMD_GETSTAT 0x01
#define CD_CMD_SETLOC 0x02
#define CD_CMD_READN 0x06
#define CD_CMD_PAUSE 0x09
#define CD_CMD_INIT 0x0A
#define CD_CMD_SETMODE 0x0E

#define CD_INT_DATA 1     /* a sector is ready */
#define CD_INT_COMPLETE 2 /* second answer of a command */
#define CD_INT_ACK 3      /* first answer of a command */
#define CD_INT_ERROR 5

#define CD_MODE_SPEED2X 0x80 /* with the 2,048-byte sector size */

#define CD_STAT_SHELL_OPEN 0x10 /* lid open, or no disc: latched until a Getstat reads it */

/* VBlanks to wait: a first answer comes within a frame; seeks, spin-up and Init take longer. */
#define CD_WAIT_FIRST 10
#define CD_WAIT_LONG 300

#define CD_DMA_WAIT_ROUNDS 1000

static uint8_t k_cd_resp[16];
static uint32_t k_cd_resp_len;

static void cd_index(uint32_t i) { HW_CD_INDEX = (uint8_t)i; }

static void cd_ack(uint32_t bits)
{
    cd_index(1);
    HW_CD_REG3 = (uint8_t)bits;
}

/* Waits for an interrupt flag; 0 when frames VBlanks passed without one. */
static uint32_t cd_wait_int(uint32_t frames)
{
    cd_index(1);
    for (;;) {
        int raised;
        K_POLL(HW_CD_REG3 & 7u, 1, raised);
        if (raised)
            return HW_CD_REG3 & 7u;
        if (HW_I_STAT & HW_IRQ_VBLANK) {
            HW_I_STAT = ~HW_IRQ_VBLANK;
            if (frames-- == 0)
                return 0;
        }
    }
}

/* Collects the answer bytes of the interrupt just raised, then acknowledges it. */
static uint32_t cd_take(uint32_t frames)
{
    const uint32_t f = cd_wait_int(frames);
    k_cd_resp_len = 0;
    while ((HW_CD_INDEX & HW_CD_STAT_RESPONSE) && k_cd_resp_len < sizeof k_cd_resp)
        k_cd_resp[k_cd_resp_len++] = HW_CD_REG1;
    if (f)
        cd_ack(0x07);
    return f;
}

/* Sends a command with its parameters and returns its first answer (CD_INT_ACK on success). Data
   interrupts of a read still running when the command was sent are passed over. */
static uint32_t cd_command(uint8_t cmd, const uint8_t *param, uint32_t n, uint32_t frames)
{
    int idle;
    K_POLL(!(HW_CD_INDEX & HW_CD_STAT_BUSY), 500, idle);
    (void)idle; /* a drive still busy gets the command anyway; its answer tells */
    cd_ack(0x1F);
    cd_index(1);
    HW_CD_REG3 = 0x40; /* empty the parameter queue */
    cd_index(0);
    for (uint32_t i = 0; i < n; i++)
        HW_CD_REG2 = param[i];
    HW_CD_REG1 = cmd;
    uint32_t f = cd_take(frames);
    for (int stray = 0; f == CD_INT_DATA && stray < 8; stray++)
        f = cd_take(frames);
    return f;
}

/* A command that answers twice (acknowledge, then complete). */
static const char *cd_command2(uint8_t cmd, const uint8_t *param, uint32_t n, const char *what)
{
    const uint32_t first = cd_command(cmd, param, n, CD_WAIT_FIRST);
    if (first == 0)
        return "the drive does not answer";
    if (first != CD_INT_ACK)
        return what;
    if (cd_take(CD_WAIT_LONG) != CD_INT_COMPLETE)
        return what;
    return 0;
}

static uint8_t bcd(uint32_t v) { return (uint8_t)(((v / 10) << 4) | (v % 10)); }

const char *k_cd_init(void)
{
    cd_index(1);
    HW_CD_REG2 = 0x1F; /* interrupt enable: every answer raises its flag */
    cd_ack(0x1F);
    if (cd_command(CD_CMD_GETSTAT, 0, 0, CD_WAIT_FIRST) == 0)
        return "the drive does not answer";
    const char *why = cd_command2(CD_CMD_INIT, 0, 0, "the drive failed to initialise");
    if (why)
        return why;
    /* The first Getstat clears a latched open-lid bit; the second tells whether there is a disc. */
    for (int i = 0; i < 2; i++)
        if (cd_command(CD_CMD_GETSTAT, 0, 0, CD_WAIT_FIRST) != CD_INT_ACK || k_cd_resp_len == 0)
            return "the drive does not answer";
    if (k_cd_resp[0] & CD_STAT_SHELL_OPEN)
        return "no disc in the drive";
    const uint8_t mode = CD_MODE_SPEED2X;
    if (cd_command(CD_CMD_SETMODE, &mode, 1, CD_WAIT_FIRST) != CD_INT_ACK)
        return "the drive refused the read mode";
    HW_DPCR = HW_DPCR | (0x8u << (4 * HW_DMA_CH_CDROM));
    return 0;
}

/* One sector from the data FIFO to dst by DMA. */
static const char *cd_dma_sector(void *dst)
{
    cd_index(0);
    HW_CD_REG3 = 0x80; /* want data */
    HW_DMA_MADR(HW_DMA_CH_CDROM) = (uint32_t)dst & 0x00FFFFFCu;
    HW_DMA_BCR(HW_DMA_CH_CDROM) = 2048 / 4;
    HW_DMA_CHCR(HW_DMA_CH_CDROM) = HW_CHCR_START | HW_CHCR_TRIGGER;
    int done;
    K_POLL(!(HW_DMA_CHCR(HW_DMA_CH_CDROM) & HW_CHCR_START), CD_DMA_WAIT_ROUNDS, done);
    cd_index(0);
    HW_CD_REG3 = 0x00;
    return done ? 0 : "the sector transfer did not finish";
}

const char *k_cd_read(uint32_t lba, uint32_t count, void *dst)
{
    if (count == 0)
        return 0;
    const uint32_t a = lba + 150;
    const uint8_t loc[3] = {bcd(a / 4500), bcd((a / 75) % 60), bcd(a % 75)};
    if (cd_command(CD_CMD_SETLOC, loc, 3, CD_WAIT_FIRST) != CD_INT_ACK)
        return "the drive refused the position";
    if (cd_command(CD_CMD_READN, 0, 0, CD_WAIT_FIRST) != CD_INT_ACK)
        return "the drive refused to read";
    const char *why = 0;
    uint8_t *p = dst;
    for (uint32_t i = 0; i < count && !why; i++) {
        cd_index(1);
        const uint32_t f = cd_wait_int(CD_WAIT_LONG);
        if (f != CD_INT_DATA) {
            why = f == 0 ? "no sector arrived" : "read error";
            cd_take(0);
            break;
        }
        k_cd_resp_len = 0;
        while ((HW_CD_INDEX & HW_CD_STAT_RESPONSE) && k_cd_resp_len < sizeof k_cd_resp)
            k_cd_resp[k_cd_resp_len++] = HW_CD_REG1;
        cd_ack(0x07);
        why = cd_dma_sector(p);
        p += 2048;
    }
    const char *pause = cd_command2(CD_CMD_PAUSE, 0, 0, "the drive failed to pause");
    return why ? why : pause;
}
