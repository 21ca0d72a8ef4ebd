// sdl_audio: the host audio stream: the SDL audio device with its fill callback, the resampling
// buffer between the SPU's 44,100 Hz output and the device rate, and the pumps that move mixed frames
// to it. Placeholder until host audio output exists: no device opens, so the game runs silent; the
// pumps have nothing to move. Main thread, except the fill callback (SDL's audio thread).
#pragma once

#include <cstdint>

// The audio request start-up makes; field order fixed.
struct PsxSdlAudioSpec {
    int32_t freq;               // sample rate
    uint16_t format;            // SDL sample format (signed 16-bit little-endian)
    uint8_t channels;
    uint16_t samples;           // frames per buffer
    int32_t use_callback;       // the fill callback below feeds the device
    void (*callback)(void *user, uint8_t *stream, int len);
    void *user;
};

// Resampler configuration, in record order.
struct RabConfig {
    int32_t channels;
    double in_rate, out_rate;   // Hz
    int32_t taps, phases;
    double latency_target_ms, latency_max_ms;
    double kp, ki, max_correction, error_tau_ms, slew_limit, deadband_ms, spare0, spare1;
};

// The resampling buffer.
struct RabBuffer {
    int16_t *ring;  // stereo frames
    float *filter;  // phases x taps
    int32_t ready;
};

// Opens the default playback device; its device id (0 on failure) and the obtained spec.
uint32_t psx_sdl_audio_open(const PsxSdlAudioSpec *want, PsxSdlAudioSpec *obtained);
void psx_sdl_audio_resume(uint32_t device);
// Discards queued audio; closes the device.
void psx_sdl_audio_clear();
void psx_sdl_audio_close(uint32_t device);
// 0 on success, 1-7 for a configuration it refuses.
int rab_init(RabBuffer *buffer, const RabConfig *config);
// Frees the buffer's memory and clears its ready flag.
void rab_free(RabBuffer *buffer);
// The device's fill callback: silence until the buffer is ready.
void sdl_drc_callback(void *user, uint8_t *stream, int len);
// VELMORATH_AUDIO_LEGACY set to anything but empty or "0": the queued path without the resampler.
bool audio_legacy_mode();
// Moves mixed SPU frames to the stream (sink: discard them); the mid-frame variant.
void sdl_audio_pump(bool sink);
void sdl_audio_pump_midframe();
// The host frame's audio gate: 0 normal, 1 audio off (host muted or paused), 2 sink (fast forward).
int32_t sdl_audio_gate();
// The SPU mixer's output gate: nonzero while output must be suppressed.
int32_t spu_output_suppressed();
