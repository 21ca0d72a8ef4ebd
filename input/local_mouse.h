// local_mouse: the mod-driven mouse that steers player 1's right stick. Once a mod installs a
// policy, a left click in the game window captures the mouse (relative mode) until the button is
// released (or longer, with persistent capture); every motion goes to the mod as an event, and
// each frame the mod gives the right-stick bytes. A hold control (right button or Left Alt) marks
// a second gesture, Escape gives the mouse back, and stale or out-of-order events cancel rather
// than act. Without a policy the mouse is never captured and only the key suppression runs.
// Main thread only.
#pragma once

#include <cstdint>

struct SDL_Window;
union SDL_Event;

// An event handed to the mod: kind 0 cancel (other fields 0), 1 capture began, 2 motion (pixels),
// 3 hold began, 4 hold ended (time 0). Times are nanoseconds of SDL's tick counter.
struct PSXModMouseEvent {
    uint32_t struct_size; // 32
    uint32_t kind;
    uint64_t time;
    double dx, dy;
};

// The right stick a mod gives for a frame; the host pre-fills {16, 0, 0x80, 0x80}.
struct PSXModMouseStick {
    uint32_t struct_size; // 16
    uint32_t active;      // 0/1: 1 replaces player 1's right stick with x, y
    uint32_t x, y;        // 0..255
};

// The policy a mod registers; all three callbacks are required.
struct PSXModMousePolicy {
    uint32_t struct_size; // 32
    uint32_t hold_mode;   // 0 no hold control, 1 right mouse button, 2 Left Alt
    int (*allowed)(uint32_t pad_word);               // may the mouse act, given player 1's word
    void (*event)(const PSXModMouseEvent *event);
    void (*sample)(uint64_t time, PSXModMouseStick *stick);
};

// What the policy needs of the host; start-up leaves the SDL defaults, tests replace them.
struct LocalMouseServices {
    void *user;
    bool (*capture)(void *user, SDL_Window *window, bool on); // relative mode on/off; the result
    void (*suppress)(void *user, uint32_t key);               // keep a keybind key from the game
    void (*notice)(void *user, const char *text);             // a notice for the player
    uint64_t (*now_ns)(void *user);                           // SDL's tick counter in ns
    bool (*window_focused)(void *user, SDL_Window *window);   // keyboard focus, shown, not minimised
    uint32_t (*mouse_buttons)(void *user);                    // SDL's global button mask
    bool (*left_alt_down)(void *user);
};
// Null restores the SDL defaults.
void psx_local_mouse_set_services(const LocalMouseServices *services);

// ---- Mod entry points: 1 = accepted, 0 = refused ----

// Installs a policy; refused (with a message) for a bad record or while one is installed.
int psx_mod_set_local_mouse_policy(const PSXModMousePolicy *policy);
// Releasing the left button keeps the capture (0/1); refused without a policy.
int psx_mod_set_local_mouse_persistent_capture(uint32_t on);
// A persistent capture survives passing host transitions, suspended meanwhile (0/1).
int psx_mod_set_local_mouse_capture_across_transitions(uint32_t on);

// ---- Host side ----

// 1 while a mod's mouse policy is installed.
int psx_local_mouse_installed();
// Starts the frame's mouse handling for the window; live says whether it may drive the pad.
void psx_local_mouse_begin(SDL_Window *window, bool live);
// Cancels any capture (loads, menus, pauses, rewind, device refresh, input overrides).
void psx_local_mouse_reset();
// Offered every SDL event before other handling; true when the mouse policy consumed it.
bool psx_local_mouse_event(const SDL_Event *event);
// Port 0's pad facts for the policy; it may replace the right stick bytes.
void psx_local_mouse_pad(bool pad_connected, bool pad_analog, uint16_t buttons, uint8_t *rx, uint8_t *ry);
// Removes the local-mouse policy and releases the mouse (start-up commit, shutdown).
void psx_local_mouse_clear();
