// debug_sio_trace: the SIO0 traffic one byte at a time, lined up with the guest code around it: the
// byte trace and interrupt ring of the SIO model, the guest's stores to the SIO registers and control
// register (the debug library's rings), the I_MASK writes of the interrupt controller, and a small
// game-specific chain trace. The SIO byte number ties them together; the window commands show the
// entries of one trace around a given byte. Only sio_ctrl_reg_clear changes anything. Emulator thread.
#include "app/debug_families.h"

#include <cinttypes>
#include <string>

#include "debug/debug_server.h"
#include "debug/recorders.h"
#include "input/sio_diag.h"
#include "runtime/core/memory.h"

namespace {

// The centre of a window and its reach; false (and the error sent) without the centre.
struct Window {
    uint32_t centre, before, after;
    // Both ends are inclusive. Centre 100 with before 8 and after 16 covers 92..116. When centre
    // is not above before, the lower test is skipped, because the unsigned subtraction would wrap:
    // centre 5 with before 8 starts at 0.
    bool inside(uint32_t k) const { return k <= centre + after && (centre <= before || k >= centre - before); }
};

// Reads the three window keys. The name of the centre key and its error text come from the caller,
// as some commands count by seq and others by byte_seq. On false the error has already been sent,
// so the caller must return without replying again.
bool window_keys(const DebugRequest &req, const char *key, const char *missing, Window *w)
{
    const int64_t before = debug_request_int_or(req, "before", 8), after = debug_request_int_or(req, "after", 16);
    // Zero and negative reaches become 0, which leaves just the centre on that side. The defaults
    // of 8 and 16 give a window of up to 25 bytes.
    w->before = before < 1 ? 0 : uint32_t(before);
    w->after = after < 1 ? 0 : uint32_t(after);
    int64_t centre = -1;
    if (debug_request_int(req, key, &centre) != kDebugArgOk || centre < 0) {
        debug_reply_error(req, missing);
        return false;
    }
    w->centre = uint32_t(centre);
    return true;
}

// An optional hex address span [lo, hi): on only when lo < hi.
struct Span {
    uint32_t lo = 0, hi = 0;
    // The default 0, 0 lets every address through. So does a lower bound alone, because hi is
    // still 0 and lo >= hi; an upper bound alone filters from address 0.
    bool pass(uint32_t a) const { return lo >= hi || (a >= lo && a < hi); }
};

// Both keys are optional, so the results of the reads are not checked and no error is sent from
// here.
Span span_keys(const DebugRequest &req)
{
    Span s;
    debug_request_hex32(req, "addr_lo", &s.lo);
    debug_request_hex32(req, "addr_hi", &s.hi);
    return s;
}

// Appends the records at(0) .. at(n - 1) that exist and pass (at answers null for the others),
// comma-separated, each written by json; returns how many.
template <typename At, typename Json>
int emit_each(std::string &out, uint64_t n, At at, Json json)
{
    // n is the number of candidates, not of results. at returns a pointer into the ring, and json
    // reads the record through it before the next step, so nothing is copied.
    int emitted = 0;
    for (uint64_t k = 0; k < n; ++k) {
        const auto *e = at(k);
        if (!e)
            continue;
        // The count doubles as the comma flag. Testing k instead would put a comma before the
        // first written record whenever record 0 was filtered out.
        if (emitted++)
            out += ",";
        json(out, *e);
    }
    return emitted;
}

// Closes a listing with its count and sends it (with the empty line the window replies end in).
void send_emitted(std::string &out, int emitted)
{
    // Closes both the array and the object, so the caller must have left the entries list open and
    // must not add a bracket itself.
    debug_reply_append(out, "],\"emitted\":%d}\n", emitted);
    debug_server_send_line(out);
}

void handle_chain_trace(const DebugRequest &req)
{
    const int64_t count = debug_request_int_or(req, "count", 200);
    const RingView<ChainRecord> r = trace_chain();
    const uint64_t available = r.total < kChainCap ? r.total : kChainCap;
    // The smallest of the request, the ring size and the records written so far; a count of 0 or
    // less lists nothing. n never exceeds r.total, so the subtraction in the loop cannot wrap.
    const uint64_t n = count <= 0 ? 0 : uint64_t(count) < available ? uint64_t(count) : available;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"available\":%d,\"entries\":[", r.total, int(available));
    // The length is checked before each entry. Entries run from old to new, so a reply that hits
    // the limit loses the newest ones, while total and available still describe the whole ring.
    for (uint64_t k = 0; r.records && k < n && out.size() <= 130815; ++k) {
        // Record number t lives in slot t & (cap - 1), which requires a power-of-two capacity.
        // With a capacity of 8, 10 records written and n = 3, this visits slots 7, 0 and 1.
        const ChainRecord &e = r.records[(r.total - n + k) & (kChainCap - 1)];
        debug_reply_append(out, "%s{\"seq\":%" PRIu64 ",\"prev\":\"0x%08X\",\"v0\":\"0x%08X\",\"counter\":%u,\"flag_7520\":%u,\"mc_seq\":%u}",
                           k ? "," : "", e.seq, e.prev, e.v0, e.counter, e.flag_7520, e.mc_seq);
    }
    out += "]}";
    debug_server_send_line(out);
}

