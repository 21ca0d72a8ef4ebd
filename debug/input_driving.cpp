// input_driving: the debug client as the game's controllers: held pad words on ports 1 and 2, presses
// for a number of host frames, stick, trigger, pad-type and connected overrides, a stand-in for the
// host gamepad (the host layer), a scripted route of pad words, and the turbo switch. Owns the
// override state; the host frame and the pad sampling ask the getters once per host frame and apply
// what they return themselves. Emulator thread (commands and getters alike).
#include "debug/debug_commands.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Room for the route is fixed inside the state, so appending never allocates. Step 4097 is refused
// with an error instead of overwriting what follows the array.
constexpr uint32_t kRouteCap = 4096;

// Steps come from input_route_append, which refuses a frame count below 1. The count may be as
// large as UINT32_MAX here, but it is cut to INT32_MAX when the step is loaded into
// route_remaining, which is signed.
struct RouteStep {
    uint32_t frames;  // host frames the step lasts, at least 1
    uint16_t buttons; // port-1 pad word
};

// Pad words are kept in int32_t so that -1 can mean no override: a 16-bit word is 0 to 65535 and
// never negative. The commands write these fields. The getters read them, and the two word getters
// also count them down.
struct InputState {
    int32_t override_p1;          // held port-1 word, -1 none
    int32_t frames_p1;            // host frames it still stays; 0 or less: until cleared
    int32_t axis_valid;           // the port-1 stick override holds
    uint8_t axes[4];              // lx, ly, rx, ry
    int32_t pad_type;             // -1 automatic, 0, 1 or 2
    int32_t connected[2];         // -1 automatic, 0 unplugged, 1 plugged
    int32_t override_p2;          // held port-2 word, -1 none
    int32_t frames_p2;
    int32_t trigger_valid;        // the trigger override holds
    int32_t trigger_lt, trigger_rt;
    uint8_t host_layer;           // the client stands in for the host gamepad
    uint16_t host_buttons;
    uint8_t host_axes[4];
    uint8_t host_lt, host_rt;
    RouteStep route[kRouteCap];
    uint32_t route_count;
    uint8_t route_active;
    uint32_t route_index;         // step now playing
    int32_t route_remaining;      // host frames left in it
    uint64_t route_start_frame;   // frame count at which the route begins; 0 at once
    int32_t turbo;
};

// The initialiser is positional, so a field added to or moved within InputState needs the same
// change here. Resting values are -1 for automatic or none, 128 for a stick axis and 0xFFFF for
// the host pad word.
InputState s = {-1, 0, 0, {128, 128, 128, 128}, -1, {-1, -1}, -1, 0, 0, 0, 0, 0, 0xFFFF, {128, 128, 128, 128},
                0, 0, {}, 0, 0, 0, 0, 0, 0};

// Negative means the argument was not given and yields def, while large values saturate. With def
// 128, -1 gives 128, 77 gives 77 and 300 gives 255.
uint8_t axis_byte(int64_t v, uint8_t def) { return v < 0 ? def : v > 255 ? 255 : uint8_t(v); }

// Stops the route but keeps its recorded steps, because route_count is left alone:
// input_route_start can play the same route again after a clear.
void clear_port1()
{
    s.route_active = 0;
    s.route_index = 0;
    s.route_remaining = 0;
    s.override_p1 = -1;
    s.frames_p1 = 0;
    s.axis_valid = 0;
    s.pad_type = -1;
    s.connected[0] = -1;
    std::memset(s.axes, 128, sizeof s.axes);
    s.host_layer = 0;
    s.host_buttons = 0xFFFF;
    std::memset(s.host_axes, 128, sizeof s.host_axes);
    s.host_lt = s.host_rt = 0;
}

void clear_port2()
{
    s.connected[1] = -1;
    s.override_p2 = -1;
    s.frames_p2 = 0;
}

// The checks set_input and press share, in their order; false when an error was sent.
bool check_connected(const DebugRequest &req, int64_t *connected)
{
    *connected = -1;
    // An explicit value outside -1 to 1 is an error, and the caller must return at once because
    // the reply has already been sent.
    if (debug_request_int(req, "connected", connected) == kDebugArgOk && (*connected < -1 || *connected > 1)) {
        debug_reply_error(req, "connected must be -1 (automatic), 0, or 1");
        return false;
    }
    // Reached when the argument was not read successfully. Whatever is in the variable by then is
    // brought back into range, so callers can store it unchecked.
    if (*connected < -1 || *connected > 1)
        *connected = -1;
    return true;
}

