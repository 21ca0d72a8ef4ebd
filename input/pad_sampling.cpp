// pad_sampling: per-frame resolution of the two ports and the stick helpers.
#include "input/pad_sampling.h"

#include <SDL.h>

#include <algorithm>
#include <iterator>
#include <cmath>

#include "debug/debug_server.h"
#include "input/dev_input.h"
#include "input/input_config.h"
#include "input/keybinds.h"
#include "input/local_mouse.h"
#include "runtime/core/cycle_freeze.h"
#include "runtime/core/machine.h"
#include "snapshots/netplay.h"
#include "snapshots/rewind.h"
#include "snapshots/selfcheck.h"

namespace {

// Map entries of the stick directions.
enum StickEntry { kLsUp = 16, kLsDown, kLsLeft, kLsRight, kRsUp, kRsDown, kRsLeft, kRsRight };

constexpr uint8_t kCentre = 0x80;

constexpr int kKeys = SDL_NUM_SCANCODES;
constexpr int kQueuedInputs = 32;
constexpr uint8_t kMostQueued = 8;
constexpr int32_t kFree = 0;
constexpr int32_t kKeyboard = 1;

// The queue's device of a gamepad (kFree and kKeyboard come first).
int32_t gamepad_device(int32_t instance_id) { return instance_id + 2; }

// What a queued input shows the pads this frame.
enum QueueMode : uint8_t {
    kUndecided, // not sampled yet this frame
    kLive,      // as the device holds it now
    kPressed,   // held, for a press taken from the queue
    kGap,       // released, so that the next queued press is a press of its own
};

// A key or gamepad button pressed since the pads last sampled it. Each press the event drain saw
// is shown for a frame of its own, with a released frame between two of them, so that two taps
// that fell between two frames reach the game as two presses.
struct QueuedInput {
    int32_t device; // kFree, kKeyboard (code: SDL scancode) or gamepad_device (code: SDL button)
    int32_t code;
    uint8_t queued; // presses not shown yet
    uint8_t mode;   // QueueMode of this frame
    bool prev;      // the last frame showed it held
    bool shown;     // this frame shows it held
};

struct SamplingState {
    int32_t offline_pad_count;        // local players
    uint32_t p1_claimed;              // player-1 gamepad buttons withheld this frame
    int32_t queued_keys;              // entries of queue that are keys
    QueuedInput queue[kQueuedInputs]; // inputs pressed and not yet seen released
    uint8_t merged_keys[kKeys];       // the live keyboard with the queued keys' states
};

SamplingState s = {2, 0, 0, {}, {}};

int host_no() { return 0; }
SDL_Window *host_no_window() { return nullptr; }

const InputHostQueries kNoHost = {host_no, host_no_window, host_no, host_no, host_no};
InputHostQueries s_host = kNoHost;

void free_entry(QueuedInput &q)
{
    if (q.device == kKeyboard)
        s.queued_keys--;
    q = QueuedInput{kFree, 0, 0, kUndecided, false, false};
}

void note_press(int32_t device, int32_t code)
{
    QueuedInput *slot = nullptr;
    for (QueuedInput &q : s.queue) {
        if (q.device == device && q.code == code) {
            slot = &q;
            break;
        }
        if (q.device == kFree && !slot)
            slot = &q;
    }
    if (!slot)
        return;
    if (slot->device == kFree) {
        *slot = QueuedInput{device, code, 0, kUndecided, false, false};
        if (device == kKeyboard)
            s.queued_keys++;
    }
    if (slot->queued < kMostQueued)
        slot->queued++;
}

// Whether the input shows held this frame, live being what the device holds now. The first sample
// of a frame decides; a later one (the late input pass) still takes a press the drain queued since,
// when the frame had shown the input released.
bool queued_held(QueuedInput &q, bool live)
{
    if (q.mode == kUndecided) {
        if (q.queued && q.prev) {
            q.mode = kGap;
        } else if (q.queued) {
            q.mode = kPressed;
            q.queued--;
        } else {
            q.mode = kLive;
        }
    } else if (q.mode == kLive && q.queued && !q.prev && !q.shown) {
        q.mode = kPressed;
        q.queued--;
    }
    q.shown = q.mode == kPressed || (q.mode == kLive && live);
    return q.shown;
}

const PsxNetPad kNeutral = {0xFFFF, kCentre, kCentre, kCentre, kCentre, 0, 0};

// The keyboard the pads read: live, with the queued keys as the queue shows them this frame.
const uint8_t *keyboard_state()
{
    int n = 0;
    const uint8_t *live = SDL_GetKeyboardState(&n);
    if (s.queued_keys == 0 || !live)
        return live;
    n = std::min(n, kKeys);
    std::copy(live, live + n, s.merged_keys);
    for (QueuedInput &q : s.queue) {
        if (q.device == kKeyboard && q.code < n)
            s.merged_keys[q.code] = queued_held(q, live[q.code] != 0) ? 1 : 0;
    }
    return s.merged_keys;
}

uint16_t keyboard_word(int player_number)
{
    const int32_t w = psx_keybinds_pad_word(keyboard_state(), player_number);
    return w < 0 ? 0xFFFF : uint16_t(w);
}

bool analog_mode(const PlayerInput &p) { return p.pad_mode != kPadModeDigital; }

// The pad bits of the map entries bound to a queued button of the gamepad: pressed while the queue
// shows a press, released in the gap before the next one unless another of the entry's sources holds
// it; live otherwise.
uint16_t with_queued_buttons(uint16_t word, const PsxControllerMap &map, SDL_GameController *gamepad, bool analog,
                             uint32_t excluded, int32_t deadzone)
{
    if (!gamepad || !controller_input_enabled())
        return word;
    const int32_t device = gamepad_device(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gamepad)));
    for (QueuedInput &q : s.queue) {
        if (q.device != device || q.code < 0 || q.code >= 32)
            continue;
        if ((excluded >> q.code) & 1u) {
            // A button the host claimed for a shortcut never reaches the game, nor do its presses.
            q.queued = 0;
            q.mode = kLive;
            q.shown = false;
            continue;
        }
        const bool live = SDL_GameControllerGetButton(gamepad, SDL_GameControllerButton(q.code)) != 0;
        const bool held = queued_held(q, live);
        if (q.mode == kLive)
            continue;
        for (const PsxButtonMap &e : map) {
            bool bound = false, other = false;
            for (const ControllerSource &src : e.sources) {
                if (src.kind == kSourceButton && src.index == uint32_t(q.code))
                    bound = true;
                else if (controller_source_active(src, gamepad, deadzone))
                    other = true;
            }
            if (!bound)
                continue;
            const uint16_t mask = uint16_t(e.psx_mask | (analog ? 0 : e.digital_mask));
            if (held)
                word &= uint16_t(~mask);
            else if (!other)
                word |= e.psx_mask;
        }
    }
    return word;
}

