// interrupts: the interrupt controller (I_STAT/I_MASK mirrored into Cause IP2), the VBlank schedule
// (NTSC or PAL frame clock) with the scheduled-event service that raises VBlank and drives the host
// frame, the optional SPU sample events and the distance to the next device interrupt. I_STAT and
// I_MASK storage lives in the memory unit. Main thread only.
#pragma once

#include <cstdint>

extern uint32_t cycles_since_vblank;    // guest cycles since the last VBlank
extern uint32_t g_psx_vblank_cycles;    // cycles per frame: 564,480 NTSC or 677,376 PAL
extern uint32_t g_psx_hblank_cycles;    // cycles per line: 2,146 NTSC or 2,157 PAL
extern uint32_t g_psx_lines_per_frame;  // 263 NTSC or 314 PAL
extern uint64_t g_vblank_raise_count;   // VBlank interrupts raised
extern int32_t dispatch_count;          // full interrupt checks since the last VBlank

constexpr uint32_t kNtscVblankCycles = 564480;
constexpr uint32_t kPalVblankCycles = 677376;
constexpr uint32_t kSpuSamplePeriod = 768;

// At boot, after memory: clears the controller, the VBlank phase, the counters, the dispatch depth
// and the exception state. Video timing is left as it is.
void interrupts_init();
// Clean slate for tests and boots: interrupts_init plus NTSC timing, no pump, switches unread.
void interrupts_reset();
// Sets I_STAT bit (bit & 31) and refreshes the Cause mirror.
void psx_irq_raise(uint32_t bit, uint32_t tag = 0);
// Registers the guest Cause register and refreshes it (null unregisters).
void psx_irq_set_cause_ptr(uint32_t *cause);
// Cause bit 10 = (I_STAT & I_MASK & 0x7FF) != 0; other Cause bits stay.
void psx_irq_refresh_cause_ip2();
// Frame cycles minus cycles since VBlank, 0 when reached.
uint32_t interrupts_cycles_to_vblank();
uint32_t interrupts_get_cycles_since_vblank();
void interrupts_set_cycles_since_vblank(uint32_t value);
void interrupts_advance_cycles(uint32_t cycles);
// Raises one VBlank per elapsed frame length (held back inside a handler or a stalled-free card
// transaction), each with its own gpu_vblank_tick.
void interrupts_service_scheduled_events();
// Smallest distance to a device interrupt enabled in I_MASK; 0xFFFFFFFF = none.
uint32_t cycles_to_next_event();
// 1 when the choice changed (timing values set, generation incremented), else 0.
int32_t psx_video_timing_set_pal(int32_t pal);
int32_t psx_video_timing_is_pal();
uint32_t psx_video_timing_generation();
void psx_set_midframe_audio_pump(void (*pump)());
uint32_t psx_spu_sample_event_cycles_to_next();
void psx_spu_sample_event_service();
// After a savestate or rewind load: clears the exception state and drops a deferred present.
void interrupts_resync_after_restore();
uint64_t interrupts_last_sio_progress_cycle();
