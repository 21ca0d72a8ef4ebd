// overlay_debug: the debug server's overlay and background-compiler commands: the RAM runs that hold
// run-time code dumped into the debug output folder, the native overlay loader's status, candidates,
// native call ring and shadow comparisons, its switches (native execution, interrupt suppression,
// shadow diff, event-step granularity, the block list), the call-site probe, the fingerprint and
// capture files, and the automatic capture and background compiler. Every file a client names lands
// in the debug output folder. Emulator thread, inside a command.
#include "app/overlay_debug.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "codeload/overlay_capture.h"
#include "codeload/overlay_compiler.h"
#include "codeload/overlay_loader.h"
#include "debug/debug_server.h"
#include "runtime/core/checksum.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_abi.h"

namespace {

// Widens a 64-bit counter for the %llu conversions below. uint64_t is a plain unsigned long on
// some platforms, and a varargs call needs the exact type.
unsigned long long u(uint64_t v) { return static_cast<unsigned long long>(v); }

// A success reply of this family: the object, then an empty line.
void reply(const DebugRequest &req, const std::string &body)
{
    // The head leaves its JSON object open and this line closes it. A body is therefore either
    // empty or a run of members that starts with a comma, such as ",\"count\":3".
    debug_server_send_line(debug_reply_head(req) + body + "}\n");
}

// A loader dump into the command's own buffer, cut at its size; false when even its frame was cut.
bool dump_into(std::vector<char> &buf, size_t size, size_t (*dump)(char *, size_t), std::string *out)
{
    // The callers keep their buffer in a static vector, so the allocation happens on the first
    // command and later ones reuse it.
    if (buf.size() != size)
        buf.assign(size, '\0');
    // A returned length equal to or above the buffer size means the text was cut and is no longer
    // whole JSON. With a 262144-byte buffer, 262143 is accepted and 262144 refused. On refusal
    // *out stays as it was, and the caller sends an error instead.
    const size_t n = dump(buf.data(), buf.size());
    if (n >= buf.size())
        return false;
    out->assign(buf.data(), n);
    return true;
}

// ---- RAM runs ----

void handle_overlay_dump(const DebugRequest &req)
{
    // The scan start when the client gives no "lo". It is shifted down to a page number below, so
    // an address inside a page starts at that page: 0x98000 and 0x98FFF both begin at page 0x98.
    uint64_t lo = 0x98000;
    std::string given;
    // The text read only tells whether "lo" was given at all. An absent one keeps the default,
    // while one that is present but does not parse as a number is refused rather than replaced by
    // the default.
    if (debug_request_text(req, "lo", &given, 63) != kDebugArgAbsent && !debug_request_u64(req, "lo", &lo))
        return debug_reply_error(req, "bad lo");
    std::string dir = "overlays";
    if (debug_request_text(req, "dir", &dir, 511) == kDebugArgBad)
        return debug_reply_error(req, "bad dir");
    std::filesystem::path folder;
    std::string err;
    // The folder is made before RAM is scanned, so a directory that cannot be used ends the
    // command with its reason and no partial list.
    if (!debug_server_make_output_folder(dir, folder, err))
        return debug_reply_error(req, err);
    const uint8_t *ram = memory_get_ram_ptr();
    // One bitmap word covers 32 pages of 4 KiB. The scan stops at the smaller of this count and
    // the RAM size in pages, so neither the bitmap nor the RAM block is read past its end; 2 MiB
    // of RAM makes 512 pages.
    const uint32_t pages = dirty_ram_get_bitmap_word_count() * 32u;
    const uint32_t ram_pages = g_psx_ram_size >> 12;
    std::string s = ",\"regions\":[";
    int regions = 0;
    // A null RAM pointer or a start beyond the last page skips the loop, and the reply is then a
    // success with an empty region list.
    for (uint64_t page = lo >> 12; ram && page < pages && page < ram_pages;) {
        // Page 0x98 is 152, so its mark is bit 24 of word 4. A clear bit moves on by one page; a
        // set bit starts a run.
        if (!(dirty_ram_get_bitmap_word(uint32_t(page >> 5)) >> (page & 31) & 1u)) {
            ++page;
            continue;
        }
        const uint64_t first = page;
        // Joins neighbouring marked pages into one region and leaves page on the first one after
        // it, where the outer loop resumes. Pages 0x98 to 0x9A marked give address 0x98000 and
        // size 0x3000.
        while (page < pages && page < ram_pages && (dirty_ram_get_bitmap_word(uint32_t(page >> 5)) >> (page & 31) & 1u))
            ++page;
        const uint32_t addr = uint32_t(first << 12), size = uint32_t((page - first) << 12);
        // The checksum of the run's bytes becomes its file name, so an unchanged run gets the same
        // name on the next dump, and two runs with equal contents share one file.
        const uint32_t crc = crc32_compute(ram + addr, size);
        char name[16];
        std::snprintf(name, sizeof name, "%08X.bin", crc);
        std::filesystem::path written;
        // A run whose file cannot be written is still listed; the reason goes to the log.
        if (!debug_server_write_output(dir + "/" + name, std::string(reinterpret_cast<const char *>(ram + addr), size),
                                       written, err))
            std::fprintf(stderr, "velmorath: overlay_dump: %s\n", err.c_str());
        debug_reply_append(s, "%s{\"addr\":\"0x%08X\",\"size\":%u,\"crc32\":\"0x%08X\",\"file\":\"%s\"}",
                           regions++ ? "," : "", addr, size, crc, name);
    }
    s += "]";
    reply(req, s);
}

// ---- The loader ----

void handle_overlay_loader_status(const DebugRequest &req)
{
    // Collects the loader's state in several separate reads and sends it as one flat object. The
    // order of the arguments must follow the format strings, because the reply keys do not always
    // match the names of the locals.
    int32_t active = 0, registered = 0, checked = 0, copied = 0, file_found = 0;
    uint32_t crcs[8] = {}, last_crc = 0;
    char cache_dir[767] = {}, game_id[64] = {};
    overlay_loader_get_status(&active, &registered, &checked, cache_dir, sizeof cache_dir, game_id, sizeof game_id,
                              crcs, 8, &copied, &last_crc, &file_found);
    std::string s;
    debug_reply_append(s, ",\"active\":%d,\"registered\":%d,\"regions_checked\":%d,\"last_crc\":\"0x%08X\",\"file_found\":%d",
                       active, registered, checked, last_crc, file_found);
    s += ",\"cache_dir\":" + debug_json_quote(cache_dir) + ",\"game_id\":" + debug_json_quote(game_id) +
         ",\"last_msg\":" + debug_json_quote(std::string(overlay_loader_last_msg()).substr(0, 510));
    // The list appears only when at least one region was checked. The loop runs to copied, the
    // loader's count for the array, and not to checked, which can be larger than the eight slots
    // offered.
    if (checked > 0) {
        s += ",\"checked\":[";
        for (int32_t i = 0; i < copied; ++i)
            debug_reply_append(s, "%s\"0x%08X\"", i ? "," : "", crcs[i]);
        s += "]";
    }
    int32_t dlls = 0, invalidations = 0, no_manifest = 0, revalidations = 0;
    uint64_t native = 0, interp = 0, stale = 0;
    uint32_t write_pc = 0, write_addr = 0, write_size = 0;
    overlay_loader_get_counters(&dlls, &invalidations, &no_manifest, &native, &interp, &stale, &write_pc, &write_addr,
                                &write_size, nullptr, &revalidations);
    // dlls goes out twice, as "regions" and as "loads". The casts turn the signed counters into
    // the type that %u expects.
    debug_reply_append(s,
                       ",\"regions\":%d,\"loads\":%u,\"invalidations\":%u,\"revalidations\":%u,\"unregistered_funcs\":%u,"
                       "\"dispatch_native\":%llu,\"dispatch_interp_fallback\":%llu,\"stale_blocked\":%llu,"
                       "\"last_write_pc\":\"0x%08X\",\"last_write_addr\":\"0x%08X\",\"last_write_size\":%u",
                       dlls, uint32_t(dlls), uint32_t(invalidations), uint32_t(revalidations), uint32_t(no_manifest),
                       u(native), u(interp), u(stale), write_pc, write_addr, write_size);
    int32_t valid = 0, selfmod = 0, cands = 0, loaded = 0, rehashes = 0, rehash_miss = 0;
    uint32_t crc_live = 0, crc_again = 0;
    overlay_loader_get_reload_debug(&valid, &selfmod, &cands, &loaded, &crc_live, &rehashes, &rehash_miss, &crc_again);
    // Here the locals and the keys differ: selfmod is sent as "r0_writes_since_invalid", and cands
    // and loaded are sent in hex as "r0_fn_lo" and "r0_fn_hi".
    debug_reply_append(s,
                       ",\"r0_valid\":%d,\"r0_writes_since_invalid\":%u,\"r0_fn_lo\":\"0x%08X\",\"r0_fn_hi\":\"0x%08X\","
                       "\"r0_crc_live\":\"0x%08X\",\"reval_attempts\":%u,\"reval_crc_miss\":%u,\"last_reval_crc\":\"0x%08X\","
                       "\"gen_fastpath\":%llu,\"range_links\":%d,\"range_index_overflow\":%d,\"lazy_manifests\":%d,"
                       "\"lazy_manifest_overflow\":%d,\"candidate_overflow\":%llu,\"pair_aliases\":%llu,"
                       "\"segment_alias_interp\":%llu,\"segment_native\":%llu",
                       valid, uint32_t(selfmod), uint32_t(cands), uint32_t(loaded), crc_live, uint32_t(rehashes),
                       uint32_t(rehash_miss), crc_again, u(overlay_loader_gen_fastpath()),
                       overlay_loader_range_link_count(), overlay_loader_range_index_overflow(),
                       overlay_loader_lazy_manifest_count(), overlay_loader_lazy_manifest_overflow(),
                       u(overlay_loader_candidate_overflow()), u(overlay_loader_pair_aliases()),
                       u(overlay_loader_segment_alias_interp()), u(overlay_loader_segment_native()));
    uint64_t defer = 0, delivery = 0, none = 0, sr = 0, cooldown = 0, nested = 0;
    psx_interrupt_delivery_diag(&defer, &delivery, &none, &sr, &cooldown, &nested);
    int32_t warm_loaded = 0, warm_pending = 0;
    overlay_loader_image_warm_counts(&warm_loaded, &warm_pending);
    debug_reply_append(s,
                       ",\"irq_need_defer\":%llu,\"irq_need_delivery\":%llu,\"irq_skip_none\":%llu,\"irq_skip_sr\":%llu,"
                       "\"irq_skip_cooldown\":%llu,\"irq_skip_nested\":%llu,\"image_warm_loaded\":%ld,"
                       "\"image_warm_pending\":%ld",
                       u(defer), u(delivery), u(none), u(sr), u(cooldown), u(nested), long(warm_loaded),
                       long(warm_pending));
    reply(req, s);
}

// Without "pc" the whole candidate list is dumped; with it, only what the loader holds for that
// address, taken from the lazy entries when "lazy" is nonzero. "lazy" without "pc" has no effect.
// The two lookups by address take an extra argument, so they cannot go through dump_into and the
// size check is repeated here.
void handle_overlay_candidates(const DebugRequest &req)
{
    static std::vector<char> buf;
    uint32_t pc = 0;
    const DebugArg at = debug_request_hex32(req, "pc", &pc);
    if (at == kDebugArgBad)
        return debug_reply_error(req, "bad pc");
    const bool lazy = debug_request_int_or(req, "lazy", 0) != 0;
    if (buf.empty())
        buf.assign(size_t(64) << 10, '\0');
    size_t n = 0;
    if (at != kDebugArgOk)
        n = overlay_loader_dump_candidates(buf.data(), buf.size());
    else if (lazy)
        n = overlay_loader_dump_lazy_at(pc, buf.data(), buf.size());
    else
        n = overlay_loader_dump_candidates_at(pc, buf.data(), buf.size());
    // The same rule as in dump_into: a length that reaches the buffer size means cut text, which
    // would break the JSON around it.
    if (n >= buf.size())
        return debug_reply_error(req, "candidates do not fit");
    reply(req, ",\"candidates\":" + std::string(buf.data(), n));
}

// Answers with an error whatever the request holds, so a client that asks still learns why there
// is nothing to list.
void handle_overlay_static_entries(const DebugRequest &req)
{
    debug_reply_error(req, "no static overlay dispatcher linked (GAME_OVERLAY_STATIC_C unset)");
}

// The largest dump of the family, with a 2 MiB buffer. It builds its line itself instead of
// calling reply, so that running out of memory can be caught, and it ends without the newline that
// reply adds.
void handle_overlay_native_ring(const DebugRequest &req)
{
    static std::vector<char> buf;
    std::string ring;
    if (!dump_into(buf, size_t(2) << 20, overlay_loader_dump_native_ring, &ring))
        return debug_reply_error(req, "native ring does not fit");
    std::string line;
    // Joining the pieces needs further blocks about as large as the ring. If one cannot be had,
    // the client gets a short hand-built error line carrying its request id, and the exception
    // does not leave the command.
    try {
        line.reserve(ring.size() + 128);
        line = debug_reply_head(req) + ",\"ring\":" + ring + "}";
    } catch (const std::bad_alloc &) {
        return debug_server_send_line("{\"id\":" + std::to_string(debug_request_id(req)) +
                                      ",\"ok\":false,\"error\":\"oom\"}\n");
    }
    debug_server_send_line(line);
}

// Switches suppression on with a rate of 0, which also replaces a rate set earlier by the
// ratelimit command.
void handle_overlay_irq_suppress_on(const DebugRequest &req)
{
    overlay_loader_set_irq_suppress(1, 0);
    reply(req, ",\"irq_suppress\":1");
}

void handle_overlay_irq_suppress_off(const DebugRequest &req)
{
    int32_t on = 0;
    uint32_t rate = 0;
    uint64_t suppressed = 0;
    // The current state is read before the switch, because the rate is handed back unchanged in
    // the next call and the reply reports the count from before it.
    overlay_loader_get_irq_suppress(&on, &rate, &suppressed);
    overlay_loader_set_irq_suppress(0, rate);
    std::string s;
    debug_reply_append(s, ",\"irq_suppress\":0,\"was_suppressed\":%llu", u(suppressed));
    reply(req, s);
}

void handle_overlay_irq_ratelimit(const DebugRequest &req)
{
    // INT32_MAX is passed as the limit so that n keeps its value through both casts below, to
    // uint32_t for the loader and to int for the reply.
    const int64_t n = debug_request_count(req, "n", 1, INT32_MAX);
    overlay_loader_set_irq_suppress(1, uint32_t(n));
    std::string s;
    debug_reply_append(s, ",\"irq_suppress\":1,\"ratelimit\":%d", int(n));
    reply(req, s);
}

void handle_overlay_native_event_granularity(const DebugRequest &req)
{
    std::string mode;
    if (debug_request_text(req, "mode", &mode, 63) != kDebugArgOk)
        return debug_reply_error(req, "missing mode (conservative|normal)");
    // Only the exact text "conservative" selects that mode. Any other text, including
    // "Conservative", selects normal, so the reply names the mode now in force and not the text
    // received.
    g_event_step_conservative = mode == "conservative" ? 1 : 0;
    reply(req, std::string(",\"event_granularity\":\"") + (g_event_step_conservative ? "conservative" : "normal") + "\"");
}

void switch_reply(const DebugRequest &req, const char *key, int32_t on)
{
    std::string s;
    debug_reply_append(s, ",\"%s\":%d", key, on);
    reply(req, s);
}

// The value reported is the one the loader returns from the call, not the one asked for, so a
// client can see whether the change took hold.
void handle_overlay_diff_on(const DebugRequest &req) { switch_reply(req, "diff_mode", overlay_loader_set_diff_mode(1)); }

void handle_overlay_diff_off(const DebugRequest &req) { switch_reply(req, "diff_mode", overlay_loader_set_diff_mode(0)); }

void handle_overlay_shadow_dump(const DebugRequest &req)
{
    static std::vector<char> buf;
    std::string shadow;
    if (!dump_into(buf, size_t(256) << 10, overlay_loader_dump_shadow, &shadow))
        return debug_reply_error(req, "shadow summary does not fit");
    reply(req, ",\"shadow\":" + shadow);
}

void handle_overlay_shadow_detail(const DebugRequest &req)
{
    static std::vector<char> buf;
    std::string detail;
    if (!dump_into(buf, size_t(8) << 10, overlay_loader_dump_shadow_detail, &detail))
        return debug_reply_error(req, "shadow detail does not fit");
    reply(req, ",\"detail\":" + detail);
}

// The fingerprint ring as a file of the debug output folder; a file that cannot be written there is
// an error with its reason (never a success with no file).
void handle_overlay_fp_dump(const DebugRequest &req)
{
    // The name used when "path" is absent. A name that is given but bad is refused and does not
    // fall back to this one.
    std::string path = "overlay_fp.json";
    if (debug_request_text(req, "path", &path, 511) == kDebugArgBad)
        return debug_reply_error(req, "bad path");
    std::string text, err;
    // Fills text and returns the number of entries in it, so the count in the reply belongs to the
    // very text written below.
    const int32_t entries = overlay_loader_fp_json(text);
    std::filesystem::path written;
    if (!debug_server_write_output(path, text, written, err))
        return debug_reply_error(req, err);
    // Echoes the name as the client gave it, relative to the output folder, and not the full path
    // held in written.
    std::string s = ",\"file\":" + debug_json_quote(path);
    debug_reply_append(s, ",\"entries\":%d", entries);
    reply(req, s);
}

void handle_overlay_native_on(const DebugRequest &req)
{
    overlay_loader_set_native_exec(1);
    switch_reply(req, "native_exec", 1);
}

void handle_overlay_native_off(const DebugRequest &req)
{
    overlay_loader_set_native_exec(0);
    switch_reply(req, "native_exec", 0);
}

void handle_overlay_native_block(const DebugRequest &req)
{
    uint32_t addr = 0;
    const DebugArg given = debug_request_hex32(req, "addr", &addr);
    if (given == kDebugArgBad)
        return debug_reply_error(req, "bad addr");
    // Clearing comes before adding, so one request with both "clear" and "addr" leaves a list
    // holding just that address. A request with neither only reads the list.
    if (debug_request_int_or(req, "clear", 0) != 0)
        overlay_loader_native_block_clear();
    if (given == kDebugArgOk)
        overlay_loader_native_block_add(addr);
    uint32_t list[64];
    const int32_t count = overlay_loader_native_block_list(list, 64);
    std::string s;
    debug_reply_append(s, ",\"count\":%d,\"hits\":%llu,\"blocked\":[", count, u(overlay_loader_native_block_hits()));
    // The count sent may be larger than the array. With 70 blocked addresses the reply says 70 and
    // lists the first 64, and the min keeps the loop inside list.
    for (int32_t i = 0; i < std::min<int32_t>(count, 64); ++i)
        debug_reply_append(s, "%s\"0x%08X\"", i ? "," : "", list[i]);
    s += "]";
    reply(req, s);
}

void handle_overlay_cps_probe(const DebugRequest &req)
{
    uint32_t addr = 0;
    const DebugArg given = debug_request_hex32(req, "addr", &addr);
    if (given == kDebugArgBad)
        return debug_reply_error(req, "bad addr");
    // A given address is set before the probe is read, so this reply already describes the new
    // probe. Sending the command later without "addr" reads the results and leaves the probe in
    // place.
    if (given == kDebugArgOk)
        overlay_loader_cps_probe_set(addr);
    uint32_t pc = 0, chosen = 0;
    uint64_t count = 0;
    int32_t ci = 0, nranges = 0, matched = 0, outcome = 0, cands = 0;
    overlay_loader_cps_probe_get(&pc, &count, &chosen, &ci, &nranges, &matched, &outcome, &cands);
    std::string s;
    debug_reply_append(s,
                       ",\"probe_pc\":\"0x%08X\",\"count\":%llu,\"chosen_addr\":\"0x%08X\",\"ci\":%d,\"chosen_nranges\":%d,"
                       "\"cands_in_range\":%d,\"crc_matched\":%d,\"outcome\":%d",
                       pc, u(count), chosen, ci, nranges, cands, matched, outcome);
    reply(req, s);
}

// ---- Capture store and background compiler ----

// The capture store written now; with "path", the same capture also as that file of the debug output
// folder. Nothing written is an error with its reason, never a success.
void handle_overlay_capture_dump(const DebugRequest &req)
{
    std::string path;
    const DebugArg named = debug_request_text(req, "path", &path, 511);
    if (named == kDebugArgBad)
        return debug_reply_error(req, "bad path");
    std::filesystem::path where;
    std::string err;
    // The optional name is checked before anything is written, so a refused path leaves the
    // capture store's own file untouched.
    if (named == kDebugArgOk && !debug_server_output_path(path, where, err))
        return debug_reply_error(req, err);
    if (!overlay_capture_active())
        return debug_reply_error(req, "nothing written: the capture store is not active (it starts at the game's "
                                      "first CD DMA, with overlay capture on)");
    std::string doc;
    // Writes the store's file and keeps the same document in doc, so the copy below has identical
    // contents and needs no second capture. A result of 0 means nothing was written.
    if (overlay_capture_write_json(&doc) == 0)
        return debug_reply_error(req, std::string("nothing written: the capture file ") + overlay_capture_path() +
                                          " could not be written");
    // By this point the store's own file has been written; an error here concerns the extra copy
    // alone.
    if (named == kDebugArgOk && !debug_server_write_output(path, doc, where, err))
        return debug_reply_error(req, "write failed: " + err);
    std::string s;
    debug_reply_append(s, ",\"capture_entries\":%d", int(overlay_capture_count()));
    if (named == kDebugArgOk)
        s += ",\"file\":" + debug_json_quote(path);
    reply(req, s);
}

void handle_autocompile_status(const DebugRequest &req)
{
    int enabled = 0;
    uint32_t triggers = 0, backoff = 0, futile = 0;
    uint64_t pressure = 0;
    overlay_autocapture_get_status(&enabled, &triggers, &pressure);
    overlay_autocapture_get_futility(&backoff, &futile);
    int store_active = 0, write_state = 0, job_pending = 0, provider_pending = 0;
    uint32_t job_attempts = 0, provider_attempts = 0;
    overlay_autocapture_get_gates(&store_active, &write_state, &job_pending, &job_attempts, &provider_pending,
                                  &provider_attempts);
    // Read once and used twice, so "wedged" and "ms_since_sample" cannot disagree. "wedged" is 1
    // only while capture is enabled and more than 30 seconds have passed: 30000 ms gives 0, 30001
    // gives 1.
    const uint64_t since = overlay_autocapture_ms_since_sample();
    std::vector<char> compile(4096);
    const size_t n = autocompile_status_json(compile.data(), compile.size());
    if (n >= compile.size())
        return debug_reply_error(req, "compiler status does not fit");
    std::string s;
    debug_reply_append(s,
                       ",\"autocapture_enabled\":%d,\"triggers\":%u,\"futile_skips\":%u,\"backoff_mult\":%u,"
                       "\"last_pressure\":%llu,\"last_insns_pressure\":%llu,\"autocapture\":{\"wedged\":%d,"
                       "\"gate\":\"%s\",\"ms_since_sample\":%llu,\"capture_active\":%d,\"write_state\":%d,"
                       "\"write_job_pending\":%d,\"write_job_attempts\":%u,\"provider_pending\":%d,"
                       "\"provider_attempts\":%u},\"compile\":",
                       enabled, triggers, futile, backoff, u(pressure), u(overlay_autocapture_last_insns_delta()),
                       enabled && since > 30000 ? 1 : 0, overlay_autocapture_gate_name(), u(since), store_active,
                       write_state, job_pending, job_attempts, provider_pending, provider_attempts);
    // The format above stops right after the "compile" key, and the compiler's own JSON is
    // appended as its value. This is why a cut status was refused earlier.
    s.append(compile.data(), n);
    reply(req, s);
}

void handle_autocompile_run(const DebugRequest &req)
{
    const CodeProviderOps *provider = code_provider_active();
    // A provider may lack a request function, which is reported as started 0, or a name, which
    // becomes an empty string.
    const int started = provider->request ? provider->request() : 0;
    std::string s;
    debug_reply_append(s, ",\"started\":%d", started);
    s += ",\"backend\":" + debug_json_quote(provider->name ? provider->name : "");
    reply(req, s);
}

void handle_overlay_rescan(const DebugRequest &req)
{
    overlay_loader_rescan();
    reply(req, "");
}

// The names clients send, each with its handler. A handler missing from this table cannot be
// reached; the family below takes its count from the array's size, so a new row is enough to add a
// command.
const DebugCommand kOverlayCommands[] = {
    {"overlay_dump", handle_overlay_dump},
    {"overlay_loader_status", handle_overlay_loader_status},
    {"overlay_candidates", handle_overlay_candidates},
    {"overlay_static_entries", handle_overlay_static_entries},
    {"overlay_native_ring", handle_overlay_native_ring},
    {"overlay_irq_suppress_on", handle_overlay_irq_suppress_on},
    {"overlay_irq_suppress_off", handle_overlay_irq_suppress_off},
    {"overlay_irq_ratelimit", handle_overlay_irq_ratelimit},
    {"overlay_native_event_granularity", handle_overlay_native_event_granularity},
    {"overlay_diff_on", handle_overlay_diff_on},
    {"overlay_diff_off", handle_overlay_diff_off},
    {"overlay_shadow_dump", handle_overlay_shadow_dump},
    {"overlay_shadow_detail", handle_overlay_shadow_detail},
    {"overlay_fp_dump", handle_overlay_fp_dump},
    {"overlay_native_on", handle_overlay_native_on},
    {"overlay_native_off", handle_overlay_native_off},
    {"overlay_native_block", handle_overlay_native_block},
    {"overlay_cps_probe", handle_overlay_cps_probe},
    {"overlay_capture_dump", handle_overlay_capture_dump},
    {"autocompile_status", handle_autocompile_status},
    {"autocompile_run", handle_autocompile_run},
    {"overlay_rescan", handle_overlay_rescan},
};

const DebugCommandFamily kOverlayFamily = {"overlay", kOverlayCommands,
                                           uint32_t(sizeof kOverlayCommands / sizeof kOverlayCommands[0])};

} // namespace

// The family and its table have static storage, so the pointer stays valid for the whole run and
// the caller must not free it.
const DebugCommandFamily *overlay_debug_family() { return &kOverlayFamily; }
