/* pad: InitPAD/StartPAD/StopPAD. While started, every VBlank reads both controller ports over SIO0
 * into the program's buffers: byte 0 is 0x00 when a pad answered and 0xFF when none did, byte 1 its
 * id, then its data (two button bytes for a digital pad). Every wait on the port is bounded, so a
 * missing pad (or a missing port) costs a short time-out, never a hang. */
#include "kernel.h"

/* A byte takes about 1,100 cycles at the rate set below; 4 rounds of 16 polls wait some 4,800. */
#define PAD_WAIT_ROUNDS 4

typedef struct KPadState {
    uint8_t *buf[2];   /* the program's buffers (null = port not read) */
    uint32_t size[2];  /* their sizes in bytes */
    uint32_t clear;    /* acknowledge VBlank after reading (ChangeClearPAD) */
    uint32_t started;  /* the VBlank handler is on its chain */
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

static uint32_t pad_verifier(void)
{
    if (!(HW_I_STAT & HW_I_MASK & HW_IRQ_VBLANK))
        return 0;
    for (uint32_t port = 0; port < 2; port++)
        if (k_pad.buf[port] && k_pad.size[port])
            read_port(port, k_pad.buf[port], k_pad.size[port]);
    if (k_pad.clear)
        HW_I_STAT = ~HW_IRQ_VBLANK;
    return 0;
}

static KIntRP k_pad_rp = {0, 0, pad_verifier, 0};

/* B0:12. Remembers the buffers and marks both as "no pad" until the first read. */
uint32_t k_init_pad(uint8_t *buf1, uint32_t size1, uint8_t *buf2, uint32_t size2)
{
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
