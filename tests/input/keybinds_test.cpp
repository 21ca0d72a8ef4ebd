// keybinds.ini and the keyboard players: the default file, reading (sections, names, aliases,
// alternates, defaults for empty players), writing and the round trip, the file's place beside the
// executable, rebinding rules, suppression and the stick and button words over a keyboard state,
// and a file that is there but cannot be read, which is never overwritten.
#include "input/keybinds.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "input_test_support.h"

namespace {

using inputtest::read_file;
using inputtest::scratch_dir;
using inputtest::write_file;

// SDL scancodes of the keys used here (USB HID usage numbers).
constexpr uint32_t kX = 27, kS = 22, kZ = 29, kA = 4, kSpace = 44, kReturn = 40, kUp = 82, kLeft = 80,
                   kRight = 79, kRShift = 229, kF5 = 62;

// The binds live in process-wide state behind free functions, so each test starts from the
// defaults that the reset restores. Tests about the file call init with the scratch folder; the
// others work from the reset alone.
class Keybinds : public ::testing::Test {
protected:
    void SetUp() override
    {
        psx_keybinds_reset();
        dir = scratch_dir();
        std::memset(keys, 0, sizeof keys);
    }
    std::string folder() const { return dir.string() + "/"; }
    std::filesystem::path dir;
    // Indexed by SDL scancode, nonzero meaning held. Mouse controls have no slot here: they are
    // numbered 512 plus the SDL button number, so the right button is 512 + 3 = 515.
    uint8_t keys[512];
};

TEST_F(Keybinds, MissingFileIsWrittenWithHeaderAndDefaults)
{
    psx_keybinds_init(folder().c_str());
    const std::string text = read_file(dir / "keybinds.ini");
    const size_t body = text.find("[player1]\n");
    ASSERT_NE(body, std::string::npos);
    // find returns the first match, so 934 is the header's length in bytes. If that length
    // changes, this number must change with it.
    EXPECT_EQ(body, 934u) << "the fixed header";
    EXPECT_EQ(text.rfind("# Velmorath Keyboard Keybinds (keyboard -> DualShock).\n# Edit values", 0), 0u);
    // These lines follow the order of the input indices: up is 0, cross 4, start 14, select 15 and
    // rs_right 23. The arrows serve both the d-pad and the left stick, so the defaults do hold one
    // key twice. Matching through [player2] proves that no extra line stands between the sections.
    EXPECT_NE(text.find("[player1]\nup        = Up\ndown      = Down\nleft      = Left\nright     = Right\n"
                        "cross     = X\ncircle    = S\nsquare    = Z\ntriangle  = A\nl1        = Q\n"
                        "r1        = W\nl2        = E\nr2        = R\nl3        = T\nr3        = Y\n"
                        "start     = Return\nselect    = Right Shift\nls_up     = Up\nls_down   = Down\n"
                        "ls_left   = Left\nls_right  = Right\nrs_up     = None\nrs_down   = None\n"
                        "rs_left   = None\nrs_right  = None\n\n[player2]\n"),
              std::string::npos);
    EXPECT_NE(text.find("[player5]\n"), std::string::npos);
    EXPECT_EQ(inputtest::stray_files(dir, {"keybinds.ini"}), 0);
}

TEST_F(Keybinds, ReadsNamesAliasesAndAlternates)
{
    // Input and key names match in either case and with spaces around them, but section names are
    // strict: [Player2] fails where [player3] works. The cross = Z below it must not fall through
    // to player 1, whose cross is still expected to be X.
    write_file(dir / "keybinds.ini", "# the header's own example\n"
                                     "[player1]\n"
                                     "  cross = X, Mouse1  \n"
                                     "CIRCLE = space\n"
                                     "start = None\n"
                                     "select = rshift, mouse right\n"
                                     "square = no such key\n"
                                     "l3 = LMB\n"
                                     "[Player2]\n"
                                     "cross = Z\n"
                                     "[player3]\n"
                                     "cross = Return\n");
    psx_keybinds_init(folder().c_str());
    EXPECT_EQ(psx_keybinds_get_button(1, 4), kX);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 4), 513u) << "Mouse1 is the left button";
    EXPECT_EQ(psx_keybinds_get_button(1, 5), kSpace);
    EXPECT_EQ(psx_keybinds_get_button(1, 14), 0u) << "None unbinds";
    EXPECT_EQ(psx_keybinds_get_button(1, 15), kRShift);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 15), 515u);
    EXPECT_EQ(psx_keybinds_get_button(1, 6), 0u) << "an unknown name binds nothing";
    EXPECT_EQ(psx_keybinds_get_button(1, 12), 513u);
    EXPECT_EQ(psx_keybinds_get_button(1, 0), 0u) << "player 1 named some keys: the rest stay unbound";
    EXPECT_EQ(psx_keybinds_get_button(2, 4), kX) << "[Player2] selects no player: player 2 gets the defaults";
    EXPECT_EQ(psx_keybinds_get_button(3, 4), kReturn);
    EXPECT_EQ(psx_keybinds_get_button(3, 0), 0u);
    EXPECT_EQ(psx_keybinds_get_button(4, 0), kUp) << "a player the file leaves empty gets the defaults";
}

