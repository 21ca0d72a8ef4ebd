// input_config: players, button maps, input.ini and the players' SDL gamepads.
#include "input/input_config.h"

#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "input/keybinds.h"
#include "input/local_mouse.h"
#include "input/mod_controller.h"
#include "input/sio.h"
#include "platform/atomic_file.h"
#include "platform/host_paths.h"
#include "snapshots/netplay.h"

namespace fs = std::filesystem;

namespace {

// psx_mask holds the bits an input clears in the active-low pad word; digital_mask holds bits
// cleared only when the pad is read as digital.
struct InputDefault {
    const char *name;
    uint16_t psx_mask;
    uint16_t digital_mask;
    const char *source;
};

// The 24 inputs in the order of the file, the menus and the writer.
constexpr InputDefault kInputs[kPadInputs] = {
    {"up", 0x0010, 0, "dpup"},
    {"down", 0x0040, 0, "dpdown"},
    {"left", 0x0080, 0, "dpleft"},
    {"right", 0x0020, 0, "dpright"},
    {"cross", 0x4000, 0, "a"},
    {"circle", 0x2000, 0, "b"},
    {"square", 0x8000, 0, "x"},
    {"triangle", 0x1000, 0, "y"},
    {"l1", 0x0400, 0, "leftshoulder"},
    {"r1", 0x0800, 0, "rightshoulder"},
    {"l2", 0x0100, 0, "lefttrigger"},
    {"r2", 0x0200, 0, "righttrigger"},
    {"l3", 0x0002, 0, "leftstick"},
    {"r3", 0x0004, 0, "rightstick"},
    {"start", 0x0008, 0, "start"},
    {"select", 0x0001, 0, "back"},
    {"ls_up", 0, 0x0010, "lefty-"},
    {"ls_down", 0, 0x0040, "lefty+"},
    {"ls_left", 0, 0x0080, "leftx-"},
    {"ls_right", 0, 0x0020, "leftx+"},
    {"rs_up", 0, 0, "righty-"},
    {"rs_down", 0, 0, "righty+"},
    {"rs_left", 0, 0, "rightx-"},
    {"rs_right", 0, 0, "rightx+"},
};

// The largest value an SDL axis reports, so a dead zone at this limit keeps the axis from ever
// counting as pressed.
constexpr int32_t kDeadzoneMax = 32767;

// Named sources that SDL's own names do not cover (or cover differently).
struct NamedSource {
    const char *name;
    uint32_t kind; // 0: sign decides (trigger or stick axis); else fixed
    uint32_t index;
};

// Looked up before SDL's own names. Several spellings share one index, so "select", "view" and
// "back" all mean button 4; the order of the indexes is that of SDL's button and axis enums.
constexpr NamedSource kNamedButtons[] = {
    {"a", kSourceButton, 0},          {"b", kSourceButton, 1},          {"x", kSourceButton, 2},
    {"y", kSourceButton, 3},          {"back", kSourceButton, 4},       {"view", kSourceButton, 4},
    {"select", kSourceButton, 4},     {"guide", kSourceButton, 5},      {"start", kSourceButton, 6},
    {"menu", kSourceButton, 6},       {"leftstick", kSourceButton, 7},  {"rightstick", kSourceButton, 8},
    {"leftshoulder", kSourceButton, 9}, {"lb", kSourceButton, 9},       {"l1", kSourceButton, 9},
    {"rightshoulder", kSourceButton, 10}, {"rb", kSourceButton, 10},    {"r1", kSourceButton, 10},
    {"dpup", kSourceButton, 11},      {"dpadup", kSourceButton, 11},    {"dpdown", kSourceButton, 12},
    {"dpaddown", kSourceButton, 12},  {"dpleft", kSourceButton, 13},    {"dpadleft", kSourceButton, 13},
    {"dpright", kSourceButton, 14},   {"dpadright", kSourceButton, 14},
    {"lsright", kSourceAxisPlus, 0},  {"lsleft", kSourceAxisMinus, 0},  {"lsdown", kSourceAxisPlus, 1},
    {"lsup", kSourceAxisMinus, 1},    {"rsright", kSourceAxisPlus, 2},  {"rsleft", kSourceAxisMinus, 2},
    {"rsdown", kSourceAxisPlus, 3},   {"rsup", kSourceAxisMinus, 3},
};

// Triggers: the positive half unless "-"; sticks: only with a sign.
constexpr NamedSource kSignedAxes[] = {
    {"lefttrigger", 1, 4}, {"lt", 1, 4}, {"l2", 1, 4}, {"righttrigger", 1, 5}, {"rt", 1, 5}, {"r2", 1, 5},
    {"leftx", 0, 0},       {"lefty", 0, 1}, {"rightx", 0, 2}, {"righty", 0, 3},
};

// Shared by every function here through st(). Two dead zones are kept because settings may change
// the one in use, while save_input_ini writes back the one from the file.
struct InputConfigState {
    PlayerInput players[2];                              // player 1 (port 0) and player 2 (port 1)
    PsxControllerMap map;                                // "[mapping]"
    // Keys are lower case, as both read_ini and guid_text make them, so a plain lookup by a
    // player's GUID works.
    std::map<std::string, PsxControllerMap> maps_by_guid; // "[mapping.<guid>]"
    int32_t deadzone = kDefaultDeadzone;                 // global stick dead zone
    int32_t anti_deadzone = 0;                           // the stick conversion's anti-dead zone
    bool enabled = true;                                 // "enabled" of the file
    int32_t ini_deadzone = kDefaultDeadzone;             // "deadzone" as the file gave it
    fs::path ini_path;                                   // the input.ini loaded
};

// Built on first use: the maps hold vectors, and no constructor may run at load.
InputConfigState &st()
{
    static InputConfigState *s = [] {
        auto *n = new InputConfigState;
        // The map is filled through the new object; calling st() from inside this initialiser
        // would re-enter the static's construction.
        set_default_controller_mapping_into(n->map);
        for (PlayerInput &p : n->players)
            p = PlayerInput{};
        for (PlayerInput &p : n->players) {
            p.pad_mode = kPadModeAnalog;
            p.deadzone = kDefaultDeadzone;
            // SDL instance ids start at 0, so -1 marks no device.
            p.instance_id = -1;
            p.last_instance_id = -1;
            p.ffb = JogconFfbContext{nullptr, -1, -1};
        }
        return n;
    }();
    return *s;
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Takes a long long so that a huge number from the file is limited before it is narrowed: -5 gives
// 0 and 40000 gives 32767.
int32_t clamp_deadzone(long long v)
{
    if (v < 1)
        return 0;
    return v > kDeadzoneMax ? kDeadzoneMax : int32_t(v);
}

// "1", "on", "yes", "true" / "0", "no", "off", "false" (any case); -1 for anything else.
int parse_flag(const std::string &v)
{
    const std::string l = lower(v);
    if (l == "1" || l == "on" || l == "yes" || l == "true")
        return 1;
    if (l == "0" || l == "no" || l == "off" || l == "false")
        return 0;
    // Lets read_ini keep the current setting when the word is not recognised.
    return -1;
}

// Turns one item into at most one source; names that nothing recognises add none. The order of
// lookup is the button names, the signed axes, then SDL's button and axis names.
void parse_item(std::string item, std::vector<ControllerSource> &out)
{
    item = lower(trim_copy(item));
    int sign = 0;
    // The sign is split off only after a letter, digit or underscore: "leftx-" becomes "leftx"
    // with sign -1, while a lone "-" stays whole and means no source.
    if (item.size() >= 2 && (item.back() == '+' || item.back() == '-')) {
        const unsigned char c = static_cast<unsigned char>(item[item.size() - 2]);
        if (std::isalnum(c) || c == '_') {
            sign = item.back() == '+' ? 1 : -1;
            item.pop_back();
        }
    }
    if (item.empty() || item == "none" || item == "disabled" || item == "-")
        return;
    for (const NamedSource &n : kNamedButtons) {
        if (item == n.name) {
            out.push_back({n.kind, n.index});
            return;
        }
    }
    for (const NamedSource &n : kSignedAxes) {
        if (item != n.name)
            continue;
        // A stick direction needs its sign. Returning here also keeps a bare "leftx" from reaching
        // SDL's axis lookup below, which would take it as the positive half.
        if (n.kind == 0 && sign == 0)
            return;
        out.push_back({sign < 0 ? kSourceAxisMinus : kSourceAxisPlus, n.index});
        return;
    }
    // Catches buttons that the table lacks but the linked SDL knows by name.
    const SDL_GameControllerButton b = SDL_GameControllerGetButtonFromString(item.c_str());
    if (b != SDL_CONTROLLER_BUTTON_INVALID) {
        out.push_back({kSourceButton, uint32_t(b)});
        return;
    }
    const SDL_GameControllerAxis a = SDL_GameControllerGetAxisFromString(item.c_str());
    if (a != SDL_CONTROLLER_AXIS_INVALID)
        out.push_back({sign < 0 ? kSourceAxisMinus : kSourceAxisPlus, uint32_t(a)});
}

// Lower case to agree with the section names read_ini stores. The buffer exceeds the 33 bytes that
// a GUID's 32 hex digits and terminator need.
std::string guid_text(SDL_JoystickGUID guid)
{
    char buf[40];
    SDL_JoystickGetGUIDString(guid, buf, sizeof buf);
    return lower(buf);
}

void copy_guid(PlayerInput &p, const std::string &text)
{
    std::snprintf(p.guid, sizeof p.guid, "%s", text.c_str());
}

// Used by both the default text and the saved file, so the two stay alike. Of these keys, read_ini
// acts on enabled and deadzone.
std::string ini_controller_block(bool enabled, int32_t deadzone)
{
    return std::string("[controller]\nenabled = ") + (enabled ? "true" : "false") +
           "\ndevice = 0\ndeadzone = " + std::to_string(deadzone) + "\n";
}

// The lines read back to the same sources, since an empty list is written as "-", which parse_item
// takes as none.
std::string map_lines(const PsxControllerMap &map)
{
    std::string out;
    for (const PsxButtonMap &e : map)
        out += std::string(e.name) + " = " + controller_sources_name(e.sources) + "\n";
    return out;
}

// Reads the file over whatever the state already holds, so inputs it does not name keep their
// mapping. target is the map that key lines currently change, and is null outside mapping
// sections.
void read_ini(std::istream &in)
{
    InputConfigState &s = st();
    std::string section;
    PsxControllerMap *target = nullptr;
    std::string line;
    while (std::getline(in, line)) {
        // Comments are cut at the first '#' or ';' anywhere in the line, not just at its start.
        const size_t cut = line.find_first_of("#;");
        if (cut != std::string::npos)
            line.resize(cut);
        line = trim_copy(line);
        if (line.empty())
            continue;
        if (line.front() == '[' && line.back() == ']') {
            section = lower(trim_copy(line.substr(1, line.size() - 2)));
            target = nullptr;
            if (section == "mapping") {
                target = &s.map;
            } else if (section.rfind("mapping.", 0) == 0 && section.size() > 8) {
                const std::string guid = section.substr(8);
                auto it = s.maps_by_guid.find(guid);
                // A device's map starts as a copy of the general one as read so far. Lines of
                // [mapping] that come later in the file do not reach it, so the general section
                // belongs first. A repeated device section goes on with the same map.
                if (it == s.maps_by_guid.end())
                    it = s.maps_by_guid.emplace(guid, s.map).first;
                target = &it->second;
            }
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = lower(trim_copy(line.substr(0, eq)));
        const std::string value = trim_copy(line.substr(eq + 1));
        if (section == "controller") {
            if (key == "deadzone") {
                // Text that does not start with a number reads as 0, which means no dead zone.
                s.ini_deadzone = clamp_deadzone(std::strtoll(value.c_str(), nullptr, 10));
                s.deadzone = s.ini_deadzone;
            } else if (key == "enabled") {
                const int f = parse_flag(value);
                if (f >= 0)
                    s.enabled = f != 0;
            }
            continue;
        }
        if (target)
            apply_sources_to_map(*target, key, value);
    }
}

// An empty GUID means the player has no particular device, so it must not count as a match.
bool joystick_guid_matches(const PlayerInput &p, const std::string &guid)
{
    return p.guid[0] != '\0' && guid == p.guid;
}

} // namespace

std::string trim_copy(const std::string &text)
{
    const char *ws = " \t\r\n\f\v";
    const size_t b = text.find_first_not_of(ws);
    if (b == std::string::npos)
        return std::string();
    const size_t e = text.find_last_not_of(ws);
    return text.substr(b, e - b + 1);
}

PlayerInput *input_players() { return st().players; }

void input_config_reset()
{
    InputConfigState &s = st();
    // Devices are closed before the players are overwritten, because the assignment below would
    // lose the gamepad and force feedback handles.
    input_close_players();
    for (PlayerInput &p : s.players) {
        p = PlayerInput{};
        p.pad_mode = kPadModeAnalog;
        p.deadzone = kDefaultDeadzone;
        p.instance_id = -1;
        p.last_instance_id = -1;
        p.ffb = JogconFfbContext{nullptr, -1, -1};
    }
    set_default_controller_mapping_into(s.map);
    s.maps_by_guid.clear();
    s.deadzone = kDefaultDeadzone;
    s.anti_deadzone = 0;
    s.enabled = true;
    s.ini_deadzone = kDefaultDeadzone;
    s.ini_path.clear();
}

int32_t controller_deadzone_get() { return st().deadzone; }
void controller_deadzone_set(int32_t deadzone) { st().deadzone = std::clamp(deadzone, 0, kDeadzoneMax); }
int32_t controller_anti_deadzone_get() { return st().anti_deadzone; }
void controller_anti_deadzone_set(int32_t anti) { st().anti_deadzone = std::clamp(anti, 0, kDeadzoneMax); }
bool controller_input_enabled() { return st().enabled; }

PsxControllerMap &controller_map() { return st().map; }

const std::map<std::string, PsxControllerMap> &controller_maps_by_guid() { return st().maps_by_guid; }

// A map for the player's GUID replaces the general map completely; inputs are not merged between
// the two.
const PsxControllerMap &controller_map_for(const PlayerInput &player)
{
    InputConfigState &s = st();
    if (player.guid[0] != '\0') {
        auto it = s.maps_by_guid.find(player.guid);
        if (it != s.maps_by_guid.end())
            return it->second;
    }
    return s.map;
}

// Gives the map that player 1's gamepad reads, whatever the argument, so that edits take effect
// there. Without a map for that GUID the general one is returned, and no device map is created.
PsxControllerMap &controller_map_mut_for(int)
{
    InputConfigState &s = st();
    const PlayerInput &p1 = s.players[0];
    if (p1.guid[0] != '\0') {
        auto it = s.maps_by_guid.find(p1.guid);
        if (it != s.maps_by_guid.end())
            return it->second;
    }
    return s.map;
}

// Overwrites every entry, sources included, so earlier bindings do not survive. Entry i follows
// kInputs, the order in which map_lines writes the file.
void set_default_controller_mapping_into(PsxControllerMap &map)
{
    for (int i = 0; i < kPadInputs; ++i) {
        PsxButtonMap &e = map[i];
        e.psx_mask = kInputs[i].psx_mask;
        e.name = kInputs[i].name;
        e.digital_mask = kInputs[i].digital_mask;
        e.sources = parse_source_list(kInputs[i].source);
    }
}

// Compares names exactly, so callers must pass lower case as read_ini does. Unknown names change
// nothing, and text without a valid source unbinds the input.
void apply_sources_to_map(PsxControllerMap &map, const std::string &name, const std::string &text)
{
    for (PsxButtonMap &e : map) {
        if (name == e.name) {
            e.sources = parse_source_list(text);
            return;
        }
    }
}

// Collects the sources in the order written: "a,leftx-" gives button 0 and the negative half of
// axis 0. Items that parse_item drops leave no gap, and empty text gives an empty list.
std::vector<ControllerSource> parse_source_list(const std::string &text)
{
    std::vector<ControllerSource> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        parse_item(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), out);
        if (comma == std::string::npos)
            return out;
        start = comma + 1;
    }
}

