/* Control flow: recursion, a dense switch (a jump table through JR), function pointers (JALR),
 * loops with early exits, and small compute kernels. */
#include "diff_prog.h"

/* Runs small kernels in a fixed order and appends their results to out, 87 words in all. Most
   kernels are independent, but the function-pointer loop feeds each result into the next call, so
   one wrong operation also disturbs later words. */
static uint32_t fib(uint32_t n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

static uint32_t ackermann(uint32_t m, uint32_t n)
{
    if (m == 0)
        return n + 1;
    if (n == 0)
        return ackermann(m - 1, 1);
    return ackermann(m - 1, ackermann(m, n - 1));
}

static __attribute__((noinline)) uint32_t dense_switch(uint32_t x)
{
    switch (x) {
    case 0: return 11;
    case 1: return x * 3 + 1;
    case 2: return 0xFFFF;
    case 3: return x << 9;
    case 4: return 77;
    case 5: return x ^ 0x5555;
    case 6: return 1u << 31;
    case 7: return 123456;
    case 8: return x - 100;
    case 9: return 9999;
    case 10: return 42;
    default: return 0xDEAD;
    }
}

typedef uint32_t (*Op)(uint32_t, uint32_t);
static uint32_t op_add(uint32_t a, uint32_t b) { return a + b; }
static uint32_t op_mul(uint32_t a, uint32_t b) { return a * b; }
static uint32_t op_xor(uint32_t a, uint32_t b) { return a ^ (b << 3); }
/* Returns 0 for a zero divisor, which C leaves undefined. */
static uint32_t op_div(uint32_t a, uint32_t b) { return b ? a / b : 0; }
static Op s_ops[4] = {op_add, op_mul, op_xor, op_div};

static uint32_t crc32_bitwise(const uint8_t *p, int n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (int i = 0; i < n; ++i) {
        c ^= p[i];
        /* Negating the low bit gives an all-ones or all-zero mask, so the polynomial is applied
           without a branch. */
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

static void insertion_sort(int32_t *a, int n)
{
    for (int i = 1; i < n; ++i) {
        int32_t v = a[i];
        int j = i - 1;
        /* The index test must come first, or a value smaller than all before it would read a[-1]. */
        while (j >= 0 && a[j] > v) {
            a[j + 1] = a[j];
            --j;
        }
        a[j + 1] = v;
    }
}

int prog_run(uint32_t *out)
{
    int n = 0;
    for (uint32_t i = 0; i < 20; ++i)
        out[n++] = fib(DIFF_OPAQUE(i));
    out[n++] = ackermann(2, 3);
    /* The first argument is always 0, but the volatile read hides that from the compiler; the
       result is 6. */
    out[n++] = ackermann(DIFF_OPAQUE(n) & 0, 5);
    /* Values 11 to 13 lie past the last case and take the default. */
    for (uint32_t x = 0; x < 14; ++x)
        out[n++] = dense_switch(DIFF_OPAQUE(x));
    uint32_t acc = 1;
    for (uint32_t i = 0; i < 40; ++i) {
        Op f = s_ops[DIFF_OPAQUE(i) & 3u];
        /* The first four results are 1 + 3 = 4, 5 * 10 = 50, 52 ^ 136 = 188 and 191 / 24 = 7. */
        acc = f(acc + i, i * 7 + 3);
        out[n++] = acc;
    }
    static uint8_t data[300];
    for (int i = 0; i < 300; ++i)
        data[i] = (uint8_t)(i * 13 + (i >> 3));
    out[n++] = crc32_bitwise(data, 300);
    static int32_t arr[64];
    uint32_t seed = 12345;
    for (int i = 0; i < 64; ++i) {
        seed = seed * 1103515245u + 12345u;
        arr[i] = (int32_t)seed >> 7;
    }
    insertion_sort(arr, 64);
    for (int i = 0; i < 64; i += 7)
        out[n++] = (uint32_t)arr[i];
    return n;
}
