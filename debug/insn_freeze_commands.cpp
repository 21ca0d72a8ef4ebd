// insn_freeze_commands: the conditions that freeze the interpreter's instruction log at a moment of
// interest (the log's address gate, the nth dispatch of an address, a jump target) with the register
// snapshots they keep, the s3 and ra watches, and the call/return watch ring. They set and read the
// interpreter's watch variables only; the interpreter evaluates them. Emulator thread.
#include "debug/debug_commands.h"

#include <cinttypes>
#include <string>

#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/interp_call.h"
#include "runtime/core/xprobe.h"

namespace {

// Handlers rely on the false result to leave a setting alone when its key did not yield a value,
// which is how the same command both sets and queries.
bool hex_key(const DebugRequest &req, const char *key, uint32_t *out)
{
    return debug_request_hex32(req, key, out) == kDebugArgOk;
}

// The names follow the MIPS register numbers, so gpr[29] is printed as sp and gpr[31] as ra. The
// leading comma means it must follow an earlier member.
void regs_json(std::string &out, const uint32_t gpr[32])
{
    static const char *const kNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                           "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                           "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
    out += ",\"regs\":{";
    for (int i = 0; i < 32; ++i)
        debug_reply_append(out, "%s\"%s\":\"0x%08X\"", i ? "," : "", kNames[i], gpr[i]);
    out += "}";
}

// Each bound is changed only if given, so one can be moved alone and a request with neither just
// reports the gate.
void handle_dirty_insn_gate(const DebugRequest &req)
{
    uint32_t v = 0;
    if (hex_key(req, "lo", &v))
        g_insn_gate_lo = v;
    if (hex_key(req, "hi", &v))
        g_insn_gate_hi = v;
    // Called after both bounds are stored, so that the log sees the new pair and not half of it.
    dirty_ram_insn_log_settings_changed();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"gate_lo\":\"0x%08X\",\"gate_hi\":\"0x%08X\"}\n", debug_request_id(req),
                          g_insn_gate_lo, g_insn_gate_hi);
}

void handle_insn_freeze(const DebugRequest &req)
{
    uint32_t addr = 0;
    // Keeps the low 29 bits, which removes the MIPS segment: 0x80012340 and 0xA0012340 both become
    // 0x00012340.
    if (hex_key(req, "addr", &addr))
        g_insn_freeze_addr = addr & 0x1FFFFFFFu;
    // An omitted nth goes back to 1 and does not keep the earlier number. Negative values become 0
    // and large ones stop at UINT32_MAX.
    const int64_t nth = debug_request_int_or(req, "nth", 1);
    g_insn_freeze_nth = nth < 0 ? 0 : nth > UINT32_MAX ? UINT32_MAX : uint32_t(nth);
    // Every call restarts the count and unfreezes the log, even one without addr, so use
    // insn_freeze_status to look without disturbing a frozen log.
    g_insn_freeze_count = 0;
    g_insn_log_frozen = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u}\n", debug_request_id(req),
                          g_insn_freeze_addr, g_insn_freeze_nth);
}

void handle_insn_freeze_status(const DebugRequest &req)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u,\"count\":%u,\"frozen\":%d,"
                          "\"insn_log_seq\":%" PRIu64 "}\n",
                          debug_request_id(req), g_insn_freeze_addr, g_insn_freeze_nth, g_insn_freeze_count,
                          g_insn_log_frozen, g_dirty_ram_insn_log_seq);
}

void handle_insn_freeze_target(const DebugRequest &req)
{
    uint32_t target = 0;
    // The target is stored with all 32 bits, unlike the address in insn_freeze, which loses its
    // segment bits.
    if (hex_key(req, "target", &target))
        g_insn_freeze_on_target = target;
    // Unfreezes the log and invalidates the old snapshot, so that a snapshot reported as valid
    // later was taken after this call. This happens without a target key too.
    g_insn_log_frozen = 0;
    g_freeze_snap_valid = 0;
    dirty_ram_insn_log_settings_changed();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_on_target\":\"0x%08X\"}\n", debug_request_id(req),
                          g_insn_freeze_on_target);
}