// The inverse of parse_source_list. Axes are always written with a sign, so a trigger entered as
// "lefttrigger" comes out as "lefttrigger+", which parses the same.
std::string controller_sources_name(const std::vector<ControllerSource> &sources)
{
    if (sources.empty())
        return "-";
    std::string out;
    for (const ControllerSource &src : sources) {
        if (!out.empty())
            out += ',';
        if (src.kind == kSourceButton) {
            const char *n = SDL_GameControllerGetStringForButton(SDL_GameControllerButton(src.index));
            out += n ? n : "?";
            continue;
        }
        const char *n = SDL_GameControllerGetStringForAxis(SDL_GameControllerAxis(src.index));
        out += n ? n : "?";
        out += src.kind == kSourceAxisMinus ? '-' : '+';
    }
    return out;
}

// 872 bytes: 38 lines as an editor shows them, the last one the empty line after the final line end.
std::string input_ini_default_text()
{
    std::string out =
        "; Velmorath input mapping. PSX buttons are active when any listed source is pressed.\n"
        "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
        "; lefttrigger[/+],righttrigger[/+],leftstick,rightstick (stick clicks -> L3/R3),\n"
        "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
        "; Axis capture may append +/\u2212; both forms are accepted. PSX slots are digital.\n"
        "; Optional per-device overrides: [mapping.<sdl-guid>].\n"
        "\n" +
        ini_controller_block(true, kDefaultDeadzone) + "\n[mapping]\n";
    // Uses the table's own source text, so triggers appear here without the "+" that a saved file
    // shows.
    for (const InputDefault &d : kInputs)
        out += std::string(d.name) + " = " + d.source + "\n";
    return out;
}

