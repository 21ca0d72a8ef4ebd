// jogcon_ffb: SDL haptic effects for wheels, the force-feedback switch and mod rumble requests.
#include "input/jogcon_ffb.h"

#include <SDL.h>

#include <cstdio>

#include "input/input_config.h"
#include "snapshots/netplay.h"

namespace {

// Turns a force command into two SDL haptic effects, a constant force and a spring, and keeps the
// switches and the mods' rumble requests in one static record. psx_jogcon_haptic_open makes the
// effects with zero strength and leaves their ids in the caller's context.
// psx_jogcon_haptic_backend then pairs that context with ffb_play and ffb_stop, so the wheel is
// driven through plain function pointers. The enabled flag is only stored and reported here;
// ffb_play does not check it.
constexpr uint32_t kEffectMs = 120;

struct FfbState {
    bool enabled;            // the player setting
    bool invert;             // force direction flipped
    PsxModRumble rumble[2];  // mod requests per player
    uint32_t rumble_vblank;  // the rumble driver's VBlank counter
};

FfbState s = {false, false, {{0, 0, 0, 0}, {0, 0, 0, 0}}, 0};

// The direction stays fixed along the first axis, so the sign of level alone decides which way the
// wheel is pushed.
SDL_HapticEffect constant_effect(int16_t level, uint32_t length_ms)
{
    SDL_HapticEffect e{};
    e.type = SDL_HAPTIC_CONSTANT;
    e.constant.direction.type = SDL_HAPTIC_CARTESIAN;
    e.constant.direction.dir[0] = 1;
    e.constant.length = length_ms;
    e.constant.level = level;
    return e;
}

SDL_HapticEffect spring_effect(int16_t coefficient, uint32_t length_ms)
{
    SDL_HapticEffect e{};
    e.type = SDL_HAPTIC_SPRING;
    e.condition.direction.type = SDL_HAPTIC_CARTESIAN;
    e.condition.direction.dir[0] = 1;
    e.condition.length = length_ms;
    // Full saturation on both sides leaves the coefficient as the only strength setting, and equal
    // coefficients make the spring symmetric around the zero-initialised centre.
    e.condition.right_sat[0] = 0xFFFF;
    e.condition.left_sat[0] = 0xFFFF;
    e.condition.right_coeff[0] = coefficient;
    e.condition.left_coeff[0] = coefficient;
    return e;
}

void ffb_play(void *context, const PsxJogconFfb *command, uint32_t length_ms)
{
    auto *c = static_cast<JogconFfbContext *>(context);
    if (!c || !c->haptic || !command)
        return;
    // The new values must be uploaded before the run, which plays them once for length_ms, so a
    // lasting force needs repeated calls. A zero force stops the effect instead of running it, and
    // a failed update starts nothing.
    if (c->constant_id >= 0) {
        SDL_HapticEffect e = constant_effect(command->constant, length_ms);
        if (command->constant != 0 && SDL_HapticUpdateEffect(c->haptic, c->constant_id, &e) == 0)
            SDL_HapticRunEffect(c->haptic, c->constant_id, 1);
        else if (command->constant == 0)
            SDL_HapticStopEffect(c->haptic, c->constant_id);
    }
    if (c->spring_id >= 0) {
        SDL_HapticEffect e = spring_effect(command->spring, length_ms);
        if (command->spring != 0 && SDL_HapticUpdateEffect(c->haptic, c->spring_id, &e) == 0)
            SDL_HapticRunEffect(c->haptic, c->spring_id, 1);
        else if (command->spring == 0)
            SDL_HapticStopEffect(c->haptic, c->spring_id);
    }
}

void ffb_stop(void *context)
{
    auto *c = static_cast<JogconFfbContext *>(context);
    if (c && c->haptic)
        SDL_HapticStopAll(c->haptic);
}

} // namespace

