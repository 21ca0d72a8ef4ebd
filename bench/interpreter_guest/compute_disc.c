/* The interpreter benchmark's compute kernel as a game on a disc: the BIOS boots it, it runs the
 * kernel's whole program (CRC-32, shell sort, matrix multiply) again and again, says on the TTY when
 * it starts and after each batch of runs, and returns after the last batch, which ends the run. A
 * harness reads the TTY lines and the program's CPU time between the first and the last. */
#include "guest/lib/bios.h"

#define main compute_main
#include "compute.c"
#undef main

/* 50 runs take about half a second on the interpreter; 16 batches make a run of several seconds. */
#ifndef RUNS_PER_BATCH
#define RUNS_PER_BATCH 50
#endif
#ifndef BATCHES
#define BATCHES 16
#endif

int main(void)
{
    uint32_t check = 0;
    printf("compute: start\n");
    for (int batch = 1; batch <= BATCHES; ++batch) {
        for (int i = 0; i < RUNS_PER_BATCH; ++i)
            check = check * 31u + (uint32_t)compute_main();
        printf("compute: runs=%d check=%08x\n", batch * RUNS_PER_BATCH, (unsigned)check);
    }
    return 0;
}
