// input.ini: the default file, reading (sections, source names and signs, per-device maps, dead
// zone and "enabled"), the menu's writer and the round trip, and steering-wheel names. The default
// file's text is the documented one, checked byte for byte.
#include "input/input_config.h"

#include <SDL.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/keybinds.h"
#include "platform/atomic_file.h"
#include "input_test_support.h"

namespace {

using inputtest::read_file;
using inputtest::scratch_dir;
using inputtest::write_file;

// Compared byte for byte, so any change to the wording, the order or the blank lines of the
// written file has to be repeated here. The three escaped bytes are one UTF-8 minus sign (U+2212),
// which is why the expected size is a count of bytes and not of characters.
const char *const kDefaultFile =
    "; Velmorath input mapping. PSX buttons are active when any listed source is pressed.\n"
    "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
    "; lefttrigger[/+],righttrigger[/+],leftstick,rightstick (stick clicks -> L3/R3),\n"
    "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
    "; Axis capture may append +/\xE2\x88\x92; both forms are accepted. PSX slots are digital.\n"
    "; Optional per-device overrides: [mapping.<sdl-guid>].\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 3277\n"
    "\n"
    "[mapping]\n"
    "up = dpup\n"
    "down = dpdown\n"
    "left = dpleft\n"
    "right = dpright\n"
    "cross = a\n"
    "circle = b\n"
    "square = x\n"
    "triangle = y\n"
    "l1 = leftshoulder\n"
    "r1 = rightshoulder\n"
    "l2 = lefttrigger\n"
    "r2 = righttrigger\n"
    "l3 = leftstick\n"
    "r3 = rightstick\n"
    "start = start\n"
    "select = back\n"
    "ls_up = lefty-\n"
    "ls_down = lefty+\n"
    "ls_left = leftx-\n"
    "ls_right = leftx+\n"
    "rs_up = righty-\n"
    "rs_down = righty+\n"
    "rs_left = rightx-\n"
    "rs_right = rightx+\n";

class InputConfig : public ::testing::Test {
protected:
    // The controller map and the keyboard binds are global state, so both are reset before each
    // test. The test that saves without loading depends on this: a file loaded by an earlier test
    // must not count as loaded there.
    void SetUp() override
    {
        input_config_reset();
        psx_keybinds_reset();
        dir = scratch_dir();
    }
    std::filesystem::path dir;
};

// Looks an input up by name, so that tests don't depend on its position. A missing name records a
// failure and returns the first entry, which keeps the reference valid and lets the test go on.
// The result points into the map passed in and must not be used after that map is replaced.
const PsxButtonMap &entry(const PsxControllerMap &map, const char *name)
{
    for (const PsxButtonMap &e : map)
        if (std::string(e.name) == name)
            return e;
    ADD_FAILURE() << "no input " << name;
    return map[0];
}

// Order matters: {a, b} differs from {b, a}. The sizes are compared first, so b[i] stays in range.
bool same(const std::vector<ControllerSource> &a, const std::vector<ControllerSource> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].index != b[i].index)
            return false;
    return true;
}

TEST_F(InputConfig, MissingFileIsWrittenWithTheDefaultText)
{
    load_input_config_in(dir);
    const std::string text = read_file(dir / "input.ini");
    EXPECT_EQ(text, kDefaultFile);
    EXPECT_EQ(text.size(), 872u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 37) << "38 lines, the last one empty";
    EXPECT_TRUE(std::filesystem::exists(dir / "keybinds.ini")) << "the keyboard binds load beside it";
    EXPECT_EQ(inputtest::stray_files(dir, {"input.ini", "keybinds.ini"}), 0) << "no temporary file left";
    const PsxControllerMap &m = controller_map();
    // The numbers are SDL's own: button 0 is A, axis 4 the left trigger, axis 1 the left stick's
    // vertical. "lefttrigger" has no sign in the file and still becomes the plus half, since a
    // trigger only travels one way.
    EXPECT_TRUE(same(entry(m, "cross").sources, {{kSourceButton, 0}}));
    EXPECT_TRUE(same(entry(m, "l2").sources, {{kSourceAxisPlus, 4}}));
    EXPECT_TRUE(same(entry(m, "ls_up").sources, {{kSourceAxisMinus, 1}}));
    // 0x0010 is d-pad up in the PSX button word, so the left stick pushed up also has a digital
    // meaning.
    EXPECT_EQ(entry(m, "ls_up").digital_mask, 0x0010);
    EXPECT_EQ(controller_deadzone_get(), 3277);
}

