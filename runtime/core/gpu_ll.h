// gpu_ll: the GPU linked-list DMA walker (channel 2, sync mode 2): follows an ordering table in
// guest memory at one cycle per word through a table of six operations, and holds the CPU while a
// walk the game started runs. Owns the walker record, its statistics and the hold diagnostics.
// Main thread only.
#pragma once

#include <cstdint>

// The walker record; it is part of the DMA snapshot.
struct GpuLinkedList {
    uint8_t active;     // a walk is in progress
    uint8_t phase;      // 1 read header, 2 begin node, 3 send words; 0 idle
    uint8_t accepted;   // the current node's words are sent
    uint8_t aborted;    // stopped at the node limit or in an invalid phase
    uint32_t start;     // first node
    uint32_t node;      // current node (resolved)
    uint32_t next;      // link of the current header (24 bits)
    uint32_t count;     // payload words of the current node
    uint32_t index;     // payload words already handled
    uint32_t countdown; // cycles still owed before the next step
    uint32_t nodes;     // headers read in this walk
    uint32_t limit;     // maximum headers per walk
    uint32_t steps;     // headers plus payload words handled
    uint32_t empty;     // nodes without payload, from 0xFFFFFFFF
};

constexpr uint32_t kGpuLlNodeLimit = 0x40000;

// The walker's view of memory and the GPU; every entry but read_word may be null.
struct GpuLlOps {
    uint32_t (*resolve_address)(void *ctx, uint32_t addr);
    uint32_t (*read_word)(void *ctx, uint32_t addr);
    void (*observe_header)(void *ctx, uint32_t addr, uint32_t header);
    int (*begin_node)(void *ctx, uint32_t addr, uint32_t count); // nonzero: send the node's words
    void (*emit_word)(void *ctx, uint32_t addr, uint32_t word);
    void (*complete)(void *ctx, int aborted);
};

// Clears the record and starts a walk at addr with a header limit.
void dma_gpu_ll_start(GpuLinkedList *w, uint32_t addr, uint32_t limit);
// Clears the whole record.
void dma_gpu_ll_cancel(GpuLinkedList *w);
// 0xFFFFFFFF when idle, else the cycles to the next step (at least 1).
uint32_t dma_gpu_ll_cycles_to_event(const GpuLinkedList *w);
// Runs the walker for cycles: a node of k payload words costs k + 1 cycles, an empty node 1.
// Nothing without ops or ops->read_word, for 0 cycles or an idle walk.
void dma_gpu_ll_advance(GpuLinkedList *w, uint32_t cycles, const GpuLlOps *ops, void *ctx);
// Runs the walker step by step while its next step falls within budget cycles; before each step
// *clock moves on to the step's cycle and *node takes the node the step starts at, so that a step
// sees what a call of dma_gpu_ll_advance with that step's cycles would. Returns the steps run.
uint32_t dma_gpu_ll_run(GpuLinkedList *w, uint32_t budget, uint64_t *clock, uint32_t *node, const GpuLlOps *ops,
                        void *ctx);

// The operations that connect the walker to the bus, the widescreen layer, the GPU and channel 2.
uint32_t gpu_ll_resolve_address(void *ctx, uint32_t addr);
uint32_t gpu_ll_read_word(void *ctx, uint32_t addr);
void gpu_ll_observe_header(void *ctx, uint32_t addr, uint32_t header);
int gpu_ll_begin_node(void *ctx, uint32_t addr, uint32_t count);
void gpu_ll_emit_word(void *ctx, uint32_t addr, uint32_t word);
// Ends channel 2's walk: statistics, MADR (0xFFFFFF, or the node reached when aborted), completion.
void gpu_ll_complete(void *ctx, int aborted);
extern const GpuLlOps gpu_ll_ops;

// 1 while channel 2's walk is active.
int dma_gpu_linked_list_active();

struct GpuOtCancelRecord {
    uint32_t store_pc;
    uint32_t chcr;
    uint32_t nodes;
    uint32_t steps;
    uint32_t cycles; // capped at 0xFFFFFFFF
    uint32_t polls;  // CHCR reads during the walk
};

struct GpuOtStats {
    uint64_t walks_started;
    uint64_t starts_while_running;
    uint64_t walks_completed;
    uint64_t walks_cancelled;
    uint32_t last_nodes, max_nodes;
    uint32_t last_steps, max_steps;
    uint64_t last_cycles, max_cycles;
    uint32_t walk_active;   // filled in by the getter
    uint64_t chcr_reads;
    uint64_t chcr_reads_during_walk;
    uint32_t initiator_pc;  // filled in by the getter
    uint32_t cancel_records; // written so far; slot = count & 7
    GpuOtCancelRecord cancels[8];
};
void dma_debug_get_gpu_ot_stats(GpuOtStats *out);

// One CPU hold while a walk ran.
struct GpuHoldRecord {
    uint64_t hold;
    uint64_t start_cycle;
    uint32_t cycles;
    uint32_t steps;
    uint32_t iterations;
    uint32_t micros; // capped at 0xFFFFFFFF
    uint32_t frame;
    uint32_t store_pc;
    uint32_t madr;
    uint8_t in_exception;
    uint8_t still_active;
};
constexpr uint32_t kGpuHoldRingSize = 4096;
// Totals in order: holds, cycles held, host microseconds, node steps, loop iterations, holds inside
// exception delivery, their cycles and microseconds.
struct GpuHoldStats {
    uint64_t v[8];
};
// Copies the totals and hands out the ring (slot = hold number & 0xFFF); either may be null.
void dma_debug_get_gpu_hold(GpuHoldStats *stats, const GpuHoldRecord **ring);

// Clean slate for tests and tools: statistics and hold diagnostics zeroed, walker idle.
void gpu_ll_reset();
