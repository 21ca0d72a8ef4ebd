// fast_forward: load turbo, FMV auto-skip with the audio gate, adaptive aspect and manual fast
// forward. The audio state machine mutes for a movie skip with a short fade, keeps silent for a few
// frames after the skip so the movie's tail never leaks out, then fades back in.
#include "host/fast_forward.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "audio/audio_trace.h"
#include "audio/sdl_audio.h"
#include "debug/debug_server.h"
#include "debug/rings.h"
#include "devices/cdrom/cdrom.h"
#include "geometry/widescreen.h"
#include "host/display_cadence.h"
#include "host/frame_pacer.h"
#include "host/host_frame.h"
#include "host/host_input.h"
#include "host/host_menus.h"
#include "host/host_video.h"
#include "host/host_window.h"
#include "host/mod_present.h"
#include "host/present_ring.h"
#include "input/host_keymap.h"
#include "input/keybinds.h"
#include "input/sio.h"
#include "movie/mdec.h"
#include "render/gl/gl_renderer.h"
#include "runtime/core/bios_hle.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_abi.h"
#include "snapshots/netplay.h"
#include "snapshots/selfcheck.h"

namespace {

constexpr uint32_t kLoadRunCeiling = 0x100000; // the run counter stops growing here
constexpr int32_t kFadeFrames = 1764;          // 40 ms of fade-in at 44,100 Hz
constexpr int32_t kMuteHangover = 8;           // silent frames after a movie skip ends
constexpr int32_t kXaSkipHold = 4;             // frames a skip holds after the last XA movie decode
constexpr int32_t kPresentOneIn = 30;          // turbo loads and movie skips show one frame in 30
constexpr uint16_t kStartPressed = 0xFFF7;     // pad word with Start down (active low)
constexpr int32_t kSpeedUnread = -2;
constexpr int32_t kSpeedUnlimited = -1;
constexpr int32_t kDefaultSpeed = 4;

struct FastForwardState {
    int32_t presentation;       // this frame fast-forwards presentation
    uint32_t load_run;          // consecutive frames with a CD load in progress
    int32_t release_run;        // turbo frames left after a load ended
    int32_t wall_multiplier;    // turbo-load wall speed, used from 2 up
    int32_t release_frames;     // turbo frames after a load ends
    uint64_t turbo_frames;      // frames run as turbo-load frames
    int32_t turbo_present_skip; // present counters modulo 30
    int32_t fmv_present_skip;
    int32_t speed;              // manual fast-forward speed; kSpeedUnread until read
    bool ff_was_down;           // fast forward held on the previous frame
    int32_t ff_skip;            // manual fast-forward present counter
    int32_t latched;            // fast forward latched by the toggle
    uint32_t fmv_last_decodes;  // MDEC decode count last frame
    int32_t fmv_hold;           // skip frames left
    bool noted_any;             // a load transition was recorded (the flags below are valid)
    int32_t noted_data_read, noted_loading, noted_turbo;
    bool muted;                 // audio is off for a movie skip
    int32_t hangover;           // silent frames left after the skip
    bool sink_active;           // the turbo audio sink ran this frame
};

constexpr FastForwardState kInitial = {0, 0, 0, 0, 6, 0, 0, 0, kSpeedUnread, false, 0, 0, 0, 0,
                                       false, 0, 0, 0, false, 0, false};

FastForwardState s_ff = kInitial;

int32_t read_speed()
{
    const char *v = std::getenv("PSX_FAST_FORWARD_SPEED");
    if (!v || !*v)
        return kDefaultSpeed;
    if (!std::strcmp(v, "max") || !std::strcmp(v, "MAX") || !std::strcmp(v, "0"))
        return kSpeedUnlimited;
    const int n = std::atoi(v);
    return n >= 2 && n <= 16 ? n : kDefaultSpeed;
}

void note_load_transition(uint32_t run, int32_t loading, int32_t turbo)
{
    const int32_t data_read = cdrom_data_read_active() ? 1 : 0;
    if (s_ff.noted_any && data_read == s_ff.noted_data_read && loading == s_ff.noted_loading &&
        turbo == s_ff.noted_turbo)
        return;
    load_transition_record(s_frame_count, SDL_GetTicks(), run, data_read, loading, turbo);
    s_ff.noted_any = true;
    s_ff.noted_data_read = data_read;
    s_ff.noted_loading = loading;
    s_ff.noted_turbo = turbo;
}

// Ends the playing movie: the game's own "movie over" total when the configuration names where it
// lives, otherwise Start on port 1, which the game takes as "skip".
int32_t fmv_auto_skip()
{
    const HostVideoState &v = host_video_state();
    if (!v.auto_skip_fmv || psx_netplay_active() || psx_netplay_is_resimulating() || psx_selfcheck_resim_active())
        return 0;
    const uint32_t decodes = mdec_get_decode_count();
    const bool xa = cdrom_xa_stream_active() != 0;
    const bool movie_kind = xa || v.fmv_skip_no_xa;
    if (decodes != s_ff.fmv_last_decodes && movie_kind)
        s_ff.fmv_hold = xa ? kXaSkipHold : v.fmv_skip_no_xa_hold;
    else if (s_ff.fmv_hold > 0)
        s_ff.fmv_hold--;
    s_ff.fmv_last_decodes = decodes;
    if (s_ff.fmv_hold <= 0 || !movie_kind)
        return 0;
    if (v.fmv_skip_total_table) {
        const uint32_t movie = psx_read_byte(v.fmv_skip_movie_id) & 0xFFu;
        psx_host_write_half(v.fmv_skip_total_table + 2 * movie, uint32_t(uint16_t(v.fmv_skip_end_total)));
    } else {
        sio_set_pad_state_slot(0, kStartPressed);
    }
    return 1;
}

// The audio gate of one frame and the pump (not while re-simulating: the replayed frames' audio was
// heard already).
void sdl_audio_update(int32_t fmv_skipping, int32_t turbo)
{
    audio_trace_note_frame(s_frame_count);
    if (fmv_skipping) {
        if (!s_ff.muted) {
            sdl_audio_fade_out_pending();
            s_ff.muted = true;
        }
        sdl_audio_set_gate(1);
        s_ff.hangover = kMuteHangover;
        return;
    }
    if (s_ff.muted) {
        if (s_ff.hangover > 0) {
            s_ff.hangover--;
            return;
        }
        s_ff.muted = false;
        sdl_audio_set_fadein(kFadeFrames);
        audio_trace_event(AT_UNMUTE, kFadeFrames, 0);
        sdl_audio_request_unmute_resync();
    }
    if (host_video_state().turbo_audio_sink_enabled && turbo) {
        sdl_audio_set_gate(2);
        if (!s_ff.sink_active)
            audio_trace_event(AT_MUTE, 0, 2);
        s_ff.sink_active = true;
        sdl_audio_pump(true);
        return;
    }
    sdl_audio_set_gate(0);
    if (s_ff.sink_active) {
        sdl_audio_set_fadein(kFadeFrames);
        audio_trace_event(AT_UNMUTE, kFadeFrames, 2);
        sdl_audio_request_unmute_resync();
    }
    s_ff.sink_active = false;
    sdl_audio_pump(false);
}

bool fast_forward_held()
{
    if (s_ff.latched)
        return true;
    SDL_Window *window = host_window_get();
    if (!window || (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS)) {
        int count = 0;
        const uint8_t *state = SDL_GetKeyboardState(&count);
        uint8_t keys[512];
        if (state && count >= 512)
            psx_keybinds_host_keys(state, keys);
        else
            psx_keybinds_host_keys(nullptr, keys);
        if (host_keymap_down(kHostKeyTurbo, keys, uint32_t(SDL_GetModState())))
            return true;
    }
    return host_menus().hotkey_shortcut_down(2, host_input_pad_hotkeys()->fast_forward) != 0;
}

void pace_fraction(int32_t divisor)
{
    frame_pacer_wait(host_frame_pacer(), g_frame_period_ms / double(divisor));
    latency_ring_mark(1);
}

} // namespace

