// The dispatch hook on guest RAM: nothing counted while off, strings found through a0..a3 replaced by
// translated copies (one copy per replaced register), copies of 512 bytes written and longer ones
// refused, the byte-order switch, pointers into recent copies left alone, copies kept out of the
// kernel's RAM, the 512-call cadence of the label, message and separator passes, and the capture of
// Japanese strings. Shift-JIS bytes come from Python's shift_jis codec.
#include <cstdlib>

#include "tests/xlate/xlate_test_support.h"

namespace {

constexpr uint32_t kStrA = 0x80100000u;
constexpr uint32_t kStrB = 0x80100100u;
const char *kHello = "82b182f182c982bf82cd";   // こんにちは
const char *kGoodbye = "82b382e682a482c882e7"; // さようなら

std::string entry(const std::string &src_hex, const std::string &extra)
{
    return "[[entry]]\nsrc_hex = \"" + src_hex + "\"\n" + extra + "\n";
}

// The NUL-terminated copy at addr (terminator excluded).
std::vector<uint8_t> copy_at(uint32_t addr)
{
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < 1024; ++i) {
        const uint8_t b = guest_get(addr + i, 1)[0];
        if (b == 0)
            break;
        out.push_back(b);
    }
    return out;
}

class XlateDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("PSX_LANG");
        unsetenv("PSX_XLATE_LE");
        unsetenv("PSX_XLATE_CAPTURE");
        xlate_guest_reset(cpu);
    }
    void TearDown() override
    {
        unsetenv("PSX_XLATE_LE");
        unsetenv("PSX_XLATE_CAPTURE");
        text_xlate_reset();
    }
    void load(const std::string &table)
    {
        project.write("t.toml", table);
        project.load();
        xlate_guest_reset(cpu);
    }
    void put_string(uint32_t addr, const std::string &hex) { guest_put(addr - 1, hex_bytes("00" + hex + "00")); }

    XlateProject project;
    CPUState cpu;
};

TEST_F(XlateDispatch, OffCostsNothingAndCountsNothing)
{
    put_string(kStrA, kHello);
    cpu.gpr[4] = kStrA;
    for (int i = 0; i < 1000; ++i)
        text_xlate_on_dispatch(&cpu, 0x80010000u);
    EXPECT_EQ(cpu.gpr[4], kStrA);
    EXPECT_EQ(xlate_request("stats")["calls"], 0);
}

TEST_F(XlateDispatch, EachReplacedRegisterGetsItsOwnCopy)
{
    load(entry(kHello, "en = \"HELLO\"") + entry(kGoodbye, "en = \"BYE\""));
    put_string(kStrA, kHello);
    put_string(kStrB, kGoodbye);
    cpu.gpr[4] = 0x12345678u; // not a RAM address
    cpu.gpr[5] = kStrA;
    cpu.gpr[6] = kStrB;
    cpu.gpr[7] = kStrA + 2; // the middle of a string not in the table
    text_xlate_on_dispatch(&cpu, 0x80010000u);
    EXPECT_EQ(cpu.gpr[4], 0x12345678u);
    EXPECT_EQ(cpu.gpr[7], kStrA + 2);
    ASSERT_NE(cpu.gpr[5], kStrA);
    ASSERT_NE(cpu.gpr[6], kStrB);
    EXPECT_NE(cpu.gpr[5], cpu.gpr[6]);
    EXPECT_EQ(copy_at(cpu.gpr[5]), hex_bytes("82678264826b826b826e")) << "ＨＥＬＬＯ";
    EXPECT_EQ(copy_at(cpu.gpr[6]), hex_bytes("826182788264")) << "ＢＹＥ";
    EXPECT_EQ(cpu.gpr[5], ((0x801FFF00u & ~7u) - 0x900u)) << "the first copy 2304 bytes below the stack";
    EXPECT_LT(cpu.gpr[6], cpu.gpr[5]) << "further copies lie further down";
    EXPECT_EQ(copy_at(kStrA), hex_bytes(kHello)) << "the game's own string is untouched";
    const nlohmann::json st = xlate_request("stats");
    EXPECT_EQ(st["hits"], 2);
    EXPECT_EQ(st["calls"], 1);

    // A callee that passes a copy on is left alone.
    const uint32_t copy = cpu.gpr[5];
    cpu.gpr[4] = copy;
    cpu.gpr[5] = cpu.gpr[6] = cpu.gpr[7] = 0;
    text_xlate_on_dispatch(&cpu, 0x80010100u);
    EXPECT_EQ(cpu.gpr[4], copy);
}

