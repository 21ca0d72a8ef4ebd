// sdl_audio: the SDL2 playback device and the pump that feeds it. The device wrapper keeps the one
// open device; the host side keeps the resampling buffer, the 2,048-frame staging buffer and the
// gate. The resampling buffer is touched by the main thread only under the device lock, and by the
// fill callback, which SDL runs with that lock held.
#include "audio/sdl_audio.h"

#include <SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio_env.h"
#include "audio/audio_trace.h"
#include "audio/rab.h"
#include "audio/spu.h"
#include "runtime/core/interrupts.h"
#include "snapshots/netplay.h"
#include "snapshots/selfcheck.h"

namespace {

constexpr int32_t kSpuRate = 44100;
constexpr uint32_t kStageFrames = 2048;  // most frames one pump moves (46 ms)
constexpr int32_t kFadeFrames = 1764;    // 40 ms at 44,100 Hz
// More than 200 ms queued in legacy mode: let the device drain instead of adding latency.
constexpr uint32_t kLegacySkipBytes = 35281;
constexpr uint32_t kFeedChunk = 16384;   // bytes handed to the fill callback at a time

// The device wrapper.
struct Device {
    SDL_AudioDeviceID id;                                      // 0 = none open
    std::atomic<void (*)(void *, uint8_t *, int32_t)> callback; // fill callback of a pulled device
    void *userdata;
};

// The host output.
struct HostAudio {
    int32_t host_rate;          // rate in use; kSpuRate until a device opens
    RabBuffer drc;              // resampling buffer of the default mode
    std::atomic<bool> drc_ready;
    int16_t stage[kStageFrames * 2];
    int32_t fadein_left;        // frames of fade-in still to apply
    int32_t gate;               // 0 normal, 1 off, 2 sink
    bool cycle_resync;          // drop everything buffered at the next pump
    bool unmute_resync;         // next pump takes a new underrun baseline
    bool had_audio;             // legacy: something was queued since start
    uint64_t prev_underruns;    // default mode: the buffer's underruns at the last report
    uint64_t legacy_underruns;
    uint64_t sink_frames;       // SPU frames discarded in sink mode
    int32_t legacy;             // cached switch: -1 not read yet
};

int32_t full_volume() { return 100; }

Device s_dev = {0, {nullptr}, nullptr};
int32_t (*s_volume_source)() = full_volume; // the host output volume, per cent
HostAudio s_out = {kSpuRate, {}, {false}, {}, 0, 0, false, false, false, 0, 0, 0, -1};

// SDL's callback: hands the fill callback at most kFeedChunk bytes at a time. Once the fill
// callback is removed the rest of the buffer is silence.
void audio_feed(void *, Uint8 *stream, int len)
{
    int done = 0;
    while (done < len) {
        const auto cb = s_dev.callback.load(std::memory_order_acquire);
        if (!cb) {
            std::memset(stream + done, 0, size_t(len - done));
            return;
        }
        const int chunk = std::min(len - done, int(kFeedChunk));
        cb(s_dev.userdata, stream + done, chunk);
        done += chunk;
    }
}

bool drc_ready() { return s_out.drc_ready.load(std::memory_order_acquire); }

// Linear fade-in over kFadeFrames that continues across pumps, then the host volume; both truncate
// toward zero, as integer scaling does.
void shape_frames(int16_t *frames, uint32_t n)
{
    const int32_t left = s_out.fadein_left;
    if (left > 0) {
        const uint32_t m = std::min(uint32_t(left), n);
        for (uint32_t i = 0; i < m; ++i) {
            const int32_t k = kFadeFrames - left + int32_t(i);
            frames[2 * i] = int16_t(int32_t(frames[2 * i]) * k / kFadeFrames);
            frames[2 * i + 1] = int16_t(int32_t(frames[2 * i + 1]) * k / kFadeFrames);
        }
        s_out.fadein_left = left - int32_t(m);
    }
    const int32_t v = s_volume_source();
    if (v < 100) {
        for (uint32_t i = 0; i < 2 * n; ++i)
            frames[i] = int16_t(int32_t(frames[i]) * v / 100);
    }
}

} // namespace

// ---- Device wrapper ----

