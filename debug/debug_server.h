// debug_server: the debug server, a local developer's remote control of the running game, and its
// services as the guest machine core and the devices call them. A client on 127.0.0.1 sends one
// JSON request line per connection; an I/O thread reads it, answers "ping" itself and hands every
// other request to the emulator thread, which runs it at its next debug_server_poll and hands the
// reply back. Commands come in families, each a table of its own registered with the server.
// Everything but the I/O thread's socket work runs on the emulator (main) thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/core/machine.h"

// The debug server and the recorders as the guest machine core reaches them. Start-up registers
// it in the core's tables (runtime/core/machine.h).
struct PsxDebugPort;
const PsxDebugPort *debug_machine_port();

// The observer words the core keeps for the server (g_debug_current_func_addr, debug_cpu_ptr,
// s_frame_count, g_ram_read_watch_active, g_debug_cyc_observe_on) are declared in machine.h.

// ---- Server ----
// Opens the listener on 127.0.0.1:port (a port of 0 or less keeps 4370), starts the I/O thread and
// allocates the frame history. A listener that cannot be opened is logged and leaves the program
// running without a server. Main thread, once per run.
void debug_server_init(int port);
// Registers the CPU record requests read and drive.
void debug_server_set_cpu(CPUState *cpu);
// Stops the I/O thread, closing every connection and the listener. The rings stay.
void debug_server_shutdown();
// Runs at most one pending request. Also where a termination signal caught earlier ends the run
// (exit status 0, through the normal exit road). Emulator thread; cheap when nothing is pending.
void debug_server_poll();
// Each output may be null: 1 when listening, the port, the last socket error number (0 when none).
void debug_server_get_status(int *listening, int *port, int *last_error);
// Milliseconds spent sending replies, and connections dropped for not taking their reply.
uint64_t debug_server_get_tcp_stall_ms();
uint64_t debug_server_get_tcp_drops();
// The folder every file a client names is written in (created on demand). Set at start-up, before
// any thread writes in it.
void debug_server_set_output_folder(const std::filesystem::path &folder);
// The output folder itself (a client's files are read back from it too).
std::filesystem::path debug_server_output_folder();
// A client's path inside the output folder: relative, no ".." part, at most 511 bytes. False with
// err ("<path>: <reason>") otherwise. Only the name is checked; nothing is created.
bool debug_server_output_path(std::string_view client_path, std::filesystem::path &out, std::string &err);
// Writes bytes as the client's path inside the output folder (out: the file's path). Names are
// checked as debug_server_output_path does, and no link below the folder is followed (the folders
// on the way are made). Refused while the folder would hold more than 256 MiB or 4,096 files with
// it (a replaced file's bytes are not counted twice). The folder is counted by a walk once and then
// by running totals, and walked again only after something else changed it. False with err
// ("<path>: <reason>"); nothing is written then. Any thread.
bool debug_server_write_output(std::string_view client_path, const std::string &bytes, std::filesystem::path &out,
                               std::string &err);
// How many times the output folder was walked to count what it holds.
uint64_t debug_server_output_walks();
// Makes the client's folder inside the output folder (and the output folder) under the same rules; an
// existing folder is fine. False with err ("<path>: <reason>").
bool debug_server_make_output_folder(std::string_view client_path, std::filesystem::path &out, std::string &err);
// The same for a PNG of width x height R, G, B bytes (screenshots from any thread).
bool debug_server_write_png(std::string_view client_path, const uint8_t *rgb, uint32_t width, uint32_t height,
                            std::filesystem::path &out, std::string &err);
// Reads the recorders' start-up switches once (the write-trace ranges and PSX_WTRACE_BOOT_RANGES,
// PSX_FN_FILTER, PSX_STACK_GUARD_KB, the PC probes and the cycle watch from the environment); with
// or without a server. debug_server_init calls it too.
void debug_recorders_init();
// Tests shorten the read deadline (5 s from accept to a whole line) and the busy deadline (30 s
// for the emulator to answer); 0 keeps a value.
void debug_server_set_deadlines(int64_t read_ms, int64_t busy_ms);
// Runs one request line on the calling thread as a poll would, without sockets; the reply is
// everything the command wrote (or the error line of a malformed request). For tests and fuzzing.
void debug_server_run_line(std::string_view line, std::string &reply);

