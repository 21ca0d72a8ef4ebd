// interrupts: the interrupt controller's Cause mirror, the VBlank schedule and the SPU sample events.
// A VBlank due inside a handler or during a memory-card transaction is never lost: its cycles stay
// in cycles_since_vblank until the next service. Main thread only.
#include "runtime/core/interrupts.h"
#include "runtime/core/machine_internal.h"

#include <cstdlib>

#include "runtime/core/bios_backend.h"
#include "runtime/core/cycle_scale.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"

uint32_t cycles_since_vblank = 0;
uint32_t g_psx_vblank_cycles = kNtscVblankCycles;
uint32_t g_psx_hblank_cycles = 2146;
uint32_t g_psx_lines_per_frame = 263;
uint64_t g_vblank_raise_count = 0;
int32_t dispatch_count = 0;

namespace {

struct InterruptsState {
    uint32_t *cause;              // guest COP0 Cause inside CPUState; null until registered
    int32_t pal;                  // PAL timing selected
    uint32_t generation;          // incremented at every change of video timing
    uint32_t last_sio_seq_seen;   // SIO transfer sequence last seen
    uint64_t last_sio_progress;   // cycle at which it last changed
    void (*pump)();               // host audio pump, or null
    int32_t spu_events;           // PSX_SPU_SAMPLE_EVENTS: -1 unread, else on/off
    uint64_t spu_off, spu_no_pump, spu_irq_off; // per-case rejections (debug server)
    uint64_t spu_boundaries, spu_mismatch;      // boundaries seen; of those, off the batched clock
    uint32_t spu_phase;           // last phase handed out
};

InterruptsState s = {nullptr, 0, 0, 0, 0, nullptr, -1, 0, 0, 0, 0, 0, 0};

// Ten frame lengths without SIO progress end the wait for a card transaction.
constexpr uint64_t kCardStallFrames = 10;

bool spu_events_on()
{
    if (s.spu_events < 0) {
        const char *v = std::getenv("PSX_SPU_SAMPLE_EVENTS");
        s.spu_events = !(v && v[0] == '0' && v[1] == 0);
    }
    return s.spu_events != 0;
}

} // namespace

void interrupts_init()
{
    psx_devices_deadlines_changed();
    i_stat = 0;
    i_mask = 0;
    cycles_since_vblank = 0;
    g_vblank_raise_count = 0;
    dispatch_count = 0;
    g_psx_dispatch_depth = 0;
    psx_exceptions_reset();
    s.last_sio_seq_seen = g_machine.sio.get_seq();
    s.last_sio_progress = psx_cycle_count;
    psx_irq_refresh_cause_ip2();
}

void interrupts_reset()
{
    s = InterruptsState{nullptr, 0, 0, 0, 0, nullptr, -1, 0, 0, 0, 0, 0, 0};
    g_psx_vblank_cycles = kNtscVblankCycles;
    g_psx_hblank_cycles = 2146;
    g_psx_lines_per_frame = 263;
    interrupts_init();
}