void load_input_config(const char *argv0) { load_input_config_in(exe_dir_from_argv(argv0)); }

// Puts the defaults in place first, then lets the file change them; a missing file is created with
// the default text, which needs no reading because it says the same.
void load_input_config_in(const fs::path &folder)
{
    InputConfigState &s = st();
    set_default_controller_mapping_into(s.map);
    s.maps_by_guid.clear();
    s.enabled = true;
    s.ini_deadzone = kDefaultDeadzone;
    s.ini_path = folder / "input.ini";
    host_remove_stale_temporaries(s.ini_path); // left by saves killed before their rename
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as present and is not
    // replaced by the default file.
    if (!fs::exists(fs::symlink_status(s.ini_path, ec))) {
        // A folder that cannot take the file leaves the defaults in force.
        std::string err;
        host_write_file_atomic(s.ini_path, input_ini_default_text(), err);
    } else {
        std::ifstream in(s.ini_path);
        if (in)
            read_ini(in);
    }
    // Key bindings are set up whatever happened to input.ini. The folder is passed with a trailing
    // slash.
    psx_keybinds_init((folder.string() + "/").c_str());
}

const fs::path &input_ini_path() { return st().ini_path; }

// Rebuilds the whole file from memory, so comments and unknown keys a user added to it are not
// kept.
bool save_input_ini(std::string &err)
{
    InputConfigState &s = st();
    // The path is empty until a load and again after input_config_reset, when there is no file to
    // write to.
    if (s.ini_path.empty()) {
        err = "input.ini: no file was loaded";
        return false;
    }
    std::string out = "; Velmorath input mapping (written by the in-game menu).\n"
                      "; Sources: SDL/Xbox button names (a,b,x,y,back,start,leftshoulder,\n"
                      "; rightshoulder,lefttrigger,righttrigger,leftstick,rightstick,\n"
                      "; dpup,dpdown,dpleft,dpright,leftx-/leftx+,lefty-/lefty+,...).\n"
                      "\n" +
                      ini_controller_block(s.enabled, s.ini_deadzone) + "\n[mapping]\n" + map_lines(s.map);
    // Device sections follow [mapping], so that on the next load each starts from the finished
    // general map. Each is written in full and does not depend on that copy.
    for (const auto &[guid, map] : s.maps_by_guid)
        out += "\n[mapping." + guid + "]\n" + map_lines(map);
    return host_write_file_atomic(s.ini_path, out, err);
}

