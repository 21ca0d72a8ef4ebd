// debug_history: the frame recorder run once per host frame (frame history of 36,000 frames,
// display image ring of 64 frames, frame fingerprints), the store and I/O hooks that feed the
// fingerprints and the per-frame access record, and the history commands.
// Owns s_frame_count's advance, which every run makes, server or not. Emulator thread only; the
// stores are allocated when the server starts and live until the process ends. Until then every
// hook returns at once, so a run without a debug server pays one test per guest store.
#include "debug/debug_history.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "debug/debug_commands.h"
#include "debug/recorders.h"
#include "debug/rings.h"
#include "runtime/core/cycle_freeze.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/memory.h"

namespace {

// The starting value of the hash chains wr, pc, mmio and sp. Fingerprints from two runs can be
// compared only when both began from the same value.
constexpr uint64_t kFpStart = 0x14650FB0739D0383ull;
// The 64-bit FNV prime. Since fnv() folds in a 32-bit word at a time instead of a byte, its
// results do not match those of a standard FNV-1a routine.
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
// Video memory is 1024 by 512 words of 16 bits, which makes 1 MiB for each image in the ring.
constexpr size_t kVramWords = 1024 * 512;

// A slot belongs to all frame numbers that are equal modulo the ring size, so a reader must check
// both valid and frame before it uses info or pixels.
struct DisplayRingSlot {
    uint32_t frame;
    uint8_t valid;
    DebugDisplayInfo info;
    // Points into the shared block at ring_pixels; a slot never frees it.
    uint16_t *pixels;
};

struct Fingerprint {
    // Running values that are carried from frame to frame. wr chains address and value of RAM
    // stores, pc their program counters, wc counts them and ws is a sum that ignores their order.
    // mmio and mc are the chain and count for I/O writes, sp and sc for the scratchpad, and qc
    // counts quiet writes. Once two runs differ, their chains are expected to stay different, so
    // the first unequal entry points at the frame where they parted.
    uint64_t wr, pc, wc, ws, mmio, mc, sp, sc, qc;
};

// All state of the recorder, in a single instance used without locks on the emulator thread. The
// instance is initialised by position, so a field added or moved here needs the same change there.
struct HistoryState {
    bool active;                       // the server started: hooks and recorder run
    // One past the newest frame number, not the number of records written. It follows
    // s_frame_count, so frames from before the server started, or passed in quiet mode, fall
    // inside the window without a record. This is why readers compare the frame stored in a slot.
    uint64_t history_count;
    FrameRecord *history;              // kHistoryFrames records
    // Guest addresses of up to four regions of 128 bytes that are copied into each frame record; 0
    // means the slot is unused.
    uint32_t snapshot_addr[4];
    int32_t snapshot_active[4];
    // While set, the recorder advances the frame counters and does nothing more.
    int32_t fmv_quiet;
    int32_t display_ring_enabled;      // -1 until PSX_DISPLAY_RING is read
    int32_t display_frozen;            // a capture mark holds the ring
    DisplayRingSlot ring[kDisplayRingSlots];
    uint16_t *ring_pixels;             // 64 MiB, allocated at the first capture
    FrameFingerprintEntry *fp_ring;    // kFingerprintEntries
    // The slot the next entry goes into. Together with fp_total it tells a reader where the oldest
    // entry is, so the two are reset together.
    uint32_t fp_head;
    uint64_t fp_total;
    // Works once: the next savestate load clears it and restarts the fingerprints.
    uint8_t fp_reset_on_load;
    Fingerprint fp;
    int64_t rec_frame;                 // armed frame of the access record, -1 off
    // Never exceeds kFrameRecordEntries, and marks how much of rec holds written data.
    uint32_t rec_count;
    uint32_t rec_overflow;
    FrameAccessRecord *rec;            // kFrameRecordEntries, allocated on first arming
    // Physical addresses, lower bound included and upper bound excluded. Equal bounds, as at the
    // start, watch nothing.
    uint32_t rwatch_lo, rwatch_hi;
};

// The two -1 values stand for a display setting not read yet and an access record that is off. The
// fingerprint part must stay equal to what fingerprint_restart sets, or a run restarted by a load
// could not be compared with a fresh one.
HistoryState s = {false, 0, nullptr, {}, {}, 0, -1, 0, {}, nullptr, nullptr, 0, 0, 0,
                  {kFpStart, kFpStart, 0, 0, kFpStart, 0, kFpStart, 0, 0}, -1, 0, 0, nullptr, 0, 0};

// The result depends on the order of the words, so the same stores made in another order give
// another chain. The product wraps modulo 2 to the 64, as unsigned arithmetic defines.
inline uint64_t fnv(uint64_t h, uint32_t word) { return (h ^ word) * kFnvPrime; }

// The SplitMix64 mixing step. It maps different inputs to different outputs and scatters their
// bits, which the order-free sum ws relies on: plain addition of address and value pairs could not
// tell 1 at A with 2 at B from 2 at A with 1 at B.
uint64_t mix64(uint64_t x)
{
    uint64_t z = x + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void fingerprint_restart()
{
    s.fp = Fingerprint{kFpStart, kFpStart, 0, 0, kFpStart, 0, kFpStart, 0, 0};
}

void record_access(uint8_t kind, uint32_t addr, uint32_t value, uint32_t pc, uint32_t ra)
{
    // The negative test comes first because -1 means off. The comparison is made in 64 bits, so an
    // armed number too large for the 32-bit counter does not match by truncation. A missing
    // buffer, as after a failed allocation, also ends here.
    if (s.rec_frame < 0 || uint64_t(s.rec_frame) != uint64_t(s_frame_count) || !s.rec)
        return;
    // When the buffer is full, the earliest accesses are kept and later ones are merely counted,
    // so a client can tell that the record is incomplete.
    if (s.rec_count >= kFrameRecordEntries) {
        ++s.rec_overflow;
        return;
    }
    s.rec[s.rec_count++] = FrameAccessRecord{kind, addr, value, pc, ra, psx_get_cycle_count()};
}

// Register 31 is the MIPS return address; it gives the record the caller's position beside the pc
// of the access.
uint32_t cpu_ra() { return debug_cpu_ptr ? debug_cpu_ptr->gpr[31] : 0; }

void capture_display(uint32_t frame)
{
    // The environment is read at the first capture and the answer is kept for the run. Unset means
    // on; any value that begins with 0 means off.
    if (s.display_ring_enabled < 0) {
        const char *v = std::getenv("PSX_DISPLAY_RING");
        s.display_ring_enabled = (v && v[0] == '0') ? 0 : 1;
    }
    // A held ring is left before any slot is touched, so the images around a capture mark survive
    // while frames go on.
    if (!s.display_ring_enabled || s.display_frozen)
        return;
    if (!s.ring_pixels) {
        s.ring_pixels = new (std::nothrow) uint16_t[kVramWords * kDisplayRingSlots];
        if (!s.ring_pixels)
            return; // tried again next frame
        // Cuts the block into equal slices: slot 3 begins at word 3 * 524288 = 1572864.
        for (uint32_t i = 0; i < kDisplayRingSlots; ++i)
            s.ring[i].pixels = s.ring_pixels + size_t(i) * kVramWords;
    }
    // The mask needs a power of two as the ring size. With 64 slots, frame 70 goes to slot 6 and
    // replaces frame 6.
    DisplayRingSlot &slot = s.ring[frame & (kDisplayRingSlots - 1)];
    slot.frame = frame;
    // Cleared before anything can fail. If the display is off or the copy does not succeed, the
    // slot then reads as empty instead of offering an older image under the new frame number.
    slot.valid = 0;
    DebugDisplayInfo info{};
    debug_machine_sources().display_info(&info);
    if (info.disabled || info.width == 0 || info.height == 0)
        return;
    if (!debug_machine_sources().copy_vram(slot.pixels, info.depth24))
        return;
    // Noted only for frames whose image was really copied. The display start is packed with y in
    // the upper half and x in the lower, so x 16 and y 240 give 0x00F00010; the mask keeps x out
    // of the upper half.
    gpu_timeline_note(8, 0, uint32_t(info.display_y) << 16 | uint32_t(info.display_x & 0xFFFF));
    slot.info = info;
    slot.valid = 1;
}

// True when the frame lies in the window and its slot really holds it. With a count of 36005 the
// oldest candidate is frame 5; the comparison with the stored number then rejects slots that were
// skipped and still hold another frame.
bool history_available(uint64_t frame)
{
    const uint64_t count = s.history_count;
    const uint64_t oldest = count >= kHistoryFrames ? count - kHistoryFrames : 0;
    return s.history && frame >= oldest && frame < count && s.history[frame % kHistoryFrames].frame == uint32_t(frame);
}

// ---- Commands ----

// A non-negative frame number; quoted numbers read like bare ones.
bool frame_arg(const DebugRequest &req, const char *key, int64_t *out)
{
    // Refusing negative numbers here is what allows the callers to cast the result to uint64_t.
    return debug_request_int(req, key, out) == kDebugArgOk && *out >= 0;
}

void handle_history(const DebugRequest &req)
{
    const uint64_t count = s.history_count;
    // The oldest and newest numbers are the limits of the window; a frame between them may still
    // have no record. With nothing recorded all three values are 0, so the count is what tells an
    // empty history from one that holds frame 0.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%" PRIu64 ",\"oldest\":%" PRIu64 ",\"newest\":%" PRIu64 "}",
                          debug_request_id(req), count, count >= kHistoryFrames ? count - kHistoryFrames : 0,
                          count ? count - 1 : 0);
}

void handle_get_frame(const DebugRequest &req)
{
    const int32_t id = debug_request_id(req);
    int64_t frame = 0;
    if (!frame_arg(req, "frame", &frame))
        return debug_server_send_error(id, "missing frame");
    const uint64_t count = s.history_count;
    const uint64_t oldest = count >= kHistoryFrames ? count - kHistoryFrames : 0;
    // Two different answers are possible: this one when the number is outside the window, and a
    // mismatch below when it is inside but the slot was not written for that frame.
    if (!s.history || uint64_t(frame) < oldest || uint64_t(frame) >= count)
        return debug_server_send_error(id, "frame not in buffer");
    const FrameRecord &r = s.history[uint64_t(frame) % kHistoryFrames];
    if (r.frame != uint32_t(frame))
        return debug_server_send_error(id, "frame record mismatch");
    char buf[8192];
    // The length of last_func is found with strnlen, so a name that fills its array without a
    // terminator is not read past the end. The quoting helper supplies the quotation marks, which
    // is why its %s has none.
    int n = std::snprintf(buf, sizeof buf,
                          "{\"id\":%d,\"ok\":true,\"frame\":%u,\"verify_pass\":%d,\"diff_count\":%d,\"cop0_sr\":\"0x%08X\","
                          "\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\","
                          "\"display\":{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"disabled\":%d},\"pad_buttons\":\"0x%04X\","
                          "\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%" PRIu64
                          ",\"last_func\":%s,\"gpr\":[",
                          id, r.frame, r.verify, r.diff_count, r.cop0_sr, r.cop0_cause, r.cop0_epc, r.i_stat, r.i_mask,
                          r.disp_x, r.disp_y, r.disp_w, r.disp_h, r.disp_off, r.pad_buttons, r.sio_stat, r.sio_ctrl,
                          r.dispatch_count, r.total_dispatches,
                          debug_json_quote(std::string(r.last_func, strnlen(r.last_func, sizeof r.last_func))).c_str());
    // Appending at buf + n relies on n staying below the buffer size, since snprintf returns the
    // full length even when it cuts. The 32 registers add at most 13 characters each, 416 in all,
    // which 8192 bytes hold with ample room.
    for (int i = 0; i < 32; ++i)
        n += std::snprintf(buf + n, sizeof buf - size_t(n), "%s\"0x%08X\"", i ? "," : "", r.gpr[i]);
    std::snprintf(buf + n, sizeof buf - size_t(n), "]}");
    debug_server_send_line(buf);
}

// frame_range and frame_timeseries share their keys and checks; false when an error was sent.
bool range_args(const DebugRequest &req, int64_t *start, int64_t *end)
{
    const int32_t id = debug_request_id(req);
    if (!frame_arg(req, "start", start) || !frame_arg(req, "end", end)) {
        debug_server_send_error(id, "missing start/end");
        return false;
    }
    // The end is included: 0 to 199 is the largest range from frame 0, and 0 to 200 is refused. An
    // end below the start passes and yields an empty list.
    if (*end - *start >= 200) {
        debug_server_send_error(id, "max 200 frames per request");
        return false;
    }
    return true;
}

void handle_frame_range(const DebugRequest &req)
{
    int64_t start = 0, end = 0;
    if (!range_args(req, &start, &end))
        return;
    std::string out = "{\"id\":" + std::to_string(debug_request_id(req)) + ",\"ok\":true,\"frames\":[";
    char buf[256];
    for (int64_t f = start; f <= end; ++f) {
        // Each frame in the range adds one entry, recorded or not, so comparing with the start is
        // enough to place the commas.
        const char *sep = f == start ? "" : ",";
        if (history_available(uint64_t(f))) {
            const FrameRecord &r = s.history[uint64_t(f) % kHistoryFrames];
            std::snprintf(buf, sizeof buf, "%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"pad\":\"0x%04X\"}",
                          sep, r.frame, r.verify, r.cop0_sr, r.i_stat, r.pad_buttons);
        } else {
            // A frame without a record is still listed, so the reply has as many entries as the
            // range has frames.
            std::snprintf(buf, sizeof buf, "%s{\"frame\":%" PRId64 ",\"available\":false}", sep, f);
        }
        out += buf;
    }
    out += "]}";
    debug_server_send_line(out);
}

void handle_frame_timeseries(const DebugRequest &req)
{
    int64_t start = 0, end = 0;
    if (!range_args(req, &start, &end))
        return;
    std::string out = "{\"id\":" + std::to_string(debug_request_id(req)) + ",\"ok\":true,\"ts\":[";
    char buf[320];
    for (int64_t f = start; f <= end; ++f) {
        const char *sep = f == start ? "" : ",";
        if (history_available(uint64_t(f))) {
            const FrameRecord &r = s.history[uint64_t(f) % kHistoryFrames];
            std::snprintf(buf, sizeof buf,
                          "%s{\"f\":%u,\"v\":%d,\"sr\":\"0x%08X\",\"ist\":\"0x%08X\",\"imk\":\"0x%08X\",\"pad\":\"0x%04X\",\"dc\":%u}",
                          sep, r.frame, r.verify, r.cop0_sr, r.i_stat, r.i_mask, r.pad_buttons, r.dispatch_count);
        } else {
            // A missing frame becomes null and keeps its place: element i of ts belongs to frame
            // start + i.
            std::snprintf(buf, sizeof buf, "%snull", sep);
        }
        out += buf;
    }
    out += "]}";
    debug_server_send_line(out);
}

void handle_first_failure(const DebugRequest &req)
{
    const int32_t id = debug_request_id(req);
    const uint64_t count = s.history_count;
    // Walks from the oldest frame in the window, so the first hit is the earliest failure still
    // held. A failure is a verify value of 0; the recorder's initial -1 does not count as one.
    for (uint64_t f = count >= kHistoryFrames ? count - kHistoryFrames : 0; f < count; ++f) {
        if (history_available(f) && s.history[f % kHistoryFrames].verify == 0) {
            const FrameRecord &r = s.history[f % kHistoryFrames];
            debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%u,\"diff_count\":%d}", id, r.frame, r.diff_count);
            return;
        }
    }
    // Finding nothing is still a success for the client, told apart by frame -1.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}", id);
}

