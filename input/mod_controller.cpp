// mod_controller: mod controller sources, pad transforms, presentation policies and mode overrides
// per player, with the validation of everything a mod returns and the per-frame source cache.
// Owns the registrations and their bad-result counters. Main thread only.
#include "input/mod_controller.h"

#include <SDL2/SDL.h>

#include <cmath>
#include <cstdio>

#include "input/input_config.h"
#include "input/keybinds.h"

namespace {

// The checks below compare a mod's struct_size with these values exactly, so a struct built to
// another layout is refused, not read with shifted fields. A changed struct needs its value here
// changed with it.
constexpr uint32_t kStateSize = 28;
constexpr uint32_t kTransformSize = 24;
constexpr uint32_t kFrameSize = 44;
constexpr uint32_t kOutputSize = 40;
constexpr uint32_t kQuerySize = 48;
// Spacing of the bad-result reports: the counter is tested before it is incremented, so results 1,
// 601, 1201 and so on are printed and a mod that fails every frame cannot flood standard error.
constexpr uint32_t kReportEvery = 600;
constexpr uint16_t kDpadBits = 0x00F0; // Up, Right, Down, Left

// One player's mod source. callback and release are not set together: registering clears release,
// and unregistering nulls callback while it sets release.
struct Source {
    int (*callback)(PSXModControllerState *out);
    uint8_t connected;
    uint8_t release;          // an unregistration's neutral state is still to be delivered
    PSXModControllerState cache;
    // Kept beside the cached state so that every read in the frame gets the same released flag,
    // although release itself is cleared by the first read.
    uint8_t cache_released;
    uint8_t cache_valid;      // cache holds this frame's state
    uint32_t bad_count;
};

struct Transform {
    PSXModPadTransform xf;
    uint8_t active;
    uint8_t release;          // an unregistration's neutral output is still to be delivered
    uint32_t bad_count;
};

struct Policy {
    int (*callback)(const PSXModControllerPolicyQuery *query);
    uint32_t initial_mode;
    uint32_t config_capable;
};

// All registrations, indexed by player 0 or 1. The entry points check the index before they touch
// these arrays.
struct ModControllerState {
    Source source[2];
    Transform transform[2];
    Policy policy[2];
    int32_t mode_override[2]; // -1 none, else 1 analog or 2 digital
};

// The overrides need their explicit -1: zero initialisation would leave 0, which is neither "none"
// nor a mode. mod_controller_policy_reset restores the same policy and override values.
ModControllerState s = {{}, {}, {{nullptr, 1, 0}, {nullptr, 1, 0}}, {-1, -1}};

// Buttons are active low, so 0xFFFF is nothing pressed, and 0x80 is a centred stick axis.
const PSXModControllerState kNeutralState = {kStateSize, 0xFFFF, 0x80, 0x80, 0x80, 0x80, 1};

bool state_valid(const PSXModControllerState &st)
{
    return st.struct_size == kStateSize && st.buttons <= 0xFFFF && st.lx <= 255 && st.ly <= 255 && st.rx <= 255 &&
           st.ry <= 255 && st.analog <= 1;
}

// Takes the pad type from the caller, so a neutral output releases buttons and sticks without
// changing which kind of pad the frame reports.
PSXModPadOutput neutral_output(uint32_t type)
{
    return PSXModPadOutput{kOutputSize, 0xFFFF, type, 0x80, 0x80, 0x80, 0x80, {0, 0, 0}};
}

// allowed has one bit per pad type: 0x5 accepts types 0 and 2 and refuses 1 and 3. The type > 3
// test must stay ahead of the shift, which would be undefined for a type of 32 or more.
bool output_valid(const PSXModPadOutput &o, uint32_t allowed)
{
    if (o.struct_size != kOutputSize || o.buttons > 0xFFFF || o.type > 3 || !(allowed & (1u << o.type)))
        return false;
    return o.lx <= 255 && o.ly <= 255 && o.rx <= 255 && o.ry <= 255 && o.extra[0] <= 255 && o.extra[1] <= 255 &&
           o.extra[2] <= 255;
}

// The left stick of a gamepad is outside the dead zone.
bool stick_outside(SDL_GameController *pad, int32_t deadzone)
{
    // Held as doubles because two full axes squared, 32768 * 32768 * 2, exceed a 32-bit int. The
    // zone is round and its edge counts as inside: x 6000, y 8000 gives 10000, which is outside a
    // dead zone of 9999 but not one of 10000.
    const double x = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX);
    const double y = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTY);
    return std::sqrt(x * x + y * y) > double(deadzone);
}

