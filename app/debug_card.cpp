// debug_card: the memory-card path of SIO0 as a developer sees it: the SIO registers and card
// protocol counters, the two card images, the /ACK audit, the paced byte engine, the card
// transactions and hand-offs, and the card read summary and data-write ring the debug library
// records. (card_trace_dump is the trace family's.) Emulator thread.
#include "app/debug_families.h"

#include <algorithm>
#include <cinttypes>
#include <filesystem>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "input/sio_diag.h"

namespace {

// Puts the port's registers and the card protocol's counters in one flat reply, each value read by
// its own getter. The casts and the 0xFF and 0xFFFF masks make the arguments fit the printf-style
// formats and keep hex fields at their fixed width.
void handle_sio_state(const DebugRequest &req)
{
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"sio_rx\":\"0x%02X\",\"pad_buttons\":\"0x%04X\","
        "\"mc_probes\":%d,\"mc_acks\":%d,\"mc_cmds\":%d,\"mc_reads\":%d,\"mc_read_done\":%d,\"mc_last_caller\":\"0x%08X\","
        "\"mc_aborts\":%d,\"mc_abort_state\":%d,\"mc_abort_ctrl\":\"0x%04X\",\"mc_max_state\":%d,\"tx_writes\":%d,"
        "\"tx_gated\":%d,\"last_ctrl_on_tx\":\"0x%04X\"}",
        debug_request_id(req), sio_peek_stat(), sio_peek_ctrl(), sio_peek_rx_data() & 0xFFu, sio_get_pad_buttons(),
        int(sio_get_mc_probe_count()), int(sio_get_mc_ack_count()), int(sio_get_mc_cmd_count()),
        int(sio_get_mc_read_count()), int(sio_get_mc_read_done()), sio_get_mc_last_caller(), int(sio_get_mc_abort_count()),
        int(sio_get_mc_abort_state()), sio_get_mc_abort_ctrl() & 0xFFFFu, int(sio_get_mc_max_state()),
        int(sio_get_tx_writes()), int(sio_get_tx_gated()), sio_get_last_ctrl_on_tx());
}

// Appends one "slotN" member with no comma before or after it. handle_mc_status calls it for slots
// 0 and 1 and writes the separators itself.
void slot_json(std::string &out, int slot)
{
    char path[1024] = {};
    uint8_t magic[2] = {0, 0};
    int32_t present = 0, dirty = 0;
    memcard_debug_info(slot, path, sizeof path, magic, &present, &dirty);
    const auto printable = [](uint8_t c) { return c >= 32 && c <= 126 ? char(c) : '?'; };
    const char shown[3] = {printable(magic[0]), printable(magic[1]), 0};
    debug_reply_append(out, "\"slot%d\":{\"present\":%s,\"dirty\":%s,\"path\":", slot, present ? "true" : "false",
                       dirty ? "true" : "false");
    // The path may contain backslashes or quotes, and the magic may itself be a quote character,
    // so both go through the JSON quoter instead of a plain %s.
    out += debug_json_quote(path) + ",\"magic\":" + debug_json_quote(shown);
    debug_reply_append(out, ",\"magic_hex\":\"%02X%02X\"}", magic[0], magic[1]);
}

void handle_mc_status(const DebugRequest &req)
{
    std::string out = debug_reply_head(req) + ",";
    slot_json(out, 0);
    out += ",";
    slot_json(out, 1);
    out += "}";
    debug_server_send_line(out);
}