void handle_read_frame_ram(const DebugRequest &req)
{
    const int32_t id = debug_request_id(req);
    int64_t frame = 0;
    if (!frame_arg(req, "frame", &frame))
        return debug_server_send_error(id, "missing frame");
    if (!s.history)
        return debug_server_send_error(id, "ring buffer not allocated");
    uint32_t addr = 0;
    if (debug_request_hex32(req, "addr", &addr) != kDebugArgOk)
        return debug_server_send_error(id, "missing addr");
    int64_t len = 1;
    if (debug_request_int(req, "len", &len) == kDebugArgBad)
        return debug_server_send_error(id, "bad len");
    // A snapshot region is 128 bytes long, so a longer read could not be answered from one region.
    len = len < 2 ? 1 : len > 128 ? 128 : len;
    const uint64_t count = s.history_count;
    const uint64_t oldest = count >= kHistoryFrames ? count - kHistoryFrames : 0;
    if (uint64_t(frame) < oldest || uint64_t(frame) >= count)
        return debug_server_send_error(id, "frame not in buffer");
    // As the recorder kept it: the slot's frame field is not compared with the request.
    const FrameRecord &r = s.history[uint64_t(frame) % kHistoryFrames];
    for (int i = 0; i < 4; ++i) {
        // Held in 64 bits so that base + 128 cannot wrap for a region near the top of the address
        // space.
        const uint64_t base = r.snapshot_addr[i];
        // The whole read must lie in one region; two adjoining regions are not joined. For base
        // 0x80010000 and length 16, address 0x80010070 still fits and 0x80010071 does not.
        // Addresses are compared as plain numbers, so the same RAM named through another mirror is
        // not found.
        if (!base || addr < base || uint64_t(addr) + uint64_t(len) > base + 128)
            continue;
        std::string hex;
        char pair[3];
        for (int64_t k = 0; k < len; ++k) {
            std::snprintf(pair, sizeof pair, "%02x", r.snapshot[i][addr - base + uint64_t(k)]);
            hex += pair;
        }
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"%s\"}", id,
                              int(frame), addr, int(len), hex.c_str());
        return;
    }
    debug_server_send_error(id, "address not in any snapshot region for this frame");
}

