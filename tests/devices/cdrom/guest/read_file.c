/* Reads DATA.BIN from the disc in the drive the way a BIOS loader does: Init, then for each read
 * Setloc, SeekL, ReadN, one DMA transfer per data-ready interrupt, and Pause. Finds the file through
 * the volume descriptor and the root directory. Polls the interrupt flag register; every wait is
 * bounded. Results go to a mailbox in RAM. */
#include <stdint.h>

#define CD_REG(n) (*(volatile uint8_t *)(0xBF801800u + (n)))
#define DMA3_MADR (*(volatile uint32_t *)0xBF8010B0u)
#define DMA3_BCR (*(volatile uint32_t *)0xBF8010B4u)
#define DMA3_CHCR (*(volatile uint32_t *)0xBF8010B8u)
#define DPCR (*(volatile uint32_t *)0xBF8010F0u)
#define I_STAT (*(volatile uint32_t *)0xBF801070u)

#define MAILBOX ((volatile uint32_t *)0x80180000u)
#define MAGIC 0x0CD0F11Eu
#define SECTOR_BUF 0x80170000u   /* one 2,048-byte sector */
#define FILE_BUF 0x80100000u     /* where the file is loaded */
#define WAIT_LIMIT 2000000u

static uint32_t g_error;         /* first failure code, 0 = none */
static uint32_t g_int_count[6];  /* interrupts seen per value */

static void fail(uint32_t code)
{
    if (!g_error)
        g_error = code;
}

static void command(uint8_t cmd, const uint8_t *params, int n)
{
    CD_REG(0) = 0;
    for (int i = 0; i < n; ++i)
        CD_REG(2) = params[i];
    CD_REG(0) = 0;
    CD_REG(1) = cmd;
}

/* Waits for an interrupt, reads the response into resp (up to 8 bytes), acknowledges it. */
static int wait_int(uint8_t *resp)
{
    uint32_t spins = 0;
    int flag = 0;
    CD_REG(0) = 1;
    while (((flag = CD_REG(3) & 7) == 0) && ++spins < WAIT_LIMIT)
        ;
    if (flag == 0)
        return 0;
    int i = 0;
    while ((CD_REG(0) & 0x20) && i < 16) {
        uint8_t b = CD_REG(1);
        if (resp && i < 8)
            resp[i] = b;
        ++i;
    }
    CD_REG(0) = 1;
    CD_REG(3) = 0x1F;
    I_STAT = ~4u;
    g_int_count[flag]++;
    return flag;
}

static void expect(int got, int want, uint32_t code)
{
    if (got != want)
        fail(code | (uint32_t)got << 8);
}

static void dma_sector(uint32_t addr)
{
    DMA3_MADR = addr;
    DMA3_BCR = 0x00010200u; /* 512 words */
    DMA3_CHCR = 0x11000000u;
    uint32_t spins = 0;
    while ((DMA3_CHCR & 0x01000000u) && ++spins < WAIT_LIMIT)
        ;
    if (DMA3_CHCR & 0x01000000u)
        fail(0x60);
}

static uint8_t bcd(uint32_t v) { return (uint8_t)((v / 10) * 16 + v % 10); }

/* Reads count sectors from lba into consecutive 2,048-byte blocks at addr. */
static void read_sectors(uint32_t lba, uint32_t count, uint32_t addr)
{
    const uint32_t a = lba + 150;
    const uint8_t loc[3] = {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)};
    command(0x02, loc, 3);
    expect(wait_int(0), 3, 0x10);
    command(0x15, 0, 0);
    expect(wait_int(0), 3, 0x20);
    expect(wait_int(0), 2, 0x21);
    command(0x06, 0, 0);
    expect(wait_int(0), 3, 0x30);
    for (uint32_t i = 0; i < count; ++i) {
        expect(wait_int(0), 1, 0x40);
        CD_REG(0) = 0;
        CD_REG(3) = 0x00;
        CD_REG(3) = 0x80;
        dma_sector(addr + i * 2048u);
        CD_REG(3) = 0x00;
    }
    command(0x09, 0, 0);
    expect(wait_int(0), 3, 0x50);
    expect(wait_int(0), 2, 0x51);
}

static uint32_t le32(const volatile uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

int main(void)
{
    const volatile uint8_t *sec = (const volatile uint8_t *)SECTOR_BUF;
    uint8_t resp[8];
    DPCR = DPCR | 0x8000u; /* channel 3 on */

    command(0x0A, 0, 0); /* Init */
    expect(wait_int(resp), 3, 0x01);
    expect(wait_int(resp), 2, 0x02);
    const uint8_t mode = 0x80; /* double speed, 2,048-byte sectors */
    command(0x0E, &mode, 1);
    expect(wait_int(0), 3, 0x03);

    /* The primary volume descriptor names the root directory. */
    read_sectors(16, 1, SECTOR_BUF);
    if (sec[0] != 1 || sec[1] != 'C' || sec[2] != 'D' || sec[3] != '0' || sec[4] != '0' || sec[5] != '1')
        fail(0x70);
    const uint32_t root_lba = le32(sec + 156 + 2);
    const uint32_t root_size = le32(sec + 156 + 10);

    /* Find DATA.BIN;1 in the root directory's first sector. */
    read_sectors(root_lba, 1, SECTOR_BUF);
    uint32_t file_lba = 0, file_size = 0;
    for (uint32_t off = 0; off < 2048 && off < root_size;) {
        const uint32_t len = sec[off];
        if (len == 0)
            break;
        const uint32_t name_len = sec[off + 32];
        const char *want = "DATA.BIN;1";
        uint32_t k = 0;
        while (k < name_len && want[k] && sec[off + 33 + k] == (uint8_t)want[k])
            ++k;
        if (k == name_len && want[k] == 0) {
            file_lba = le32(sec + off + 2);
            file_size = le32(sec + off + 10);
            break;
        }
        off += len;
    }
    if (!file_lba)
        fail(0x71);
    else
        read_sectors(file_lba, (file_size + 2047) / 2048, FILE_BUF);

    MAILBOX[1] = g_error;
    MAILBOX[2] = file_lba;
    MAILBOX[3] = file_size;
    MAILBOX[4] = g_int_count[1];
    MAILBOX[5] = g_int_count[2];
    MAILBOX[6] = g_int_count[3];
    MAILBOX[7] = g_int_count[5];
    MAILBOX[0] = MAGIC;
    return 0;
}