// Writes one traced byte; shared by the listing and the window command, so both keep the same
// format. The mc keys hold the card state and the dev keys the device state, each before and after
// the byte; irq_cd is the countdown and ctr the guest byte.
void byte_json(std::string &out, const SioTraceEntry &e)
{
    debug_reply_append(out,
                       "{\"seq\":%u,\"tx\":\"0x%02X\",\"rx\":\"0x%02X\",\"mc_pre\":%d,\"mc_post\":%d,\"dev_pre\":%d,\"dev_post\":%d,"
                       "\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"abort\":%d,\"irq_cd\":%d,\"in_exc\":%d,\"ctr\":%d,\"sr\":\"0x%08X\","
                       "\"slot0\":%d,\"slot1\":%d}",
                       e.seq, e.tx, e.rx, e.card_state_before, e.card_state_after, e.device_before, e.device_after, e.ctrl,
                       e.guest_function, e.aborted, e.countdown, e.in_exception, e.guest_byte, e.sr, e.slot_state[0],
                       e.slot_state[1]);
}

// Lists the last n bytes, oldest first.
void handle_sio_trace(const DebugRequest &req)
{
    const int64_t count = debug_request_count(req, "count", 64, kSioTraceCap);
    const SioTraceEntry *ring = nullptr;
    uint32_t index = 0;
    const uint32_t total = sio_get_trace(&ring, &index);
    const uint32_t n = total < uint64_t(count) ? total : uint32_t(count);
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%u,\"count\":%u,\"entries\":[", total, n);
    // index is the slot after the newest entry. The capacity is added before n is taken off so
    // that the unsigned value cannot wrap: with capacity 8, index 2 and n = 3 the slots are 7, 0
    // and 1. A null ring gives an empty list.
    emit_each(out, ring ? n : 0, [&](uint64_t k) { return &ring[(index + kSioTraceCap - n + k) % kSioTraceCap]; },
              byte_json);
    out += "]}\n";
    debug_server_send_line(out);
}

// Goes straight to the wanted entries, since byte number s is kept in slot s % kSioTraceCap; there
// is no need to scan the ring as ring_window does.
void handle_sio_trace_window(const DebugRequest &req)
{
    Window w{};
    if (!window_keys(req, "seq", "missing seq", &w))
        return;
    const SioTraceEntry *ring = nullptr;
    const uint32_t total = sio_get_trace(&ring, nullptr);
    // The first byte number not yet overwritten: 0 until the ring has filled, then total less the
    // capacity.
    const uint32_t oldest = total >= kSioTraceCap ? total - kSioTraceCap : 0;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%u,\"oldest\":%u,\"seq\":%d,\"entries\":[", total, oldest, int(w.centre));
    int emitted = 0;
    // With no bytes traced, total - 1 would wrap to the largest number, so that case skips the
    // search and sends an empty list.
    if (ring && total) {
        // The window is cut to what the ring still holds. With capacity 64, total 100 and centre
        // 40, the lower end 32 is raised to 36 and the upper end is 56, which makes 21 entries.
        uint64_t lo = w.centre > w.before ? w.centre - w.before : 0;
        lo = lo > oldest ? lo : oldest;
        // The sum is made in 64 bits, so a large reach cannot wrap; the upper end stops at the
        // last byte written.
        const uint64_t hi = uint64_t(w.centre) + w.after < total - 1 ? uint64_t(w.centre) + w.after : total - 1;
        // hi falls below lo when the centre lies well past the trace: centre 200 with before 8 and
        // total 100 gives 192 and 99. The test then yields 0 entries in place of a wrapped count.
        emitted = emit_each(
            out, hi >= lo ? hi - lo + 1 : 0,
            [&](uint64_t k) {
                const SioTraceEntry &e = ring[(lo + k) % kSioTraceCap];
                // Confirms that the slot really holds the byte asked for; an entry with another
                // number is left out.
                return e.seq == uint32_t(lo + k) ? &e : nullptr;
            },
            byte_json);
    }
    send_emitted(out, emitted);
}