int psx_jogcon_haptic_open(JogconFfbContext *context, SDL_Joystick *joystick)
{
    // The context is emptied before the first step that can fail, so a failure leaves no stale
    // handle or id. An open context has to be closed first, because its handle is overwritten
    // here.
    if (!context)
        return 0;
    *context = JogconFfbContext{nullptr, -1, -1};
    if (!joystick)
        return 0;
    if (!SDL_WasInit(SDL_INIT_HAPTIC) && SDL_InitSubSystem(SDL_INIT_HAPTIC) != 0)
        return 0;
    SDL_Haptic *h = SDL_HapticOpenFromJoystick(joystick);
    if (!h)
        return 0;
    const unsigned int caps = SDL_HapticQuery(h);
    int constant = -1, spring = -1;
    if (caps & SDL_HAPTIC_CONSTANT) {
        // kEffectMs is only the length at creation; ffb_play replaces it with its own length_ms.
        SDL_HapticEffect e = constant_effect(0, kEffectMs);
        constant = SDL_HapticNewEffect(h, &e);
    }
    if (caps & SDL_HAPTIC_SPRING) {
        SDL_HapticEffect e = spring_effect(0, kEffectMs);
        spring = SDL_HapticNewEffect(h, &e);
    }
    // One working effect is enough to keep the device; with neither, it is closed here because no
    // context would own it.
    if (constant < 0 && spring < 0) {
        SDL_HapticClose(h);
        return 0;
    }
    *context = JogconFfbContext{h, constant < 0 ? -1 : constant, spring < 0 ? -1 : spring};
    return 1;
}

void psx_jogcon_haptic_close(JogconFfbContext *context)
{
    if (!context)
        return;
    if (context->haptic) {
        SDL_HapticStopAll(context->haptic);
        SDL_HapticClose(context->haptic);
    }
    *context = JogconFfbContext{nullptr, -1, -1};
}

// The backend keeps the context's address, not a copy, so the context must outlive it. After a
// close the null haptic pointer turns play and stop into no-ops.
JogconFfbBackend *psx_jogcon_haptic_backend(JogconFfbBackend *backend, JogconFfbContext *context)
{
    if (!backend)
        return nullptr;
    *backend = JogconFfbBackend{context, ffb_play, ffb_stop};
    return backend;
}

void psx_jogcon_ffb_set_player_enabled(int on)
{
    const bool v = on != 0;
    const bool changed = v != s.enabled;
    // Only a change from on to off reaches the players; switching off twice stops nothing again.
    if (s.enabled && !v) {
        PlayerInput *players = input_players();
        player_stop_force(players[0]);
        player_stop_force(players[1]);
    }
    s.enabled = v;
    if (changed) {
        std::printf("velmorath: EXPERIMENTAL JogCon wheel force feedback %s (player setting)\n", v ? "on" : "off");
        std::fflush(stdout);
    }
}

int psx_jogcon_ffb_player_enabled() { return s.enabled ? 1 : 0; }
int psx_jogcon_ffb_invert() { return s.invert ? 1 : 0; }
void psx_jogcon_ffb_set_invert(int on) { s.invert = on != 0; }

int psx_mod_set_host_rumble(uint32_t player, uint32_t small_on, uint32_t large_level)
{
    if (player > 1)
        return 0;
    // Under netplay only the local port's own request would count; netplay is compiled out of this
    // build and never active, so this accepts and ignores.
    if (psx_netplay_active())
        return 1;
    // A new request replaces the player's previous one. A level of 300 is stored as 255, and a
    // request for zero rumble still counts as active.
    s.rumble[player] = PsxModRumble{uint8_t(small_on ? 1 : 0), uint8_t(large_level > 255 ? 255 : large_level), 1,
                                    s.rumble_vblank};
    return 1;
}

const PsxModRumble *psx_mod_rumble(int player) { return (player == 0 || player == 1) ? &s.rumble[player] : nullptr; }

uint32_t psx_rumble_vblank() { return s.rumble_vblank; }

void psx_rumble_vblank_advance() { ++s.rumble_vblank; }

// Only the record is reset; effects already running on a device are not stopped.
void psx_jogcon_ffb_reset() { s = FfbState{false, false, {{0, 0, 0, 0}, {0, 0, 0, 0}}, 0}; }