// A request without pad_type passes as -1, so a command that omits it puts the pad type back to
// automatic and does not keep the earlier override.
bool check_pad_type(const DebugRequest &req, int64_t *pad_type)
{
    *pad_type = debug_request_int_or(req, "pad_type", -1);
    if (*pad_type < -1 || *pad_type > 2) {
        debug_reply_error(req, "pad_type must be -1 (automatic), 0, 1, or 2");
        return false;
    }
    return true;
}

// The port-1 stick override both commands set: valid when any axis is given as 0 or more.
void set_axes(const DebugRequest &req)
{
    static const char *const keys[4] = {"lx", "ly", "rx", "ry"};
    // Reset first, so a command that gives no axis at all drops the stick override left by an
    // earlier one.
    s.axis_valid = 0;
    for (int i = 0; i < 4; ++i) {
        const int64_t v = debug_request_int_or(req, keys[i], -1);
        // One given axis is enough to make all four hold; the others go to the centre. With only
        // lx=200 the result is 200, 128, 128, 128 and valid.
        s.axis_valid |= v >= 0;
        s.axes[i] = axis_byte(v, 128);
    }
}

// Returns the word for this host frame and uses up one frame of it, so a second call in the same
// host frame would shorten the press. With frames 2, the first call returns the word and leaves 1,
// the second returns it and sets the word to -1, and the third returns -1. A count of 0 or less
// never runs down.
int counted_down(int32_t *word, int32_t *frames)
{
    const int32_t result = *word;
    if (result >= 0 && *frames > 0) {
        if (*frames == 1)
            *word = -1;
        --*frames;
    }
    return result;
}

void handle_set_input(const DebugRequest &req)
{
    int64_t connected = -1, pad_type = -1;
    // This check comes before the layer is looked at, so a bad connected value also fails a
    // request for the host layer.
    if (!check_connected(req, &connected))
        return;
    std::string layer;
    const bool host = debug_request_text(req, "layer", &layer, 15) == kDebugArgOk && layer == "host";
    uint32_t buttons = 0xFFFF;
    const bool have_buttons = debug_request_hex32(req, "buttons", &buttons) == kDebugArgOk;
    // The host layer is replaced as a whole: an omitted button word becomes 0xFFFF, an omitted
    // axis 128 and an omitted trigger 0. The branch returns before the port handling, so held
    // words and the other overrides stay as they are.
    if (host) {
        s.host_buttons = uint16_t(have_buttons ? buttons : 0xFFFF);
        static const char *const keys[4] = {"lx", "ly", "rx", "ry"};
        for (int i = 0; i < 4; ++i)
            s.host_axes[i] = axis_byte(debug_request_int_or(req, keys[i], -1), 128);
        s.host_lt = axis_byte(debug_request_int_or(req, "lt", -1), 0);
        s.host_rt = axis_byte(debug_request_int_or(req, "rt", -1), 0);
        s.host_layer = 1;
        return debug_reply_ok(req);
    }
    if (!have_buttons)
        return debug_reply_error(req, "missing buttons");
    // All checks come before the first store, so a refused request leaves the port overrides
    // unchanged.
    if (!check_pad_type(req, &pad_type))
        return;
    // Only 2 selects the second port; another value acts on port 1. Port 2 takes just the word and
    // the connected state, so axes and triggers sent with it have no effect.
    if (debug_request_int_or(req, "port", 1) == 2) {
        s.connected[1] = int32_t(connected);
        // The mask keeps the stored word non-negative, so it cannot be taken for the -1 that means
        // none: 0xFFFFFFFF becomes 65535.
        s.override_p2 = int32_t(buttons & 0xFFFF);
        // A zero count makes counted_down hold the word until it is cleared or replaced, and also
        // ends the countdown of an earlier press.
        s.frames_p2 = 0;
        return debug_reply_ok(req);
    }
    s.pad_type = int32_t(pad_type);
    s.connected[0] = int32_t(connected);
    s.override_p1 = int32_t(buttons & 0xFFFF);
    s.frames_p1 = 0;
    set_axes(req);
    const int64_t lt = debug_request_int_or(req, "lt", -1), rt = debug_request_int_or(req, "rt", -1);
    // Either trigger makes the override hold for both, and the missing one reads as 0. With only
    // lt=300 the pair is 255 and 0. A port-1 set_input with neither drops the override.
    s.trigger_valid = lt >= 0 || rt >= 0;
    s.trigger_lt = lt < 0 ? 0 : lt > 255 ? 255 : int32_t(lt);
    s.trigger_rt = rt < 0 ? 0 : rt > 255 ? 255 : int32_t(rt);
    debug_reply_ok(req);
}

