// overlay_capture: the evidence of overlay code the game ran, for the background compiler: the RAM
// regions that held executed code, the executed words and the dispatcher's entries (the dirty-RAM
// bitmaps), written as the capture file ("velmorath overlay capture v3" JSON, Base64 RAM) that only
// ever changes by the rename of a complete file; every distinct capture is kept in the ".d" history
// beside it, and with history on each new one is recorded in the addendum JSONL. Evidence of code a
// CD DMA is about to overwrite is preserved first, written by the "overlay-preserve-write" thread.
// Autocapture takes periodic snapshots and hands them to the code provider (overlay_autocapture_*).
// Main thread, except where an entry says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- Configuration (the start-up worker) ---------------------------------------------------------
// Null or empty selects "overlay_captures.json". A path of 768 bytes or more is refused (0, with a
// line on standard error, nothing changed); otherwise stored, the preserve writer started, 1.
int overlay_capture_set_path(const char *path);
const char *overlay_capture_path();
void overlay_capture_set_enabled(int on);
// History: the addendum "<capture folder>/overlay_captures.addendum.jsonl" (derived from the capture
// path now, so call it after overlay_capture_set_path); persist_dir, when not empty, receives a copy
// of each recorded capture. The game id is kept as letters, digits and '-' (others become '_').
void overlay_capture_configure_history(int enabled, const char *persist_dir, const char *game_id);
const char *overlay_capture_addendum_path();
// 1 once the first CD DMA after the game proper started was seen while enabled (never cleared).
int overlay_capture_active();

// ---- Evidence from the CD DMA path ---------------------------------------------------------------
void overlay_capture_before_dma(uint32_t ram_addr, uint32_t length);
void overlay_capture_on_dma(uint32_t ram_addr, uint32_t length, const uint8_t *bytes);
// DMA entries recorded (at most 4,096 addresses).
uint32_t overlay_capture_count();

// ---- Writes ----------------------------------------------------------------------------------------
// A capture of the live state now, on this thread ("shutdown-or-manual"): its content signature, 0
// when nothing was written (inactive, or a file error, which is printed on standard error). With
// document, the text written goes there too (emptied when nothing was written).
uint64_t overlay_capture_write_json(std::string *document = nullptr);

// A frozen copy of guest RAM and the evidence bitmaps, owned by whoever holds it.
struct CaptureSnapshot;
// Copies RAM and the bitmaps with the executed pages of [start, end) (widened by a page on each side);
// null when memory is short (nothing leaks).
CaptureSnapshot *capture_snapshot_create(uint32_t start, uint32_t end);
void capture_snapshot_free(CaptureSnapshot *snapshot);
// Writes and commits the snapshot (any thread): its signature, also kept in the snapshot, or 0.
uint64_t capture_snapshot_commit(CaptureSnapshot *snapshot, const char *reason);
uint64_t capture_snapshot_result(const CaptureSnapshot *snapshot);
// Failed attempts and the frame of the next one (autocapture's retry bookkeeping).
uint32_t &capture_snapshot_attempts(CaptureSnapshot *snapshot);
uint64_t &capture_snapshot_next_frame(CaptureSnapshot *snapshot);
// Clears the four evidence bitmaps completely: what is gathered from now on is the next capture's.
void overlay_capture_clear_evidence();

// ---- Shutdown ----------------------------------------------------------------------------------------
// Queues autocapture's unwritten snapshot for the preserve writer, then stops the writer once it has
// drained its queue.
void overlay_capture_wait_pending();
// Back to the unconfigured store (tests): the writer stopped, the table and history state cleared.
void overlay_capture_reset();

// ---- Autocapture (overlay_autocapture.cpp) -------------------------------------------------------------
void overlay_autocapture_set_enabled(int on);
// The host frame's step: sample, snapshot, join the writer, hand the capture to the code provider.
void overlay_autocapture_tick();
// Joins a running or finished writer and frees its snapshot.
void overlay_autocapture_shutdown();
// A snapshot whose write failed and waits for its retry, handed over (null when none).
CaptureSnapshot *overlay_autocapture_release_job();
void overlay_autocapture_get_status(int *enabled, uint32_t *triggers, uint64_t *last_dispatch_delta);
uint64_t overlay_autocapture_last_insns_delta();
void overlay_autocapture_get_futility(uint32_t *backoff, uint32_t *futile);
// "none", "write-join", "write-retry", "provider-pending", "disabled", "write-busy", "interval".
const char *overlay_autocapture_gate_name();
uint64_t overlay_autocapture_ms_since_sample();
void overlay_autocapture_get_gates(int *store_active, int *write_state, int *job_pending, uint32_t *job_attempts,
                                   int *provider_pending, uint32_t *provider_attempts);
// Snapshots given up after kAutocaptureMaxAttempts failed writes.
uint32_t overlay_autocapture_dropped();
constexpr uint32_t kAutocaptureMaxAttempts = 5;
// Back to the state at start (tests): joins a writer, frees its job.
void overlay_autocapture_reset();

// The sampling decision of one step, without side effects: what autocapture does with these inputs.
struct AutocaptureGateState {
    uint64_t last_check_frame = 0, last_check_ms = 0;
    uint64_t last_disp = 0, last_insns = 0;
    uint64_t next_ok_frame = 0, next_ok_ms = 0;
};
struct AutocaptureGateInput {
    uint64_t frame = 0, ms = 0;
    uint64_t dispatches = 0, insns = 0; // the dirty-RAM counters
    bool cd_loading = false;
    bool provider_busy = false;
};
enum class AutocaptureGate { Interval, Pressure, CdLoad, Busy, Backoff, Snapshot };
// Updates the sample time, the counters and the backoff as the step does.
AutocaptureGate autocapture_gate(AutocaptureGateState &state, const AutocaptureGateInput &in, uint64_t *disp_delta,
                                 uint64_t *insns_delta);