void handle_set_snapshot(const DebugRequest &req)
{
    const int32_t id = debug_request_id(req);
    int64_t slot = -1;
    if (debug_request_int(req, "slot", &slot) != kDebugArgOk || slot < 0 || slot > 3)
        return debug_server_send_error(id, "invalid slot (0-3)");
    uint32_t addr = 0;
    if (debug_request_hex32(req, "addr", &addr) != kDebugArgOk)
        return debug_server_send_error(id, "missing addr");
    // Takes effect with the next frame recorded; records already made keep the addresses they were
    // taken with. Address 0 switches the slot off.
    debug_history_set_snapshot(int(slot), addr);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, int(slot), addr);
}

void handle_get_snapshots(const DebugRequest &req)
{
    // These are the settings for frames to come, not the regions an old record was made with.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"snapshots\":[{\"slot\":0,\"addr\":\"0x%08X\",\"active\":%d},"
                          "{\"slot\":1,\"addr\":\"0x%08X\",\"active\":%d},{\"slot\":2,\"addr\":\"0x%08X\",\"active\":%d},"
                          "{\"slot\":3,\"addr\":\"0x%08X\",\"active\":%d}]}",
                          debug_request_id(req), s.snapshot_addr[0], s.snapshot_active[0], s.snapshot_addr[1],
                          s.snapshot_active[1], s.snapshot_addr[2], s.snapshot_active[2], s.snapshot_addr[3],
                          s.snapshot_active[3]);
}

