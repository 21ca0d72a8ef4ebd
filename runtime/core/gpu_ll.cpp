// gpu_ll: the ordering-table walker of DMA channel 2, its operation instances and the CPU hold that
// lets the game observe a finished transfer as on the console. The walker itself is a pure stepper
// over an operations table, so tests can drive it with their own memory and GPU.
#include "runtime/core/gpu_ll.h"
#include "runtime/core/machine_internal.h"

#include <chrono>

#include "runtime/core/cycle_freeze.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dma_internal.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/mod_memory.h"

namespace {

// Serves both as the mask that cuts the 24-bit link out of a header and as the link value that
// ends the chain.
constexpr uint32_t kEndOfChain = 0xFFFFFF;

struct GpuLlState {
    GpuLinkedList walker;                 // channel 2's walk
    GpuOtStats ot;                        // walk statistics (active flag and pc filled by the getter)
    uint64_t ot_start_cycle;              // guest cycle at which the walk in progress started
    uint32_t ot_polls_this_walk;          // CHCR reads during the walk in progress
    GpuHoldStats hold;                    // CPU hold totals
    GpuHoldRecord hold_ring[kGpuHoldRingSize]; // last holds
};

GpuLlState s;

// What one step asks of the loop.
struct StepResult {
    uint32_t cost; // cycles before the next step
    bool again;    // run the next step at once, even with no cycles left
    bool ended;    // the walk finished or aborted
};

// Clears only active, phase and countdown, so that the complete callback can still read node,
// nodes and steps of the walk that just ended.
void finish(GpuLinkedList *w, const GpuLlOps *ops, void *ctx)
{
    w->active = 0;
    w->phase = 0;
    w->countdown = 0;
    if (ops->complete)
        ops->complete(ctx, w->aborted != 0);
}

// The aborted flag has to be set before finish, which passes it on to the complete callback.
void abort_walk(GpuLinkedList *w, const GpuLlOps *ops, void *ctx)
{
    w->aborted = 1;
    finish(w, ops, ctx);
}

uint32_t resolve(const GpuLlOps *ops, void *ctx, uint32_t addr)
{
    return ops->resolve_address ? ops->resolve_address(ctx, addr) : addr;
}

// Runs one phase of the walk and reports the cycles owed before the next. The header and begin
// phases share one cycle and each payload word takes one more: with 2 words the header is read in
// cycle 1, the words go in cycles 2 and 3, and the next header follows in cycle 4.
StepResult step(GpuLinkedList *w, const GpuLlOps *ops, void *ctx)
{
    switch (w->phase) {
    case 1: {
        // Checked before the read, so a limit of N allows exactly N headers. This is what stops a
        // list whose links form a loop.
        if (w->nodes >= w->limit) {
            abort_walk(w, ops, ctx);
            return {0, false, true};
        }
        // dma_gpu_ll_start stores its address as given, so it is resolved here. Nodes reached
        // through a link were resolved when the link was followed and pass through the hook a
        // second time.
        w->node = resolve(ops, ctx, w->node);
        const uint32_t header = ops->read_word(ctx, w->node);
        if (ops->observe_header)
            ops->observe_header(ctx, w->node, header);
        // The top byte is the word count and the rest is the link: 0x04012340 means 4 payload
        // words, then the node at 0x012340.
        w->count = header >> 24;
        w->index = 0;
        w->next = header & kEndOfChain;
        w->nodes++;
        w->steps++;
        if (w->count > 0) {
            w->phase = 2;
            w->accepted = 1;
            // Cost 0 with again set makes phase 2 run within the same advance call, even when the
            // header used up the last cycle.
            return {0, true, false};
        }
        // Starts at 0xFFFFFFFF, so the first empty node wraps it to 0 and the value stays one
        // below the number of empty nodes.
        w->empty++;
        w->accepted = ops->begin_node ? ops->begin_node(ctx, w->node, 0) != 0 : 1;
        if (w->next == kEndOfChain) {
            finish(w, ops, ctx);
            return {0, false, true};
        }
        w->node = resolve(ops, ctx, w->next);
        return {1, false, false};
    }
    case 2:
        w->accepted = ops->begin_node ? ops->begin_node(ctx, w->node, w->count) != 0 : 1;
        w->phase = 3;
        return {1, false, false};
    case 3: {
        // The payload begins one word after the header: for node 0x1000, index 2 is the word at
        // 0x100C. Each word's address is resolved on its own.
        const uint32_t addr = resolve(ops, ctx, w->node + 4 * w->index + 4);
        // A refused node is neither read nor emitted, but its words still count as steps and take
        // their cycles, so the timing does not depend on begin_node.
        if (w->accepted) {
            const uint32_t word = ops->read_word(ctx, addr);
            if (ops->emit_word)
                ops->emit_word(ctx, addr, word);
        }
        w->index++;
        w->steps++;
        // >= rather than ==: a node can never send more words than its header gave.
        if (w->index >= w->count) {
            // The walk ends together with the last word of the final node; no extra cycle is
            // charged for the end marker.
            if (w->next == kEndOfChain) {
                finish(w, ops, ctx);
                return {0, false, true};
            }
            w->phase = 1;
            w->node = resolve(ops, ctx, w->next);
        }
        return {1, false, false};
    }
    // An active record with a phase outside 1 to 3 ends as aborted, so the loops that wait for the
    // walk cannot spin on it.
    default:
        abort_walk(w, ops, ctx);
        return {0, false, true};
    }
}

void note_last_walk(uint64_t cycles)
{
    GpuOtStats &o = s.ot;
    o.last_nodes = s.walker.nodes;
    o.last_steps = s.walker.steps;
    o.last_cycles = cycles;
    if (o.last_nodes > o.max_nodes)
        o.max_nodes = o.last_nodes;
    if (o.last_steps > o.max_steps)
        o.max_steps = o.last_steps;
    if (cycles > o.max_cycles)
        o.max_cycles = cycles;
}

// Yields 0 when the clock is not past the recorded start, which keeps the unsigned subtraction
// from wrapping to a huge duration.
uint64_t walk_cycles()
{
    const uint64_t now = psx_get_cycle_count();
    return now > s.ot_start_cycle ? now - s.ot_start_cycle : 0;
}

uint64_t host_micros()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// Guest time runs to the walker's next event until the walk ends or stops making progress.
void hold_cpu()
{
    const uint64_t c0 = psx_get_cycle_count();
    const uint64_t t0 = host_micros();
    const uint32_t steps0 = s.walker.steps;
    uint32_t iterations = 0;
    psx_devices_hold_begin();
    // Also stops when channel 2 is no longer running, even if the walker record is still active.
    while (s.walker.active && dma_channel_running(2)) {
        const uint32_t before = s.walker.steps;
        // Where no other device can fall due the walk runs on without a device service per step.
        const uint32_t quiet = psx_devices_hold_run();
        if (quiet != 0) {
            iterations += quiet;
        } else {
            psx_advance_cycles(dma_gpu_ll_cycles_to_event(&s.walker));
            iterations++;
        }
        psx_devices_service_to_now();
        // A service that handled no header or word would repeat forever, so the hold gives up; the
        // record then shows still_active as 1.
        if (s.walker.active && s.walker.steps == before)
            break;
    }
    psx_devices_hold_end();
    const uint64_t cycles = psx_get_cycle_count() - c0;
    const uint64_t micros = host_micros() - t0;
    const bool in_exc = psx_get_in_exception() != 0;
    // The hold number before the increment picks the slot. The mask works only while
    // kGpuHoldRingSize is a power of two; hold 4096 overwrites slot 0.
    GpuHoldRecord &r = s.hold_ring[s.hold.v[0] & (kGpuHoldRingSize - 1)];
    r.hold = s.hold.v[0];
    r.start_cycle = c0;
    r.cycles = cycles > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(cycles);
    r.steps = s.walker.steps - steps0;
    r.iterations = iterations;
    r.micros = micros > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(micros);
    r.frame = s_frame_count;
    r.store_pc = g_debug_last_store_pc;
    r.madr = dma_channel_madr(2);
    r.in_exception = in_exc;
    r.still_active = s.walker.active;
    s.hold.v[0]++;
    s.hold.v[1] += cycles;
    s.hold.v[2] += micros;
    s.hold.v[3] += r.steps;
    s.hold.v[4] += iterations;
    // Holds inside an exception are counted here in addition to the overall totals above, not
    // instead of them.
    if (in_exc) {
        s.hold.v[5]++;
        s.hold.v[6] += cycles;
        s.hold.v[7] += micros;
    }
}

} // namespace

