// parity_trace: the parity and device trace rings, for comparing two runs of the same game. Fixed
// static rings (never allocating while recording), off until armed; the parity ring freezes when
// a dispatch reaches the trigger target. Diagnostic only; main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/machine.h"

struct ParityTraceEvent {
    uint64_t seq;
    uint32_t frame;   // host frame number (s_frame_count)
    uint32_t kind;    // 0 dispatch, 1 changethread, 2 rfe, 3 yield, 4 save, 5 restore, 6 trigger
    uint64_t cycle;   // guest cycle count
    uint32_t cur_tcb; // the current thread control block
    uint32_t pc, ra, sp;
    uint32_t epc, state; // the watched TCB's words at its EPC and state offsets
    uint32_t target;
    uint32_t w[6];     // the watched words now
    uint32_t wwpc[6];  // per watched word: pc of its last store
    uint64_t wwcy[6];  // guest cycle of its last store
    uint32_t wwf[6];   // host frame of its last store
    uint32_t wwt[6];   // current TCB at its last store
};

struct DeviceTraceEvent {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame;
    uint32_t srcn;   // 0..10: vblank, gpu, cdrom, dma, timer0, timer1, timer2, sio0, sio1, spu, pio
    uint32_t detail;
    uint32_t reserved;
};

constexpr uint32_t kParityRingEvents = 131072;
constexpr uint32_t kDeviceRingEvents = 1048576;

int32_t parity_trace_is_armed();
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target, ParityReadFn reader,
                         CPUState *state);
// Called by the bus for every RAM store (physical address, size in bytes, storing pc).
void parity_trace_note_write(uint32_t addr, uint32_t size, uint32_t pc);
// A read of a watched word (read ring).
void parity_trace_note_read(uint32_t addr, uint32_t value, uint32_t pc);
// The filter: watched TCB (0 any), trigger target (0 none), offsets of EPC and state in a TCB,
// up to 6 watched guest addresses (count clamped to 0..6). Clears the last-store records.
void parity_trace_config(uint32_t tcb, uint32_t trigger, uint32_t epc_offset, uint32_t state_offset,
                         const uint32_t *watch, int count);
void parity_trace_arm(int on);
// Counters to 0, unfrozen, both rings and the last-store records cleared.
void parity_trace_reset();
int32_t parity_trace_is_frozen();
uint64_t parity_trace_total();
uint64_t parity_trace_reads_total();
const char *parity_kind_str(uint32_t kind);
// The newest events, oldest first, at most capacity; the count.
uint32_t parity_trace_get(ParityTraceEvent *out, uint32_t capacity);
uint32_t parity_trace_reads_get(ParityTraceEvent *out, uint32_t capacity);

void device_trace_note(uint32_t source, uint32_t detail);
void device_trace_arm(int on);
void device_trace_reset();
int32_t device_trace_is_armed();
uint64_t device_trace_total();
const char *device_source_str(uint32_t source);
uint32_t device_trace_get(DeviceTraceEvent *out, uint32_t capacity);
