// threads: BIOS guest threads. ChangeThread is carried out on the host, either by the deterministic
// thread-control-block scheduler (default: save into the TCB, escape to the scheduler loop, which
// restores the target) or on host fibers (ucontext with mmap'd, guard-paged stacks). Owns the TCB
// save/restore routines, the 32 host-thread records and the scheduler choice. Main thread only; all
// fibers belong to it and exactly one runs at a time.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

constexpr uint32_t kTcbSize = 192;
constexpr uint32_t kTcbInUse = 0x4000;
constexpr uint32_t kTcbFree = 0x1000;

// ---- Kernel tables (process control block at 0x108, TCB array at 0x110 with its size at 0x114) --
// 1 when tcb lies in the TCB array on a 192-byte boundary.
int psx_sched_tcb_valid(CPUState *state, uint32_t tcb);
// The current TCB; 0 when the pointer at 0x108 is 0.
uint32_t psx_sched_current_tcb(CPUState *state);
// Writes the current-TCB word when the pointer at 0x108 is nonzero.
void psx_sched_set_current_tcb(CPUState *state, uint32_t tcb);
// Status word of a valid TCB, else 0.
uint32_t psx_tcb_state(CPUState *state, uint32_t tcb);

// ---- TCB context --------------------------------------------------------------------------------
// Saves r1..r31 (not k0), the resume pc, HI, LO, SR (interrupt stack pushed) and Cause. A sentinel
// resume pc is fatal.
void psx_save_context_to_tcb(CPUState *state, uint32_t tcb, uint32_t resume_pc);
void psx_sched_save_context(CPUState *state, uint32_t tcb, uint32_t resume_pc);
// Restores the context saved above (SR popped, k0 = resume pc) and returns the resume pc. A
// sentinel resume pc is fatal.
uint32_t psx_restore_context_from_tcb(CPUState *state, uint32_t tcb);

// One save or restore.
struct PsxThreadCtxRecord {
    uint32_t seq, frame, kind, tcb, resume_pc, sp, ra, sr, epc; // kind 0 save, 1 restore
};
constexpr uint32_t kThreadCtxRingSize = 256;
extern PsxThreadCtxRecord g_thread_ctx_ring[kThreadCtxRingSize];
extern uint64_t g_thread_ctx_ring_seq;

// ---- Scheduler choice ---------------------------------------------------------------------------
void psx_hle_scheduler_set_default(int32_t flag);
// PSX_HLE_SCHEDULER (read once): non-empty selects the TCB scheduler unless it begins with "0";
// unset or empty takes the default.
int32_t psx_hle_scheduler_enabled();
// "HLE (deterministic TCB)" or "LLE (host fibers)".
const char *psx_hle_scheduler_name();

// ChangeThread (a0 = 3, target TCB in a1). Returns 0 or 1 as psx_syscall does, or -1 when the
// switch cannot be carried out (the caller runs the fallback). May not return (TCB escape).
int32_t psx_change_thread(CPUState *state);

// ---- Host fibers --------------------------------------------------------------------------------
using PsxFiber = void *;
using PsxFiberStart = void (*)(void *param);
// Converts the running thread to the main fiber the first time; returns the current fiber.
PsxFiber psx_fiber_convert_thread();
PsxFiber psx_fiber_current();
// A fiber with its own mmap'd stack (guard page below it); null on failure.
PsxFiber psx_fiber_create(uint64_t stack_bytes, PsxFiberStart start, void *param);
void psx_fiber_switch(PsxFiber fiber);
// Nothing for null, the main fiber or the running fiber.
void psx_fiber_destroy(PsxFiber fiber);
// 1 while a fiber other than the main one runs.
int psx_fiber_on_guest_thread();
// Stack bounds of the running fiber ([lo, hi)); both 0 on the main fiber.
struct PsxFiberStackBounds {
    uintptr_t lo;
    uintptr_t hi;
};
PsxFiberStackBounds psx_fiber_stack_bounds();
// Hands a scheduler escape to the main fiber (never jumps across fiber stacks).
[[noreturn]] void psx_fiber_forward_sched_escape();
// PSX_FIBER_STACK_KB (read once): default 1024; a non-empty value is taken when >= 257, else 256.
uint32_t psx_fiber_stack_kb();

struct PsxHostThread;
PsxHostThread *psx_find_host_thread(uint32_t tcb);
// The first free record, zeroed and active; a full table is fatal.
PsxHostThread *psx_alloc_host_thread();
void psx_thread_fiber_entry(void *record);

// Clean slate: host-thread records, fibers (destroyed), ring, cached switches.
void psx_threads_reset();
