// Persistent game options: the reader's rules (names, bases, ranges, versions, repeats), the
// declaration limits, the init store's substitution, the exit's write, and the debug text. The
// files are written here by hand; guest RAM is the core's own.
#include "mods/game_options.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "debug/debug_server.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_abi.h"
#include "tests/mods/mod_test_support.h"

namespace fs = std::filesystem;

namespace {

// Checks the option store from file to guest and back. A test usually writes an options file,
// declares fields with game_options_configure, which reads that file, and then looks at the result
// through state(), through psx_game_option_store as the game's init store would, or by saving
// guest RAM and reading the file again. The module keeps one current declaration, replaced by each
// configure call, so the file has to be in place before the call and guest RAM set before the
// save.
const std::string kHeader = "# Persistent game options (issue #5). Written by the runtime on exit.\n";

nlohmann::json state()
{
    std::vector<char> buf(1 << 16);
    // The return value is the length the text needs, even when it was cut, so a value below the
    // buffer size proves the JSON is whole before it is parsed.
    const int n = game_options_debug_json(buf.data(), int(buf.size()));
    EXPECT_LT(n, int(buf.size()));
    return nlohmann::json::parse(std::string(buf.data(), size_t(n)));
}

// Gives each test a scratch folder and a path in it.
class GameOptions : public testing::Test {
  protected:
    fs::path dir;
    fs::path file;

    void SetUp() override
    {
        psx_ram_apply_size_request();
        dir = modtest::scratch_dir();
        // Just the path; the file does not exist until a test writes it or a save creates it.
        file = dir / "game.options";
    }

    // One field "volume" at 0x80100000 (1 byte), range lo..hi when given.
    bool declare_volume(const int32_t *lo = nullptr, const int32_t *hi = nullptr)
    {
        // The arrays configure expects have one element here, so the addresses of single locals
        // serve. Null limits leave the full 32-bit signed range.
        const uint32_t addr = 0x80100000u;
        const uint8_t width = 1;
        const char *name = "volume";
        return game_options_configure(file.c_str(), &addr, &width, &name, lo, hi, 1);
    }
};

TEST_F(GameOptions, ReaderRules)
{
    const int32_t lo = 0, hi = 3;
    // One file text with the counters it should leave. A substituted value of 9 means the game's
    // own store went through unchanged. The fields differ on purpose: a value without digits is a
    // valid 0, a repeated name counts as two matches, and a newer format_version leaves the field
    // valid yet have_file 0, which is enough to stop the substitution.
    struct Row {
        const char *what;
        std::string text;
        bool ranged;
        int have_file, matched, rejected, valid;
        uint32_t substituted; // what the init store of 9 writes
    } rows[] = {
        {"plain", "volume=2\n", false, 1, 1, 0, 1, 2},
        {"blanks around = match nothing", "volume = 5\n", false, 0, 0, 0, 0, 9},
        {"hexadecimal", "volume=0x10\n", false, 1, 1, 0, 1, 16},
        {"octal", "volume=010\n", false, 1, 1, 0, 1, 8},
        {"no digits", "volume=abc\n", false, 1, 1, 0, 1, 0},
        {"beyond 32 bits clamps", "volume=99999999999\n", false, 1, 1, 0, 1, uint32_t(INT32_MAX)},
        {"out of range", "volume=7\n", true, 0, 0, 1, 0, 9},
        {"the later line wins, both count", "volume=1\nvolume=3\n", true, 1, 2, 0, 1, 3},
        {"comments, blank lines, carriage returns", "# c\n\n\r\nvolume=1\r\n", false, 1, 1, 0, 1, 1},
        {"case matters", "Volume=1\n", false, 0, 0, 0, 0, 9},
        {"version 0 and -1 accepted", "format_version=0\nformat_version=-1\nvolume=2\n", false, 1, 1, 0, 1, 2},
        {"a newer version refuses the file", "volume=2\nformat_version=2\nvolume=3\n", false, 0, 0, 0, 1, 9},
        {"empty file", "", false, 0, 0, 0, 0, 9},
        // Lines are read whole, however long.
        {"a long line is one line", std::string(255, 'x') + "volume=2\n", false, 0, 0, 0, 0, 9},
        {"a long comment's tail is comment", "#" + std::string(300, ' ') + "volume=2\n", false, 0, 0, 0, 0, 9},
        {"a value padded past 255 bytes", "volume=" + std::string(300, ' ') + "2\n", false, 1, 1, 0, 1, 2},
        {"a value of 300 digits", "volume=" + std::string(300, '0') + "3\nvolume\n", false, 1, 1, 0, 1, 3},
        {"a last line without its line feed", "# c\nvolume=1", false, 1, 1, 0, 1, 1},
    };
    // Each row rewrites the file and declares again; the expected counters hold for one row alone,
    // so they must start from zero at each declaration.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        modtest::write_file(file, r.text);
        // Rows that are refused may print a message. It is dropped here; FilesThatAreKept checks
        // the wording.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(r.ranged ? declare_volume(&lo, &hi) : declare_volume());
        testing::internal::GetCapturedStderr();
        const nlohmann::json s = state();
        // Opening is counted apart from using: an empty or refused file still shows 1 here while
        // have_file is 0.
        EXPECT_EQ(s["fopen"], 1);
        EXPECT_EQ(s["have_file"], r.have_file);
        EXPECT_EQ(s["matched"], r.matched);
        EXPECT_EQ(s["rejected"], r.rejected);
        EXPECT_EQ(s["fields"][0]["valid"], r.valid);
        EXPECT_EQ(psx_game_option_store(0x80100000u, 9), r.substituted);
    }
}