uint16_t gamepad_word(const PlayerInput &p, int port, bool analog)
{
    const uint32_t excluded = port == 0 ? s.p1_claimed : 0;
    const PsxControllerMap &map = controller_map_for(p);
    const uint16_t live = controller_pad_buttons(map, p.gamepad, analog, p.deadzone, excluded);
    return with_queued_buttons(live, map, p.gamepad, analog, excluded, p.deadzone);
}

// The provisional or final word of a player (keyboard binds always add to a gamepad's).
uint16_t player_word(const PlayerInput &p, int port, bool analog)
{
    switch (p.source) {
    case kSourceKeyboard:
        return keyboard_word(port + 1);
    case kSourceGamepad:
        if (!p.gamepad)
            return keyboard_word(port + 1);
        return gamepad_word(p, port, analog);
    default:
        return 0xFFFF;
    }
}

// Exactly one source, and it is the given half of the given axis.
bool single_axis_source(const PsxButtonMap &e, uint32_t kind, uint32_t axis)
{
    return e.sources.size() == 1 && e.sources[0].kind == kind && e.sources[0].index == axis;
}

bool entry_active(const PsxButtonMap &e, SDL_GameController *gc, int32_t dz)
{
    for (const ControllerSource &src : e.sources) {
        if (controller_source_active(src, gc, dz))
            return true;
    }
    return false;
}

