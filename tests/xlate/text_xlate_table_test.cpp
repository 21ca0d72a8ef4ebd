// The translation tables as a translator writes them: hex rules, terminator modes, the languages that
// switch translation off, files read in name order with the last one winning, malformed files named
// with their line and skipped whole, rectangle and width limits, and the language switch. Shift-JIS
// bytes come from Python's shift_jis codec ("ＯＫ".encode("shift_jis") == 82 6e 82 6a).
#include <cstdlib>

#include "tests/xlate/xlate_test_support.h"

namespace {

constexpr uint32_t kStr = 0x80100000u;

// こんにちは, NUL-terminated, after a NUL.
const char *kHello = "82b182f182c982bf82cd";

// Dispatches once with a0 at a fresh copy of src (hex, terminator included); the bytes a0 points at
// afterwards, up to n of them, or empty when a0 was left alone.
std::vector<uint8_t> translated(const std::string &src_with_term, size_t n)
{
    CPUState cpu;
    xlate_guest_reset(cpu);
    guest_put(kStr - 1, hex_bytes("00" + src_with_term));
    cpu.gpr[4] = kStr;
    text_xlate_on_dispatch(&cpu, 0x80010000u);
    if (cpu.gpr[4] == kStr)
        return {};
    return guest_get(cpu.gpr[4], n);
}

std::string entry(const std::string &src_hex, const std::string &extra)
{
    return "[[entry]]\nsrc_hex = \"" + src_hex + "\"\n" + extra + "\n";
}

class XlateTable : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("PSX_LANG"); }
    void TearDown() override
    {
        unsetenv("PSX_LANG");
        text_xlate_reset();
    }
    XlateProject project;
};

TEST_F(XlateTable, HexTextRules)
{
    struct Case {
        const char *src_hex;
        const char *guest; // the guest string it should match, terminator included; "" = loads nothing
    } cases[] = {
        {"8", ""},                       // a single digit: no bytes
        {"82a0 ", ""},                   // a blank: not hex
        {"82b182f1f", "82b182f100"},     // a trailing odd digit is ignored
        {"82B182F1", "82b182f100"},      // capitals are digits too
        {"82b182g1", ""},                // not a digit
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src_hex);
        project.write("t.toml", entry(c.src_hex, "en = \"OK\""));
        project.load();
        const nlohmann::json st = xlate_request("stats");
        if (*c.guest == 0) {
            EXPECT_EQ(st["table_entries"], 0);
            continue;
        }
        EXPECT_EQ(st["table_entries"], 1);
        EXPECT_EQ(translated(c.guest, 5), hex_bytes("826e826a00"));
    }
}

TEST_F(XlateTable, TerminatorModes)
{
    // The text "A\nB" over a NUL-terminated and a 0xFFFF-terminated source string.
    struct Case {
        const char *term_line;
        const char *nul_copy;  // the copy of the NUL-terminated source
        const char *ffff_copy; // the copy of the 0xFFFF-terminated source
    } cases[] = {
        {"", "8260826100", "8260feff8261ffff"},                  // no term: the string's own end
        {"term = \"nul\"", "8260826100", "8260feff8261ffff"},
        {"term = \"Ffff\"", "8260826100", "8260feff8261ffff"},   // mixed case is not ffff
        {"term = \"FFFF\"", "8260feff8261ffff", "8260feff8261ffff"},
        {"term = \"ffff\"", "8260feff8261ffff", "8260feff8261ffff"},
        {"term = \"none\"", "8260826100", "8260826100"},         // always a NUL, line feeds dropped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.term_line);
        project.write("t.toml", entry(kHello, std::string("en = \"A\\nB\"\n") + c.term_line));
        project.load();
        const std::vector<uint8_t> want_nul = hex_bytes(c.nul_copy), want_ffff = hex_bytes(c.ffff_copy);
        EXPECT_EQ(translated(std::string(kHello) + "00", want_nul.size()), want_nul);
        EXPECT_EQ(translated(std::string(kHello) + "ffff", want_ffff.size()), want_ffff);
    }
}