bool dpad_held(const PsxControllerMap &map, SDL_GameController *pad, int32_t deadzone)
{
    // Inverted because a pressed button is a 0 bit: 0xFFEF becomes 0x10 under the mask, so one
    // direction is held, while 0xFFFF gives 0.
    return (~controller_pad_buttons(map, pad, true, deadzone, 0) & kDpadBits) != 0;
}

// Runs test on every attached gamepad; those not open are opened for the look and closed again
// (SDL counts opens, so a pad a player holds open stays open).
template <typename Fn> bool any_gamepad(Fn test)
{
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i) {
        if (!SDL_IsGameController(i))
            continue;
        SDL_GameController *pad = SDL_GameControllerOpen(i);
        if (!pad)
            continue;
        // The result is kept until after the close, so each successful open is paired with a close
        // even when the scan ends early on a hit.
        const bool hit = test(pad);
        SDL_GameControllerClose(pad);
        if (hit)
            return true;
    }
    return false;
}

} // namespace

// A null callback unregisters. Returns 1, or 0 for a player above 1.
int psx_mod_set_controller_source(uint32_t player, int (*callback)(PSXModControllerState *out))
{
    if (player > 1)
        return 0;
    Source &src = s.source[player];
    // A new source cancels a neutral state still owed by the previous one. Unregistering owes one
    // only if a source was there; repeating it leaves an owed one pending.
    if (callback)
        src.release = 0;
    else if (src.callback)
        src.release = 1;
    src.callback = callback;
    src.connected = callback ? 1 : 0;
    // Drops the state cached this frame, so a later sample in the same frame does not return what
    // the replaced source delivered.
    src.cache_valid = 0;
    src.cache_released = 0;
    src.bad_count = 0;
    return 1;
}

// Refused without a registered source, and each registration sets the flag back to 1, so a mod
// must register first and report a disconnection afterwards. The flag does not stop
// mod_controller_source_sample from calling the callback.
int psx_mod_set_controller_source_connected(uint32_t player, uint32_t connected)
{
    if (player > 1 || connected > 1 || !s.source[player].callback)
        return 0;
    s.source[player].connected = uint8_t(connected);
    return 1;
}

// A null xf unregisters. The struct is copied, so the caller need not keep it; a rejected one
// leaves the transform registered before in place.
int psx_mod_set_pad_transform(uint32_t player, const PSXModPadTransform *xf)
{
    if (player > 1)
        return 0;
    Transform &t = s.transform[player];
    if (!xf) {
        if (t.active)
            t.release = 1;
        t.active = 0;
        t.xf = PSXModPadTransform{};
        return 1;
    }
    // The initial type must itself be allowed: with allowed_types 0x6, initial type 2 passes (6 &
    // 4) and type 0 fails (6 & 1). The range test on initial_type comes first to keep the shift
    // defined.
    const bool ok = xf->struct_size == kTransformSize && xf->callback && xf->allowed_types >= 1 &&
                    xf->allowed_types <= 15 && xf->initial_type <= 3 && (xf->allowed_types & (1u << xf->initial_type));
    if (!ok) {
        std::fprintf(stderr,
                     "velmorath: mod pad transform (player %u) rejected: struct_size %u (expected %u), callback %s, "
                     "allowed_types 0x%x, initial_type %u\n",
                     player, xf->struct_size, kTransformSize, xf->callback ? "set" : "NULL", xf->allowed_types,
                     xf->initial_type);
        return 0;
    }
    t.xf = *xf;
    t.active = 1;
    t.release = 0;
    t.bad_count = 0;
    return 1;
}

// A null callback is rejected here and does not uninstall; mod_controller_policy_reset removes a
// policy.
int psx_mod_set_controller_presentation_policy(uint32_t player, int (*callback)(const PSXModControllerPolicyQuery *),
                                               uint32_t initial_mode, uint32_t config_capable)
{
    if (!callback || player > 1 || (initial_mode != 1 && initial_mode != 2)) {
        std::fprintf(stderr, "velmorath: mod rejected controller-presentation policy (player %u, initial mode %u)\n",
                     player, initial_mode);
        return 0;
    }
    s.policy[player] = Policy{callback, initial_mode, config_capable ? 1u : 0u};
    return 1;
}