const DebugCommand kHistoryCommands[] = {
    {"history", handle_history},
    {"get_frame", handle_get_frame},
    {"frame_range", handle_frame_range},
    {"frame_timeseries", handle_frame_timeseries},
    {"first_failure", handle_first_failure},
    {"read_frame_ram", handle_read_frame_ram},
    {"set_snapshot", handle_set_snapshot},
    {"get_snapshots", handle_get_snapshots},
};

const DebugCommandFamily kHistoryFamily = {"frame history", kHistoryCommands,
                                           uint32_t(sizeof kHistoryCommands / sizeof kHistoryCommands[0])};

} // namespace

const DebugCommandFamily *debug_history_family() { return &kHistoryFamily; }

void debug_history_start()
{
    // The trailing parentheses zero the records. On a second start the stores are kept, since
    // readers may hold pointers to them, and only the counts and settings below start afresh.
    if (!s.history)
        s.history = new (std::nothrow) FrameRecord[kHistoryFrames]();
    if (!s.fp_ring)
        s.fp_ring = new (std::nothrow) FrameFingerprintEntry[kFingerprintEntries]();
    s.history_count = 0;
    for (int i = 0; i < 4; ++i) {
        s.snapshot_addr[i] = 0;
        s.snapshot_active[i] = 0;
    }
    // The store hooks work only when both buffers exist; if either allocation failed they keep
    // returning at once.
    s.active = s.history && s.fp_ring;
    // The fingerprints and the per-frame access record take every guest store, so the core must
    // call the write check for as long as the server records.
    debug_hooks_update();
}