TEST_F(Keybinds, WriterFormatAndRoundTrip)
{
    psx_keybinds_init(folder().c_str());
    psx_keybinds_set_button(1, 4, kX);
    psx_keybinds_set_button_alt(1, 4, 513);
    psx_keybinds_set_button(2, 21, kF5);
    // 0 unbinds player 5's up while the section keeps its other keys. A reload must therefore
    // bring the 0 back and not fill in the default Up.
    psx_keybinds_set_button(5, 0, 0);
    ASSERT_TRUE(psx_keybinds_save());
    const std::string text = read_file(dir / "keybinds.ini");
    EXPECT_NE(text.find("\ncross     = X, Mouse1\n"), std::string::npos);
    EXPECT_NE(text.find("\nrs_down   = F5\n"), std::string::npos);

    uint32_t before[kKeybindPlayers][kKeybindInputs], before_alt[kKeybindPlayers][kKeybindInputs];
    for (int p = 0; p < kKeybindPlayers; ++p)
        for (int i = 0; i < kKeybindInputs; ++i) {
            before[p][i] = psx_keybinds_get_button(p + 1, i);
            before_alt[p][i] = psx_keybinds_get_button_alt(p + 1, i);
        }
    // With the defaults back in memory, F5, Mouse1 and the unbound up can match again only if they
    // were read from the file.
    psx_keybinds_reset();
    psx_keybinds_init(folder().c_str());
    for (int p = 0; p < kKeybindPlayers; ++p)
        for (int i = 0; i < kKeybindInputs; ++i) {
            EXPECT_EQ(psx_keybinds_get_button(p + 1, i), before[p][i]) << "player " << p + 1 << " input " << i;
            EXPECT_EQ(psx_keybinds_get_button_alt(p + 1, i), before_alt[p][i]) << "player " << p + 1 << " input " << i;
        }
}

TEST_F(Keybinds, FileSitsBesideAnExecutableWithoutExtension)
{
    // This path and the folder path further down both lack a trailing slash, yet the first must
    // lead to its parent folder and the second to itself.
    const std::filesystem::path exe = dir / "velmorath";
    write_file(exe, "#!/bin/sh\n");
    psx_keybinds_init(exe.c_str());
    EXPECT_EQ(std::string(psx_keybinds_path()), (dir / "keybinds.ini").string());
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "keybinds.ini"));
    psx_keybinds_init(dir.c_str());
    EXPECT_EQ(std::string(psx_keybinds_path()), (dir / "keybinds.ini").string()) << "a folder without a slash";
}

TEST_F(Keybinds, RebindingRemovesTheKeyElsewhere)
{
    // Space moves through three places: triangle's alternate, then start, then cross. Each bind
    // takes it from the place before, so at the end cross holds it and the other two are 0.
    psx_keybinds_set_button_alt(1, 7, kSpace);
    psx_keybinds_set_button(1, 14, kSpace); // start
    psx_keybinds_set_button(1, 4, kSpace);  // cross
    EXPECT_EQ(psx_keybinds_get_button(1, 4), kSpace);
    EXPECT_EQ(psx_keybinds_get_button(1, 14), 0u);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 7), 0u);
    EXPECT_EQ(psx_keybinds_get_button(2, 14), kReturn) << "other players keep theirs";
    psx_keybinds_set_button_alt(1, 5, kSpace);
    EXPECT_EQ(psx_keybinds_get_button(1, 4), 0u) << "an alternate takes the key from the primaries";
    psx_keybinds_reset_player(1);
    EXPECT_EQ(psx_keybinds_get_button(1, 4), kX);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 5), 0u);
}

TEST_F(Keybinds, OutOfRangePlayersAreRefused)
{
    // S is a marker on player 1. If a refused player number were clamped to 1, the Z written in
    // the loop would replace it.
    psx_keybinds_set_button_alt(1, 4, kS);
    for (int player : {0, 6, -1}) {
        psx_keybinds_set_button_alt(player, 4, kZ);
        psx_keybinds_set_button(player, 4, kZ);
        EXPECT_EQ(psx_keybinds_get_button_alt(player, 4), 0u) << "player " << player;
        EXPECT_EQ(psx_keybinds_get_button(player, 4), 0u) << "player " << player;
    }
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 4), kS) << "player 1 is not written in their place";
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 24), 0u);
    // A pad word lies between 0 and 0xFFFF, so -1 cannot be mistaken for a state of the buttons.
    EXPECT_EQ(psx_keybinds_pad_word(keys, 0), -1);
    EXPECT_EQ(psx_keybinds_pad_word(nullptr, 1), -1);
}