uint32_t psx_sdl_audio_open(const PsxSdlAudioSpec *want, PsxSdlAudioSpec *have)
{
    if (s_dev.id != 0 || !want)
        return 0;
    SDL_AudioSpec w;
    SDL_zero(w);
    w.freq = want->freq;
    w.format = SDL_AudioFormat(want->format);
    w.channels = want->channels;
    w.samples = want->samples;
    if (want->callback) {
        w.callback = audio_feed;
        s_dev.userdata = want->userdata;
        s_dev.callback.store(want->callback, std::memory_order_release);
    }
    SDL_AudioSpec got;
    // No allowed changes: SDL converts from this format to whatever the device plays.
    const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &w, &got, 0);
    if (id == 0) {
        s_dev.callback.store(nullptr, std::memory_order_release);
        s_dev.userdata = nullptr;
        return 0;
    }
    s_dev.id = id;
    if (have)
        *have = PsxSdlAudioSpec{want->freq, want->format, want->channels, want->samples, nullptr, nullptr};
    return id;
}

int32_t psx_sdl_audio_resume(uint32_t)
{
    if (s_dev.id == 0)
        return -1;
    SDL_PauseAudioDevice(s_dev.id, 0);
    return 0;
}

void psx_sdl_audio_set_paused(uint32_t, int32_t paused)
{
    if (s_dev.id != 0)
        SDL_PauseAudioDevice(s_dev.id, paused ? 1 : 0);
}

void psx_sdl_audio_close(uint32_t)
{
    if (s_dev.id != 0)
        SDL_CloseAudioDevice(s_dev.id);
    s_dev.id = 0;
    s_dev.callback.store(nullptr, std::memory_order_release);
    s_dev.userdata = nullptr;
}

void psx_sdl_audio_clear(uint32_t)
{
    if (s_dev.id != 0)
        SDL_ClearQueuedAudio(s_dev.id);
}

uint32_t psx_sdl_audio_queued_size(uint32_t) { return s_dev.id != 0 ? SDL_GetQueuedAudioSize(s_dev.id) : 0; }

int32_t psx_sdl_audio_queue(uint32_t, const void *data, uint32_t bytes)
{
    if (s_dev.id == 0 || !data)
        return -1;
    return SDL_QueueAudio(s_dev.id, data, bytes) == 0 ? 0 : -1;
}

void psx_sdl_audio_lock(uint32_t)
{
    if (s_dev.id != 0)
        SDL_LockAudioDevice(s_dev.id);
}

void psx_sdl_audio_unlock(uint32_t)
{
    if (s_dev.id != 0)
        SDL_UnlockAudioDevice(s_dev.id);
}

// ---- Start-up and shutdown ----

namespace {

void alsa_says_nothing(const char *, int, const char *, int, const char *, ...) {}

// ALSA writes a line to standard error for each step of a device search that fails (about eight on
// a machine without a sound card) unless its user gives it another handler. SDL loads the library
// itself, and the copy opened here is the same one, kept open for the run; without ALSA nothing is
// done. Whether audio works is then said in one line (sdl_audio_startup).
void quiet_alsa()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    void *lib = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return;
    using Handler = void (*)(const char *, int, const char *, int, const char *, ...);
    if (auto set = reinterpret_cast<int (*)(Handler)>(dlsym(lib, "snd_lib_error_set_handler")))
        set(alsa_says_nothing);
}

} // namespace

uint32_t sdl_audio_startup(int32_t freq, int32_t buffer_ms)
{
    const bool legacy = audio_legacy_mode();
    uint32_t dev = 0;
    quiet_alsa();
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "velmorath: audio off: no sound output (%s)\n", SDL_GetError());
    } else {
        const PsxSdlAudioSpec want{legacy ? kSpuRate : (freq > 0 ? freq : kSpuRate), AUDIO_S16LSB, 2, 1024,
                                   legacy ? nullptr : sdl_drc_callback, nullptr};
        PsxSdlAudioSpec have{};
        dev = psx_sdl_audio_open(&want, &have);
        if (dev == 0)
            std::fprintf(stderr, "velmorath: audio off: no sound device could be opened (%s)\n", SDL_GetError());
        if (dev != 0 && !legacy) {
            RabConfig c;
            rab_config_defaults(&c);
            c.in_rate = kSpuRate;
            c.out_rate = have.freq;
            c.target_ms = buffer_ms > 0 ? buffer_ms : 180;
            s_out.drc_ready.store(rab_init(&s_out.drc, &c) == RAB_OK, std::memory_order_release);
        }
        if (dev != 0) {
            s_out.host_rate = have.freq;
            audio_trace_set_tap_rate(2, have.freq);
            psx_sdl_audio_resume(dev);
        }
    }
    psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
    spu_set_output_gate(spu_output_suppressed);
    if (s_out.gate != 1)
        sdl_audio_pump(s_out.gate == 2);
    return dev;
}