// An axis must go past the dead zone, not just reach it: with 8000, a value of 8001 is active on
// the plus side and 8000 is not, while the minus side needs -8001.
bool controller_source_active(const ControllerSource &src, SDL_GameController *gamepad, int32_t deadzone)
{
    if (!gamepad)
        return false;
    // The index is checked before the cast, because sources hold plain numbers and SDL may be
    // asked only about buttons it defines.
    if (src.kind == kSourceButton)
        return src.index < SDL_CONTROLLER_BUTTON_MAX &&
               SDL_GameControllerGetButton(gamepad, SDL_GameControllerButton(src.index)) != 0;
    if (src.index >= SDL_CONTROLLER_AXIS_MAX)
        return false;
    const int v = SDL_GameControllerGetAxis(gamepad, SDL_GameControllerAxis(src.index));
    return src.kind == kSourceAxisPlus ? v > deadzone : (src.kind == kSourceAxisMinus && v < -deadzone);
}

// Builds an active-low word: 0xFFFF is nothing pressed, and holding only cross (0x4000) gives
// 0xBFFF. Without a gamepad, or with input disabled in the file, everything reads as released.
uint16_t controller_pad_buttons(const PsxControllerMap &map, SDL_GameController *gamepad, bool analog,
                                int32_t deadzone, uint32_t excluded_buttons)
{
    if (!gamepad || !st().enabled)
        return 0xFFFF;
    // Zero or less means the caller has no dead zone of its own, so the global one applies.
    const int32_t dz = deadzone > 0 ? deadzone : st().deadzone;
    uint16_t word = 0xFFFF;
    for (const PsxButtonMap &e : map) {
        bool active = false;
        for (const ControllerSource &src : e.sources) {
            // Axes 0 to 3 are the two sticks. On an analog pad their movement belongs in the stick
            // bytes, so it must not press buttons as well; triggers (axes 4 and 5) still do.
            if (analog && src.kind != kSourceButton && src.index <= 3)
                continue;
            // Bit n of excluded_buttons hides SDL button n. The input stays active if another of
            // its sources is held, and the check against 32 keeps the shift defined.
            if (src.kind == kSourceButton && src.index < 32 && ((excluded_buttons >> src.index) & 1u))
                continue;
            if (controller_source_active(src, gamepad, dz)) {
                active = true;
                break;
            }
        }
        if (!active)
            continue;
        word &= uint16_t(~e.psx_mask);
        // On a digital pad the left stick doubles as the d-pad: ls_up clears 0x0010, the same bit
        // as up. The right stick's entries have both masks at 0 and clear nothing.
        if (!analog)
            word &= uint16_t(~e.digital_mask);
    }
    return word;
}

