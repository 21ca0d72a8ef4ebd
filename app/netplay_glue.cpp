// netplay_glue: the glue's own rules (failure line, hold interval, catch-up decision, crop) are real;
// everything that needs a running session returns at the test of psx_netplay_active. The lockstep
// barrier's waiting loop is left out: it drives operations of the netplay module that this build's
// neutral interface does not offer.
#include "app/netplay_glue.h"

#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/boot_internal.h"
#include "app/disc_choice.h"
#include "app/run_loop.h"
#include "app/startup_state.h"
#include "debug/debug_server.h"
#include "geometry/widescreen.h"
#include "geometry/ws_session.h"
#include "gpu/gr_backend.h"
#include "gpu/sw_renderer.h"
#include "host/display_cadence.h"
#include "host/host_frame.h"
#include "host/host_video.h"
#include "host/sdl_present.h"
#include "input/input_setup.h"
#include "input/input_config.h"
#include "input/keybinds.h"
#include "input/mod_controller.h"
#include "input/pad_sampling.h"
#include "input/sio.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "snapshots/netplay.h"
#include "snapshots/netplay_rules.h"
#include "snapshots/netplay_config.h"
#include "runtime/core/scheduler.h"

namespace {

using Clock = std::chrono::steady_clock;

// State that the functions below share across calls. None of it is guarded by a lock, so callers
// have to stay on one thread.
struct NetplayGlue {
    bool sw_gpu_locked;       // the software GPU is locked in as the authority
    bool gl_present;          // OpenGL presents while the software GPU is the authority
    bool sim_native_scale;    // the simulation renders at 1x
    bool from_lobby;          // the process was started by the lobby (never in this build)
    Clock::time_point last_hold;      // last held re-present
    Clock::time_point last_live;      // last live present during a catch-up
    uint32_t last_catchup_tick;       // simulation tick of the last catch-up line
    bool timing_read;                 // PSX_NETPLAY_TIMING was read
    bool timing_on;
    Clock::time_point last_present;
    double gaps_ms[128];
    int gap_count;
};

// Zero-initialised, so every flag starts false and every time point starts at the clock's epoch.
// netplay_note_present relies on that: an epoch value in last_present means nothing has been
// presented yet.
NetplayGlue s = {};

} // namespace

// Starts from the game-wide expectation and lets a per-disc entry replace only the fingerprint;
// the cue, lead-out and track-count rules stay the same for every disc.
VelmorathV4::NetplayDiscExpect netplay_expect_for_disc(const std::filesystem::path &disc)
{
    VelmorathV4::NetplayDiscExpect e;
    e.require_full_cue = g_netplay_disc_expect.require_full_cue;
    e.check_leadout = g_netplay_disc_expect.check_leadout;
    e.track_count = g_netplay_disc_expect.track_count;
    e.leadout_lba = g_netplay_disc_expect.leadout_lba;
    e.toc_fingerprint = g_netplay_disc_expect.toc_fingerprint;
    // The lookup key is the file name without folder or last extension, with ASCII letters raised
    // to upper case: "games/disc1.cue" is looked up as "DISC1". A disc without an entry keeps the
    // game-wide fingerprint.
    if (!g_disc_netplay_fps.empty()) {
        std::string key = disc.stem().string();
        for (char &c : key)
            c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        const auto it = g_disc_netplay_fps.find(key);
        if (it != g_disc_netplay_fps.end())
            e.toc_fingerprint = it->second;
    }
    return e;
}

void netplay_start_failure(int code, const PsxNetplayConfig &config)
{
    // Stays null unless the lookup supplies a system detail; the format then prints empty strings
    // in place of the bracketed part.
    const char *detail = nullptr;
    const char *reason = netplay_start_failure_text(code, &detail);
    std::fprintf(stderr, "velmorath: netplay start failed (%d) \xE2\x80\x94 %s%s%s%s (slot=%d bind=%s peer=%s)\n", code,
                 reason ? reason : "", detail ? " [system: " : "", detail ? detail : "", detail ? "]" : "", config.slot,
                 config.bind, config.peer);
    std::fflush(stderr);
}

