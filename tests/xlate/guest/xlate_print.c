/* Guest test program: hands Shift-JIS strings to the BIOS printf (one per call, then two in one
 * call, then three, so that the last one is in a3), one the tables do not know, and prints a fixed
 * label after enough calls for the label pass to have run. Every string is こんにちは-style Japanese
 * in Shift-JIS bytes. */
#include "mbox.h"

/* The two BIOS calls used, from guest/lib/bios_calls.S (declared here: the translation tests stand
 * below the guest folder's headers). */
int printf(const char *fmt, ...);
int bios_rand(void);

#define LABEL ((volatile char *)0x80180000u)

static const char hello[] = "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd"; /* こんにちは */
static const char bye[] = "\x82\xb3\x82\xe6\x82\xa4\x82\xc8\x82\xe7";   /* さようなら */
static const char other[] = "\x82\xa0\x82\xa2\x82\xa4";                 /* あいう */
static const char label[] = "\x83\x89\x83\x78\x83\x8b";                 /* ラベル */

int main(void)
{
    mbox_begin();
    printf("one:%s\n", hello);
    printf("two:%s|%s\n", hello, bye);
    printf("three:%s|%s|%s\n", bye, other, hello);
    printf("untranslated:%s\n", other);
    for (unsigned i = 0; i < sizeof label; i++)
        LABEL[i] = label[i];
    /* More than 512 calls, so the label pass runs at least once after the label is in place. */
    int sum = 0;
    for (int i = 0; i < 1100; i++)
        sum += bios_rand() & 1;
    CHECK(sum > 0);
    printf("label:%s\n", (const char *)LABEL);
    mbox_end();
    return 0;
}
