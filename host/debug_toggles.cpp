// debug_toggles: the developer toggle keys and their status line.
#include "host/debug_toggles.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "host/dynres.h"
#include "host/host_menus.h"
#include "host/host_video.h"
#include "host/mod_present.h"
#include "input/keybinds.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"

namespace {

// Turns a toggle key into a change of a live rendering setting plus a one-line report. A key press
// from the event loop or a key number from the debug server ends in debug_toggle_key, which runs
// one action and lets it write its report into a local buffer of kTextMax bytes. That text then
// goes to the on-screen display, to stdout and, when asked for, to the caller. The actions work on
// the display values in host_video_state() and on the renderer's own state; only the environment
// switch and the last chosen scale are kept here.
constexpr size_t kTextMax = 256;
constexpr const char *kFilterNames[4] = {"nearest", "bilinear", "stable world", "xbr"};
constexpr const char *kSeamNames[3] = {"off", "fine (1 output px)", "wide (0.5 native px)"};
constexpr const char *kSeamShort[3] = {"off", "fine", "wide"};

struct ToggleState {
    int32_t on;         // PSX_DEBUG_TOGGLES: -1 not read yet
    int32_t last_scale; // scale last chosen by key 1, 0 none
};

ToggleState s = {-1, 0};

const char *on_off(int v) { return v ? "on" : "off"; }

// The scale in the display settings. Nothing here writes it, so key_scale tracks its own choice in
// last_scale.
int32_t current_scale() { return host_video_state().video_scale; }

void key_scale(char *t)
{
    // The ceiling bounds the steps; at 1 or below there is nothing to step through, so the key
    // only reports the current scale.
    const int32_t ceiling = gl_renderer_dynamic_resolution_ceiling();
    if (ceiling <= 1) {
        std::snprintf(t, kTextMax, "Scale: fixed at %dx (no live steps)", current_scale());
        return;
    }
    // Stepping starts from the last choice made here, falling back to the configured scale. With
    // scale 1 and a ceiling of 6, presses give 2, 4, 6 and then 1.
    const int32_t from = s.last_scale > 0 ? s.last_scale : current_scale();
    int32_t next;
    if (from <= 1)
        next = 2;
    else if (from < 4)
        next = 4;
    else if (from < ceiling)
        next = ceiling;
    else
        next = 1;
    if (next > ceiling)
        next = ceiling;
    dynres_set_enabled(0);
    gl_renderer_request_internal_scale(next);
    s.last_scale = next;
    std::snprintf(t, kTextMax, "Scale: %dx%s (dynres off)", next,
                  next == ceiling ? " = Match display" : (next == 1 ? " Native" : ""));
}

void key_dynres(char *t)
{
    // Forgetting the chosen scale makes the next press of key 1 start from the configured scale
    // again.
    s.last_scale = 0;
    if (dynres_enabled()) {
        dynres_set_enabled(0);
    } else {
        // Setup runs before the switch-on, and a ceiling below 2 leaves dynamic resolution off
        // because there is no range to move in.
        dynres_setup();
        dynres_set_enabled(gl_renderer_dynamic_resolution_ceiling() >= 2 ? 1 : 0);
    }
    // The state is read back rather than assumed, so the setting and the report both show a
    // switch-on that did not happen as off.
    host_video_state().video_dynres = dynres_enabled();
    std::snprintf(t, kTextMax, "Dynamic resolution: %s", on_off(dynres_enabled()));
}

void key_widescreen(char *t)
{
    const HostVideoState &v = host_video_state();
    // Only an exact 4:3 setting leads to 16:9; any other ratio, 21:9 for example, goes to 4:3.
    if (v.video_aspect_num == 4 && v.video_aspect_den == 3) {
        psx_ws_set_native_wide(1);
        refresh_widescreen_projection();
        const int ok = psx_debug_display_aspect(16, 9, 0);
        std::snprintf(t, kTextMax, "Widescreen: %s%s", "16:9 native-wide (engine only)", ok ? "" : " [refused]");
        return;
    }
    const int ok = psx_debug_display_aspect(4, 3, 0);
    std::snprintf(t, kTextMax, "Widescreen: %s%s", "off (4:3)", ok ? "" : " [refused]");
}

// Frame generation runs only on the render thread: switched on without it, it is inert, and says so.
void key_frame_generation(char *t)
{
    // The renderer's state decides the direction, and the result is then copied into the display
    // settings.
    const int32_t on = gl_renderer_frame_generation() ? 0 : 1;
    gl_renderer_set_frame_generation(on);
    host_video_state().frame_generation = on;
    std::snprintf(t, kTextMax, "Frame generation: %s%s", on ? "on" : "off",
                  on && !gl_renderer_render_thread_active() ? " (inert: render thread off)" : "");
}

void key_texture_filter(char *t)
{
    // The software renderer only knows on and off, so the display value holds the filter chosen.
    HostVideoState &v = host_video_state();
    // A stored value outside 0..3 counts as 0, so the next press gives bilinear; from 3 the cycle
    // wraps to nearest. The clamp also keeps the name lookup inside its array.
    const int32_t cur = (v.video_texfilter >= 0 && v.video_texfilter < 4) ? v.video_texfilter : 0;
    const int32_t next = (cur + 1) % 4;
    gr_set_texture_filter(next);
    v.video_texfilter = next;
    std::snprintf(t, kTextMax, "Texture filter: %s", kFilterNames[next]);
}

void key_wide_mirror(char *t)
{
    // The renderer holds the mode (start-up sets it from game.toml), so the key flips what is in force.
    const int32_t fast = gl_renderer_set_wide_fast(gl_renderer_get_wide_fast() ? 0 : 1);
    std::snprintf(t, kTextMax, "Native-wide mirror: %s", fast ? "centre splice (fast)" : "full mirror");
}

// Flips one display value, hands it to its setter and reports it.
void flip(int32_t &value, void (*apply)(int), const char *what, char *t)
{
    // value refers to the display setting itself, so it is updated in place before the setter
    // runs. Any non-zero value counts as on and becomes 0.
    value = value ? 0 : 1;
    apply(value);
    std::snprintf(t, kTextMax, "%s: %s", what, on_off(value));
}

// Reads settings and renderer state without changing either. Frame generation has three outcomes,
// since it can be switched on while no render thread is there to run it.
void status_line(char *t)
{
    const HostVideoState &v = host_video_state();
    const char *fg = !gl_renderer_frame_generation()        ? "off"
                     : gl_renderer_render_thread_active() ? "on"
                                                          : "on(inert:no render thread)";
    // Seam and filter index name arrays, so values out of range are shown as entry 0.
    const int32_t seam = (v.video_pgxp_seam >= 0 && v.video_pgxp_seam <= 2) ? v.video_pgxp_seam : 0;
    const int32_t filter = v.video_texfilter;
    std::snprintf(t, kTextMax,
                  "scale %dx/%dx dynres %s ws %d:%d%s fg %s tex %s mirror %s geom %s persp %s | depth %s colour %s "
                  "seam %s cpu %s",
                  current_scale(), gl_renderer_dynamic_resolution_ceiling(), on_off(dynres_enabled()),
                  v.video_aspect_num, v.video_aspect_den, v.ws_native_wide ? " nw" : " squash", fg,
                  kFilterNames[(filter >= 0 && filter < 4) ? filter : 0], gl_renderer_get_wide_fast() ? "splice" : "full",
                  on_off(v.video_geometry_correction), on_off(v.video_perspective_texturing),
                  on_off(v.video_pgxp_depth_buffer), on_off(v.video_pgxp_color_correction), kSeamShort[seam],
                  on_off(v.video_pgxp_cpu_mode));
}

// These four give flip the plain void(int) function pointer it takes.
void set_texture_correction(int on) { gpu_texture_correction_set(on); }
void set_pgxp_cpu_mode(int on) { pgxp_set_cpu_mode(on); }
void set_pgxp_depth(int on) { gl_renderer_set_pgxp_depth(on); }
void set_pgxp_color(int on) { gl_renderer_set_pgxp_color(on); }

bool is_toggle_key(int key)
{
    // SDL's key codes for the digit row equal their ASCII characters. Keypad digits have other
    // codes and do not match.
    return (key >= '0' && key <= '9') || key == SDLK_F10 || key == SDLK_F11 || key == SDLK_F12;
}

} // namespace

