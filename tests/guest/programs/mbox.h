/* mbox: the result mailbox of the guest test programs, at a fixed RAM address the host test reads:
 * how many checks ran, how many failed and on which source lines, and a few values to report. */
#ifndef VM_TEST_MBOX_H
#define VM_TEST_MBOX_H

#include <stdint.h>

#define MBOX_ADDR 0x801E0000u
#define MBOX_MAGIC 0x584F424Du /* "MBOX" */
#define MBOX_DONE 0x454E4F44u  /* "DONE" */
#define MBOX_MAX_FAILED 16
#define MBOX_VALUES 16

typedef struct Mbox {
    uint32_t magic;
    uint32_t state;    /* MBOX_DONE when the program reached its end */
    uint32_t checks;
    uint32_t failures;
    uint32_t failed_line[MBOX_MAX_FAILED];
    uint32_t value[MBOX_VALUES];
} Mbox;

#ifndef __cplusplus
#define MBOX ((volatile Mbox *)MBOX_ADDR)

static inline void mbox_begin(void)
{
    volatile uint32_t *w = (volatile uint32_t *)MBOX_ADDR;
    for (unsigned i = 0; i < sizeof(Mbox) / 4; i++)
        w[i] = 0;
    MBOX->magic = MBOX_MAGIC;
}

static inline void mbox_check(int ok, uint32_t line)
{
    MBOX->checks++;
    if (ok)
        return;
    if (MBOX->failures < MBOX_MAX_FAILED)
        MBOX->failed_line[MBOX->failures] = line;
    MBOX->failures++;
}

#define CHECK(cond) mbox_check((cond) ? 1 : 0, __LINE__)

static inline void mbox_end(void) { MBOX->state = MBOX_DONE; }
#endif

#endif
