/* Exercises what the interpreter's fast form must leave exactly as the general form does: stores of
 * every width into RAM, into a page holding executed code and into the scratchpad; code rewritten in
 * place and run again at the same address; a function run through its uncached KSEG1 alias; I/O reads
 * of a root counter; multiply and divide stalls; SWL/SWR; and root counter 2 interrupts every 2,048
 * cycles taken by the RAM handler the test installs (it logs each EPC and counter value); and the
 * load-delay scoreboard states of scoreboard_mix. */
#include "diff_prog.h"

#define T2_COUNT ((volatile uint32_t *)0x1F801120u)
#define T2_MODE ((volatile uint32_t *)0x1F801124u)
#define T2_TARGET ((volatile uint32_t *)0x1F801128u)
#define I_MASK ((volatile uint32_t *)0x1F801074u)
#define SCRATCH ((volatile uint32_t *)0x1F800000u)

static uint32_t s_code[8];
static uint32_t s_words[256];
static uint16_t s_halves[64];
static uint8_t s_bytes[128];

typedef uint32_t (*Fn)(uint32_t);

static uint32_t __attribute__((noinline)) mix(uint32_t a, uint32_t b)
{
    uint32_t h = a * 2654435761u + b;
    h ^= h >> 13;
    h = (uint32_t)((int32_t)h / (int32_t)((b | 1u) & 0x7FFFu)) + h % ((a | 3u) & 0xFFFu);
    return h;
}

/* Writes "addiu v0, a0, k; jr ra; nop" into s_code. */
static void emit(uint32_t k)
{
    s_code[0] = 0x24820000u | (k & 0xFFFFu);
    s_code[1] = 0x03E00008u;
    s_code[2] = 0;
}

static void store_unaligned(uint32_t *base, uint32_t off, uint32_t v)
{
    uint8_t *p = (uint8_t *)base + off;
    __asm__ volatile("swl %0, 3(%1)\n\tswr %0, 0(%1)" : : "r"(v), "r"(p) : "memory");
}

/* Load-delay scoreboard states the fast form keeps track of: loads in branch delay slots, a load in
 * another load's delay slot, a loaded register used at once and later, a COP0 and a GTE read leaving
 * their register pending, and a multiply/divide wait while a load's counter runs. */
static uint32_t __attribute__((noinline)) scoreboard_mix(const uint32_t *w, const uint8_t *b, uint32_t n)
{
    uint32_t acc = 0, t0, t1, t2;
    __asm__ volatile(
        ".set push\n\t.set noreorder\n\t"
        "1:\n\t"
        "lw    %[t0], 0(%[w])\n\t"
        "lw    %[t1], 4(%[w])\n\t"      /* in the first load's delay slot */
        "addu  %[acc], %[acc], %[t0]\n\t"
        "lbu   %[t2], 0(%[b])\n\t"
        "xor   %[acc], %[acc], %[t1]\n\t"
        "sll   %[t0], %[acc], 3\n\t"
        "srl   %[t1], %[acc], 5\n\t"
        "addu  %[acc], %[t0], %[t2]\n\t"
        "mult  %[acc], %[t1]\n\t"
        "lb    %[t2], 1(%[b])\n\t"
        "mfhi  %[t0]\n\t"                /* waits while the byte's counter runs */
        "mfc0  %[t1], $12\n\t"
        "addu  %[acc], %[acc], %[t0]\n\t"
        "addu  %[acc], %[acc], %[t1]\n\t"
        "mfc2  %[t0], $0\n\t"
        "lw    %[t1], 8(%[w])\n\t"
        "addu  %[acc], %[acc], %[t0]\n\t"
        "addu  %[acc], %[acc], %[t2]\n\t"
        "addiu %[w], %[w], 4\n\t"
        "addiu %[b], %[b], 1\n\t"
        "addiu %[n], %[n], -1\n\t"
        "bnez  %[n], 1b\n\t"
        "lhu   %[t2], 2(%[w])\n\t"      /* a load in the branch's delay slot */
        "addu  %[acc], %[acc], %[t2]\n\t"
        "addu  %[acc], %[acc], %[t1]\n\t"
        ".set pop"
        : [acc] "+r"(acc), [w] "+r"(w), [b] "+r"(b), [n] "+r"(n), [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2)
        :
        : "hi", "lo", "memory");
    return acc;
}

int main(void)
{
    uint32_t *box = (uint32_t *)DIFF_MAILBOX;
    uint32_t h = 1;
    *T2_TARGET = 2048;
    *T2_MODE = 0x0058u; /* reset at target, IRQ at target, repeated */
    *I_MASK = 1u << 6;
    __asm__ volatile("mtc0 %0, $12" : : "r"(0x401u));
    for (uint32_t round = 0; round < 24; ++round) {
        for (uint32_t i = 0; i < 256; ++i)
            s_words[i] = mix(i, round) + s_words[(i * 7u) & 255u];
        for (uint32_t i = 0; i < 64; ++i)
            s_halves[i] = (uint16_t)(s_words[i] >> (round & 15u));
        for (uint32_t i = 0; i < 128; ++i)
            s_bytes[i] = (uint8_t)(s_halves[i & 63u] + i);
        for (uint32_t i = 0; i < 16; ++i)
            store_unaligned(s_words, i * 5u + (round & 3u), h + i);
        emit(round * 3u + 1u);
        h = h * 31u + ((Fn)(void *)s_code)(h);
        h = h * 31u + mix(h, (uint32_t)(uintptr_t)0);
        h = h * 31u + ((uint32_t (*)(uint32_t, uint32_t))((uint32_t)(void *)mix | 0xA0000000u))(h, round);
        SCRATCH[round & 63u] = h;
        h += SCRATCH[(round * 5u) & 63u] + (*T2_COUNT & 0u);
        for (uint32_t i = 0; i < 128; ++i)
            h = h * 33u + s_bytes[i] + (uint32_t)(int8_t)s_bytes[127u - i] + s_halves[i & 63u];
        h += scoreboard_mix(s_words + (round & 7u), s_bytes + round, 32u);
    }
    __asm__ volatile("mtc0 %0, $12" : : "r"(0u));
    box[2] = h;
    box[3] = *(volatile uint32_t *)0x80000E00u;
    box[1] = 2;
    box[0] = DIFF_MAGIC;
    return 0;
}
