// host_frame: the VBlank callback and its body in their fixed order. The body runs between two
// guest instructions with the guest stopped; every step that can be skipped is guarded by a cheap
// flag. No object with a destructor lives in these frames, since guest-side escapes may unwind
// through the VBlank callback.
#include "host/host_frame.h"

#include <SDL.h>

#include <cstdio>

#include "codeload/overlay_capture.h"
#include "codeload/overlay_loader.h"
#include "debug/debug_server.h"
#include "debug/rings.h"
#include "devices/cdrom/cdrom.h"
#include "gpu/gr_backend.h"
#include "host/display_cadence.h"
#include "host/dynres.h"
#include "host/fast_forward.h"
#include "host/frame_pacer.h"
#include "host/frame_telemetry.h"
#include "host/host_clock.h"
#include "host/host_input.h"
#include "host/host_menus.h"
#include "host/host_video.h"
#include "host/host_window.h"
#include "host/mod_present.h"
#include "host/present_dispatch.h"
#include "host/present_ring.h"
#include "host/savestate_hooks.h"
#include "host/sdl_present.h"
#include "input/dev_input.h"
#include "input/local_mouse.h"
#include "input/memcard.h"
#include "input/pad_sampling.h"
#include "input/sio.h"
#include "movie/mdec.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/scheduler.h"
#include "snapshots/netplay.h"
#include "snapshots/selfcheck.h"

int g_headless = 0;
int g_headless_opengl = 0;
int g_gl_active = 0;
int g_vk_active = 0;

namespace {

// Kept as one aggregate so that host_frame_reset can replace it in a single assignment. The test
// clock pointer lies outside it and survives a reset.
struct HostFrameState {
    FramePacer pacer;         // wall-clock pacer of the body
    uint64_t pacer_wait;      // ticks waited in the pacer, in total
    bool render_thread_tried; // the one-time render-thread start was attempted
};

HostFrameState s_frame = {{0}, 0, false};

// Every exit of the body: the runtime-perf stamp first, then one step of the post-load probe.
void end_body(bool turbo, bool reached)
{
    runtime_perf_frame_end();
    // turbo is non-zero only on the exit where fast_forward_presentation_rules reported a turbo
    // skip, and reached is true only on the exit after present_dispatch.
    post_load_probe_step(turbo, reached);
}

// The pacer's clock: the host's, or a test's.
const FramePacerClock *s_pacer_clock = nullptr;

// Waits for the pacing period and counts the time waited.
void wall_pace()
{
    // One clock serves both readings and the wait itself, so the difference comes out in that
    // clock's ticks even when a test has put in its own.
    const FramePacerClock *clock = s_pacer_clock ? s_pacer_clock : frame_pacer_host_clock();
    const uint64_t t0 = clock->counter();
    frame_pacer_wait_on(&s_frame.pacer, g_frame_period_ms, clock);
    const uint64_t spent = clock->counter() - t0;
    s_frame.pacer_wait += spent;
    g_frame_report_wait_ticks += spent;
    dynres_add_pacer_ticks(spent);
}

// The late input pass just before the present; false when the event drain refused.
bool late_input_pass(int32_t override1, int32_t override2)
{
    // The pads were already sampled once this frame; refreshing SDL's gamepad state here lets the
    // second sampling see what the player did during the pacing wait.
    SDL_GameControllerUpdate();
    if (psx_local_mouse_installed()) {
        SDL_Window *window = host_window_get();
        psx_local_mouse_begin(window, local_mouse_live(override1));
        // With the local mouse installed the events are really handled here, so a menu may open
        // and its loops have to run before the present. The other branch only pumps: SDL's key
        // state is refreshed while the events stay queued for the next frame's drain.
        if (!host_menus().drain_events())
            return false;
        host_menus().pause_service();
        host_input_open_loops();
        // Begun a second time because the drain and the loops above may have held the frame for a
        // long while in a menu.
        psx_local_mouse_begin(window, local_mouse_live(override1));
    } else {
        SDL_PumpEvents();
    }
    // Repeats the order of host_input_sample_pads: port 1, then the port 2 override, then the
    // held-pad environment setting. The frame's own override words are passed again, so an
    // injected pad is not replaced by the live one.
    sample_pad_into_sio(override1);
    apply_input_override_port2(override2);
    env_pad_hold_apply();
    latency_ring_restamp_input();
    return true;
}

void start_render_thread_once()
{
    if (s_frame.render_thread_tried)
        return;
    // Set before the attempt, so a start that fails is not repeated on each VBlank;
    // host_frame_reset allows another one.
    s_frame.render_thread_tried = true;
    const HostVideoState &v = host_video_state();
    gl_renderer_set_present_thread(v.present_thread, v.present_thread_slots);
    // The start call comes last in the condition, so it runs only with an active OpenGL context
    // and backend 1. Frame generation depends on its success.
    if (g_gl_active && gr_backend() == 1 && gl_renderer_render_thread_start(v.render_thread_frames)) {
        std::printf("velmorath: render thread on (OpenGL, %d frame(s) in flight)\n", v.render_thread_frames);
        if (v.frame_generation) {
            gl_renderer_set_frame_generation_method(v.frame_generation_method);
            gl_renderer_set_frame_generation(1);
            std::printf("velmorath: Smooth motion (frame generation) on (render thread, from surplus only)\n");
        }
    } else {
        std::printf("velmorath: render thread requested but not started (needs the OpenGL backend without netplay, "
                    "frame interpolation or a 24-bit display)\n");
        if (v.frame_generation)
            std::printf("velmorath: Smooth motion (frame generation) needs the render thread; off\n");
    }
    std::fflush(stdout);
}

void netplay_tail(const HostFrameResult &result)
{
    // The peers' barrier admission is start-up's netplay glue, which this build compiles out.
    const bool lobby = psx_return_to_lobby_requested() != 0;
    // Comes before the early return, so skipped and resimulated netplay frames flush too.
    psx_netplay_rb_flush_resume();
    if (result.skipped || lobby || psx_netplay_is_resimulating() || psx_netplay_rb_tip_holding())
        return;
    // A frame covered by the catch-up budget returns without the wall-clock wait, which lets this
    // peer gain time. On a 24-bit display the budget is left alone and the frame is paced as
    // usual.
    if (!gpu_display_is_depth24() && psx_netplay_catchup_budget() >= 1) {
        psx_netplay_catchup_consume_frame();
        return;
    }
    if (present_should_wall_pace())
        wall_pace();
    latency_ring_mark(1);
}

} // namespace