TEST_F(Keybinds, WordsAndSticksFromTheKeyboardState)
{
    keys[kX] = 1;
    keys[kUp] = 1;
    keys[kRShift] = 1;
    // The pad word is active low: a held button clears its bit. Cross is 0x4000, up 0x0010 and
    // select 0x0001, together 0x4011, which leaves 0xFFFF - 0x4011 = 0xBFEE.
    EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xFFFF & ~0x4000 & ~0x0010 & ~0x0001);
    uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
    keys[kLeft] = 1;
    keys[kRight] = 1;
    // The left stick's x and y come first, and 0x80 is the centre. Up is still held and is bound
    // to the left stick as well as the d-pad, so y goes to 0. The right stick has no default keys
    // and keeps the value it came in with.
    psx_keybinds_sticks(keys, 1, sticks);
    EXPECT_EQ(sticks[0], 255) << "left and right together: right wins";
    EXPECT_EQ(sticks[1], 0);
    EXPECT_EQ(sticks[2], 0x80);
    EXPECT_EQ(psx_keybinds_dpad_active(keys, 2), 1);
    uint32_t session[kKeybindInputs] = {};
    // Cross is the one entry set; the zeros leave the other inputs unbound. X, Up and Right Shift
    // are still held, but the session table names none of them, so the word reads 0xFFFF.
    session[4] = kA;
    ASSERT_EQ(psx_keybinds_set_session_player(1, session), 1);
    EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xFFFF) << "the per-launch table replaces the binds";
    keys[kA] = 1;
    EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xBFFF);
    psx_keybinds_clear_session_players();
    EXPECT_EQ(psx_keybinds_pad_word(keys, 1) & 0x4000, 0);
}

TEST_F(Keybinds, SuppressedKeyWaitsForItsRelease)
{
    keys[kX] = 1;
    psx_keybinds_suppress_control(1, kX);
    EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xFFFF);
    EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xFFFF) << "still held: still suppressed";
    EXPECT_EQ(psx_keybinds_pad_word(keys, 2), 0xBFFF) << "only for player 1";
    uint8_t host[512];
    psx_keybinds_host_keys(keys, host);
    EXPECT_EQ(host[kX], 0);
    keys[kX] = 0;
    // This read has to happen while the key is up, because the module learns of the release from
    // the keyboard state it is handed. Without it the next press would look like the same long
    // hold.
    EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xFFFF);
    EXPECT_EQ(psx_keybinds_control_suppressed(1, kX), 0) << "seen released: the suppression ends";
    keys[kX] = 1;
    EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xBFFF);
}

TEST_F(Keybinds, KeyNames)
{
    EXPECT_STREQ(psx_keybinds_key_name(0), "None");
    EXPECT_STREQ(psx_keybinds_key_name(517), "Mouse5");
    EXPECT_STREQ(psx_keybinds_key_name(kRShift), "Right Shift");
    struct Row {
        const char *name;
        uint32_t key;
    };
    // Mouse5 and mouse x2 are the same control: SDL numbers that button 5, and 512 + 5 = 517.
    // Mouse names stop at 5, so mouse6 is unknown and gives 0, the value for no key.
    const Row rows[] = {{"x", kX},        {"Right Shift", kRShift}, {"enter", kReturn}, {"Esc", 41},
                        {"lctrl", 224},   {"mouse3", 515},          {"mouse6", 0},      {"mouse x2", 517},
                        {"", 0},          {"backslash", 49}};
    for (const Row &r : rows)
        EXPECT_EQ(psx_keybinds_key_from_name(r.name), r.key) << r.name;
    EXPECT_STREQ(psx_keybinds_button_name(4), "cross");
    EXPECT_STREQ(psx_keybinds_button_label(12), "L3 (stick)");
    EXPECT_STREQ(psx_keybinds_button_name(24), "?");
}

} // namespace

// SDL names the comma keys "," and "Keypad ,"; the file separates a primary from its alternate by a
// comma, so these keys must survive a save and a load under another name.
TEST_F(Keybinds, CommaKeysSurviveSaveAndLoad)
{
    constexpr uint32_t kComma = SDL_SCANCODE_COMMA, kKeypadComma = SDL_SCANCODE_KP_COMMA;
    // This is the premise of the test: if SDL named the key differently, the round trip below
    // would prove nothing about the separator.
    ASSERT_STREQ(psx_keybinds_key_name(kComma), ",");
    psx_keybinds_init(folder().c_str());
    psx_keybinds_set_button(1, 0, kComma);
    psx_keybinds_set_button_alt(1, 0, kKeypadComma);
    psx_keybinds_set_button(2, 3, kKeypadComma);
    ASSERT_TRUE(psx_keybinds_save());
    psx_keybinds_reset();
    psx_keybinds_init(folder().c_str());
    EXPECT_EQ(psx_keybinds_get_button(1, 0), kComma);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 0), kKeypadComma);
    EXPECT_EQ(psx_keybinds_get_button(2, 3), kKeypadComma);
}

