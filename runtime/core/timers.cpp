// timers: the root counters. A counter moves in runs up to its next target or wrap, so an advance
// of millions of cycles costs a few loop turns; the per-tick stepper is kept for its one old user.
#include "runtime/core/timers.h"
#include "runtime/core/machine_internal.h"

#include "runtime/core/cycles.h"
#include "runtime/core/interrupts.h"

namespace {

constexpr uint32_t kBase = 0x1F801100;
constexpr uint32_t kEnd = 0x1F80112F;
constexpr uint32_t kDotClockDivider = 5; // fixed, whatever the display mode
constexpr uint32_t kSysClockDivider = 8;
// The longer of the two line lengths (PAL); a saved line accumulator can lie below either.
constexpr uint32_t kLongestLine = 2157;

// Mode register bits.
constexpr uint32_t kSyncEnable = 1u << 0;
constexpr uint32_t kSyncModeShift = 1;
constexpr uint32_t kResetOnTarget = 1u << 3;
constexpr uint32_t kIrqOnTarget = 1u << 4;
constexpr uint32_t kIrqOnWrap = 1u << 5;
constexpr uint32_t kRepeat = 1u << 6;
constexpr uint32_t kToggle = 1u << 7;
constexpr uint32_t kClockSource01 = 1u << 8;
constexpr uint32_t kClockSource2 = 1u << 9;
constexpr uint32_t kIrqInactive = 1u << 10;
constexpr uint32_t kReachedTarget = 1u << 11;
constexpr uint32_t kReachedWrap = 1u << 12;
constexpr uint32_t kModeBits = 0x1FFFu;

constexpr uint32_t kIrqLine[3] = {4, 5, 6};

struct Timer {
    uint16_t counter; // counter value
    uint32_t mode;    // mode register
    uint16_t target;  // target value
    uint32_t toggle;  // toggle-mode output state, 0 or 1
};

struct TimersState {
    Timer t[3];           // the three counters
    uint32_t frac[3];     // cycles not yet turned into ticks (divided clocks only)
    uint64_t irq_fired[3]; // interrupt events per counter; never reset
};

TimersState s;

uint32_t line_cycles() { return g_psx_hblank_cycles ? g_psx_hblank_cycles : 1; }

// Cycles per tick of counter n in its current mode.
inline uint32_t divider(uint32_t n)
{
    const uint32_t mode = s.t[n].mode;
    if (n == 0 && (mode & kClockSource01))
        return kDotClockDivider;
    if (n == 1 && (mode & kClockSource01))
        return line_cycles();
    if (n == 2 && (mode & kClockSource2))
        return kSysClockDivider;
    return 1;
}

// Counter 2 synchronised in mode 0 or 3 stops where it is (it has no blank signal to follow); the
// other modes run free.
bool stopped(uint32_t n)
{
    const uint32_t mode = s.t[n].mode;
    const uint32_t sync = (mode >> kSyncModeShift) & 3u;
    return n == 2 && (mode & kSyncEnable) && (sync == 0 || sync == 3);
}

void fire(uint32_t n)
{
    Timer &t = s.t[n];
    s.irq_fired[n]++;
    if (!(t.mode & kToggle)) {
        t.mode &= ~(kIrqInactive | kToggle);
        psx_irq_raise(kIrqLine[n], n);
        t.mode |= kIrqInactive;
    } else {
        t.toggle ^= 1;
        if (t.toggle) {
            t.mode &= ~kIrqInactive;
            psx_irq_raise(kIrqLine[n], n);
        } else {
            t.mode |= kIrqInactive;
        }
    }
    if (!(t.mode & kRepeat))
        t.mode &= ~(kIrqOnTarget | kIrqOnWrap | kRepeat);
    g_machine.debug.event_ring_record_aux(10, uint8_t(0x18 | n), t.counter);
}

// Moves counter n by ticks, one run per target or wrap crossed.
void run_ticks(uint32_t n, uint64_t ticks)
{
    Timer &t = s.t[n];
    while (ticks) {
        uint32_t to_target = (uint32_t(t.target) - t.counter) & 0xFFFFu;
        if (to_target == 0)
            to_target = 0x10000;
        const uint32_t to_wrap = 0x10000u - t.counter;
        uint64_t step = ticks;
        if (step > to_target)
            step = to_target;
        if (step > to_wrap)
            step = to_wrap;
        const uint32_t sum = t.counter + uint32_t(step);
        t.counter = uint16_t(sum);
        // A target or wrap reached can reset the counter or end a one-shot interrupt.
        if (step == to_target || sum == 0x10000u)
            psx_devices_deadlines_changed();
        // A target of 0 is reached exactly when the counter wraps: both checks hit.
        if (step == to_target) {
            t.mode |= kReachedTarget;
            if (t.mode & kIrqOnTarget)
                fire(n);
            if (t.mode & kResetOnTarget)
                t.counter = 0;
        }
        if (sum == 0x10000u) {
            t.mode |= kReachedWrap;
            if (t.mode & kIrqOnWrap)
                fire(n);
        }
        ticks -= step;
    }
}

bool decode(uint32_t addr, uint32_t *n, uint32_t *off)
{
    if (addr < kBase || addr > kEnd)
        return false;
    *n = (addr - kBase) >> 4;
    *off = addr & 0xFu;
    return true;
}

} // namespace

void timers_init()
{
    psx_devices_deadlines_changed();
    for (uint32_t n = 0; n < 3; ++n) {
        s.t[n] = Timer{};
        s.frac[n] = 0;
    }
}

