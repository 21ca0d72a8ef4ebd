// host_events: the event drain, the host keymap's actions and the gamepad hotkey codes. Auto-repeated
// keys act only for the volume and the CD reinsert, so a held key never flips a setting twice.
#include "ui/host_events.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "debug/debug_server.h"
#include "devices/cdrom/cdrom.h"
#include "host/debug_shots.h"
#include "host/debug_toggles.h"
#include "host/fast_forward.h"
#include "host/frame_telemetry.h"
#include "host/host_hooks.h"
#include "host/host_input.h"
#include "host/host_video.h"
#include "host/host_window.h"
#include "host/mod_present.h"
#include "input/dev_input.h"
#include "input/host_keymap.h"
#include "input/input_config.h"
#include "input/local_mouse.h"
#include "input/pad_sampling.h"
#include "render/gl/gl_renderer.h"
#include "snapshots/netplay.h"
#include "snapshots/rewind.h"
#include "snapshots/savestate.h"
#include "ui/host_ui.h"
#include "ui/pause_loops.h"
#include "ui/shortcut_pages.h"
#include "ui/ui_hooks.h"

namespace {

constexpr int kBackButton = 4;
// Both comparisons against this are strict, so a reading of exactly 16000 does not count as held.
// That is a little under half of an SDL axis's range of -32768 to 32767.
constexpr int kAxisThreshold = 16000;
constexpr int kButtonsKnown = SDL_CONTROLLER_BUTTON_MAX; // SDL2 has no buttons 21..25

struct EventState {
    uint32_t direct_allowed; // bit per action a mod allows as a single button
};

EventState &st()
{
    static EventState s = {0};
    return s;
}

bool injected_pad(uint16_t *word, uint8_t sticks[4], uint8_t *lt, uint8_t *rt)
{
    // hotkey_shortcut_down passes null for every output because it needs only the yes or no;
    // axis_value asks again for the readings.
    return debug_server_get_host_pad(word, sticks, lt, rt) != 0;
}

bool button_held(bool injected, int b)
{
    // On a real gamepad a number outside SDL's range counts as not held, so a mask code naming
    // such a button can never match there. An injected pad skips this test, and its higher bits go
    // straight to the lookup.
    if (!injected && (b < 0 || b >= kButtonsKnown))
        return false;
    return p1_host_button_down(nullptr, b);
}

// The live axis value, or whether it can be read at all (injected pads have axes 0..5 only).
bool axis_value(bool injected, int axis, int *value)
{
    if (injected) {
        // Sticks start centred: 0x80 becomes 128 * 256 - 32768 = 0, so an axis that is not filled
        // in cannot trip the threshold.
        uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80}, lt = 0, rt = 0;
        injected_pad(nullptr, sticks, &lt, &rt);
        // Injected bytes are widened to SDL's scale so that one threshold serves both sources. A
        // stick byte counts as pushed from 191 up (16128) or from 65 down (-16128); a trigger byte
        // counts from 126 up (126 * 128 = 16128).
        if (axis > 5)
            return false;
        *value = axis < 4 ? int(sticks[axis]) * 256 - 32768 : (axis == 4 ? lt : rt) * 128;
        return true;
    }
    SDL_GameController *gc = input_players()[0].gamepad;
    if (!gc || axis >= SDL_CONTROLLER_AXIS_MAX)
        return false;
    *value = SDL_GameControllerGetAxis(gc, SDL_GameControllerAxis(axis));
    return true;
}

bool action_direct(int action)
{
    // The range is tested before the shift, because shifting by a negative or oversized count is
    // undefined.
    if (action < 0 || action > 3 || !((st().direct_allowed >> action) & 1u))
        return false;
    // Rewind keeps its permission bit while it is off or blocked, but the bit has no effect until
    // both conditions clear.
    return action != 0 || (host_input_rewind_enabled() && !psx_rewind_title_blocked());
}

void volume_step(int delta) { host_volume_adjust(delta); }

void fullscreen_toggle()
{
    // Any fullscreen mode goes back to windowed. From a window the configured mode is used, and
    // mode 1 stands in when the configured mode is itself windowed: a setting of 2 gives 2, a
    // setting of 0 gives 1.
    PsxWindowFullscreen *fs = host_window_fullscreen();
    int target = host_video_state().fullscreen;
    if (fs->mode != 0)
        target = 0;
    else if (target == 0)
        target = 1;
    if (psx_window_fullscreen_set(host_window_get(), fs, target) != 0) {
        ui_notice("Fullscreen change failed", 1500);
        return;
    }
    ui_notice(target != 0 ? "Fullscreen" : "Windowed", 1500);
}