// Scancode 172 has no name in SDL, so no file could keep it: binding it is refused, and a
// player's one key cannot silently turn into "None" (which reads back as the default keys).
TEST_F(Keybinds, KeysTheFileCannotNameAreNotBound)
{
    constexpr uint32_t kUnnamed = 172;
    ASSERT_STREQ(SDL_GetScancodeName(SDL_Scancode(kUnnamed)), "");
    psx_keybinds_init(folder().c_str());
    // A refused bind leaves the old key in place and does not clear it, so both slots are compared
    // with the values taken here.
    const uint32_t before = psx_keybinds_get_button(1, 4), before_alt = psx_keybinds_get_button_alt(1, 4);
    psx_keybinds_set_button(1, 4, kUnnamed);
    psx_keybinds_set_button_alt(1, 4, kUnnamed);
    EXPECT_EQ(psx_keybinds_get_button(1, 4), before);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 4), before_alt);
}

// A keybinds.ini that is there but cannot be read may hold the player's binds: the defaults are
// used for this run and the file is never replaced, not at start and not by a later save.
TEST_F(Keybinds, AnExistingFileThatCannotBeReadIsNeverOverwritten)
{
    const std::filesystem::path ini = dir / "keybinds.ini";
    const std::string mine = "[player1]\ncross = Space\n";
    // make puts the obstacle at the ini file's path and unchanged checks that it is still there.
    // Both are plain function pointers, so the lambdas cannot capture and receive the path and
    // text as arguments.
    struct Row {
        const char *name;
        bool fails_for_root; // root reads files whatever their permission bits say
        void (*make)(const std::filesystem::path &ini, const std::string &text);
        bool (*unchanged)(const std::filesystem::path &ini, const std::string &text);
    };
    const Row rows[] = {
        {"file without read permission", false,
         [](const std::filesystem::path &p, const std::string &t) {
             // Written first and locked second: with the permissions gone, the write itself would
             // fail.
             write_file(p, t);
             std::filesystem::permissions(p, std::filesystem::perms::none);
         },
         [](const std::filesystem::path &p, const std::string &t) {
             // The test needs read access back to compare the contents; init and save have already
             // run by now.
             std::filesystem::permissions(p, std::filesystem::perms::owner_read);
             return read_file(p) == t;
         }},
        {"a folder in place of the file", true,
         [](const std::filesystem::path &p, const std::string &) {
             std::filesystem::create_directory(p);
             write_file(p / "inside", "kept");
         },
         [](const std::filesystem::path &p, const std::string &) {
             return std::filesystem::is_directory(p) && read_file(p / "inside") == "kept";
         }},
        {"a link that points at itself", true,
         [](const std::filesystem::path &p, const std::string &) { std::filesystem::create_symlink("keybinds.ini", p); },
         [](const std::filesystem::path &p, const std::string &) {
             // symlink_status looks at the link itself. Following it would loop, as its relative
             // target is its own name.
             return std::filesystem::is_symlink(std::filesystem::symlink_status(p)) &&
                    std::filesystem::read_symlink(p) == "keybinds.ini";
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.fails_for_root && geteuid() == 0) {
            std::printf("row \"%s\" not run: running as root, which reads the file anyway; the other rows "
                        "fail for root too\n",
                        row.name);
            continue;
        }
        // SetUp ran once for the whole test, so each row repeats its work: defaults in memory and
        // an empty folder. remove_all deletes a link itself and does not follow it.
        psx_keybinds_reset();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        row.make(ini, mine);
        // One capture spans init and save, so the messages of both land in the same text.
        // GoogleTest allows one stderr capture at a time, so it must end before the next row.
        testing::internal::CaptureStderr();
        psx_keybinds_init(folder().c_str());
        psx_keybinds_set_button(1, 4, kSpace);
        EXPECT_FALSE(psx_keybinds_save()) << "a rebind later in the run does not replace it either";
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(ini.string() + ": "), std::string::npos) << said;
        EXPECT_NE(said.find("using the default keys and leaving the file as it is"), std::string::npos) << said;
        EXPECT_NE(said.find("not written"), std::string::npos) << said;
        psx_keybinds_reset_player(1);
        EXPECT_EQ(psx_keybinds_get_button(1, 4), kX) << "the defaults are in force";
        EXPECT_TRUE(row.unchanged(ini, mine));
        EXPECT_EQ(inputtest::stray_files(dir, {"keybinds.ini"}), 0);
    }
}
