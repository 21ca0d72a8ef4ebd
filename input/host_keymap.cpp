// host_keymap: the hotkey chords and their KeyMap reader.
#include "input/host_keymap.h"

#include <SDL.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Chords past the fourth in one value are parsed but dropped by add_chord.
constexpr int kMaxChords = 4;
// Each mask joins SDL's left and right bit of a modifier (left Ctrl 0x40, right Ctrl 0x80), so
// either side counts.
constexpr uint32_t kModCtrl = 0x00C0;
constexpr uint32_t kModAlt = 0x0300;
constexpr uint32_t kModShift = 0x0003;
constexpr size_t kMaxLine = 511;
constexpr size_t kMaxValue = 255;

// The keycode follows the keyboard layout and the scancode the physical key; match functions
// compare the first or both, and host_keymap_down needs the scancode to index SDL's key state.
struct Chord {
    int32_t keycode;
    int32_t scancode;
    uint32_t mods;
};

// A count of 0 has two meanings, told apart by configured: 0 lets apply_defaults fill the action
// in, 1 keeps it unbound.
struct Action {
    Chord chords[kMaxChords];
    int32_t count;
    int32_t configured; // the file named the action but bound no chord
};

// Indexed by HostKeyAction, so the order must follow the enum and kDefaults below. read_line
// compares these names with the file's keys in any case.
constexpr const char *kActionNames[kHostKeyActions] = {
    "Fullscreen", "Turbo",   "VolumeUp",   "VolumeDown",  "DisplayPerf", "Rewind",
    "SaveStateMenu", "Scanlines", "TurboToggle", "CaptureMark", "ShortcutMenu"};

struct DefaultChords {
    Chord chords[2];
    int32_t count;
};

// One row per action in enum order, each chord as keycode, scancode, modifiers. Keys without a
// character use SDL's form, the scancode with bit 30 set: F8 is scancode 65 (0x41), hence
// 0x40000041.
constexpr DefaultChords kDefaults[kHostKeyActions] = {
    {{{0x0D, 40, kModAlt}, {0x66, 9, kModCtrl}}, 2},       // Alt+Return; Ctrl+F
    {{{0x09, 43, 0}}, 1},                                  // Tab
    {{{0x40000057, 87, 0}}, 1},                            // keypad plus
    {{{0x40000056, 86, 0}}, 1},                            // keypad minus
    {{{0x66, 9, 0}}, 1},                                   // F
    {{{0x40000041, 65, 0}}, 1},                            // F8
    {{{0x40000040, 64, 0}}, 1},                            // F7
    {{{0x4000003F, 63, 0}}, 1},                            // F6
    {{{0x40000042, 66, 0}}, 1},                            // F9
    {{{0x6D, 16, kModCtrl}}, 1},                           // Ctrl+M
    {{{0x4000003A, 58, 0}}, 1},                            // F1
};

Action s_actions[kHostKeyActions];

// Widens each modifier held on either side to its full mask and drops other bits, so that results
// compare with ==. Left Ctrl with Num Lock (0x1040) becomes 0x00C0, the same as right Ctrl alone.
uint32_t mod_classes(uint32_t mods)
{
    return ((mods & kModCtrl) ? kModCtrl : 0) | ((mods & kModAlt) ? kModAlt : 0) |
           ((mods & kModShift) ? kModShift : 0);
}

bool ieq(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    }
    return *a == *b;
}

std::string trim(const std::string &t, const char *ws = " \t\r\n")
{
    const size_t b = t.find_first_not_of(ws);
    if (b == std::string::npos)
        return std::string();
    return t.substr(b, t.find_last_not_of(ws) - b + 1);
}

// Removes the prefix from t only on a match, so add_chord can call it repeatedly to peel modifiers
// off.
bool take_prefix(std::string &t, const char *prefix)
{
    const size_t n = std::strlen(prefix);
    if (t.size() < n || !ieq(t.substr(0, n).c_str(), prefix))
        return false;
    t.erase(0, n);
    return true;
}

