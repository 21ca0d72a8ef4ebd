/* pad: InitPAD/StartPAD/StopPAD and the older PAD_init. While started, every VBlank reads both
 * controller ports over SIO0 into the program's buffers: byte 0 is 0x00 when a pad answered and 0xFF
 * when none did, byte 1 its id, then its data (two button bytes for a digital pad). PAD_init reads
 * into the kernel's own buffers instead and gives the program one button word per VBlank: each
 * port's two button bytes as the pad sent them. Every wait
 * on the port is bounded, so a missing pad (or a missing port) costs a short time-out, never a hang. */
#include "kernel.h"

/* A byte takes about 1,100 cycles at the rate set below; 4 rounds of 16 polls wait some 4,800. */
#define PAD_WAIT_ROUNDS 4
/* PAD_init's buffers: the largest reply InitPAD keeps (the status byte, the id and 32 data bytes). */
#define PAD_OLD_BUF_BYTES 0x22
#define PAD_OLD_TYPE_A 0x20000000u
#define PAD_OLD_TYPE_B 0x20000001u

typedef struct KPadState {
    uint8_t *buf[2];   /* the program's buffers (null = port not read) */
    uint32_t size[2];  /* their sizes in bytes */
    uint32_t clear;    /* acknowledge VBlank after reading (ChangeClearPAD) */
    uint32_t started;  /* the VBlank handler is on its chain */
    uint8_t *word;     /* PAD_init's button word (null: InitPAD's buffers, or no word asked for) */
    uint8_t old_buf[2][PAD_OLD_BUF_BYTES]; /* the kernel's buffers PAD_init reads into */
} KPadState;

static KPadState k_pad;

static int wait_stat(uint32_t bit)
{
    int ok;
    K_POLL(HW_JOY_STAT & bit, PAD_WAIT_ROUNDS, ok);
    return ok;
}

/* One byte out and its answer in; -1 when the port gave none. */
static int exchange(uint8_t out)
{
    if (!wait_stat(HW_JOY_STAT_TX_READY))
        return -1;
    HW_JOY_DATA = out;
    if (!wait_stat(HW_JOY_STAT_RX_READY))
        return -1;
    return HW_JOY_DATA;
}

/* The pad acknowledges every byte it wants to continue after; then the interrupt is cleared. */
static int wait_ack(void)
{
    if (!wait_stat(HW_JOY_STAT_ACK))
        return 0;
    HW_JOY_CTRL = HW_JOY_CTRL | 0x10;
    HW_I_STAT = ~HW_IRQ_SIO;
    return 1;
}

static void read_port(uint32_t port, uint8_t *buf, uint32_t size)
{
    uint8_t data[2 + 32];
    uint32_t n = 0;
    int ok = 0;
    HW_JOY_CTRL = (uint16_t)(0x1003 | (port << 13));
    if (exchange(0x01) >= 0 && wait_ack()) {
        const int id = exchange(0x42);
        if (id >= 0 && wait_ack()) {
            const int mark = exchange(0x00);
            uint32_t payload = ((uint32_t)id & 0x0Fu) * 2;
            if (payload == 0)
                payload = 32;
            data[1] = (uint8_t)id;
            n = 2;
            ok = mark == 0x5A;
            while (ok && n < 2 + payload && n < sizeof data) {
                if (!wait_ack()) {
                    ok = 0;
                    break;
                }
                const int b = exchange(0x00);
                if (b < 0) {
                    ok = 0;
                    break;
                }
                data[n++] = (uint8_t)b;
            }
        }
    }
    HW_JOY_CTRL = 0;
    if (!ok) {
        data[0] = 0xFF;
        data[1] = 0xFF;
        n = 2;
    } else {
        data[0] = 0x00;
    }
    for (uint32_t i = 0; i < size && i < n; i++)
        buf[i] = data[i];
}

/* One port's half of PAD_init's word: the pad's raw button data, active low (1 = released), the
   first button byte in bits 8-15 and the second in bits 0-7; FFFFh when no pad answered, the same as
   a pad with nothing pressed. A program that clears the word and waits for the next VBlank to write
   it therefore sees it written whether or not a button is held. */
static uint32_t old_buttons(const uint8_t *buf)
{
    if (buf[0] != 0x00)
        return 0xFFFFu;
    return ((uint32_t)buf[2] << 8) | buf[3];
}

/* Byte by byte: the program's word need not be aligned, and a fault here would be inside the
   interrupt handler. */
static void store_old_word(void)
{
    const uint32_t w = old_buttons(k_pad.old_buf[0]) | (old_buttons(k_pad.old_buf[1]) << 16);
    for (int i = 0; i < 4; i++)
        k_pad.word[i] = (uint8_t)(w >> (8 * i));
}

static uint32_t pad_verifier(void)
{
    if (!(HW_I_STAT & HW_I_MASK & HW_IRQ_VBLANK))
        return 0;
    for (uint32_t port = 0; port < 2; port++)
        if (k_pad.buf[port] && k_pad.size[port])
            read_port(port, k_pad.buf[port], k_pad.size[port]);
    if (k_pad.word)
        store_old_word();
    if (k_pad.clear)
        HW_I_STAT = ~HW_IRQ_VBLANK;
    return 0;
}

static KIntRP k_pad_rp = {0, 0, pad_verifier, 0};

/* B0:12. Remembers the buffers and marks both as "no pad" until the first read. The buffers replace
   PAD_init's, and its word is no longer written. */
uint32_t k_init_pad(uint8_t *buf1, uint32_t size1, uint8_t *buf2, uint32_t size2)
{
    k_pad.word = 0;
    k_pad.buf[0] = buf1;
    k_pad.size[0] = buf1 ? size1 : 0;
    k_pad.buf[1] = buf2;
    k_pad.size[1] = buf2 ? size2 : 0;
    for (uint32_t port = 0; port < 2; port++)
        for (uint32_t i = 0; i < k_pad.size[port] && i < 2; i++)
            k_pad.buf[port][i] = 0xFF;
    HW_JOY_MODE = 0x000D;
    HW_JOY_BAUD = 0x0088;
    HW_JOY_CTRL = 0;
    return 1;
}

/* B0:13. Reads start at the next VBlank, which the pad handler acknowledges until ChangeClearPAD(0). */
uint32_t k_start_pad(void)
{
    k_pad.clear = 1;
    if (!k_pad.started) {
        k_sys_enq_int_rp(0, &k_pad_rp);
        k_pad.started = 1;
    }
    HW_I_MASK = HW_I_MASK | HW_IRQ_VBLANK;
    return 1;
}

/* B0:15. The older set-up: both ports read into the kernel's buffers and started at once; from the
   next VBlank on, each read also leaves both pads' raw buttons in the word at dest (pad 1 in bits
   0-15, pad 2 in bits 16-31). A null dest leaves the reads going without a word. Returns 2, or 0 (and
   starts nothing) for a type other than the two the libraries pass. */
uint32_t k_pad_init_old(uint32_t type, uint8_t *dest)
{
    if (type != PAD_OLD_TYPE_A && type != PAD_OLD_TYPE_B)
        return 0;
    k_init_pad(k_pad.old_buf[0], PAD_OLD_BUF_BYTES, k_pad.old_buf[1], PAD_OLD_BUF_BYTES);
    k_pad.word = dest;
    k_start_pad();
    return 2;
}

/* B0:14. */
void k_stop_pad(void)
{
    if (k_pad.started) {
        k_sys_deq_int_rp(0, &k_pad_rp);
        k_pad.started = 0;
    }
}

/* B0:5B. */
void k_change_clear_pad(uint32_t flag) { k_pad.clear = flag; }
