// The host hotkey map: defaults without a file, the KeyMap section's rules (case, modifiers, chord
// limit, unknown keys, explicit unbinding), modifier classes and the on-screen labels. Key codes
// and scancodes are SDL's documented values.
#include "input/host_keymap.h"

#include <SDL.h>

#include <string>

#include <gtest/gtest.h>

#include "input_test_support.h"

namespace {

using inputtest::scratch_dir;
using inputtest::write_file;

// These are SDL modifier bits. Ctrl, Alt and Shift are given by their left-hand bit alone, so a
// match shows that one side is enough for a chord that only says "Ctrl". Num Lock is here as a bit
// that matching must ignore: Ctrl with Num Lock is 0x1040 and still counts as plain Ctrl.
constexpr uint32_t kCtrl = 0x0040;   // left Ctrl
constexpr uint32_t kAlt = 0x0100;    // left Alt
constexpr uint32_t kShift = 0x0001;  // left Shift
constexpr uint32_t kNumLock = 0x1000;

class HostKeymap : public ::testing::Test {
protected:
    void SetUp() override { dir = scratch_dir(); }
    // Returns what the loader printed to stderr, so a test can compare a diagnostic in full. The
    // capture has to begin before the load, and the file has to be written before that.
    std::string load(const std::string &text)
    {
        const auto path = dir / "config.ini";
        write_file(path, text);
        testing::internal::CaptureStderr();
        host_keymap_load(path.c_str());
        return testing::internal::GetCapturedStderr();
    }
    std::filesystem::path dir;
};

TEST_F(HostKeymap, DefaultsWithoutAFile)
{
    // The key map is reached through free functions, without an object, so it outlives a single
    // test; each test therefore loads its own state first, here the defaults through a null path.
    host_keymap_load(nullptr);
    struct Row {
        int action;
        int32_t key, scancode;
        uint32_t mods;
        int match;
    };
    // Modifiers have to match exactly: F with Ctrl is fullscreen while F alone is the performance
    // display, and Ctrl+M fails once Shift or Alt is added. The last row passes a bare action
    // number with a key that is bound elsewhere, and expects no match.
    const Row rows[] = {
        {kHostKeyFullscreen, SDLK_RETURN, 40, kAlt, 1},   {kHostKeyFullscreen, SDLK_f, 9, kCtrl, 1},
        {kHostKeyFullscreen, SDLK_RETURN, 40, 0, 0},      {kHostKeyTurbo, SDLK_TAB, 43, 0, 1},
        {kHostKeyShortcutMenu, SDLK_F1, 58, 0, 1},        {kHostKeySaveStateMenu, SDLK_F7, 64, 0, 1},
        {kHostKeyRewind, SDLK_F8, 65, 0, 1},              {kHostKeyVolumeUp, SDLK_KP_PLUS, 87, 0, 1},
        {kHostKeyDisplayPerf, SDLK_f, 9, 0, 1},           {kHostKeyCaptureMark, SDLK_m, 16, kCtrl, 1},
        {kHostKeyCaptureMark, SDLK_m, 16, kCtrl | kShift, 0}, {kHostKeyCaptureMark, SDLK_m, 16, 0, 0},
        {kHostKeyCaptureMark, SDLK_m, 16, kCtrl | kNumLock, 1}, {kHostKeyCaptureMark, SDLK_m, 16, kCtrl | kAlt, 0},
        {11, SDLK_F1, 58, 0, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(host_keymap_match_event(r.action, r.key, r.scancode, r.mods), r.match)
            << "action " << r.action << " key " << r.key << " mods " << r.mods;
    // The polled form takes an array indexed by scancode, like the one from SDL_GetKeyboardState;
    // 65 is F8. It applies the same modifier rule as events and treats a null array as nothing
    // held.
    uint8_t keys[512] = {};
    keys[65] = 1;
    EXPECT_EQ(host_keymap_down(kHostKeyRewind, keys, 0), 1);
    EXPECT_EQ(host_keymap_down(kHostKeyRewind, keys, kShift), 0);
    EXPECT_EQ(host_keymap_down(kHostKeyRewind, nullptr, 0), 0);
    EXPECT_EQ(host_keymap_match(kHostKeyTurbo, SDLK_TAB, 0), 1);
}

TEST_F(HostKeymap, FileReplacesChordsPerAction)
{
    // Section and action names are matched in any case, and leading blanks are allowed. Turbo
    // lists five chords, so that D, the fourth, is kept and E is not.
    load("; hotkeys\n"
         "[General]\n"
         "Turbo = F2\n"
         "[keymap]\n"
         "  fullscreen = F11, ctrl+shift+F\n"
         "Turbo = A, B, C, D, E\n"
         "Rewind = None\n"
         "Unknown = F3\n");
    EXPECT_EQ(host_keymap_match_event(kHostKeyFullscreen, SDLK_f, 9, kCtrl | kShift), 1);
    EXPECT_EQ(host_keymap_match_event(kHostKeyFullscreen, SDLK_f, 9, kCtrl), 0);
    EXPECT_EQ(host_keymap_match_event(kHostKeyFullscreen, SDLK_F11, 68, 0), 1);
    // Naming an action replaces its whole default list, so Alt+Return goes even though the file
    // never mentions it.
    EXPECT_EQ(host_keymap_match_event(kHostKeyFullscreen, SDLK_RETURN, 40, kAlt), 0);
    EXPECT_EQ(host_keymap_match_event(kHostKeyTurbo, SDLK_d, 7, 0), 1);
    EXPECT_EQ(host_keymap_match_event(kHostKeyTurbo, SDLK_e, 8, 0), 0) << "a fifth chord is dropped";
    EXPECT_EQ(host_keymap_match_event(kHostKeyTurbo, SDLK_F2, 59, 0), 0) << "outside the section";
    EXPECT_EQ(host_keymap_match_event(kHostKeyRewind, SDLK_F8, 65, 0), 0) << "explicitly unbound";
    EXPECT_EQ(host_keymap_match_event(kHostKeySaveStateMenu, SDLK_F7, 64, 0), 1) << "untouched: default";
}

TEST_F(HostKeymap, SectionNameWithABlankIsNotTheKeyMap)
{
    load("[Key Map]\nTurbo = F2\n");
    EXPECT_EQ(host_keymap_match_event(kHostKeyTurbo, SDLK_F2, 59, 0), 0);
    EXPECT_EQ(host_keymap_match_event(kHostKeyTurbo, SDLK_TAB, 43, 0), 1);
}

TEST_F(HostKeymap, UnknownKeyLeavesANamedActionWithoutKey)
{
    // The only chord fails to parse, yet the default Ctrl+M does not come back, because the action
    // was named in the file.
    const std::string err = load("[KeyMap]\nCaptureMark = Ctrl+NoSuchKey\n");
    EXPECT_EQ(err, "host_keymap: unknown key 'NoSuchKey'\n");
    EXPECT_EQ(host_keymap_match_event(kHostKeyCaptureMark, SDLK_m, 16, kCtrl), 0);
    char label[32];
    EXPECT_STREQ(host_keymap_label(kHostKeyCaptureMark, label, sizeof label), "");
}

TEST_F(HostKeymap, Labels)
{
    // Two separators also occur as keys here: ";" inside a value is a key, not a comment, and the
    // final "+" belongs to the name "Keypad +".
    load("[KeyMap]\nVolumeUp = Ctrl+;\nRewind =\nScanlines = Shift+Alt+Keypad +\n");
    char label[32];
    EXPECT_STREQ(host_keymap_label(kHostKeyFullscreen, label, sizeof label), "Alt+RETURN");
    EXPECT_STREQ(host_keymap_label(kHostKeyVolumeUp, label, sizeof label), "Ctrl+SEMI");
    EXPECT_STREQ(host_keymap_label(kHostKeyRewind, label, sizeof label), "") << "named without a chord";
    // Modifiers are printed in a fixed order, so Shift+Alt in the file comes out as Alt+Shift.
    EXPECT_STREQ(host_keymap_label(kHostKeyScanlines, label, sizeof label), "Alt+Shift+KEYPAD +");
    // Five bytes hold four characters and the terminator, which cuts "Alt+RETURN" to "Alt+".
    EXPECT_STREQ(host_keymap_label(kHostKeyFullscreen, label, 5), "Alt+");
    EXPECT_STREQ(host_keymap_label(kHostKeyFullscreen, nullptr, 0), "");
    EXPECT_STREQ(host_keymap_label(99, label, sizeof label), "");
}

} // namespace