// Like a port hold in set_input, but with a countdown. The count covers only the button word: pad
// type, connected state and stick axes set here remain after the word has run out.
void handle_press(const DebugRequest &req)
{
    int64_t connected = -1, pad_type = -1, buttons = -1;
    if (!check_connected(req, &connected))
        return;
    if (debug_request_int(req, "buttons", &buttons) != kDebugArgOk || buttons < 0)
        return debug_reply_error(req, "missing buttons");
    if (!check_pad_type(req, &pad_type))
        return;
    const int64_t frames = debug_request_int_or(req, "frames", 2);
    // Limits the count to what int32_t holds. Zero or a negative count becomes 0, which
    // counted_down treats as held until cleared.
    const int32_t held = frames > INT32_MAX ? INT32_MAX : frames < 0 ? 0 : int32_t(frames);
    if (debug_request_int_or(req, "port", 1) == 2) {
        s.connected[1] = int32_t(connected);
        s.override_p2 = int32_t(buttons & 0xFFFF);
        s.frames_p2 = held;
        return debug_reply_ok(req);
    }
    s.pad_type = int32_t(pad_type);
    s.connected[0] = int32_t(connected);
    s.override_p1 = int32_t(buttons & 0xFFFF);
    s.frames_p1 = held;
    set_axes(req);
    debug_reply_ok(req);
}

void handle_clear_input(const DebugRequest &req)
{
    // A missing port means 0, which clears both ports. Values other than 0 and 2 clear port 1.
    int64_t port = 0;
    if (debug_request_int(req, "port", &port) != kDebugArgOk)
        port = 0;
    if (port == 2) {
        clear_port2();
    } else if (port == 0) {
        clear_port1();
        clear_port2();
    } else {
        clear_port1();
    }
    debug_reply_ok(req);
}

// Setting the count to 0 is enough to empty the route: old steps stay in the array but are
// overwritten by later appends.
void handle_input_route_clear(const DebugRequest &req)
{
    s.route_active = 0;
    s.route_count = 0;
    s.route_index = 0;
    s.route_remaining = 0;
    debug_reply_ok(req);
}

void handle_input_route_append(const DebugRequest &req)
{
    const int64_t frames = debug_request_int_or(req, "frames", -1), buttons = debug_request_int_or(req, "buttons", -1);
    // Steps can be added only while no route is playing or waiting for its start frame. After a
    // route has ended or been stopped, new steps go behind the existing ones.
    if (s.route_active)
        return debug_reply_error(req, "input route is active");
    if (frames <= 0)
        return debug_reply_error(req, "frames must be positive");
    if (buttons < 0 || buttons > 0xFFFF)
        return debug_reply_error(req, "buttons must be a 16-bit pad word");
    if (s.route_count >= kRouteCap)
        return debug_reply_error(req, "input route is full");
    s.route[s.route_count++] = RouteStep{frames > UINT32_MAX ? UINT32_MAX : uint32_t(frames), uint16_t(buttons)};
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"steps\":%u}\n", debug_request_id(req), s.route_count);
}

// Always starts from step 0, also when the route is already active, so a second start rewinds it.
void handle_input_route_start(const DebugRequest &req)
{
    if (!s.route_count)
        return debug_reply_error(req, "input route is empty");
    // The word getter falls back to the held word while the route waits and after it ends, so an
    // older hold is dropped here to keep it from showing through.
    s.override_p1 = -1;
    s.frames_p1 = 0;
    s.axis_valid = 0;
    s.pad_type = -1;
    s.connected[0] = -1;
    s.route_index = 0;
    // Only the first step is loaded here; the word getter loads each later one as it advances.
    s.route_remaining = int32_t(s.route[0].frames > INT32_MAX ? INT32_MAX : s.route[0].frames);
    const int64_t at = debug_request_int_or(req, "at_frame", 0);
    // A start frame that is not in the future becomes 0, which means at once. At frame count 480,
    // at_frame=500 is kept while at_frame=400 turns into 0, and the reply then reports 480.
    s.route_start_frame = at > 0 && uint64_t(at) > s_frame_count ? uint64_t(at) : 0;
    s.route_active = 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"steps\":%u,\"start_frame\":%" PRIu64 "}\n", debug_request_id(req),
                          s.route_count, s.route_start_frame ? s.route_start_frame : uint64_t(s_frame_count));
}

