// input_config: the two host players and the mapping of host gamepads onto the 24 inputs of an
// emulated pad. Owns the players (source, pad mode, dead zone, open SDL gamepad, rumble and
// force-feedback memory), the global button map and the per-device maps of input.ini beside the
// executable, and the opening, closing and re-checking of the players' gamepads. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "input/jogcon_ffb.h"

struct _SDL_GameController;

// One host source of a PSX input.
struct ControllerSource {
    uint32_t kind;  // 1 gamepad button, 2 positive half of an axis, 3 negative half
    uint32_t index; // button or axis number (SDL gamepad numbering)
};

constexpr uint32_t kSourceButton = 1;
constexpr uint32_t kSourceAxisPlus = 2;
constexpr uint32_t kSourceAxisMinus = 3;

// One PSX input of the map.
struct PsxButtonMap {
    uint16_t psx_mask;                     // pad-word bits this input presses
    const char *name;                      // its key in input.ini
    std::vector<ControllerSource> sources; // active when any source is active
    uint16_t digital_mask;                 // d-pad bits a stick direction presses on a digital pad
};

constexpr int kPadInputs = 24;
using PsxControllerMap = std::array<PsxButtonMap, kPadInputs>;

// Player sources and pad modes.
constexpr uint32_t kSourceNone = 0;
constexpr uint32_t kSourceKeyboard = 1;
constexpr uint32_t kSourceGamepad = 2;
constexpr uint32_t kPadModeAnalog = 1;
constexpr uint32_t kPadModeDigital = 2;
constexpr int32_t kDefaultDeadzone = 3277;

struct PlayerInput {
    uint32_t source;               // kSource*
    char guid[40];                 // the gamepad's SDL GUID text; empty means any gamepad
    uint32_t pad_mode;             // kPadModeAnalog or kPadModeDigital
    int32_t deadzone;              // 0 or less means controller_deadzone_get()
    _SDL_GameController *gamepad;  // the open gamepad
    int32_t instance_id;           // its joystick instance, -1 when closed
    int32_t last_instance_id;      // instance last opened for this player; kept after closing
    uint8_t rumble[4];             // last sent: small level, large level, sent flag, refusal reported
    uint8_t is_wheel;              // the gamepad is a steering wheel (a JogCon to the game)
    JogconFfbContext ffb;          // its haptic device and effects
    PsxJogconFfb ffb_last;         // last force command sent
    uint32_t ffb_active;           // effects are running
    uint8_t ffb_opened;            // haptics were opened (or tried) for this gamepad
};

// The two players: index 0 drives port 0, index 1 port 1.
PlayerInput *input_players();
// Players back to their start values (all closed first); maps, dead zones and flags to defaults.
void input_config_reset();

// The global dead zone (0..32767) and the stick conversion's anti-dead zone.
int32_t controller_deadzone_get();
void controller_deadzone_set(int32_t deadzone);
int32_t controller_anti_deadzone_get();
void controller_anti_deadzone_set(int32_t anti);
// input.ini's "enabled": when off no gamepad input reaches the pads (keyboard binds still do).
bool controller_input_enabled();

// The global map ("[mapping]") and the per-device maps keyed by GUID text.
PsxControllerMap &controller_map();
const std::map<std::string, PsxControllerMap> &controller_maps_by_guid();
// The per-device map whose key equals the player's guid, else the global map.
const PsxControllerMap &controller_map_for(const PlayerInput &player);
// The same lookup for player 1's gamepad, as the stored map so that edits stick; never creates a
// per-device map.
PsxControllerMap &controller_map_mut_for(int player_index);
// Empties the map's source lists and assigns the default sources.
void set_default_controller_mapping_into(PsxControllerMap &map);
// Replaces the source list of the input called name (exact); an unknown name does nothing.
void apply_sources_to_map(PsxControllerMap &map, const std::string &name, const std::string &text);
std::vector<ControllerSource> parse_source_list(const std::string &text);
std::string controller_sources_name(const std::vector<ControllerSource> &sources);

// Reads input.ini beside the executable (writing the default file when there is none), then the
// keyboard binds beside it.
void load_input_config(const char *argv0);
// The same for a given folder.
void load_input_config_in(const std::filesystem::path &folder);
// The input.ini that was loaded; empty before.
const std::filesystem::path &input_ini_path();
// Writes input.ini (the menu's form) at input_ini_path(), whole or not at all. False with err
// ("<path>: <reason>") when there is no path or the write failed.
bool save_input_ini(std::string &err);
// The default file's text.
std::string input_ini_default_text();

// The active-low word of the gamepad read through map: analog skips stick-axis sources and presses
// no stick-derived d-pad bits; excluded_buttons masks gamepad buttons (bit n = button n).
uint16_t controller_pad_buttons(const PsxControllerMap &map, _SDL_GameController *gamepad, bool analog,
                                int32_t deadzone, uint32_t excluded_buttons);
// Whether the source is active on the gamepad with this dead zone.
bool controller_source_active(const ControllerSource &src, _SDL_GameController *gamepad, int32_t deadzone);
// 1 when the gamepad name denotes a steering wheel.
int psx_controller_name_is_wheel(const char *name);

// Opens a gamepad for a gamepad-source player (slot 0/1), preferring the device it had last.
void open_player(PlayerInput &player, int slot);
// Stops the player's wheel force through its backend and forgets the last command.
void player_stop_force(PlayerInput &player);
// Stops force feedback and rumble and closes the player's devices.
void close_player(PlayerInput &player);
// Re-checks both players' gamepads and pushes each port's pad state to the pad model.
void refresh_player_devices();
// Closes every player's devices (shutdown, game teardown).
void input_close_players();

// Start-up helpers, in the order start-up calls them around load_input_config: SDL's joystick
// hints (before SDL starts its gamepad subsystem); the extra mappings of "gamecontrollerdb.txt"
// beside the executable; the players' dead zones from the settings (negative: 3277 for player 1
// and the global value, player 1's value for player 2).
void input_set_sdl_hints();
void input_load_gamecontroller_db(const char *argv0);
void input_apply_settings_deadzones(int32_t player1, int32_t player2);

// text without leading and trailing white space.
std::string trim_copy(const std::string &text);
