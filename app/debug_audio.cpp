// debug_audio: what the SPU does and what reaches the host's ears: its registers and mixer counters,
// the 24 voices, sound RAM, the SPU event ring, the audio trace's taps, statistics and event ring,
// and a WAV of one tap written into the debug output folder. Errors of this family carry the key
// "err". Emulator thread.
#include "app/debug_families.h"

#include <cinttypes>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/audio_trace.h"
#include "audio/sdl_audio.h"
#include "audio/spu.h"
#include "debug/debug_server.h"

namespace {

// The text goes through debug_json_quote because it may contain a file name or a system message
// with quotes or backslashes, which would break the JSON line. The handlers return nothing, so
// they can write "return err_reply(...)" to answer and stop in one statement.
void err_reply(const DebugRequest &req, const std::string &text)
{
    debug_server_send_line("{\"id\":" + std::to_string(debug_request_id(req)) + ",\"ok\":false,\"err\":" +
                           debug_json_quote(text) + "}");
}

void handle_spu_status(const DebugRequest &req)
{
    // Merges two snapshots, the mixer's counters and the global register state, into one reply.
    // Both are zeroed before the call, so a field that is not filled prints as 0 and not as stack
    // contents.
    SpuDebugInfo d{};
    spu_debug_info(&d);
    SpuGlobalState g{};
    spu_get_global_state(&g);
    std::string out = debug_reply_head(req);
    debug_reply_append(out,
                       ",\"ctrl\":\"0x%04X\",\"active_mask\":\"0x%06X\",\"main_l\":%d,\"main_r\":%d,\"cd_l\":%d,\"cd_r\":%d,"
                       "\"key_on_count\":%u,\"render_frames\":%" PRIu64 ",\"nonzero_frames\":%" PRIu64 ",\"last_peak\":%d,"
                       "\"peak\":%d,\"cd_frames\":%u,\"cd_push_frames\":%" PRIu64 ",\"cd_overflow_frames\":%" PRIu64
                       ",\"cd_underflow_frames\":%" PRIu64,
                       d.ctrl, d.active_mask & 0xFFFFFFu, d.main_l, d.main_r, d.cd_l, d.cd_r, d.key_on_count, d.render_frames,
                       d.nonzero_frames, d.last_peak, d.peak, d.cd_frames, d.cd_push_frames, d.cd_overflow_frames,
                       d.cd_underflow_frames);
    // Continues the object the first append left open and closes it. The voice sets are cut to 24
    // bits, one per voice, and the addresses to 20 bits, so that each value fits the fixed number
    // of hex digits in its format.
    debug_reply_append(out,
                       ",\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\",\"irq_flag\":%u,"
                       "\"irq_addr\":\"0x%05X\",\"reverb_on\":%u,\"reverb_mbase\":\"0x%05X\",\"reverb_cur\":\"0x%05X\","
                       "\"capture_pos\":\"0x%03X\",\"noise_lfsr\":\"0x%04X\",\"sweep_l_mask\":\"0x%06X\",\"sweep_r_mask\":\"0x%06X\","
                       "\"sweep_main\":%u}",
                       g.pmon & 0xFFFFFFu, g.non & 0xFFFFFFu, g.eon & 0xFFFFFFu, g.endx & 0xFFFFFFu, g.irq_flag,
                       g.irq_addr & 0xFFFFFu, g.reverb_on, g.reverb_mbase & 0xFFFFFu, g.reverb_cur & 0xFFFFFu,
                       g.capture_pos & 0xFFFu, g.noise_lfsr, g.sweep_l_mask & 0xFFFFFFu, g.sweep_r_mask & 0xFFFFFFu,
                       g.sweep_main);
    debug_server_send_line(out);
}

void handle_spu_voices(const DebugRequest &req)
{
    SpuGlobalState g{};
    spu_get_global_state(&g);
    std::string out = debug_reply_head(req);
    debug_reply_append(out,
                       ",\"ctrl\":\"0x%04X\",\"main_l\":\"0x%04X\",\"main_r\":\"0x%04X\",\"kon\":\"0x%06X\",\"koff\":\"0x%06X\","
                       "\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\",\"active_mask\":\"0x%06X\","
                       "\"voices\":[",
                       g.ctrl, g.main_l, g.main_r, g.kon & 0xFFFFFFu, g.koff & 0xFFFFFFu, g.pmon & 0xFFFFFFu,
                       g.non & 0xFFFFFFu, g.eon & 0xFFFFFFu, g.endx & 0xFFFFFFu, g.active_mask & 0xFFFFFFu);
    for (uint32_t v = 0; v < 24; ++v) {
        SpuVoiceState x{};
        spu_get_voice_state(v, &x);
        // start and repeat are registers that count in units of 8 bytes, so they are multiplied to
        // give byte addresses like the others: a register value of 0x1000 prints as 0x08000. They
        // are widened first, since 0xFFFF * 8 does not fit 16 bits. cur_addr and repeat_addr are
        // printed without scaling. "loop" is thus the register, and "repeat_addr" the address the
        // voice holds.
        debug_reply_append(out,
                           "%s{\"v\":%u,\"active\":%d,\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\",\"pitch\":\"0x%04X\","
                           "\"start\":\"0x%05X\",\"loop\":\"0x%05X\",\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\","
                           "\"cur_addr\":\"0x%05X\",\"repeat_addr\":\"0x%05X\",\"flags\":\"0x%02X\",\"sample_idx\":%d,"
                           "\"phase\":\"0x%04X\",\"env\":\"0x%04X\",\"env_phase\":%d,\"vol_cur_l\":%d,\"vol_cur_r\":%d}",
                           v ? "," : "", v, x.on, x.vol_l, x.vol_r, x.pitch, uint32_t(x.start) * 8, uint32_t(x.repeat) * 8,
                           x.adsr1, x.adsr2, x.cur_addr & 0xFFFFFu, x.repeat_addr & 0xFFFFFu, x.flags, x.sample_idx,
                           x.counter, x.env, x.env_phase, x.vol_cur_l, x.vol_cur_r);
    }
    out += "]}";
    debug_server_send_line(out);
}

void handle_spu_ram(const DebugRequest &req)
{
    const int64_t addr = debug_request_int_or(req, "addr", 0);
    const int64_t len = debug_request_count(req, "len", 16, 4096);
    constexpr int64_t kRamBytes = 524288;
    // Limits the read to what is left of the 512 KiB. At address 524280 a request for 16 bytes
    // gives 8; a negative address or one at 524288 or beyond gives 0, which is an empty reply and
    // not an error. The range test comes before the subtraction and the narrowing to 32 bits.
    const int64_t n = addr < 0 || addr >= kRamBytes ? 0 : (len < kRamBytes - addr ? len : kRamBytes - addr);
    // At least one byte is allocated, so bytes.data() is a real buffer even when nothing is read.
    std::vector<uint8_t> bytes(size_t(n > 0 ? n : 1));
    // The reply reports got, the number of bytes actually copied, as its length, so "len" and the
    // hex text agree even when the peek returns fewer than asked.
    const uint32_t got = n > 0 ? spu_ram_peek(uint32_t(addr), bytes.data(), uint32_t(n)) : 0;
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"addr\":\"0x%05X\",\"len\":%u,\"hex\":\"", uint32_t(addr) & 0xFFFFFu, got);
    for (uint32_t i = 0; i < got; ++i)
        debug_reply_append(out, "%02X", bytes[i]);
    out += "\"}";
    debug_server_send_line(out);
}