// Ends the session first, then either hands control back to the lobby and returns, or shuts the
// runtime down and exits the process with status 0. Without a lobby the call does not return, so
// nothing placed after it runs.
void netplay_soft_exit(const char *reason)
{
    // A reason that has no known text is printed as it was passed in.
    const char *known = netplay_exit_reason_text(reason);
    const char *text = known ? known : reason;
    psx_netplay_shutdown();
    if (s.from_lobby) {
        std::printf("velmorath: netplay ended (%s) \xE2\x80\x94 returning to lobby\n", reason);
        psx_request_return_to_lobby();
        return;
    }
    std::printf("velmorath: %s\n", text);
    std::fflush(stdout);
    shutdown_runtime();
    std::exit(0);
}

// Aspect codes as handled here: 0 switches the local viewport off, 1 is 16:9, 2 is 21:9, 3 is
// adaptive, and 4 keeps 21:9 if it is already set and otherwise takes 16:9. Another value turns
// the viewport on but leaves the aspect alone.
void apply_netplay_local_viewport_aspect(bool requested)
{
    const int aspect = g_netplay_local_viewport_aspect;
    if (!requested || !g_netplay_local_viewport || aspect == 0) {
        gpu_ws_set_netplay_local_viewport(0, 0);
        return;
    }
    gpu_ws_set_netplay_local_viewport(1, psx_netplay_local_port());
    HostVideoState &hv = host_video_state();
    auto fix = [&hv](unsigned w, unsigned h) {
        hv.video_aspect_num = int32_t(w);
        hv.video_aspect_den = int32_t(h);
        hv.ws_adaptive_view = 0;
        std::printf("velmorath: mod selected fixed display aspect %u:%u\n", w, h);
    };
    if (aspect == 1) {
        fix(16, 9);
    } else if (aspect == 2) {
        fix(21, 9);
    } else if (aspect == 4) {
        // Cross-multiplying compares the ratios without division, so unreduced or reduced forms
        // match alike: 21:9 gives 189 and 189, 7:3 gives 63 and 63, while 16:9 gives 144 against
        // 189.
        const bool wide21 = hv.video_aspect_num * 9 == hv.video_aspect_den * 21;
        fix(wide21 ? 21 : 16, 9);
    } else if (aspect == 3) {
        // fix clears ws_adaptive_view, so the adaptive flag has to be set after it; in the other
        // order the view would stay fixed at 16:9.
        fix(16, 9);
        hv.ws_adaptive_view = 1;
        hv.ws_adaptive_max_num = 21;
        hv.ws_adaptive_max_den = 9;
        std::printf("velmorath: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n", 16,
                    9, 21u, 9u);
    }
}

void netplay_barrier_admit(int)
{
    if (!psx_netplay_active())
        return;
}

// Returns 0 once the software GPU is locked in and -1 while it is not. Repeated calls are cheap:
// after the lock they only reapply the scale, which lets a changed video_scale take effect under
// OpenGL.
int psx_frontend_netplay_force_sw_gpu()
{
    HostVideoState &hv = host_video_state();
    sw_set_faithful_authority(1);
    if (s.sw_gpu_locked) {
        // With OpenGL presenting, the user's scale is kept within 1 to 32, so 0 becomes 1 and 40
        // becomes 32. Without it the scale is held at 1.
        gr_set_scale(s.gl_present ? (hv.video_scale < 1 ? 1 : hv.video_scale > 32 ? 32 : hv.video_scale) : 1);
        return 0;
    }
    if (g_gl_active) {
        const int scale = hv.video_scale < 1 ? 1 : hv.video_scale > 32 ? 32 : hv.video_scale;
        gr_set_backend(1);
        gl_renderer_set_cpu_auth_dual(1);
        gr_set_scale(scale);
        s.gl_present = true;
        s.sw_gpu_locked = true;
        std::fprintf(stderr,
                     "velmorath: netplay dual-raster (SW@1x CPU-auth + OpenGL@%dx present; no FBO readback)\n",
                     scale);
    } else {
        gr_set_backend(0);
        gr_set_scale(1);
        // The lock is set only when the present path comes up. After a failure sw_gpu_locked stays
        // false, so the next call goes through the whole set-up again.
        if (ensure_sw_sdl_present() == 0) {
            s.sw_gpu_locked = true;
            std::fprintf(stderr, "velmorath: netplay software GPU (CPU-authoritative VRAM; sim scale 1)\n");
        } else {
            std::fprintf(stderr, "velmorath: netplay SW GPU forced but present path failed (expect black/empty "
                                 "window \xE2\x80\x94 will retry)\n");
        }
    }
    std::fflush(stderr);
    return s.sw_gpu_locked ? 0 : -1;
}

