/* Compute-bound guest program for the interpreter benchmark: table CRC-32 over a buffer, a shell sort
 * of pseudo-random words and a 16x16 integer matrix multiply, repeated. Returns a checksum in v0. */
#include <stdint.h>

static uint32_t s_crc_table[256];
static uint8_t s_buf[4096];
static int32_t s_sort[512];
static int32_t s_a[16][16], s_b[16][16], s_c[16][16];

static void crc_init(void)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        s_crc_table[i] = c;
    }
}

static uint32_t crc32(const uint8_t *p, int n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (int i = 0; i < n; ++i)
        c = s_crc_table[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
    return ~c;
}

static void shell_sort(int32_t *a, int n)
{
    for (int gap = n / 2; gap > 0; gap /= 2) {
        for (int i = gap; i < n; ++i) {
            int32_t v = a[i];
            int j = i;
            while (j >= gap && a[j - gap] > v) {
                a[j] = a[j - gap];
                j -= gap;
            }
            a[j] = v;
        }
    }
}

static void matmul(void)
{
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) {
            int32_t sum = 0;
            for (int k = 0; k < 16; ++k)
                sum += s_a[i][k] * s_b[k][j];
            s_c[i][j] = sum;
        }
}

int main(void)
{
    uint32_t seed = 1;
    uint32_t check = 0;
    crc_init();
    for (int round = 0; round < 8; ++round) {
        for (int i = 0; i < 4096; ++i) {
            seed = seed * 1664525u + 1013904223u;
            s_buf[i] = (uint8_t)(seed >> 24);
        }
        check ^= crc32(s_buf, 4096);
        for (int i = 0; i < 512; ++i) {
            seed = seed * 1664525u + 1013904223u;
            s_sort[i] = (int32_t)seed;
        }
        shell_sort(s_sort, 512);
        check += (uint32_t)s_sort[round * 17];
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 16; ++j) {
                s_a[i][j] = (int32_t)((uint32_t)(i * 31 + j + round) * 2654435761u) >> 20;
                s_b[i][j] = (int32_t)((uint32_t)(j * 17 + i + round) * 40503u) >> 8;
            }
        matmul();
        check = check * 31u + (uint32_t)s_c[round][15 - round];
    }
    return (int)check;
}