// The newest events of a ring as get copies them out (count of them at most, clamped to max), oldest
// first, each written by json with its prefix: total, count, events.
template <typename Event, typename Json>
void events_reply(const DebugRequest &req, int64_t max, uint32_t (*get)(Event *, uint32_t), uint64_t total, Json json)
{
    const uint32_t count = uint32_t(debug_request_count(req, "count", 256, max));
    std::vector<Event> ev(count);
    // The buffer is sized to the request, but the ring may hold fewer events, so the loop and the
    // reported count use n. A client that sees a total larger than count knows that older events
    // are not in this reply.
    const uint32_t n = get(ev.data(), count);
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"total\":%" PRIu64 ",\"count\":%u,\"events\":[", total, n);
    for (uint32_t i = 0; i < n; ++i)
        json(out, ev[i], i ? "," : "");
    out += "]}";
    debug_server_send_line(out);
}

void handle_spu_events(const DebugRequest &req)
{
    // The lambda captures nothing and only formats one event; fetching, limits and brackets are
    // left to events_reply. Voice 0xFF is not one of the 24 voices and is reported as -1.
    events_reply(req, 4096, spu_event_get, spu_event_total(), [](std::string &out, const SpuEvent &e, const char *prefix) {
        debug_reply_append(out,
                           "%s{\"seq\":%" PRIu64 ",\"frame\":%u,\"kind\":\"%s\",\"v\":%d,\"pitch\":\"0x%04X\",\"addr\":\"0x%05X\","
                           "\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\"}",
                           prefix, e.seq, e.frame, spu_event_kind_name(e.kind), e.voice == 0xFF ? -1 : int(e.voice),
                           e.pitch, e.address & 0xFFFFFu, e.adsr1, e.adsr2, e.vol_l, e.vol_r);
    });
}

