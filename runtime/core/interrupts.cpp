// interrupts: least form of the interrupt controller. I_STAT and I_MASK live in the memory unit;
// this file owns the Cause pointer. The VBlank schedule and SPU sample events come with the
// controller proper; until then no event is ever due.
#include "runtime/core/interrupts.h"

#include "runtime/core/memory.h"

namespace {

struct InterruptsState {
    uint32_t *cause = nullptr; // guest COP0 Cause inside CPUState; null until start-up registers it
    int32_t pal = 0;           // video standard in force: 0 NTSC, 1 PAL
    uint32_t frame_cycles = 564480; // guest cycles per video frame
    uint32_t line_cycles = 2146;    // guest cycles per scan line
    uint32_t lines = 263;           // scan lines per frame
    uint32_t generation = 0;        // changes of standard so far
};

InterruptsState s;

} // namespace

uint32_t g_psx_hblank_cycles = 2146;
uint32_t g_psx_lines_per_frame = 263;

void interrupts_init() {}

void psx_irq_raise(uint32_t irq, uint32_t)
{
    if (irq > 10)
        return;
    i_stat |= 1u << irq;
    psx_irq_refresh_cause_ip2();
}

void psx_irq_set_cause_ptr(uint32_t *cause)
{
    s.cause = cause;
    psx_irq_refresh_cause_ip2();
}

void psx_irq_refresh_cause_ip2()
{
    if (!s.cause)
        return;
    if (i_stat & i_mask & 0x7FFu)
        *s.cause |= 0x400u;
    else
        *s.cause &= ~0x400u;
}

uint32_t interrupts_cycles_to_vblank() { return 0xFFFFFFFFu; }

void interrupts_advance_cycles(uint32_t) { interrupts_service_scheduled_events(); }

void interrupts_service_scheduled_events() {}

uint32_t psx_spu_sample_event_cycles_to_next() { return 0xFFFFFFFFu; }

void psx_spu_sample_event_service() {}

int32_t psx_video_timing_set_pal(int32_t pal)
{
    const int32_t want = pal != 0;
    if (want == s.pal)
        return 0;
    s.pal = want;
    s.frame_cycles = want ? 677376u : 564480u;
    s.line_cycles = want ? 2157u : 2146u;
    s.lines = want ? 314u : 263u;
    s.generation++;
    return 1;
}

int32_t psx_video_timing_is_pal() { return s.pal; }

uint32_t psx_video_timing_frame_cycles() { return s.frame_cycles; }

uint32_t psx_video_timing_generation() { return s.generation; }