// Looks for any of the words inside the lower-cased name, so "USB Steering Wheel" matches through
// "wheel". A match makes refresh_player_devices present the port as a JogCon.
int psx_controller_name_is_wheel(const char *name)
{
    if (!name || !*name)
        return 0;
    static const char *const kWheelWords[] = {"wheel", "g29",  "g920", "g923", "g27",        "g25",
                                              "driving force", "t150", "t300", "t500", "t248",
                                              "tx racing", "thrustmaster", "fanatec", "moza"};
    const std::string l = lower(name);
    for (const char *w : kWheelWords) {
        if (l.find(w) != std::string::npos)
            return 1;
    }
    return 0;
}

// Picks a device in this order: the one the player had last, the first with the player's GUID,
// then the first one not held back for the other player. Does nothing if a gamepad is already open
// or the player's source is not a gamepad.
void open_player(PlayerInput &player, int slot)
{
    if (player.source != kSourceGamepad || player.gamepad)
        return;
    const int count = SDL_NumJoysticks();
    if (count <= 0)
        return;
    const PlayerInput &other = st().players[slot == 0 ? 1 : 0];
    int chosen = -1, preferred = -1, fallback = -1;
    for (int i = 0; i < count && chosen < 0; ++i) {
        if (!SDL_IsGameController(i))
            continue;
        const std::string guid = guid_text(SDL_JoystickGetDeviceGUID(i));
        const int32_t inst = SDL_JoystickGetDeviceInstanceID(i);
        const bool match = joystick_guid_matches(player, guid);
        const bool guid_ok = player.guid[0] == '\0' || match;
        // Passes over the pad the other player has open, unless its GUID is the one this player
        // asks for.
        if (other.gamepad && inst == other.instance_id && !match)
            continue;
        // Also leaves alone the pad the other player used last, even while it is closed, so that
        // it can return to its owner. A pad this player used last as well is exempt.
        if (other.source == kSourceGamepad && inst == other.last_instance_id && !match &&
            inst != player.last_instance_id)
            continue;
        // The same instance id means the device has stayed connected, so it wins at once over any
        // GUID match, provided the player's GUID does not name a different device.
        if (inst == player.last_instance_id && guid_ok) {
            chosen = i;
            break;
        }
        if (match && preferred < 0)
            preferred = i;
        if (fallback < 0)
            fallback = i;
    }
    if (chosen < 0)
        chosen = preferred >= 0 ? preferred : fallback;
    if (chosen < 0)
        return;
    SDL_GameController *gc = SDL_GameControllerOpen(chosen);
    if (!gc)
        return;
    player.gamepad = gc;
    player.instance_id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gc));
    player.last_instance_id = player.instance_id;
    // From here on the player is tied to this device's GUID, which selects its map in
    // controller_map_for and is preferred at the next opening, even if none was set before.
    copy_guid(player, guid_text(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(gc))));
    const char *name = SDL_GameControllerName(gc);
    player.is_wheel = uint8_t(psx_controller_name_is_wheel(name));
    std::printf("velmorath runtime: opened controller for slot %d (instance %d): %s\n", slot + 1,
                player.instance_id, (name && *name) ? name : "(unnamed)");
    if (player.is_wheel)
        std::printf("velmorath runtime: steering wheel detected for slot %d; using JogCon SIO input\n", slot + 1);
    std::fflush(stdout);
    player.rumble[2] = 0;
    player.rumble[3] = 0;
}