// Initialised by position, so the order must match the members of GpuLlOps.
const GpuLlOps gpu_ll_ops = {
    gpu_ll_resolve_address, gpu_ll_read_word, gpu_ll_observe_header,
    gpu_ll_begin_node,      gpu_ll_emit_word, gpu_ll_complete,
};

void dma_gpu_ll_start(GpuLinkedList *w, uint32_t addr, uint32_t limit)
{
    *w = GpuLinkedList{};
    w->active = 1;
    w->phase = 1;
    w->start = addr;
    w->node = addr;
    // The first header is read one cycle after the start, not at the start itself.
    w->countdown = 1;
    w->limit = limit;
    w->empty = 0xFFFFFFFFu;
}

// Does not call the complete callback, so the caller does its own closing work. Counters are wiped
// too and must be read beforehand.
void dma_gpu_ll_cancel(GpuLinkedList *w)
{
    *w = GpuLinkedList{};
    psx_devices_deadlines_changed();
}

uint32_t dma_gpu_ll_cycles_to_event(const GpuLinkedList *w)
{
    if (!w->active)
        return 0xFFFFFFFFu;
    // Never 0 for an active walk, so a caller that advances by this amount always moves time
    // forward.
    return w->countdown > 1 ? w->countdown : 1;
}

// Spends the cycles on as many steps as they pay for and keeps the rest of the debt in countdown.
// With countdown 1 and 3 cycles, a node of 2 words gets its header and both words handled, and
// countdown is left at 1 for the next header.
void dma_gpu_ll_advance(GpuLinkedList *w, uint32_t cycles, const GpuLlOps *ops, void *ctx)
{
    if (!ops || !ops->read_word || cycles == 0 || !w->active)
        return;
    if (cycles < w->countdown) {
        w->countdown -= cycles;
        return;
    }
    uint32_t c = cycles;
    for (;;) {
        const uint32_t owed = w->countdown;
        w->countdown = 0;
        const StepResult r = step(w, ops, ctx);
        // Cannot wrap: the first debt was checked against cycles above, and later ones against c
        // at the end of each round.
        c -= owed;
        if (r.ended)
            return;
        w->countdown = r.cost;
        if (c == 0 && !r.again)
            return;
        if (c < r.cost) {
            w->countdown = r.cost - c;
            return;
        }
    }
}