// The fields are sent whatever valid says, so a client must check it before using the registers.
void handle_insn_freeze_snapshot(const DebugRequest &req)
{
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"valid\":%d,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"tcb\":\"0x%08X\",\"target\":\"0x%08X\"",
                       g_freeze_snap_valid, g_freeze_snap_pc, g_freeze_snap_insn, g_freeze_snap_tcb, g_insn_freeze_on_target);
    regs_json(out, g_freeze_snap_gpr);
    out += "}\n";
    debug_server_send_line(out);
}

void handle_s3_smear_watch(const DebugRequest &req)
{
    uint32_t lo = 0;
    // The lo key decides between arming and asking: without it nothing changes and the last result
    // is reported, even if hi or excl was sent.
    if (hex_key(req, "lo", &lo)) {
        uint32_t hi = 0, excl = 0;
        hex_key(req, "hi", &hi);
        hex_key(req, "excl", &excl);
        // All three are replaced together, and a missing hi or excl becomes 0. With lo=0x80010000
        // and no hi the window is empty, and the reply says armed false.
        g_s3_smear_lo = lo;
        g_s3_smear_hi = hi;
        g_s3_smear_excl = excl;
        // Drops the result of the previous window, so a valid one belongs to the new settings.
        g_s3_smear_valid = 0;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"excl\":\"0x%08X\","
                          "\"valid\":%d,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"s3_old\":\"0x%08X\",\"s3_new\":\"0x%08X\","
                          "\"call_target\":\"0x%08X\",\"frame\":%u}\n",
                          debug_request_id(req), g_s3_smear_lo < g_s3_smear_hi ? "true" : "false", g_s3_smear_lo, g_s3_smear_hi,
                          g_s3_smear_excl, g_s3_smear_valid, g_s3_smear_pc, g_s3_smear_insn, g_s3_smear_old, g_s3_smear_new,
                          g_s3_smear_tgt, g_s3_smear_frame);
}

// Without value this only reports. A new value discards the previous snapshot first, so the
// registers below are not taken for a hit on the new one.
void handle_ra_load_watch(const DebugRequest &req)
{
    uint32_t value = 0;
    if (hex_key(req, "value", &value)) {
        g_ra_load_watch = value;
        g_ra_load_snap_valid = 0;
    }
    std::string out = debug_reply_head(req);
    debug_reply_append(out,
                       ",\"watch\":\"0x%08X\",\"valid\":%d,\"load_pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"before_ra\":\"0x%08X\","
                       "\"src_addr\":\"0x%08X\"",
                       g_ra_load_watch, g_ra_load_snap_valid, g_ra_load_snap_pc, g_ra_load_snap_insn, g_ra_load_snap_ra_before,
                       g_ra_load_snap_srcaddr);
    regs_json(out, g_ra_load_snap_gpr);
    out += "}\n";
    debug_server_send_line(out);
}