// Stops the force through a backend built on the player's own context, then clears the remembered
// force so that the record agrees with the stopped device.
void player_stop_force(PlayerInput &player)
{
    JogconFfbBackend backend;
    psx_jogcon_haptic_backend(&backend, &player.ffb);
    backend.stop(backend.context);
    player.ffb_last = PsxJogconFfb{0, 0};
    player.ffb_active = 0;
}

// The force is stopped and the haptic device closed while the gamepad is still open. The GUID and
// last_instance_id are left as they are, so open_player can find the same device again.
void close_player(PlayerInput &player)
{
    player_stop_force(player);
    psx_jogcon_haptic_close(&player.ffb);
    player.ffb_opened = 0;
    if (player.gamepad) {
        // Rumble is ended before the close, and only if one of the first two strengths is set.
        if (player.rumble[0] || player.rumble[1])
            SDL_GameControllerRumble(player.gamepad, 0, 0, 0);
        SDL_GameControllerClose(player.gamepad);
        player.gamepad = nullptr;
        player.instance_id = -1;
    }
    player.is_wheel = 0;
    std::memset(player.rumble, 0, sizeof player.rumble);
}

void input_close_players()
{
    for (PlayerInput &p : st().players)
        close_player(p);
}

// Brings the open gamepads into line with the players' sources and the connected devices, then
// describes each port to the SIO side. Local mouse state is reset first on each call.
void refresh_player_devices()
{
    psx_local_mouse_reset();
    PlayerInput *players = st().players;
    for (int i = 0; i < 2; ++i) {
        PlayerInput &p = players[i];
        const bool gamepad_source = p.source == kSourceGamepad;
        if (p.gamepad && SDL_GameControllerGetAttached(p.gamepad) && gamepad_source) {
            const std::string open_guid = guid_text(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(p.gamepad)));
            // The player's GUID has changed since the pad was opened, so the pad is exchanged for
            // one that fits. Otherwise an attached pad is kept open, without interruption.
            if (p.guid[0] != '\0' && !open_guid.empty() && open_guid != p.guid) {
                close_player(p);
                open_player(p, i);
            }
            continue;
        }
        if (!p.gamepad && gamepad_source) {
            open_player(p, i);
            continue;
        }
        // What remains is a detached gamepad or a player whose source is not a gamepad. The old
        // handle must go first, because open_player returns at once while one is set.
        close_player(p);
        if (gamepad_source)
            open_player(p, i);
    }
    // During a netplay session the devices are still refreshed above, but the ports' connection,
    // type and capability stay as they are.
    if (psx_netplay_active())
        return;
    for (int port = 0; port < 2; ++port) {
        const PlayerInput &p = players[port];
        const bool analog_mode = p.pad_mode != kPadModeDigital;
        sio_set_pad_connected(port, p.source != kSourceNone);
        // An installed controller policy decides first; without one, a pad not in digital mode or
        // a wheel can be configured.
        const bool capable = controller_policy_installed(port) ? controller_policy_config_capable(port)
                                                               : (analog_mode || p.is_wheel);
        sio_set_pad_config_capable(port, capable);
        // A negative result means no mod sets the type, and the player's device decides: a wheel
        // becomes a JogCon whatever its pad mode, other devices follow the mode.
        int type = mod_pad_transform_initial_type(port);
        if (type < 0)
            type = p.is_wheel ? kPadJogCon : (analog_mode ? kPadAnalog : kPadDigital);
        // These types need configuration support, so it is switched on even where the policy or
        // the pad mode above said no, as when a mod asks for an analog pad on a digital player.
        if (type == kPadAnalog || type == kPadJogCon)
            sio_set_pad_config_capable(port, 1);
        // 0x80 is the centre of a stick byte, so all four axes start at rest.
        sio_set_pad_type(port, type, 0x80, 0x80, 0x80, 0x80);
    }
}

