/* Guest test program: prints a line, then stops making progress for good: interrupts off and a loop
 * that never ends, as a game wedged on a lost event would. */
#include "guest/lib/bios.h"
#include "guest/lib/hw.h"
#include "mbox.h"

int main(void)
{
    mbox_begin();
    printf("test program: hanging now\n");
    EnterCriticalSection();
    for (;;) {
    }
    return 0;
}
