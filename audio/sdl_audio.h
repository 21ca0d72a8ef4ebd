// sdl_audio: host audio output. Moves the SPU's 44,100 Hz output to the default SDL playback device,
// either through the resampling buffer pulled by SDL's callback ("bridge-pull", the default) or by
// queueing the frames on the device ("legacy-push", VELMORATH_AUDIO_LEGACY on). Owns the one device,
// the resampling buffer, the audio gate and the fade-in. The pump, opening and statistics run on the
// main thread; the fill callback runs on SDL's audio thread under the device lock.
#pragma once

#include <cstdint>

// ---- Device wrapper (one device; the device arguments below are accepted and ignored) ----

// An open request, and the opened format returned the same way.
struct PsxSdlAudioSpec {
    int32_t freq;     // Hz
    int32_t format;   // SDL audio format code; signed 16-bit little-endian is 0x8010
    uint8_t channels;
    uint16_t samples; // device buffer in frames
    // Optional fill callback: must fill all `bytes` of `buffer`. Null opens a queued device.
    void (*callback)(void *userdata, uint8_t *buffer, int32_t bytes);
    void *userdata;
};

// Opens the default playback device in the request's format (SDL converts to the device); returns
// the device id, or 0 when a device is already open, the request is null or SDL refuses. *have,
// when given, receives the request's format with no callback.
uint32_t psx_sdl_audio_open(const PsxSdlAudioSpec *want, PsxSdlAudioSpec *have);
// 0 when playback started, -1 without a device.
int32_t psx_sdl_audio_resume(uint32_t dev);
void psx_sdl_audio_set_paused(uint32_t dev, int32_t paused);
void psx_sdl_audio_close(uint32_t dev);
void psx_sdl_audio_clear(uint32_t dev);
// Queued bytes; 0 without a device.
uint32_t psx_sdl_audio_queued_size(uint32_t dev);
// 0 when SDL took the data, -1 otherwise.
int32_t psx_sdl_audio_queue(uint32_t dev, const void *data, uint32_t bytes);
// The device lock, which SDL also holds while the fill callback runs; nothing without a device.
void psx_sdl_audio_lock(uint32_t dev);
void psx_sdl_audio_unlock(uint32_t dev);

// ---- Start-up and shutdown (called by the start-up sequence) ----

// Opens host audio once: SDL's audio subsystem, the device at `freq` (44,100 in legacy mode),
// signed 16-bit stereo, 1,024-frame buffers; in the default mode the resampling buffer from 44,100
// Hz to the opened rate with a target latency of buffer_ms (180 when 0 or less) and a 280 ms
// ceiling; the host rate and the trace's tap 2 rate; playback. Then registers the mid-frame pump and
// the SPU output gate and pumps once. Returns the device id, 0 when no device could be opened (the
// pump then keeps draining the SPU so emulation never backs up). Prints what it opened or, in one
// line, why audio is off (the ALSA library's own messages of a failed device search are kept quiet).
uint32_t sdl_audio_startup(int32_t freq, int32_t buffer_ms);
// Clears and closes the device and frees the buffer (shutdown, session teardown).
void sdl_audio_shutdown();
// Back to the state before start-up: closed, gate 0, no fade, counters zero, the legacy switch read
// again on next use; unregisters the pump and the gate (tests, relaunch).
void sdl_audio_reset();

// ---- Host side ----

// Where the pump reads the host output volume in per cent (the menus above hold it); start-up
// installs it. Null restores the default: 100.
void sdl_audio_set_volume_source(int32_t (*source)());

// Whether "legacy-push" is selected: VELMORATH_AUDIO_LEGACY read once, as an on/off word.
bool audio_legacy_mode();
// Moves SPU output to the host: at most 2,048 frames per call, older ones dropped. With sink set the
// frames are counted and discarded (fast forward).
void sdl_audio_pump(bool sink);
// The pump the guest scheduler calls at SPU sample boundaries: nothing while the gate is 1.
void sdl_audio_pump_midframe();
// The SPU output gate: true while netplay or the self-check re-simulates or the gate is 1.
int32_t spu_output_suppressed();
// The "bridge-pull" fill callback: resampled frames, or silence while the buffer is not ready.
void sdl_drc_callback(void *userdata, uint8_t *buffer, int32_t bytes);
// FMV skip: pops up to 1,764 pending SPU frames and sends them to the device fading from the current
// level (host volume, minus a fade-in still pending, which is cancelled) to silence. Returns the
// frames sent; records "MUTE" with that count.
int32_t sdl_audio_fade_out_pending();

// Gate: 0 normal, 1 audio off (muted or paused; SPU output suppressed), 2 sink (fast forward).
void sdl_audio_set_gate(int32_t gate);
int32_t sdl_audio_gate();
// Frames of linear fade-in still to apply (1,764 when sound comes back on; 0 cancels).
void sdl_audio_set_fadein(int32_t frames);
int32_t sdl_audio_fadein_left();
// The next pump drops everything buffered (state load, end of a pause).
void sdl_audio_request_cycle_resync();
// The next pump takes a new underrun baseline instead of reporting underruns (after a mute).
void sdl_audio_request_unmute_resync();
// SPU frames discarded by the fast-forward sink.
uint64_t sdl_audio_sink_frames();
// The rate audio plays at: the opened rate, 44,100 until a device opens.
int32_t sdl_audio_host_rate();
uint32_t sdl_audio_device();

// For the debug server; any pointer may be null. Default mode with a ready buffer: the buffer's
// last fill, its target, underrun and overflow counts and rate correction, returning true. Otherwise
// the queued fill in ms (0 without a device), target 0, the legacy underruns, returning whether a
// device is open. Reads the buffer's counters under the device lock, since the callback writes them.
bool psx_audio_out_stats(double *fill_ms, double *target_ms, uint64_t *underruns, uint64_t *overflows,
                         double *correction, int32_t *legacy, int32_t *host_rate);
