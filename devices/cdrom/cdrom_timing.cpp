// cdrom_timing: when the drive's interrupts reach the guest and when second responses, stream
// sectors and CD audio happen, all in guest cycles. The scheduler asks cdrom_cycles_to_irq for the
// next deadline and calls cdrom_advance after each step; the drive never looks at host time.
#include "devices/cdrom/cdrom.h"

#include <cstring>

#include "debug/rings.h"
#include "devices/cdrom/cdrom_internal.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

inline uint32_t umin(uint32_t a, uint32_t b) { return a < b ? a : b; }

// A past deadline gives 0 and a far one is capped at 0x7FFFFFFF, so the result can never be
// mistaken for kNone.
uint32_t until(uint64_t due)
{
    const uint64_t now = cd_now();
    if (due <= now)
        return 0;
    const uint64_t d = due - now;
    return d > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(d);
}

bool accelerated_read()
{
    return cd.speed_div != 1 && !cd.xa_active && !(cd.mode_reg & (kModeXaFilter | kModeRawSize | kModeXaAdpcm));
}

// A delivered data sector becomes the ring's read slot; the FIFO follows when the guest asks for data.
void take_into_read_slot(bool replace)
{
    cd.ring_read = cd.ring_write;
    if (replace)
        cd_replace_data_fifo();
    else
        cd_load_data_fifo(false);
}

void deliver_waiting_dataready()
{
    // The deadline is used up even if the flag is still set; the sector then stays pending until
    // dataready_due is set again.
    cd.dataready_due = 0;
    if (!cd.dataready_pending || cd.irq_flag != 0)
        return;
    cd.dataready_pending = 0;
    // Status and slot are those saved when the sector arrived, not the current ones.
    cd_respond(&cd.dataready_stat, 1);
    cd.ring_read = cd.dataready_slot;
    cd_replace_data_fifo();
    cd_timing_flag_waiting(0x10);
    cd_set_irq_async(kInt1);
    cd.dataready_fires++;
}

void deliver_one_sector()
{
    cd_timing_open(cd_read_lba());
    const int32_t m = cd.read_min, s = cd.read_sec, f = cd.read_sect;
    // With an interrupt unacknowledged the sector is still read and the position still moves on. A
    // running DMA gets the sector without an INT1; otherwise its INT1 is kept for later.
    if (cd.irq_flag != 0) {
        const int delivered = cd_read_sector_at(m, s, f);
        cd_advance_read_position();
        if (!delivered)
            return;
        cd_timing_flag(0x01);
        if (dma_cdrom_transfer_active()) {
            take_into_read_slot(false);
            cd_timing_flag(0x02);
            return;
        }
        // Only one INT1 can be pending: if sectors A and B both arrive before the acknowledgement,
        // B's status and slot replace A's and int1_lost goes up by one.
        if (cd.dataready_pending) {
            cd.int1_lost++;
            cd_timing_flag_waiting(0x08);
            trace_cdrom(80, 0, cd.last_lba, 0);
        }
        cd.dataready_pending = 1;
        cd.dataready_stat = cd.stat_reg;
        cd.dataready_slot = cd.ring_write;
        cd.int1_pended++;
        cd_timing_mark_waiting();
        cd_timing_flag(0x04);
        return;
    }
    if (cd_fifo_has_data())
        trace_cdrom(79, 0, cd.data_pos, 0);
    const int delivered = cd_read_sector_at(m, s, f);
    cd_advance_read_position();
    if (delivered)
        cd_timing_flag(0x01);
    // Tested before delivered, so the end is reported even when this read delivered nothing. INT4
    // takes the place of this sector's INT1.
    if (cd.xa_end_pending) {
        cd.xa_end_pending = 0;
        cd_respond(&cd.stat_reg, 1);
        cd_set_irq_async(kInt4);
        return;
    }
    if (!delivered)
        return;
    cd_respond(&cd.stat_reg, 1);
    take_into_read_slot(true);
    cd_timing_flag(0x10);
    cd_set_irq_async(kInt1);
    cd.dataready_fires++;
}

