/* Guest program the toolchain tests build: code, read-only and initialised data, BSS, and a
   zero-initialised local that makes GCC call memset. */
struct record {
    int words[256];
};

int seed = 0x1234;
const char banner[] = "velmorath guest fixture";
static struct record table[4];
struct record scratch;

static int mix(int a, int b)
{
    return (a << 3) ^ (b >> 1) ^ 0x5A5A;
}

int main(void)
{
    struct record local = {{0}};
    int acc = seed;
    for (int i = 0; i < 4; i++) {
        table[i].words[i] = mix(acc, i);
        acc += table[i].words[i] + banner[i];
    }
    local.words[acc & 255] = acc;
    scratch = local;
    return acc + table[acc & 3].words[0];
}
