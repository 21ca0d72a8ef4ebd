// audio_trace: fixed rings (16 MiB per tap and 16 MiB of events) that hold storage and record only
// while armed (audio_trace_arm), overwritten in place; the counters and statistics run either way.
// Counters are plain fields; a reader on another thread may see a frame or an event half-written,
// which is acceptable for a diagnostic.
#include "audio/audio_trace.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "platform/atomic_file.h"

namespace {

constexpr int32_t kDefaultRate = 44100;
// Samples of this magnitude or less are treated as near-silence by the "loud" count.
constexpr int32_t kLoudFloor = 256;

struct Tap {
    std::atomic<uint32_t *> ring; // kAudioTraceTapFrames frames, left in the low half; null while unarmed
    uint64_t armed_at;            // total when the ring was armed: frames before it were never stored
    uint64_t total;               // frames ever written
    uint64_t nonzero;             // frames with either side non-zero
    uint64_t loud;                // frames whose larger magnitude is above kLoudFloor
    int32_t peak;                 // largest magnitude
    int32_t rate;                 // Hz, 0 = the default
};

struct TraceState {
    Tap taps[kAudioTraceTaps];
    std::atomic<AudioTraceEvent *> events; // kAudioTraceEvents records; null while unarmed
    uint64_t event_head;                   // events recorded (only armed events are)
    uint64_t events_armed_at;              // event_head when the ring was armed
    std::atomic<int32_t> writers;          // tap writers holding a ring pointer: a disarm waits for them
    uint32_t noted_frame;                  // host frame stamped on events
    uint64_t pump_calls;
    uint64_t pump_skips;
    uint64_t underruns;
    uint64_t mutes;
    uint64_t unmutes;
    uint32_t queue_hiwater;
    uint32_t queue_lowater; // all ones until the first "RENDER"
};

TraceState s_trace = {};

bool tap_ok(int32_t tap) { return tap >= 0 && tap < int32_t(kAudioTraceTaps); }

void put_u32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// The whole WAV file: header, then frames [first, first + n) of the tap's ring.
std::string wav_bytes(const uint32_t *ring, int32_t rate, uint64_t first, uint32_t n)
{
    std::string out(44 + size_t(n) * 4, '\0');
    uint8_t *h = reinterpret_cast<uint8_t *>(out.data());
    std::memcpy(h, "RIFF", 4);
    put_u32(h + 4, 36 + 4 * n);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1); // PCM
    put_u16(h + 22, 2);
    put_u32(h + 24, uint32_t(rate));
    put_u32(h + 28, uint32_t(rate) * 4);
    put_u16(h + 32, 4);
    put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, 4 * n);
    // The ring holds little-endian left/right pairs already, so contiguous pieces are copied as they are.
    uint8_t *dst = h + 44;
    uint64_t f = first;
    uint32_t left = n;
    while (left > 0) {
        const uint32_t slot = uint32_t(f % kAudioTraceTapFrames);
        const uint32_t piece = std::min(left, kAudioTraceTapFrames - slot);
        std::memcpy(dst, ring + slot, size_t(piece) * 4);
        dst += size_t(piece) * 4;
        f += piece;
        left -= piece;
    }
    return out;
}

} // namespace

void audio_trace_init()
{
    for (Tap &t : s_trace.taps) {
        t.armed_at = 0;
        t.total = 0;
        t.nonzero = 0;
        t.loud = 0;
        t.peak = 0;
    }
    s_trace.event_head = 0;
    s_trace.events_armed_at = 0;
    s_trace.noted_frame = 0;
    s_trace.pump_calls = 0;
    s_trace.pump_skips = 0;
    s_trace.underruns = 0;
    s_trace.mutes = 0;
    s_trace.unmutes = 0;
    s_trace.queue_hiwater = 0;
    s_trace.queue_lowater = 0xFFFFFFFFu;
}

void audio_trace_note_frame(uint32_t frame) { s_trace.noted_frame = frame; }