void step_read_stream(uint32_t n)
{
    if (!cd.reading)
        return;
    const bool waiting_guest = cd.dataready_pending || (cd.irq_flag != 0 && !dma_cdrom_transfer_active());
    if (cd_warm_route_active()) {
        if (waiting_guest) {
            cd_count_consumer_wait(n, true);
            return;
        }
    } else if (accelerated_read() && waiting_guest && cd.accel_wait < cd_unscaled_period()) {
        cd.accel_wait += int32_t(n > 0x7FFFFFFFu ? 0x7FFFFFFFu : n);
        cd_count_consumer_wait(n, false);
        return;
    }
    int64_t d = int64_t(cd.read_delay) - n;
    if (d < INT32_MIN)
        d = INT32_MIN;
    if (d > 1) {
        cd.read_delay = int32_t(d);
        return;
    }
    // The overshoot is kept and taken off the next period: a delay of 100 stepped by 150 leaves
    // -50, so the next sector comes 50 cycles sooner.
    cd.read_delay = int32_t(d);
    deliver_one_sector();
    // Delivery may end the stream, and then no new period may be set up.
    if (!cd.reading)
        return;
    cd.accel_wait = 0;
    const int32_t period = cd_read_period(false);
    const int64_t sum = int64_t(cd.read_delay) + period;
    cd.read_delay = (sum == 0 || sum < INT32_MIN || sum > INT32_MAX) ? period : int32_t(sum);
    cd.timing_due = cd_now() + uint64_t(cd.read_delay > 0 ? cd.read_delay : 0);
}

void step_cdda(uint32_t n)
{
    if (!cd.cdda_playing)
        return;
    int64_t d = int64_t(cd.cdda_delay) - n;
    if (d >= 1) {
        cd.cdda_delay = int32_t(d);
        return;
    }
    // Catches up at most 16 sectors per call; any lag left after that is dropped and a full period
    // starts.
    for (int i = 0; i < 16 && d < 1 && cd.cdda_playing; ++i) {
        cd_play_cdda_sector();
        d += kCdCddaPeriod;
    }
    cd.cdda_delay = d < 1 ? kCdCddaPeriod : int32_t(d);
}

} // namespace

bool cd_irq_has_enabled_bit(uint8_t value) { return (value & cd.irq_enable & 7) != 0; }

void cd_set_irq(uint8_t value)
{
    cd.irq_flag = value;
    cd.generation++;
    // Clearing the latch lets the new flag raise the line even if its value equals the previous
    // one.
    cd.latched = 0;
    cd.present_due = cd_now() + kCdPresentDelay;
    trace_cdrom(73, 0, value, 0);
    event_ring_record_aux(10, 19, value);
    if (value == kInt1)
        cd_timing_int1_set();
}

void cd_set_irq_async(uint8_t value)
{
    cd_set_irq(value);
    if (!cd_irq_has_enabled_bit(value))
        trace_cdrom(102, 0, value, 0);
    cd_present_irq();
}

void cd_present_irq()
{
    if (cd.present_due && cd_now() < cd.present_due)
        return;
    // A flag that is not enabled stays unlatched, so enabling it later still raises it on a
    // following call.
    if (!cd_irq_has_enabled_bit(cd.irq_flag) || cd.latched)
        return;
    psx_irq_raise(2, cd.irq_flag);
    cd.latched = 1;
    cd.latched_generation = cd.generation;
    event_ring_record(3, 2);
    trace_cdrom(70, 0, cd.irq_flag, 0);
    if (cd.irq_flag == kInt1)
        cd_timing_int1_raised();
}

// There is a single slot: a second call replaces a response that has not gone out yet.
void cd_schedule_pending(uint8_t cmd, int32_t delay)
{
    cd.pending_cmd = cmd;
    cd.pending_active = 1;
    cd.pending_armed = 1;
    cd.pending_due = cd_now() + uint64_t(delay > 0 ? delay : 0);
}

int32_t cd_scaled(int32_t delay)
{
    if (cd.xa_active)
        return delay;
    // A divisor of 4 turns 400,000 cycles into 100,000; a divisor of 0 ignores the given delay and
    // uses instant_rate sectors per frame instead. Both results are then held to kCdMinDelay.
    int32_t r = cd.speed_div > 0 ? delay / cd.speed_div : kCdFrameCycles / (cd.instant_rate > 0 ? cd.instant_rate : 1);
    return r < kCdMinDelay ? kCdMinDelay : r;
}

int32_t cd_unscaled_period() { return (cd.mode_reg & kModeDouble) ? kCdDoubleSpeedPeriod : kCdSingleSpeedPeriod; }

int32_t cd_read_period(bool first)
{
    const int32_t base = cd_unscaled_period() * (first ? 2 : 1);
    if (cd.xa_active || (cd.mode_reg & (kModeXaAdpcm | kModeXaFilter)))
        return base;
    if (cd_warm_route_active())
        return cd_warm_route_period();
    return cd_scaled(base);
}

