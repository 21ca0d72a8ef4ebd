// freeze_check_commands: where a guest that stopped making progress is stuck, in one reply
// (freeze_check: interrupt delivery, the SIO, the interpreter and its time slices, and the functions
// entered most often lately), and the small interrupt diagnostics rings of the guest core. They only
// read. Emulator thread.
#include "debug/debug_commands.h"

#include <cinttypes>
#include <string>

#include "debug/recorders.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/gpu_ll.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/memory.h"
#include "runtime/core/precise_slice.h"
#include "runtime/core/traps.h"

namespace {

// The count covers the time since the function last entered the table, so it can be lower than the
// number of calls in the window.
struct HeavyHitter {
    uint32_t func, count;
};

// An approximate count of the functions entered most often: a function that enters a full table late
// starts again at 1 and only displaces one seen once. Sorted by count, table order kept on ties.
int32_t heavy_hitters(const RingView<FnEntryRecord> &ring, uint64_t window, HeavyHitter table[16], uint32_t *min_f,
                      uint32_t *max_f, uint32_t *examined)
{
    int32_t n = 0;
    *min_f = *max_f = 0;
    *examined = 0;
    // The outputs have already been set to 0, so an unarmed or empty ring gives an empty histogram
    // with a zero range and zero records examined.
    if (!ring.records || !ring.total)
        return 0;
    // With total = 1000 and window = 256 the scan covers numbers 744 to 999; with fewer records
    // than the window it starts at 0.
    const uint64_t first = ring.total > window ? ring.total - window : 0;
    bool any = false;
    for (uint64_t seq = first; seq < ring.total; ++seq) {
        const uint32_t f = ring.records[seq & (kFnEntryCap - 1)].func;
        ++*examined;
        // The first record sets both bounds. Without the flag the minimum would stay at its
        // initial 0, as no address is below it.
        if (!any || f < *min_f)
            *min_f = f;
        if (!any || f > *max_f)
            *max_f = f;
        any = true;
        // A linear search is enough for 16 places; -1 means the function is not in the table.
        int32_t at = -1;
        for (int32_t i = 0; i < n && at < 0; ++i)
            if (table[i].func == f)
                at = i;
        if (at >= 0) {
            ++table[at].count;
        } else if (n < 16) {
            table[n++] = HeavyHitter{f, 1};
        } else {
            // The strict comparison picks the first place among equal lowest counts. If that
            // lowest count is 2 or more, the newcomer is left out of the table, though it still
            // counts towards the range and the number examined.
            int32_t low = 0;
            for (int32_t i = 1; i < 16; ++i)
                if (table[i].count < table[low].count)
                    low = i;
            if (table[low].count == 1)
                table[low] = HeavyHitter{f, 1};
        }
    }
    // An insertion sort whose strict comparison does not move equal counts past one another:
    // counts 3, 5, 5 become 5, 5, 3 with the two fives in their earlier order.
    for (int32_t i = 1; i < n; ++i) {
        const HeavyHitter h = table[i];
        int32_t j = i;
        for (; j > 0 && table[j - 1].count < h.count; --j)
            table[j] = table[j - 1];
        table[j] = h;
    }
    return n;
}

void handle_freeze_check(const DebugRequest &req)
{
    const int64_t window = debug_request_count(req, "window", 256, 65536);
    // The values are gathered into locals before the reply is built, and the whole reply then goes
    // out as one line at the end.
    uint64_t total_checks = 0, cooldown = 0, entries = 0, reentry = 0;
    int32_t dispatch_count = 0, in_exc = 0;
    psx_get_freeze_diag(&total_checks, &dispatch_count, &in_exc, &cooldown, &entries, &reentry);
    const DebugMachineSources &src = debug_machine_sources();
    int32_t pending = 0, countdown = 0, card_busy = 0;
    uint16_t stat = 0, ctrl = 0;
    src.sio_freeze_diag(&pending, &countdown, &stat, &ctrl, &card_busy);
    PsxExceptionExitStats exits{};
    psx_exception_exit_stats(&exits);
    // The freeze-dump writers bracket their reads against the emulator thread; this handler runs
    // on that thread itself and takes the view directly.
    const RingView<FnEntryRecord> fn = trace_fn_entry();
    // Left uninitialised on purpose of the fill below: entries from nhist on hold no valid data
    // and must not be read.
    HeavyHitter hist[16];
    uint32_t fmin = 0, fmax = 0, examined = 0;
    const int32_t nhist = heavy_hitters(fn, uint64_t(window), hist, &fmin, &fmax, &examined);

    std::string out = debug_reply_head(req);
    // The head leaves the object open, so the pieces below begin with a comma. The cooldown is a
    // 64-bit value printed as a signed int, hence the cap: 3,000,000,000 is shown as 2147483647.
    debug_reply_append(out,
                       ",\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"total_checks\":%" PRIu64
                       ",\"dispatch_count\":%u,\"in_exception\":%d,\"post_exception_cooldown\":%d,\"exception_entries\":%" PRIu64
                       ",\"exception_reentry_blocks\":%" PRIu64,
                       g_debug_current_func_addr, g_debug_last_store_pc, total_checks, uint32_t(dispatch_count), in_exc,
                       int32_t(cooldown > 0x7FFFFFFF ? 0x7FFFFFFF : cooldown), entries, reentry);
    debug_reply_append(out,
                       ",\"sio_irq_pending\":%d,\"sio_irq_countdown\":%d,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\","
                       "\"sio_card_active\":%d",
                       pending, countdown, stat, ctrl, card_busy);
    debug_reply_append(out,
                       ",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"async_rfe_resume_pc\":\"0x%08X\","
                       "\"dirty_safe_resume_pc\":\"0x%08X\",\"async_rfe_set\":0,\"async_rfe_fire\":%u,\"reach_dirty\":%" PRIu64
                       ",\"reach_traps\":%" PRIu64 ",\"reach_async\":\"0x%08X\"",
                       i_stat, i_mask, g_async_rfe_resume_pc, g_dirty_safe_resume_pc, g_async_rfe_fire_count,
                       g_sentinel_reach_dirty, g_sentinel_reach_traps, uint32_t(g_sentinel_reach_async));
    // The slice values for istat, imask and sr are the ones kept from the last slice, so they can
    // differ from the i_stat and i_mask printed just above, which are read now.
    debug_reply_append(out,
                       ",\"dirty_ram_blocks\":%" PRIu64 ",\"dirty_ram_insns\":%" PRIu64 ",\"dirty_ram_aborts\":%" PRIu64
                       ",\"dirty_ram_guard_yields\":%" PRIu64 ",\"slice_fired\":%" PRIu64 ",\"slice_irq_taken\":%" PRIu64
                       ",\"slice_block\":\"0x%08X\",\"slice_first_pc\":\"0x%08X\",\"slice_first_insn\":\"0x%08X\","
                       "\"slice_committed\":\"0x%08X\",\"slice_istat\":\"0x%08X\",\"slice_imask\":\"0x%08X\",\"slice_sr\":\"0x%08X\","
                       "\"slice_entry_deliverable\":%u",
                       g_dirty_ram_blocks_run, g_dirty_ram_insns_run, g_dirty_ram_aborts, g_dirty_ram_guard_yields,
                       g_slice_fired, g_slice_irq_taken, g_slice_last_block, g_slice_last_first_pc, g_slice_last_first_insn,
                       g_slice_last_committed, g_slice_last_istat, g_slice_last_imask, g_slice_last_sr,
                       uint32_t(g_slice_entry_deliverable));
    // fn_entry_total is the ring's running total, while recent_total further down is the number of
    // records the histogram looked at; with a window of 256 and 10,000 entries they are 10,000 and
    // 256.
    debug_reply_append(out,
                       ",\"fn_entry_total\":%" PRIu64 ",\"sio_irq_total\":%u,\"sio_byte_seq\":%u,\"mc_max_state\":%d,"
                       "\"mc_aborts\":%d,\"mc_read_done\":%d,\"tx_writes\":%d,\"psx_cycle_count\":%" PRIu64
                       ",\"frame_count\":%" PRIu64,
                       fn.total, src.sio_irq_total(), src.sio_byte_seq(), int32_t(src.mc_max_state()), int32_t(src.mc_aborts()),
                       int32_t(src.mc_read_done()), int32_t(src.tx_writes()), psx_get_cycle_count(), uint64_t(s_frame_count));
    // The system has no debug pause, stepping, run-to target or connected-client state; the pc-zero
    // latch has no counterpart either (a dispatch that ends at pc 0 is the ordinary return here).
    debug_reply_append(out,
                       ",\"paused\":0,\"step_count\":0,\"run_to\":0,\"client_connected\":0,\"window\":%d,"
                       "\"recent_func_min\":\"0x%08X\",\"recent_func_max\":\"0x%08X\",\"recent_total\":%u,"
                       "\"pczero_count\":0,\"pczero_addr\":\"0x00000000\",\"pczero_ra\":\"0x00000000\",\"pczero_in_exc\":0,"
                       "\"pczero_async_rfe\":\"0x00000000\",\"pczero_dirty_safe\":\"0x00000000\"",
                       int32_t(window), fmin, fmax, examined);
    // The four counters are taken by position, so the order of the keys has to follow the indexes
    // of the nestgate array. The hist array opened here is closed after the loop.
    debug_reply_append(out,
                       ",\"nestgate_depth\":%" PRIu64 ",\"nestgate_rfepend\":%" PRIu64 ",\"nestgate_escreason\":%" PRIu64
                       ",\"nestgate_iec\":%" PRIu64 ",\"hist\":[",
                       exits.nestgate[0], exits.nestgate[1], exits.nestgate[2], exits.nestgate[3]);
    // The length is tested before an entry is added, so the text may pass 8127 by one entry.
    // Stopping early shortens the histogram from its low-count end, and the closing brackets are
    // still added.
    for (int32_t i = 0; i < nhist && out.size() <= 8127; ++i)
        debug_reply_append(out, "%s{\"func\":\"0x%08X\",\"count\":%u}", i ? "," : "", hist[i].func, hist[i].count);
    out += "]}";
    debug_server_send_line(out);
}

void handle_d44_ring(const DebugRequest &req)
{
    uint64_t total = 0;
    const D44Record *ring = memory_get_d44_ring(&total);
    // At most one lap can be shown. Limiting n to total also keeps total - n from wrapping when
    // few records exist.
    const uint64_t n = total < kD44RingSize ? total : kD44RingSize;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"entries\":[", total);
    // A null ring gives an empty entries array, while the total is printed in either case.
    for (uint64_t k = 0; ring && k < n; ++k) {
        // k = 0 is the oldest record shown and k = n - 1 the newest, number total - 1. The mask
        // relies on the ring size being a power of two.
        const D44Record &e = ring[(total - n + k) & (kD44RingSize - 1)];
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"frame\":%u,\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"store_pc\":\"0x%08X\","
                           "\"dma_depth\":%d,\"dma_ch\":%d,\"dma_madr\":\"0x%08X\",\"dma_bcr\":\"0x%08X\"}",
                           k ? "," : "", e.seq, e.frame, e.old_value, e.new_value, e.store_pc, e.dma_depth, int32_t(e.dma_ch),
                           e.dma_madr, e.dma_bcr);
    }
    out += "]}";
    debug_server_send_line(out);
}