// Appends one chord such as "Ctrl+Shift+F" (mods 0x00C3, key F). Empty text, "(unbound)", "None"
// and unknown keys add nothing, which read_line later sees as a count of 0.
void add_chord(Action &a, std::string chord)
{
    chord = trim(chord);
    if (chord.empty() || ieq(chord.c_str(), "(unbound)") || ieq(chord.c_str(), "None"))
        return;
    uint32_t mods = 0;
    // Modifiers may come in any order. Only whole prefixes are removed, so "Ctrl++" leaves "+" as
    // the key name.
    for (;;) {
        if (take_prefix(chord, "Shift+"))
            mods |= kModShift;
        else if (take_prefix(chord, "Ctrl+"))
            mods |= kModCtrl;
        else if (take_prefix(chord, "Alt+"))
            mods |= kModAlt;
        else
            break;
    }
    const std::string name = trim(chord);
    const SDL_Keycode key = SDL_GetKeyFromName(name.c_str());
    if (key == 0) {
        std::fprintf(stderr, "host_keymap: unknown key '%s'\n", name.c_str());
        return;
    }
    if (a.count >= kMaxChords)
        return;
    // A name SDL knows as a key but not as a scancode stores scancode 0. Such a chord still
    // matches by keycode, while host_keymap_down passes over it.
    a.chords[a.count++] = Chord{int32_t(key), int32_t(SDL_GetScancodeFromName(name.c_str())), mods};
}

// Handles one line, with in_section carrying the current section between calls. Comment signs
// count only at the start of a line, so a value may contain ';' or '#'.
void read_line(const std::string &raw, bool &in_section)
{
    const std::string line = trim(raw, " \t");
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '\r' || line[0] == '\n')
        return;
    if (line[0] == '[') {
        const size_t close = line.find(']');
        // Any other header, or one without its closing bracket, ends the KeyMap section.
        in_section = close != std::string::npos && ieq(line.substr(1, close - 1).c_str(), "KeyMap");
        return;
    }
    if (!in_section)
        return;
    const size_t eq = line.find('=');
    if (eq == std::string::npos)
        return;
    const std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (value.size() > kMaxValue)
        value.resize(kMaxValue);
    for (int i = 0; i < kHostKeyActions; ++i) {
        if (!ieq(key.c_str(), kActionNames[i]))
            continue;
        Action &a = s_actions[i];
        // Starting afresh makes a repeated key replace the earlier line's chords instead of adding
        // to them.
        a = Action{};
        size_t start = 0;
        // Splits at commas: "Tab, F6" gives "Tab" and " F6", and add_chord trims the space.
        for (;;) {
            const size_t comma = value.find(',', start);
            add_chord(a, value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        // Named without a chord: the action is left without a key on purpose.
        a.configured = a.count == 0 ? 1 : 0;
        return;
    }
}

// Must run after the file is read, since it relies on count and configured to find the actions the
// file left alone.
void apply_defaults()
{
    for (int i = 0; i < kHostKeyActions; ++i) {
        Action &a = s_actions[i];
        if (a.count > 0 || a.configured)
            continue;
        for (int c = 0; c < kDefaults[i].count; ++c)
            a.chords[c] = kDefaults[i].chords[c];
        a.count = kDefaults[i].count;
    }
}

const Action *action_at(int action) { return (action >= 0 && action < kHostKeyActions) ? &s_actions[action] : nullptr; }

// Names for punctuation in labels. A shifted character shares the name of its US-layout key, so
// ':' and ';' both give SEMI.
const char *abbreviation(char c)
{
    switch (c) {
    case '\'':
    case '"':
        return "APOS";
    case '+':
        return "PLUS";
    case ',':
    case '<':
        return "COMMA";
    case '-':
    case '_':
        return "MINUS";
    case '.':
    case '>':
        return "DOT";
    case '/':
    case '?':
        return "SLASH";
    case ':':
    case ';':
        return "SEMI";
    case '=':
        return "EQUAL";
    case '[':
    case '{':
        return "LBRK";
    case '\\':
    case '|':
        return "BSLH";
    case ']':
    case '}':
        return "RBRK";
    case '`':
    case '~':
        return "GRAVE";
    default:
        return nullptr;
    }
}

} // namespace