void fast_forward_set_turbo_load_pacing(int32_t wall_multiplier, int32_t release_frames)
{
    s_ff.wall_multiplier = wall_multiplier;
    s_ff.release_frames = release_frames;
}

int32_t psx_presentation_fast_forward() { return s_ff.presentation; }

void fast_forward_set_presentation(int32_t on) { s_ff.presentation = on != 0; }

int32_t load_turbo_step(int32_t loading, int32_t enabled, uint32_t *run)
{
    uint32_t r = 0;
    int32_t turbo = 0;
    if (!enabled) {
        s_ff.load_run = 0;
        s_ff.release_run = 0;
    } else if (loading) {
        const uint32_t n = s_ff.load_run;
        if (n >= kLoadRunCeiling) {
            turbo = 1;
            s_ff.release_run = s_ff.release_frames;
            r = n;
        } else {
            s_ff.load_run = n + 1;
            r = n + 1;
            // A load of three frames or fewer is a seek, not a load worth speeding up.
            if (n > 2 || s_ff.release_run > 0) {
                turbo = 1;
                s_ff.release_run = s_ff.release_frames;
            }
        }
    } else {
        s_ff.load_run = 0;
        if (s_ff.release_run >= 1) {
            s_ff.release_run--;
            turbo = 1;
        }
    }
    if (run)
        *run = r > 0xFFFFu ? 0xFFFFu : r;
    return turbo;
}

void load_turbo_and_audio_update(HostFrameSpeed *speed)
{
    const bool resim = psx_netplay_is_resimulating() || psx_selfcheck_resim_active();
    const int32_t loading =
        fntrace_is_game_started() && (cdrom_load_in_progress() || cdrom_savestate_cd_wait_active()) ? 1 : 0;
    const int32_t enabled = host_video_state().turbo_loads_enabled && !psx_netplay_active() && !psx_selfcheck_resim_active();
    uint32_t run = 0;
    int32_t turbo = load_turbo_step(loading, enabled, &run);
    if (psx_bios_hle_boot_turbo_active())
        turbo = 1;
    note_load_transition(run, loading, turbo);
    const int32_t skipping = fmv_auto_skip();
    if (!resim)
        sdl_audio_update(skipping, turbo);
    if (speed)
        *speed = HostFrameSpeed{turbo, skipping};
}