// To be called before SDL's joystick subsystem starts, because the HIDAPI and raw input hints
// decide which drivers it uses. The first hint keeps gamepads working while the window has no
// focus.
void input_set_sdl_hints()
{
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_RAWINPUT, "0");
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_PS4_RUMBLE, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_PS5_RUMBLE, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_XBOX, "1");
}

void input_load_gamecontroller_db(const char *argv0)
{
    const fs::path db = exe_dir_from_argv(argv0) / "gamecontrollerdb.txt";
    std::error_code ec;
    // The error code overload does not throw, so a missing or unreadable file just leaves SDL with
    // the mappings it already has.
    if (fs::is_regular_file(db, ec))
        SDL_GameControllerAddMappingsFromFile(db.c_str());
}

// A negative value means unset: player 1 then gets the default, and player 2 gets player 1's
// result. With 9000 and -1 both use 9000. This replaces the dead zone in use but not ini_deadzone,
// so a later save still writes the file's own value.
void input_apply_settings_deadzones(int32_t player1, int32_t player2)
{
    InputConfigState &s = st();
    const int32_t global = player1 < 0 ? kDefaultDeadzone : std::min(player1, kDeadzoneMax);
    s.deadzone = global;
    s.players[0].deadzone = global;
    s.players[1].deadzone = player2 < 0 ? global : std::min(player2, kDeadzoneMax);
}