void sdl_audio_shutdown()
{
    psx_sdl_audio_clear(s_dev.id);
    psx_sdl_audio_close(s_dev.id);
    // Closing joined SDL's audio thread, so the buffer has no reader left.
    s_out.drc_ready.store(false, std::memory_order_release);
    rab_free(&s_out.drc);
}

void sdl_audio_reset()
{
    sdl_audio_shutdown();
    psx_set_midframe_audio_pump(nullptr);
    spu_set_output_gate(nullptr);
    s_out.host_rate = kSpuRate;
    s_out.fadein_left = 0;
    s_out.gate = 0;
    s_out.cycle_resync = false;
    s_out.unmute_resync = false;
    s_out.had_audio = false;
    s_out.prev_underruns = 0;
    s_out.legacy_underruns = 0;
    s_out.sink_frames = 0;
    s_out.legacy = -1;
}

// ---- Host side ----

void sdl_audio_set_volume_source(int32_t (*source)()) { s_volume_source = source ? source : full_volume; }

bool audio_legacy_mode()
{
    if (s_out.legacy < 0) {
        const char *v = std::getenv("VELMORATH_AUDIO_LEGACY");
        const int32_t word = audio_env_word(v);
        // Text that is no on/off word keeps the old rule: set, non-empty and not starting with '0'.
        s_out.legacy = word >= 0 ? word : (v && v[0] && v[0] != '0') ? 1 : 0;
    }
    return s_out.legacy == 1;
}

void sdl_audio_pump(bool sink)
{
    const bool legacy = audio_legacy_mode();
    const uint32_t dev = s_dev.id;
    bool may_output = false;
    uint32_t level = 0;
    if (!sink) {
        if (legacy && dev != 0) {
            level = psx_sdl_audio_queued_size(dev);
            if (level == 0 && s_out.had_audio) {
                s_out.legacy_underruns++;
                audio_trace_event(AT_UNDERRUN, 0, 0);
                may_output = true;
            } else if (level >= kLegacySkipBytes) {
                audio_trace_event(AT_SKIP, int32_t(level), 0);
            } else {
                may_output = true;
            }
        } else if (!legacy && dev != 0 && drc_ready()) {
            // The callback writes both on SDL's audio thread, under the device lock.
            psx_sdl_audio_lock(dev);
            const uint64_t under = s_out.drc.underruns;
            const double fill_ms = s_out.drc.last_fill_ms;
            psx_sdl_audio_unlock(dev);
            if (s_out.unmute_resync) {
                s_out.prev_underruns = under;
                s_out.unmute_resync = false;
            } else if (under > s_out.prev_underruns) {
                audio_trace_event(AT_UNDERRUN, int32_t(under - s_out.prev_underruns), 1);
                s_out.prev_underruns = under;
            }
            level = uint32_t(fill_ms);
            may_output = true;
        }
    }
    spu_catch_up();
    if (s_out.cycle_resync) {
        spu_output_flush();
        s_out.cycle_resync = false;
        if (legacy && dev != 0)
            psx_sdl_audio_clear(dev);
        else
            s_out.unmute_resync = true;
        return;
    }
    uint32_t n = spu_output_available();
    if (n == 0)
        return;
    if (n > kStageFrames) {
        spu_output_drop(n - kStageFrames);
        if (sink)
            s_out.sink_frames += n - kStageFrames;
        n = kStageFrames;
    }
    audio_trace_event(AT_RENDER, int32_t(n), sink ? 0 : level);
    n = spu_output_pop(s_out.stage, n);
    if (sink) {
        s_out.sink_frames += n;
        audio_trace_event(AT_SINK_DROP, int32_t(n), 0);
        return;
    }
    if (!may_output || dev == 0)
        return;
    shape_frames(s_out.stage, n);
    if (!legacy) {
        psx_sdl_audio_lock(dev);
        rab_push(&s_out.drc, s_out.stage, int32_t(n));
        psx_sdl_audio_unlock(dev);
        return;
    }
    audio_trace_pcm(2, s_out.stage, int32_t(n));
    psx_sdl_audio_queue(dev, s_out.stage, n * 4);
    s_out.had_audio = true;
}

void sdl_audio_pump_midframe()
{
    if (s_out.gate == 1)
        return;
    sdl_audio_pump(s_out.gate == 2);
}

int32_t spu_output_suppressed()
{
    return psx_netplay_is_resimulating() || psx_selfcheck_resim_active() || s_out.gate == 1 ? 1 : 0;
}