// Sends a stretch of one card image as hex. Slot, offset and length are checked in 64 bits before
// being narrowed for the read, so an oversized request cannot wrap into a valid one.
void handle_card_buffer_dump(const DebugRequest &req)
{
    const int64_t slot = debug_request_int_or(req, "slot", 0), offset = debug_request_int_or(req, "offset", 0);
    int64_t len = debug_request_int_or(req, "len", 256);
    if (slot != 0 && slot != 1)
        return debug_reply_error(req, "bad slot");
    // An offset equal to the card size passes this check, but leaves no bytes to read. The length
    // then becomes 0 and the request ends in the "slot empty or read failed" reply.
    if (offset < 0 || offset > int64_t(kMemcardBytes))
        return debug_reply_error(req, "bad offset");
    if (len <= 0)
        return debug_reply_error(req, "bad len");
    // The length is cut to the card size, then to what remains after the offset. An offset 16
    // bytes before the end with len 256 gives 16. The subtraction cannot go negative because the
    // offset was checked above.
    len = len > int64_t(kMemcardBytes) ? int64_t(kMemcardBytes) : len;
    len = len > int64_t(kMemcardBytes) - offset ? int64_t(kMemcardBytes) - offset : len;
    // At least one byte is allocated, so data() points at real storage even when the length came
    // out as 0; the read is skipped in that case.
    std::vector<uint8_t> bytes(size_t(len > 0 ? len : 1));
    const int n = len > 0 ? memcard_debug_read_buffer(int(slot), uint32_t(offset), uint32_t(len), bytes.data()) : 0;
    if (n <= 0)
        return debug_reply_error(req, "slot empty or read failed");
    static const char digits[] = "0123456789abcdef";
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"slot\":%d,\"offset\":%d,\"len\":%d,\"hex\":\"", int(slot), int(offset), n);
    // Two digits per byte, high nibble first: 0x4D becomes "4d". The loop runs to n, the count the
    // read returned, and not to the requested length.
    for (int i = 0; i < n; ++i) {
        out += digits[bytes[size_t(i)] >> 4];
        out += digits[bytes[size_t(i)] & 15];
    }
    out += "\"}";
    debug_server_send_line(out);
}

// Writes the audit counters of one device as a named object. The same layout serves card, pad and
// none, so a client can compare the three field by field; the caller adds the commas.
void audit_group(std::string &out, const char *name, const SioArmAuditGroup &g)
{
    debug_reply_append(out,
                       "\"%s\":{\"tx_total\":%u,\"armed\":%u,\"no_ack\":%u,\"no_ackirqen\":%u,\"ctrl_last\":\"0x%04X\","
                       "\"stat_pre_last\":\"0x%04X\",\"stat_post_last\":\"0x%04X\"}",
                       name, g.writes, g.armed, g.no_ack, g.ack_no_irq, g.last_ctrl, g.last_stat_before, g.last_stat_after);
}

void handle_sio_arm_audit(const DebugRequest &req)
{
    SioArmAudit a{};
    sio_get_card_arm_audit(&a);
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"countdown_after_last_card\":%d,\"by_device\":{", int(sio_get_card_arm_countdown_after()));
    audit_group(out, "card", a.card);
    out += ",";
    audit_group(out, "pad", a.pad);
    out += ",";
    audit_group(out, "none", a.none);
    // Closes by_device and then the reply. The newline in the text comes on top of the line end
    // the send adds, so an empty line follows the reply, as with the reset commands.
    out += "}}\n";
    debug_server_send_line(out);
}

void handle_sio_burst_stats(const DebugRequest &req)
{
    // The getter fills a bare array, so meaning rests on position alone. Entries 0 to 7 are
    // printed in order, entry 8 is not reported, and entry 9 is the code of the last break reason,
    // named below.
    uint64_t b[10];
    sio_get_burst_stats(b);
    const char *reason = b[9] == 1 ? "idle" : b[9] == 2 ? "mode_clear" : b[9] == 3 ? "capped" : "n/a";
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"calls\":%" PRIu64 ",\"iters_total\":%" PRIu64 ",\"iter_max\":%" PRIu64
                          ",\"break_idle\":%" PRIu64 ",\"break_mode_clear\":%" PRIu64 ",\"break_capped\":%" PRIu64
                          ",\"fires_in_burst\":%" PRIu64 ",\"last_iters\":%" PRIu64 ",\"last_break_reason\":\"%s\"}\n",
                          debug_request_id(req), b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], reason);
}