// A save killed before its rename leaves "<file>.XXXXXX.tmp" (synced, whole) beside input.ini and
// keybinds.ini; loading them removes those, and files that only look alike stay.
TEST_F(InputConfig, TemporariesOfKilledSavesAreRemovedAtLoad)
{
    std::vector<std::string> stale;
    for (const char *file : {"input.ini", "keybinds.ini"}) {
        write_file(dir / file, "");
        HostStagedFile killed;
        std::string err;
        // Staging without the final rename leaves the same file on disk as a save that was killed
        // in between. Its generated name is kept for the check after the load.
        ASSERT_TRUE(host_stage_file(dir / file, "half", killed, err)) << err;
        stale.push_back(killed.temp);
        // Four characters before ".tmp" instead of six, so the name doesn't fit the pattern of a
        // staged file and the clean-up must leave it.
        write_file(dir / (std::string(file) + ".Ab3d.tmp"), "kept");
    }
    load_input_config_in(dir);
    for (const std::string &t : stale)
        EXPECT_FALSE(std::filesystem::exists(t)) << t;
    EXPECT_EQ(read_file(dir / "input.ini.Ab3d.tmp"), "kept");
    EXPECT_EQ(read_file(dir / "keybinds.ini.Ab3d.tmp"), "kept");
}

TEST_F(InputConfig, SourceNames)
{
    struct Row {
        const char *text;
        std::vector<ControllerSource> want;
    };
    // A bare "leftx" gives no source because a stick axis needs a direction. Names that already
    // contain one ignore a sign: "lsright-" is still plus on axis 0, and "rsup+" is still minus on
    // axis 3. Triggers default to plus but obey a sign, so "l2-" is minus on axis 4. Words for
    // "nothing", empty items and unknown names add no source.
    const std::vector<Row> rows = {
        {"leftx", {}},
        {"leftx+", {{kSourceAxisPlus, 0}}},
        {"LeftY-", {{kSourceAxisMinus, 1}}},
        {"lsright", {{kSourceAxisPlus, 0}}},
        {"lsright-", {{kSourceAxisPlus, 0}}},
        {"rsup+", {{kSourceAxisMinus, 3}}},
        {"l2", {{kSourceAxisPlus, 4}}},
        {"l2-", {{kSourceAxisMinus, 4}}},
        {"rt", {{kSourceAxisPlus, 5}}},
        {"view", {{kSourceButton, 4}}},
        {"menu", {{kSourceButton, 6}}},
        {"RB", {{kSourceButton, 10}}},
        {"dpadLeft", {{kSourceButton, 13}}},
        {"misc1", {{kSourceButton, 15}}},
        {"none, -, disabled, ", {}},
        {" a , b ", {{kSourceButton, 0}, {kSourceButton, 1}}},
        {"bogus", {}},
        {"+", {}},
    };
    for (const Row &r : rows)
        EXPECT_TRUE(same(parse_source_list(r.text), r.want)) << "row \"" << r.text << "\"";
    // An empty list is written as "-", which the parser reads back as empty, and an axis is
    // written with its sign, so a saved list keeps its meaning when it is loaded again.
    EXPECT_EQ(controller_sources_name({}), "-");
    EXPECT_EQ(controller_sources_name({{kSourceButton, 0}, {kSourceAxisMinus, 1}, {kSourceAxisPlus, 5}}),
              "a,lefty-,righttrigger+");
}