// The index is kept, so status still shows where playback stopped. There is no resume: the next
// start goes back to step 0.
void handle_input_route_stop(const DebugRequest &req)
{
    s.route_active = 0;
    s.route_remaining = 0;
    debug_reply_ok(req);
}

// After a route has played to its end, active is false, index equals steps and remaining is 0.
void handle_input_route_status(const DebugRequest &req)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":%s,\"steps\":%u,\"index\":%u,\"remaining\":%u}\n",
                          debug_request_id(req), s.route_active ? "true" : "false", s.route_count, s.route_index,
                          uint32_t(s.route_remaining));
}

// The text begins with a comma, so it must follow an earlier member of an open JSON object. The
// analog flag is derived: it is true for a nonzero type.
void pad_slot_json(std::string &out, const char *key, int port)
{
    DebugPadSlot p{};
    debug_machine_sources().pad_slot(port, &p);
    debug_reply_append(out,
                       ",\"%s\":{\"buttons\":\"0x%04X\",\"connected\":%s,\"analog\":%s,\"type\":%u,\"sticks\":[%u,%u,%u,%u],"
                       "\"negcon\":[%u,%u,%u],\"mode_locked\":%s}",
                       key, p.buttons, p.connected ? "true" : "false", p.type ? "true" : "false", p.type, p.sticks[0],
                       p.sticks[1], p.sticks[2], p.sticks[3], p.negcon[0], p.negcon[1], p.negcon[2],
                       p.mode_locked ? "true" : "false");
}

// Puts the machine's own pad state next to the overrides. The override fields are read directly
// and not through the getters, so asking for status does not use up frames of a press.
void handle_pad_status(const DebugRequest &req)
{
    std::string out = debug_reply_head(req);
    debug_reply_append(out, ",\"pad\":\"0x%04X\"", debug_machine_sources().pad_buttons());
    pad_slot_json(out, "slot0", 0);
    pad_slot_json(out, "slot1", 1);
    debug_reply_append(out,
                       ",\"override\":%d,\"override_frames\":%d,\"override_pad_type\":%d,\"override_p2\":%d,"
                       "\"override_p2_frames\":%d,\"override_axes\":[%u,%u,%u,%u],\"override_axes_valid\":%s,"
                       "\"host_layer\":%s,\"host_buttons\":\"0x%04X\",\"host_axes\":[%u,%u,%u,%u],\"host_lt\":%u,\"host_rt\":%u}",
                       s.override_p1, s.frames_p1, s.pad_type, s.override_p2, s.frames_p2, s.axes[0], s.axes[1], s.axes[2],
                       s.axes[3], s.axis_valid ? "true" : "false", s.host_layer ? "true" : "false", s.host_buttons,
                       s.host_axes[0], s.host_axes[1], s.host_axes[2], s.host_axes[3], s.host_lt, s.host_rt);
    debug_server_send_line(out);
}

void handle_turbo(const DebugRequest &req)
{
    // The first key with a non-negative value wins, and a negative one is passed over: enabled=-1
    // with on=1 switches turbo on.
    for (const char *key : {"enabled", "on"}) {
        int64_t v = -1;
        if (debug_request_int(req, key, &v) == kDebugArgOk && v >= 0) {
            s.turbo = v != 0;
            debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", debug_request_id(req), s.turbo);
            return;
        }
    }
    debug_reply_error(req, "missing enabled");
}

void handle_turbo_state(const DebugRequest &req)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", debug_request_id(req), s.turbo);
}

const DebugCommand kInputCommands[] = {
    {"set_input", handle_set_input},
    {"press", handle_press},
    {"pad_status", handle_pad_status},
    {"clear_input", handle_clear_input},
    {"input_route_clear", handle_input_route_clear},
    {"input_route_append", handle_input_route_append},
    {"input_route_start", handle_input_route_start},
    {"input_route_stop", handle_input_route_stop},
    {"input_route_status", handle_input_route_status},
    {"turbo", handle_turbo},
    {"turbo_state", handle_turbo_state},
};