bool audio_trace_arm()
{
    if (s_trace.events.load())
        return true;
    uint32_t *taps[kAudioTraceTaps] = {};
    bool ok = true;
    for (uint32_t *&ring : taps) {
        ring = static_cast<uint32_t *>(std::calloc(kAudioTraceTapFrames, sizeof(uint32_t)));
        ok = ok && ring;
    }
    auto *events = static_cast<AudioTraceEvent *>(std::calloc(kAudioTraceEvents, sizeof(AudioTraceEvent)));
    if (!ok || !events) {
        for (uint32_t *ring : taps)
            std::free(ring);
        std::free(events);
        return false;
    }
    for (uint32_t i = 0; i < kAudioTraceTaps; ++i) {
        s_trace.taps[i].armed_at = s_trace.taps[i].total;
        s_trace.taps[i].ring.store(taps[i]);
    }
    s_trace.events_armed_at = s_trace.event_head;
    s_trace.events.store(events);
    return true;
}

void audio_trace_disarm()
{
    uint32_t *taps[kAudioTraceTaps];
    for (uint32_t i = 0; i < kAudioTraceTaps; ++i)
        taps[i] = s_trace.taps[i].ring.exchange(nullptr);
    AudioTraceEvent *events = s_trace.events.exchange(nullptr);
    // Tap 2's writer on the audio thread may still hold its ring: wait until it lets go.
    while (s_trace.writers.load() != 0)
        std::this_thread::yield();
    for (uint32_t *ring : taps)
        std::free(ring);
    std::free(events);
}

uint64_t audio_trace_bytes()
{
    uint64_t bytes = 0;
    for (const Tap &t : s_trace.taps)
        bytes += t.ring.load() ? uint64_t(kAudioTraceTapFrames) * sizeof(uint32_t) : 0;
    return bytes + (s_trace.events.load() ? uint64_t(kAudioTraceEvents) * sizeof(AudioTraceEvent) : 0);
}

void audio_trace_pcm(int32_t tap, const int16_t *frames, int32_t count)
{
    if (!tap_ok(tap) || !frames || count <= 0)
        return;
    Tap &t = s_trace.taps[tap];
    // Unarmed, one relaxed load; armed, the writer is counted before it takes the ring, so that a
    // disarm on another thread frees the ring only after the last store into it.
    uint32_t *ring = t.ring.load(std::memory_order_relaxed);
    const bool holding = ring != nullptr;
    if (holding) {
        s_trace.writers.fetch_add(1);
        ring = t.ring.load();
    }
    uint64_t nonzero = 0, loud = 0;
    int32_t peak = t.peak;
    uint32_t slot = uint32_t(t.total % kAudioTraceTapFrames);
    for (int32_t i = 0; i < count; ++i) {
        const int16_t l = frames[2 * i], r = frames[2 * i + 1];
        const int32_t mag = std::max(std::abs(int32_t(l)), std::abs(int32_t(r)));
        nonzero += (l | r) != 0;
        loud += mag > kLoudFloor;
        peak = std::max(peak, mag);
        if (ring)
            ring[slot] = uint32_t(uint16_t(l)) | uint32_t(uint16_t(r)) << 16;
        if (++slot == kAudioTraceTapFrames)
            slot = 0;
    }
    if (holding)
        s_trace.writers.fetch_sub(1);
    t.nonzero += nonzero;
    t.loud += loud;
    t.peak = peak;
    t.total += uint64_t(count);
}

void audio_trace_event(uint16_t kind, int32_t a, uint32_t b)
{
    AudioTraceEvent *ring = s_trace.events.load(std::memory_order_relaxed);
    if (ring) {
        AudioTraceEvent &e = ring[s_trace.event_head % kAudioTraceEvents];
        e = AudioTraceEvent{s_trace.event_head, s_trace.taps[0].total, s_trace.noted_frame, kind, 0, a, b};
        s_trace.event_head++;
    }
    switch (kind) {
    case AT_RENDER:
        s_trace.pump_calls++;
        s_trace.queue_hiwater = std::max(s_trace.queue_hiwater, b);
        s_trace.queue_lowater = std::min(s_trace.queue_lowater, b);
        break;
    case AT_SKIP:
        s_trace.pump_skips++;
        break;
    case AT_UNDERRUN:
        s_trace.underruns++;
        break;
    case AT_MUTE:
        s_trace.mutes++;
        break;
    case AT_UNMUTE:
        s_trace.unmutes++;
        break;
    default:
        break;
    }
}

