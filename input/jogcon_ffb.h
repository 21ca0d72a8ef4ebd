// jogcon_ffb: force feedback of a steering wheel presented to the game as a JogCon, played through
// SDL haptics behind a small backend record, the player setting that switches it on, and the rumble
// mods ask for on top of the game's. Main thread only.
#pragma once

#include <cstdint>

struct _SDL_Haptic;
struct _SDL_Joystick;

// A wheel's haptic device and its two effects (-1 when the effect does not exist).
struct JogconFfbContext {
    _SDL_Haptic *haptic;
    int32_t constant_id;
    int32_t spring_id;
};

// One force command: a signed constant force and a spring coefficient (0 = none).
struct PsxJogconFfb {
    int16_t constant;
    int16_t spring;
};

// How the host frame plays and stops a wheel's effects.
struct JogconFfbBackend {
    void *context;
    void (*play)(void *context, const PsxJogconFfb *command, uint32_t length_ms);
    void (*stop)(void *context);
};

// Opens the joystick's haptic device into an emptied context with a constant-force effect and a
// spring effect where the device has them; 0 (context empty) when there is no joystick, no haptic
// subsystem or device, or neither effect could be made.
int psx_jogcon_haptic_open(JogconFfbContext *context, _SDL_Joystick *joystick);
// Stops and closes the device; the context becomes empty. Null does nothing.
void psx_jogcon_haptic_close(JogconFfbContext *context);
// Fills backend with the context and the haptic play/stop operations; returns backend.
JogconFfbBackend *psx_jogcon_haptic_backend(JogconFfbBackend *backend, JogconFfbContext *context);

// The player setting; switching it off stops both players' running effects. Logs a change.
void psx_jogcon_ffb_set_player_enabled(int on);
int psx_jogcon_ffb_player_enabled();
// Whether the wheel's force direction is flipped.
int psx_jogcon_ffb_invert();
void psx_jogcon_ffb_set_invert(int on);

// Extra rumble a mod asks for on a player's gamepad (small motor on/off, large level); 0 for a
// player above 1. The host frame merges requests at most 7 VBlanks old.
int psx_mod_set_host_rumble(uint32_t player, uint32_t small_on, uint32_t large_level);

// A mod rumble request as the host frame reads it.
struct PsxModRumble {
    uint8_t small_on;
    uint8_t large;
    uint8_t active;
    uint32_t stamp; // rumble VBlank counter when it was set
};
const PsxModRumble *psx_mod_rumble(int player);
// The rumble driver's VBlank counter (advanced by the host frame each frame).
uint32_t psx_rumble_vblank();
void psx_rumble_vblank_advance();
// Back to start-up: setting off, no mod requests, counter 0 (tests).
void psx_jogcon_ffb_reset();