int debug_toggles_on()
{
    if (s.on < 0) {
        const char *v = std::getenv("PSX_DEBUG_TOGGLES");
        // Only a leading 0 turns the keys off: an unset variable, an empty one or "off" leaves
        // them on. The answer is cached until debug_toggles_reset.
        s.on = (v && v[0] == '0') ? 0 : 1;
    }
    return s.on;
}

int debug_toggle_key(int key, char *buffer, size_t size)
{
    // The environment switch is not tested here but in debug_toggle_key_event, so debug server
    // calls work even with the keys turned off.
    if (!is_toggle_key(key))
        return 0;
    HostVideoState &v = host_video_state();
    char t[kTextMax] = {0};
    switch (key) {
    case '0':
        status_line(t);
        break;
    case '1':
        key_scale(t);
        break;
    case '2':
        key_dynres(t);
        break;
    case '3':
        key_widescreen(t);
        break;
    case '4':
        key_frame_generation(t);
        break;
    case '5':
        key_texture_filter(t);
        break;
    case '6':
        key_wide_mirror(t);
        break;
    case '7':
        flip(v.video_geometry_correction, gte_geometry_correction_set, "Geometry correction (sub-pixel)", t);
        break;
    case '8':
        flip(v.video_perspective_texturing, set_texture_correction, "Perspective texturing", t);
        break;
    case '9':
        flip(v.video_pgxp_depth_buffer, set_pgxp_depth, "PGXP depth buffer", t);
        break;
    case SDLK_F10:
        flip(v.video_pgxp_color_correction, set_pgxp_color, "PGXP perspective colour", t);
        break;
    case SDLK_F11:
        // Cycles 0, 1, 2 and back to 0; a value out of range also restarts at 0, which keeps the
        // name lookup valid.
        v.video_pgxp_seam = (v.video_pgxp_seam >= 0 && v.video_pgxp_seam < 2) ? v.video_pgxp_seam + 1 : 0;
        gl_renderer_set_pgxp_seam(v.video_pgxp_seam);
        std::snprintf(t, sizeof t, "PGXP seam expansion: %s", kSeamNames[v.video_pgxp_seam]);
        break;
    // is_toggle_key has already rejected other keys, so F12 is the one left. A key added there
    // needs its own case here, or it would flip the CPU mode.
    default: // F12
        flip(v.video_pgxp_cpu_mode, set_pgxp_cpu_mode, "PGXP CPU mode", t);
        break;
    }
    host_menus().osd_push(t, key == '0' ? 5000 : 2500);
    std::printf("velmorath: toggle %s: %s\n", SDL_GetKeyName(key), t);
    // Flushed so the line shows at once even when stdout is a pipe or a file.
    std::fflush(stdout);
    if (buffer && size > 0)
        std::snprintf(buffer, size, "%s", t);
    return 1;
}