bool in_frames(uint32_t frame, int64_t lo, int64_t hi)
{
    // A negative bound means open on that side, and both bounds are inclusive: lo = 100 with hi =
    // -1 drops frame 99 and keeps 100 and later. The sign is tested before the cast, because -1 as
    // an unsigned value would exclude every 32-bit frame number.
    return (lo < 0 || frame >= uint64_t(lo)) && (hi < 0 || frame <= uint64_t(hi));
}

void handle_irqctx_ring(const DebugRequest &req)
{
    const int64_t lo = debug_request_int_or(req, "frame_lo", -1), hi = debug_request_int_or(req, "frame_hi", -1);
    // The count chooses the newest records first and the frame range filters them afterwards. A
    // request for older frames may therefore need a larger count to reach them.
    const uint64_t count = uint64_t(debug_request_count(req, "count", 128, kPsxIrqCtxRingSize));
    const PsxIrqCtxRecord *ring = nullptr;
    const uint64_t total = psx_irqctx_ring(&ring);
    const uint64_t n = count < total ? count : total;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"entries\":[", total);
    // Counts the records that passed the frame filter. It decides the commas, since k = 0 may be
    // filtered out, and is reported at the end so that a client can compare it with the entries it
    // received.
    int32_t emitted = 0;
    for (uint64_t k = 0; k < n; ++k) {
        const PsxIrqCtxRecord &e = ring[(total - n + k) & (kPsxIrqCtxRingSize - 1)];
        if (!in_frames(e.frame, lo, hi))
            continue;
        // Several keys differ from their fields: take_pc is resume_pc, real_epc is epc, the _saved
        // values are the _entry fields, and redirects is restore_escapes. Clients depend on the
        // keys, so a renamed field should not change them.
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"cycle\":%" PRIu64 ",\"frame\":%u,\"vblank\":%u,\"d44\":\"0x%08X\","
                           "\"cdrom_active\":%u,\"dma_depth\":%d,\"sr\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\","
                           "\"take_pc\":\"0x%08X\",\"real_epc\":\"0x%08X\",\"exit_pc\":\"0x%08X\",\"exit_reason\":%u,"
                           "\"same_thread\":%u,\"restored\":%u,\"v0_exit\":\"0x%08X\",\"v0_saved\":\"0x%08X\","
                           "\"v1_exit\":\"0x%08X\",\"v1_saved\":\"0x%08X\",\"ra_exit\":\"0x%08X\",\"ra_saved\":\"0x%08X\","
                           "\"redirects\":%u,\"entry_sp\":\"0x%08X\",\"pump_site\":%u,\"exit_cycle\":%" PRIu64 "}",
                           emitted ? "," : "", e.seq, e.cycle_entry, e.frame, e.vblank_pending, e.d44, e.cdrom_active,
                           e.dma_depth, e.sr, e.istat, e.imask, e.resume_pc, e.epc, e.exit_pc, e.reason, e.same_thr, e.restored,
                           e.v0_exit, e.v0_entry, e.v1_exit, e.v1_entry, e.ra_exit, e.ra_entry, e.restore_escapes,
                           e.entry_sp, e.pump_site, e.cycle_exit);
        ++emitted;
    }
    debug_reply_append(out, "],\"emitted\":%d}", emitted);
    debug_server_send_line(out);
}

