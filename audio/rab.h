// rab: the resampling audio buffer between the SPU's 44,100 Hz bursts on the main thread and the
// host device's own clock on the audio thread. Frames are kept as floats and played out through a
// windowed-sinc polyphase filter whose step is nudged so that the buffered audio stays near a target
// latency; underruns fade to silence and back in instead of clicking. Not thread-safe: the producer
// and the consumer hold one common lock around rab_push and rab_pull.
#pragma once

#include <cstdint>

struct RabConfig {
    int32_t channels;         // 1 or 2
    double in_rate;           // Hz
    double out_rate;          // Hz
    int32_t taps;             // filter length: even, at least 4
    int32_t phases;           // fractional positions of the filter table, at least 16
    double target_ms;         // latency the rate control steers toward
    double max_ms;            // latency the ring must hold
    double kp;                // proportional gain
    double ki;                // integral gain
    double limit;             // largest relative rate correction, both directions
    double smoothing_ms;      // time constant of the fill-error low-pass
    double slew_pct_per_s;    // how fast the applied correction may move, per cent of rate per second
    double dead_band_ms;      // fill errors within target +/- this count as 0
};

struct RabBuffer {
    RabConfig cfg;
    int32_t half;           // taps / 2
    float *table;           // phases x taps coefficients, row p for the offset p / phases
    float *ring;            // (capacity + taps) frames, frame-interleaved, then a copy of the first taps
    int64_t capacity;       // frames
    uint64_t write_pos;     // frames ever written
    double read_pos;        // fractional frame index on the write position's scale
    double step;            // input frames per output frame
    double smoothed;        // low-passed relative fill error
    double applied;         // rate correction in force
    double integral;
    double gain;            // output gain 0..1 of the fades
    int32_t started;        // the fill has reached the target once
    float held[2];          // last output sample per channel, repeated during underruns
    uint64_t pushed;        // frames
    uint64_t pulled;        // frames
    uint64_t underruns;     // output frames that found no input after the start
    uint64_t overflows;     // input frames dropped because the ring was full
    double last_fill_ms;
    double last_correction;
};

struct RabStats {
    uint64_t pushed, pulled, underruns, overflows;
    double last_fill_ms;
    double last_correction;
};

// Error codes of rab_init.
enum : int32_t {
    RAB_OK = 0,
    RAB_ERR_ARG = 1,      // a missing argument
    RAB_ERR_CHANNELS = 2, // channels not 1 or 2
    RAB_ERR_TAPS = 3,     // taps below 4 or odd
    RAB_ERR_PHASES = 4,   // phases below 16
    RAB_ERR_RATE = 5,     // a rate not above 0
    RAB_ERR_TABLE = 6,    // the filter table cannot be allocated
    RAB_ERR_RING = 7,     // the ring cannot be allocated (nothing stays allocated)
};

// 2 channels, 48,000 Hz both ways, 32 taps x 32 phases, target 180 ms, maximum 280 ms, gains 0.02
// and 0, limit 0.005, smoothing 75 ms, slew 0.75 %/s, dead band 1 ms. Null does nothing.
void rab_config_defaults(RabConfig *cfg);
// Builds the filter table and a zeroed ring; RAB_OK or an error code with nothing allocated. The
// buffer starts silent and plays real audio once the fill first reaches the target.
int32_t rab_init(RabBuffer *b, const RabConfig *cfg);
// Frees the table and the ring; safe on null and twice.
void rab_free(RabBuffer *b);
// Appends count interleaved 16-bit frames, dropping the oldest when the ring is full; returns count
// (0 for a count of 0 or less or a missing argument).
int32_t rab_push(RabBuffer *b, const int16_t *frames, int32_t count);
// Produces exactly count interleaved 16-bit frames (silence or the held sample while data is
// missing); returns count (0 for a count of 0 or less or a missing argument).
int32_t rab_pull(RabBuffer *b, int16_t *out, int32_t count);
// Buffered input in ms (0 for null).
double rab_fill_ms(const RabBuffer *b);
// Frames that the ring holds at most.
int64_t rab_capacity_frames(const RabBuffer *b);
// Copies the counters. The puller writes them, so a reader on another thread holds the common lock.
// Null arguments do nothing.
void rab_get_stats(const RabBuffer *b, RabStats *out);
// Writes already-faded float frames straight behind the newest input (the FMV-skip fade-out, which
// must not wait for the rate control); same overflow rule as rab_push.
void rab_push_float(RabBuffer *b, const float *frames, int32_t count);
