/* Differential guest programs: each is built for the host and cross-compiled for the guest, runs
 * prog_run(out) and returns how many result words it wrote. The guest build's main puts the words in
 * a RAM mailbox; the test compares them with the host build's. */
#ifndef VM_DIFF_PROG_H
#define VM_DIFF_PROG_H

#include <stdint.h>

#define DIFF_MAILBOX 0x80180000u   /* word 0: magic, word 1: count, then the results */
#define DIFF_MAGIC 0x600DF00Du
#define DIFF_MAX_RESULTS 4096

/* Keeps the compiler from folding computations over test inputs. */
#define DIFF_OPAQUE(x) (*(volatile __typeof__(x) *)&(x))

int prog_run(uint32_t *out);

#endif