void handle_spu_events_reset(const DebugRequest &req)
{
    spu_event_reset();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", debug_request_id(req));
}

void handle_audio_stats(const DebugRequest &req)
{
    AudioTraceStats st{};
    audio_trace_get_stats(&st);
    // The names are matched to the statistics by index, so their order must follow the tap numbers
    // used in the arrays of AudioTraceStats and by audio_trace_tap_rate.
    static const char *const kTaps[3] = {"spu_out", "cd_in", "host"};
    std::string out = debug_reply_head(req);
    out += ",\"taps\":[";
    for (int t = 0; t < 3; ++t)
        debug_reply_append(out,
                           "%s{\"name\":\"%s\",\"frames\":%" PRIu64 ",\"nonzero\":%" PRIu64 ",\"audible\":%" PRIu64
                           ",\"peak\":%d,\"rate\":%u}",
                           t ? "," : "", kTaps[t], st.frames[t], st.nonzero[t], st.loud[t], st.peak[t],
                           uint32_t(audio_trace_tap_rate(t)));
    // Start at zero so that the reply has defined numbers even if the output reports that it is
    // not active and fills nothing in; "active" then tells such zeros from measured ones.
    double fill = 0, target = 0, correction = 0;
    uint64_t underruns = 0, overflows = 0;
    int32_t legacy = 0, host_rate = 0;
    const bool active = psx_audio_out_stats(&fill, &target, &underruns, &overflows, &correction, &legacy, &host_rate);
    // Two layers count underruns: the outer number comes from the audio trace, the one inside
    // "out" from the host output. "spu_out" likewise appears as a tap name above and here as the
    // object for the SPU's own queue.
    debug_reply_append(out,
                       "],\"pump_calls\":%" PRIu64 ",\"pump_skips\":%" PRIu64 ",\"underruns\":%" PRIu64
                       ",\"queue_hiwater\":%u,\"queue_lowater\":%u,\"mutes\":%" PRIu64 ",\"unmutes\":%" PRIu64
                       ",\"events_total\":%" PRIu64 ",\"out\":{\"active\":%d,\"mode\":\"%s\",\"host_rate\":%d,\"fill_ms\":%.1f,"
                       "\"target_ms\":%.1f,\"underruns\":%" PRIu64 ",\"overflow_drops\":%" PRIu64 ",\"correction\":%.5f},"
                       "\"spu_out\":{\"queued\":%u,\"drops\":%" PRIu64 "}}",
                       st.pump_calls, st.pump_skips, st.underruns, st.queue_hiwater, st.queue_lowater, st.mutes,
                       st.unmutes, st.events_total, active ? 1 : 0, legacy ? "legacy-push" : "bridge-pull", host_rate, fill,
                       target, underruns, overflows, correction, spu_output_available(), spu_output_overflow_drops());
    debug_server_send_line(out);
}