void handle_pace_state(const DebugRequest &req)
{
    // Positions matter here too: entry 0 is the model flag, entry 7 the bus owner code, and the
    // others are printed in index order. A change to the order in sio_get_pace_state must be
    // repeated here.
    uint64_t p[16];
    sio_get_pace_state(p);
    const char *owner = p[7] == 0 ? "none" : p[7] == 1 ? "card" : p[7] == 2 ? "pad" : "unknown";
    // Entry 0 feeds two fields: non-zero gives "cycle_paced" with timing_active 1, zero gives
    // "access_legacy" with timing_active 0.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"sio_model\":\"%s\",\"sio_quantum_cycles\":%" PRIu64 ",\"timing_active\":%d,"
                          "\"shift_active\":%" PRIu64 ",\"shift_remaining\":%" PRIu64 ",\"tx_buffered\":%" PRIu64
                          ",\"ack_active\":%" PRIu64 ",\"ack_remaining\":%" PRIu64 ",\"bus_owner\":\"%s\",\"bus_byte_index\":%" PRIu64
                          ",\"tx_writes_buffered\":%" PRIu64 ",\"tx_writes_dropped_busy\":%" PRIu64
                          ",\"tx_writes_dropped_cross_device\":%" PRIu64 ",\"tx_buffer_promoted\":%" PRIu64
                          ",\"tx_buffer_promoted_during_card\":%" PRIu64 ",\"pad_byte_processed_in_card_data\":%" PRIu64
                          ",\"cross_device_pad_during_card\":%" PRIu64 "}\n",
                          debug_request_id(req), p[0] ? "cycle_paced" : "access_legacy", p[1], int(p[0] != 0), p[2], p[3], p[4], p[5], p[6],
                          owner, p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
}

// Turns an outcome code into its name. Code 0 is a transaction still open; codes from 7 up lie
// past the table and give "unknown", so the bound must grow with the list.
const char *end_reason(uint8_t outcome)
{
    static const char *const kNames[] = {"open", "success", "abort_reselect", "abort_reset", "abort_slot", "abort_bad_cmd",
                                         "abort_other"};
    return outcome < 7 ? kNames[outcome] : "unknown";
}

// Writes one transaction, closed or live, with its exchanged bytes as two parallel lists: tx[i]
// and rx[i] belong to the same byte. For a live one the outcome is taken as 0, whatever the record
// holds, so it reads "open".
void txn_json(std::string &out, const SioCardTxn &t, bool live)
{
    debug_reply_append(out,
                       "{\"txn_seq\":%u,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":\"0x%04X\",\"bytes\":%u,\"acks\":%u,"
                       "\"start_byte_seq\":%u,\"end_byte_seq\":%u,\"start_func\":\"0x%08X\",\"end_func\":\"0x%08X\","
                       "\"end_reason\":\"%s\",\"terminal_state\":%u,\"live\":%s,\"tx\":[",
                       t.seq, t.slot, t.command, t.sector, t.count, t.acks, t.first_byte, t.last_byte, t.opened_by,
                       t.closed_by, end_reason(live ? 0 : t.outcome), t.final_state, live ? "true" : "false");
    // At most 256 bytes are listed, while "bytes" gives the full count. A transaction of 300 bytes
    // reports 300 and lists 256 in each direction.
    const uint32_t n = t.count < 256 ? t.count : 256;
    for (uint32_t i = 0; i < n; ++i)
        debug_reply_append(out, "%s\"0x%02X\"", i ? "," : "", t.tx[i]);
    out += "],\"rx\":[";
    for (uint32_t i = 0; i < n; ++i)
        debug_reply_append(out, "%s\"0x%02X\"", i ? "," : "", t.rx[i]);
    out += "]}";
}