// Budget left over when the next step is too far away is not taken off countdown; the caller has
// to account for it. The result counts advance calls, so a header and its begin phase are one step
// here. clock and node must be valid pointers for an active walk.
uint32_t dma_gpu_ll_run(GpuLinkedList *w, uint32_t budget, uint64_t *clock, uint32_t *node, const GpuLlOps *ops,
                        void *ctx)
{
    if (!ops || !ops->read_word)
        return 0;
    uint32_t steps = 0;
    while (w->active) {
        const uint32_t k = dma_gpu_ll_cycles_to_event(w);
        if (k > budget)
            break;
        budget -= k;
        *clock += k;
        *node = w->node;
        dma_gpu_ll_advance(w, k, ops, ctx);
        steps++;
    }
    return steps;
}

uint32_t gpu_ll_resolve_address(void *, uint32_t addr) { return psx_mod_gpu_dma_resolve_address(addr); }

uint32_t gpu_ll_read_word(void *, uint32_t addr) { return psx_read_word(addr); }

void gpu_ll_observe_header(void *, uint32_t addr, uint32_t header) { g_machine.ws.validate_linked_list_header(addr, header); }

int gpu_ll_begin_node(void *, uint32_t addr, uint32_t count)
{
    g_machine.ws.validate_linked_list_node(addr, count);
    g_machine.ws.set_gp0_linked_list_node(addr, count);
    return 1;
}

void gpu_ll_emit_word(void *, uint32_t addr, uint32_t word)
{
    // The source address is set first so that it is already in place when the word reaches GP0.
    g_machine.gpu.set_gp0_source(addr);
    g_machine.gpu.write_gp0(word);
}

