// scheduler: the main loop of the emulated machine and its escape point. Each turn dispatches the
// current guest thread's pc; a thread switch, a resume at a saved pc, the end of the program, a
// return to the lobby or a fatal condition jumps back to the escape point with its code. Also holds
// the switch ring, the bail ledger, the return-address tripwire and trap_crash. Main thread only,
// and the escape point belongs to the main fiber.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "runtime/core/psx_abi.h"

enum PsxSchedEscapeCode : int32_t {
    kSchedRun = 0,
    kSchedThreadSwitch = 1,
    kSchedResumeAt = 2,
    kSchedProgramEnded = 3,
    kSchedReturnToLobby = 4,
    kSchedStructuredFatal = 5,
};

// Written before every jump to the escape point.
struct PsxSchedEscape {
    int32_t code;        // PsxSchedEscapeCode
    uint32_t target_tcb; // TCB switched to (code 1; informative)
    uint32_t resume_pc;  // pc to resume at (code 2)
};

// One thread switch (nine words).
struct PsxSchedSwitchRecord {
    uint32_t seq;
    uint32_t frame;
    uint32_t kind; // 1 = switch
    uint32_t from_tcb;
    uint32_t to_tcb;
    uint32_t zero;
    uint32_t pc;
    uint32_t ra;
    uint32_t sp;
};

constexpr uint32_t kSchedEscapeRingSize = 256;

extern PsxSchedEscape g_sched_escape;
extern jmp_buf g_scheduler_jmpbuf;
extern uint8_t g_in_scheduler_run;
extern uint32_t g_sched_return_tcb;       // TCB to return to when dispatched code returns at top level
extern int32_t g_sched_top_level_resume;  // a savestate resume is in effect
extern uint8_t g_sched_restore_edge_check; // the next resume checks interrupts at its pc first
extern int32_t g_return_to_lobby_req;
extern uint64_t g_sched_escape_seq;
extern PsxSchedSwitchRecord g_sched_escape_ring[kSchedEscapeRingSize];

// The loop; returns when the program ends (code 3) or on a lobby request (code 4). A structured
// fatal escape (code 5) or a non-dispatchable TCB resume pc stops through psx_fatal_halt.
void psx_scheduler_run(CPUState *state);
// Jumps to the escape point with the given record. Outside the loop it stops through
// psx_fatal_halt, since there is no frame to return to. From a guest thread fiber the jump is
// handed to the main fiber first.
[[noreturn]] void psx_sched_escape(int32_t code, uint32_t target_tcb, uint32_t resume_pc);
// Resume at pc from the top level (savestate load, rewind); 0 or the sentinel is fatal.
[[noreturn]] void psx_scheduler_resume_at(uint32_t pc);
int32_t psx_scheduler_top_level_resume_active();
void psx_scheduler_top_level_resume_clear();
void psx_request_return_to_lobby();
int32_t psx_return_to_lobby_requested();
void psx_clear_return_to_lobby();
// Appends a thread switch to g_sched_escape_ring.
void psx_sched_note_switch(CPUState *state, uint32_t from_tcb, uint32_t to_tcb);
// Writes text and a line break to "psx_crash.txt" (truncated), then psx_fatal_halt(text).
[[noreturn]] void trap_crash(const char *text);

// ---- Bail ledger and return-address tripwire ---------------------------------------------------
void psx_bail_record(uint32_t expected_ra, uint32_t expected_sp, uint32_t found_ra, uint32_t found_sp);
// The slot with the highest count (earlier slot on a tie); any output may be null; zeros when empty.
void psx_bail_ledger_top(uint32_t *expected_ra, uint32_t *found_ra, uint32_t *expected_sp, uint32_t *found_sp,
                         uint64_t *count, uint32_t *unique);
// Latches the first time ra becomes 1.
void psx_ra_tripwire(CPUState *state, uint32_t previous_ra, uint32_t pc, uint32_t site);
struct PsxRaTripwire {
    uint8_t latched;
    uint32_t site, pc, prev_ra, frame, in_exc, sp;
};
PsxRaTripwire psx_ra_tripwire_get();
struct PsxBailFirst {
    uint8_t latched;
    uint32_t site_ra, wild_pc, site_sp, guest_sp, frame, in_exc;
};
PsxBailFirst psx_bail_first_get();

// Clean slate: loop state, rings, ledger and tripwire.
void psx_scheduler_reset();