// The entry count is computed from the table, so a new command needs only its line above.
const DebugCommandFamily kInputFamily = {"input driving", kInputCommands,
                                         uint32_t(sizeof kInputCommands / sizeof kInputCommands[0])};

} // namespace

const DebugCommandFamily *debug_input_family() { return &kInputFamily; }

// Applies a pad type before any command arrives. An unset or empty variable changes nothing, and
// an invalid one only prints a message.
void debug_input_start()
{
    const char *env = std::getenv("PSX_DEBUG_INITIAL_PAD_TYPE");
    if (!env || !*env)
        return;
    // The value must be exactly one character, so "10" is refused because its second character is
    // not the terminator.
    if ((env[0] == '0' || env[0] == '1' || env[0] == '2') && env[1] == 0) {
        // The pad type comes with a held word, a zero frame count and centred sticks, so all of
        // them last until a command replaces or clears them.
        s.override_p1 = 0xFFFF;
        s.frames_p1 = 0;
        s.axis_valid = 1;
        std::memset(s.axes, 128, sizeof s.axes);
        s.pad_type = env[0] - '0';
        std::printf("velmorath: debug cold-boot pad type=%ld\n", long(s.pad_type));
        std::fflush(stdout);
        return;
    }
    std::fprintf(stderr, "velmorath: invalid PSX_DEBUG_INITIAL_PAD_TYPE='%s' (expected 0, 1, or 2)\n", env);
}

// ---- Getters (host frame and pad sampling, once per host frame) ----

int32_t debug_server_get_input_override()
{
    // An active route takes precedence over the held word. Until its start frame it falls through
    // to the held word. While it plays, the countdown of a press stands still and resumes when the
    // route is over.
    if (s.route_active && s.route_index < s.route_count && s_frame_count >= s.route_start_frame) {
        const int32_t result = s.route[s.route_index].buttons;
        if (s.route_remaining == 0)
            return result;
        // The word was taken before counting, so a step of 3 frames is returned by exactly three
        // calls; the third loads the next step or, after the last one, ends the route.
        if (--s.route_remaining == 0) {
            if (++s.route_index < s.route_count)
                s.route_remaining = int32_t(s.route[s.route_index].frames > INT32_MAX ? INT32_MAX : s.route[s.route_index].frames);
            else
                s.route_active = 0;
        }
        return result;
    }
    return counted_down(&s.override_p1, &s.frames_p1);
}

// Port 2 has no route. Each call uses up a frame of a press, as on port 1.
int32_t debug_server_get_input_override_port2() { return counted_down(&s.override_p2, &s.frames_p2); }

// Returns 0 without writing to out when no stick override holds, so the caller's values survive.
int debug_server_get_axis_override(uint8_t out[4])
{
    if (!s.axis_valid)
        return 0;
    std::memcpy(out, s.axes, 4);
    return 1;
}

int debug_server_get_trigger_override(uint32_t *lt, uint32_t *rt)
{
    if (!s.trigger_valid)
        return 0;
    *lt = uint32_t(s.trigger_lt);
    *rt = uint32_t(s.trigger_rt);
    return 1;
}

// Returns 0 and writes nothing while the host layer is off. Each output pointer may be null when
// the caller does not need that part.
int debug_server_get_host_pad(uint16_t *buttons, uint8_t sticks[4], uint8_t *left_trigger, uint8_t *right_trigger)
{
    if (!s.host_layer)
        return 0;
    if (buttons)
        *buttons = s.host_buttons;
    if (sticks)
        std::memcpy(sticks, s.host_axes, 4);
    if (left_trigger)
        *left_trigger = s.host_lt;
    if (right_trigger)
        *right_trigger = s.host_rt;
    return 1;
}

int32_t debug_server_get_pad_type_override() { return s.pad_type; }

// Ports are counted from 0 here, while the commands use 1 and 2. Another index gives -1,
// automatic, and never reads outside the array.
int32_t debug_server_get_pad_connected_override(int port) { return port == 0 || port == 1 ? s.connected[port] : -1; }

int32_t debug_server_turbo_enabled() { return s.turbo ? 1 : 0; }
