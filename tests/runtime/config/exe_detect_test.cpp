// Tests of the EXE auto-detection of load_game_config on a PS-X EXE built by the guest toolchain:
// header values fill the missing [game] layout keys, keys win over the header, and an EXE that
// does not parse counts as no header.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/config/game_config.h"
#include "runtime/core/ps1_exe.h"
#include "config_test_util.h"

namespace fs = std::filesystem;
using namespace VelmorathV4;

// Builds variants of one real EXE in a scratch project, points a small game.toml at them and
// checks which layout values the loader takes from the header. SetUp reads and parses the
// toolchain's file once per test; the tests then write it unchanged, resized or damaged through
// write_bytes, and load() or error() runs the loader. Expected values are mostly taken from the
// parsed header, so a different build of the fixture does not break them.
static std::vector<std::uint8_t> read_bytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

static void write_bytes(const fs::path &path, const std::vector<std::uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class ExeDetect : public testing::Test {
protected:
    void SetUp() override
    {
        // Pins the scratch folder as project root, so that relative exe paths resolve inside it
        // and not in some folder above.
        touch(dir_.path() / "licenses" / "velmorath-LICENSE");
        bytes_ = read_bytes(VM_FIXTURE_EXE);
        std::string err;
        auto exe = Velmorath::PS1ExeParser::parse_buffer(bytes_, err);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // unset header_.
        ASSERT_TRUE(exe.has_value()) << err;
        header_ = exe->header;
    }
    // A copy of the toolchain's EXE with its text padded (zeros) or cut to text_size bytes.
    void write_exe_with_text_size(const std::string &name, std::uint32_t text_size, std::uint32_t stack_word)
    {
        std::vector<std::uint8_t> bytes = bytes_;
        // Resizing changes only the end of the file, and the header is patched to the same text
        // size, so the size it claims matches the bytes that follow it.
        bytes.resize(Velmorath::kPs1ExeHeaderBytes + text_size, 0);
        Velmorath::PS1ExeHeader h = header_;
        h.set_text_size(text_size);
        h.set_word(0x38, stack_word);
        std::copy(h.bytes.begin(), h.bytes.end(), bytes.begin());
        write_bytes(dir_.path() / name, bytes);
    }
    // game_keys is placed inside the open [game] table and must end with a newline, because the
    // [recompiler] header follows it directly. That table is there because the loader refuses a
    // config without seeds.
    GameConfig load(const std::string &game_keys)
    {
        write_file(dir_.path() / "game.toml", "[game]\nname = 'E'\n" + game_keys + "[recompiler]\nseeds = 's'\n");
        return load_game_config(dir_.path() / "game.toml");
    }
    std::string error(const std::string &game_keys)
    {
        return config_error([&] { load(game_keys); });
    }

    TempDir dir_{"exe"};
    std::vector<std::uint8_t> bytes_;
    Velmorath::PS1ExeHeader header_;
};

TEST_F(ExeDetect, HeaderFillsAllFourValues)
{
    write_bytes(dir_.path() / "MAIN.EXE", bytes_);
    const GameConfig c = load("exe = 'MAIN.EXE'\n");
    EXPECT_EQ(c.load_address, header_.load_address());
    EXPECT_EQ(c.load_address, 0x80010000u); // the toolchain's default link address
    EXPECT_EQ(c.entry_pc, header_.initial_pc());
    // Adding 0xFFF and clearing the low 12 bits rounds up to a multiple of 0x1000 and leaves exact
    // multiples alone.
    EXPECT_EQ(c.text_size, (header_.text_size() + 0xFFFu) & ~0xFFFu);
    EXPECT_EQ(c.text_size % 0x1000u, 0u);
    // The toolchain fills the format's stack field at 0x30 but leaves 0x38 zero: the default wins.
    EXPECT_NE(header_.stack_field(), 0u);
    EXPECT_EQ(header_.stack_base(), 0u);
    EXPECT_EQ(c.stack_base, 0x801FFFF0u);
}

TEST_F(ExeDetect, KeysWinOverTheHeader)
{
    write_bytes(dir_.path() / "MAIN.EXE", bytes_);
    const GameConfig c = load("exe = 'MAIN.EXE'\nload_address = '80020000'\nstack_base = '801F0000'\n");
    EXPECT_EQ(c.load_address, 0x80020000u);
    // Keys replace header values one by one: moving load_address does not move the entry point,
    // which still comes from the header.
    EXPECT_EQ(c.entry_pc, header_.initial_pc());
    EXPECT_EQ(c.stack_base, 0x801F0000u);
    const GameConfig d = load("exe = 'MAIN.EXE'\nentry_pc = '80010100'\ntext_size = '3000'\n");
    EXPECT_EQ(d.load_address, 0x80010000u);
    EXPECT_EQ(d.entry_pc, 0x80010100u);
    EXPECT_EQ(d.text_size, 0x3000u);
}

TEST_F(ExeDetect, TextSizeRoundsUpToPages)
{
    struct Row {
        std::uint32_t t_size;
        std::uint32_t want;
    } rows[] = {{0x1001, 0x2000}, {0x1000, 0x1000}, {0x0FFC, 0x1000}, {0x2800, 0x3000}};
    // Worked through: 0x1001 + 0xFFF = 0x2000, while 0x0FFC + 0xFFF = 0x1FFB, which is cut to
    // 0x1000. The same file name serves all rows, since write_bytes truncates what was there.
    for (const Row &r : rows) {
        write_exe_with_text_size("SIZED.EXE", r.t_size, 0);
        EXPECT_EQ(load("exe = 'SIZED.EXE'\n").text_size, r.want) << std::hex << r.t_size;
    }
}

TEST_F(ExeDetect, NonZeroStackWordAt0x38IsTheStackBase)
{
    write_exe_with_text_size("STACK.EXE", header_.text_size(), 0x801FFF00u);
    EXPECT_EQ(load("exe = 'STACK.EXE'\n").stack_base, 0x801FFF00u);
    // The header is read for an image named by rom just as for one named by exe.
    EXPECT_EQ(load("rom = 'STACK.EXE'\n").stack_base, 0x801FFF00u);
}

TEST_F(ExeDetect, UnparsableExeCountsAsNoHeader)
{
    write_file(dir_.path() / "BROKEN.EXE", "not an executable");
    std::vector<std::uint8_t> bad_magic = bytes_;
    // One changed byte in an otherwise valid EXE, so the signature alone must be enough to reject
    // it.
    bad_magic[0] = 'X';
    write_bytes(dir_.path() / "BADMAGIC.EXE", bad_magic);
    for (const char *name : {"BROKEN.EXE", "BADMAGIC.EXE", "MISSING.EXE"}) {
        const std::string exe = std::string("exe = '") + name + "'\n";
        EXPECT_EQ(error(exe), "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header")
            << name;
        // With load_address given, the complaint moves on to text_size. Only these two are
        // mandatory without a header.
        EXPECT_EQ(error(exe + "load_address = '80010000'\n"),
                  "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header")
            << name;
        const GameConfig c = load(exe + "load_address = '80030000'\ntext_size = '1000'\n");
        // Without a header or a key the entry point falls back to the load address and the stack
        // base to its default.
        EXPECT_EQ(c.entry_pc, 0x80030000u) << name;
        EXPECT_EQ(c.stack_base, 0x801FFFF0u) << name;
    }
}

TEST_F(ExeDetect, AllFourKeysNeedNoExe)
{
    const GameConfig c = load("exe = 'NOWHERE.EXE'\nload_address = '0'\nentry_pc = '4'\ntext_size = '8'\nstack_base = 'C'\n");
    EXPECT_EQ(c.load_address, 0u);
    EXPECT_EQ(c.entry_pc, 4u);
    // A text size given as a key is taken as it stands: 8 is not rounded up to a page as a header
    // value would be.
    EXPECT_EQ(c.text_size, 8u);
    EXPECT_EQ(c.stack_base, 0xCu);
}