// seq numbers the store within its own ring, while byte_seq is the SIO byte it belongs to. The
// window commands select by byte_seq.
void pc_json(std::string &out, const SioPcRecord &e)
{
    debug_reply_append(out,
                       "{\"seq\":%" PRIu64 ",\"pc\":\"0x%08X\",\"func\":\"0x%08X\",\"addr\":\"0x%08X\",\"value\":\"0x%08X\","
                       "\"byte_seq\":%u,\"width\":%u}",
                       e.seq, e.pc, e.func, e.addr, e.value, e.byte_seq, e.width);
}

// The address span is applied to the newest n records, not to the ring as a whole. With count 200
// and a narrow span, the reply can be short or empty although older matches exist; a larger count
// reaches further back.
void handle_sio_pc_trace(const DebugRequest &req)
{
    const int64_t count = debug_request_int_or(req, "count", 200);
    const Span span = span_keys(req);
    const RingView<SioPcRecord> r = trace_sio_pc();
    const uint64_t available = r.total < kSioPcCap ? r.total : kSioPcCap;
    const uint64_t n = count <= 0 ? 0 : uint64_t(count) < available ? uint64_t(count) : available;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"available\":%d,\"entries\":[", r.total, int(available));
    emit_each(
        out, r.records ? n : 0,
        [&](uint64_t k) {
            const SioPcRecord &e = r.records[(r.total - n + k) & (kSioPcCap - 1)];
            return span.pass(e.addr) ? &e : nullptr;
        },
        pc_json);
    out += "]}\n";
    debug_server_send_line(out);
}

// The records of a debug-library SIO ring whose byte lies in the window and that pass, oldest first.
template <typename Record, typename Pass, typename Json>
void ring_window(const DebugRequest &req, const RingView<Record> &r, uint64_t cap, const Window &w, Pass pass, Json json)
{
    // Scans everything the ring holds, because a record's place in it does not follow from its
    // byte_seq: the records are numbered by store. cap must be a power of two for the mask below.
    const uint64_t available = r.total < cap ? r.total : cap;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"available\":%" PRIu64 ",\"byte_seq\":%d,\"entries\":[", r.total,
                       available, int(w.centre));
    // emit_each runs while the arguments are evaluated, and out is passed by reference, so the
    // list is complete before send_emitted closes it.
    send_emitted(out, emit_each(
                          out, r.records ? available : 0,
                          [&](uint64_t k) {
                              const Record &e = r.records[(r.total - available + k) & (cap - 1)];
                              return w.inside(e.byte_seq) && pass(e) ? &e : nullptr;
                          },
                          json));
}

void handle_sio_pc_window(const DebugRequest &req)
{
    const Span span = span_keys(req);
    Window w{};
    if (!window_keys(req, "byte_seq", "missing byte_seq", &w))
        return;
    // The window and the address span must both match. ring_window sends the reply, so nothing may
    // follow it here.
    ring_window(req, trace_sio_pc(), kSioPcCap, w, [&](const SioPcRecord &e) { return span.pass(e.addr); }, pc_json);
}

// Writes one control register store with the registers captured along with it. pc and cpu_pc are
// separate fields of the record and can differ.
void ctrl_json(std::string &out, const SioCtrlRecord &e)
{
    debug_reply_append(out,
                       "{\"seq\":%" PRIu64 ",\"pc\":\"0x%08X\",\"func\":\"0x%08X\",\"value\":\"0x%08X\",\"byte_seq\":%u,"
                       "\"cpu_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\","
                       "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\","
                       "\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"width\":%u,\"in_exc\":%u,\"ctr\":%u}",
                       e.seq, e.pc, e.func, e.value, e.byte_seq, e.cpu_pc, e.ra, e.sp, e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.sr,
                       e.epc, e.istat, e.imask, e.width, e.in_exc, e.ctr);
}

