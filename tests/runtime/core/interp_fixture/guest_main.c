/* Guest side of a differential program: results go to the RAM mailbox. */
#include "diff_prog.h"

int main(void)
{
    uint32_t *box = (uint32_t *)DIFF_MAILBOX;
    const int n = prog_run(box + 2);
    box[1] = (uint32_t)n;
    box[0] = DIFF_MAGIC;
    return n;
}
