/* Guest test program: the A0 string, memory and text calls, FlushCache, _96_remove and the report of
 * a call the kernel does not offer. Expected values follow the C library's definitions (printf's
 * "-" after the width: the flag given before it). */
#include "guest/lib/bios.h"
#include "mbox.h"

/* Runs the kernel's string, memory, conversion, random-number, jump and print calls one after
   another and records each outcome through CHECK in the mailbox. A failed check does not stop the
   run, so later ones still execute. Many steps reuse the bytes an earlier step left in the same
   buffer, so their order matters. The comparison helper here is local, so the text checks do not
   rest on the strcmp under test. */
static int streq(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

static BiosJmpBuf jb;
/* Volatile, so the value stored before the jump is really read back from memory afterwards. */
static volatile int jumped;

static void jump_back(void) { bios_longjmp(&jb, 7); }

int main(void)
{
    mbox_begin();
    char buf[64];

    CHECK(bios_strlen("hello") == 5);
    CHECK(bios_strlen("") == 0);
    CHECK(bios_strcmp("abc", "abd") < 0);
    CHECK(bios_strcmp("abd", "abc") > 0);
    CHECK(bios_strcmp("abc", "abc") == 0);
    CHECK(bios_strncmp("abcx", "abcy", 3) == 0);
    CHECK(bios_strncmp("abcx", "abcy", 4) < 0);
    CHECK(bios_strcpy(buf, "copy") == buf && streq(buf, "copy"));
    CHECK(bios_strcat(buf, "+cat") == buf && streq(buf, "copy+cat"));
    bios_strncat(buf, "12345", 2);
    CHECK(streq(buf, "copy+cat12"));
    bios_memset(buf, 'z', 8);
    /* Copying "ab" with a count of 4 must pad with two zeros and stop there, leaving the fifth 'z'
       from the fill. */
    bios_strncpy(buf, "ab", 4);
    CHECK(buf[0] == 'a' && buf[1] == 'b' && buf[2] == 0 && buf[3] == 0 && buf[4] == 'z');
    const char *s = "a,b;c";
    CHECK(bios_strchr(s, ',') == s + 1);
    CHECK(bios_strchr(s, 'x') == 0);
    const char *t = "abcabc";
    CHECK(bios_strrchr(t, 'b') == t + 4);
    CHECK(bios_strpbrk(s, ";,") == s + 1);
    CHECK(bios_strspn("aabbc", "ab") == 4);
    CHECK(bios_strcspn("hello, world", ", ") == 5);
    CHECK(bios_strstr("find the needle", "needle") != 0 && streq(bios_strstr("find the needle", "needle"), "needle"));
    CHECK(bios_strstr("abc", "abd") == 0);
    bios_strcpy(buf, "one two  three");
    /* strtok cuts the string in place, hence the writable copy; the double space must not yield an
       empty token. */
    char *tok1 = bios_strtok(buf, " ");
    char *tok2 = bios_strtok(0, " ");
    char *tok3 = bios_strtok(0, " ");
    char *tok4 = bios_strtok(0, " ");
    CHECK(tok1 && streq(tok1, "one") && tok2 && streq(tok2, "two") && tok3 && streq(tok3, "three") && tok4 == 0);
    CHECK(bios_toupper('q') == 'Q' && bios_toupper('Q') == 'Q' && bios_toupper('1') == '1');
    CHECK(bios_tolower('Q') == 'q' && bios_tolower('q') == 'q');

    char m1[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    char m2[8];
    CHECK(bios_memcpy(m2, m1, 8) == m2 && bios_memcmp(m1, m2, 8) == 0);
    m2[5] = 0;
    CHECK(bios_memcmp(m1, m2, 8) > 0);
    CHECK(bios_memchr(m1, 4, 8) == m1 + 3);
    CHECK(bios_memchr(m1, 9, 8) == 0);
    /* The ranges overlap by five bytes: a plain forward copy would smear the first 1 through all
       of them. */
    bios_memmove(m1 + 1, m1, 6);
    CHECK(m1[0] == 1 && m1[1] == 1 && m1[2] == 2 && m1[6] == 6 && m1[7] == 8);
    /* bcopy takes the source first, the reverse of memcpy. */
    bios_bcopy(m2, m1, 4);
    CHECK(m1[0] == 1 && m1[1] == 2 && m1[2] == 3 && m1[3] == 4);
    CHECK(bios_bcmp(m1, m2, 4) == 0);
    bios_bzero(m1, 3);
    CHECK(m1[0] == 0 && m1[2] == 0 && m1[3] == 4);

    CHECK(bios_abs(-42) == 42 && bios_abs(42) == 42);
    /* "0x1F" must give 31, where the standard C atoi would stop at the x and give 0. */
    CHECK(bios_atoi("  -123x") == -123 && bios_atoi("0x1F") == 31 && bios_atoi("+7") == 7);

    /* rand: x = x * 0x41C64E6D + 0x3039, (x >> 16) & 0x7FFF, from the seed given. */
    bios_srand(1);
    uint32_t x = 1;
    int rand_ok = 1;
    for (int i = 0; i < 4; i++) {
        /* Wraps modulo 2^32; from seed 1 the first x is 0x41C67EA6, so the first draw is 0x41C6. */
        x = x * 0x41C64E6Du + 0x3039u;
        rand_ok &= bios_rand() == (int)((x >> 16) & 0x7FFF);
    }
    CHECK(rand_ok);

    jumped = 0;
    /* Returns twice: 0 at first, then 7 from the longjmp, which skips the branch. */
    int r = bios_setjmp(&jb);
    if (r == 0) {
        jumped = 1;
        jump_back();
    }
    CHECK(jumped == 1 && r == 7);

    /* FlushCache must leave RAM alone (the kernel's vectors live in the lines it clears). */
    const uint32_t vec0 = *(volatile uint32_t *)0x80000080;
    const uint32_t a0 = *(volatile uint32_t *)0x800000A0;
    FlushCache();
    CHECK(*(volatile uint32_t *)0x80000080 == vec0 && *(volatile uint32_t *)0x800000A0 == a0);
    /* Keeps the comparison above from passing on blank memory. */
    CHECK(vec0 != 0);

    _96_remove();
    CHECK(bios_call_a0(0x00) == 0);

    putchar('P');
    putchar('\n');
    puts("puts line");
    const int n = printf("printf %d|%5d|%-4d|%04d|%u|%x|%X|%#x|%c|%s|%.2s|%%|%i\n", -42, 17, 3, 9, 4000000000u,
                         0xbeef, 0xBEEF, 0x10, 'k', "str", "trim", 5);
    /* The count includes the newline; "%.2s" contributes only "tr". */
    CHECK(n == 66);
    /* "-" after the width, as the console's printf takes it. */
    const int m = printf("after width [%2-d|%5-s|%08-x|%3-c|%*-d|%4-i|%+4-d]\n", 5, "ab", 0xbeef, 'k', 4, 7, -3, 9);
    CHECK(m == 51);

    mbox_end();
    return 0;
}