void handle_irq_exc_stats(const DebugRequest &req)
{
    // The order is that of the src_exits and src_cycles indexes, and the loop below runs over the
    // same 12 places; a source added to one has to be added to the others.
    static const char *const kSources[12] = {"vblank", "gpu",  "cdrom", "dma", "tmr0",     "tmr1",
                                             "tmr2",   "sio0", "sio1",  "spu", "lightpen", "sw"};
    PsxExceptionExitStats st{};
    psx_exception_exit_stats(&st);
    std::string out = debug_reply_head(req);
    // deliveries is the total of the irqctx ring, the same number that irqctx_ring replies as its
    // total. The records are not needed here, so no pointer is asked for.
    debug_reply_append(out,
                       ",\"cycle\":%" PRIu64 ",\"frame\":%" PRIu64 ",\"deliveries\":%" PRIu64 ",\"exits\":%" PRIu64
                       ",\"exc_cycles\":%" PRIu64 ",\"src\":{",
                       psx_get_cycle_count(), uint64_t(s_frame_count), psx_irqctx_ring(nullptr), st.exits, st.cycles);
    for (int i = 0; i < 12; ++i)
        debug_reply_append(out, "%s\"%s\":{\"n\":%" PRIu64 ",\"cyc\":%" PRIu64 "}", i ? "," : "", kSources[i],
                           st.src_exits[i], st.src_cycles[i]);
    out += "}}";
    debug_server_send_line(out);
}

