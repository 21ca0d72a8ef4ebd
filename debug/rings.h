// rings: the diagnostic rings fed by the runtime: the guest event ring, the GPU timeline, the
// starvation ring with its watchdog, the guest cycle profile, the frame latency ring and the
// present-image thumbnails. Each ring holds storage only while armed (PSX_DIAG_RINGS, a debug
// request); unarmed, a recorder returns after one test. Emulator thread unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- Guest event ring ("event") ----
// Kinds: 1 IRQ_DELIVER, 2 IRQ_GATE, 3 ISTAT_RAISE, 4 ISTAT_CHANGE, 5 DMA_KICK, 6 DMA_DONE, 7 MODE,
// 8 DMA_SCHED, 9 ENQ, 10 DEQ; detail and aux are the recorder's.
void event_ring_record(uint32_t kind, uint32_t detail);
void event_ring_record_aux(uint16_t kind, uint8_t detail, uint32_t aux);

// ---- GPU timeline ("gpu_timeline"); any thread ----
// Kinds: 1 vblank, 2 disp_start, 3 draw_area, 4 ll_start, 5 ll_end, 6 present, 7 present_skip,
// 8 disp_capture, 9 fill. Dropped while frozen (a capture mark holds it).
void gpu_timeline_note(uint8_t kind, uint32_t a, uint32_t b);
struct GpuTimelineEntry {
    uint64_t cycle;
    uint32_t frame, a, b;
    uint8_t kind;
};
void gpu_timeline_set_frozen(int32_t flag);
int32_t gpu_timeline_frozen();
uint64_t gpu_timeline_total();
// 1 and entry n when the ring still holds it; else 0.
int gpu_timeline_get(uint64_t n, GpuTimelineEntry *out);
// The kind's name, "?" for any other value.
const char *gpu_timeline_kind_name(uint8_t kind);

// ---- Starvation watchdog and ring ("starvation") ----
// While the ring records, the cycle core's check ends the run (orderly, status 2, the ring dumped
// to starvation_dump.jsonl beside the run's report) when no heartbeat came for
// PSX_STARVATION_TIMEOUT_US (default 4 s; 0 switches it off). The heartbeat may come from any thread.
void starvation_watchdog_heartbeat();
void starvation_watchdog_check();
// Clears the ring and forgets the heartbeat (the watchdog waits for the next one). At every boot.
void starvation_ring_reset();
// Kinds 1 TX_WRITE .. 14 RESET from the SIO model; 15 PC_SAMPLE from the cycle core.
void starvation_ring_record(uint8_t kind, uint8_t tx, uint8_t rx, uint16_t ctrl, uint16_t stat, uint8_t shift_act,
                            int32_t shift_rem, uint8_t buf, uint8_t ack_pend, int32_t ack_rem, uint8_t owner,
                            uint32_t bbidx, uint8_t dev, uint8_t mc, uint8_t pad, uint8_t slot, uint8_t gact);
void starvation_ring_pc_sample();
struct StarvationEntry {
    uint64_t seq, cyc, us;
    uint32_t func, pc;
    uint16_t ctrl, stat;
    uint8_t tx, rx, kind, in_exc, shift_act, buf, ack_pend, owner, dev, mc, pad, slot, gact, tx_rdy, tx_em;
    int32_t shift_rem, ack_rem;
    uint32_t bbidx, i_stat, i_mask;
};
uint64_t starvation_ring_total();
bool starvation_ring_armed();
// 1 and entry n when the ring still holds it (its stored seq equals n); else 0.
int starvation_ring_get(uint64_t n, StarvationEntry *out);
// The dump as the file holds it: a meta line, then one line per entry, oldest first.
bool starvation_ring_dump_text(std::string &out);
// Writes the dump once per run (null: starvation_dump.jsonl beside the run's report).
void starvation_ring_dump(const char *path);

// A long stay on the main thread that is not a hang (a modal menu): the watchdog's heartbeat, and
// the freeze heartbeat paused (1) and resumed (0).
void freeze_heartbeat_set_paused(int32_t paused);