FramePacer *host_frame_pacer() { return &s_frame.pacer; }

uint64_t host_frame_pacer_wait_ticks() { return s_frame.pacer_wait; }

// Only the pointer is kept, so the clock must outlive its use here.
void host_frame_set_pacer_clock_for_test(const FramePacerClock *clock) { s_pacer_clock = clock; }

void host_frame_reset()
{
    s_frame = HostFrameState{{0}, 0, false};
    present_dispatch_reset();
    fast_forward_reset();
    present_ring_reset();
    smooth_60_reset();
}

// Each exit passes through end_body. Headless, fast-forward and netplay-throttled frames set
// skipped; a refused event drain ends the frame without presenting but leaves skipped at 0.
void sdl_vblank_present_body(HostFrameResult *result)
{
    *result = HostFrameResult{0, 0, -1};
    pad_sampling_new_frame();
    psx_scheduler_top_level_resume_clear();
    debug_server_set_fmv_quiet(mdec_recently_active(2));
    debug_server_wait_if_paused();
    debug_server_poll();
    // Never while a card transfer runs: the image would be written half-updated. The writer thread
    // takes a copy, so the frame never waits for the disk.
    if (!sio_card_protocol_active())
        memcard_queue_writeback();
    debug_server_record_frame();
    debug_server_check_watchpoints();
    // Both overrides are read once and handed to each later step, so the first sampling and the
    // late input pass of a frame work from the same words.
    const int32_t override1 = debug_server_get_input_override();
    const int32_t override2 = debug_server_get_input_override_port2();
    psx_local_mouse_begin(host_window_get(), local_mouse_live(override1));
    frame_report_tick();
    frame_telemetry_tick();
    overlay_autocapture_tick();
    if (const CodeProviderOps *provider = code_provider_active(); provider && provider->poll)
        provider->poll();

    // Has to precede the pad sampling below, which would otherwise run with the claims of the
    // previous frame.
    host_input_claim_buttons();
    if (!host_input_events_and_menus(override1)) {
        end_body(false, false);
        return;
    }
    result->netplay = psx_netplay_active() ? 1 : 0;
    result->input_override = override1;
    host_input_sample_pads(override1, override2);
    if (!g_headless || host_input_rumble_traced())
        update_controller_rumble();

    latency_ring_frame_begin();
    // Frames that netplay or the self-check runs again do not step the boost, as their VBlanks
    // were counted the first time.
    if (!psx_netplay_is_resimulating() && !psx_selfcheck_resim_active())
        cdrom_savestate_boost_vblank();
    HostFrameSpeed speed = {0, 0};
    load_turbo_and_audio_update(&speed);
    fast_forward_set_presentation((speed.turbo || speed.fmv_skip) ? 1 : 0);
    mod_frame_hooks_run();
    adaptive_display_aspect_tick();

    HostVideoState &v = host_video_state();
    // While ws_engaged is 1 the projection is left alone until the game has started; then the
    // state is cleared to 0 and -1 and the projection is worked out afresh. With other values it
    // is refreshed each frame.
    if (v.ws_engaged != 1) {
        refresh_widescreen_projection();
    } else if (fntrace_is_game_started()) {
        v.ws_engaged = 0;
        v.ws_projection_mode = -1;
        refresh_widescreen_projection();
    }

    // Headless frames leave here, after pads, audio and mod hooks have run but before wall_pace,
    // so this path does not hold them to real time.
    if (g_headless) {
        headless_present_image_ring_capture();
        result->skipped = 1;
        end_body(false, false);
        return;
    }
    refresh_host_display_cadence(0, 0);
    int32_t paced = 0;
    int32_t turbo_skip = 0;
    if (fast_forward_presentation_rules(&speed, &paced, &turbo_skip)) {
        result->skipped = 1;
        end_body(turbo_skip != 0, false);
        return;
    }
    if (netplay_present_throttles()) {
        result->skipped = 1;
        end_body(false, false);
        return;
    }
    // Netplay frames do not wait here: netplay_tail paces them after the present. A non-zero paced
    // means the fast-forward rules make the wait unnecessary.
    if (!psx_netplay_active() && !psx_selfcheck_resim_active()) {
        if (!paced && present_should_wall_pace())
            wall_pace();
        latency_ring_mark(1);
        // Placed after the wait so that the pads are read as near to the present as possible.
        // Locked self-check input is left out, since a fresh reading would replace the pads the
        // check relies on.
        if (v.low_latency_input && !psx_selfcheck_input_locked() && !late_input_pass(override1, override2)) {
            end_body(false, false);
            return;
        }
    }
    present_dispatch();
    end_body(false, true);
}

void sdl_vblank_present()
{
    sync_guest_cadence_to_video_standard();
    HostFrameResult result;
    sdl_vblank_present_body(&result);
    const HostVideoState &v = host_video_state();
    if (v.render_thread) {
        start_render_thread_once();
        if (v.frame_generation) {
            // With video_vsync 2 and a known maximum the highest refresh rate counts, otherwise
            // the current one. The guest rate is the inverse of its period: 20 ms gives 50 Hz, and
            // a period of 0 or less gives 0 instead of a division by zero.
            const double display_hz =
                (v.video_vsync == 2 && g_host_refresh_max_hz > 0.0) ? g_host_refresh_max_hz : g_host_refresh_hz;
            const double guest_hz = g_guest_frame_period_ms > 0.0 ? 1000.0 / g_guest_frame_period_ms : 0.0;
            gl_renderer_frame_gen_configure(display_hz, guest_hz);
        }
        // Reached after skipped frames too, and also when the one start attempt failed, because
        // the condition is the setting and not the thread's state.
        gl_renderer_render_thread_frame_boundary();
    }
    if (dynres_enabled() && g_gl_active)
        dynres_frame_sample();
    psx_selfcheck_flush_load();
    if (result.netplay == 1)
        netplay_tail(result);
}
