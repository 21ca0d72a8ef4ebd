// keybinds: keyboard players, keybinds.ini, and held-key queries over SDL's keyboard state.
#include "input/keybinds.h"

#include <SDL.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "input/input_config.h"
#include "platform/atomic_file.h"
#include "platform/host_paths.h"

namespace fs = std::filesystem;

namespace {

// Holds each player's keyboard and mouse bindings and answers what those keys mean for an emulated
// pad: a button word, stick positions or d-pad activity. psx_keybinds_init finds the file, then
// loads it or writes it from the tables in memory; the setters change only memory until
// psx_keybinds_save runs. The pad queries go through held, which picks the session or the stored
// table and applies suppression. Public functions count players from 1 while the tables count from
// 0. One static record holds everything.
constexpr uint32_t kMaxKey = 517;
constexpr size_t kMaxLine = 255;

struct InputName {
    const char *name;
    const char *label;
    uint16_t psx_mask;
};

// A position in this table is the input number used throughout. Entries 0 to 3 must stay the d-pad
// and 0 to 15 the pad-word buttons, while the stick directions carry no mask. kDefaultBinds and
// StickInput follow the same order, so moving an entry means changing all three.
constexpr InputName kButtons[kKeybindInputs] = {
    {"up", "Up", 0x0010},
    {"down", "Down", 0x0040},
    {"left", "Left", 0x0080},
    {"right", "Right", 0x0020},
    {"cross", "Cross (X)", 0x4000},
    {"circle", "Circle (O)", 0x2000},
    {"square", "Square", 0x8000},
    {"triangle", "Triangle", 0x1000},
    {"l1", "L1", 0x0400},
    {"r1", "R1", 0x0800},
    {"l2", "L2", 0x0100},
    {"r2", "R2", 0x0200},
    {"l3", "L3 (stick)", 0x0002},
    {"r3", "R3 (stick)", 0x0004},
    {"start", "Start", 0x0008},
    {"select", "Select", 0x0001},
    {"ls_up", "L-Stick Up", 0},
    {"ls_down", "L-Stick Down", 0},
    {"ls_left", "L-Stick Left", 0},
    {"ls_right", "L-Stick Right", 0},
    {"rs_up", "R-Stick Up", 0},
    {"rs_down", "R-Stick Down", 0},
    {"rs_left", "R-Stick Left", 0},
    {"rs_right", "R-Stick Right", 0},
};

// Every player's default: arrows, X S Z A for the face buttons, Q W E R for the shoulders, T Y for
// the stick clicks, Return and Right Shift, the arrows again for the left stick.
constexpr uint32_t kDefaultBinds[kKeybindInputs] = {82, 81, 80, 79, 27, 22, 29, 4,  20, 26, 8, 21,
                                                    23, 28, 40, 229, 82, 81, 80, 79, 0,  0,  0, 0};

// The numbering starts at 16 to match the position of ls_up in kButtons.
enum StickInput { kLsUp = 16, kLsDown, kLsLeft, kLsRight, kRsUp, kRsDown, kRsLeft, kRsRight };

struct KeybindState {
    uint32_t binds[kKeybindPlayers][kKeybindInputs];         // primary keys
    uint32_t alt_binds[kKeybindPlayers][kKeybindInputs];     // alternate keys
    // Session keys are never written to the file.
    uint32_t session_binds[kKeybindPlayers][kKeybindInputs]; // per-launch primary keys
    uint8_t session_active[kKeybindPlayers];                 // the per-launch table is in force
    // Indexed directly by key number, hence one entry more than the highest key.
    uint8_t suppressed[kKeybindPlayers][kMaxKey + 1];        // ignored until seen released
    char ini_path[1024];                                     // keybinds.ini in use
    bool ini_unreadable; // ini_path exists but could not be read: it is never written over
};

// Being constexpr, this lets the record be filled before any code runs, so queries made before
// psx_keybinds_init already see the default keys.
constexpr KeybindState make_default_state()
{
    KeybindState s{};
    for (int p = 0; p < kKeybindPlayers; ++p)
        for (int i = 0; i < kKeybindInputs; ++i)
            s.binds[p][i] = kDefaultBinds[i];
    return s;
}

constinit KeybindState s = make_default_state();

struct Alias {
    const char *name;
    uint32_t key;
};

// Looked up in lower case, and only after SDL's own names have failed to match. The two comma
// entries read back what file_key_name writes.
constexpr Alias kAliases[] = {
    {"enter", 40},      {"return", 40},      {"tab", 43},         {"space", 44},        {"lshift", 225},
    {"rshift", 229},    {"lctrl", 224},      {"rctrl", 228},      {"lalt", 226},        {"ralt", 230},
    {"backslash", 49},  {"esc", 41},         {"escape", 41},      {"backspace", 42},    {"none", 0},
    {"lmb", 513},       {"mouse left", 513}, {"mmb", 514},        {"mouse middle", 514}, {"rmb", 515},
    {"mouse right", 515}, {"mouse x1", 516}, {"mouse x2", 517},
    {"comma", SDL_SCANCODE_COMMA}, {"keypad comma", SDL_SCANCODE_KP_COMMA},
};

constexpr const char *kHeader =
    "# Velmorath Keyboard Keybinds (keyboard -> DualShock).\n"
    "# Edit values and restart, or rebind live in the launcher's Controls page.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.\n"
    "# Mouse buttons also bind: Mouse1 (left), Mouse2 (middle), Mouse3 (right),\n"
    "# Mouse4/Mouse5 (side); aliases LMB, MMB, RMB.\n"
    "# Each input accepts an optional SECOND binding after a comma - both\n"
    "# assert the input:  cross = X, Mouse1\n"
    "#\n"
    "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,\n"
    "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right\n"
    "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).\n"
    "#\n"
    "# Every player slot defaults to the same keyboard map. Rebind per slot\n"
    "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").\n"
    "\n";