TEST_F(GameOptions, Declarations)
{
    // Eight more than the 32 fields the module keeps, so the cut at the limit is seen.
    std::vector<uint32_t> addrs(40);
    std::vector<uint8_t> widths(40, 1);
    std::vector<const char *> names(40, nullptr);
    for (uint32_t i = 0; i < 40; ++i)
        addrs[i] = 0x80100000u + i * 4;
    widths[1] = 4;
    widths[2] = 2;
    const std::string long_name(40, 'n');
    // names holds bare pointers, so long_name has to outlive the configure call.
    names[3] = long_name.c_str();
    ASSERT_TRUE(game_options_configure(file.c_str(), addrs.data(), widths.data(), names.data(), nullptr, nullptr, 40));
    const nlohmann::json s = state();
    EXPECT_EQ(s["count"], 32) << "the first 32 only";
    EXPECT_EQ(s["fopen"], 0) << "no file yet";
    EXPECT_EQ(s["fields"][0]["name"], "f") << "a null name";
    EXPECT_EQ(s["fields"][1]["size"], 1) << "width 4 is 1";
    EXPECT_EQ(s["fields"][2]["size"], 2);
    EXPECT_EQ(s["fields"][3]["name"], std::string(31, 'n')) << "cut to 31";
    // Null range arrays were passed, so the limits are those of a signed 32-bit value.
    EXPECT_EQ(s["fields"][0]["min"], INT32_MIN);
    EXPECT_EQ(s["fields"][0]["max"], INT32_MAX);

    // A path the buffer cannot hold whole is refused, not cut.
    const std::string long_path = (dir / std::string(1100, 'p')).string();
    const uint8_t width = 1;
    EXPECT_FALSE(game_options_configure(long_path.c_str(), addrs.data(), &width, nullptr, nullptr, nullptr, 1));
    // A refused call also drops the 32 fields declared before it instead of leaving them active.
    EXPECT_EQ(state()["count"], 0);
    // Fills the path to exactly 1,023 bytes, counting one for the separator: a folder path of 23
    // bytes gets 1023 - 24 = 999 letters.
    const std::string just = std::string(1023 - (dir.string().size() + 1), 'q');
    EXPECT_TRUE(game_options_configure((dir / just).c_str(), addrs.data(), &width, nullptr, nullptr, nullptr, 1))
        << "1,023 bytes fit";
    EXPECT_FALSE(game_options_configure(nullptr, addrs.data(), &width, nullptr, nullptr, nullptr, 1));
    EXPECT_FALSE(game_options_configure(file.c_str(), addrs.data(), &width, nullptr, nullptr, nullptr, 0));
}

TEST_F(GameOptions, InitStoreMatchesAnySegment)
{
    modtest::write_file(file, "volume=2\n");
    ASSERT_TRUE(declare_volume());
    // The three views differ in their top address bits alone; 0xA0100000, 0x80100000 and
    // 0x00100000 all lead to physical 0x00100000.
    EXPECT_EQ(psx_game_option_store(0xA0100000u, 9), 2u) << "KSEG1 view of the KSEG0 field";
    EXPECT_EQ(psx_game_option_store(0x00100000u, 9), 2u) << "KUSEG view";
    // The field is one byte wide, so the very next byte already lies outside it.
    EXPECT_EQ(psx_game_option_store(0x80100001u, 9), 9u) << "another address";
}

TEST_F(GameOptions, SaveAtExit)
{
    // A first play in which the game never set the option leaves no file.
    ASSERT_TRUE(declare_volume());
    // With no file loaded, a value of 0 counts as never set.
    psx_write_byte(0x80100000u, 0);
    game_options_save_now();
    EXPECT_FALSE(fs::exists(file));
    // Set: the whole file.
    psx_write_byte(0x80100000u, 200);
    game_options_save_now();
    // The byte is read as unsigned, so 200 is saved as 200 and not as -56.
    EXPECT_EQ(modtest::read_text(file), kHeader + "format_version=1\nvolume=200\n");
    // Once a file was loaded, zeros are written too.
    ASSERT_TRUE(declare_volume());
    // The declaration above loaded the file saved a moment ago, and that is what makes this 0
    // worth writing.
    psx_write_byte(0x80100000u, 0);
    game_options_save_now();
    EXPECT_EQ(modtest::read_text(file), kHeader + "format_version=1\nvolume=0\n");
    // A halfword field reads little-endian.
    const uint32_t addr = 0x80100010u;
    const uint8_t width = 2;
    const char *name = "speed";
    ASSERT_TRUE(game_options_configure(file.c_str(), &addr, &width, &name, nullptr, nullptr, 1));
    psx_write_half(addr, 0x1234);
    game_options_save_now();
    // The bytes 0x34, 0x12 in RAM give 0x1234 = 4660. The volume line is gone, since a save writes
    // the declared fields and does not merge with the old text.
    EXPECT_EQ(modtest::read_text(file), kHeader + "format_version=1\nspeed=4660\n");
}