TEST_F(InputConfig, SectionsKeysAndValues)
{
    // The order of the sections is part of the test. The device section comes before [mapping],
    // and returns at the end with its GUID in upper case and with CRLF line ends. "square" has no
    // "=" and "nonsense" is no input, so neither line changes a map.
    write_file(dir / "input.ini", "# comment\n"
                                  "[mapping.0300abcd]\n"
                                  "cross = b\n"
                                  "[Controller]\n"
                                  "DeadZone = 99999 ; trailing comment\n"
                                  "enabled = maybe\n"
                                  "[MAPPING]\n"
                                  "cross = x, y\n"
                                  "Circle = a\n"
                                  "nonsense = a\n"
                                  "square\n"
                                  "[mapping.0300ABCD]\r\n"
                                  "triangle = start\r\n");
    load_input_config_in(dir);
    // 99999 is clamped to 32767, the largest value of an SDL axis, after the trailing comment has
    // been cut off.
    EXPECT_EQ(controller_deadzone_get(), 32767);
    EXPECT_TRUE(controller_input_enabled()) << "an unknown value keeps the previous one";
    const PsxControllerMap &m = controller_map();
    EXPECT_TRUE(same(entry(m, "cross").sources, {{kSourceButton, 2}, {kSourceButton, 3}}));
    EXPECT_TRUE(same(entry(m, "circle").sources, {{kSourceButton, 0}})) << "keys are lower-cased";
    // Both spellings of the GUID end up under one lower-case key.
    ASSERT_EQ(controller_maps_by_guid().count("0300abcd"), 1u);
    const PsxControllerMap &dev = controller_maps_by_guid().at("0300abcd");
    EXPECT_TRUE(same(entry(dev, "cross").sources, {{kSourceButton, 1}}));
    // The device map was copied while the global one still held the defaults, so square is x
    // (button 2) here and the later [mapping] lines don't reach it.
    EXPECT_TRUE(same(entry(dev, "square").sources, {{kSourceButton, 2}}))
        << "made before [mapping]: a copy of the defaults";
    EXPECT_TRUE(same(entry(dev, "triangle").sources, {{kSourceButton, 6}})) << "a later section adds to it";

    PlayerInput p{};
    std::snprintf(p.guid, sizeof p.guid, "0300abcd");
    // Addresses are compared, not contents: a known GUID must select the stored device map itself,
    // and an empty GUID the global one.
    EXPECT_EQ(&controller_map_for(p), &dev);
    p.guid[0] = '\0';
    EXPECT_EQ(&controller_map_for(p), &controller_map());
}

TEST_F(InputConfig, NegativeDeadzoneGivesZero)
{
    write_file(dir / "input.ini", "[controller]\ndeadzone = -5\n");
    load_input_config_in(dir);
    // The lower end of the clamp; together with 99999 giving 32767 this fixes the range of the
    // dead zone at 0 to 32767.
    EXPECT_EQ(controller_deadzone_get(), 0);
}

TEST_F(InputConfig, DisabledIsAFlagThatKeepsTheMapsAndIsWrittenBack)
{
    write_file(dir / "input.ini", "[mapping.0300abcd]\ncross = b\n[controller]\nenabled = off\ndeadzone = 4000\n"
                                  "[mapping]\ncross = y\n");
    load_input_config_in(dir);
    EXPECT_FALSE(controller_input_enabled());
    EXPECT_TRUE(same(entry(controller_map(), "cross").sources, {{kSourceButton, 3}})) << "the map is kept";
    EXPECT_FALSE(entry(controller_maps_by_guid().at("0300abcd"), "cross").sources.empty());
    // PSX buttons are active low, so 0xFFFF means that nothing is pressed.
    EXPECT_EQ(controller_pad_buttons(controller_map(), nullptr, false, 0, 0), 0xFFFF);

    // The live dead zone is now 1234, but the save below must still write 4000, the value read
    // from the file. Otherwise an override from the settings would leak into input.ini and become
    // permanent.
    controller_deadzone_set(1234); // the settings override the global value at start-up
    std::string err;
    ASSERT_TRUE(save_input_ini(err)) << err;
    const std::string text = read_file(dir / "input.ini");
    EXPECT_NE(text.find("[controller]\nenabled = false\ndevice = 0\ndeadzone = 4000\n"), std::string::npos) << text;
    // Loading again shows that "enabled = false" in the written text is understood by the reader,
    // and that the mapping survived a save made while input was off.
    load_input_config_in(dir);
    EXPECT_FALSE(controller_input_enabled());
    EXPECT_EQ(controller_deadzone_get(), 4000);
    EXPECT_TRUE(same(entry(controller_map(), "cross").sources, {{kSourceButton, 3}}));
}

