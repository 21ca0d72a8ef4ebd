// freeze_heartbeat: the freeze watchdog. A thread wakes every 100 ms, samples the emulator's
// progress counters into a ring of 64, rewrites psx_freeze_heartbeat.json whole (temporary name and
// rename) and, when the samples show a wedge, writes a freeze dump with the emulator thread's host
// stack under a policy that keeps the files few.
// The watchdog thread owns the ring, the policy and the buffers; other threads only start it,
// pause it and ask for the fatal dump.
#pragma once

#include <cstddef>
#include <cstdint>

// Starts the watchdog for the named backend (at most 31 characters kept; null or empty keeps
// "psx-runtime") on the emulator (calling) thread. Does nothing once started.
void freeze_heartbeat_start(const char *backend);
// Notes the emulator (calling) thread as the host sampler's target and the program's load address;
// the sampler itself runs only while armed ("host_sampler"). Once; later calls do nothing.
void host_sampler_start();
// Writes the dump of kind "fatal" once per run; later calls return at once.
void freeze_heartbeat_fatal_dump(const char *reason);
// Before the start: the watchdog gets no thread, and each freeze_heartbeat_step_for_test call (from
// any one thread) is one of its wake-ups, so a test decides when the samples are taken (tests).
void freeze_heartbeat_drive_for_test();
void freeze_heartbeat_step_for_test();
// Tests: hook runs inside each heartbeat write, with the temporary open (null: none).
void freeze_heartbeat_set_write_hook_for_test(void (*hook)());

// Wedge kinds.
enum FreezeKind {
    kFreezeHealthy = 0,
    kFreezeHard = 1,
    kFreezeReentryStorm = 2,
    kFreezeSlowFrames = 3,
    kFreezeFatal = 4,
    kFreezeSpin = 5,
};
const char *freeze_kind_name(int kind);

// One sample of the emulator's progress.
struct FreezeSample {
    uint64_t frame, cycle, exc_re, dirty_insns;
    uint32_t cur_fn, store_pc, i_stat;
    uint16_t sio_stat, sio_ctrl;
    uint8_t in_exc, mc_max;
    int64_t wall;
    uint64_t tcp_ms;
    uint16_t t1_count;
    uint64_t t1_irq_fired;
    uint64_t irq_taken;       // interrupts the guest took
    uint8_t interpreted_only; // no translated text: the interpreter runs every guest instruction
};
// The kind shown by now against then (19 samples earlier); mdec_active(frames) says whether the
// MDEC worked within the last frames frames. With the same function and last store at both, the
// guest still progresses when the interpreter ran instructions (translated text: overlay code) or,
// when it runs every instruction (a spinning loop too), when the guest took an interrupt.
int freeze_classify(const FreezeSample &now, const FreezeSample &then, int (*mdec_active)(uint32_t frames));

// The automatic dump policy: at most one dump per class (hard; the others) in a run.
struct FreezeDumpPolicy {
    uint32_t successful, failed, suppressed, healthy_streak, episode_kind, pending_kind;
    uint32_t failures_other, failures_hard, other_disabled, hard_disabled, episode_active;
};
// 1 when a dump is to be written now for kind.
int freeze_dump_policy_observe(FreezeDumpPolicy *policy, int kind, int fatal_set);
void freeze_dump_policy_record_result(FreezeDumpPolicy *policy, int ok);
// "psx_freeze_dump_<backend>_<epoch>_<seq>.json" into buf; 1 when it fits, else 0.
int freeze_dump_format_path(char *buf, size_t size, const char *backend, long long epoch, unsigned seq);
