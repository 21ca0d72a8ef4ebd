// interrupts: the interrupt controller as seen from the rest of the core (I_STAT/I_MASK to the Cause
// bit, scheduled events, VBlank, SPU sample events). Only its least form exists yet: interrupts are
// latched into I_STAT and mirrored into Cause; no VBlank or sample event is scheduled. Main thread only.
#pragma once

#include <cstdint>

extern uint32_t g_psx_hblank_cycles;   // cycles per line: 2146 NTSC, 2157 PAL (root counter 1 clock)
extern uint32_t g_psx_lines_per_frame; // 263 NTSC, 314 PAL

void interrupts_init();
// Latches interrupt irq (0..10) into I_STAT and refreshes the Cause mirror; tag names the source.
void psx_irq_raise(uint32_t irq, uint32_t tag = 0);
// Registers the guest Cause register and refreshes it (null unregisters).
void psx_irq_set_cause_ptr(uint32_t *cause);
// Cause bit 10 = (I_STAT & I_MASK & 0x7FF) != 0; other Cause bits stay.
void psx_irq_refresh_cause_ip2();
// Cycles to the next VBlank; 0xFFFFFFFF while no VBlank is scheduled.
uint32_t interrupts_cycles_to_vblank();
void interrupts_advance_cycles(uint32_t cycles);
void interrupts_service_scheduled_events();
uint32_t psx_spu_sample_event_cycles_to_next();
void psx_spu_sample_event_service();
// Chooses the guest video standard (0 NTSC: 564,480 cycles a frame, 2,146 a line, 263 lines;
// non-zero PAL: 677,376, 2,157, 314). Returns 1 when the standard changed, 0 when already in force.
int32_t psx_video_timing_set_pal(int32_t pal);
int32_t psx_video_timing_is_pal();
uint32_t psx_video_timing_frame_cycles();
// Bumped at every change of standard.
uint32_t psx_video_timing_generation();