void adaptive_aspect_for_window(int32_t w, int32_t h, int32_t max_num, int32_t max_den, int32_t *num, int32_t *den)
{
    int32_t n = 4, d = 3;
    if (3 * int64_t(w - 1) > 4 * int64_t(h)) {
        if (max_num > 0 && max_den > 0 && int64_t(w) * max_den >= int64_t(h) * max_num) {
            n = max_num;
            d = max_den;
        } else {
            int32_t g = std::gcd(w, h);
            if (g < 2)
                g = 1;
            n = w / g;
            d = h / g;
        }
    }
    *num = n;
    *den = d;
}

void adaptive_display_aspect_tick()
{
    const HostVideoState &v = host_video_state();
    if (!v.ws_adaptive_view)
        return;
    SDL_Window *window = host_window_get();
    if (!window)
        return;
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    if (w <= 0 || h <= 0)
        return;
    int32_t num = 4, den = 3;
    adaptive_aspect_for_window(w, h, v.ws_adaptive_max_num, v.ws_adaptive_max_den, &num, &den);
    if (v.ws_native_wide && int64_t(num) * 3 > int64_t(den) * 4)
        gl_renderer_fit_wide_aspect(gpu_ws_display_width(), &num, &den);
    if (num == v.video_aspect_num && den == v.video_aspect_den)
        return;
    video_apply_display_aspect(num, den);
    refresh_widescreen_projection();
}

int32_t fast_forward_presentation_rules(const HostFrameSpeed *speed, int32_t *paced, int32_t *turbo_skip)
{
    *paced = 0;
    *turbo_skip = 0;
    if (debug_server_turbo_enabled()) {
        s_ff.presentation = 1;
        return 1;
    }
    if (fast_forward_held()) {
        const int32_t mult = manual_fast_forward_multiplier();
        s_ff.presentation = 1;
        if (!s_ff.ff_was_down && !s_ff.latched) {
            char text[48];
            if (mult == kSpeedUnlimited)
                std::snprintf(text, sizeof text, "Fast forward: max");
            else
                std::snprintf(text, sizeof text, "Fast forward: %dx", mult);
            host_menus().osd_push(text, 900);
        }
        s_ff.ff_was_down = true;
        // Held fast forward replaces the wall-clock pacer at every speed; unlimited does not pace.
        *paced = 1;
        if (mult >= 2 && g_frame_period_ms > 0.0)
            pace_fraction(mult);
        const int32_t mask = (mult >= 2 && mult <= 4) ? 1 : 3;
        s_ff.ff_skip = (s_ff.ff_skip + 1) & mask;
        if (s_ff.ff_skip != 0)
            return 1;
    } else {
        s_ff.ff_skip = 0;
        s_ff.ff_was_down = false;
    }
    if (speed && speed->turbo) {
        s_ff.turbo_frames++;
        if (s_ff.wall_multiplier >= 2 && g_frame_period_ms > 0.0) {
            pace_fraction(s_ff.wall_multiplier);
            *paced = 1;
        }
        s_ff.turbo_present_skip = (s_ff.turbo_present_skip + 1) % kPresentOneIn;
        if (s_ff.turbo_present_skip != 0) {
            *turbo_skip = 1;
            return 1;
        }
    }
    if (speed && speed->fmv_skip) {
        s_ff.fmv_present_skip = (s_ff.fmv_present_skip + 1) % kPresentOneIn;
        if (s_ff.fmv_present_skip != 0)
            return 1;
    }
    return 0;
}

int32_t netplay_present_throttles() { return 0; }

void fast_forward_toggle_flip()
{
    s_ff.latched = !s_ff.latched;
    char text[48];
    const int32_t mult = manual_fast_forward_multiplier();
    if (!s_ff.latched)
        std::snprintf(text, sizeof text, "Fast forward: off");
    else if (mult == kSpeedUnlimited)
        std::snprintf(text, sizeof text, "Fast forward: max (locked)");
    else
        std::snprintf(text, sizeof text, "Fast forward: %dx (locked)", mult);
    host_menus().osd_push(text, 900);
}

int32_t fast_forward_latched() { return s_ff.latched; }

int32_t manual_fast_forward_multiplier()
{
    if (s_ff.speed == kSpeedUnread)
        s_ff.speed = read_speed();
    return s_ff.speed;
}

uint64_t fast_forward_turbo_frames() { return s_ff.turbo_frames; }

int32_t fast_forward_audio_sink_active() { return s_ff.sink_active ? 1 : 0; }

void fast_forward_reset() { s_ff = kInitial; }