TEST_F(XlateDispatch, CopiesUpTo512Bytes)
{
    struct Case {
        size_t letters;
        bool applied;
    } cases[] = {{255, true}, {256, true}, {257, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.letters);
        load(entry(kHello, "en = \"" + std::string(c.letters, 'A') + "\""));
        put_string(kStrA, kHello);
        cpu.gpr[4] = kStrA;
        text_xlate_on_dispatch(&cpu, 0x80010000u);
        EXPECT_EQ(cpu.gpr[4] != kStrA, c.applied);
        if (c.applied) {
            EXPECT_EQ(copy_at(cpu.gpr[4]).size(), 2 * c.letters);
        }
    }
}

TEST_F(XlateDispatch, ByteOrderSwitch)
{
    for (const char *le : {"0", "1"}) {
        SCOPED_TRACE(le);
        setenv("PSX_XLATE_LE", le, 1);
        load(entry(kHello, "en = \"A\""));
        put_string(kStrA, kHello);
        cpu.gpr[4] = kStrA;
        text_xlate_on_dispatch(&cpu, 0x80010000u);
        EXPECT_EQ(copy_at(cpu.gpr[4]), hex_bytes(le[0] == '1' ? "6082" : "8260"));
    }
}

TEST_F(XlateDispatch, StringsThatDoNotQualify)
{
    load(entry(kHello, "en = \"A\"") + entry("414243", "en = \"B\"") + entry("4142", "en = \"C\"") +
         entry("41014243", "en = \"D\""));
    struct Case {
        std::string hex;
        bool applied;
    } cases[] = {
        {kHello, true},
        {"414243", true},      // three text characters
        {"4142", false},       // two are not enough
        {"41014243", false},   // a control byte
        {std::string(kHello).substr(4), false}, // not in the table
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        xlate_guest_reset(cpu);
        put_string(kStrA, c.hex);
        cpu.gpr[4] = kStrA;
        text_xlate_on_dispatch(&cpu, 0x80010000u);
        EXPECT_EQ(cpu.gpr[4] != kStrA, c.applied);
    }
    // 600 bytes of text and no terminator: not a string.
    xlate_guest_reset(cpu);
    guest_put(kStrA, std::vector<uint8_t>(600, 0x41));
    guest_put(kStrA + 600, {0});
    cpu.gpr[4] = kStrA;
    text_xlate_on_dispatch(&cpu, 0x80010000u);
    EXPECT_EQ(cpu.gpr[4], kStrA);
}

TEST_F(XlateDispatch, CopiesStayOutOfTheKernelsRam)
{
    load(entry(kHello, "en = \"A\""));
    struct Case {
        uint32_t sp;
        bool applied;
    } cases[] = {{0x80000F00u, false}, {0x80010000u, false}, {0x80010A00u, true}, {0x801FFF00u, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sp);
        xlate_guest_reset(cpu);
        put_string(kStrA, kHello);
        cpu.gpr[29] = c.sp;
        cpu.gpr[4] = kStrA;
        text_xlate_on_dispatch(&cpu, 0x80010000u);
        EXPECT_EQ(cpu.gpr[4] != kStrA, c.applied);
    }
}