void gpu_ll_complete(void *, int aborted)
{
    // Aborted walks are counted here as well. The statistics come from the walker record, which
    // still holds the ended walk's counters until the next start or cancel clears it.
    s.ot.walks_completed++;
    note_last_walk(walk_cycles());
    g_machine.debug.gpu_timeline_note(5, s.walker.nodes, s.walker.steps);
    g_machine.ws.end_linked_list();
    dma_finish_channel2(aborted ? s.walker.node : 0xFFFFFFu);
}

int dma_gpu_linked_list_active() { return s.walker.active ? 1 : 0; }

void dma_debug_get_gpu_ot_stats(GpuOtStats *out)
{
    if (!out)
        return;
    *out = s.ot;
    out->walk_active = s.walker.active;
    out->initiator_pc = dma_channel_initiator_pc(2);
}

void dma_debug_get_gpu_hold(GpuHoldStats *stats, const GpuHoldRecord **ring)
{
    if (stats)
        *stats = s.hold;
    // Hands out the live ring, not a copy, so later holds overwrite what the pointer shows.
    if (ring)
        *ring = s.hold_ring;
}

void gpu_ll_reset()
{
    s.walker = GpuLinkedList{};
    s.ot = GpuOtStats{};
    s.ot_start_cycle = 0;
    s.ot_polls_this_walk = 0;
    s.hold = GpuHoldStats{};
    for (GpuHoldRecord &r : s.hold_ring)
        r = GpuHoldRecord{};
}

GpuLinkedList *gpu_ll_walker() { return &s.walker; }

void gpu_ll_dma_start(uint32_t madr, uint32_t chcr)
{
    // A start during a walk is only counted: the walk goes on from where it is and the new address
    // is ignored.
    if (s.walker.active) {
        s.ot.starts_while_running++;
    } else {
        const uint32_t addr = psx_mod_gpu_dma_resolve_address(madr);
        // Opens the widescreen layer's list, which gpu_ll_complete or gpu_ll_dma_cancel closes
        // again with end_linked_list.
        g_machine.ws.begin_linked_list();
        g_machine.ws.prepass_linked_list(addr);
        dma_gpu_ll_start(&s.walker, addr, kGpuLlNodeLimit);
        psx_devices_deadlines_changed();
        g_machine.debug.gpu_timeline_note(4, addr, 0);
        g_machine.debug.event_ring_record_aux(8, 2, chcr);
        s.ot.walks_started++;
        // Must be set before the walk can finish below, because gpu_ll_complete measures the
        // duration from it.
        s.ot_start_cycle = psx_get_cycle_count();
        s.ot_polls_this_walk = 0;
    }
    // A render pass re-runs guest code with time frozen: the walk completes within the start.
    while (g_psx_render_pass_active && s.walker.active)
        dma_gpu_ll_advance(&s.walker, 0xFFFFFFFFu, &gpu_ll_ops, nullptr);
    // The hold services devices and needs guest time to move, so it is skipped within a device
    // service, in a replay and while time is frozen.
    if (psx_in_device_service || g_ls_replay_active || g_psx_guest_time_frozen)
        return;
    hold_cpu();
}

// Statistics and the cancel record are taken first, since dma_gpu_ll_cancel at the end clears the
// walker. A cancelled walk also updates the last and maximum values.
void gpu_ll_dma_cancel(uint32_t chcr)
{
    const uint64_t cycles = walk_cycles();
    note_last_walk(cycles);
    // Keeps the latest eight cancels: the ninth, with cancel_records at 8, goes into slot 0 again.
    GpuOtCancelRecord &r = s.ot.cancels[s.ot.cancel_records & 7];
    r.store_pc = g_debug_last_store_pc;
    r.chcr = chcr;
    r.nodes = s.walker.nodes;
    r.steps = s.walker.steps;
    r.cycles = cycles > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(cycles);
    r.polls = s.ot_polls_this_walk;
    s.ot.cancel_records++;
    s.ot.walks_cancelled++;
    g_machine.ws.end_linked_list();
    dma_gpu_ll_cancel(&s.walker);
}

// Reads while idle raise only the overall count; the per-walk count goes into the cancel record as
// polls and restarts at 0 with each new walk.
void gpu_ll_note_chcr_read()
{
    s.ot.chcr_reads++;
    if (!s.walker.active)
        return;
    s.ot.chcr_reads_during_walk++;
    s.ot_polls_this_walk++;
}