// One command with three uses: disarm, set a window, or read the ring. Disarm is tested first and
// wins over any bounds sent with it. A request without a readable lo reads the ring, even if it
// carries hi.
void handle_callret_watch(const DebugRequest &req)
{
    const int32_t id = debug_request_id(req);
    if (debug_request_flag(req, "disarm") == 1) {
        // An equal pair is an empty window, and armed is reported as lo < hi throughout, so no
        // separate flag is needed.
        g_callret_lo = g_callret_hi = 0;
        // The reader derives the number of entries from this counter, so setting it to 0 empties
        // the ring without touching its records.
        g_callret_seq = 0;
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"}\n", id);
        return;
    }
    uint32_t lo = 0, hi = 0;
    if (hex_key(req, "lo", &lo)) {
        if (hex_key(req, "hi", &hi)) {
            // The bounds are stored even when hi is not above lo; the reply then says armed false
            // and adds a note.
            g_callret_lo = lo;
            g_callret_hi = hi;
            g_callret_seq = 0;
            debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"armed\":%s%s}\n", id, lo, hi,
                                  lo < hi ? "true" : "false",
                                  lo < hi ? "" : ",\"note\":\"empty window (hi <= lo) - NOT recording\"");
            return;
        }
        // A nonzero lo alone is refused, and both the window and the recorded entries are kept. A
        // zero lo alone is accepted as a way to disarm.
        if (lo != 0) {
            debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"lo without hi\",\"armed\":%s,\"lo\":\"0x%08X\","
                                  "\"hi\":\"0x%08X\",\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to "
                                  "stop; window left unchanged\"}\n",
                                  id, g_callret_lo < g_callret_hi ? "true" : "false", g_callret_lo, g_callret_hi);
            return;
        }
        g_callret_lo = g_callret_hi = 0;
        g_callret_seq = 0;
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\","
                              "\"note\":\"disarmed (legacy lo=0 spelling; prefer disarm=true)\"}\n",
                              id);
        return;
    }
    // The counter keeps growing while the ring holds 64 records, so at most the last 64 are sent.
    const uint64_t total = g_callret_seq, n = total < 64 ? total : 64;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"total\":%" PRIu64 ",\"entries\":[",
                       g_callret_lo < g_callret_hi ? "true" : "false", g_callret_lo, g_callret_hi, total);
    for (uint64_t k = 0; k < n; ++k) {
        // Walks from oldest to newest. With total 100, n is 64 and the slots run from 36 to 63 and
        // then from 0 to 35; with total 10 they are 0 to 9. The mask works because 64 is a power
        // of two.
        const CallretRecord &e = g_callret_ring[(total - n + k) & 63];
        debug_reply_append(out,
                           "%s{\"cyc\":%" PRIu64 ",\"f\":%u,\"pc\":\"0x%08X\",\"tgt\":\"0x%08X\",\"path\":%u,\"sp_b\":\"0x%08X\","
                           "\"ra_b\":\"0x%08X\",\"s0_b\":\"0x%08X\",\"s3_b\":\"0x%08X\",\"pc_a\":\"0x%08X\",\"ra_a\":\"0x%08X\","
                           "\"sp_a\":\"0x%08X\",\"s0_a\":\"0x%08X\",\"s3_a\":\"0x%08X\",\"v0_a\":\"0x%08X\",\"bail\":%u,\"rfe\":%u,"
                           "\"esc\":%u,\"in_exc\":%u,\"dstatic\":%u,\"dblocks\":%u,\"dexc\":%u,\"last_func\":\"0x%08X\"}",
                           k ? "," : "", e.cyc, e.f, e.pc, e.tgt, e.path, e.sp_b, e.ra_b, e.s0_b, e.s3_b, e.pc_a, e.ra_a, e.sp_a,
                           e.s0_a, e.s3_a, e.v0_a, e.bail, e.rfe, e.esc, e.in_exc, e.dstatic, e.dblocks, e.dexc, e.last_func);
    }
    out += "]}";
    debug_server_send_line(out);
}

const DebugCommand kInsnFreezeCommands[] = {
    {"dirty_insn_gate", handle_dirty_insn_gate},
    {"insn_freeze", handle_insn_freeze},
    {"insn_freeze_status", handle_insn_freeze_status},
    {"insn_freeze_target", handle_insn_freeze_target},
    {"s3_smear_watch", handle_s3_smear_watch},
    {"callret_watch", handle_callret_watch},
    {"insn_freeze_snapshot", handle_insn_freeze_snapshot},
    {"ra_load_watch", handle_ra_load_watch},
};

// The count follows from the table size, so adding a command means adding only its entry.
const DebugCommandFamily kInsnFreezeFamily = {"instruction log freeze and register watches", kInsnFreezeCommands,
                                              uint32_t(sizeof kInsnFreezeCommands / sizeof kInsnFreezeCommands[0])};

} // namespace

const DebugCommandFamily *debug_insn_freeze_family() { return &kInsnFreezeFamily; }