TEST_F(InputConfig, MenuWriterRoundTrips)
{
    // Each line covers a case the writer could lose: a trigger with an explicit minus, an input
    // bound to nothing, a list that mixes an axis with a button, and a device section.
    write_file(dir / "input.ini", "[mapping]\ncross = a, lefttrigger-\nup = -\nls_left = rightx+, dpleft\n"
                                  "[mapping.03000000aaaa]\nstart = guide\n");
    load_input_config_in(dir);
    std::string err;
    ASSERT_TRUE(save_input_ini(err)) << err;
    const std::string text = read_file(dir / "input.ini");
    const std::string header = "; Velmorath input mapping (written by the in-game menu).\n"
                               "; Sources: SDL/Xbox button names (a,b,x,y,back,start,leftshoulder,\n"
                               "; rightshoulder,lefttrigger,righttrigger,leftstick,rightstick,\n"
                               "; dpup,dpdown,dpleft,dpright,leftx-/leftx+,lefty-/lefty+,...).\n"
                               "\n"
                               "[controller]\n"
                               "enabled = true\n"
                               "device = 0\n"
                               "deadzone = 3277\n"
                               "\n"
                               "[mapping]\n";
    EXPECT_EQ(header.size(), 317u);
    // Only the start of the file is compared with the header; the mapping lines after it are
    // searched for one by one. The leading newline in those searches ties each match to the start
    // of a line, so that "up = -" can't be found inside "ls_up = -".
    ASSERT_EQ(text.compare(0, header.size(), header), 0) << text;
    EXPECT_NE(text.find("\nup = -\n"), std::string::npos);
    EXPECT_NE(text.find("\ncross = a,lefttrigger-\n"), std::string::npos);
    EXPECT_NE(text.find("\nls_left = rightx+,dpleft\n"), std::string::npos);
    // The device section names only start, yet its unbound up is written too: the writer puts out
    // the inherited entries as well, not just the lines the user gave.
    EXPECT_NE(text.find("\n\n[mapping.03000000aaaa]\nup = -\n"), std::string::npos)
        << "made after [mapping]: a copy of it";
    EXPECT_EQ(inputtest::stray_files(dir, {"input.ini", "keybinds.ini"}), 0);

    // These are copies, not references, because the load below refills the global maps and a
    // reference would compare the new state with itself.
    const PsxControllerMap before = controller_map();
    const auto before_dev = controller_maps_by_guid();
    load_input_config_in(dir);
    // Both maps are compared by position, which relies on the inputs keeping the same order across
    // loads.
    for (int i = 0; i < kPadInputs; ++i) {
        EXPECT_TRUE(same(controller_map()[i].sources, before[i].sources)) << before[i].name;
        EXPECT_TRUE(same(controller_maps_by_guid().at("03000000aaaa")[i].sources,
                         before_dev.at("03000000aaaa")[i].sources))
            << before[i].name;
    }
    // The load itself must not rewrite a file that exists. Only the save after it writes, and it
    // must reproduce the text exactly, so repeated saves don't drift.
    EXPECT_EQ(read_file(dir / "input.ini"), text) << "a second save writes the same text";
    ASSERT_TRUE(save_input_ini(err));
    EXPECT_EQ(read_file(dir / "input.ini"), text);
}

TEST_F(InputConfig, SaveWithoutALoadedFileIsRefused)
{
    // After the reset no directory has been loaded, so the save has to fail and name the file in
    // its error instead of writing somewhere.
    std::string err;
    EXPECT_FALSE(save_input_ini(err));
    EXPECT_NE(err.find("input.ini"), std::string::npos);
}

TEST_F(InputConfig, WheelNames)
{
    struct Row {
        const char *name;
        int wheel;
    };
    // A brand or model name anywhere in the device name is enough, in upper or lower case: "g920"
    // alone counts. An ordinary pad, an empty name and a null name all give 0.
    const Row rows[] = {{"Logitech G29 Driving Force Racing Wheel", 1}, {"DRIVING FORCE GT", 1}, {"g920", 1},
                        {"Thrustmaster T300RS", 1}, {"Fanatec CSL", 1},  {"MOZA R5", 1},
                        {"Xbox Wireless Controller", 0}, {"", 0},     {nullptr, 0}};
    // The message replaces a null name with text, because streaming a null char pointer is
    // undefined behaviour.
    for (const Row &r : rows)
        EXPECT_EQ(psx_controller_name_is_wheel(r.name), r.wheel) << (r.name ? r.name : "(null)");
}

} // namespace