// Takes only 1 or 2, so an override can be replaced but not lifted through this call;
// mod_controller_policy_reset puts back -1.
int psx_mod_set_controller_mode_override(uint32_t player, uint32_t mode)
{
    if (player > 1 || (mode != 1 && mode != 2)) {
        std::fprintf(stderr, "velmorath: mod rejected controller-mode override (player %u, mode %u)\n", player, mode);
        return 0;
    }
    s.mode_override[player] = int32_t(mode);
    return 1;
}

// Has to run once per host frame before the sources are sampled: without it
// mod_controller_source_sample would keep returning the first cached state and not call the mod
// again.
void mod_controller_source_begin_frame()
{
    s.source[0].cache_valid = 0;
    s.source[1].cache_valid = 0;
}

// False means there is no source and out is untouched. Otherwise the first call in a frame decides
// the state, from an owed release or the callback, and later calls return that same state, so the
// callback runs once per frame however many readers there are.
bool mod_controller_source_sample(int player, PSXModControllerState *out, bool *released)
{
    if (released)
        *released = false;
    if (player < 0 || player > 1 || !out)
        return false;
    Source &src = s.source[player];
    if (src.cache_valid) {
        *out = src.cache;
        if (released)
            *released = src.cache_released != 0;
        return true;
    }
    if (!src.callback && !src.release)
        return false;
    // Pre-filled, so the mod finds a correct struct_size and needs to write only the fields it
    // changes.
    PSXModControllerState st = kNeutralState;
    bool rel = false;
    // The owed neutral state lasts one frame: the cache repeats it until the next begin_frame,
    // after which neither callback nor release is set and sampling returns false.
    if (src.release) {
        src.release = 0;
        rel = true;
    } else if (src.callback(&st) == 0) {
        // Whatever the mod wrote before it returned 0 is discarded.
        st = kNeutralState;
    } else if (!state_valid(st)) {
        if (src.bad_count++ % kReportEvery == 0)
            std::fprintf(stderr,
                         "velmorath: mod controller source (player %u) returned an invalid state (struct_size %u, "
                         "expected %u; buttons 0x%x lx %u ly %u rx %u ry %u analog %u); delivering neutral (%u so "
                         "far)\n",
                         unsigned(player), st.struct_size, kStateSize, st.buttons, st.lx, st.ly, st.rx, st.ry,
                         st.analog, src.bad_count);
        st = kNeutralState;
    } else if (st.analog == 0) {
        // A digital pad has no sticks; what the mod left in them must not reach the game.
        st.lx = st.ly = st.rx = st.ry = 0x80;
    }
    // Stored only after validation and stick centring, so repeated reads cannot see the raw
    // values.
    src.cache = st;
    src.cache_released = rel ? 1 : 0;
    src.cache_valid = 1;
    *out = st;
    if (released)
        *released = rel;
    return true;
}

bool mod_controller_source_present(int player) { return player >= 0 && player <= 1 && s.source[player].callback; }

bool mod_controller_source_connected(int player)
{
    return mod_controller_source_present(player) && s.source[player].connected;
}

int32_t mod_controller_mode_override(int player) { return player >= 0 && player <= 1 ? s.mode_override[player] : -1; }

int32_t mod_pad_transform_initial_type(int player)
{
    if (player < 0 || player > 1 || !s.transform[player].active)
        return -1;
    return int32_t(s.transform[player].xf.initial_type);
}

// False leaves out unwritten and means no transform applies. Nothing is cached here, unlike the
// sources: each call with an active transform runs the mod's callback.
bool mod_pad_transform_run(int player, const PSXModPadFrame *frame, const PSXModPadOutput *fallback,
                           PSXModPadOutput *out)
{
    if (player < 0 || player > 1 || !frame || !out)
        return false;
    Transform &t = s.transform[player];
    if (!t.active && !t.release)
        return false;
    // Only a pending release gets here. It is used up by this one call, so the next call returns
    // false.
    if (!t.active) {
        t.release = 0;
        *out = neutral_output(frame->type);
        return true;
    }
    // The callback edits a prepared output: the caller's fallback if given, else the frame's own
    // buttons, type and sticks with the extra values zero.
    PSXModPadOutput work = fallback ? *fallback
                                    : PSXModPadOutput{kOutputSize, frame->buttons, frame->type, frame->lx,
                                                      frame->ly,   frame->rx,      frame->ry,   {0, 0, 0}};
    if (t.xf.callback(frame, &work) == 0) {
        *out = work;
        return true;
    }
    if (output_valid(work, t.xf.allowed_types)) {
        *out = work;
        return true;
    }
    if (t.bad_count++ % kReportEvery == 0)
        std::fprintf(stderr,
                     "velmorath: mod pad transform (player %u) returned an invalid frame (struct_size %u, type %u, "
                     "buttons 0x%x); delivering neutral (%u so far)\n",
                     unsigned(player), work.struct_size, work.type, work.buttons, t.bad_count);
    *out = neutral_output(frame->type);
    return true;
}

