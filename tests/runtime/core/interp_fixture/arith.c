/* Integer arithmetic at edge values: add/sub wrap, shifts by register and constant, signed and
 * unsigned compares, multiply and divide with negative operands, byte/halfword sign extension and
 * unaligned words (LWL/LWR, SWL/SWR through packed structures). */
#include "diff_prog.h"

/* Feeds a fixed set of edge values through integer operations and memory accesses, and packs the
   results into words for comparison. The first loop crosses all 18 values with each other, giving
   324 pair hashes, and adds three single-operand words per value. The later loops write known
   bytes and read them back at other widths and alignments. Results go out in a fixed order through
   the running index n, and prog_run returns the total, 406 words. */
static const int32_t kVals[] = {0, 1, -1, 2, -2, 7, -7, 0x7FFFFFFF, (int32_t)0x80000000u, 0x12345678,
                                (int32_t)0x89ABCDEFu, 255, -256, 32767, -32768, 65536, 1000003, -999983};
#define NV ((int)(sizeof kVals / sizeof kVals[0]))

/* Packing puts word at offset 1, half at 5 and word2 at 8, for a size of 12, so each array element
   has the same misalignment. */
struct __attribute__((packed)) Unaligned {
    uint8_t pad;
    uint32_t word;
    uint16_t half;
    uint8_t pad2;
    uint32_t word2;
};

static uint8_t s_bytes[64];

int prog_run(uint32_t *out)
{
    int n = 0;
    for (int i = 0; i < NV; ++i) {
        for (int j = 0; j < NV; ++j) {
            int32_t a = DIFF_OPAQUE(kVals[i]);
            int32_t b = DIFF_OPAQUE(kVals[j]);
            uint32_t ua = (uint32_t)a, ub = (uint32_t)b;
            uint32_t h = ua + ub;
            h = h * 31u + (ua - ub);
            h = h * 31u + (ua ^ ub) + (ua & ub) + ~(ua | ub);
            /* Weights 1, 2, 4 and 8 give each compare its own bit: a = -1, b = 1 gives 1 + 0 + 4 +
               8 = 13. */
            h = h * 31u + (uint32_t)(a < b) + 2u * (uint32_t)(ua < ub) + 4u * (uint32_t)(a <= b) + 8u * (uint32_t)(ua >= ub);
            /* The mask keeps shift counts in 0..31, since C leaves larger ones undefined; -1
               shifts by 31 and 65536 by 0. */
            h = h * 31u + (ua << (ub & 31u)) + (ua >> (ub & 31u)) + (uint32_t)(a >> (ub & 31u));
            int64_t sp = (int64_t)a * (int64_t)b;
            uint64_t up = (uint64_t)ua * (uint64_t)ub;
            h = h * 31u + (uint32_t)sp + (uint32_t)((uint64_t)sp >> 32) + (uint32_t)up + (uint32_t)(up >> 32);
            /* Skips the two signed divisions C leaves undefined: by zero, and the minimum value by
               -1, whose quotient 2^31 does not fit. */
            if (b != 0 && !(a == (int32_t)0x80000000u && b == -1))
                h = h * 31u + (uint32_t)(a / b) + 3u * (uint32_t)(a % b);
            if (ub != 0)
                h = h * 31u + ua / ub + 5u * (ua % ub);
            out[n++] = h;
        }
        uint32_t ua = (uint32_t)DIFF_OPAQUE(kVals[i]);
        out[n++] = (ua << 1) ^ (ua << 7) ^ (ua >> 3) ^ (uint32_t)((int32_t)ua >> 13) ^ (ua << 31) ^ (uint32_t)((int32_t)ua >> 31);
        out[n++] = (uint32_t)(int32_t)(int8_t)ua + 7u * (uint32_t)(int32_t)(int16_t)ua + 13u * (uint32_t)(uint8_t)ua +
                   17u * (uint32_t)(uint16_t)ua;
        out[n++] = (uint32_t)((int32_t)ua < 100) + 2u * (uint32_t)(ua < 100u) + 4u * (uint32_t)((int32_t)ua < -5) +
                   8u * (uint32_t)(ua < 0xFFFFFFF0u);
    }
    /* Sign extension through memory: byte and halfword loads of every pattern. */
    for (int i = 0; i < 64; ++i)
        s_bytes[i] = (uint8_t)(i * 37 + 11);
    for (int i = 0; i < 60; i += 3) {
        volatile int8_t *sb = (volatile int8_t *)&s_bytes[i];
        /* Rounding down to even keeps the halfword aligned: i = 3 reads bytes 2 and 3. */
        volatile int16_t *sh = (volatile int16_t *)&s_bytes[i & ~1];
        volatile uint16_t *uh = (volatile uint16_t *)&s_bytes[i & ~1];
        out[n++] = (uint32_t)(int32_t)*sb ^ ((uint32_t)(int32_t)*sh << 1) ^ ((uint32_t)*uh << 3);
    }
    /* Unaligned words at every offset. */
    static struct Unaligned u[4];
    for (int k = 0; k < 4; ++k) {
        u[k].word = 0xA1B2C3D4u * (uint32_t)(k + 1);
        u[k].half = (uint16_t)(0x8001u + (uint16_t)k);
        u[k].word2 = u[k].word ^ 0x5A5A5A5Au;
    }
    for (int k = 0; k < 4; ++k) {
        volatile struct Unaligned *v = &u[k];
        out[n++] = v->word + (uint32_t)(int32_t)(int16_t)v->half + v->word2;
    }
    for (int off = 0; off < 4; ++off) {
        /* Zeroed bytes around the store expose stray writes. At offset 3 the word covers bytes 3
           to 6, so it reaches both hashes. */
        uint8_t buf[12] = {0};
        struct __attribute__((packed)) W { uint32_t w; };
        volatile struct W *p = (volatile struct W *)(buf + off);
        p->w = 0xDEADBEEFu ^ (uint32_t)off;
        uint32_t lo = 0, hi = 0;
        for (int i = 0; i < 6; ++i)
            lo = lo * 131u + buf[i];
        for (int i = 6; i < 12; ++i)
            hi = hi * 257u + buf[i];
        out[n++] = lo ^ hi ^ p->w;
    }
    return n;
}
