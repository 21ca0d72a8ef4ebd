/* Ordinary compiled C for the decoder's agreement test: the shapes the compiler emits
   for arithmetic, compares, loads and stores of every width, unaligned accesses, loops,
   switch tables, direct and indirect calls. */
struct __attribute__((packed)) unaligned_rec {
  char tag;
  /* Packing drops the padding after the one-byte tag, so this int sits at offset 1 and the
     compiler can't assume a word-aligned address for it. */
  int value;
};

int g_words[16];
short g_halves[16];
signed char g_bytes[16];
unsigned char g_ubytes[16];
unsigned short g_uhalves[16];
/* Being volatile, the pointer has to be read afresh for each call, which keeps that call indirect. */
int (*volatile g_callback)(int);

extern int external_call(int);

int alu(int a, int b) { return ((a + b) ^ (a - b)) | (a & ~b) | (a + 1234) | (b ^ 0x5a5a); }

unsigned shifts(unsigned a, int s) { return (a << s) | (a >> 3) | (unsigned)((int)a >> s) | (a >> (s & 7)); }

int muldiv(int a, int b) { return a * b + a / b + a % b; }

unsigned umuldiv(unsigned a, unsigned b) { return a * b + a / b + a % b; }

long long wide_mul(long long a, long long b) { return a * b; }

int compares(int a, int b) {
  return (a < b) + ((unsigned)a < (unsigned)b) + (a < 100) + ((unsigned)a < 100u) + (a == b);
}

int loads(int i) { return g_words[i] + g_halves[i] + g_bytes[i] + g_ubytes[i] + g_uhalves[i]; }

void stores(int i, int v) {
  g_words[i] = v;
  g_halves[i] = (short)v;
  g_bytes[i] = (signed char)v;
}

int unaligned_load(const struct unaligned_rec *p) { return p->value; }

void unaligned_store(struct unaligned_rec *p, int v) { p->value = v; }

/* Steps down by three: n = 7 adds 7, 4 and 1, leaves n at -2 and returns 12; n = 3 ends at 0, so
   its sum of 3 is doubled to 6; n = -6 skips the loop and returns -7. */
int loops(int n) {
  int sum = 0;
  while (n > 0) {
    sum += n;
    n -= 3;
  }
  if (n < -5)
    sum -= 7;
  if (n >= 0)
    sum <<= 1;
  return sum;
}

/* Cases 0 to 7 run without gaps, which suits a jump table. */
int dispatch(int op, int x) {
  switch (op) {
    case 0: return x + 1;
    case 1: return x * 3;
    case 2: return x - 9;
    case 3: return x ^ 77;
    case 4: return external_call(x);
    case 5: return x << 4;
    case 6: return x >> 2;
    case 7: return ~x;
    default: return 0;
  }
}

int calls(int a) { return external_call(a) + g_callback(a) + alu(a, 1); }
