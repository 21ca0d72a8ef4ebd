/* Interrupt delivery points under interpreted control transfers: tight loops of short branches in one
 * page take root counter 2 interrupts (period 1,499 cycles, off the loop lengths) and VBlank; some
 * stretches run with SR.IEc clear (pending but masked, delivered by the MTC0 that sets it again) or
 * with the timer masked in I_MASK. The program installs its own handler, which runs in this page too:
 * it logs EPC, the counter, I_STAT and its own delivery number, spins a loop of its own (checks inside
 * a handler), and leaves every fifth timer interrupt unacknowledged so the next delivery waits out the
 * cool-down. Equal logs and clocks mean equal delivery points. */
#include "diff_prog.h"

#define T2_COUNT ((volatile uint32_t *)0x1F801120u)
#define T2_MODE ((volatile uint32_t *)0x1F801124u)
#define T2_TARGET ((volatile uint32_t *)0x1F801128u)
#define I_STAT ((volatile uint32_t *)0x1F801070u)
#define I_MASK ((volatile uint32_t *)0x1F801074u)
#define VECTOR ((volatile uint32_t *)0x80000080u)

#define LOG_WORDS 4
#define LOG_SLOTS 256

static volatile uint32_t s_log[LOG_SLOTS * LOG_WORDS];
static volatile uint32_t s_deliveries;
static volatile uint32_t s_handler_sum;
/* Named by the handler entry below. */
uint32_t s_irq_save[24] __attribute__((used));
uint32_t s_irq_stack[256] __attribute__((used));

/* The handler entry: saves what the C body may change, runs it on its own stack, restores and returns
 * to EPC with RFE in the jump's delay slot. */
__asm__(".set push\n"
        ".set noreorder\n"
        ".set noat\n"
        ".globl irq_entry\n"
        "irq_entry:\n"
        "  la    $k0, s_irq_save\n"
        "  sw    $at, 0($k0)\n"
        "  sw    $v0, 4($k0)\n"
        "  sw    $v1, 8($k0)\n"
        "  sw    $a0, 12($k0)\n"
        "  sw    $a1, 16($k0)\n"
        "  sw    $a2, 20($k0)\n"
        "  sw    $a3, 24($k0)\n"
        "  sw    $t0, 28($k0)\n"
        "  sw    $t1, 32($k0)\n"
        "  sw    $t2, 36($k0)\n"
        "  sw    $t3, 40($k0)\n"
        "  sw    $t4, 44($k0)\n"
        "  sw    $t5, 48($k0)\n"
        "  sw    $t6, 52($k0)\n"
        "  sw    $t7, 56($k0)\n"
        "  sw    $t8, 60($k0)\n"
        "  sw    $t9, 64($k0)\n"
        "  sw    $ra, 68($k0)\n"
        "  sw    $sp, 72($k0)\n"
        "  mfhi  $k1\n"
        "  sw    $k1, 76($k0)\n"
        "  mflo  $k1\n"
        "  sw    $k1, 80($k0)\n"
        "  la    $sp, s_irq_stack + 1008\n"
        "  jal   irq_body\n"
        "  nop\n"
        "  la    $k0, s_irq_save\n"
        "  lw    $k1, 76($k0)\n"
        "  nop\n"
        "  mthi  $k1\n"
        "  lw    $k1, 80($k0)\n"
        "  nop\n"
        "  mtlo  $k1\n"
        "  lw    $at, 0($k0)\n"
        "  lw    $v0, 4($k0)\n"
        "  lw    $v1, 8($k0)\n"
        "  lw    $a0, 12($k0)\n"
        "  lw    $a1, 16($k0)\n"
        "  lw    $a2, 20($k0)\n"
        "  lw    $a3, 24($k0)\n"
        "  lw    $t0, 28($k0)\n"
        "  lw    $t1, 32($k0)\n"
        "  lw    $t2, 36($k0)\n"
        "  lw    $t3, 40($k0)\n"
        "  lw    $t4, 44($k0)\n"
        "  lw    $t5, 48($k0)\n"
        "  lw    $t6, 52($k0)\n"
        "  lw    $t7, 56($k0)\n"
        "  lw    $t8, 60($k0)\n"
        "  lw    $t9, 64($k0)\n"
        "  lw    $ra, 68($k0)\n"
        "  lw    $sp, 72($k0)\n"
        "  mfc0  $k0, $14\n"
        "  nop\n"
        "  jr    $k0\n"
        "  rfe\n"
        ".set pop\n");

void irq_entry(void);

/* A loop of n short iterations: one conditional branch back per iteration. */
static uint32_t __attribute__((noinline)) spin(uint32_t n, uint32_t h)
{
    for (uint32_t i = 0; i < n; ++i)
        h = h * 33u + (i ^ (h >> 7));
    return h;
}

void __attribute__((used)) irq_body(void)
{
    uint32_t epc;
    __asm__ volatile("mfc0 %0, $14" : "=r"(epc));
    const uint32_t n = ++s_deliveries;
    const uint32_t stat = *I_STAT;
    volatile uint32_t *e = &s_log[(n % LOG_SLOTS) * LOG_WORDS];
    e[0] = epc;
    e[1] = *T2_COUNT;
    e[2] = stat;
    e[3] = n;
    s_handler_sum = spin((n % 7u) * 23u, s_handler_sum + n);
    /* Every fifth timer interrupt stays pending: the next delivery waits for the cool-down. */
    *I_STAT = (n % 5u == 0) ? ~0x01u : 0u;
}

static void install_vector(void)
{
    const uint32_t target = (uint32_t)(void *)irq_entry;
    VECTOR[0] = 0x3C1A0000u | ((target + 0x8000u) >> 16); /* lui   k0, hi */
    VECTOR[1] = 0x275A0000u | (target & 0xFFFFu);         /* addiu k0, k0, lo */
    VECTOR[2] = 0x03400008u;                              /* jr    k0 */
    VECTOR[3] = 0;
}

static void set_sr(uint32_t sr) { __asm__ volatile("mtc0 %0, $12" : : "r"(sr)); }

int main(void)
{
    uint32_t *box = (uint32_t *)DIFF_MAILBOX;
    uint32_t h = 7;
    install_vector();
    *T2_TARGET = 1499;
    *T2_MODE = 0x0058u; /* reset at target, IRQ at target, repeated */
    *I_MASK = 0x41u;    /* VBlank and root counter 2 */
    set_sr(0x401u);
    for (uint32_t round = 0; round < 160 && s_deliveries < 1500u; ++round) {
        h = spin(40u + (round * 37u) % 90u, h);
        switch (round & 3u) {
        case 1:
            set_sr(0x400u); /* pending interrupts wait, masked by SR */
            h = spin(300u + round, h);
            set_sr(0x401u);
            break;
        case 2:
            *I_MASK = 0x01u; /* the timer may fire but is not enabled */
            h = spin(250u, h);
            *I_MASK = 0x41u;
            break;
        default:
            for (uint32_t i = 0; i < 60u + round; ++i) {
                h ^= spin(3u + (i & 3u), i);
                if (h & 0x10u)
                    h += 0x9E3779B9u;
            }
            break;
        }
    }
    set_sr(0u);
    box[2] = h;
    box[3] = s_deliveries;
    box[4] = s_handler_sum;
    box[1] = 3;
    box[0] = DIFF_MAGIC;
    return 0;
}
