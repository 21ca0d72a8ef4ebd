// rings: the diagnostic rings fed by the runtime (guest events, GPU timeline, starvation samples) and
// the starvation watchdog. The present-image ring keeps its thumbnails; the other rings are still
// placeholders: their records are dropped and the watchdog never fires.
#pragma once

#include <cstdint>

void event_ring_record(uint32_t kind, uint32_t detail);
void event_ring_record_aux(uint16_t kind, uint8_t aux, uint32_t value);
void gpu_timeline_note(uint8_t kind, uint32_t a, uint32_t b);
void starvation_ring_pc_sample();
void starvation_watchdog_check();
void starvation_ring_reset();

// A long stay on the main thread that is not a hang (a modal menu): the watchdog's heartbeat, and
// the freeze heartbeat paused (1) and resumed (0).
void starvation_watchdog_heartbeat();
void freeze_heartbeat_set_paused(int32_t paused);
// Installs the guest cycle profiler's sample hook; returns the period (PSX_GCP_PERIOD, default 4096).
uint32_t guest_cycle_profile_install();
// Samples the profiler has taken so far.
uint64_t guest_cycle_profile_samples();

// ---- Frame latency ring (placeholder: no stamps kept) ----
uint64_t latency_ring_frame_begin();
// Marks 1 after pacing, 2 before and 3 after the software present's swap; others are ignored.
void latency_ring_mark(int32_t mark);
void latency_ring_restamp_input();
void latency_ring_set_present_mode(int32_t mode);
// The renderer named in the latency report (at most 15 characters).
void latency_ring_set_backend(const char *name);

// ---- Present-image ring: thumbnails (120 rows, RGB565) of the last 600 presented frames ----
// Enabled by PSX_PRESENT_IMAGE_RING (read once; unset, empty or starting with "0" is off).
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
// A newly allocated (delete[]) width x 120 RGB copy of the first slot tagged frame; 0 when none.
int32_t present_image_ring_get_rgb(uint32_t frame, uint8_t **out_pixels, int32_t *out_w, int32_t *out_h);