void audio_trace_get_stats(AudioTraceStats *out)
{
    if (!out)
        return;
    std::memset(out, 0, sizeof *out);
    for (uint32_t i = 0; i < kAudioTraceTaps; ++i) {
        const Tap &t = s_trace.taps[i];
        out->frames[i] = t.total;
        out->nonzero[i] = t.nonzero;
        out->loud[i] = t.loud;
        out->peak[i] = t.peak;
    }
    out->pump_calls = s_trace.pump_calls;
    out->pump_skips = s_trace.pump_skips;
    out->underruns = s_trace.underruns;
    out->queue_hiwater = s_trace.queue_hiwater;
    out->queue_lowater = s_trace.queue_lowater == 0xFFFFFFFFu ? 0 : s_trace.queue_lowater;
    out->mutes = s_trace.mutes;
    out->unmutes = s_trace.unmutes;
    out->events_total = s_trace.event_head;
}

uint64_t audio_trace_tap_total(int32_t tap) { return tap_ok(tap) ? s_trace.taps[tap].total : 0; }

uint64_t audio_trace_events_total() { return s_trace.event_head; }

uint32_t audio_trace_events_get(AudioTraceEvent *dst, uint32_t n)
{
    const AudioTraceEvent *ring = s_trace.events.load(std::memory_order_acquire);
    if (!dst || n == 0 || !ring)
        return 0;
    const uint64_t head = s_trace.event_head;
    const uint32_t k = uint32_t(std::min<uint64_t>({n, head - s_trace.events_armed_at, kAudioTraceEvents}));
    for (uint32_t i = 0; i < k; ++i)
        dst[i] = ring[(head - k + i) % kAudioTraceEvents];
    return k;
}

const char *audio_trace_kind_name(uint16_t kind)
{
    static const char *const kNames[] = {"?",    "REG",    "RENDER", "SKIP",    "UNDERRUN", "MUTE",
                                         "UNMUTE", "CD_PUSH", "DMA", "XA_ZERO", "SINK_DROP"};
    return kind < sizeof kNames / sizeof kNames[0] ? kNames[kind] : "?";
}

void audio_trace_set_tap_rate(int32_t tap, int32_t rate)
{
    if (tap_ok(tap) && rate != 0)
        s_trace.taps[tap].rate = rate;
}

int32_t audio_trace_tap_rate(int32_t tap)
{
    if (!tap_ok(tap) || s_trace.taps[tap].rate == 0)
        return kDefaultRate;
    return s_trace.taps[tap].rate;
}

int64_t audio_trace_wav(int32_t tap, int64_t start, int64_t count, std::string &bytes)
{
    if (!tap_ok(tap))
        return -1;
    const Tap &t = s_trace.taps[tap];
    const uint32_t *ring = t.ring.load(std::memory_order_acquire);
    const uint64_t total = t.total;
    if (total <= t.armed_at || !ring)
        return -1;
    uint64_t available = std::min<uint64_t>(total - t.armed_at, kAudioTraceTapFrames);
    uint64_t first = total - available;
    if (start >= 0) {
        first = std::max(first, uint64_t(start));
        if (first >= total)
            return -1;
        available = total - first;
    }
    uint64_t n = (count >= 1 && uint64_t(count) <= available) ? uint64_t(count) : available;
    n = std::min<uint64_t>(n, kAudioTraceTapFrames);
    try {
        bytes = wav_bytes(ring, audio_trace_tap_rate(tap), first, uint32_t(n));
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return int64_t(n);
}

int64_t audio_trace_dump_wav(int32_t tap, const char *path, int64_t start, int64_t count)
{
    if (!path || !*path)
        return -1;
    std::string bytes;
    const int64_t n = audio_trace_wav(tap, start, count, bytes);
    if (n < 0)
        return -1;
    // A dump that cannot be written whole must neither leave a truncated file behind nor replace an
    // earlier good one. The return value carries no reason, so the reason goes to the log.
    std::string err;
    if (!host_write_file_atomic(path, bytes, err)) {
        std::fprintf(stderr, "velmorath: audio trace dump failed: %s\n", err.c_str());
        return -1;
    }
    return int64_t(n);
}
