// debug_savestate: savestate save and load requests into the twelve slots (queued; the savestate
// service performs them at its next safe point), their status, whether a snapshot could be taken
// now, the rewind state, the four pause commands that only say they were removed (the emulator thread
// never waits for a client), and the one-shot dirty-RAM break. Emulator thread.
#include "app/debug_families.h"

#include <cinttypes>
#include <string>

#include "debug/debug_server.h"
#include "debug/recorders.h"
#include "mods/mod_runtime.h"
#include "runtime/core/exceptions.h"
#include "snapshots/netplay.h"
#include "snapshots/rewind.h"
#include "snapshots/savestate.h"

namespace {

// Checks slot and then op, and sends exactly one reply on each path: the first failed check
// answers and returns.
void handle_savestate(const DebugRequest &req)
{
    int64_t slot = -1;
    // An absent, malformed or negative slot gets the same answer; a number that is too large gets
    // its own message below, with the slot named.
    if (debug_request_int(req, "slot", &slot) != kDebugArgOk || slot < 0)
        return debug_reply_error(req, "missing slot");
    // Compared as a 64-bit number before the cast to int, so 4294967296 is refused and does not
    // wrap to slot 0.
    if (slot > 11)
        return debug_reply_error(req, "slot " + std::to_string(slot) + " out of range (0..11)");
    std::string op;
    if (debug_request_text(req, "op", &op, 15) != kDebugArgOk)
        return debug_reply_error(req, "missing op");
    // After this test op is one of two fixed words, so it can be copied into the reply without
    // JSON escaping.
    if (op != "save" && op != "load")
        return debug_reply_error(req, "op must be save|load");
    // Netplay is compiled out (no session is ever active), so no request goes through its interface.
    const bool taken = op == "save" ? savestate_request_save(int(slot)) != 0 : savestate_request_load(int(slot));
    // One text stands for every refusal; the request functions give no more than yes or no here.
    if (!taken)
        return debug_reply_error(req,
                                 "savestate request refused (LLE run cannot load states; check slot / configuration / netplay host)");
    // ok means the request was accepted, not that the state has been written or loaded. The
    // outcome has to be polled with savestate_status.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"op\":\"%s\",\"slot\":%d}", debug_request_id(req), op.c_str(), int(slot));
}

void handle_savestate_status(const DebugRequest &req)
{
    // Starts zeroed, so it is a valid string even if nothing is written. The text is placed after
    // a comma inside the reply's braces, so it must be bare members without braces of their own.
    char members[256] = {};
    savestate_status_json(members, sizeof members);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", debug_request_id(req), members);
}

// Each value comes from its own query. safe in particular is asked for directly, not worked out
// here from the callback flag or the call depth, so those two serve as explanation.
void handle_snapshot_status(const DebugRequest &req)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"callback_active\":%s,\"host_call_depth\":%u,\"site\":%d,\"pc\":\"0x%08X\","
                          "\"safe\":%s}",
                          debug_request_id(req), psx_mod_function_entry_active() ? "true" : "false",
                          psx_snapshot_host_call_depth(), int32_t(psx_irq_resume_context_snapshot_site()),
                          psx_irq_resume_context_snapshot_pc(), psx_irq_resume_context_snapshot_safe() ? "true" : "false");
}

// Read-only. This reply carries its own line break at the end, which the others in this file do
// not.
void handle_rewind_status(const DebugRequest &req)
{
    // selected: the browser's snapshot (oldest first), so that a client can tell when a key has moved it.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%s,\"open\":%s,\"title_blocked\":%s,\"snaps\":%u,"
                          "\"selected\":%d}\n",
                          debug_request_id(req), psx_rewind_enabled() ? "true" : "false", psx_rewind_is_open() ? "true" : "false",
                          psx_rewind_title_blocked() ? "true" : "false", uint32_t(psx_rewind_snap_count()),
                          int(psx_rewind_selected()));
}

// Like the next three handlers, it reads no keys and changes no state: whatever the request holds,
// the answer is an error text.
void handle_pause(const DebugRequest &req)
{
    debug_reply_error(req, "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead "
                           "of synthesizing a snapshot");
}

void handle_continue(const DebugRequest &req)
{
    debug_reply_error(req, "continue is removed (pause is removed; nothing to resume)");
}

void handle_step(const DebugRequest &req)
{
    debug_reply_error(req, "step is removed; query a ring buffer over the window of interest instead of advancing N frames "
                           "synchronously");
}

void handle_run_to_frame(const DebugRequest &req)
{
    debug_reply_error(req, "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer "
                           "instead");
}

// All checks come before the record is touched, so a rejected request leaves a break that was set
// earlier as it is.
void handle_dirty_break_range(const DebugRequest &req)
{
    uint32_t lo = 0, hi = 0;
    if (debug_request_hex32(req, "lo", &lo) != kDebugArgOk)
        return debug_reply_error(req, "missing lo");
    if (debug_request_hex32(req, "hi", &hi) != kDebugArgOk)
        return debug_reply_error(req, "missing hi");
    // An empty or reversed range is refused: lo equal to hi is already invalid.
    if (lo >= hi)
        return debug_reply_error(req, "invalid range");
    DirtyBreak &b = *trace_dirty_break();
    // Saved across the wipe below, which returns the captured registers, target and frame to their
    // initial values. With 3 hits so far, a new range starts with hits still at 3, so clients must
    // compare against the earlier count.
    const uint32_t hits = b.hits;
    b = DirtyBreak{};
    b.hits = hits;
    b.lo = lo;
    b.hi = hi;
    // Set after the bounds, so the break is not marked active while it still lacks its range.
    b.active = 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", debug_request_id(req),
                          lo, hi);
}

void handle_dirty_break_clear(const DebugRequest &req)
{
    // Just switches the break off. The range, the hit count and the captured registers stay
    // readable through dirty_break_state until a new range is set.
    trace_dirty_break()->active = 0;
    debug_reply_ok(req);
}

void handle_dirty_break_state(const DebugRequest &req)
{
    // A reference to the live record; reading it resets nothing. paused is a constant in the
    // reply, since a hit does not stop the emulator.
    const DirtyBreak &b = *trace_dirty_break();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"hits\":%u,"
                          "\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
                          "\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u,\"paused\":false}",
                          debug_request_id(req), b.active ? "true" : "false", b.lo, b.hi, b.hits, b.target, b.ra, b.a0, b.a1,
                          b.a2, b.a3, b.sp, b.frame);
}

// Command names as clients send them; a handler without a row here cannot be called.
const DebugCommand kSavestateCommands[] = {
    {"rewind_status", handle_rewind_status},
    {"savestate", handle_savestate},
    {"savestate_status", handle_savestate_status},
    {"snapshot_status", handle_snapshot_status},
    {"pause", handle_pause},
    {"continue", handle_continue},
    {"step", handle_step},
    {"run_to_frame", handle_run_to_frame},
    {"dirty_break_range", handle_dirty_break_range},
    {"dirty_break_clear", handle_dirty_break_clear},
    {"dirty_break_state", handle_dirty_break_state},
};

// The row count follows the array, so it needs no care when commands are added.
const DebugCommandFamily kSavestateFamily = {"savestate requests and the dirty-RAM break", kSavestateCommands,
                                             uint32_t(sizeof kSavestateCommands / sizeof kSavestateCommands[0])};

} // namespace

// Hands out a static object: valid for the whole run and not to be freed.
const DebugCommandFamily *debug_savestate_family() { return &kSavestateFamily; }