// ---- Commands ----
// A request as a handler sees it; valid during the handler only.
struct DebugRequest;
using DebugHandler = void (*)(const DebugRequest &req);
struct DebugCommand {
    const char *name;
    DebugHandler handler;
};
// One family of commands: a constant table that lives for the whole run.
struct DebugCommandFamily {
    const char *name;
    const DebugCommand *commands;
    uint32_t count;
};
// Adds a family (main thread). False with err when a name is already taken; nothing is added then.
// The server's own families are always present.
bool debug_server_register_family(const DebugCommandFamily *family, std::string &err);
// Forgets the registered families (tests).
void debug_server_clear_families();

// Request readers. A member is read from the request's JSON object; a bare command word has none.
enum DebugArg { kDebugArgAbsent = 0, kDebugArgOk = 1, kDebugArgBad = -1 };
int32_t debug_request_id(const DebugRequest &req);
// A whole number: a JSON integer in range, or a string holding one (base 0, the whole text).
DebugArg debug_request_int(const DebugRequest &req, const char *key, int64_t *out);
// A text: a JSON string of at most max_len bytes; a JSON integer is given as "0x%llX" (negative
// ones as "%lld"), so that a bare decimal address keeps its value when read as hexadecimal.
DebugArg debug_request_text(const DebugRequest &req, const char *key, std::string *out, size_t max_len = 511);
// A 32-bit guest address or value: a string of hexadecimal digits with an optional 0x, or a JSON
// integer from 0 to 0xFFFFFFFF.
DebugArg debug_request_hex32(const DebugRequest &req, const char *key, uint32_t *out);
// A finite number: a JSON number (whole or with a fraction) or a string holding a decimal one.
DebugArg debug_request_number(const DebugRequest &req, const char *key, double *out);

// The forms the command families share. The integer under key, or def when it is absent or no
// whole number.
int64_t debug_request_int_or(const DebugRequest &req, const char *key, int64_t def);
// A count: def when absent; below 2 gives 1, above max gives max.
int64_t debug_request_count(const DebugRequest &req, const char *key, int64_t def, int64_t max);
// An unsigned 64-bit number: a JSON integer, or a text read with base 0 (decimal or 0x-hex). False
// for a negative one in either form, as for one absent.
bool debug_request_u64(const DebugRequest &req, const char *key, uint64_t *out);
// A switch: 1 for true or a nonzero number, 0 for false or 0, -1 when absent or anything else.
int debug_request_flag(const DebugRequest &req, const char *key);