bool netplay_gl_dual_quality() { return g_gl_active && s.gl_present && gl_renderer_cpu_auth_dual(); }

// Rounds the frame period to the nearest millisecond and keeps it within 8 to 33: 16.67 gives 17,
// 4.2 gives 8 and 50 gives 33.
int netplay_hold_interval_ms(double host_frame_period_ms)
{
    const int ms = int(host_frame_period_ms + 0.5);
    return ms < 8 ? 8 : ms > 33 ? 33 : ms;
}

// Shows the last picture again while the simulation is held, at most once per hold interval, so it
// can be called from a tight waiting loop.
void netplay_hold_last_present_tick()
{
    if (g_gl_active)
        gl_renderer_set_interpolation_suspended(1);
    const auto now = Clock::now();
    const auto interval = std::chrono::milliseconds(netplay_hold_interval_ms(g_frame_period_ms));
    if (now - s.last_hold < interval)
        return;
    // last_hold moves only after a successful redraw, so a failed one is tried again on the next
    // call instead of waiting out another interval.
    if (!sdl_present_redraw_held())
        return;
    netplay_note_present();
    s.last_hold = now;
}

// Decides whether a frame replayed during catch-up is worth showing. With 24 frames or fewer left
// the answer is no; above that, at most one frame per 150 ms is shown. A true result also restarts
// that wait, so ask once per frame.
bool netplay_replay_catchup_should_live_present(uint32_t frames_left)
{
    if (frames_left <= 24)
        return false;
    const auto now = Clock::now();
    if (now - s.last_live < std::chrono::milliseconds(150))
        return false;
    s.last_live = now;
    // Logs once per simulation tick. With tick 1000 and 40 frames left, the line reads sim=1000
    // target=1040.
    const uint32_t tick = psx_netplay_sim_tick();
    if (tick != s.last_catchup_tick) {
        s.last_catchup_tick = tick;
        std::fprintf(stderr, "velmorath: rb catchup frontier_rem=%u sim=%u target=%u present=live\n", frames_left,
                     tick, tick + frames_left);
    }
    return true;
}

bool netplay_game_local_view(const GpuDisplayInfo &info, int *, int *, int *, int *)
{
    if (info.depth24 || info.disabled || info.width == 0 || info.height == 0)
        return false;
    return psx_netplay_local_view() != 0;
}

// Returns the local port whose half of the screen should fill the window, or -1 when the picture
// must stay whole: option off, no session, or the last frame was not split vertically.
int netplay_local_viewport_slot()
{
    if (!g_netplay_local_viewport || !psx_netplay_active() || !gpu_last_frame_vertical_split_screen())
        return -1;
    return psx_netplay_local_port();
}