int psx_debug_toggle_key(int key, char *buffer, size_t size)
{
    if (key >= 48 && key <= 57)
        return debug_toggle_key(key, buffer, size);
    // SDL numbers F10 to F12 consecutively, so 99 becomes SDLK_F10 + 1, which is F11.
    if (key >= 98 && key <= 100)
        return debug_toggle_key(SDLK_F10 + (key - 98), buffer, size);
    return 0;
}

int debug_toggle_key_event(const SDL_Event *event)
{
    // Repeats are dropped because a held key would otherwise keep flipping its setting.
    if (!event || event->type != SDL_KEYDOWN || event->key.repeat || !debug_toggles_on())
        return 0;
    const SDL_Keysym &k = event->key.keysym;
    // Caps Lock and Num Lock are not in this mask, so they do not block the toggles.
    if (k.mod & (KMOD_CTRL | KMOD_ALT | KMOD_SHIFT | KMOD_GUI))
        return 0;
    if (!is_toggle_key(k.sym))
        return 0;
    // A key a player plays with is never also a developer switch.
    for (int player = 1; player <= kKeybindPlayers; ++player) {
        // Bindings are looked up by scancode, the physical key, while the toggle itself is chosen
        // by key symbol.
        if (psx_keybinds_key_bound(player, uint32_t(k.scancode)))
            return 0;
    }
    return debug_toggle_key(k.sym, nullptr, 0);
}

// The rendering settings already changed by the keys stay as they are.
void debug_toggles_reset() { s = ToggleState{-1, 0}; }