// Lists the newest closed transactions, oldest first, and then the one in progress if there is
// one. Slot -1, the default, turns the filter off.
void handle_card_txn_dump(const DebugRequest &req)
{
    const int64_t count = debug_request_count(req, "count", 16, kSioTxnCap), slot = debug_request_int_or(req, "slot", -1);
    const SioCardTxn *ring = nullptr;
    uint32_t index = 0;
    int32_t open = 0;
    const uint32_t closed = sio_get_card_txns(&ring, &index, &open);
    // The closed total keeps counting, so the smaller of it and the requested count is used. The
    // comparison is made in 64 bits, before count is narrowed.
    const uint32_t n = closed < uint64_t(count) ? closed : uint32_t(count);
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total_closed\":%u,\"open\":%s,\"slot_filter\":%d,\"count\":%u,\"entries\":[", closed,
                       open ? "true" : "false", int(slot), n);
    int emitted = 0;
    for (uint32_t k = 0; ring && k < n; ++k) {
        // index is the place after the newest entry. Adding the capacity before subtracting n
        // keeps the unsigned sum from going below zero: with index 2 and n 3, the entries read are
        // capacity-1, 0 and 1.
        const SioCardTxn &t = ring[(index + kSioTxnCap - n + k) % kSioTxnCap];
        // The filter works on the n entries already chosen and does not search further back. The
        // list can therefore be shorter than "count"; "emitted" gives the real number.
        if (slot >= 0 && t.slot != slot)
            continue;
        if (emitted++)
            out += ",";
        txn_json(out, t, false);
    }
    // The live transaction began after the closed ones, so it goes last to keep the order. It is
    // not part of n, so "emitted" can reach n + 1.
    const SioCardTxn *live = open ? sio_get_card_txn_live() : nullptr;
    if (live && (slot < 0 || live->slot == slot)) {
        if (emitted++)
            out += ",";
        txn_json(out, *live, true);
    }
    debug_reply_append(out, "],\"emitted\":%d}\n", emitted);
    debug_server_send_line(out);
}

// The summary is read from index 0 upwards and not as a ring, so no wrap is needed. "cap" is sent
// beside "count" to let a client see when the table is full.
void handle_card_read_summary(const DebugRequest &req)
{
    const CardReadSummaryEntry *e = nullptr;
    const uint32_t n = card_read_summary_get(&e);
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"count\":%u,\"cap\":%u,\"entries\":[", n, kCardReadSummaryCap);
    for (uint32_t i = 0; i < n; ++i) {
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"cyc\":%" PRIu64 ",\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":%u,"
                           "\"checksum\":\"0x%02X\",\"data_idx\":%u,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\","
                           "\"dest_ram\":\"0x%08X\",\"data_peek\":\"",
                           i ? "," : "", e[i].seq, e[i].cyc, e[i].slot, e[i].cmd, e[i].sector, e[i].checksum, e[i].data_idx,
                           e[i].current_func, e[i].last_store_pc, e[i].dest_ram);
        // The peeked data bytes are joined into one hex string without separators; the loop takes
        // their number from the array's own type.
        for (uint8_t b : e[i].data_peek)
            debug_reply_append(out, "%02X", b);
        out += "\"}";
    }
    out += "]}";
    debug_server_send_line(out);
}

// The reset commands: the ok line and the empty line after it.
void reset_reply(const DebugRequest &req, void (*reset)())
{
    // The reset runs before the reply, so a client that has seen the ok line knows the records are
    // already cleared.
    reset();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", debug_request_id(req));
}

void handle_card_read_summary_reset(const DebugRequest &req) { reset_reply(req, card_read_summary_reset); }

// Lists the newest recorded card data writes, oldest first. "total_seq" is the running sequence,
// "avail" what the ring can still give, and "count" what this reply holds.
void handle_card_data_writes(const DebugRequest &req)
{
    const int64_t count = debug_request_count(req, "count", 256, kCardDataWritesCap);
    const CardDataWriteEntry *ring = nullptr;
    uint64_t seq = 0;
    uint32_t head = 0;
    const uint32_t avail = card_data_writes_get(&ring, &seq, &head);
    const uint32_t n = avail < uint64_t(count) ? avail : uint32_t(count);
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total_seq\":%" PRIu64 ",\"avail\":%u,\"count\":%u,\"entries\":[", seq, avail, n);
    for (uint32_t k = 0; k < n; ++k) {
        // head is the place after the newest entry, and the same wrap as in handle_card_txn_dump
        // applies: with head 0 and n 2, the last two places of the ring are read.
        const CardDataWriteEntry &e = ring[(head + kCardDataWritesCap - n + k) % kCardDataWritesCap];
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"cyc\":%" PRIu64 ",\"addr\":\"0x%08X\",\"value\":\"0x%08X\",\"width\":%u,"
                           "\"mc_state\":%u,\"mc_idx\":%u,\"slot\":%u,\"store_pc\":\"0x%08X\",\"func\":\"0x%08X\"}",
                           k ? "," : "", e.seq, e.cyc, e.addr, e.value, e.width, e.mc_state, e.mc_idx, e.slot, e.store_pc,
                           e.func);
    }
    out += "]}";
    debug_server_send_line(out);
}