// The WAV goes into the debug output folder like every file a client names; the dump is built in
// memory first, so a refused name or a full folder leaves nothing behind.
void handle_audio_wav(const DebugRequest &req)
{
    std::string path;
    // A missing path, one that does not fit the limit of 511 and an empty one all get the same
    // answer.
    if (debug_request_text(req, "path", &path, 511) != kDebugArgOk || path.empty())
        return err_reply(req, "missing path");
    std::filesystem::path where;
    std::string err;
    // The name is resolved before the samples are gathered, so a refused name costs no dump.
    if (!debug_server_output_path(path, where, err))
        return err_reply(req, err);
    const int64_t tap = debug_request_int_or(req, "tap", 0);
    const int64_t start = debug_request_int_or(req, "start", -1);
    // Stays 0 when the request has no count. A count too large for a signed 64-bit number is also
    // turned into 0 below, so it acts like an absent one and does not become negative.
    uint64_t count = 0;
    debug_request_u64(req, "count", &count);
    std::string bytes;
    // The tap is checked as a 64-bit number before it is narrowed: 4294967296 would otherwise
    // become tap 0 and dump the wrong signal. A bad tap gives -1 and so shares the error path of a
    // dump that failed.
    const int64_t frames = tap < 0 || tap > 3 ? -1
                                              : audio_trace_wav(int32_t(tap), start,
                                                                count > uint64_t(INT64_MAX) ? 0 : int64_t(count), bytes);
    if (frames < 0)
        return err_reply(req, "dump failed (bad tap/path or empty ring)");
    if (!debug_server_write_output(path, bytes, where, err))
        return err_reply(req, "dump failed: " + err);
    // Returns the resolved location and not the name as sent, so the client can find the file. It
    // is quoted as JSON because a Windows path contains backslashes.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tap\":%d,\"frames\":%" PRId64 ",\"rate\":%u,\"tap_total\":%" PRIu64
                          ",\"path\":%s}",
                          debug_request_id(req), int(tap), frames, uint32_t(audio_trace_tap_rate(int32_t(tap))),
                          audio_trace_tap_total(int32_t(tap)), debug_json_quote(where.string()).c_str());
}

void handle_audio_events(const DebugRequest &req)
{
    events_reply(req, 8192, audio_trace_events_get, audio_trace_events_total(),
                 [](std::string &out, const AudioTraceEvent &e, const char *prefix) {
                     debug_reply_append(out,
                                        "%s{\"seq\":%" PRIu64 ",\"smp\":%" PRIu64 ",\"frame\":%u,\"kind\":\"%s\",\"a\":\"0x%X\","
                                        "\"b\":\"0x%X\"}",
                                        prefix, e.seq, e.stamp, e.frame, audio_trace_kind_name(e.kind), uint32_t(e.a), e.b);
                 });
}

// Ties the command words of clients to their handlers. A new command needs a handler with this
// signature and a row here; the family below takes its count from the array's size, so no number
// has to be adjusted.
const DebugCommand kAudioCommands[] = {
    {"spu_status", handle_spu_status},
    {"spu_voices", handle_spu_voices},
    {"spu_ram", handle_spu_ram},
    {"spu_events", handle_spu_events},
    {"spu_events_reset", handle_spu_events_reset},
    {"audio_stats", handle_audio_stats},
    {"audio_wav", handle_audio_wav},
    {"audio_events", handle_audio_events},
};

const DebugCommandFamily kAudioFamily = {"SPU and audio", kAudioCommands,
                                         uint32_t(sizeof kAudioCommands / sizeof kAudioCommands[0])};

} // namespace

// The handlers and tables have internal linkage, so this function is the way in for the rest of
// the program. The family has static storage, so the pointer stays valid for the whole run and
// must not be freed.
const DebugCommandFamily *debug_audio_family() { return &kAudioFamily; }