void sdl_drc_callback(void *, uint8_t *buffer, int32_t bytes)
{
    if (!buffer || bytes <= 0)
        return;
    if (!drc_ready()) {
        std::memset(buffer, 0, size_t(bytes));
        return;
    }
    const int32_t frames = bytes / 4;
    int16_t *out = reinterpret_cast<int16_t *>(buffer);
    rab_pull(&s_out.drc, out, frames);
    audio_trace_pcm(2, out, frames);
    if (bytes % 4)
        std::memset(buffer + size_t(frames) * 4, 0, size_t(bytes % 4));
}

int32_t sdl_audio_fade_out_pending()
{
    const int32_t volume = s_volume_source();
    const int32_t pending = s_out.fadein_left;
    s_out.fadein_left = 0;
    spu_catch_up();
    const uint32_t n = spu_output_pop(s_out.stage, uint32_t(kFadeFrames));
    // The fade starts where the sound is now: below full while a fade-in was still running.
    const double start = (1.0 - double(pending) / kFadeFrames) * double(volume) / 100.0;
    audio_trace_event(AT_MUTE, int32_t(n), 0);
    const uint32_t dev = s_dev.id;
    if (dev == 0 || n == 0)
        return int32_t(n);
    const bool legacy = audio_legacy_mode();
    if (legacy) {
        for (uint32_t i = 0; i < n; ++i) {
            const double g = start * double(n - i) / double(n);
            s_out.stage[2 * i] = int16_t(double(s_out.stage[2 * i]) * g);
            s_out.stage[2 * i + 1] = int16_t(double(s_out.stage[2 * i + 1]) * g);
        }
        audio_trace_pcm(2, s_out.stage, int32_t(n));
        psx_sdl_audio_queue(dev, s_out.stage, n * 4);
        return int32_t(n);
    }
    if (!drc_ready())
        return int32_t(n);
    // Floats, so the fade's low end keeps its resolution instead of being re-quantised to 16 bits.
    float faded[kFadeFrames * 2];
    for (uint32_t i = 0; i < n; ++i) {
        const double g = start * double(n - i) / double(n);
        faded[2 * i] = float(double(s_out.stage[2 * i]) * g / 32768.0);
        faded[2 * i + 1] = float(double(s_out.stage[2 * i + 1]) * g / 32768.0);
    }
    psx_sdl_audio_lock(dev);
    rab_push_float(&s_out.drc, faded, int32_t(n));
    psx_sdl_audio_unlock(dev);
    return int32_t(n);
}

void sdl_audio_set_gate(int32_t gate) { s_out.gate = gate; }

int32_t sdl_audio_gate() { return s_out.gate; }

void sdl_audio_set_fadein(int32_t frames) { s_out.fadein_left = std::max(0, frames); }

int32_t sdl_audio_fadein_left() { return s_out.fadein_left; }

void sdl_audio_request_cycle_resync() { s_out.cycle_resync = true; }

void sdl_audio_request_unmute_resync() { s_out.unmute_resync = true; }

uint64_t sdl_audio_sink_frames() { return s_out.sink_frames; }

int32_t sdl_audio_host_rate() { return s_out.host_rate; }

uint32_t sdl_audio_device() { return s_dev.id; }

bool psx_audio_out_stats(double *fill_ms, double *target_ms, uint64_t *underruns, uint64_t *overflows,
                         double *correction, int32_t *legacy, int32_t *host_rate)
{
    const bool legacy_mode = audio_legacy_mode();
    if (legacy)
        *legacy = legacy_mode ? 1 : 0;
    if (host_rate)
        *host_rate = s_out.host_rate;
    if (!legacy_mode && drc_ready()) {
        RabStats st;
        psx_sdl_audio_lock(s_dev.id);
        rab_get_stats(&s_out.drc, &st);
        psx_sdl_audio_unlock(s_dev.id);
        if (fill_ms)
            *fill_ms = st.last_fill_ms;
        if (target_ms)
            *target_ms = s_out.drc.cfg.target_ms;
        if (underruns)
            *underruns = st.underruns;
        if (overflows)
            *overflows = st.overflows;
        if (correction)
            *correction = st.last_correction;
        return true;
    }
    const bool open = s_dev.id != 0;
    if (fill_ms)
        *fill_ms = open ? double(psx_sdl_audio_queued_size(s_dev.id)) / 176400.0 * 1000.0 : 0.0;
    if (target_ms)
        *target_ms = 0.0;
    if (underruns)
        *underruns = s_out.legacy_underruns;
    if (overflows)
        *overflows = 0;
    if (correction)
        *correction = 0.0;
    return open;
}