void cd_reinsert()
{
    std::printf("[DEBUG] Forzando reinserci\xC3\xB3n de CD...\n");
    std::fflush(stdout);
    debug_force_cd_reinsert();
    ui_notice("CD reinsert", 1500);
}

// A mark holds until the debug server's capture_mark command releases it; a second key press
// leaves the first mark as it is and says so.
void capture_mark_key()
{
    const bool taken = debug_capture_mark() != 0;
    uint32_t frame = 0;
    // The frame is read back from the held mark, so a second press reports where the first mark
    // was made and not the present frame.
    debug_capture_marked(&frame);
    const char *text = taken ? "Capture marked (debug rings frozen)" : "Capture mark already held (debug rings frozen)";
    std::printf("velmorath: %s at frame %u; the debug server's capture_mark release lets them record again\n", text,
                frame);
    std::fflush(stdout);
    ui_notice(text, 2000);
}

// KMOD_CTRL covers the left and the right key, so either one passes. Further modifiers such as
// Shift do not prevent the match.
bool ctrl_c(const SDL_Keysym &k) { return k.sym == SDLK_c && (k.mod & KMOD_CTRL); }

bool matches(int action, const SDL_Keysym &k)
{
    return host_keymap_match_event(action, k.sym, k.scancode, k.mod) != 0;
}

// One key press; false when the frame must stop (a netplay exit, never in this build).
bool key_down(const SDL_Event &e)
{
    const SDL_Keysym &k = e.key.keysym;
    if (k.sym == SDLK_ESCAPE && psx_netplay_active())
        return false;
    // Debug toggles get the first look at a fresh press without Ctrl, Alt or GUI. A key they take
    // never reaches the keymap below; Shift does not keep a key from them.
    if (!e.key.repeat && !(k.mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) && debug_toggle_key_event(&e))
        return true;
    if (e.key.repeat) {
        if (ctrl_c(k))
            cd_reinsert();
        else if (matches(kHostKeyVolumeUp, k))
            volume_step(5);
        else if (matches(kHostKeyVolumeDown, k))
            volume_step(-5);
        return true;
    }
    // The order of this chain is the priority when two actions match the same key: only the first
    // match runs. Ctrl+C comes after the three menu keys here, though it is tested first for
    // repeats.
    if (matches(kHostKeyRewind, k)) {
        psx_local_mouse_reset();
        psx_rewind_toggle();
    } else if (matches(kHostKeySaveStateMenu, k)) {
        psx_local_mouse_reset();
        psx_local_mouse_reset();
        if (!psx_rewind_is_open())
            savestate_menu_toggle(k.sym);
    } else if (matches(kHostKeyShortcutMenu, k)) {
        shortcut_menu_toggle(k.sym);
    } else if (ctrl_c(k)) {
        cd_reinsert();
    } else if (matches(kHostKeyTurboToggle, k)) {
        fast_forward_toggle_flip();
    } else if (matches(kHostKeyCaptureMark, k)) {
        capture_mark_key();
    } else if (matches(kHostKeyDisplayPerf, k)) {
        fps_telemetry_toggle();
    } else if (matches(kHostKeyScanlines, k)) {
        // The strength read here is handed back to the setter, so the key changes only whether
        // scanlines show.
        float strength = 0.5f;
        const int on = psx_video_get_scanlines(&strength) ? 0 : 1;
        psx_video_set_scanlines(on, strength);
        char text[48];
        std::snprintf(text, sizeof text, "Scanlines %s", on ? "on" : "off");
        ui_notice(text, 1200);
    } else if (matches(kHostKeyVolumeUp, k)) {
        volume_step(5);
    } else if (matches(kHostKeyVolumeDown, k)) {
        volume_step(-5);
    } else if (matches(kHostKeyFullscreen, k)) {
        fullscreen_toggle();
    }
    return true;
}

bool a_menu_is_open()
{
    return savestate_menu_is_open() || psx_rewind_is_open() || shortcut_menu_shared()->open;
}

void gamepad_removed(const SDL_ControllerDeviceEvent &d)
{
    PlayerInput *players = input_players();
    // In a removal event SDL gives the joystick's instance id, so it can be compared with the ids
    // the players hold. Pads that no player uses are ignored.
    if (d.which != players[0].instance_id && d.which != players[1].instance_id)
        return;
    // Both players are closed even when only one lost its pad, so that refresh_player_devices
    // starts from two empty places.
    close_player(players[0]);
    close_player(players[1]);
    refresh_player_devices();
}

} // namespace