bool valid_player(int player) { return player >= 1 && player <= kKeybindPlayers; }
bool valid_input(int input) { return input >= 0 && input < kKeybindInputs; }

std::string lower(std::string t)
{
    for (char &c : t)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

// Keyboard keys come from the caller's array, but mouse buttons are asked from SDL at the moment
// of the call. Key 515 is the third number above the mouse base, so it tests SDL button 3, the
// right one. The base number itself is no key.
bool key_pressed(uint32_t key, const uint8_t *keys)
{
    if (key >= 1 && key < kKeybindMouseBase)
        return keys[key] != 0;
    if (key > kKeybindMouseBase && key <= kMaxKey)
        return (SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON(key - kKeybindMouseBase)) != 0;
    return false;
}

// A suppressed key does not count, and its suppression ends once it is seen released.
bool slot_held(int p, uint32_t key, const uint8_t *keys)
{
    if (key == 0)
        return false;
    const bool down = key_pressed(key, keys);
    // The range test protects the suppression table, since session keys are stored without a
    // check. Asking is what ends a suppression, so this query changes state: the poll that sees
    // the key up still returns false, and the next press counts.
    if (key <= kMaxKey && s.suppressed[p][key]) {
        if (!down)
            s.suppressed[p][key] = 0;
        return false;
    }
    return down;
}

bool held(int p, int input, const uint8_t *keys)
{
    // A session table replaces the stored keys completely, including the alternates, so a stored
    // alternate does nothing while it is active.
    const bool session = s.session_active[p] != 0;
    const uint32_t primary = session ? s.session_binds[p][input] : s.binds[p][input];
    const uint32_t alternate = session ? 0 : s.alt_binds[p][input];
    // Both keys are polled before they are combined. Writing this as one short-circuit expression
    // would skip the alternate while the primary is held, and its suppression could miss the
    // release.
    const bool a = slot_held(p, primary, keys);
    const bool b = slot_held(p, alternate, keys);
    return a || b;
}

void read_file(std::istream &in)
{
    // Both tables start empty, so an input the file does not mention ends up unbound rather than
    // keeping its former key.
    std::memset(s.binds, 0, sizeof s.binds);
    std::memset(s.alt_binds, 0, sizeof s.alt_binds);
    int player = 0;
    std::string line;
    while (std::getline(in, line)) {
        // Anything past the first 255 bytes of a line is dropped before the line is parsed.
        if (line.size() > kMaxLine)
            line.resize(kMaxLine);
        line = trim_copy(line);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            // Every section header ends the current player first, so lines under an unknown
            // section are ignored instead of landing on the player before it.
            player = 0;
            if (line.rfind("[player", 0) == 0 && line.back() == ']') {
                // Cuts out the text between the 7-character prefix and the closing bracket:
                // "[player2]" has 9 characters, so one is taken and gives 2. "[player]" gives
                // empty text, which becomes 0 and is rejected.
                const int n = std::atoi(line.substr(7, line.size() - 8).c_str());
                if (valid_player(n))
                    player = n;
            }
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos || player == 0)
            continue;
        const std::string key = lower(trim_copy(line.substr(0, eq)));
        int input = -1;
        // When an input appears twice for a player, the later line replaces both of its keys.
        for (int i = 0; i < kKeybindInputs; ++i) {
            if (key == kButtons[i].name)
                input = i;
        }
        if (input < 0)
            continue;
        const std::string value = trim_copy(line.substr(eq + 1));
        // For "X, Mouse1" the comma is at position 1, giving "X" and "Mouse1". Without a comma the
        // whole value is the primary and the alternate becomes 0. Only the first comma splits, so
        // "A, B, C" leaves "B, C", which names no key.
        const size_t comma = value.find(',');
        const std::string first = trim_copy(value.substr(0, comma));
        const std::string second = comma == std::string::npos ? std::string() : trim_copy(value.substr(comma + 1));
        s.binds[player - 1][input] = psx_keybinds_key_from_name(first.c_str());
        s.alt_binds[player - 1][input] = psx_keybinds_key_from_name(second.c_str());
    }
    // A player with no primary key at all gets the default primaries, whether the section was
    // missing or every input said None. Alternates do not count here and are kept.
    for (int p = 0; p < kKeybindPlayers; ++p) {
        bool any = false;
        for (uint32_t k : s.binds[p])
            any = any || k != 0;
        if (!any)
            std::memcpy(s.binds[p], kDefaultBinds, sizeof kDefaultBinds);
    }
}