void handle_card_data_writes_reset(const DebugRequest &req) { reset_reply(req, card_data_writes_reset); }

void handle_card_handoff(const DebugRequest &req)
{
    static const char *const kKinds[] = {"?", "probe_abort", "b7_set", "b7_clear", "tx", "card_ack"};
    // The count is read as a plain integer, so zero or a negative value is accepted. It gives an
    // empty list and still reports "armed" and "total".
    const int64_t count = debug_request_int_or(req, "count", 64);
    uint32_t index = 0, total = 0;
    const SioCardHandoff *ring = sio_get_card_handoff(&index, &total);
    // total counts every hand-off recorded, but the ring holds only cap of them, so c is the
    // number that can still be read.
    const uint32_t cap = sio_card_handoff_cap(), c = total < cap ? total : cap;
    // The sign is tested before the conversion to unsigned, where -1 would turn into a huge count.
    // With 10 entries held, a count of 64 gives 10 and a count of 4 gives 4.
    const uint32_t n = count <= 0 ? 0 : uint64_t(count) < c ? uint32_t(count) : c;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"armed\":%d,\"total\":%d,\"count\":%d,\"entries\":[", sio_card_handoff_armed(), int(total),
                       int(n));
    for (uint32_t k = 0; ring && k < n; ++k) {
        const SioCardHandoff &h = ring[(cap + index - n + k) % cap];
        // Kinds outside 1 to 5 show as "?", which keeps the name lookup inside its table. The
        // interrupt mask is cut to its low eleven bits, the interrupt sources the console has.
        debug_reply_append(out,
                           "%s{\"kind\":\"%s\",\"byte\":\"0x%02X\",\"imask\":\"0x%03X\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
                           "\"ctrl\":\"0x%04X\",\"stat\":\"0x%04X\",\"card_state\":%u,\"cyc\":%" PRIu64 "}",
                           k ? "," : "", h.kind >= 1 && h.kind <= 5 ? kKinds[h.kind] : "?", h.byte, h.i_mask & 0x7FFu,
                           h.last_store_pc, h.guest_function, h.ctrl & 0xFFFFu, h.stat & 0xFFFFu, h.card_state, h.cycles);
    }
    out += "]}\n";
    debug_server_send_line(out);
}

// Whether file, links resolved, lies inside folder.
bool inside_folder(const std::filesystem::path &file, const std::filesystem::path &folder)
{
    std::error_code ec;
    // canonical resolves links and needs the path to exist, so a missing file or folder counts as
    // not inside.
    const std::filesystem::path f = std::filesystem::canonical(file, ec);
    if (ec)
        return false;
    const std::filesystem::path d = std::filesystem::canonical(folder, ec);
    if (ec)
        return false;
    // The comparison goes by path component and not by character: a file in /data/cards2 does not
    // match the folder /data/cards, though the text begins the same.
    const auto r = std::mismatch(d.begin(), d.end(), f.begin(), f.end());
    // Every component of the folder must match and at least one must remain in the file's path, so
    // the folder itself does not pass.
    return r.first == d.end() && r.second != f.end();
}