// One stick: the true axes when the map binds exactly the four halves, else a digital stick
// made from whatever the four direction entries are bound to.
void stick_of(const PsxControllerMap &map, SDL_GameController *gc, int32_t dz, int first_entry, int axis_x,
              uint8_t *out_x, uint8_t *out_y)
{
    const PsxButtonMap &up = map[first_entry], &down = map[first_entry + 1];
    const PsxButtonMap &left = map[first_entry + 2], &right = map[first_entry + 3];
    const int axis_y = axis_x + 1;
    if (single_axis_source(up, kSourceAxisMinus, axis_y) && single_axis_source(down, kSourceAxisPlus, axis_y) &&
        single_axis_source(left, kSourceAxisMinus, axis_x) && single_axis_source(right, kSourceAxisPlus, axis_x)) {
        psx_stick_to_dualshock(SDL_GameControllerGetAxis(gc, SDL_GameControllerAxis(axis_x)),
                               SDL_GameControllerGetAxis(gc, SDL_GameControllerAxis(axis_y)), dz,
                               controller_anti_deadzone_get(), out_x, out_y);
        return;
    }
    uint8_t x = kCentre, y = kCentre;
    if (entry_active(left, gc, dz))
        x = 0;
    if (entry_active(right, gc, dz))
        x = 255;
    if (entry_active(up, gc, dz))
        y = 0;
    if (entry_active(down, gc, dz))
        y = 255;
    *out_x = x;
    *out_y = y;
}

bool guard_hook(void *) { return s_host.savestate_input_guard_active() != 0; }

bool capture_local_hook(void *, int port, PsxNetPad *out, bool guarded)
{
    return capture_pad_slot_view(port, out, guarded, false);
}

bool source_sample_hook(void *, int port, PSXModControllerState *out, bool *released)
{
    return mod_controller_source_sample(port, out, released);
}

void source_release_hook(void *, int port, PsxNetPad *pad)
{
    dev_input_restore_port(port);
    const PlayerInput &p = input_players()[port & 1];
    *pad = kNeutral;
    pad->kind = analog_mode(p) ? kPadAnalog : kPadDigital;
    pad->flags = 1;
}

void source_resolve_hook(void *, int port, const PSXModControllerState *state, bool guarded, PsxNetPad *pad)
{
    if (!mod_controller_source_connected(port)) {
        pad->buttons = uint16_t(state->buttons);
        pad->lx = uint8_t(state->lx);
        pad->ly = uint8_t(state->ly);
        pad->rx = uint8_t(state->rx);
        pad->ry = uint8_t(state->ry);
        pad->kind = state->analog ? kPadAnalog : kPadDigital;
        pad->flags = 0;
        sio_set_pad_connected(port, 0);
        return;
    }
    const PlayerInput &p = input_players()[port & 1];
    pad->lx = uint8_t(state->lx);
    pad->ly = uint8_t(state->ly);
    pad->rx = uint8_t(state->rx);
    pad->ry = uint8_t(state->ry);
    pad->flags = 1;
    uint32_t mode = p.pad_mode;
    if (const int32_t o = mod_controller_mode_override(port); o == 1 || o == 2)
        mode = uint32_t(o);
    const PadSources sources = {uint8_t(p.source != kSourceNone), 1, uint8_t(port == 0 && dev_any_input_enabled())};
    const uint8_t sticks[4] = {pad->lx, pad->ly, pad->rx, pad->ry};
    const uint32_t resolved = controller_policy_resolve_mode(
        port, uint32_t(port + 1), state->analog ? mode : kPadModeDigital, sources, &p, pad->buttons, sticks);
    const bool analog = state->analog && resolved == kPadModeAnalog;
    pad->kind = analog ? kPadAnalog : kPadDigital;
    if (!analog)
        pad->lx = pad->ly = pad->rx = pad->ry = kCentre;
    if (guarded) {
        pad->buttons = 0xFFFF;
        pad->lx = pad->ly = pad->rx = pad->ry = kCentre;
    }
    sio_set_pad_connected(port, 1);
    sio_set_pad_config_capable(port, controller_policy_installed(port) ? controller_policy_config_capable(port)
                                                                        : mode != kPadModeDigital);
}