// The key's name as the file keeps it: the comma separates a primary from its alternate, so the
// keys SDL names with a comma (",", "Keypad ,") are written by their alias instead.
const char *file_key_name(uint32_t key)
{
    if (key == SDL_SCANCODE_COMMA)
        return "Comma";
    if (key == SDL_SCANCODE_KP_COMMA)
        return "Keypad Comma";
    return psx_keybinds_key_name(key);
}

std::string file_text()
{
    std::string out = kHeader;
    char line[128];
    for (int p = 0; p < kKeybindPlayers; ++p) {
        std::snprintf(line, sizeof line, "[player%d]\n", p + 1);
        out += line;
        for (int i = 0; i < kKeybindInputs; ++i) {
            // An input with only an alternate is written as "None, Mouse1", so the key returns to
            // the alternate place on the next load.
            const uint32_t alt = s.alt_binds[p][i];
            // Key names come from fixed tables, so a line never reaches the buffer's size.
            if (alt)
                std::snprintf(line, sizeof line, "%-9s = %s, %s\n", kButtons[i].name,
                              file_key_name(s.binds[p][i]), file_key_name(alt));
            else
                std::snprintf(line, sizeof line, "%-9s = %s\n", kButtons[i].name, file_key_name(s.binds[p][i]));
            out += line;
        }
        out += "\n";
    }
    return out;
}