void host_keymap_load(const char *path)
{
    for (Action &a : s_actions)
        a = Action{};
    if (FILE *f = path ? std::fopen(path, "r") : nullptr) {
        bool in_section = false;
        char buf[kMaxLine + 2];
        while (std::fgets(buf, sizeof buf, f)) {
            const size_t n = std::strlen(buf);
            // A line longer than the buffer continues in the next read; only its head counts.
            const bool whole = n == 0 || buf[n - 1] == '\n' || std::feof(f);
            read_line(buf, in_section);
            // Skips the rest of an overlong line, so its tail is not read as a line of its own.
            while (!whole && std::fgets(buf, sizeof buf, f)) {
                const size_t m = std::strlen(buf);
                if (m > 0 && buf[m - 1] == '\n')
                    break;
            }
        }
        std::fclose(f);
    }
    apply_defaults();
}

int host_keymap_match_event(int action, int32_t keycode, int32_t scancode, uint32_t modifiers)
{
    const Action *a = action_at(action);
    if (!a)
        return 0;
    const uint32_t classes = mod_classes(modifiers);
    for (int i = 0; i < a->count; ++i) {
        const Chord &c = a->chords[i];
        // The scancode must be positive because chords without a known scancode hold 0, and an
        // event reporting 0 would otherwise match them.
        const bool key = c.keycode == keycode || (scancode > 0 && c.scancode == scancode);
        // The classes must be equal, not merely included: with the defaults Ctrl+F is Fullscreen
        // and does not also fire DisplayPerf, which is plain F.
        if (key && mod_classes(c.mods) == classes)
            return 1;
    }
    return 0;
}

int host_keymap_match(int action, int32_t keycode, uint32_t modifiers)
{
    const Action *a = action_at(action);
    if (!a)
        return 0;
    for (int i = 0; i < a->count; ++i) {
        if (a->chords[i].keycode == keycode && mod_classes(a->chords[i].mods) == mod_classes(modifiers))
            return 1;
    }
    return 0;
}

int host_keymap_down(int action, const uint8_t *keys, uint32_t modifiers)
{
    const Action *a = action_at(action);
    if (!a || !keys)
        return 0;
    for (int i = 0; i < a->count; ++i) {
        const Chord &c = a->chords[i];
        // Keeps the index inside the 512-entry state and leaves out scancode 0, which stands for
        // no key.
        if (c.scancode >= 1 && c.scancode <= 511 && keys[c.scancode] &&
            mod_classes(c.mods) == mod_classes(modifiers))
            return 1;
    }
    return 0;
}

const char *host_keymap_label(int action, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return "";
    buffer[0] = '\0';
    const Action *a = action_at(action);
    if (!a)
        return buffer;
    std::string label;
    // With the default chords in place this state arises only before host_keymap_load has run, or
    // for an action the file unbound, which gets an empty label.
    if (a->count == 0) {
        if (!a->configured && action == kHostKeySaveStateMenu)
            label = "F7";
        else if (!a->configured && action == kHostKeyRewind)
            label = "F8";
    } else {
        const Chord &c = a->chords[0];
        if (c.mods & kModCtrl)
            label += "Ctrl+";
        if (c.mods & kModAlt)
            label += "Alt+";
        if (c.mods & kModShift)
            label += "Shift+";
        const char *n = SDL_GetKeyName(c.keycode);
        std::string name = (n && *n) ? n : "?";
        // Single punctuation characters are spelled out here, before the filter below would turn
        // those above 'Z', such as '[', into '?'.
        if (name.size() == 1) {
            if (const char *abbr = abbreviation(name[0]))
                name = abbr;
        }
        for (char ch : name) {
            if (ch >= 'a' && ch <= 'z')
                ch = char(ch - 'a' + 'A');
            // Only ' ' to 'Z' pass. Each byte of a non-ASCII key name becomes its own '?'.
            label += (ch >= ' ' && ch <= 'Z') ? ch : '?';
        }
    }
    std::snprintf(buffer, size, "%s", label.c_str());
    return buffer;
}
