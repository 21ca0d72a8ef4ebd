// The whole machine with translation tables: a test disc's program hands Shift-JIS strings to the
// BIOS printf on the stand-in BIOS, and the guest's own output shows the translated full-width text,
// two strings of one call each translated on their own, a string in each argument register up to a3,
// an unknown string untouched, and a fixed label patched by the label pass. Expected bytes come from
// Python's shift_jis codec.
#include <gtest/gtest.h>

#include "tests/guest/guest_machine.h"
#include "tests/xlate/xlate_test_support.h"

namespace {

std::string sjis(const std::string &hex)
{
    const std::vector<uint8_t> b = hex_bytes(hex);
    return std::string(b.begin(), b.end());
}

TEST(XlateGuest, ThePrintedTextIsTranslated)
{
    XlateProject project;
    project.write("greetings.toml", "[[entry]]\nsrc_hex = \"82b182f182c982bf82cd\"\nen = \"HELLO\"\n"
                                    "[[entry]]\nsrc_hex = \"82b382e682a482c882e7\"\nen = \"BYE\"\n");
    project.write("labels.toml", "[[glyph_label]]\naddr = 0x80180000\nsrc_hex = \"83898378838b\"\nen = \"OK\"\n");
    const std::string log = project.load("en");
    ASSERT_NE(log.find("loaded 2 entries + 1 glyph-labels"), std::string::npos) << log;

    std::string err;
    ASSERT_TRUE(guest_machine_power_on(err, VM_XLATE_DISC_CUE)) << err;
    ASSERT_EQ(guest_machine_run(1200), GuestRunEnd::program_ended) << "the program did not end\n" << guest_tty_text();
    const std::string tty = guest_tty_text();
    const Mbox m = guest_mbox();
    EXPECT_EQ(m.state, MBOX_DONE);
    EXPECT_EQ(m.failures, 0u) << mbox_failed_lines(m);

    const std::string hello = sjis("82678264826b826b826e"); // ＨＥＬＬＯ
    const std::string bye = sjis("826182788264");           // ＢＹＥ
    EXPECT_NE(tty.find("one:" + hello + "\n"), std::string::npos) << tty;
    EXPECT_NE(tty.find("two:" + hello + "|" + bye + "\n"), std::string::npos) << tty;
    // a1, a2 (unknown, kept) and a3: the last argument register is searched too.
    EXPECT_NE(tty.find("three:" + bye + "|" + sjis("82a082a282a4") + "|" + hello + "\n"), std::string::npos) << tty;
    EXPECT_NE(tty.find("untranslated:" + sjis("82a082a282a4") + "\n"), std::string::npos) << tty;
    // ＯＫ then a full-width space to fill the six bytes, codes low byte first.
    EXPECT_NE(tty.find("label:" + sjis("6e826a824081") + "\n"), std::string::npos) << tty;

    const nlohmann::json st = xlate_request("stats");
    EXPECT_EQ(st["hits"], 5);
    EXPECT_EQ(st["glyph_patched"], 1);
    EXPECT_GT(st["calls"].get<uint64_t>(), 512u);
    text_xlate_reset();
}

} // namespace