// The folder of the file: a path ending in a separator or naming a folder is the folder; any other
// path is the executable (Linux executables carry no extension, so a dot decides nothing), and a
// bare program name means the running executable's folder.
std::string ini_folder(const char *path)
{
    const std::string t = path ? path : "";
    // An empty folder makes the file name relative to the working directory.
    if (t.empty())
        return std::string();
    if (t.back() == '/' || t.back() == '\\')
        return t;
    std::error_code ec;
    // The error-code form does not throw; a path that cannot be examined simply counts as no
    // directory and is treated as a program path.
    if (fs::is_directory(t, ec))
        return t + "/";
    // Keeps the separator, because the file name is appended directly: "bin/game" gives "bin/".
    const size_t sep = t.find_last_of("/\\");
    if (sep != std::string::npos)
        return t.substr(0, sep + 1);
    return exe_dir_from_argv(path).string() + "/";
}

} // namespace

void psx_keybinds_init(const char *path)
{
    const std::string folder = ini_folder(path);
    std::snprintf(s.ini_path, sizeof s.ini_path, "%skeybinds.ini", folder.c_str());
    s.ini_unreadable = false;
    host_remove_stale_temporaries(s.ini_path); // left by saves killed before their rename
    // Only a file that does not exist is written with the defaults; one that is there but cannot be
    // read (another owner, no permission, a folder) may hold the player's binds. Non-blocking, so a
    // FIFO cannot stall the launch.
    const int fd = ::open(s.ini_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Here errno still belongs to the failed open. Saving writes the tables as they stand in
    // memory, which are the defaults unless something changed them earlier, and the flag cleared
    // above keeps the save from being refused.
    if (fd < 0 && errno == ENOENT) {
        psx_keybinds_save();
        return;
    }
    const char *why = nullptr;
    struct stat st;
    if (fd < 0)
        why = std::strerror(errno);
    else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        why = "not a regular file";
    if (fd >= 0)
        ::close(fd);
    std::ifstream in;
    if (!why) {
        in.open(s.ini_path);
        if (!in)
            why = "cannot be opened";
    }
    // Returning before read_file leaves the tables untouched. The flag blocks later saves until
    // the next psx_keybinds_init or psx_keybinds_reset clears it.
    if (why) {
        s.ini_unreadable = true;
        std::fprintf(stderr, "[Keybinds] %s: %s; using the default keys and leaving the file as it is\n", s.ini_path,
                     why);
        return;
    }
    read_file(in);
    std::printf("[Keybinds] Loaded %s\n", s.ini_path);
    std::fflush(stdout);
}

bool psx_keybinds_save()
{
    // The fallback name is stored, so a save without a prior init goes to the working directory
    // and later saves use the same path.
    if (s.ini_path[0] == '\0')
        std::snprintf(s.ini_path, sizeof s.ini_path, "keybinds.ini");
    if (s.ini_unreadable) {
        std::fprintf(stderr, "[Keybinds] %s: not written: the file there could not be read\n", s.ini_path);
        return false;
    }
    std::string err;
    if (!host_write_file_atomic(s.ini_path, file_text(), err)) {
        std::fprintf(stderr, "[Keybinds] not written: %s\n", err.c_str());
        return false;
    }
    std::printf("[Keybinds] Wrote %s\n", s.ini_path);
    std::fflush(stdout);
    return true;
}

const char *psx_keybinds_path() { return s.ini_path[0] ? s.ini_path : "keybinds.ini"; }

// The word is active low: it starts with all bits set and each held button clears its own. With
// only Cross held, 0xFFFF without 0x4000 gives 0xBFFF. A bad player or null keys gives -1, which
// differs from the idle word 65535 because the result is 32 bits wide.
int32_t psx_keybinds_pad_word(const uint8_t *keys, int player)
{
    if (!valid_player(player) || !keys)
        return -1;
    uint16_t word = 0xFFFF;
    for (int i = 0; i < 16; ++i) {
        if (held(player - 1, i, keys))
            word &= uint16_t(~kButtons[i].psx_mask);
    }
    return word;
}

// The bytes are left X, left Y, right X, right Y. An axis with no key held is not written, so the
// caller must fill in its value beforehand. With opposite keys held the later test wins, which
// makes right beat left and down beat up.
void psx_keybinds_sticks(const uint8_t *keys, int player, uint8_t out[4])
{
    if (!valid_player(player) || !keys || !out)
        return;
    const int p = player - 1;
    if (held(p, kLsLeft, keys))
        out[0] = 0;
    if (held(p, kLsRight, keys))
        out[0] = 255;
    if (held(p, kLsUp, keys))
        out[1] = 0;
    if (held(p, kLsDown, keys))
        out[1] = 255;
    if (held(p, kRsLeft, keys))
        out[2] = 0;
    if (held(p, kRsRight, keys))
        out[2] = 255;
    if (held(p, kRsUp, keys))
        out[3] = 0;
    if (held(p, kRsDown, keys))
        out[3] = 255;
}

int psx_keybinds_dpad_active(const uint8_t *keys, int player)
{
    if (!valid_player(player) || !keys)
        return 0;
    // Relies on the d-pad being the first four entries of kButtons.
    for (int i = 0; i < 4; ++i) {
        if (held(player - 1, i, keys))
            return 1;
    }
    return 0;
}

// The source array must hold 512 entries. Only player 1's suppressions are applied, and they are
// merely read: a suppression ends in slot_held or psx_keybinds_release_control, not here.
void psx_keybinds_host_keys(const uint8_t *keys, uint8_t out[512])
{
    if (!out)
        return;
    if (!keys) {
        std::memset(out, 0, 512);
        return;
    }
    std::memcpy(out, keys, 512);
    for (uint32_t k = 1; k < kKeybindMouseBase; ++k) {
        if (s.suppressed[0][k])
            out[k] = 0;
    }
}

// Looks at the stored primary and alternate keys only; a session table in force is not consulted.
int psx_keybinds_key_bound(int player, uint32_t key)
{
    if (!valid_player(player) || key == 0)
        return 0;
    for (int i = 0; i < kKeybindInputs; ++i) {
        if (s.binds[player - 1][i] == key || s.alt_binds[player - 1][i] == key)
            return 1;
    }
    return 0;
}

// The suppression belongs to one player, so the same key still works for another player who has it
// bound.
void psx_keybinds_suppress_control(int player, uint32_t key)
{
    if (valid_player(player) && key >= 1 && key <= kMaxKey)
        s.suppressed[player - 1][key] = 1;
}

// Ends the suppression without waiting for the key to come up, so a key still held down counts at
// the next query.
void psx_keybinds_release_control(int player, uint32_t key)
{
    if (valid_player(player) && key >= 1 && key <= kMaxKey)
        s.suppressed[player - 1][key] = 0;
}

int psx_keybinds_control_suppressed(int player, uint32_t key)
{
    if (!valid_player(player) || key < 1 || key > kMaxKey)
        return 0;
    return s.suppressed[player - 1][key];
}

uint32_t psx_keybinds_get_button(int player, int input)
{
    return (valid_player(player) && valid_input(input)) ? s.binds[player - 1][input] : 0;
}

// A key the file cannot name (a scancode SDL has no name for) would be lost by the next save and
// load, so the binding setters refuse it.
static bool nameable(uint32_t key) { return key == 0 || std::strcmp(psx_keybinds_key_name(key), "None") != 0; }

void psx_keybinds_set_button(int player, int input, uint32_t key)
{
    if (!valid_player(player) || !valid_input(input) || !nameable(key))
        return;
    const int p = player - 1;
    // Takes the key away from the player's other inputs, and from this input's own alternate, so
    // it ends up in one place. The defaults share the arrows, so binding key 82 to Cross clears
    // both up and ls_up. Key 0 skips this, as many inputs may be unbound.
    if (key != 0) {
        for (int i = 0; i < kKeybindInputs; ++i) {
            if (i != input && s.binds[p][i] == key)
                s.binds[p][i] = 0;
            if (s.alt_binds[p][i] == key)
                s.alt_binds[p][i] = 0;
        }
    }
    s.binds[p][input] = key;
}

uint32_t psx_keybinds_get_button_alt(int player, int input)
{
    return (valid_player(player) && valid_input(input)) ? s.alt_binds[player - 1][input] : 0;
}

void psx_keybinds_set_button_alt(int player, int input, uint32_t key)
{
    if (!valid_player(player) || !valid_input(input) || !nameable(key))
        return;
    const int p = player - 1;
    // Mirrors the primary setter, and here the input's own primary is cleared too: giving an input
    // its primary key as the alternate moves the key rather than doubling it.
    if (key != 0) {
        for (int i = 0; i < kKeybindInputs; ++i) {
            if (s.binds[p][i] == key)
                s.binds[p][i] = 0;
            if (i != input && s.alt_binds[p][i] == key)
                s.alt_binds[p][i] = 0;
        }
    }
    s.alt_binds[p][input] = key;
}

void psx_keybinds_reset_player(int player)
{
    if (!valid_player(player))
        return;
    // The stored file and any session table stay as they are.
    std::memcpy(s.binds[player - 1], kDefaultBinds, sizeof kDefaultBinds);
    std::memset(s.alt_binds[player - 1], 0, sizeof s.alt_binds[player - 1]);
}

int psx_keybinds_set_session_player(int player, const uint32_t keys[kKeybindInputs])
{
    if (!valid_player(player) || !keys)
        return 0;
    // The keys are copied, so the caller's array may go away afterwards. Changes made through the
    // setters during a session reach the stored tables but have no effect on the pad until the
    // session is cleared.
    std::memcpy(s.session_binds[player - 1], keys, sizeof s.session_binds[player - 1]);
    s.session_active[player - 1] = 1;
    return 1;
}

// Dropping the flags is enough, because held reads the session keys only while the flag is set.
void psx_keybinds_clear_session_players() { std::memset(s.session_active, 0, sizeof s.session_active); }

// Gives a view of the live primary table, not a snapshot, with player 1 in row 0.
const uint32_t (*psx_keybinds_get())[kKeybindInputs] { return s.binds; }

int psx_keybinds_button_count() { return kKeybindInputs; }

const char *psx_keybinds_button_name(int input) { return valid_input(input) ? kButtons[input].name : "?"; }

const char *psx_keybinds_button_label(int input) { return valid_input(input) ? kButtons[input].label : "?"; }

const char *psx_keybinds_key_name(uint32_t key)
{
    static const char *const kMouse[] = {"Mouse1", "Mouse2", "Mouse3", "Mouse4", "Mouse5"};
    if (key == 0)
        return "None";
    // The first mouse key is one above the base, hence the extra 1: key 514 gives index 1,
    // "Mouse2".
    if (key > kKeybindMouseBase && key <= kMaxKey)
        return kMouse[key - kKeybindMouseBase - 1];
    // Stops the mouse base itself and numbers above the last mouse key from reaching SDL as
    // scancodes.
    if (key >= kKeybindMouseBase)
        return "None";
    const char *n = SDL_GetScancodeName(SDL_Scancode(key));
    // SDL returns empty text for a scancode without a name. Turning that into "None" is what
    // nameable relies on to refuse such keys.
    return (n && *n) ? n : "None";
}

uint32_t psx_keybinds_key_from_name(const char *name)
{
    if (!name || !*name)
        return 0;
    // SDL's names take precedence, then the aliases, then Mouse1 to Mouse5. Text that matches none
    // of them gives 0, the same as unbound, so a misspelt name in the file leaves that key unset.
    const SDL_Scancode sc = SDL_GetScancodeFromName(name);
    if (sc != SDL_SCANCODE_UNKNOWN)
        return uint32_t(sc);
    const std::string l = lower(name);
    for (const Alias &a : kAliases) {
        if (l == a.name)
            return a.key;
    }
    // The digit is added to the mouse base, so "mouse3" gives the same key as the alias "rmb".
    if (l.size() == 6 && l.rfind("mouse", 0) == 0 && l[5] >= '1' && l[5] <= '5')
        return kKeybindMouseBase + uint32_t(l[5] - '0');
    return 0;
}

// Also forgets the file path, the suppressions and the session tables; the file on disk is not
// touched.
void psx_keybinds_reset() { s = make_default_state(); }