// ---- Guest cycle profile ("gcp") ----
// One sample every PSX_GCP_PERIOD guest cycles (default 4096; 0: none) while the profile records.
struct GcpSample {
    uint64_t cycle;
    uint32_t frame, block, fn, ra, native, disp, weight;
    uint8_t phase, flags;
};
// Reads PSX_GCP_PERIOD and hands the cycle core the sample hook; returns the period.
uint32_t guest_cycle_profile_install();
uint64_t guest_cycle_profile_samples();
uint32_t guest_cycle_profile_period();
uint64_t guest_cycle_profile_total();
uint32_t guest_cycle_profile_capacity();
uint64_t guest_cycle_profile_oldest();
bool guest_cycle_profile_armed();
int guest_cycle_profile_get(uint64_t n, GcpSample *out);
// The CSV text of the samples whose frame lies in [frame_lo, frame_hi]; rows and their weight.
bool guest_cycle_profile_csv(std::string &out, uint64_t frame_lo, uint64_t frame_hi, uint64_t *rows, uint64_t *weight);

// ---- Frame latency ring ("latency"); any thread ----
uint64_t latency_ring_frame_begin();
// Marks 1 after pacing, 2 before and 3 after the swap; others are ignored.
void latency_ring_mark(int32_t mark);
void latency_ring_restamp_input();
void latency_ring_set_present_mode(int32_t mode);
// The renderer named in the latency report (at most 15 characters).
void latency_ring_set_backend(const char *name);
struct LatencyEntry {
    uint64_t input, paced, swap_begin, swap_end, seq;
};
bool latency_ring_armed();
// The statistics object over the last window frames (<= 0: 240) and the raw list over the last
// window frames (<= 0: 120), written into buf (cut at its size); the length written.
size_t latency_ring_summary_json(char *buf, size_t size, int32_t window);
size_t latency_ring_dump_json(char *buf, size_t size, int32_t window);

// ---- Present-image ring: thumbnails (120 rows, RGB565) of the last 600 presented frames ----
// Enabled by PSX_PRESENT_IMAGE_RING (read once; unset, empty or starting with "0" is off) or armed
// by name ("present_images").
// Width of the 120-line thumbnail of a w x h picture: 0 for non-positive sizes, else 1..720.
int32_t present_image_ring_thumb_w(int32_t w, int32_t h);
// 0 while frozen or disabled; otherwise allocates the store on first use (a failure disables the
// ring) and returns 1. Producers ask before they read a picture back.
int32_t present_image_ring_accepting();
// A full-size ARGB picture (stride in pixels) scaled down to a thumbnail by box averaging; dropped
// for null pixels, a non-positive size, or a frozen or disabled ring.
void present_image_ring_push_argb(uint32_t frame, const uint32_t *argb, int32_t src_w, int32_t src_h, int32_t stride);
void present_image_ring_set_frozen(int32_t flag);
int32_t present_image_ring_frozen();
// Smallest and largest frame tag over the valid slots and their number (each output may be null).
int32_t present_image_ring_span(uint32_t *out_min, uint32_t *out_max, int32_t *out_count);
// Smallest and largest push sequence over the valid slots (0 when none); returns the largest.
uint32_t present_image_ring_sequence_span(uint32_t *out_min, uint32_t *out_max);
// A newly allocated (delete[]) width x 120 RGB copy of the first slot tagged frame; 0 when none.
int32_t present_image_ring_get_rgb(uint32_t frame, uint8_t **out_pixels, int32_t *out_w, int32_t *out_h);
// The same for the slot whose push sequence is sequence; its frame tag in out_frame.
int32_t present_image_ring_get_sequence_rgb(uint32_t sequence, uint8_t **out_pixels, int32_t *out_w, int32_t *out_h,
                                            uint32_t *out_frame);

// ---- The debug library's own rings as the diagnostic-ring registry lists them ----
struct DiagRing;
// Every ring of the debug library (trace, hot-path, event, starvation, profile, latency, timeline,
// thumbnails, samplers), for app/machine.cpp to register beside the devices' rings.
const DiagRing *debug_diag_rings(int32_t *count);
const DiagRing *rings_diag_rings(int32_t *count);