// The file a client names for an import: a relative name inside the debug output folder (where the
// client's files go) or the card folder; never a path the client could aim elsewhere, links included.
bool import_file(const std::string &client, std::filesystem::path &out, std::string &err)
{
    std::filesystem::path in_output;
    // The name has to pass this step before either folder is tried; a refusal ends the search with
    // the error the helper gave.
    if (!debug_server_output_path(client, in_output, err))
        return false;
    // The output folder comes first, so when both folders hold a file of this name, the one here
    // is taken.
    if (inside_folder(in_output, debug_server_output_folder())) {
        out = in_output;
        return true;
    }
    char card[1024] = {};
    uint8_t magic[2];
    int32_t present = 0, dirty = 0;
    // The card folder is not asked for directly: it is the parent of the path of slot 0's card
    // image.
    memcard_debug_info(0, card, sizeof card, magic, &present, &dirty);
    const std::filesystem::path card_dir = std::filesystem::path(card).parent_path();
    // Without a card path the parent would be empty and the name would resolve against the working
    // directory, so the empty path is ruled out first.
    if (card[0] && inside_folder(card_dir / client, card_dir)) {
        out = card_dir / client;
        return true;
    }
    err = client + ": not a file in the debug output folder or the card folder";
    return false;
}

// Imports a save or a whole card into a slot. Clients count cards from 1, so the default card 1
// becomes slot 0 in the call below.
void handle_mc_import(const DebugRequest &req)
{
    const int64_t card = debug_request_int_or(req, "card", 1);
    std::string path, mode_text;
    debug_request_text(req, "path", &path, 1023);
    debug_request_text(req, "mode", &mode_text, 15);
    // A missing or unknown mode becomes 0; only "save" and "card" have codes of their own.
    const int mode = mode_text == "save" ? 1 : mode_text == "card" ? 2 : 0;
    std::filesystem::path file;
    std::string err;
    int kind = 0;
    char name[64] = {}, error[256] = {};
    bool ok = false;
    // A path that is absent leaves the string empty and ends here, before any file lookup.
    if (path.empty()) {
        err = "No file selected";
    } else if (import_file(path, file, err)) {
        ok = memcard_import_external(int(card) - 1, file.c_str(), mode, &kind, name, sizeof name, error, sizeof error) == 0;
        err = ok ? "" : error;
    }
    // The reply is built by hand because "ok" may be false while the remaining fields are still
    // present. On failure kind and name are empty strings and only "error" has text.
    std::string out = "{\"id\":" + std::to_string(debug_request_id(req)) + ",\"ok\":" + (ok ? "true" : "false");
    out += ",\"kind\":" + debug_json_quote(ok ? (kind == 1 ? "save" : "card") : "");
    out += ",\"name\":" + debug_json_quote(ok ? std::string(name).substr(0, 255) : "");
    out += ",\"error\":" + debug_json_quote(err.substr(0, 511)) + "}";
    debug_server_send_line(out);
}

// Pairs each command name clients send with its handler. A new handler can only be reached once it
// has a row here.
const DebugCommand kCardCommands[] = {
    {"mc_import", handle_mc_import},
    {"sio_state", handle_sio_state},
    {"mc_status", handle_mc_status},
    {"card_buffer_dump", handle_card_buffer_dump},
    {"sio_arm_audit", handle_sio_arm_audit},
    {"sio_burst_stats", handle_sio_burst_stats},
    {"pace_state", handle_pace_state},
    {"card_txn_dump", handle_card_txn_dump},
    {"card_read_summary", handle_card_read_summary},
    {"card_read_summary_reset", handle_card_read_summary_reset},
    {"card_data_writes", handle_card_data_writes},
    {"card_data_writes_reset", handle_card_data_writes_reset},
    {"card_handoff", handle_card_handoff},
};

// The row count is computed from the array, so adding a command needs no second edit.
const DebugCommandFamily kCardFamily = {"SIO and memory cards", kCardCommands,
                                        uint32_t(sizeof kCardCommands / sizeof kCardCommands[0])};

} // namespace

// Hands start-up a pointer to static data, which stays valid for the whole run.
const DebugCommandFamily *debug_card_family() { return &kCardFamily; }