void handle_dma_hold_stats(const DebugRequest &req)
{
    GpuHoldStats st{};
    // The counters alone are wanted, so null is passed for the ring; handle_dma_hold_ring makes
    // the same call with a pointer to get the records.
    dma_debug_get_gpu_hold(&st, nullptr);
    // This reply has a fixed shape and goes out in one formatted send, so it writes id and ok
    // itself. The keys follow the order of v[0] to v[7].
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%u,\"count\":%" PRIu64 ",\"held_cycles\":%" PRIu64
                          ",\"host_us\":%" PRIu64 ",\"words\":%" PRIu64 ",\"steps\":%" PRIu64 ",\"exc_count\":%" PRIu64
                          ",\"exc_held_cycles\":%" PRIu64 ",\"exc_host_us\":%" PRIu64 "}",
                          debug_request_id(req), s_frame_count, st.v[0], st.v[1], st.v[2], st.v[3], st.v[4], st.v[5], st.v[6],
                          st.v[7]);
}

void handle_dma_hold_ring(const DebugRequest &req)
{
    const int64_t lo = debug_request_int_or(req, "frame_lo", -1), hi = debug_request_int_or(req, "frame_hi", -1);
    const int64_t count = debug_request_int_or(req, "count", 256);
    GpuHoldStats st{};
    const GpuHoldRecord *ring = nullptr;
    dma_debug_get_gpu_hold(&st, &ring);
    // The first counter, shown as count by dma_hold_stats, is the number of holds recorded and so
    // serves as the ring's total here.
    const uint64_t total = st.v[0];
    // A count below 1 becomes 0 before the cast, because a negative one would turn into a huge
    // unsigned number. The limits to total and ring size follow: a count of 1000 with 300 holds
    // asks for 300, or for the ring size if that is smaller.
    uint64_t n = count < 1 ? 0 : uint64_t(count);
    n = n < total ? n : total;
    n = n < kGpuHoldRingSize ? n : kGpuHoldRingSize;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"entries\":[", total);
    int32_t emitted = 0;
    for (uint64_t k = 0; ring && k < n; ++k) {
        const GpuHoldRecord &e = ring[(total - n + k) & (kGpuHoldRingSize - 1)];
        // Filtering comes after the newest n have been chosen, so fewer than count entries can be
        // returned even when older holds would match.
        if (!in_frames(e.frame, lo, hi))
            continue;
        // The keys do not line up with the field names: words carries steps, steps carries
        // iterations, host_us carries micros and kick_pc carries store_pc. Match by position when
        // changing this list.
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"cycle\":%" PRIu64 ",\"frame\":%u,\"held_cycles\":%u,\"words\":%u,"
                           "\"steps\":%u,\"host_us\":%u,\"kick_pc\":\"0x%08X\",\"madr\":\"0x%08X\",\"in_exc\":%u,"
                           "\"still_active\":%u}",
                           emitted ? "," : "", e.hold, e.start_cycle, e.frame, e.cycles, e.steps, e.iterations, e.micros,
                           e.store_pc, e.madr, e.in_exception, e.still_active);
        ++emitted;
    }
    debug_reply_append(out, "],\"emitted\":%d}", emitted);
    debug_server_send_line(out);
}