void debug_server_read_env()
{
    if (const char *v = std::getenv("PSX_RECORD_FRAME"); v && *v) {
        char *end = nullptr;
        // Base 0 accepts decimal, hex with 0x and octal with a leading 0, so 010 means frame 8. An
        // unchanged end pointer means no digits were found, and the record is then left as it was.
        const long long f = std::strtoll(v, &end, 0);
        if (end != v)
            debug_frame_record_arm(f);
    }
    if (const char *v = std::getenv("PSX_READ_WATCH"); v && *v) {
        // The text is split in place, and the string returned by getenv must not be modified, so a
        // copy is used. It keeps at most 63 characters.
        char text[64];
        std::snprintf(text, sizeof text, "%s", v);
        char *comma = std::strchr(text, ',');
        // Without a comma the variable has no effect. The text 0x10000,0x10004 watches physical
        // addresses 0x10000 to 0x10003.
        if (comma) {
            *comma = 0;
            s.rwatch_lo = uint32_t(std::strtoull(text, nullptr, 0));
            s.rwatch_hi = uint32_t(std::strtoull(comma + 1, nullptr, 0));
            // An empty or reversed range leaves the watch off, so a hook that could never match is
            // not requested.
            g_ram_read_watch_active = s.rwatch_hi > s.rwatch_lo ? 1 : 0;
        }
    }
}

