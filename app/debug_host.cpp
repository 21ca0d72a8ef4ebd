// debug_host: the window, host input and menu commands: the widescreen and display aspects, the window
// size, native-wide rendering, the developer toggle keys, the host pause stack, key and mouse events
// pushed into SDL's queue for the game window (they take the road real input takes at the next host
// frame), the shortcut menu, memory-card imports, the menu host's state and the scanline overlay.
// Emulator thread.
#include <cstdio>
#include <string>

#include "app/debug_families.h"
#include "geometry/gte.h"
#include "geometry/widescreen.h"
#include "host/debug_toggles.h"
#include "host/host_hooks.h"
#include "host/host_window.h"
#include "host/mod_present.h"
#include "input/dev_input.h"
#include "render/gl/gl_renderer.h"
#include "ui/menu_host.h"
#include "ui/pause_loops.h"
#include "ui/shortcut_menu_model.h"
#include "ui/shortcut_pages.h"

namespace {

// uint64_t is unsigned long on some platforms and unsigned long long on others, so the cast makes
// one %llu format right on both.
unsigned long long u(uint64_t v) { return static_cast<unsigned long long>(v); }

// A missing term becomes -1 and falls into the same refusal as zero or a negative, so a request
// lacking either term changes nothing.
void handle_ws_aspect(const DebugRequest &req)
{
    const int64_t num = debug_request_int_or(req, "num", -1), den = debug_request_int_or(req, "den", -1);
    // The upper bound is tested on the 64-bit values, because the casts to int32_t below would cut
    // a larger number down to a different one.
    if (num <= 0 || den <= 0 || num > 0x7FFFFFFF || den > 0x7FFFFFFF)
        return debug_reply_error(req, "need num>0 den>0 (4 3 = squash off)");
    gte_set_display_aspect(int32_t(num), int32_t(den));
    std::string s;
    debug_reply_append(s, ",\"num\":%lld,\"den\":%lld", static_cast<long long>(num), static_cast<long long>(den));
    debug_reply_object(req, s);
}

// The range test only guards the narrowing to int. It lets -1 (a missing term) and 0 through, so
// psx_debug_display_aspect has the last word on them, and its refusal gives the same error reply.
void handle_display_aspect(const DebugRequest &req)
{
    const int64_t num = debug_request_int_or(req, "num", -1), den = debug_request_int_or(req, "den", -1),
                  adaptive = debug_request_int_or(req, "adaptive", 0);
    const bool fits = num >= -1 && num <= 99 && den >= -1 && den <= 99;
    if (!fits || !psx_debug_display_aspect(int(num), int(den), adaptive != 0 ? 1 : 0))
        return debug_reply_error(req, "invalid display aspect (4:3 or wider, terms 1..99)");
    std::string s;
    debug_reply_append(s, ",\"num\":%lld,\"den\":%lld,\"adaptive\":%d", static_cast<long long>(num),
                       static_cast<long long>(den), adaptive != 0 ? 1 : 0);
    debug_reply_object(req, s);
}

// The range test comes first in the condition, so psx_debug_window_size is reached only with sizes
// in 64..16384. The reply repeats the size asked for; it does not measure the window.
void handle_window_size(const DebugRequest &req)
{
    const int64_t w = debug_request_int_or(req, "w", -1), h = debug_request_int_or(req, "h", -1);
    if (w < 64 || w > 16384 || h < 64 || h > 16384 || !psx_debug_window_size(int(w), int(h)))
        return debug_reply_error(req, "need a window and 64<=w,h<=16384");
    std::string s;
    debug_reply_append(s, ",\"w\":%lld,\"h\":%lld", static_cast<long long>(w), static_cast<long long>(h));
    debug_reply_object(req, s);
}

// Both settings are optional and independent. One that is missing, unreadable or negative is left
// as it is, so a request with neither is a plain query.
void handle_ws_nw(const DebugRequest &req)
{
    int64_t v = 0;
    if (debug_request_int(req, "on", &v) == kDebugArgOk && v >= 0)
        psx_ws_set_native_wide(v != 0 ? 1 : 0);
    if (debug_request_int(req, "projection_correction", &v) == kDebugArgOk && v >= 0)
        psx_mod_set_native_wide_projection_correction(v != 0 ? 1 : 0);
    // Everything reported is fetched after the setters have run, so the reply gives the state now
    // held and not an echo of the arguments.
    WidescreenDebugInfo info{};
    gpu_ws_get_debug(&info);
    uint64_t vertices = 0;
    const int32_t correction = gpu_ws_native_wide_projection_correction(&vertices);
    std::string s;
    debug_reply_append(
        s,
        ",\"native_wide\":%d,\"mode\":%d,\"nw_extra\":%d,\"projection_correction\":%d,\"projection_vertices\":%llu,"
        "\"nclip_rescues\":%llu,\"oversize_triangles\":%llu",
        psx_ws_get_native_wide(), info.mode, info.nw_extra, correction, u(vertices),
        u(gpu_ws_native_wide_nclip_rescues()), u(gl_renderer_wide_triangle_recovery_count()));
    debug_reply_object(req, s);
}

void handle_debug_key(const DebugRequest &req)
{
    int64_t key = -1;
    char text[256] = {};
    int ran = 0;
    if (debug_request_int(req, "key", &key) == kDebugArgOk) {
        // The host's codes: '0'..'9' for the digits, 98..100 for F10..F12.
        if (key >= 0 && key <= 9)
            ran = psx_debug_toggle_key(int('0' + key), text, sizeof text);
        else if (key >= 110 && key <= 112)
            ran = psx_debug_toggle_key(int(98 + (key - 110)), text, sizeof text);
    }
    // Text left behind by a key that did not run is dropped, so a failed reply carries an empty
    // state.
    if (!ran)
        text[0] = 0;
    // The forced terminator keeps debug_json_quote inside the buffer however much the toggle
    // wrote.
    text[sizeof text - 1] = 0;
    std::string line = "{\"id\":" + std::to_string(debug_request_id(req)) + (ran ? ",\"ok\":true" : ",\"ok\":false");
    line += ",\"state\":" + debug_json_quote(text) + "}";
    debug_server_send_line(line);
}

// 1 pushes a pause, 0 pops one, and any other value or none only reports. Only a refused push
// makes ok false; a pop reports true whatever it did, so a client should watch depth to see its
// effect.
void handle_host_pause(const DebugRequest &req)
{
    const int64_t on = debug_request_int_or(req, "on", -1);
    bool ok = true;
    if (on == 0)
        psx_host_pause_pop();
    else if (on == 1)
        ok = psx_host_pause_push("debug") != 0;
    // loop_turns > 0: answered from inside the host pause loop, so the guest is held.
    std::string line;
    debug_reply_append(line, "{\"id\":%d,\"ok\":%s,\"depth\":%d,\"loop_turns\":%u}", debug_request_id(req),
                       ok ? "true" : "false", psx_host_pause_depth(), host_pause_loop_turns());
    debug_server_send_line(line);
}

// With "down" given, a single edge is sent, so the client must send the release itself. Without it
// the key is pressed and released in one request.
void handle_host_key(const DebugRequest &req)
{
    std::string name;
    if (debug_request_text(req, "name", &name, 63) != kDebugArgOk)
        name.clear();
    int64_t down = -1;
    const bool one = debug_request_int(req, "down", &down) == kDebugArgOk && down >= 0;
    bool ok = !name.empty();
    if (ok && one)
        ok = psx_debug_push_host_key(name.c_str(), down != 0 ? 1 : 0) != 0;
    else if (ok)
        ok = psx_debug_push_host_key(name.c_str(), 1) != 0 && psx_debug_push_host_key(name.c_str(), 0) != 0;
    std::string line;
    debug_reply_append(line, "{\"id\":%d,\"ok\":%s}", debug_request_id(req), ok ? "true" : "false");
    debug_server_send_line(line);
}

// Absent values count as 0. Anything out of range is refused before the casts to int32_t, and no
// event is pushed.
void handle_host_mouse(const DebugRequest &req)
{
    const int64_t x = debug_request_int_or(req, "x", 0), y = debug_request_int_or(req, "y", 0),
                  wheel = debug_request_int_or(req, "wheel", 0);
    const bool fits = x >= -65536 && x <= 65536 && y >= -65536 && y <= 65536 && wheel >= -1024 && wheel <= 1024;
    const bool ok = fits && psx_debug_push_host_mouse(int32_t(x), int32_t(y), int32_t(wheel)) != 0;
    std::string line;
    debug_reply_append(line, "{\"id\":%d,\"ok\":%s}", debug_request_id(req), ok ? "true" : "false");
    debug_server_send_line(line);
}

// "open" takes precedence over "page": only when open is neither 0 nor 1 does a page of 0 or more
// select action 2. With neither given the action stays 3. The reply's page is read after the call.
void handle_shortcut_menu(const DebugRequest &req)
{
    const int64_t open = debug_request_int_or(req, "open", -1), page = debug_request_int_or(req, "page", -1);
    int action = 3;
    if (open == 0)
        action = 0;
    else if (open == 1)
        action = 1;
    else if (page >= 0)
        action = 2;
    // Large pages are capped before narrowing: 70000 is passed as 32767.
    const int is_open = psx_debug_shortcut_menu(action, page > 0x7FFF ? 0x7FFF : int(page));
    std::string s;
    debug_reply_append(s, ",\"open\":%d,\"page\":%d", is_open ? 1 : 0, psx_shortcut_menu_page());
    debug_reply_object(req, s);
}

// psx_debug_menu_host_json writes bare fields, so the comma that debug_reply_object's field text
// starts with is added here. A length of 768 or more is refused, since cut-off text would make
// broken JSON.
void handle_menu_host(const DebugRequest &req)
{
    char body[768] = {};
    const int n = psx_debug_menu_host_json(body, sizeof body);
    if (n <= 0 || size_t(n) >= sizeof body)
        return debug_reply_error(req, "menu host state does not fit");
    debug_reply_object(req, std::string(",") + body);
}

// Current values are read first because the setter takes both at once: a missing or negative "on"
// keeps the switch, and a pct outside 0..100 keeps the strength.
void handle_scanline(const DebugRequest &req)
{
    const int64_t on = debug_request_int_or(req, "on", -1), pct = debug_request_int_or(req, "pct", -1);
    float strength = 0.0f;
    const int was = psx_video_get_scanlines(&strength);
    const int want = on < 0 ? was : (on != 0 ? 1 : 0);
    const float new_strength = pct >= 0 && pct <= 100 ? float(pct) / 100.0f : strength;
    psx_video_set_scanlines(want, new_strength);
    float now = 0.0f;
    const int is_on = psx_video_get_scanlines(&now);
    std::string s;
    // Adding 0.5 rounds to the nearest percent: 37 is stored as about 0.37, and 37.5 truncates
    // back to 37 even if the float fell slightly short.
    debug_reply_append(s, ",\"scanlines\":%d,\"strength_pct\":%d", is_on ? 1 : 0, int(now * 100.0f + 0.5f));
    debug_reply_object(req, s);
}

// Each row ties the name a client sends to its handler; a handler without a row here cannot be
// reached through this family.
const DebugCommand kCommands[] = {
    {"ws_aspect", handle_ws_aspect},       {"display_aspect", handle_display_aspect},
    {"window_size", handle_window_size},   {"ws_nw", handle_ws_nw},
    {"debug_key", handle_debug_key},       {"host_pause", handle_host_pause},
    {"host_key", handle_host_key},         {"shortcut_menu", handle_shortcut_menu},
    {"menu_host", handle_menu_host},       {"host_mouse", handle_host_mouse},
    {"scanline", handle_scanline},
};

// The count is worked out from the array, so a new row needs no second edit.
const DebugCommandFamily kFamily = {"window, host input and menus", kCommands,
                                    uint32_t(sizeof kCommands / sizeof kCommands[0])};

} // namespace

// The table has static storage, so the pointer stays valid for the whole run and the caller must
// not free it.
const DebugCommandFamily *debug_host_family() { return &kFamily; }