// The newest count records (default 64) of a ring read by sequence (get: null for a record the ring
// no longer holds), oldest first, each written by json with its prefix.
template <typename Record, typename Json>
void seq_ring_reply(const DebugRequest &req, uint64_t total, uint64_t cap, const Record *(*get)(uint64_t), Json json)
{
    const int64_t count = debug_request_int_or(req, "count", 64);
    uint64_t n = count < 1 ? 0 : uint64_t(count);
    // With n no larger than total, total - n cannot wrap; with n no larger than the capacity,
    // numbers that must already have been overwritten are not asked for.
    n = std::min<uint64_t>(std::min<uint64_t>(n, total), cap);
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"entries\":[", total);
    int32_t emitted = 0;
    for (uint64_t seq = total - n; seq < total; ++seq) {
        const Record *e = get(seq);
        // The counter moves on only when a record is written, so a missing one leaves neither an
        // empty element nor a stray comma. The first record written gets the empty prefix.
        if (e)
            json(out, seq, *e, emitted++ ? "," : "");
    }
    out += "]}";
    debug_server_send_line(out);
}

void handle_sp_ring(const DebugRequest &req)
{
    // The record type is deduced from the getter, so the getter and the lambda's record parameter
    // have to agree. The total and the capacity must belong to the same ring as the getter.
    seq_ring_reply(req, g_spdom_seq, kSpdomRingSize, fntrace_spdom_get,
                   [](std::string &out, uint64_t, const SpdomRecord &e, const char *prefix) {
                       // The record carries its own number, so the one passed in by the walk is
                       // left unnamed and unused.
                       debug_reply_append(out,
                                          "%s{\"seq\":%" PRIu64 ",\"cycle\":%" PRIu64 ",\"frame\":%u,\"prev_sp\":\"0x%08X\","
                                          "\"new_sp\":\"0x%08X\",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"tcb\":\"0x%08X\"}",
                                          prefix, e.seq, e.cycle, e.frame, e.prev_sp, e.new_sp, e.target, e.ra, e.tcb);
                   });
}