void debug_server_record_frame()
{
    // In quiet mode the frame gets no record, image or fingerprint entry, but both counters
    // advance. The skipped slots keep their old frame numbers, by which readers recognise them.
    // The store hooks do not test this flag, so the running fingerprint goes on and the next entry
    // includes the stores of the quiet frames.
    if (s.fmv_quiet) {
        ++s_frame_count;
        s.history_count = s_frame_count;
        return;
    }
    if (!s.history || !debug_cpu_ptr) {
        // Nothing to record without a server, but the frame still counts: the freeze watchdog, the
        // widescreen layer and the drive's load detection run on this counter in every run.
        ++s_frame_count;
        return;
    }
    const uint32_t f = s_frame_count;
    const DebugMachineSources &src = debug_machine_sources();
    // After 36000 frames the slot is reused, so each field must be set again here or it would show
    // a value from the frame it replaces.
    FrameRecord &r = s.history[f % kHistoryFrames];
    r.frame = f;
    // Means no verdict; 0 is the value first_failure looks for.
    r.verify = -1;
    r.diff_count = 0;
    std::memcpy(r.gpr, debug_cpu_ptr->gpr, sizeof r.gpr);
    r.hi = debug_cpu_ptr->hi;
    r.lo = debug_cpu_ptr->lo;
    r.cop0_sr = debug_cpu_ptr->cop0[12];
    r.cop0_cause = debug_cpu_ptr->cop0[13];
    r.cop0_epc = debug_cpu_ptr->cop0[14];
    r.i_stat = i_stat;
    r.i_mask = i_mask;
    DebugDisplayInfo info{};
    src.display_info(&info);
    r.disp_x = uint16_t(info.display_x);
    r.disp_y = uint16_t(info.display_y);
    r.disp_w = uint16_t(info.width);
    r.disp_h = uint16_t(info.height);
    r.disp_off = uint8_t(info.disabled ? 1 : 0);
    r.pad_buttons = src.pad_buttons();
    r.sio_stat = src.sio_stat();
    r.sio_ctrl = src.sio_ctrl();
    r.dispatch_count = 0;
    r.total_dispatches = f;
    std::snprintf(r.last_func, sizeof r.last_func, "(no tracking)");
    for (int i = 0; i < 4; ++i) {
        const uint32_t base = s.snapshot_addr[i];
        // The address is stored with the bytes, so read_frame_ram stays correct for old frames
        // after a region has been moved.
        r.snapshot_addr[i] = base;
        if (s.snapshot_active[i] && base) {
            for (uint32_t j = 0; j < 128; ++j)
                r.snapshot[i][j] = uint8_t(psx_read_byte(base + j));
        } else {
            // Clears what the slot's previous frame left behind, so an unused region does not show
            // old bytes.
            std::memset(r.snapshot[i], 0, sizeof r.snapshot[i]);
        }
    }
    // Runs before the counter advances, so the image and the history record carry the same frame
    // number.
    capture_display(f);
    // From here on, accesses count as part of the next frame: record_access compares the armed
    // frame with this counter.
    s_frame_count = f + 1;
    s.history_count = uint64_t(f) + 1;
    FrameFingerprintEntry &e = s.fp_ring[s.fp_head];
    // The entry carries the counter after its advance, while the history record made in this same
    // call carries the number before: history frame 99 belongs with fingerprint entry 100. The
    // running values are copied and not reset, so an entry covers all stores since the last
    // restart.
    e = FrameFingerprintEntry{f + 1, s.fp.wr, s.fp.pc, s.fp.wc, s.fp.ws, s.fp.mmio, s.fp.mc, s.fp.sp, s.fp.sc, s.fp.qc,
                              psx_get_cycle_count()};
    s.fp_head = (s.fp_head + 1) & (kFingerprintEntries - 1);
    ++s.fp_total;
}

// ---- Hooks ----

bool debug_history_active() { return s.active; }

// Quiet writes are counted without address or value, so they change qc but none of the hash
// chains.
void debug_history_note_quiet_write()
{
    if (s.active)
        ++s.fp.qc;
}

void debug_history_note_store(uint32_t phys, uint32_t new_value, bool scratch, bool ram)
{
    if (!s.active)
        return;
    // The pc comes from a global, so the store path has to set it before it calls this hook.
    const uint32_t pc = g_debug_last_store_pc;
    if (scratch) {
        // The scratchpad puts address, value and pc into one chain, so the same data stored by
        // different code already changes it.
        s.fp.sp = fnv(fnv(fnv(s.fp.sp, phys), new_value), pc);
        ++s.fp.sc;
        record_access(1, phys, new_value, pc, cpu_ra());
    } else if (ram) {
        // RAM keeps data and pc in separate chains. If two runs agree in wr but not in pc, the
        // same values were stored in the same order by different code.
        s.fp.wr = fnv(fnv(s.fp.wr, phys), new_value);
        s.fp.pc = fnv(s.fp.pc, pc);
        ++s.fp.wc;
        // A sum does not depend on order. Runs that differ in wr but agree in ws and wc therefore
        // very likely made the same stores in another sequence.
        s.fp.ws += mix64(uint64_t(phys) << 32 | new_value);
        record_access(0, phys, new_value, pc, cpu_ra());
    }
}

void debug_history_note_mmio_write(uint32_t phys, uint32_t value)
{
    if (!s.active)
        return;
    const uint32_t pc = g_debug_last_store_pc;
    // Folds in address, value and pc in that fixed order; changing it would make new fingerprints
    // incomparable with saved ones.
    s.fp.mmio = fnv(fnv(fnv(s.fp.mmio, phys), value), pc);
    ++s.fp.mc;
    record_access(2, phys, value, pc, cpu_ra());
}