TEST_F(GameOptions, FilesThatAreKept)
{
    // A newer format's file stays for the program that wrote it.
    const std::string newer = "format_version=2\nvolume=1\n";
    modtest::write_file(file, newer);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(declare_volume());
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(told, "velmorath: game options file " + file.string() +
                        " has format_version 2, newer than 1; it is not used and kept as it is\n");
    EXPECT_EQ(state()["version_rejected"], 1);
    // A set value would normally be saved, so the unchanged file below shows that the version
    // refusal also holds for the save.
    psx_write_byte(0x80100000u, 7);
    game_options_save_now();
    EXPECT_EQ(modtest::read_text(file), newer);

    // A file that cannot be read is not replaced (a folder in its place stands for it here).
    fs::remove(file);
    // The inner folder makes the path a non-empty directory, which a plain remove or rename cannot
    // replace; its survival is the check.
    fs::create_directories(file / "sub");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(declare_volume());
    game_options_save_now();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_directory(file / "sub")) << err;
}

TEST_F(GameOptions, UnwritableFileIsTold)
{
    // The parent folder is never created, so the file can be neither read nor written. Declaring
    // it still succeeds.
    const fs::path folder_file = dir / "missing_folder" / "game.options";
    const uint32_t addr = 0x80100000u;
    const uint8_t width = 1;
    ASSERT_TRUE(game_options_configure(folder_file.c_str(), &addr, &width, nullptr, nullptr, nullptr, 1));
    // Must not be 0: with no file loaded, an unset option would skip the save and there would be
    // nothing to report.
    psx_write_byte(addr, 1);
    testing::internal::CaptureStderr();
    game_options_save_now();
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix. The text after the last colon is left unchecked.
    EXPECT_EQ(err.rfind("velmorath: game options not saved: " + folder_file.string() + ": ", 0), 0u) << err;
}

// The debug text: cut at the capacity with the needed length returned; the command always replies
// whole JSON, however long the names and the path.
TEST_F(GameOptions, DebugText)
{
    std::vector<uint32_t> addrs(32);
    std::vector<uint8_t> widths(32, 2);
    // 29 letters plus a quote and a backslash make 31 characters, the longest name kept whole, and
    // the last two need escaping in JSON.
    const std::string name = std::string(29, 'a') + "\"\\";
    std::vector<const char *> names(32, name.c_str());
    for (uint32_t i = 0; i < 32; ++i)
        addrs[i] = 0x80100000u + i * 2;
    const fs::path path = dir / (std::string(200, 'd') + "\\\"");
    ASSERT_TRUE(game_options_configure(path.c_str(), addrs.data(), widths.data(), names.data(), nullptr, nullptr, 32));
    char small[16];
    EXPECT_GE(game_options_debug_json(small, sizeof small), 16) << "cut";
    // 15 characters and the terminator fill the 16 bytes.
    EXPECT_EQ(std::string(small), std::string("{\"count\":32,\"ha"));
    std::vector<char> usual(3072);
    EXPECT_GE(game_options_debug_json(usual.data(), 3072), 3072) << "32 long fields do not fit the usual buffer";

    std::string err;
    ASSERT_TRUE(debug_server_register_family(game_options_debug_family(), err)) << err;
    std::string reply;
    // Goes through the command instead of a caller's buffer, so the same 32 fields that overflowed
    // 3,072 bytes must now arrive complete.
    debug_server_run_line("{\"cmd\":\"game_options\",\"id\":4}", reply);
    const nlohmann::json j = nlohmann::json::parse(reply);
    EXPECT_EQ(j["id"], 4);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["go"]["path"], path.string());
    // Stops the test if fields are missing, as the last one is indexed below.
    ASSERT_EQ(j["go"]["fields"].size(), 32u);
    EXPECT_EQ(j["go"]["fields"][31]["name"], name);
    // The last field lies 31 * 2 = 62 bytes, or 0x3E, after the first.
    EXPECT_EQ(j["go"]["fields"][31]["addr"], "0x8010003E");
    // Registered families outlive the test, so they are removed for whatever runs next in this
    // process.
    debug_server_clear_families();
}

} // namespace