uint32_t timers_read(uint32_t addr)
{
    uint32_t n, off;
    if (!decode(addr, &n, &off))
        return 0;
    Timer &t = s.t[n];
    switch (off) {
    case 0:
        return t.counter;
    case 4: {
        const uint32_t v = t.mode;
        t.mode &= ~(kReachedTarget | kReachedWrap);
        return v;
    }
    case 8:
        return t.target;
    default:
        return 0;
    }
}

void timers_write(uint32_t addr, uint32_t value)
{
    uint32_t n, off;
    if (!decode(addr, &n, &off))
        return;
    psx_devices_deadlines_changed();
    Timer &t = s.t[n];
    switch (off) {
    case 0:
        t.counter = uint16_t(value);
        return;
    case 4:
        t.mode = (value & 0x3FFu) | kIrqInactive;
        t.counter = 0;
        t.toggle = 0;
        s.frac[n] = 0;
        g_machine.debug.event_ring_record_aux(9, uint8_t(0x18 | n), t.target);
        return;
    case 8:
        t.target = uint16_t(value);
        return;
    default:
        return;
    }
}

void timers_advance(uint32_t cycles)
{
    if (cycles == 0)
        return;
    for (uint32_t n = 0; n < 3; ++n) {
        if (stopped(n))
            continue;
        const uint32_t div = divider(n);
        uint64_t ticks = cycles;
        if (div != 1) {
            const uint64_t acc = uint64_t(s.frac[n]) + cycles;
            // A short step of a divided clock mostly stays within the tick: no division then.
            if (acc < div) {
                s.frac[n] = uint32_t(acc);
                continue;
            }
            ticks = acc / div;
            s.frac[n] = uint32_t(acc % div);
        }
        // Most advances reach neither the target nor the wrap: run_ticks' first run, in line.
        Timer &t = s.t[n];
        const uint32_t to_target = (uint32_t(t.target) - t.counter) & 0xFFFFu;
        if (ticks < (to_target ? to_target : 0x10000u) && ticks < 0x10000u - t.counter) {
            t.counter = uint16_t(t.counter + ticks);
            continue;
        }
        run_ticks(n, ticks);
    }
}

uint32_t timers_cycles_to_irq(uint32_t mask)
{
    uint64_t best = 0xFFFFFFFFu;
    for (uint32_t n = 0; n < 3; ++n) {
        const Timer &t = s.t[n];
        if (!(mask & (1u << kIrqLine[n])) || !(t.mode & (kIrqOnTarget | kIrqOnWrap)) || stopped(n))
            continue;
        uint64_t ticks = UINT64_MAX;
        if (t.mode & kIrqOnTarget) {
            const uint32_t to_target = (uint32_t(t.target) - t.counter) & 0xFFFFu;
            ticks = to_target ? to_target : 0x10000;
        }
        if ((t.mode & kIrqOnWrap) && ticks > 0x10000u - t.counter)
            ticks = 0x10000u - t.counter;
        const uint64_t span = ticks * divider(n);
        const uint64_t cycles = span > s.frac[n] ? span - s.frac[n] : 0;
        if (cycles < best)
            best = cycles;
    }
    return uint32_t(best);
}

void timers_tick(int32_t cycles)
{
    psx_devices_deadlines_changed();
    if (s.t[1].mode & kClockSource01)
        run_ticks(1, g_psx_lines_per_frame);
    if (cycles <= 0)
        return;
    const uint64_t c = uint32_t(cycles);
    for (uint32_t n = 0; n < 2; ++n)
        if (!(s.t[n].mode & kClockSource01))
            run_ticks(n, c);
    if (!stopped(2))
        run_ticks(2, (s.t[2].mode & kClockSource2) ? c / kSysClockDivider : c);
}

void timers_get_snapshot(uint16_t counter[3], uint32_t mode[3], uint16_t target[3], uint32_t toggle[3],
                         uint32_t frac[3])
{
    for (uint32_t n = 0; n < 3; ++n) {
        counter[n] = s.t[n].counter;
        mode[n] = s.t[n].mode;
        target[n] = s.t[n].target;
        toggle[n] = s.t[n].toggle;
        frac[n] = s.frac[n];
    }
}

int timers_set_snapshot(const uint16_t counter[3], const uint32_t mode[3], const uint16_t target[3],
                        const uint32_t toggle[3], const uint32_t frac[3])
{
    if (!counter || !mode || !target || !toggle || !frac)
        return 0;
    const uint32_t line = line_cycles() > kLongestLine ? line_cycles() : kLongestLine;
    const uint32_t frac_limit[3] = {kDotClockDivider, line, kSysClockDivider};
    for (uint32_t n = 0; n < 3; ++n)
        if ((mode[n] & ~kModeBits) || toggle[n] > 1 || frac[n] >= frac_limit[n])
            return 0;
    for (uint32_t n = 0; n < 3; ++n) {
        s.t[n] = Timer{counter[n], mode[n], target[n], toggle[n]};
        s.frac[n] = frac[n];
    }
    psx_devices_deadlines_changed();
    return 1;
}

void timers_get_debug(uint32_t index, uint16_t *counter, uint16_t *target, uint32_t *mode, uint64_t *irq_fired)
{
    if (index > 2)
        return;
    if (counter)
        *counter = s.t[index].counter;
    if (target)
        *target = s.t[index].target;
    if (mode)
        *mode = s.t[index].mode;
    if (irq_fired)
        *irq_fired = s.irq_fired[index];
}