bool controller_policy_installed(int port) { return port >= 0 && port <= 1 && s.policy[port].callback; }

bool controller_policy_config_capable(int port)
{
    return controller_policy_installed(port) && s.policy[port].config_capable;
}

// Asks the port's policy which mode to present, 1 analog or 2 digital. Activity is gathered from
// the player's own pad, then other sources, each looked at only while the flag is still 0, which
// spares opening every gamepad when the answer is known.
uint32_t controller_policy_resolve_mode(int port, uint32_t player_number, uint32_t offered_mode, PadSources sources,
                                        const PlayerInput *player, uint16_t buttons, const uint8_t sticks[4])
{
    if (!controller_policy_installed(port))
        return offered_mode;
    // The policy sees 1 for any offered mode other than 2; the returns without a valid answer hand
    // back the caller's value unchanged.
    const uint32_t mode = offered_mode == 2 ? 2 : 1;
    PSXModControllerPolicyQuery q = {kQuerySize, player_number, uint32_t(port), mode, mode, 0, 0, buttons,
                                     sticks[0],  sticks[1],     sticks[2],      sticks[3]};
    const int32_t global_dz = controller_deadzone_get();
    const bool own = sources.host_device && player && player->gamepad;
    // A player's dead zone of 0 or less means the global one: with a global 8000, a player value
    // of 0 gives 8000 and 12000 gives 12000.
    const int32_t player_dz = own && player->deadzone > 0 ? player->deadzone : global_dz;
    if (own && stick_outside(player->gamepad, player_dz))
        q.stick_moved = 1;
    if (!q.stick_moved && sources.any_gamepad)
        q.stick_moved = any_gamepad([&](SDL_GameController *pad) { return stick_outside(pad, global_dz); });
    if (own && dpad_held(controller_map_for(*player), player->gamepad, player_dz))
        q.dpad_pressed = 1;
    if (!q.dpad_pressed && sources.any_gamepad) {
        q.dpad_pressed = any_gamepad([&](SDL_GameController *pad) {
            // An SDL GUID string is 32 hex digits and a terminator, so it fits. It selects the map
            // stored for that pad model, with the general map when there is none.
            char guid[40] = {};
            SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(pad)), guid, sizeof guid);
            const auto &maps = controller_maps_by_guid();
            const auto it = maps.find(guid);
            return dpad_held(it != maps.end() ? it->second : controller_map(), pad, global_dz);
        });
    }
    if (!q.dpad_pressed && sources.keyboard)
        q.dpad_pressed = psx_keybinds_dpad_active(SDL_GetKeyboardState(nullptr), int(player_number)) == 1;
    const int r = s.policy[port].callback(&q);
    if (r == 1 || r == 2)
        return uint32_t(r);
    std::fprintf(stderr, "velmorath: mod controller policy returned invalid mode %u (player %u)\n", unsigned(r),
                 player_number);
    return offered_mode;
}

void mod_controller_source_reset()
{
    for (Source &src : s.source) {
        // Read before callback is cleared on the next line, so a source registered until now still
        // delivers one neutral state and no button stays held.
        src.release = src.callback ? 1 : 0;
        src.callback = nullptr;
        src.connected = 0;
        src.cache_valid = 0;
        src.cache_released = 0;
        src.bad_count = 0;
    }
}

void mod_pad_transform_reset()
{
    for (Transform &t : s.transform) {
        // Must come before active is cleared, so that a running transform still owes its one
        // neutral output.
        t.release = t.active ? 1 : 0;
        t.active = 0;
        t.xf = PSXModPadTransform{};
        t.bad_count = 0;
    }
}

// Clears the mode overrides along with the policies. Nothing is owed afterwards, as neither holds
// buttons or sticks.
void mod_controller_policy_reset()
{
    s.policy[0] = Policy{nullptr, 1, 0};
    s.policy[1] = Policy{nullptr, 1, 0};
    s.mode_override[0] = -1;
    s.mode_override[1] = -1;
}