TEST_F(XlateTable, LanguagesThatSwitchTranslationOff)
{
    project.write("t.toml", entry(kHello, "en = \"HI\"") +
                                "[[glyph_label]]\naddr = 0x80100100\nsrc_hex = \"8140\"\nen = \"A\"\n"
                                "[[vram_patch]]\nx = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"0000\"\nen_hex = \"ff7f\"\n"
                                "[[msg_sep]]\naddr = 0x80100200\n");
    for (const char *lang : {"jp", "off", ""}) {
        SCOPED_TRACE(lang);
        project.load("en");
        testing::internal::CaptureStderr();
        text_xlate_set_language(lang);
        const std::string log = testing::internal::GetCapturedStderr();
        const nlohmann::json st = xlate_request("stats");
        EXPECT_EQ(st["table_entries"], 1) << "entries still load";
        EXPECT_EQ(st["glyph_labels"], 0);
        EXPECT_EQ(st["vram_patches"], 0);
        EXPECT_EQ(st["apply"], false);
        EXPECT_NE(log.find("apply=off"), std::string::npos) << log;
        EXPECT_TRUE(translated(std::string(kHello) + "00", 4).empty());
    }
    const std::string log = project.load("en");
    EXPECT_NE(log.find("loaded 1 entries + 1 glyph-labels + 1 vram-patches + 0 msg-inplace from 1 file(s)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("lang=en apply=on"), std::string::npos) << log;
}

TEST_F(XlateTable, LanguageKeyThenEnglish)
{
    struct Case {
        const char *keys;
        const char *copy; // "" = no translation
    } cases[] = {
        {"en = \"A\"\nfr = \"B\"", "826100"},
        {"en = \"A\"", "826000"},
        {"en = \"A\"\nfr = \"\"", ""}, // present but empty: no fallback
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        project.write("t.toml", entry(kHello, c.keys));
        project.load("fr");
        EXPECT_EQ(translated(std::string(kHello) + "00", 3), hex_bytes(c.copy));
    }
}

TEST_F(XlateTable, FilesReadInNameOrderLastWins)
{
    // Written in the opposite order to their names, so a directory listing in creation order would
    // read them the other way round.
    project.write("b.toml", entry(kHello, "en = \"B\""));
    project.write("a.toml", entry(kHello, "en = \"A\""));
    const std::string log = project.load();
    EXPECT_EQ(translated(std::string(kHello) + "00", 3), hex_bytes("826100")) << "b.toml, read last, wins";
    EXPECT_NE(log.find("loaded 2 entries"), std::string::npos) << "both are counted: " << log;
    EXPECT_EQ(xlate_request("stats")["table_entries"], 1);
}

TEST_F(XlateTable, MalformedFilesAreNamedWithTheirLineAndSkippedWhole)
{
    struct Case {
        std::string text;
        int line;
        const char *why;
    } cases[] = {
        {"[[entry]]\nsrc_hex = \"82b1\"\nen = \"A\"\nen = \"B\"\n", 4, "already exists"},
        {"[[entry]]\nen = \"A\"\n", 1, "src_hex is missing"},
        {"[[entry]]\nsrc_hex = \"82a0 \"\nen = \"A\"\n", 2, "src_hex is not hex text"},
        {"[[entry]]\nsrc_hex = 5\nen = \"A\"\n", 2, "src_hex must be a string"},
        {"[[entry]]\nsrc_hex = \"82b1\"\nen = 7\n", 3, "en must be a string"},
        {"[[entry]]\nsrc_hex = \"82b1\"\nen = \"A\"\nterm = 2\n", 4, "term must be a string"},
        {"[[entry]]\nsrc_hex = \"82b1\"\nen = \"A\"\nram_addr = \"x\"\n", 4, "ram_addr must be an integer"},
        {"entry = 3\n", 1, "entry must be an array of tables"},
        {"entry = [1, 2]\n", 1, "an element is not a table"},
        {"[[glyph_label]]\nsrc_hex = \"8140\"\nen = \"A\"\n", 1, "addr is missing or 0"},
        {"[[glyph_label]]\naddr = 0x80100000\nsrc_hex = \"814081\"\nwidth = 2\nen = \"A\"\n", 1, "width 2 cannot hold"},
        {"[[vram_patch]]\nx = 1000\ny = 0\nw = 25\nh = 1\nsrc_hex = \"" + std::string(100, '0') + "\"\n", 1,
         "is not inside VRAM"},
        {"[[vram_patch]]\nx = 0\ny = 0\nw = 2\nh = 1\nsrc_hex = \"000000\"\n", 1, "src_hex holds 0 pixels, not 2"},
        {"[[vram_patch]]\nx = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"0000\"\nen_hex = \"00000000\"\n", 1,
         "en_hex holds 2 pixels, not 1"},
        {"[[msg_sep]]\naddr = 0\n", 1, "addr is missing or 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The good entry beside the bad element is not loaded either; the other file still is. (A
        // top-level key must come before any table, so those cases stand alone.)
        const bool top_level = c.text.rfind("entry =", 0) == 0;
        project.write("bad.toml", c.text + (top_level ? "" : entry(kHello, "en = \"A\"")));
        project.write("good.toml", entry("82b382e682a482c882e7", "en = \"B\""));
        const std::string log = project.load();
        const std::string where = project.table_path("bad.toml") + ":" + std::to_string(c.line) + ":";
        EXPECT_NE(log.find(where), std::string::npos) << log;
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
        EXPECT_NE(log.find("file skipped"), std::string::npos) << log;
        EXPECT_NE(log.find("from 1 file(s)"), std::string::npos) << log;
        EXPECT_EQ(xlate_request("stats")["table_entries"], 1);
        EXPECT_TRUE(translated(std::string(kHello) + "00", 3).empty());
    }
}

TEST_F(XlateTable, BrokenTextsAreRefusedWithAMessage)
{
    struct Case {
        std::string text;
        const char *why;
    } cases[] = {
        {"[[entry]\n", "bad.toml:1:"},
        {"[[entry]]\nsrc_hex = \"82b1\"\nen = \"\xff\"\n", "invalid UTF-8"},
        {"a = " + std::string(64, '[') + std::string(64, ']') + "\n", "nest deeper"},
    };
    for (const Case &c : cases) {
        project.write("bad.toml", c.text);
        const std::string log = project.load();
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
        EXPECT_NE(log.find("bad.toml"), std::string::npos) << log;
        EXPECT_NE(log.find("from 0 file(s)"), std::string::npos) << log;
    }
}

TEST_F(XlateTable, GlyphWidthAndRectangleLimits)
{
    project.write("t.toml", "[[glyph_label]]\naddr = 0x80100000\nsrc_hex = \"81408140\"\nen = \"A\"\n"
                            "[[vram_patch]]\nx = 1000\ny = 511\nw = 24\nh = 1\nsrc_hex = \"" +
                                std::string(96, '0') + "\"\nen_hex = \"" + std::string(96, 'f') + "\"\n");
    project.load();
    const nlohmann::json glyph = xlate_request("glyph");
    ASSERT_EQ(glyph.size(), 1u);
    EXPECT_EQ(glyph[0]["width"], 4) << "no width: the length of src_hex";
    EXPECT_EQ(glyph[0]["addr"], "80100000");
    const nlohmann::json vp = xlate_request("vpatch");
    ASSERT_EQ(vp["patches"].size(), 1u) << "x = 1000 with w = 24 ends at 1024";
}

TEST_F(XlateTable, LanguageSwitchReloadsOnlyOnChangeAndPsxLangPins)
{
    project.write("t.toml", entry(kHello, "en = \"A\"\nde = \"B\""));
    project.load("en");
    testing::internal::CaptureStderr();
    text_xlate_set_language("en");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "same language: no reload";
    testing::internal::CaptureStderr();
    text_xlate_set_language("de");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("lang=de"), std::string::npos);
    EXPECT_EQ(translated(std::string(kHello) + "00", 3), hex_bytes("826100"));

    setenv("PSX_LANG", "de", 1);
    project.load("en");
    EXPECT_STREQ(text_xlate_language(), "de") << "PSX_LANG wins over the default";
    text_xlate_set_language("en");
    EXPECT_STREQ(text_xlate_language(), "de") << "and over the launch's choice";
}

TEST_F(XlateTable, FolderWithoutTables)
{
    project.write("notes.txt", entry(kHello, "en = \"A\""));
    project.write("upper.TOML", entry(kHello, "en = \"A\""));
    const std::string log = project.load();
    EXPECT_NE(log.find("from 0 file(s)"), std::string::npos) << log;
    EXPECT_NE(log.find("apply=off"), std::string::npos) << log;
    EXPECT_EQ(xlate_request("stats")["apply"], false);

    text_xlate_reset();
    testing::internal::CaptureStderr();
    text_xlate_init((project.root() + "/missing").c_str(), "en");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no folder: nothing loaded, nothing said";
}

} // namespace