void cd_process_pending()
{
    // A due response waits for the acknowledgement of the previous interrupt, as it would
    // otherwise overwrite that flag and its response bytes.
    if (!cd.pending_active || cd_now() < cd.pending_due || cd.irq_flag != 0)
        return;
    const uint8_t cmd = cd.pending_cmd;
    cd.pending_active = cd.pending_armed = 0;
    cd.pending_due = 0;
    cd.response_read = cd.response_count = 0;
    switch (cmd) {
    case 0x07:
        cd.stat_reg |= kStatMotor;
        break;
    case 0x08:
        // Clears bits 1, 5, 6 and 7, so 0x22 becomes 0x00, whereas the mask for 0x09 clears only
        // bit 5 and leaves 0x02.
        cd.stat_reg &= 0x1D;
        break;
    case 0x09:
        cd.stat_reg &= 0xDF;
        break;
    case 0x15:
    case 0x16:
        cd.stat_reg = uint8_t((cd.stat_reg & 0x9F) | kStatRead);
        cd.setloc_seek_far = 0;
        cd.setloc_pending = 0;
        break;
    case 0x1A: {
        if (!cd_disc_present()) {
            // The error bit goes only into the reply; stat_reg keeps its value.
            const uint8_t r[2] = {uint8_t(cd.stat_reg | 0x08), 0x80};
            cd_respond(r, 2);
            cd_set_irq_async(kInt5);
        } else {
            const uint8_t r[8] = {cd.stat_reg,  0x00, 0x20, 0x00, uint8_t(cd.id_region[0]), uint8_t(cd.id_region[1]),
                                  uint8_t(cd.id_region[2]), uint8_t(cd.id_region[3])};
            cd_respond(r, 8);
            cd_set_irq_async(kInt2);
        }
        cd_bisect_cmd_log("DONE", cmd, nullptr, 0);
        return;
    }
    case 0x06:
    case 0x1B: {
        // Only a restored snapshot holds this: one sector of the running stream.
        if (!cd.reading)
            return;
        const int delivered = cd_read_sector_at(cd.read_min, cd.read_sec, cd.read_sect);
        cd_advance_read_position();
        if (!delivered)
            return;
        cd_respond(&cd.stat_reg, 1);
        cd.ring_read = cd.ring_write;
        cd_load_data_fifo(false);
        cd_set_irq_async(kInt1);
        return;
    }
    default:
        break;
    }
    // Sent after the switch so that the reply carries the updated status.
    cd_respond(&cd.stat_reg, 1);
    cd_set_irq_async(kInt2);
    cd_bisect_cmd_log("DONE", cmd, nullptr, 0);
}

// Must cover whatever cdrom_advance can act on: work missing here would be neither scheduled nor
// stepped while the drive is otherwise idle.
int cdrom_quiet()
{
    return !cd.reading && !cd.cdda_playing && !cd.cdda_end_pending && !cd.xa_end_pending && !cd.lid_open &&
           !cd.lid_irq_pending && !cd.pending_active && !cd.dataready_due && !cd.queued_flag &&
           !(cd_irq_has_enabled_bit(cd.irq_flag) && !cd.latched);
}

uint32_t cdrom_cycles_to_irq(uint32_t mask)
{
    if (!(mask & 4u) || cdrom_quiet())
        return kNone;
    uint32_t r = kNone;
    // A flag already raised on line 2 has nothing left to do until the guest acknowledges it, so it
    // sets no deadline; counting it as due now would service the devices every cycle meanwhile.
    if (cd_irq_has_enabled_bit(cd.irq_flag) && !cd.latched)
        r = cd.present_due ? until(cd.present_due) : 0;
    if (cd.pending_active) {
        const uint32_t d = until(cd.pending_due);
        if (d > 0)
            r = umin(r, d);
        else if (cd.irq_flag == 0)
            r = 0;
    }
    if (cd.dataready_due)
        r = umin(r, until(cd.dataready_due));
    if (cd.reading && !cd_warm_route_holding() && cd.read_delay > 0 && uint32_t(cd.read_delay) < r)
        r = uint32_t(cd.read_delay);
    return r;
}

void cdrom_advance(uint32_t cycles)
{
    // Every step below starts by looking for the work that a quiet drive has none of.
    if (cdrom_quiet())
        return;
    cd_lid_step();
    cd_present_irq();
    // The order sets priority: a response sent here occupies the flag, so a sector falling due in
    // the same step is pended or goes to DMA.
    cd_process_pending();
    cd_run_queued();
    if (cd.dataready_due && cd_now() >= cd.dataready_due)
        deliver_waiting_dataready();
    step_read_stream(cycles);
    step_cdda(cycles);
    if (cd.cdda_end_pending && cd.irq_flag == 0)
        cd_deliver_cdda_data_end();
    if (cd.xa_end_pending && cd.irq_flag == 0) {
        cd.xa_end_pending = 0;
        cd_respond(&cd.stat_reg, 1);
        cd_set_irq_async(kInt4);
    }
    cd_lid_step();
    // Repeated for flags set during this step, which the first call could not see.
    cd_present_irq();
}