void debug_history_note_mmio_read(uint32_t phys, uint32_t value)
{
    // Reads go to the access record alone. They leave the fingerprint untouched, so a run that
    // merely reads I/O registers more often still compares equal.
    if (s.active)
        record_access(3, phys, value, g_debug_last_store_pc, cpu_ra());
}

void debug_server_trace_ram_read_watch(uint32_t phys, uint32_t value)
{
    // The upper bound is excluded, and with both bounds at their initial 0 no address passes.
    if (!s.active || phys < s.rwatch_lo || phys >= s.rwatch_hi)
        return;
    // Watched RAM reads carry 0 for pc and ra, so those fields say nothing for records of kind 4.
    record_access(4, phys, value, 0, 0);
}

int32_t debug_server_fmv_quiet() { return s.fmv_quiet; }

void debug_server_set_fmv_quiet(int32_t quiet)
{
    // PSX_DEBUG_FMV_QUIET: on unless its first character is 0 (read once).
    static int32_t allowed = -1;
    if (allowed < 0) {
        const char *v = std::getenv("PSX_DEBUG_FMV_QUIET");
        allowed = (v && v[0] == '0') ? 0 : 1;
    }
    // When the variable forbids quiet mode, a request for it is dropped and recording goes on;
    // leaving quiet mode is possible either way. Callers that need to know the outcome read it
    // back with debug_server_fmv_quiet.
    s.fmv_quiet = (quiet && allowed) ? 1 : 0;
}

// The result is just the quiet flag; no address is compared here.
int32_t debug_server_check_watchpoints() { return s.fmv_quiet; }

void debug_server_note_savestate_loaded()
{
    // Without arming, a load leaves the fingerprint running, and its later entries still depend on
    // what was stored before the load.
    if (!s.fp_reset_on_load)
        return;
    s.fp_reset_on_load = 0;
    // Chains, head and total restart together, so the first entry after the load is number 0. Two
    // runs that load the same state can then be compared entry by entry. Old entries remain in
    // memory, but a total of 0 hides them from the reader.
    fingerprint_restart();
    s.fp_head = 0;
    s.fp_total = 0;
}

// ---- Readers ----

const FrameRecord *debug_history_records() { return s.history; }

uint64_t debug_history_count() { return s.history_count; }

void debug_history_set_snapshot(int slot, uint32_t addr)
{
    // Checked here as well as in the command handler, because the function can be called from
    // outside this file.
    if (slot < 0 || slot > 3)
        return;
    s.snapshot_addr[slot] = addr;
    s.snapshot_active[slot] = addr ? 1 : 0;
}

// An index outside 0 to 3 gives address 0 and inactive. Both pointers are written without a test,
// so neither may be null.
void debug_history_get_snapshot(int slot, uint32_t *addr, int32_t *active)
{
    *addr = (slot >= 0 && slot < 4) ? s.snapshot_addr[slot] : 0;
    *active = (slot >= 0 && slot < 4) ? s.snapshot_active[slot] : 0;
}

// Null until debug_history_start has allocated the ring; readers have to test it.
const FrameFingerprintEntry *debug_fingerprint_ring() { return s.fp_ring; }

uint32_t debug_fingerprint_head() { return s.fp_head; }

uint64_t debug_fingerprint_total() { return s.fp_total; }

void debug_fingerprint_arm_reset_on_load() { s.fp_reset_on_load = 1; }

int64_t debug_frame_record_frame() { return s.rec_frame; }

// Arming does not start the hooks: accesses are recorded only while the server's recorder is
// active as well. A frame armed from the environment therefore waits for both the start and its
// number.
void debug_frame_record_arm(int64_t frame)
{
    s.rec_count = 0;
    s.rec_overflow = 0;
    // All negative numbers are stored as -1, the single value for off.
    s.rec_frame = frame < 0 ? -1 : frame;
    // The buffer is allocated once and kept for later armings. It is not cleared, so entries at or
    // beyond the record count must not be read.
    if (s.rec_frame >= 0 && !s.rec)
        s.rec = new (std::nothrow) FrameAccessRecord[kFrameRecordEntries];
}

const FrameAccessRecord *debug_frame_record_entries() { return s.rec; }

uint32_t debug_frame_record_count() { return s.rec_count; }

uint32_t debug_frame_record_overflow() { return s.rec_overflow; }