TEST_F(XlateDispatch, PassesRunEvery512thCall)
{
    load("[[glyph_label]]\naddr = 0x80100000\nsrc_hex = \"8140814081\"\nwidth = 5\nen = \"OK\"\n"
         "[[glyph_label]]\naddr = 0x80100040\nsrc_hex = \"81\"\nwidth = 1\nen = \"A\"\n"
         "[[msg_sep]]\naddr = 0x80100080\n");
    guest_put(0x80100040u, {0x81});
    guest_put(0x80100080u, {0x40, 0x81});
    text_xlate_on_dispatch(&cpu, 0x80010000u); // call 1: the label's bytes are not there yet
    EXPECT_EQ(guest_get(0x80100080u, 2), hex_bytes("ffff")) << "the separator becomes the end code";
    guest_put(0x80100000u, hex_bytes("8140814081"));
    for (int i = 2; i <= 512; ++i)
        text_xlate_on_dispatch(&cpu, 0x80010000u);
    EXPECT_EQ(guest_get(0x80100000u, 5), hex_bytes("8140814081")) << "not before call 513";
    text_xlate_on_dispatch(&cpu, 0x80010000u); // call 513
    EXPECT_EQ(guest_get(0x80100000u, 5), hex_bytes("6e826a8281")) << "ＯＫ low byte first; the fifth byte kept";
    const nlohmann::json st = xlate_request("stats");
    EXPECT_EQ(st["glyph_patched"], 1);
    EXPECT_EQ(st["glyph_pending"], 1) << "a label one byte wide never fits";
}

TEST_F(XlateDispatch, InPlaceMessages)
{
    // The in-place codes are written low byte first.
    struct Case {
        const char *term;
        const char *after; // the bytes at the message afterwards, terminator included
    } cases[] = {
        {"none", "608282c982bf82cd82b100"}, // Ａ over the first character; the rest kept
        {"nul", "6082408140814081408100"},  // Ａ, full-width spaces up to the length, a NUL
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.term);
        load(entry("82ca82c982bf82cd82b1", std::string("en = \"A\"\nram_addr = 0x80100000\nterm = \"") + c.term + "\""));
        guest_put(0x80100000u, hex_bytes("82ca82c982bf82cd82b100"));
        text_xlate_on_dispatch(&cpu, 0x80010000u);
        const std::vector<uint8_t> want = hex_bytes(c.after);
        EXPECT_EQ(guest_get(0x80100000u, want.size()), want);
        EXPECT_EQ(xlate_request("stats")["msg_inplace_patched"], 1);
    }
}

TEST_F(XlateDispatch, CapturesTheStartOfJapaneseStrings)
{
    setenv("PSX_XLATE_CAPTURE", "1", 1);
    load(entry(kGoodbye, "en = \"BYE\""));
    put_string(kStrA, kHello);
    put_string(kStrB, kGoodbye);
    cpu.gpr[4] = kStrA;
    text_xlate_on_dispatch(&cpu, 0x80012340u);
    cpu.gpr[4] = kStrA + 2; // the middle of the same string
    text_xlate_on_dispatch(&cpu, 0x80012340u);
    cpu.gpr[31] = 0x80054320u;
    cpu.gpr[4] = kStrA;
    cpu.gpr[5] = kStrB;
    text_xlate_on_dispatch(&cpu, 0x80012350u);

    const nlohmann::json all = xlate_request("all");
    ASSERT_EQ(all.size(), 2u) << all.dump();
    for (const nlohmann::json &c : all) {
        if (c["hex"] == kHello) {
            EXPECT_EQ(c["count"], 2);
            EXPECT_EQ(c["xl"], false);
            EXPECT_EQ(c["hash"], "bf7d141e81a93a90"); // FNV-1a-64 with this table's basis, by Python
            EXPECT_EQ(c["pc"], "80012350");
            EXPECT_EQ(c["ra"], "80054320");
            EXPECT_EQ(c["len"], 10);
            EXPECT_EQ(c["term"], "nul");
        } else {
            EXPECT_EQ(c["hex"], kGoodbye);
            EXPECT_EQ(c["xl"], true);
        }
    }
    const nlohmann::json todo = xlate_request("todo");
    ASSERT_EQ(todo.size(), 1u);
    EXPECT_EQ(todo[0]["hex"], kHello);

    // A reload that brings its translation takes it off the to-do list; the full list keeps it.
    project.write("u.toml", entry(kHello, "en = \"HI\""));
    testing::internal::CaptureStderr();
    const nlohmann::json reload = xlate_request("reload");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(reload["reloaded"], true);
    EXPECT_EQ(reload["entries"], 2);
    EXPECT_EQ(xlate_request("todo").size(), 0u);
    EXPECT_EQ(xlate_request("all").size(), 2u);
}

} // namespace