void netplay_note_present()
{
    if (!psx_netplay_active())
        return;
    // The environment is read once, on the first present of a session; later changes to the
    // variable have no effect. Unset, empty or starting with 0 means off.
    if (!s.timing_read) {
        const char *v = std::getenv("PSX_NETPLAY_TIMING");
        s.timing_on = v && v[0] && v[0] != '0';
        s.timing_read = true;
    }
    if (!s.timing_on)
        return;
    const auto now = Clock::now();
    // The first present has no predecessor and records no gap. Recording stops at 128 entries, the
    // size of the array.
    if (s.gap_count < 128 && s.last_present.time_since_epoch().count() != 0)
        s.gaps_ms[s.gap_count++] = std::chrono::duration<double, std::milli>(now - s.last_present).count();
    s.last_present = now;
}

// Packs the chosen half of each row to the front of the same buffer, leaving rows half as wide
// with no padding. Going from the top down is safe, because a row's destination never reaches past
// the start of the next source row. With an odd width the middle column belongs to neither half:
// at 641, port 0 takes columns 0 to 319 and port 1 takes 321 to 640.
void crop_rows_to_half(uint32_t *pixels, int *width, int rows, int port)
{
    const int w = *width;
    const int half = w / 2;
    const int from = port == 0 ? 0 : w - half;
    for (int r = 0; r < rows; ++r)
        std::memmove(pixels + size_t(r) * size_t(half), pixels + size_t(r) * size_t(w) + from,
                     size_t(half) * sizeof *pixels);
    *width = half;
}

bool crop_present_to_netplay_local_viewport(uint32_t *pixels, int *width, int rows)
{
    if (!pixels || !width || rows <= 0 || *width <= 1)
        return false;
    const int port = netplay_local_viewport_slot();
    // Rejects -1 and also ports above 1, since a vertical split has only two halves.
    if (port != 0 && port != 1)
        return false;
    crop_rows_to_half(pixels, width, rows, port);
    return true;
}

// The player's buttons (active low): from the open gamepad through its map, player 1's claimed
// buttons withheld, when the player uses one; else from the keyboard binds.
static uint16_t player_buttons(const PlayerInput &pi, int slot, bool analog)
{
    // A player deadzone of 0 or less falls back to the shared setting. Claimed buttons are
    // withheld for slot 0 only.
    if (pi.source == kSourceGamepad && pi.gamepad)
        return controller_pad_buttons(controller_map_for(pi), pi.gamepad, analog,
                                      pi.deadzone > 0 ? pi.deadzone : controller_deadzone_get(),
                                      slot == 0 ? p1_claimed_buttons() : 0);
    const int32_t word = psx_keybinds_pad_word(SDL_GetKeyboardState(nullptr), slot + 1);
    // A negative word reads as no buttons pressed, since the bits are active low.
    return word < 0 ? 0xFFFF : uint16_t(word);
}

// Fills the pad with a neutral digital state before testing anything else, so a caller that passed
// a valid pointer has usable data even when the slot is out of range or has no source. A negative
// port means the port equals the slot.
bool capture_pad_slot_exclusive(int slot, PsxNetPad *pad, int port)
{
    if (!pad)
        return false;
    *pad = PsxNetPad{0xFFFF, 0x80, 0x80, 0x80, 0x80, kPadDigital, 0};
    if (slot == 0 && debug_server_get_host_pad(pad))
        return true;
    if (slot < 0 || slot > 1)
        return false;
    const PlayerInput &pi = input_players()[slot];
    if (pi.source == kSourceNone)
        return false;
    const int p = port < 0 ? slot : port;
    uint32_t mode = pi.pad_mode;
    // A pad on the multitap is forced to digital unless multitap analog is enabled, whatever the
    // player's own setting says.
    if (sio_pad_on_multitap(p) && !sio_get_multitap_analog())
        mode = kPadModeDigital;
    uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
    // Sticks are also read for a digital pad when a policy is installed, because the policy is
    // given them and may switch the mode to analog below.
    if (mode == kPadModeAnalog || controller_policy_installed(slot))
        pad_sticks_for(pi, slot + 1, sticks);
    // Buttons are read twice. The policy needs them to settle the mode, but the gamepad map
    // depends on the mode, so this first read assumes analog and the one kept is made once the
    // mode is known.
    const uint16_t probe = player_buttons(pi, slot, true);
    const PadSources sources{uint8_t(pi.source != kSourceNone), 1, 0};
    mode = controller_policy_resolve_mode(slot, uint32_t(slot + 1), mode, sources, &pi, probe, sticks);
    const bool analog = mode == kPadModeAnalog;
    pad->buttons = player_buttons(pi, slot, analog);
    // Whatever was read for the policy is dropped here, so a digital pad always reports centred
    // sticks.
    if (!analog)
        sticks[0] = sticks[1] = sticks[2] = sticks[3] = 0x80;
    pad->lx = sticks[0];
    pad->ly = sticks[1];
    pad->rx = sticks[2];
    pad->ry = sticks[3];
    pad->kind = analog ? kPadAnalog : kPadDigital;
    pad->flags = 1;
    return true;
}