void handle_sio_ctrl_reg_trace(const DebugRequest &req)
{
    int64_t count = debug_request_int_or(req, "count", 200);
    count = count > int64_t(kSioCtrlCap) ? int64_t(kSioCtrlCap) : count;
    const RingView<SioCtrlRecord> r = trace_sio_ctrl();
    const uint64_t available = r.total < kSioCtrlCap ? r.total : kSioCtrlCap;
    const uint64_t n = count <= 0 ? 0 : uint64_t(count) < available ? uint64_t(count) : available;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"available\":%" PRIu64 ",\"entries\":[", r.total, available);
    // Nothing is filtered here, so exactly n records are listed whenever the ring exists.
    emit_each(out, r.records ? n : 0, [&](uint64_t k) { return &r.records[(r.total - n + k) & (kSioCtrlCap - 1)]; },
              ctrl_json);
    out += "]}\n";
    debug_server_send_line(out);
}

void handle_sio_ctrl_reg_window(const DebugRequest &req)
{
    Window w{};
    if (!window_keys(req, "byte_seq", "missing byte_seq", &w))
        return;
    // The records carry no address to filter on, so the pass test accepts each one and the window
    // alone decides.
    ring_window(req, trace_sio_ctrl(), kSioCtrlCap, w, [](const SioCtrlRecord &) { return true; }, ctrl_json);
}

void handle_sio_ctrl_reg_clear(const DebugRequest &req)
{
    // Empties the control register ring alone; the byte trace, the interrupt ring and the store
    // trace keep their contents.
    trace_ring_clear(kTraceSioCtrl);
    debug_reply_ok(req);
}

void irq_json(std::string &out, const SioIrqEntry &e)
{
    // Source 1 is the card and 2 the pad; other numbers are shown as unknown. The src filter of
    // the two interrupt commands takes these numbers, not the words.
    const char *src = e.source == 1 ? "card" : e.source == 2 ? "pad" : "unknown";
    debug_reply_append(out,
                       "{\"seq\":%u,\"src\":\"%s\",\"slot\":%u,\"delay\":%u,\"byte_seq\":%u,\"mc_state\":%u,\"active_device\":%u,"
                       "\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"counter_7514\":%u,\"i_stat_before\":\"0x%08X\","
                       "\"i_stat_after\":\"0x%08X\"}",
                       e.seq, src, e.slot, e.delay, e.byte_seq, e.card_state, e.active_device, e.ctrl & 0xFFFFu,
                       e.guest_function, e.guest_byte, e.i_stat_before, e.i_stat_after);
}

// The filter works within the newest entries picked by count: count 64 with src 2 lists the pad
// interrupts among the last 64, not the last 64 pad interrupts. shown is the number examined and
// emitted the number listed. A negative src turns the filter off.
void handle_sio_irq_dump(const DebugRequest &req)
{
    const int64_t count = debug_request_count(req, "count", 64, kSioIrqCap), src = debug_request_int_or(req, "src", -1);
    const SioIrqEntry *ring = nullptr;
    uint32_t index = 0;
    const uint32_t total = sio_get_irq_ring(&ring, &index);
    const uint32_t shown = total < uint64_t(count) ? total : uint32_t(count);
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%u,\"shown\":%u,\"src_filter\":%d,\"entries\":[", total, shown, int(src));
    send_emitted(out, emit_each(
                          out, ring ? shown : 0,
                          [&](uint64_t k) {
                              const SioIrqEntry &e = ring[(index + kSioIrqCap - shown + k) % kSioIrqCap];
                              return src < 0 || e.source == src ? &e : nullptr;
                          },
                          irq_json));
}