void psx_irq_raise(uint32_t bit, uint32_t tag)
{
    i_stat |= 1u << (bit & 31u);
    psx_irq_refresh_cause_ip2();
    g_machine.snap.device_trace_note(bit, tag);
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

uint32_t interrupts_cycles_to_vblank()
{
    return cycles_since_vblank >= g_psx_vblank_cycles ? 0 : g_psx_vblank_cycles - cycles_since_vblank;
}

uint32_t interrupts_get_cycles_since_vblank() { return cycles_since_vblank; }

void interrupts_set_cycles_since_vblank(uint32_t value)
{
    cycles_since_vblank = value;
    psx_devices_deadlines_changed();
}

void interrupts_advance_cycles(uint32_t cycles)
{
    cycles_since_vblank += cycles;
    interrupts_service_scheduled_events();
}

void interrupts_service_scheduled_events()
{
    const uint32_t seq = g_machine.sio.get_seq();
    if (seq != s.last_sio_seq_seen) {
        s.last_sio_seq_seen = seq;
        s.last_sio_progress = psx_cycle_count;
    }
    if (psx_get_in_exception())
        return;
    while (cycles_since_vblank >= g_psx_vblank_cycles) {
        const uint64_t since_progress = psx_cycle_count - s.last_sio_progress;
        if (g_machine.sio.card_protocol_active() && since_progress < kCardStallFrames * g_psx_vblank_cycles)
            return;
        cycles_since_vblank -= g_psx_vblank_cycles;
        dispatch_count = 0;
        g_machine.debug.event_ring_record_aux(10, 16, uint32_t(psx_cycle_count));
        g_machine.debug.event_ring_record_aux(9, 16, uint32_t(psx_cycle_count + interrupts_cycles_to_vblank()));
        i_stat |= 1u;
        psx_irq_refresh_cause_ip2();
        g_machine.snap.device_trace_note(0, 0);
        g_vblank_raise_count++;
        g_machine.debug.event_ring_record(3, 0);
        g_machine.gpu.vblank_tick();
        psx_guest_cycle_scale_vblank();
        if (s.pump)
            s.pump();
        // The host frame ran: menus, a disc swap, a loaded state or a debug request may have changed
        // any device.
        psx_devices_deadlines_changed();
    }
}

uint32_t cycles_to_next_event()
{
    uint32_t m = (i_mask & 1u) ? interrupts_cycles_to_vblank() : 0xFFFFFFFFu;
    uint32_t v = timers_cycles_to_irq(i_mask);
    m = v < m ? v : m;
    v = g_machine.cdrom.cycles_to_irq(i_mask);
    m = v < m ? v : m;
    v = dma_cycles_to_deliverable_irq(i_mask);
    m = v < m ? v : m;
    v = g_machine.sio.cycles_to_irq(i_mask);
    return v < m ? v : m;
}

int32_t psx_video_timing_set_pal(int32_t pal)
{
    const int32_t want = pal ? 1 : 0;
    if (want == s.pal)
        return 0;
    s.pal = want;
    g_psx_vblank_cycles = want ? kPalVblankCycles : kNtscVblankCycles;
    g_psx_hblank_cycles = want ? 2157 : 2146;
    g_psx_lines_per_frame = want ? 314 : 263;
    s.generation++;
    // The frame and the line (a root counter's clock) change length.
    psx_devices_deadlines_changed();
    return 1;
}

int32_t psx_video_timing_is_pal() { return s.pal; }

uint32_t psx_video_timing_generation() { return s.generation; }

void psx_set_midframe_audio_pump(void (*pump)())
{
    s.pump = pump;
    psx_devices_deadlines_changed();
}

uint32_t psx_spu_sample_event_cycles_to_next()
{
    if (!spu_events_on()) {
        s.spu_off++;
        return 0xFFFFFFFFu;
    }
    if (!s.pump) {
        s.spu_no_pump++;
        return 0xFFFFFFFFu;
    }
    if (!(g_machine.spu.ctrl_read() & 0x40u)) {
        s.spu_irq_off++;
        return 0xFFFFFFFFu;
    }
    s.spu_phase = uint32_t(psx_cycle_count % kSpuSamplePeriod);
    return kSpuSamplePeriod - s.spu_phase;
}

void psx_spu_sample_event_service()
{
    if (!spu_events_on() || !s.pump)
        return;
    const uint32_t ctrl = g_machine.spu.ctrl_read();
    const uint64_t with_batch = psx_get_cycle_count();
    if (psx_cycle_count % kSpuSamplePeriod == 0) {
        s.spu_boundaries++;
        if (with_batch % kSpuSamplePeriod != 0)
            s.spu_mismatch++;
    }
    if ((ctrl & 0x40u) && with_batch % kSpuSamplePeriod == 0)
        s.pump();
}

void interrupts_resync_after_restore()
{
    psx_exceptions_reset();
    g_ls_suppress_record = 0;
    s.last_sio_seq_seen = g_machine.sio.get_seq();
    s.last_sio_progress = psx_cycle_count;
    g_machine.gpu.vblank_clear_deferred_present();
}

uint64_t interrupts_last_sio_progress_cycle() { return s.last_sio_progress; }