void handle_disp_ring(const DebugRequest &req)
{
    seq_ring_reply(req, g_disp_tail_seq, kDispTailSize, fntrace_disp_tail_get,
                   [](std::string &out, uint64_t seq, const DispTailRecord &e, const char *prefix) {
                       // The number comes from the walk here, not from the record, and the
                       // record's pc is what appears under the target key.
                       debug_reply_append(out,
                                          "%s{\"seq\":%" PRIu64 ",\"cycle\":%" PRIu64 ",\"target\":\"0x%08X\",\"ra\":\"0x%08X\","
                                          "\"sp\":\"0x%08X\"}",
                                          prefix, seq, e.cycle, e.pc, e.ra, e.sp);
                   });
}

// A command is made known by a row here; the names are what clients send, so renaming one breaks
// them.
const DebugCommand kFreezeCommands[] = {
    {"freeze_check", handle_freeze_check},
    {"d44_ring", handle_d44_ring},
    {"irqctx_ring", handle_irqctx_ring},
    {"irq_exc_stats", handle_irq_exc_stats},
    {"dma_hold_stats", handle_dma_hold_stats},
    {"dma_hold_ring", handle_dma_hold_ring},
    {"sp_ring", handle_sp_ring},
    {"disp_ring", handle_disp_ring},
};

// The count is computed from the table, so a new row needs no second change here.
const DebugCommandFamily kFreezeFamily = {"freeze check and interrupt rings", kFreezeCommands,
                                          uint32_t(sizeof kFreezeCommands / sizeof kFreezeCommands[0])};

} // namespace

// The family and its table have static storage, so the pointer stays valid for the life of the
// program even though their names are private to this file.
const DebugCommandFamily *debug_freeze_check_family() { return &kFreezeFamily; }