void mouse_reset_hook(void *) { psx_local_mouse_reset(); }

void mouse_fold_hook(void *, uint8_t flags, uint8_t kind, uint16_t buttons, uint8_t *rx, uint8_t *ry)
{
    psx_local_mouse_pad(flags != 0, kind != 0, buttons, rx, ry);
}

uint32_t trigger_value(int v)
{
    if (v <= 0)
        return 0;
    if (v >= 32767)
        return 255;
    return uint32_t((v * 255 + 32767 / 2) / 32767);
}

void host_extras_hook(void *, int port, uint32_t *flags, uint32_t *left, uint32_t *right)
{
    *flags = 0;
    *left = 0;
    *right = 0;
    if (port < 0 || port > 1)
        return;
    uint8_t lt = 0, rt = 0;
    if (port == 0 && debug_server_get_host_pad(nullptr, nullptr, &lt, &rt)) {
        *flags = 7;
        *left = lt;
        *right = rt;
        return;
    }
    // A debug client's trigger override stands for the local triggers of port 1.
    if (port == 0 && debug_server_get_trigger_override(left, right)) {
        *flags = 7;
        return;
    }
    const PlayerInput &p = input_players()[port];
    if (p.source != kSourceGamepad || !p.gamepad)
        return;
    *flags = 1;
    if (SDL_GameControllerHasAxis(p.gamepad, SDL_CONTROLLER_AXIS_TRIGGERLEFT)) {
        *flags |= 2;
        *left = trigger_value(SDL_GameControllerGetAxis(p.gamepad, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    }
    if (SDL_GameControllerHasAxis(p.gamepad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT)) {
        *flags |= 4;
        *right = trigger_value(SDL_GameControllerGetAxis(p.gamepad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    }
}

bool pad_transform_hook(void *, int port, const PSXModPadFrame *frame, const PSXModPadOutput *fallback,
                        PSXModPadOutput *out)
{
    return mod_pad_transform_run(port, frame, fallback, out);
}

bool host_pad_hook(void *, int port, uint16_t *buttons, uint8_t sticks[4])
{
    if (port < 0 || port > 1)
        return false;
    PsxNetPad tmp;
    if (!capture_pad_slot_view(port, &tmp, false, true))
        return false;
    *buttons = tmp.buttons;
    sticks[0] = tmp.lx;
    sticks[1] = tmp.ly;
    sticks[2] = tmp.rx;
    sticks[3] = tmp.ry;
    return true;
}

constexpr PadExtHooks kHostHooks = {nullptr,          guard_hook,       capture_local_hook, source_sample_hook,
                                    source_release_hook, source_resolve_hook, mouse_reset_hook, mouse_fold_hook,
                                    host_extras_hook, pad_transform_hook, host_pad_hook};

// Runs the transform over the resolved record; the output replaces the record.
void run_transform(const PadExtHooks *h, int port, bool from_host, bool guarded, PsxNetPad *pad)
{
    PSXModPadFrame frame = {44, uint32_t(port), pad->buttons, pad->lx, pad->ly, pad->rx, pad->ry, pad->kind, 0, 0, 0};
    const PSXModPadOutput fallback = {40, pad->buttons, pad->kind, pad->lx, pad->ly, pad->rx, pad->ry, {0, 0, 0}};
    uint16_t hb = 0;
    uint8_t hs[4];
    // A digital pad's true sticks stay visible to the transform.
    if (from_host && !guarded && pad->kind == kPadDigital && h->host_pad && h->host_pad(h->user, port, &hb, hs)) {
        frame.buttons = hb;
        frame.lx = hs[0];
        frame.ly = hs[1];
        frame.rx = hs[2];
        frame.ry = hs[3];
    }
    if (h->host_extras)
        h->host_extras(h->user, port, &frame.flags, &frame.left_trigger, &frame.right_trigger);
    if (!from_host)
        frame.flags |= 8;
    if (guarded)
        frame.left_trigger = frame.right_trigger = 0;
    PSXModPadOutput out = fallback;
    if (!h->pad_transform(h->user, port, &frame, &fallback, &out))
        return;
    if (guarded) {
        out.buttons = 0xFFFF;
        out.lx = out.ly = out.rx = out.ry = kCentre;
        out.extra[0] = out.extra[1] = out.extra[2] = 0;
    }
    pad->buttons = uint16_t(out.buttons);
    pad->kind = uint8_t(out.type);
    switch (pad->kind) {
    case kPadDigital:
        pad->lx = pad->ly = pad->rx = pad->ry = kCentre;
        break;
    case kPadNegCon:
        pad->lx = uint8_t(out.lx);
        pad->rx = uint8_t(out.extra[0]);
        pad->ry = uint8_t(out.extra[1]);
        pad->ly = uint8_t(out.extra[2]);
        break;
    default:
        pad->lx = uint8_t(out.lx);
        pad->ly = uint8_t(out.ly);
        pad->rx = uint8_t(out.rx);
        pad->ry = uint8_t(out.ry);
        break;
    }
}

// Restores port 0's connection and capability once a debug profile has ended.
void restore_profile_port0()
{
    if (dev_input_take_profile_flag(0))
        dev_input_restore_port(0);
}

} // namespace

bool pad_ext_resolve(const PadExtHooks *h, int port, PsxNetPad *out)
{
    if (!h || !out)
        return false;
    const bool guarded = h->guard_active && h->guard_active(h->user);
    bool result = true;
    bool from_host = false;
    bool lost = false; // a release or a failed capture: the mouse lets go
    PSXModControllerState state{};
    bool released = false;
    if (h->source_sample && h->source_sample(h->user, port, &state, &released)) {
        if (released) {
            if (h->source_release)
                h->source_release(h->user, port, out);
            lost = true;
        } else {
            PsxNetPad local = kNeutral;
            const bool have_local = h->capture_local && h->capture_local(h->user, port, &local, guarded);
            *out = kNeutral;
            out->buttons = uint16_t(state.buttons);
            if (have_local)
                out->buttons &= local.buttons;
            if (h->source_resolve)
                h->source_resolve(h->user, port, &state, guarded, out);
        }
    } else {
        *out = kNeutral;
        if (!h->capture_local || !h->capture_local(h->user, port, out, guarded)) {
            result = false;
            lost = true;
        } else {
            from_host = true;
        }
    }
    if (!lost && h->pad_transform)
        run_transform(h, port, from_host, guarded, out);
    if (port != 0)
        return result;
    if (!lost && !guarded && out->kind != kPadNegCon) {
        if (h->mouse_fold)
            h->mouse_fold(h->user, out->flags, out->kind, out->buttons, &out->rx, &out->ry);
    } else if (h->mouse_reset) {
        h->mouse_reset(h->user);
    }
    return result;
}

bool pad_ext_live(const PadExtBlockers *b)
{
    if (!b)
        return false;
    return !(b->debug_input_override | b->headless | b->netplay_active | b->netplay_resimulating |
             b->selfcheck_input_locked | b->selfcheck_resim_active | b->render_pass_active | b->savestate_menu_open |
             b->rewind_open | b->savestate_input_guard | b->host_ui_capture);
}

bool local_mouse_live(int32_t injected_word)
{
    PadExtBlockers b{};
    b.debug_input_override = injected_word >= 0;
    b.headless = s_host.headless() != 0;
    b.netplay_active = psx_netplay_active() != 0;
    b.netplay_resimulating = psx_netplay_is_resimulating() != 0;
    b.selfcheck_input_locked = psx_selfcheck_input_locked() != 0;
    b.selfcheck_resim_active = psx_selfcheck_resim_active() != 0;
    b.render_pass_active = g_psx_render_pass_active != 0;
    b.savestate_menu_open = s_host.savestate_menu_open() != 0;
    b.rewind_open = psx_rewind_is_open() != 0;
    b.savestate_input_guard = s_host.savestate_input_guard_active() != 0;
    b.host_ui_capture = s_host.ui_capture_active() != 0;
    return pad_ext_live(&b);
}

void capture_host_layer_pad(PsxNetPad *out, uint16_t buttons, const uint8_t sticks[4], bool suppress,
                            bool want_sticks, int)
{
    if (!out)
        return;
    for (int b = 0; b < 15; ++b) {
        if ((s.p1_claimed >> b) & 1u)
            buttons |= pad_psx_bit_of_sdl_button(b);
    }
    const bool analog = analog_mode(input_players()[0]);
    *out = kNeutral;
    out->buttons = buttons;
    if (want_sticks || analog) {
        out->lx = sticks[0];
        out->ly = sticks[1];
        out->rx = sticks[2];
        out->ry = sticks[3];
    }
    out->kind = analog ? kPadAnalog : kPadDigital;
    out->flags = 1;
    if (suppress) {
        out->buttons = 0xFFFF;
        out->lx = out->ly = out->rx = out->ry = kCentre;
    }
}

void input_set_host_queries(const InputHostQueries *queries) { psx_port_set(s_host, queries, kNoHost); }

const InputHostQueries &input_host() { return s_host; }

bool capture_pad_slot_view(int port, PsxNetPad *out, bool suppress, bool want_sticks)
{
    if (!out || port < 0 || port > 1)
        return false;
    *out = kNeutral;
    suppress = suppress || s_host.ui_capture_active();
    uint16_t hb = 0;
    uint8_t hs[4];
    if (port == 0 && debug_server_get_host_pad(&hb, hs, nullptr, nullptr)) {
        capture_host_layer_pad(out, hb, hs, suppress, want_sticks, port);
        return true;
    }
    const bool dev = dev_any_input_enabled() && port == 0;
    const PlayerInput &p = input_players()[port];
    if (p.source == kSourceNone && !dev)
        return false;
    uint8_t sticks[4] = {kCentre, kCentre, kCentre, kCentre};
    const uint32_t mode = p.pad_mode;
    if (mode != kPadModeDigital || p.is_wheel || want_sticks || controller_policy_installed(port))
        pad_sticks_for(p, port + 1, sticks);
    const uint16_t provisional = player_word(p, port, true);
    const PadSources sources = {uint8_t(p.source != kSourceNone), 1, uint8_t(dev)};
    const uint32_t resolved = controller_policy_resolve_mode(port, uint32_t(port + 1), mode, sources, &p,
                                                             provisional, sticks);
    const bool analog = resolved != kPadModeDigital;
    uint8_t kind = p.is_wheel ? kPadJogCon : (analog ? kPadAnalog : kPadDigital);
    if (const int32_t t = debug_server_get_pad_type_override(); t >= 0 && t <= 2)
        kind = uint8_t(t);
    if (!suppress) {
        const bool analog_read = analog || want_sticks || p.is_wheel;
        uint16_t word = player_word(p, port, analog_read) & keyboard_word(port + 1);
        if (dev)
            word &= dev_any_controller_buttons(analog_read);
        if (want_sticks || analog) {
            psx_keybinds_sticks(keyboard_state(), port + 1, sticks);
            if (dev)
                dev_any_controller_sticks(sticks);
        }
        if (!analog && !want_sticks && !p.is_wheel)
            sticks[0] = sticks[1] = sticks[2] = sticks[3] = kCentre;
        out->buttons = word;
        out->lx = sticks[0];
        out->ly = sticks[1];
        out->rx = sticks[2];
        out->ry = sticks[3];
        // A menu of the host that took the input while the devices were read gets nothing of it.
        if (s_host.ui_capture_active())
            *out = kNeutral;
    }
    out->kind = kind;
    out->flags = 1;
    return true;
}

void pad_sticks_for(const PlayerInput &p, int player_number, uint8_t out[4])
{
    out[0] = out[1] = out[2] = out[3] = kCentre;
    if (p.source == kSourceNone)
        return;
    if (p.source == kSourceKeyboard || !p.gamepad) {
        psx_keybinds_sticks(keyboard_state(), player_number, out);
        return;
    }
    if (!controller_input_enabled())
        return;
    const PsxControllerMap &map = controller_map_for(p);
    const int32_t dz = p.deadzone > 0 ? p.deadzone : controller_deadzone_get();
    stick_of(map, p.gamepad, dz, kLsUp, SDL_CONTROLLER_AXIS_LEFTX, &out[0], &out[1]);
    stick_of(map, p.gamepad, dz, kRsUp, SDL_CONTROLLER_AXIS_RIGHTX, &out[2], &out[3]);
}

void psx_stick_to_dualshock(int16_t x, int16_t y, int32_t deadzone, int32_t anti_deadzone, uint8_t *out_x,
                            uint8_t *out_y)
{
    const double anti = std::clamp(anti_deadzone, 0, 32767);
    *out_x = kCentre;
    *out_y = kCentre;
    if (deadzone >= 32767)
        return;
    const double m = std::sqrt(double(x) * x + double(y) * y);
    const double dz = std::max(deadzone, 0);
    if (m <= dz || (x == 0 && y == 0))
        return;
    const double t = std::clamp((std::min(m, 32767.0) - dz) / (32767.0 - dz), 0.0, 1.0);
    const double scale = ((32767.0 - anti) * t + anti) / m;
    auto to_byte = [scale](int16_t v) {
        // std::round rounds halves away from zero, as the conversion wants.
        const long r = std::clamp(std::lround(v * scale), -32768L, 32767L);
        return uint8_t(((r >> 8) + 0x80) & 0xFF);
    };
    *out_x = to_byte(x);
    *out_y = to_byte(y);
}

void sample_pad_into_sio(int32_t injected_word)
{
    uint16_t mash = 0xFFFF;
    if (injected_word >= 0 || psx_selfcheck_mash_override(&mash)) {
        psx_local_mouse_reset();
        apply_input_override_to_sio(injected_word >= 0 ? uint16_t(injected_word) : mash);
        return;
    }
    restore_profile_port0();
    const int ports = s.offline_pad_count < 2 ? 1 : 2;
    for (int port = 0; port < ports; ++port) {
        PsxNetPad pad;
        if (!pad_ext_resolve(&kHostHooks, port, &pad))
            continue;
        psx_pad_apply_to_sio(port, &pad);
        psx_selfcheck_note_pad(port, pad.buttons, pad.lx, pad.ly, pad.rx, pad.ry, pad.kind);
    }
}

void pad_sampling_queue_key(int scancode)
{
    if (scancode <= 0 || scancode >= kKeys)
        return;
    note_press(kKeyboard, scancode);
}

void pad_sampling_queue_button(int32_t instance_id, int button)
{
    if (instance_id < 0 || button < 0 || button >= 32)
        return;
    note_press(gamepad_device(instance_id), button);
}

void pad_sampling_new_frame()
{
    for (QueuedInput &q : s.queue) {
        if (q.device == kFree)
            continue;
        // An input no sample read in the frame (its player has another device, or the pads were
        // not read) is forgotten, so that its presses never reach the game late.
        if (q.mode == kUndecided) {
            free_entry(q);
            continue;
        }
        q.prev = q.shown;
        q.mode = kUndecided;
        if (q.queued == 0 && !q.prev)
            free_entry(q);
    }
}

void pad_sampling_reset()
{
    for (QueuedInput &q : s.queue) {
        if (q.device != kFree)
            free_entry(q);
    }
}

uint16_t pad_psx_bit_of_sdl_button(int button)
{
    // a b x y back guide start leftstick rightstick leftshoulder rightshoulder up down left right
    static constexpr uint16_t kPsxOfButton[15] = {0x4000, 0x2000, 0x8000, 0x1000, 0x0001, 0,      0x0008, 0x0002,
                                                  0x0004, 0x0400, 0x0800, 0x0010, 0x0040, 0x0080, 0x0020};
    return (button >= 0 && button < 15) ? kPsxOfButton[button] : 0;
}

int32_t offline_pad_count() { return s.offline_pad_count; }
void set_offline_pad_count(int32_t count) { s.offline_pad_count = count; }
uint32_t p1_claimed_buttons() { return s.p1_claimed; }
void set_p1_claimed_buttons(uint32_t mask) { s.p1_claimed = mask; }