// Reply writers, while a command runs (outside one they do nothing). Each appends one line; a reply
// past 64 MiB is replaced whole by an error line.
void debug_server_send_line(std::string_view text);
void debug_server_send_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void debug_server_send_ok(int32_t id);
// {"id":id,"ok":false,"error":text} with text escaped.
void debug_server_send_error(int32_t id, std::string_view text);
// The same with the request's id.
void debug_reply_ok(const DebugRequest &req);
void debug_reply_error(const DebugRequest &req, std::string_view text);
// The opening of a success reply built in pieces: {"id":N,"ok":true (no closing brace).
std::string debug_reply_head(const DebugRequest &req);
// Sends debug_reply_head(req) + body + "}" as one line; body is empty or starts with a comma.
void debug_reply_object(const DebugRequest &req, std::string_view body);
// Appends printf-formatted text to a reply being built.
void debug_reply_append(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// text as a JSON string literal, quotes included, escaped by the JSON library; bytes that are not
// UTF-8 become the code points of the same numbers.
std::string debug_json_quote(std::string_view text);

// ---- What the frame recorder and the diagnostics read of the devices ----
// The scan-out description as the GPU keeps it (same fields, same meaning).
struct DebugDisplayInfo {
    int32_t display_x, display_y, width, height, frame_height, top_offset, source_skip, screen_offset_y, depth24,
        disabled;
};
// One pad of the SIO pad model as the input commands show it.
struct DebugPadSlot {
    uint16_t buttons;    // active low
    uint8_t connected;
    uint8_t type;        // the pad type byte: 0 digital
    uint8_t sticks[4];   // lx, ly, rx, ry
    uint8_t negcon[3];   // the neGcon analog bytes
    uint8_t mode_locked;
};
// Filled by start-up (app/machine.cpp); inert until then: a blanked display, no VRAM, zeros.
struct DebugMachineSources {
    void (*display_info)(DebugDisplayInfo *out);
    // Copies the displayed VRAM (1024 x 512 words) into dst: from the renderer's surface when it
    // holds the newer picture, else from the GPU's CPU copy; 0 when there is none.
    int (*copy_vram)(uint16_t *dst, int32_t depth24);
    uint16_t (*pad_buttons)();
    uint16_t (*sio_stat)();
    uint16_t (*sio_ctrl)();
    void (*sio_freeze_diag)(int32_t *pending, int32_t *countdown, uint16_t *stat, uint16_t *ctrl, int32_t *card_busy);
    uint32_t (*mc_max_state)();
    uint32_t (*tx_writes)();
    int (*mdec_recently_active)(uint32_t frames);
    // SIO0's byte sequence number (bytes moved since power-on).
    uint32_t (*sio_byte_seq)();
    // The orderly end of the run: the exit origin, the status, the main loop left at once.
    void (*request_quit)(const char *origin, int status);
    // The ordering-table hints the game's display-list observers note (the widescreen layer's).
    uint32_t (*vorn_note_wood_batch_ot)(uint32_t address);
    uint32_t (*vorn_note_wood_batch_ot_tagged)(uint32_t address, uint32_t tag);
    uint32_t (*vorn_note_sibling_ot_hint)(uint32_t address);
    uint32_t (*vorn_wood_batch_ot)();
    // Port 0 or 1 of the pad model (a bad port reads as no pad).
    void (*pad_slot)(int port, DebugPadSlot *out);
    // SIO interrupts ever raised, card reads aborted and completed.
    uint32_t (*sio_irq_total)();
    uint32_t (*mc_aborts)();
    uint32_t (*mc_read_done)();
};
void debug_set_machine_sources(const DebugMachineSources *sources);
const DebugMachineSources &debug_machine_sources();

// ---- Frame history, display image ring and fingerprints ----
// Records the frame (history, display image, fingerprint) and counts it; without a server it only
// counts. Host frame, per VBlank.
void debug_server_record_frame();
// The display image of frame: 1 with its description and its 1024 x 512 VRAM words; 0 when the
// ring holds no image of that frame.
int debug_display_ring_get(uint32_t frame, DebugDisplayInfo *info, const uint16_t **vram);
// 1 once the ring's store exists; the number of valid slots and their smallest and largest frame.
int debug_display_ring_stats(int32_t *valid, uint32_t *oldest, uint32_t *newest);
// While set the display ring takes no frames (a capture mark holds them).
void debug_display_ring_set_frozen(int32_t frozen);

// The registered CPU record's return-address and stack-pointer registers (0 without one).
uint32_t debug_guest_ra();
uint32_t debug_guest_sp();

// The pad a debug request supplies for port 1 instead of the local one; false when none.
struct PsxNetPad;
bool debug_server_get_host_pad(PsxNetPad *pad);
void debug_server_trace_dispatch(uint32_t phys);
// Shards and BIOS modules report a probe point; SIO0's register writes; BIOS calls.
void debug_server_log_probe(uint32_t addr, CPUState *state);
void debug_server_log_sio_write(uint32_t addr, uint32_t value, uint8_t width);
void psx_bioscall_record(uint32_t table, uint32_t index, uint32_t func, uint32_t a0, uint32_t a1, uint32_t a2,
                         uint32_t a3, uint32_t ra);
// "lo,hi;lo,hi" (base 0, physical after masking): the ranges stored, 0 for blank text, -1 for a
// syntax error, -2 for more ranges than capacity.
struct TraceRange {
    uint32_t lo, hi; // physical, half-open
};
int32_t psx_debug_parse_trace_ranges(const char *text, TraceRange *out, int32_t capacity);
void psx_unknown_dispatch_record(uint32_t target, uint32_t key, uint32_t ra, uint32_t a0, uint32_t a1);
// Nonzero asks the caller to pause at a dirty-code breakpoint.
int32_t debug_server_dirty_break_maybe_pause(uint32_t pc, CPUState *state);
void debug_server_wait_if_paused();
void debug_server_log_thread_event(int32_t kind, CPUState *state, uint32_t tcb_a, uint32_t tcb_b, uint32_t value);
void debug_server_log_restore_event(int32_t kind, uint32_t pc, uint32_t code);
void debug_server_trace_write_check(uint32_t phys, uint32_t old_value, uint32_t new_value, uint8_t size);
void debug_server_trace_mmio_read(uint32_t phys, uint32_t value, uint8_t size);
void debug_server_trace_mmio_write(uint32_t phys, uint32_t value, uint8_t size);
void debug_server_trace_ram_read_watch(uint32_t phys, uint32_t value);
// ---- Card read diagnostics ----
// One completed card sector read (the summary keeps the first 32 until reset).
struct CardReadSummaryEntry {
    uint64_t seq, cyc;
    uint32_t current_func, last_store_pc;
    uint16_t sector;
    uint8_t slot, cmd, checksum, data_idx;
    uint32_t dest_ram;    // 0 until card_read_summary_set_dest
    uint8_t data_peek[16]; // the sector's first bytes
};
constexpr uint32_t kCardReadSummaryCap = 32;
// One guest store that wrote the byte the guest had just read from the card.
struct CardDataWriteEntry {
    uint64_t seq, cyc;
    uint32_t addr, store_pc, func, value;
    uint16_t mc_state;
    uint8_t mc_idx, width, slot;
};
constexpr uint32_t kCardDataWritesCap = 4096;
// The card protocol at the end of a sector read (the first 32 since the last reset are kept).
void card_read_summary_record(int32_t slot, uint8_t command, uint16_t sector, uint8_t checksum, int32_t data_index,
                              const uint8_t *data);
// The entries used (out: the 32-entry array); reset empties it.
uint32_t card_read_summary_get(const CardReadSummaryEntry **out);
void card_read_summary_reset();
// Stores the RAM destination of the newest read (the card read path, once it knows it).
void card_read_summary_set_dest(uint32_t dest);
// The SIO data-register read of a card byte arms the watch that records the next guest store of that
// byte; the RAM store path checks (1 when the store was recorded).
void card_data_writes_arm(uint8_t byte, int32_t card_state, int32_t data_index, int32_t slot);
int card_data_writes_check(uint32_t phys, uint32_t value, uint8_t size);
// The ring (4,096, slot = record number modulo), records since reset and the next slot; returns the
// records held. Each output may be null.
uint32_t card_data_writes_get(const CardDataWriteEntry **ring, uint64_t *seq, uint32_t *head);
void card_data_writes_reset();

// ---- Host frame service ----
// The FMV-quiet flag for the debug server's traces (the MDEC records no trace events while it is
// on); placeholder: only the setter changes it.
int32_t debug_server_fmv_quiet();
void debug_server_set_fmv_quiet(int32_t quiet);
// Returns the FMV-quiet flag.
int32_t debug_server_check_watchpoints();
// ---- Input driving (the host frame and the pad sampling ask once per host frame) ----
// The port-1 / port-2 pad word of this host frame, -1 for the real input. Counts a held word's
// frames down and plays the scripted route, so ask once a frame.
int32_t debug_server_get_input_override();
int32_t debug_server_get_input_override_port2();
// The debug server's turbo switch (the host frame fast-forwards while it is on).
int32_t debug_server_turbo_enabled();
// 1 and the client's stand-in for player 1's gamepad (each output optional), else 0.
int debug_server_get_host_pad(uint16_t *buttons, uint8_t sticks[4], uint8_t *left_trigger, uint8_t *right_trigger);
// 1 and the port-1 stick bytes (lx, ly, rx, ry), else 0 with out untouched.
int debug_server_get_axis_override(uint8_t out[4]);
// 1 and the port-1 trigger values 0..255, else 0 with the outputs untouched.
int debug_server_get_trigger_override(uint32_t *left_trigger, uint32_t *right_trigger);
// The port-1 pad type 0-2, -1 for automatic.
int32_t debug_server_get_pad_type_override();
// -1 for no override or a port above 1, else 0 or 1.
int32_t debug_server_get_pad_connected_override(int port);
// PSX_DEBUG_INITIAL_PAD_TYPE: port 1 starts released, sticks centred, that pad type (server start).
void debug_input_start();
