// debug_history: the frame recorder's stores as the debug commands and dumps read them: the frame
// history, the frame fingerprints with their accumulator, and the per-frame access record.
// Private to the debug library. Emulator thread, except where a reader says otherwise.
#pragma once

#include <cstdint>
#include <cstdio>

#include "debug/debug_server.h"

constexpr uint32_t kHistoryFrames = 36000;
constexpr uint32_t kFingerprintEntries = 32768;
constexpr uint32_t kFrameRecordEntries = 400000;
constexpr uint32_t kDisplayRingSlots = 64;

// One frame of the history.
struct FrameRecord {
    uint32_t frame;          // s_frame_count before the frame was counted
    int32_t verify;          // -1: not verified
    int32_t diff_count;
    uint32_t gpr[32];
    uint32_t hi, lo;
    uint32_t cop0_sr, cop0_cause, cop0_epc;
    uint32_t i_stat, i_mask;
    uint16_t disp_x, disp_y, disp_w, disp_h;
    uint8_t disp_off;
    uint16_t pad_buttons;
    uint16_t sio_stat, sio_ctrl;
    uint32_t dispatch_count;
    uint64_t total_dispatches;
    char last_func[32];
    uint32_t snapshot_addr[4];
    uint8_t snapshot[4][128];
};

struct FrameFingerprintEntry {
    uint32_t frame; // s_frame_count after the frame was counted
    uint64_t wr, pc, wc, ws, mmio, mc, sp, sc, qc;
    uint64_t cyc;
};

// One access of the armed frame. Kinds: 0 ramw, 1 spw, 2 mmiow, 3 mmior, 4 ramr.
struct FrameAccessRecord {
    uint8_t kind;
    uint32_t addr, value, pc, ra;
    uint64_t cycle;
};

// Allocates the history and the fingerprint ring (once) and clears the snapshot windows; from
// then on the recorders run. Called by debug_server_init once the listener is open.
void debug_history_start();
// Reads PSX_RECORD_FRAME and PSX_READ_WATCH.
void debug_server_read_env();

// The history: null before debug_history_start; s_history_count.
const FrameRecord *debug_history_records();
uint64_t debug_history_count();
// The snapshot windows (slot 0-3).
void debug_history_set_snapshot(int slot, uint32_t addr);
void debug_history_get_snapshot(int slot, uint32_t *addr, int32_t *active);

// The fingerprint ring: entries, next slot, entries ever written.
const FrameFingerprintEntry *debug_fingerprint_ring();
uint32_t debug_fingerprint_head();
uint64_t debug_fingerprint_total();
// Empties the ring and restarts the accumulator at the next savestate load.
void debug_fingerprint_arm_reset_on_load();

// The per-frame access record: armed frame (-1 off), entries, count and overflow.
int64_t debug_frame_record_frame();
void debug_frame_record_arm(int64_t frame);
const FrameAccessRecord *debug_frame_record_entries();
uint32_t debug_frame_record_count();
uint32_t debug_frame_record_overflow();

// The frame recorder's share of the store and I/O hooks (trace_rings.cpp calls them): the
// fingerprints and the per-frame access record; nothing before debug_history_start.
bool debug_history_active();
void debug_history_note_store(uint32_t phys, uint32_t new_value, bool scratch, bool ram);
void debug_history_note_mmio_write(uint32_t phys, uint32_t value);
void debug_history_note_mmio_read(uint32_t phys, uint32_t value);
// A RAM, scratchpad or I/O store while FMV-quiet was on (the qc fingerprint).
void debug_history_note_quiet_write();

// Savestate hook: applies an armed fingerprint reset.
void debug_server_note_savestate_loaded();

// Freeze-dump writers: the newest min(n, written, capacity) records as one JSON array, oldest
// first, skipping slots that hold another record; "[]" when there are none. Any thread (they read
// the rings as they stand). A null file writes nothing.
void debug_server_freeze_dump_frame_history_json(FILE *f, uint32_t n);
void debug_server_freeze_dump_dirty_block_json(FILE *f, uint32_t n);