bool drain_host_events()
{
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (e.type == SDL_WINDOWEVENT &&
            (e.window.event == SDL_WINDOWEVENT_SHOWN || e.window.event == SDL_WINDOWEVENT_EXPOSED ||
             e.window.event == SDL_WINDOWEVENT_RESTORED || e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED))
            gl_renderer_invalidate_present();
        // The local mouse and then the input sink see each event before the host does. What either
        // takes skips the whole switch, including the hotkeys, the pad queues and the window
        // close; the sink never sees what the mouse took.
        if (psx_local_mouse_event(&e) || psx_host_input_sink_dispatch(&e))
            continue;
        switch (e.type) {
        case SDL_CONTROLLERDEVICEADDED:
            refresh_player_devices();
            break;
        case SDL_CONTROLLERDEVICEREMOVED:
            gamepad_removed(e.cdevice);
            break;
        case SDL_QUIT:
            // The ordered end does not return while the guest runs; the frame stops either way.
            if (!psx_netplay_active())
                psx_host_request_quit("sdl_window_close", 0);
            return false;
        case SDL_CONTROLLERBUTTONDOWN:
            pad_sampling_queue_button(e.cbutton.which, e.cbutton.button);
            break;
        case SDL_KEYDOWN:
            // Queued before key_down runs, so a key bound to a host action is queued for the pads
            // as well. Auto-repeats are left out, so a held key is queued once.
            if (!e.key.repeat)
                pad_sampling_queue_key(e.key.keysym.scancode);
            if (!key_down(e))
                return false;
            // A key that opened a menu leaves the keys typed after it to that menu's loop, which
            // runs in this frame: drained here they would reach the game instead (a slow frame
            // holds several keys).
            if (a_menu_is_open())
                return true;
            break;
        default:
            break;
        }
    }
    return true;
}

int hotkey_shortcut_down(int action, int32_t code)
{
    const bool injected = injected_pad(nullptr, nullptr, nullptr, nullptr);
    if (code <= 0 || (!injected && !input_players()[0].gamepad))
        return 0;
    const bool direct = action_direct(action);
    if (code < 1000) {
        // Every code below 1000 needs Back held, even when the action is direct; codes 112 to 999
        // match nothing.
        if (code >= 112 || !button_held(injected, kBackButton))
            return 0;
        if (code <= 99)
            return button_held(injected, code - 1) ? 1 : 0;
        // Two codes share each axis: 102 and 103 both give axis 1, where 102 asks for below -16000
        // and 103 for above 16000.
        int v = 0;
        if (!axis_value(injected, (code - 100) / 2, &v))
            return 0;
        return ((code & 1) ? v > kAxisThreshold : v < -kAxisThreshold) ? 1 : 0;
    }
    const uint32_t mask = uint32_t(code - 1000);
    if (mask == 0)
        return 0;
    // mask & (mask - 1) is zero only when one bit is set. Code 1008 gives mask 8, button 3 alone,
    // which needs Back unless direct; code 1048 gives mask 48, buttons 4 and 5, which needs just
    // those two.
    if (!direct && (mask & (mask - 1)) == 0 && !button_held(injected, kBackButton))
        return 0;
    // Bits 0 to 30 are enough: a positive int32_t less 1000 can never set bit 31.
    for (int b = 0; b < 31; ++b) {
        if (((mask >> b) & 1u) && !button_held(injected, b))
            return 0;
    }
    return 1;
}

int psx_mod_allow_direct_shortcut(uint32_t action)
{
    if (action > 3)
        return 0;
    // Permissions add up: allowing one action leaves the others as they were, and only a clear or
    // a reset takes them away.
    st().direct_allowed |= 1u << action;
    return 1;
}

uint32_t psx_direct_shortcut_allowed() { return st().direct_allowed; }

void psx_mod_clear_direct_shortcuts() { st().direct_allowed = 0; }

void psx_mod_set_rewind_blocked(int blocked) { psx_rewind_set_title_blocked(blocked); }

void psx_mod_set_savestate_blocked(int blocked) { savestate_set_title_blocked(blocked); }

void fps_telemetry_toggle()
{
    const int on = fps_readout_on() ? 0 : 1;
    fps_readout_set(on);
    if (!on) {
        host_osd_set_status(nullptr);
        ui_notice("FPS readout off", 1500);
    } else {
        ui_notice("FPS readout on", 1500);
    }
}

int fps_telemetry_enabled() { return fps_readout_on(); }

void host_events_fps_rebase() { fps_readout_rebase(); }

void host_events_reset()
{
    st() = EventState{0};
    debug_toggles_reset();
}