int debug_display_ring_get(uint32_t frame, DebugDisplayInfo *info, const uint16_t **vram)
{
    if (!s.ring_pixels)
        return 0;
    const DisplayRingSlot &slot = s.ring[frame & (kDisplayRingSlots - 1)];
    // The stored number is compared because slots are shared: once frame 70 has been captured, a
    // request for frame 6 finds its slot taken and returns 0.
    if (!slot.valid || slot.frame != frame)
        return 0;
    if (info)
        *info = slot.info;
    // The caller gets a pointer into the ring, not a copy. The image is overwritten when a later
    // frame lands in this slot, so hold the ring frozen or copy the pixels first.
    if (vram)
        *vram = slot.pixels;
    return 1;
}

int debug_display_ring_stats(int32_t *valid, uint32_t *oldest, uint32_t *newest)
{
    int32_t n = 0;
    uint32_t lo = 0, hi = 0;
    if (s.ring_pixels) {
        for (const DisplayRingSlot &slot : s.ring) {
            if (!slot.valid)
                continue;
            // The first valid slot sets both limits, because the initial 0 is itself a possible
            // frame number and cannot mark them as unset.
            if (!n || slot.frame < lo)
                lo = slot.frame;
            if (!n || slot.frame > hi)
                hi = slot.frame;
            ++n;
        }
    }
    if (valid)
        *valid = n;
    if (oldest)
        *oldest = lo;
    if (newest)
        *newest = hi;
    // Tells whether the image store exists, which can be true with no valid slot. The frames
    // between oldest and newest may have gaps where the display was off.
    return s.ring_pixels ? 1 : 0;
}

void debug_display_ring_set_frozen(int32_t frozen) { s.display_frozen = frozen ? 1 : 0; }

// ---- Freeze-dump writers ----

void debug_server_freeze_dump_frame_history_json(FILE *f, uint32_t n)
{
    if (!f)
        return;
    const uint64_t count = s.history_count;
    std::fputc('[', f);
    if (s.history && n) {
        // Takes the last n frames, then moves the start up if the ring no longer reaches that far
        // back. With a count of 40000 and n 50000 the start is first 0, then 4000.
        uint64_t first = count > n ? count - n : 0;
        if (count > kHistoryFrames && first < count - kHistoryFrames)
            first = count - kHistoryFrames;
        bool any = false;
        for (uint64_t q = first; q < count; ++q) {
            const FrameRecord &r = s.history[q % kHistoryFrames];
            // Skips slots that were not written for this frame, as after quiet mode. Since the
            // first one may be among them, the comma depends on whether an entry has been printed,
            // not on the position.
            if (r.frame != uint32_t(q))
                continue;
            std::fprintf(f,
                         "%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"cause\":\"0x%08X\",\"epc\":\"0x%08X\",\"i_stat\":"
                         "\"0x%08X\",\"i_mask\":\"0x%08X\",\"pad\":\"0x%04X\",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\","
                         "\"dispatch_count\":%u,\"total_dispatches\":%" PRIu64 ",\"disp\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,"
                         "\"off\":%u},\"last_func\":\"%.31s\"}",
                         any ? "," : "", r.frame, r.verify, r.cop0_sr, r.cop0_cause, r.cop0_epc, r.i_stat, r.i_mask,
                         r.pad_buttons, r.sio_stat, r.sio_ctrl, r.dispatch_count, r.total_dispatches, r.disp_x, r.disp_y,
                         r.disp_w, r.disp_h, r.disp_off, r.last_func);
            any = true;
        }
    }
    std::fputc(']', f);
}

void debug_server_freeze_dump_dirty_block_json(FILE *f, uint32_t n)
{
    if (!f)
        return;
    // Read once, so the limit of the walk and the range computed from it agree. The value is one
    // past the newest sequence number.
    const uint64_t total = g_dirty_ram_block_log_seq;
    uint64_t m = n < total ? n : total;
    // Older records than the log can hold are not asked for. Since m is also no larger than total,
    // the subtraction below cannot wrap: total 10 and n 4 give records 6 to 9.
    if (m > kDirtyRamBlockLogSize)
        m = kDirtyRamBlockLogSize;
    std::fputc('[', f);
    bool any = false;
    for (uint64_t q = total - m; q < total; ++q) {
        const DirtyRamBlockLogRecord *r = dirty_ram_block_log_get(q);
        // A slot that is missing or already holds another sequence number is left out, so the
        // array may be shorter than n but has no wrong entries.
        if (!r || r->seq != q)
            continue;
        std::fprintf(f,
                     "%s{\"seq\":%" PRIu64 ",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                     "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
                     any ? "," : "", r->seq, r->target, r->ra, r->a0, r->a1, r->a2, r->a3, r->t0, r->t1, r->sp, r->frame);
        any = true;
    }
    std::fputc(']', f);
}
