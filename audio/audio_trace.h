// audio_trace: the recorder for sound problems. Four PCM taps keep the newest 95 seconds
// at four points of the audio path (SPU output, CD input, what went to the device, the dry voice
// mix), a ring of typed events says what the path did and when, and counters sum up the pump. The
// rings hold storage and record only while armed (the counters run either way), overwritten in place; a WAV dump builds its file in memory and
// replaces the target whole. Tap 2 is written on SDL's audio thread in the default output mode,
// everything else on the main thread; readers take plain copies.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t kAudioTraceTaps = 4;
constexpr uint32_t kAudioTraceTapFrames = 4194304;
constexpr uint32_t kAudioTraceEvents = 524288;

// Event kinds and their report names.
enum AudioTraceKind : uint16_t {
    AT_REG = 1,       // "REG": SPU register write (address, value)
    AT_RENDER = 2,    // "RENDER": a pump moved frames (frames, queue level)
    AT_SKIP = 3,      // "SKIP": legacy pump with a full queue (queued bytes)
    AT_UNDERRUN = 4,  // "UNDERRUN": (count, 0 legacy / 1 resampler)
    AT_MUTE = 5,      // "MUTE": audio went off (0 or faded frames, cause)
    AT_UNMUTE = 6,    // "UNMUTE": audio resumed (fade-in frames, cause)
    AT_CD_PUSH = 7,   // "CD_PUSH": (guest cycle low 32 bits, frames in the CD ring)
    AT_DMA = 8,       // "DMA"
    AT_XA_ZERO = 9,   // "XA_ZERO"
    AT_SINK_DROP = 10 // "SINK_DROP": frames discarded by the fast-forward sink
};

struct AudioTraceEvent {
    uint64_t seq;   // events recorded before this one
    uint64_t stamp; // tap 0's total frames when it was recorded
    uint32_t frame; // the last host frame noted
    uint16_t kind;
    uint16_t zero;
    int32_t a;
    uint32_t b;
};
static_assert(sizeof(AudioTraceEvent) == 32, "AudioTraceEvent is a 32-byte record");

struct AudioTraceStats {
    uint64_t frames[4];   // frames ever written per tap
    uint64_t nonzero[4];  // frames with either side non-zero
    uint64_t loud[4];     // frames whose larger magnitude is above 256
    int32_t peak[4];      // largest magnitude
    uint64_t pump_calls;  // "RENDER" events
    uint64_t pump_skips;
    uint64_t underruns;
    uint32_t queue_hiwater;
    uint32_t queue_lowater; // 0 until the first "RENDER"
    uint64_t mutes;
    uint64_t unmutes;
    uint64_t events_total;
};
static_assert(sizeof(AudioTraceStats) == 168, "AudioTraceStats is returned as 168 bytes");

// Start-up: zeroes the taps' counters (their rings keep their contents), the event head, the noted
// frame and the pump statistics.
void audio_trace_init();
// The host frame number that stamps later events.
void audio_trace_note_frame(uint32_t frame);
// Appends count interleaved stereo frames to tap 0-3 (counted always, stored only while armed);
// another tap, count <= 0 or null is ignored.
void audio_trace_pcm(int32_t tap, const int16_t *frames, int32_t count);
// Allocates the four tap rings and the event ring (80 MiB) and starts storing into them; false, and
// nothing armed, when the storage cannot be had. The real-time writer never allocates.
bool audio_trace_arm();
// Stops storing and frees the rings, after the audio thread's writer has let go of its tap; the
// counters and statistics go on.
void audio_trace_disarm();
// Bytes the rings hold now: 0 while unarmed.
uint64_t audio_trace_bytes();
// Appends an event (only while armed; unarmed the event total stays) and updates the pump statistics
// it stands for.
void audio_trace_event(uint16_t kind, int32_t a, uint32_t b);
void audio_trace_get_stats(AudioTraceStats *out);
// Frames ever written to tap 0-3 (0 for another tap).
uint64_t audio_trace_tap_total(int32_t tap);
uint64_t audio_trace_events_total();
// Copies the newest min(n, recorded since arming, ring size) events, oldest first; returns the count.
uint32_t audio_trace_events_get(AudioTraceEvent *dst, uint32_t n);
// Report name of an event kind; "?" for an unknown one.
const char *audio_trace_kind_name(uint16_t kind);
// Sample rate of tap 0-3 (44,100 until set; 44,100 for another tap). A rate of 0 is ignored.
void audio_trace_set_tap_rate(int32_t tap, int32_t rate);
int32_t audio_trace_tap_rate(int32_t tap);
// Writes frames of a tap as a 16-bit stereo PCM WAV file: from frame `start` (or the oldest held
// when start < 0 or older; only frames written while armed are held), count frames (all available when count is not 1..available). The file
// appears whole or not at all: it is written beside path under a temporary name and renamed.
// Returns the frames written, or -1 for a bad tap, an empty path, a tap without frames, a start at
// or past the newest frame, or any write failure.
int64_t audio_trace_dump_wav(int32_t tap, const char *path, int64_t start, int64_t count);
// The same WAV file's bytes in memory (for writers that place files themselves); -1 and bytes
// untouched for the refusals above.
int64_t audio_trace_wav(int32_t tap, int64_t start, int64_t count, std::string &bytes);
