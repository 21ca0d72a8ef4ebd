/* cd_file: reading a file of the guest test program's own disc into RAM by CD-ROM DMA, as a game
 * loads an overlay: the drive driven by polling with interrupts off, time-outs counted in VBlanks on
 * the interrupt controller's status bit, the file found through the disc's root directory. */
#ifndef VM_TEST_CD_FILE_H
#define VM_TEST_CD_FILE_H

#include "guest/lib/bios.h"
#include "guest/lib/hw.h"
#include "mbox.h"

static uint8_t sector[2048];

static void cd_ack(void)
{
    HW_CD_INDEX = 1;
    HW_CD_REG3 = 0x1F;
}

/* Waits for a drive interrupt flag, at most frames VBlanks; returns it (0 on time-out) after
   draining the answer and acknowledging it. */
static uint32_t cd_wait(uint32_t frames)
{
    HW_CD_INDEX = 1;
    for (;;) {
        const uint32_t f = HW_CD_REG3 & 7u;
        if (f) {
            while (HW_CD_INDEX & HW_CD_STAT_RESPONSE)
                (void)HW_CD_REG1;
            cd_ack();
            return f;
        }
        if (HW_I_STAT & HW_IRQ_VBLANK) {
            HW_I_STAT = ~HW_IRQ_VBLANK;
            if (frames-- == 0)
                return 0;
        }
    }
}

static uint32_t cd_command(uint8_t cmd, const uint8_t *param, uint32_t n)
{
    cd_ack();
    HW_CD_REG3 = 0x40; /* empty the parameter queue */
    HW_CD_INDEX = 0;
    for (uint32_t i = 0; i < n; i++)
        HW_CD_REG2 = param[i];
    HW_CD_REG1 = cmd;
    uint32_t f = cd_wait(10);
    for (int stray = 0; f == 1 && stray < 8; stray++) /* sectors of a read still running */
        f = cd_wait(10);
    return f;
}

static uint8_t bcd(uint32_t v) { return (uint8_t)(((v / 10) << 4) | (v % 10)); }

/* Reads count sectors from lba to dst, each by DMA channel 3; 1 on success. */
static int cd_read(uint32_t lba, uint32_t count, void *dst)
{
    const uint32_t a = lba + 150;
    const uint8_t loc[3] = {bcd(a / 4500), bcd((a / 75) % 60), bcd(a % 75)};
    if (cd_command(0x02, loc, 3) != 3 || cd_command(0x06, 0, 0) != 3)
        return 0;
    uint8_t *p = dst;
    int ok = 1;
    for (uint32_t i = 0; i < count && ok; i++, p += 2048) {
        if (cd_wait(300) != 1) {
            ok = 0;
            break;
        }
        HW_CD_INDEX = 0;
        HW_CD_REG3 = 0x80;
        HW_DMA_MADR(HW_DMA_CH_CDROM) = (uint32_t)p & 0x00FFFFFCu;
        HW_DMA_BCR(HW_DMA_CH_CDROM) = 2048 / 4;
        HW_DMA_CHCR(HW_DMA_CH_CDROM) = HW_CHCR_START | HW_CHCR_TRIGGER;
        for (int spin = 0; spin < 100000 && (HW_DMA_CHCR(HW_DMA_CH_CDROM) & HW_CHCR_START); spin++)
            ;
        ok = !(HW_DMA_CHCR(HW_DMA_CH_CDROM) & HW_CHCR_START);
        HW_CD_INDEX = 0;
        HW_CD_REG3 = 0x00;
    }
    cd_command(0x09, 0, 0); /* pause: acknowledge, then complete */
    cd_wait(300);
    return ok;
}

static uint32_t le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

/* The root-directory record of name ("OVL.BIN;1"): its first sector and size; 1 when found. */
static int find_file(const char *name, uint32_t *lba, uint32_t *size)
{
    if (!cd_read(16, 1, sector))
        return 0;
    const uint32_t root = le32(sector + 156 + 2);
    if (!cd_read(root, 1, sector))
        return 0;
    const uint32_t len = bios_strlen(name);
    for (uint32_t off = 0; off < 2048 && sector[off];) {
        const uint8_t *r = sector + off;
        if (r[32] == len && bios_memcmp(r + 33, name, len) == 0) {
            *lba = le32(r + 2);
            *size = le32(r + 10);
            return 1;
        }
        off += r[0];
    }
    return 0;
}

/* Loads the whole file name (at most one sector) to dst with the drive's interrupt masked; 1 on success. */
static int cd_load_file(const char *name, void *dst)
{
    EnterCriticalSection();
    const uint32_t saved_mask = HW_I_MASK;
    HW_I_MASK = 0;
    uint32_t lba = 0, size = 0;
    const int loaded = find_file(name, &lba, &size) && size > 0 && size <= 2048 && cd_read(lba, 1, dst);
    HW_I_MASK = saved_mask;
    ExitCriticalSection();
    return loaded;
}

/* Loads the program's overlay (OVL.BIN) to addr and makes it runnable; when it cannot, says so on
 * the TTY, ends the mailbox and gives 0 (the program then returns). */
static int overlay_load(void *addr)
{
    const int loaded = cd_load_file("OVL.BIN;1", addr);
    CHECK(loaded);
    if (!loaded) {
        printf("overlay: not loaded\n");
        mbox_end();
        return 0;
    }
    FlushCache();
    return 1;
}

#endif