// After this the next psx_frontend_netplay_force_sw_gpu call runs its full set-up again. Only the
// flags are reset; the GPU backend and scale stay as they are.
void netplay_present_modes_clear()
{
    s.sw_gpu_locked = false;
    s.gl_present = false;
    s.sim_native_scale = false;
}

void netplay_set_gl_present(bool on) { s.gl_present = on; }

void netplay_set_sim_native_scale(bool on) { s.sim_native_scale = on; }

bool netplay_gl_present() { return s.gl_present; }

bool netplay_present_modes_active() { return s.sw_gpu_locked || s.gl_present || s.sim_native_scale; }

bool netplay_from_lobby() { return s.from_lobby; }

// Returns -1 when the session has started and boot can go on, and 1 when netplay is refused or
// fails to start. The disc is checked before the bind address, and nothing is opened until both
// pass.
int boot_netplay_start(StartupContext &ctx)
{
    if (!ctx.disc.empty()) {
        const VelmorathV4::NetplayDiscExpect expect = netplay_expect_for_disc(ctx.disc);
        VelmorathV4::DiscIdentity id = VelmorathV4::identify_disc(ctx.disc, expected_serial_for_disc(ctx.disc, ctx.game_id),
                                                                  ctx.disc_crc, ctx.has_disc_crc, true, &expect);
        // The fingerprint is stored and passed to the lobby before the verdict, so a refused disc
        // replaces the earlier value too.
        g_session_disc_fp = id.toc_fingerprint;
        psx_lobby_set_disc_fp(g_session_disc_fp.c_str());
        if (!id.netplay_ok || g_session_disc_fp.empty()) {
            std::fprintf(stderr, "velmorath: netplay refused \xE2\x80\x94 disc mount not valid for online (%s)\n",
                         id.netplay_error.empty() ? "TOC fingerprint missing or policy failed"
                                                  : id.netplay_error.c_str());
            return 1;
        }
    } else if (g_session_disc_fp.empty()) {
        std::fprintf(stderr, "velmorath: netplay refused \xE2\x80\x94 no verified disc TOC fingerprint (mount the "
                             "supported .cue dump)\n");
        return 1;
    }
    if (ctx.netplay.bind[0] == 0) {
        std::fprintf(stderr, "velmorath: netplay refused \xE2\x80\x94 empty bind (bind='%s' peer='%s' session=%u)\n",
                     ctx.netplay.bind, ctx.netplay.peer, ctx.netplay.session_id);
        return 1;
    }
    // A negative input_player asks for a choice: the first of the two players with an input
    // source, or player 0 when neither has one.
    if (ctx.netplay.input_player < 0)
        ctx.netplay.input_player = input_players()[0].source != kSourceNone ? 0 : (input_players()[1].source != kSourceNone ? 1 : 0);
    const int code = psx_netplay_start(&ctx.netplay);
    if (code == 0) {
        // Applied only after a successful start, as it asks the session for the local port.
        apply_netplay_local_viewport_aspect(true);
        return -1;
    }
    netplay_start_failure(code, ctx.netplay);
    if (s.from_lobby) {
        netplay_soft_exit("netplay_start_failed");
        return -1;
    }
    return 1;
}