// Like ring_window, but for the SIO model's own ring, which is reached through a pointer and a
// total and is indexed by remainder.
void handle_sio_irq_window(const DebugRequest &req)
{
    const int64_t src = debug_request_int_or(req, "src", -1);
    Window w{};
    if (!window_keys(req, "byte_seq", "missing byte_seq", &w))
        return;
    const SioIrqEntry *ring = nullptr;
    const uint32_t total = sio_get_irq_ring(&ring, nullptr);
    const uint32_t available = total < kSioIrqCap ? total : kSioIrqCap;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%u,\"available\":%u,\"byte_seq\":%d,\"src_filter\":%d,\"entries\":[", total, available,
                       int(w.centre), int(src));
    send_emitted(out, emit_each(
                          out, ring ? available : 0,
                          [&](uint64_t k) {
                              // The slot is worked out from total, so the write index is not asked
                              // for. With capacity 8 and 10 entries written, the walk starts at
                              // slot 2, the oldest, and ends at slot 1.
                              const SioIrqEntry &e = ring[(total - available + k) % kSioIrqCap];
                              return w.inside(e.byte_seq) && (src < 0 || e.source == src) ? &e : nullptr;
                          },
                          irq_json));
}

void handle_imask_trace(const DebugRequest &req)
{
    int64_t count = debug_request_int_or(req, "count", 64);
    // A count below 1 becomes 1, unlike in the listings above, where 0 or less gives an empty
    // list.
    count = count < 1 ? 1 : count > int64_t(kImaskTraceSize) ? int64_t(kImaskTraceSize) : count;
    const bool only_b7c = debug_request_int_or(req, "only_b7c", 0) != 0;
    int32_t index = 0, total = 0;
    const ImaskTraceRecord *ring = memory_get_imask_trace(&index, &total);
    const uint32_t n = uint32_t(total) < uint64_t(count) ? uint32_t(total) : uint32_t(count);
    std::string out = debug_reply_head(req);
    // The two bit 7 counters are kept apart from the ring, so neither count nor only_b7c affects
    // them. count in the reply is the number of records examined, before the filter.
    debug_reply_append(out, ",\"bit7_sets\":%u,\"bit7_clears\":%u,\"total\":%d,\"count\":%u,\"entries\":[",
                       memory_get_imask_bit7_set_count(), memory_get_imask_bit7_clear_count(), total, n);
    int emitted = 0;
    for (uint32_t k = 0; ring && k < n; ++k) {
        // As in handle_sio_trace, the capacity is added before n is subtracted; n is no larger
        // than the capacity, so the value cannot wrap.
        const ImaskTraceRecord &e = ring[(uint32_t(index) + kImaskTraceSize - n + k) % kImaskTraceSize];
        // Drops writes that did not clear bit 7. The comma depends on emitted and not on k, so
        // skipped records leave no gap.
        if (only_b7c && !e.bit7_clear)
            continue;
        // The masks are cut to their low eleven bits, which fit the three hex digits printed.
        debug_reply_append(out,
                           "%s{\"old\":\"0x%03X\",\"new\":\"0x%03X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"w\":%d,\"b7s\":%d,"
                           "\"b7c\":%d,\"exc\":%d}",
                           emitted++ ? "," : "", e.old_mask & 0x7FFu, e.new_mask & 0x7FFu, e.func_addr, e.store_pc, e.width,
                           e.bit7_set, e.bit7_clear, e.in_exception);
    }
    out += "]}\n";
    debug_server_send_line(out);
}

// Names as sent by clients. The listing and window commands of a trace share a writer, so a change
// to one record format shows up in both.
const DebugCommand kSioTraceCommands[] = {
    {"chain_trace", handle_chain_trace},
    {"sio_trace", handle_sio_trace},
    {"sio_trace_window", handle_sio_trace_window},
    {"sio_pc_trace", handle_sio_pc_trace},
    {"sio_pc_window", handle_sio_pc_window},
    {"sio_ctrl_reg_trace", handle_sio_ctrl_reg_trace},
    {"sio_ctrl_reg_window", handle_sio_ctrl_reg_window},
    {"sio_ctrl_reg_clear", handle_sio_ctrl_reg_clear},
    {"sio_irq_dump", handle_sio_irq_dump},
    {"sio_irq_window", handle_sio_irq_window},
    {"imask_trace", handle_imask_trace},
};

// The number of rows is taken from the array itself and follows any change to it.
const DebugCommandFamily kSioTraceFamily = {"SIO traces", kSioTraceCommands,
                                            uint32_t(sizeof kSioTraceCommands / sizeof kSioTraceCommands[0])};

} // namespace

// Returns a static object that lives as long as the program; the handlers are reachable from
// outside through its table.
const DebugCommandFamily *debug_sio_trace_family() { return &kSioTraceFamily; }
