// Widescreen-family readers: every message of the five message tables, forced by a bad document,
// plus the rule that the first failing check in reading order decides the message.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <toml.hpp>

#include "runtime/config/game_config.h"
#include "widescreen_test_support.h"

using namespace VelmorathV4;

namespace {

using wstest::at_path;
using wstest::read_error;

// One table row. The rows are brace lists, so field order matters: label, TOML document, then the
// whole expected message. The label appears in failure output and plays no part in the check.
struct Row {
    const char *name;
    std::string text;
    std::string message;
};

// Uses the non-fatal EXPECT_EQ, so one bad row is reported and the remaining rows still run. The
// comparison covers the full string, including any prefix added by at_path, so a row has to state
// whether its message carries that prefix.
void expect_rows(const std::vector<Row> &rows) {
    for (const Row &r : rows)
        EXPECT_EQ(read_error(r.text), r.message) << "row: " << r.name;
}

// Builds one complete array-of-tables entry. The trailing newline lets two results be joined with
// + to form a document with two entries, which is how the duplicate row is made. Both values are
// written as quoted strings.
std::string bound(const char *address, const char *expected) {
    return std::string("[[widescreen.signed_x_bound]]\naddress = \"") + address + "\"\nexpected = \"" + expected + "\"\n";
}

// Instruction words here are MIPS encodings: the top six bits are the opcode, then come five bits
// of rs, five of rt and a 16-bit immediate. Most bound rows take an otherwise acceptable word and
// spoil a single field, so the message shows which field was judged.
TEST(WidescreenMessages, WidescreenTable) {
    // 0x20010140 has opcode 8 (ADDI) and 0x8C010140 has opcode 0x23 (LW). ADDI is close to ADDIU
    // but is still refused here.
    const std::string bad_op = at_path("[[widescreen.signed_x_bound]] expected must be LUI or ADDIU/ORI");
    // 0x24410140 splits into opcode 9 (ADDIU), rs 2, rt 1, immediate 0x140. Only rs differs from
    // an acceptable word, and 0x34410140 is the same case for ORI.
    const std::string rs = at_path("[[widescreen.signed_x_bound]] ADDIU/ORI expected must use rs=$zero");
    // 0x24000140 has rs 0 as required but also rt 0, so the loaded constant would be discarded by
    // the hardwired zero register.
    const std::string rt = at_path("[[widescreen.signed_x_bound]] ADDIU/ORI expected must not write $zero");
    const std::string imm = at_path("[[widescreen.signed_x_bound]] ADDIU/ORI expected must have a non-zero signed screen edge");
    // Both one-sided documents share this message. A list that is present but empty counts as set,
    // so the "gate empty values" row passes the pairing rule and gets the separate "must not be
    // empty" message.
    const std::string gate = at_path("[widescreen] gameplay_state_addr and gameplay_state_values must be set together");
    const std::string hud = at_path("[widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together");
    // Equal bounds are refused as well as reversed ones: lo 80100000 with hi 80100000 is an empty
    // range, so lo has to be strictly below hi.
    const std::string range = at_path("[widescreen] nw_left_hud_packet range is empty or reversed");
    // The rows sit one step outside each end (99 and 401). The -1 row pins that a negative number
    // gets this same range message.
    const std::string scale = at_path("[widescreen] nw_textured_edge_scale must be 0 or in [100, 400]");
    // The duplicate row relies on MIPS address aliasing: 0x80012340 and 0xA0012340 are the cached
    // and uncached views of the same physical address 0x00012340. They must collide, and the
    // message quotes the second entry's address as it was written. A sprite_anchor_addr of zero is
    // treated like a missing one.
    expect_rows({
        {"funcs without anchor", "[widescreen]\nsprite_tag_funcs = [\"80012340\"]\n",
         at_path("[widescreen] sprite_tag_funcs requires sprite_anchor_addr")},
        {"funcs with zero anchor", "[widescreen]\nsprite_tag_funcs = [\"80012340\"]\nsprite_anchor_addr = \"0\"\n",
         at_path("[widescreen] sprite_tag_funcs requires sprite_anchor_addr")},
        {"anchor capital", "[widescreen]\nauto_ui_anchor = \"Edges\"\n",
         at_path("[widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"Edges\"")},
        {"anchor empty", "[widescreen]\nauto_ui_anchor = \"\"\n",
         at_path("[widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"\"")},
        {"size blank", "[widescreen]\nauto_ui_size = \"original \"\n",
         at_path("[widescreen] auto_ui_size must be \"original\" or \"proportional\", got \"original \"")},
        {"gate values only", "[widescreen]\ngameplay_state_values = [\"1\"]\n", gate},
        {"gate addr only", "[widescreen]\ngameplay_state_addr = \"800E0000\"\n", gate},
        {"gate empty values", "[widescreen]\ngameplay_state_addr = \"800E0000\"\ngameplay_state_values = []\n",
         at_path("[widescreen] gameplay_state_values must not be empty")},
        {"hud lo only", "[widescreen]\nnw_left_hud_packet_lo = \"80100000\"\n", hud},
        {"hud hi only", "[widescreen]\nnw_left_hud_packet_hi = \"80100000\"\n", hud},
        {"hud equal", "[widescreen]\nnw_left_hud_packet_lo = \"80100000\"\nnw_left_hud_packet_hi = \"80100000\"\n", range},
        {"hud reversed", "[widescreen]\nnw_left_hud_packet_lo = \"80100010\"\nnw_left_hud_packet_hi = \"80100000\"\n", range},
        {"scale 99", "[widescreen]\nnw_textured_edge_scale = 99\n", scale},
        {"scale 401", "[widescreen]\nnw_textured_edge_scale = 401\n", scale},
        {"scale -1", "[widescreen]\nnw_textured_edge_scale = -1\n", scale},
        {"bound ADDI", bound("80012340", "20010140"), bad_op},
        {"bound LW", bound("80012340", "8C010140"), bad_op},
        {"bound ADDIU rs", bound("80012340", "24410140"), rs},
        {"bound ORI rs", bound("80012340", "34410140"), rs},
        {"bound ADDIU rt", bound("80012340", "24000140"), rt},
        {"bound ADDIU imm", bound("80012340", "24010000"), imm},
        {"bound ORI imm", bound("80012340", "34010000"), imm},
        {"bound duplicate alias", bound("80012340", "3C01FFFF") + bound("A0012340", "3C01FFFF"),
         at_path("duplicate [[widescreen.signed_x_bound]] address 0xA0012340")},
    });
}

std::string hex8(unsigned value) {
    // Eight hex digits plus the terminator need nine bytes, so a 32-bit value fits in 16 with room
    // to spare. %08X keeps leading zeros and gives the same upper-case form as the hand-written
    // addresses.
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// All three values are quoted because the reader takes them as hex strings; an unquoted number
// would fail on its TOML type before reaching the rule under test.
std::string masked(const char *address, const char *expected, const char *mask) {
    return std::string("[[widescreen.cull.masked_reject]]\naddress = \"") + address + "\"\nexpected = \"" + expected +
           "\"\nreject_mask = \"" + mask + "\"\n";
}

// The result argument is pasted without quotes, so it becomes a TOML integer. It is passed as
// text, which lets a row supply out-of-range values such as -1 or 2.
std::string keep(const char *address, const char *expected, const char *result) {
    return std::string("[[widescreen.cull.keep]]\naddress = \"") + address + "\"\nexpected = \"" + expected +
           "\"\nresult = " + result + "\n";
}

// The operand is quoted and half is not: the first is a TOML string, the second an integer.
// Swapping the quoting would turn a range row into a type error.
std::string scale(const char *address, const char *expected, const char *operand, const char *half) {
    return std::string("[[widescreen.cull.scale]]\naddress = \"") + address + "\"\nexpected = \"" + expected +
           "\"\noperand = \"" + operand + "\"\nhalf_extent = " + half + "\n";
}

// There is no separate angle key: the angle is the immediate inside the instruction word, so rows
// vary it through the last four hex digits of expected.
std::string angle(const char *address, const char *expected) {
    return std::string("[[widescreen.cull.angle]]\naddress = \"") + address + "\"\nexpected = \"" + expected + "\"\n";
}

TEST(WidescreenMessages, CullTable) {
    // 4294967301 is 2^32 + 5. Cut down to 32 bits it would become 5, which lies inside 1..1024, so
    // that row passes only if the range is checked on the wide TOML integer before any narrowing.
    const std::string clip = at_path("[widescreen.cull] clip_edge_width must be 1..1024");
    // Five different faults share this text, which is compared without at_path. The good word
    // 0x14400003 is BNE with rs 2 and rt 0. 0x14000003 clears rs, 0x14410003 sets rt to 1, and
    // 0x10400003 changes the opcode to BEQ. The other two rows use address 80012342 and a zero
    // mask.
    const std::string combined = "masked_reject needs aligned BNE reg,zero and nonzero reject_mask";
    // For a register compare, the opcode alone is not enough: 0x00821028 has the same zero opcode
    // and registers as the SLT word 0x0082102A, but its low six bits are 0x28 instead of 0x2A
    // (SLT) or 0x2B (SLTU).
    const std::string keep_op = at_path("[[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU");
    const std::string half = at_path("[[widescreen.cull.scale]] half_extent must be 1..1024");
    // The immediate is read as signed, so 0x2402FFFF means -1. 0x24020400 gives 1024, one past the
    // limit, and 0x24220100 has a good immediate of 256 but rs 1. 0x34020100 loads the same 256
    // through ORI, which is refused too.
    const std::string angle_rule =
        at_path("[[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]");
    std::string many_masked;
    // Makes 257 entries, one over the limit. The step of 4 keeps each address aligned and
    // distinct, running from 0x80030000 to 0x80030400, so neither the alignment rule nor the
    // duplicate rule can fire in place of the size limit.
    for (int i = 0; i < 257; ++i)
        many_masked += masked(hex8(0x80030000u + 4u * static_cast<unsigned>(i)).c_str(), "14400003", "1");
    // In the duplicate rows both entries are valid on their own and differ in another field where
    // possible, which shows that the address alone decides. "scale duplicate alias" pairs the bare
    // physical form 00012340 with 80012340, and the reported address is again that of the later
    // entry.
    expect_rows({
        {"clip width 0", "[widescreen.cull]\nclip_edge_width = 0\n", clip},
        {"clip width 1025", "[widescreen.cull]\nclip_edge_width = 1025\n", clip},
        {"clip width 2^32+5", "[widescreen.cull]\nclip_edge_width = 4294967301\n", clip},
        {"clip width -1", "[widescreen.cull]\nclip_edge_width = -1\n", clip},
        {"masked rs zero", masked("80012340", "14000003", "1"), combined},
        {"masked rt not zero", masked("80012340", "14410003", "1"), combined},
        {"masked BEQ", masked("80012340", "10400003", "1"), combined},
        {"masked unaligned", masked("80012342", "14400003", "1"), combined},
        {"masked zero mask", masked("80012340", "14400003", "0"), combined},
        {"masked duplicate alias", masked("80012340", "14400003", "1") + masked("A0012340", "14600003", "2"),
         "duplicate masked_reject address"},
        {"masked 257 sites", many_masked, "masked_reject supports at most 256 sites"},
        {"keep ADDIU", keep("80012340", "24020001", "0"), keep_op},
        {"keep SLT with other funct", keep("80012340", "00821028", "0"), keep_op},
        {"keep result 2", keep("80012340", "0082102A", "2"), at_path("[[widescreen.cull.keep]] result must be 0 or 1")},
        {"keep result -1", keep("80012340", "0082102A", "-1"), at_path("[[widescreen.cull.keep]] result must be 0 or 1")},
        {"keep duplicate alias", keep("80012340", "0082102A", "0") + keep("A0012340", "0082102B", "1"),
         at_path("duplicate [[widescreen.cull.keep]] address 0xA0012340")},
        {"scale operand RS", scale("80012340", "0082102A", "RS", "10"),
         at_path("[[widescreen.cull.scale]] operand must be rs or rt")},
        {"scale half 0", scale("80012340", "0082102A", "rs", "0"), half},
        {"scale half 1025", scale("80012340", "0082102A", "rs", "1025"), half},
        {"scale SLTI", scale("80012340", "28410005", "rs", "10"), at_path("[[widescreen.cull.scale]] expected must be SLT/SLTU")},
        {"scale duplicate alias", scale("00012340", "0082102A", "rs", "10") + scale("80012340", "0082102A", "rt", "10"),
         at_path("duplicate [[widescreen.cull.scale]] address 0x80012340")},
        {"angle imm -1", angle("80012340", "2402FFFF"), angle_rule},
        {"angle imm 1024", angle("80012340", "24020400"), angle_rule},
        {"angle imm 0", angle("80012340", "24020000"), angle_rule},
        {"angle rs 1", angle("80012340", "24220100"), angle_rule},
        {"angle ORI", angle("80012340", "34020100"), angle_rule},
        {"angle unaligned", angle("80012342", "24020100"), at_path("cull-angle address 0x80012342 is not instruction-aligned")},
        {"angle duplicate alias", angle("80012340", "24020100") + angle("A0012340", "24020100"),
         at_path("duplicate cull-angle address 0xA0012340")},
        {"guard 257", "[widescreen.cull]\nguard_pixels = 257\n", at_path("[widescreen.cull] guard_pixels must be in [0, 256]")},
        {"guard -1", "[widescreen.cull]\nguard_pixels = -1\n", at_path("[widescreen.cull] guard_pixels must be in [0, 256]")},
        {"activation guard 257", "[widescreen.cull]\nactivation_guard_pixels = 257\n",
         at_path("[widescreen.cull] activation_guard_pixels must be in [0, 256]")},
    });
}

// A valid cone block with one valid site; rows replace one line of it.
const std::string kCone = R"([widescreen.cull.aspect_cone]
forward_addr = "80100002"
object_type_offset = 12
object_reg = 4
x_reg = 8
z_reg = 10
y_reg = 9
hysteresis_pixels = 6
queue_reserve = 2
queue_count_addrs = ["800D0000", "800D0002", "800D0004"]
queue_capacities = [32, 64, 128]
queue_type_masks = ["1", "2", "4"]
[[widescreen.cull.aspect_cone.sites]]
address = "80120000"
expected = "2881012C"
)";

// kCone with the line that starts with `key =` replaced by `line` (or removed when empty).
std::string cone_with(const std::string &key, const std::string &line) {
    // Copies kCone line by line and swaps at most one line, keeping the order of the rest. A key
    // that is not found gives back kCone unchanged, so a mistyped key shows up as "<no error>" in
    // a message row.
    std::string out;
    size_t pos = 0;
    bool done = false;
    while (pos < kCone.size()) {
        // Depends on kCone ending in a newline. Without one, the last find would return npos, end
        // + 1 would wrap to 0, and the loop would start over from the top without end.
        size_t end = kCone.find('\n', pos);
        std::string l = kCone.substr(pos, end - pos);
        pos = end + 1;
        // rfind with position 0 is a starts-with test. Including " =" makes the whole key name
        // match rather than a prefix of a longer one, so the lines of kCone must keep exactly one
        // space before the equals sign.
        if (!done && l.rfind(key + " =", 0) == 0) {
            done = true;
            // An empty replacement drops the line altogether, which is how the tests build a block
            // with a required key missing.
            if (!line.empty())
                out += line + "\n";
            continue;
        }
        out += l + "\n";
    }
    return out;
}

// text with the first occurrence of from replaced by to.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    // Works on its own copy of the text. If the pattern is absent the text comes back unchanged
    // and nothing is reported, so callers must keep their patterns in step with the literals in
    // kCone.
    const size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Appends a second site behind the valid one in kCone, so body needs only the site's own keys. The
// first site stays at 80120000, which is what the duplicate row collides with through A0120000.
std::string cone_site(const std::string &body) { return kCone + "[[widescreen.cull.aspect_cone.sites]]\n" + body; }

TEST(WidescreenMessages, AspectConeTable) {
    const std::string tag = "[widescreen.cull.aspect_cone] ";
    const std::string site_tag = "[[widescreen.cull.aspect_cone.sites]] ";
    // One message serves all four register keys, so each key has its own row; otherwise a reader
    // that skipped one of them would go unnoticed.
    const std::string regs = at_path(tag + "register indices must be in [0, 31]");
    const std::string hyst = at_path(tag + "hysteresis_pixels and queue_reserve must be in [0, 256]");
    // The two rows need different comparisons. In 1, 3, 4 the first and second masks share bit 0.
    // In 1, 2, 3 the first two are disjoint, and the overlap appears only when the third is
    // compared with the earlier ones.
    const std::string overlap = at_path(tag + "queue_type_masks must not overlap");
    // The limit 32767 is the largest signed 16-bit value, and the rows use 0 and 32768 on either
    // side of the range. A capacity of -1 does not reach this message; it gets the "must be
    // non-negative" one.
    const std::string caps = at_path(tag + "queue_capacities values must be in [1, 32767]");
    const std::string none = at_path(tag + "requires at least one [[...sites]] entry");
    // 0x2C81012C is SLTIU and 0x0085102B is SLTU, the unsigned forms. 0x0085106A has the SLT
    // function code 0x2A but a shift amount of 1, so the unused shift field has to be zero as
    // well. The two register forms supply a cosine_threshold so that its absence cannot be the
    // reason for failing.
    const std::string signed_cmp = at_path(site_tag + "expected must be signed SLTI or SLT");
    // SLTI can take its threshold from the immediate, whereas SLT has none and needs the key.
    // 0x28810000 and 0x28810400 carry 0 and 1024, both outside the range. With 0x28810001 the
    // immediate is good, yet an explicit cosine_threshold of 0 still fails, so the key overrides
    // the immediate.
    const std::string cosine = at_path(site_tag + "cosine_threshold must be in [1, 1023] (and is required for SLT)");
    // Cuts just before the sites header, leaving the aspect_cone table open at the end. That is
    // why "sites = []" can be appended and still belong to that table.
    std::string no_sites = kCone.substr(0, kCone.find("[[widescreen.cull.aspect_cone.sites]]"));
    // The first row checks that kCone itself is accepted; the rows that change one line of it
    // prove nothing otherwise. "reserve equals capacity" sets the reserve to 32 against capacities
    // 32, 64 and 128, so equality with the smallest capacity is already too large.
    expect_rows({
        {"valid block", kCone, "<no error>"},
        {"type offset 65536", cone_with("object_type_offset", "object_type_offset = 65536"),
         at_path(tag + "object_type_offset must be in [0, 65535]")},
        {"object_reg 32", cone_with("object_reg", "object_reg = 32"), regs},
        {"x_reg -1", cone_with("x_reg", "x_reg = -1"), regs},
        {"z_reg 32", cone_with("z_reg", "z_reg = 32"), regs},
        {"y_reg 40", cone_with("y_reg", "y_reg = 40"), regs},
        {"hysteresis 257", cone_with("hysteresis_pixels", "hysteresis_pixels = 257"), hyst},
        {"reserve 257", cone_with("queue_reserve", "queue_reserve = 257"), hyst},
        {"forward odd", cone_with("forward_addr", "forward_addr = \"80100001\""),
         at_path(tag + "forward_addr must be halfword-aligned")},
        {"two count addrs", cone_with("queue_count_addrs", "queue_count_addrs = [\"0\", \"2\"]"),
         at_path(tag + "queue_count_addrs must contain exactly three values")},
        {"four capacities", cone_with("queue_capacities", "queue_capacities = [1, 2, 3, 4]"),
         at_path(tag + "queue_capacities must contain exactly three values")},
        {"two masks", cone_with("queue_type_masks", "queue_type_masks = [\"1\", \"2\"]"),
         at_path(tag + "queue_type_masks must contain exactly three values")},
        {"negative capacity", cone_with("queue_capacities", "queue_capacities = [32, -1, 128]"),
         at_path(tag + "queue_capacities values must be non-negative")},
        {"odd counter", cone_with("queue_count_addrs", "queue_count_addrs = [\"0\", \"3\", \"4\"]"),
         at_path(tag + "queue_count_addrs values must be halfword-aligned")},
        {"capacity 0", cone_with("queue_capacities", "queue_capacities = [32, 0, 128]"), caps},
        {"capacity 32768", cone_with("queue_capacities", "queue_capacities = [32, 64, 32768]"), caps},
        {"reserve equals capacity", cone_with("queue_reserve", "queue_reserve = 32"),
         at_path(tag + "queue_reserve must be smaller than every queue capacity")},
        {"masks 1 3 4", cone_with("queue_type_masks", "queue_type_masks = [\"1\", \"3\", \"4\"]"), overlap},
        {"masks 1 2 3", cone_with("queue_type_masks", "queue_type_masks = [\"1\", \"2\", \"3\"]"), overlap},
        {"sites missing", no_sites, none},
        {"sites empty", no_sites + "sites = []\n", none},
        {"site SLTIU", cone_site("address = \"80120004\"\nexpected = \"2C81012C\"\n"), signed_cmp},
        {"site SLTU", cone_site("address = \"80120004\"\nexpected = \"0085102B\"\ncosine_threshold = 5\n"), signed_cmp},
        {"site SLT with shamt", cone_site("address = \"80120004\"\nexpected = \"0085106A\"\ncosine_threshold = 5\n"),
         signed_cmp},
        {"site SLT without cosine", cone_site("address = \"80120004\"\nexpected = \"0085102A\"\n"), cosine},
        {"site SLTI imm 0", cone_site("address = \"80120004\"\nexpected = \"28810000\"\n"), cosine},
        {"site SLTI imm 0x400", cone_site("address = \"80120004\"\nexpected = \"28810400\"\n"), cosine},
        {"site cosine 1024", cone_site("address = \"80120004\"\nexpected = \"28810001\"\ncosine_threshold = 1024\n"), cosine},
        {"site cosine 0 over good imm", cone_site("address = \"80120004\"\nexpected = \"28810001\"\ncosine_threshold = 0\n"),
         cosine},
        {"site object_reg 32", cone_site("address = \"80120004\"\nexpected = \"28810001\"\nobject_reg = 32\n"),
         at_path(site_tag + "object_reg must be in [0, 31]")},
        {"site y_reg -1", cone_site("address = \"80120004\"\nexpected = \"28810001\"\ny_reg = -1\n"),
         at_path(site_tag + "y_reg must be in [0, 31]")},
        {"site unaligned", cone_site("address = \"80120006\"\nexpected = \"28810001\"\n"),
         at_path("aspect-cone address 0x80120006 is not instruction-aligned")},
        {"site duplicate alias", cone_site("address = \"A0120000\"\nexpected = \"28810001\"\n"),
         at_path("duplicate aspect-cone address 0xA0120000")},
    });
}

// Messages in this table are compared without at_path, unlike most of those for the other tables.
TEST(WidescreenMessages, BackgroundTable) {
    // 48 is 32 + 16, so two bits are set. 4294967295 is the largest 32-bit value: it passes the
    // range check and is then refused because all its bits are set.
    const std::string pow2 = "widescreen.bg2d.ring_cols must be a power of two";
    // 4294967296 is the first value past 32 bits. The last row breaks both rules at once, with
    // ring_cols 48 and packet_cap 0, and expects the packet_cap message: the range checks finish
    // before ring_cols is tested as a power of two.
    expect_rows({
        {"ring cols 0", "[widescreen.bg2d]\nring_cols = 0\n", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
        {"ring cols -4", "[widescreen.bg2d]\nring_cols = -4\n", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
        {"ring cols 2^32", "[widescreen.bg2d]\nring_cols = 4294967296\n",
         "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
        {"layer count 0", "[widescreen.bg2d]\nlayer_count = 0\n", "widescreen.bg2d.layer_count must be a positive 32-bit integer"},
        {"struct stride 0", "[widescreen.bg2d]\nlayer_struct_stride = 0\n",
         "widescreen.bg2d.layer_struct_stride must be a positive 32-bit integer"},
        {"packet cap 2^32", "[widescreen.bg2d]\npacket_cap = 4294967296\n",
         "widescreen.bg2d.packet_cap must be a positive 32-bit integer"},
        {"ring cols 48", "[widescreen.bg2d]\nring_cols = 48\n", pow2},
        {"ring cols max u32", "[widescreen.bg2d]\nring_cols = 4294967295\n", pow2},
        {"range before power of two", "[widescreen.bg2d]\nring_cols = 48\npacket_cap = 0\n",
         "widescreen.bg2d.packet_cap must be a positive 32-bit integer"},
    });
}

// Register and maximum are pasted unquoted as TOML integers. Passing max as text lets rows go
// beyond the int range, for example 2147483648.
std::string clamp(const char *address, const char *expected, const char *reg, const char *max) {
    return std::string("[[draw_distance.clamp]]\naddress = \"") + address + "\"\nexpected = \"" + expected +
           "\"\nreg = " + reg + "\nmax = " + max + "\n";
}

TEST(WidescreenMessages, DrawDistanceTable) {
    // Register 0 is excluded along with 32, since MIPS register 0 is hardwired to zero and
    // clamping it would have no effect.
    const std::string reg = at_path("draw-distance clamp at 0x80012340: reg must be 1..31");
    // The signed 32-bit range is -2147483648 to 2147483647; the two rows lie one step beyond each
    // end.
    const std::string max = at_path("draw-distance clamp at 0x80012340: max is not a signed 32-bit value");
    // The named register must be a source, not the destination. 0x28A11000 is SLTI with rs 5 and
    // rt 1, so reg 5 is accepted and reg 1 is not. 0x0085102A reads 4 and 5 and writes 2. LUI
    // 0x3C051234 writes 5 without reading it, and LW 0x8CA20000 does read 5 but is a load. The
    // duplicate row also has reg 0, so the duplicate check must come first.
    expect_rows({
        {"unaligned", clamp("80012342", "28A11000", "5", "0"),
         at_path("draw-distance clamp address 0x80012342 is not instruction-aligned")},
        {"duplicate before reg check", clamp("80012340", "28A11000", "5", "0") + clamp("A0012340", "28A11000", "0", "0"),
         at_path("duplicate draw-distance clamp address 0xA0012340")},
        {"reg 0", clamp("80012340", "28A11000", "0", "0"), reg},
        {"reg 32", clamp("80012340", "28A11000", "32", "0"), reg},
        {"max 2^31", clamp("80012340", "28A11000", "5", "2147483648"), max},
        {"max -2^31-1", clamp("80012340", "28A11000", "5", "-2147483649"), max},
        {"SLTI wrong reg", clamp("80012340", "28A11000", "1", "0"),
         at_path("draw-distance clamp at 0x80012340: expected 0x28A11000 must be an ALU instruction that reads reg 1")},
        {"SLT rd", clamp("80012340", "0085102A", "2", "0"),
         at_path("draw-distance clamp at 0x80012340: expected 0x0085102A must be an ALU instruction that reads reg 2")},
        {"LUI", clamp("80012340", "3C051234", "5", "0"),
         at_path("draw-distance clamp at 0x80012340: expected 0x3C051234 must be an ALU instruction that reads reg 5")},
        {"LW", clamp("80012340", "8CA20000", "5", "0"),
         at_path("draw-distance clamp at 0x80012340: expected 0x8CA20000 must be an ALU instruction that reads reg 5")},
    });
}

// Every hex-valued key reports its own dotted field name through parse_hex.
TEST(WidescreenMessages, HexFieldNames) {
    // Holds a field name instead of a whole message, because these rows share one message pattern
    // that the loop below fills in.
    struct HexRow {
        std::string text;
        std::string field;
    };
    // Each document puts "zz" in one place and keeps the neighbouring keys usable, so that no
    // other rule fails first. The paired keys, such as gameplay_state_addr and
    // gameplay_state_values, are both present for the same reason.
    const std::vector<HexRow> rows = {
        {"[widescreen]\nsprite_tag_funcs = [\"zz\"]\n", "widescreen.sprite_tag_funcs"},
        {"[widescreen]\nsprite_anchor_addr = \"zz\"\n", "widescreen.sprite_anchor_addr"},
        {"[widescreen]\ngameplay_state_addr = \"zz\"\ngameplay_state_values = [\"1\"]\n", "widescreen.gameplay_state_addr"},
        {"[widescreen]\ngameplay_state_addr = \"1\"\ngameplay_state_values = [\"zz\"]\n", "widescreen.gameplay_state_values"},
        {"[widescreen]\nnw_left_hud_packet_lo = \"zz\"\nnw_left_hud_packet_hi = \"1\"\n", "widescreen.nw_left_hud_packet_lo"},
        {"[widescreen]\nnw_left_hud_packet_lo = \"0\"\nnw_left_hud_packet_hi = \"zz\"\n", "widescreen.nw_left_hud_packet_hi"},
        {bound("zz", "3C01FFFF"), "widescreen.signed_x_bound.address"},
        {bound("0", "zz"), "widescreen.signed_x_bound.expected"},
        {"[widescreen.cull]\nbias_sites = [\"zz\"]\n", "widescreen.cull.bias_sites"},
        {"[widescreen.cull]\nclip_edge_x_load_sites = [\"zz\"]\n", "widescreen.cull.clip_edge_x_load_sites"},
        {"[widescreen.cull]\nbranch_keep_sites = [\"zz\"]\n", "widescreen.cull.branch_keep_sites"},
        {"[widescreen.cull]\nscreen_w_imms = [\"zz\"]\n", "widescreen.cull.screen_w_imms"},
        {"[widescreen.cull]\nscreen_h_imms = [\"zz\"]\n", "widescreen.cull.screen_h_imms"},
        {masked("zz", "14400003", "1"), "widescreen.cull.masked_reject.address"},
        {masked("0", "zz", "1"), "widescreen.cull.masked_reject.expected"},
        {masked("0", "14400003", "zz"), "widescreen.cull.masked_reject.reject_mask"},
        {keep("zz", "0082102A", "0"), "widescreen.cull.keep.address"},
        {keep("0", "zz", "0"), "widescreen.cull.keep.expected"},
        {scale("zz", "0082102A", "rs", "1"), "widescreen.cull.scale.address"},
        {scale("0", "zz", "rs", "1"), "widescreen.cull.scale.expected"},
        {angle("zz", "24020100"), "widescreen.cull.angle.address"},
        {angle("0", "zz"), "widescreen.cull.angle.expected"},
        {cone_with("forward_addr", "forward_addr = \"zz\""), "widescreen.cull.aspect_cone.forward_addr"},
        {cone_with("queue_count_addrs", "queue_count_addrs = [\"0\", \"zz\", \"4\"]"), "widescreen.cull.aspect_cone.queue_count_addrs"},
        {cone_with("queue_type_masks", "queue_type_masks = [\"1\", \"2\", \"zz\"]"), "widescreen.cull.aspect_cone.queue_type_masks"},
        {cone_site("address = \"zz\"\nexpected = \"28810001\"\n"), "widescreen.cull.aspect_cone.sites.address"},
        {cone_site("address = \"0\"\nexpected = \"zz\"\n"), "widescreen.cull.aspect_cone.sites.expected"},
        {"[widescreen.bg2d]\ncount_site = \"zz\"\n", "widescreen.bg2d.count_site"},
        {"[widescreen.bg2d]\nlayer_stride_addr = \"zz\"\n", "widescreen.bg2d.layer_stride_addr"},
        {"[widescreen.bg2d]\ninit_func = \"zz\"\n", "widescreen.bg2d.init_func"},
        {"[widescreen.backdrop]\nx_sites = [\"zz\"]\n", "widescreen.backdrop.x_sites"},
        {"[widescreen.backdrop]\nunsquash_funcs = [\"zz\"]\n", "widescreen.backdrop.unsquash_funcs"},
        {"[widescreen.dome]\ncall_sites = [\"zz\"]\n", "widescreen.dome.call_sites"},
        {clamp("zz", "28A11000", "5", "0"), "draw_distance.clamp.address"},
        {clamp("0", "zz", "5", "0"), "draw_distance.clamp.expected"},
    };
    for (const HexRow &r : rows) {
        // The expected text stops at the opening parenthesis, so whatever detail follows it is
        // left unchecked.
        const std::string prefix = "config field '" + r.field + "': expected hex string, got 'zz' (";
        // rfind at position 0 returns 0 only when the message begins with the prefix. The second
        // read_error call sits in the failure text, so it runs only when the check fails.
        EXPECT_EQ(read_error(r.text).rfind(prefix, 0), 0u) << "field " << r.field << ": " << read_error(r.text);
    }
}

// The readers run in file-table order; the first failing check wins.
TEST(WidescreenMessages, FirstFailureWins) {
    // Each document breaks two rules, and the message shows which reader ran first. Position in
    // the document does not matter: in "aspect cone before guard" the bad guard_pixels is written
    // first, yet the cone's register message wins. The last row pairs a capacity of -1 with a
    // one-element mask list and expects the capacity message, so capacities are judged before the
    // masks are counted.
    expect_rows({
        {"widescreen before cull",
         "[widescreen]\nnw_textured_edge_scale = 5\n[widescreen.cull]\nguard_pixels = 999\n",
         at_path("[widescreen] nw_textured_edge_scale must be 0 or in [100, 400]")},
        {"clip width before masked reject",
         "[widescreen.cull]\nclip_edge_width = 0\n" + masked("80012342", "14400003", "1"),
         at_path("[widescreen.cull] clip_edge_width must be 1..1024")},
        {"masked reject before keep",
         masked("80012342", "14400003", "1") + keep("80012340", "24020001", "0"),
         "masked_reject needs aligned BNE reg,zero and nonzero reject_mask"},
        {"angle before aspect cone", angle("80012342", "24020100") + cone_with("x_reg", "x_reg = 99"),
         at_path("cull-angle address 0x80012342 is not instruction-aligned")},
        {"aspect cone before guard", "[widescreen.cull]\nguard_pixels = 999\n" + cone_with("x_reg", "x_reg = 99"),
         at_path("[widescreen.cull.aspect_cone] register indices must be in [0, 31]")},
        {"cull before bg2d", "[widescreen.cull]\nguard_pixels = 999\n[widescreen.bg2d]\nring_cols = 3\n",
         at_path("[widescreen.cull] guard_pixels must be in [0, 256]")},
        {"widescreen before draw distance",
         "[widescreen.bg2d]\nring_cols = 3\n" + clamp("80012342", "28A11000", "5", "0"),
         "widescreen.bg2d.ring_cols must be a power of two"},
        {"block checks before triples",
         replaced(cone_with("queue_count_addrs", "queue_count_addrs = [\"0\"]"), "80100002", "80100001"),
         at_path("[widescreen.cull.aspect_cone] forward_addr must be halfword-aligned")},
        {"triple count before capacity sign",
         replaced(cone_with("queue_capacities", "queue_capacities = [-1, 2, 3]"), "[\"1\", \"2\", \"4\"]", "[\"1\"]"),
         at_path("[widescreen.cull.aspect_cone] queue_capacities values must be non-negative")},
    });
    // The eighteen plain lists are read before clip_edge_width.
    const std::string bad_list = read_error("[widescreen.cull]\nclip_edge_width = 0\nbgez_sites = [\"zz\"]\n");
    // bgez_sites stands after clip_edge_width in the document but must still be reported first.
    // Only the start of the message is compared; on a mismatch the full text is printed.
    EXPECT_EQ(bad_list.rfind("config field 'widescreen.cull.bgez_sites'", 0), 0u) << bad_list;
}

// Wrong TOML kinds and missing required keys surface as the TOML library's own errors.
TEST(WidescreenMessages, LibraryErrors) {
    // A wrong kind raises toml::type_error at each level tried here: a whole table, a nested
    // table, a plain value and an element inside an array.
    EXPECT_THROW(wstest::read_tables("widescreen = 5\n"), toml::type_error);
    EXPECT_THROW(wstest::read_tables("[widescreen]\ncull = 5\n"), toml::type_error);
    // The integer 1 is not converted to a boolean.
    EXPECT_THROW(wstest::read_tables("[widescreen]\nfull_2d = 1\n"), toml::type_error);
    // 0x10 is a valid TOML integer, but addresses have to be quoted strings, so it is refused
    // rather than read as an address.
    EXPECT_THROW(wstest::read_tables("[widescreen]\nsprite_anchor_addr = 0x10\n"), toml::type_error);
    EXPECT_THROW(wstest::read_tables("[widescreen.cull]\nbias_sites = [1]\n"), toml::type_error);
    EXPECT_THROW(wstest::read_tables("[widescreen.cull]\nguard_pixels = \"1\"\n"), toml::type_error);
    // The entry has no expected key. Required keys have no default, and a missing one raises
    // std::out_of_range, a different type from the wrong-kind case.
    EXPECT_THROW(wstest::read_tables("[[widescreen.signed_x_bound]]\naddress = \"0\"\n"), std::out_of_range);
    EXPECT_THROW(wstest::read_tables("[[widescreen.cull.keep]]\naddress = \"0\"\nexpected = \"0082102A\"\n"),
                 std::out_of_range);
    // The empty second argument makes cone_with remove the line, so z_reg is absent rather than
    // blank.
    EXPECT_THROW(wstest::read_tables(cone_with("z_reg", "")), std::out_of_range);
    EXPECT_THROW(wstest::read_tables(cone_with("queue_type_masks", "")), std::out_of_range);
    EXPECT_THROW(wstest::read_tables("[draw_distance]\nclamp = 5\n"), toml::type_error);
    EXPECT_THROW(wstest::read_tables("[[draw_distance.clamp]]\naddress = \"0\"\nexpected = \"0\"\nreg = 1\n"),
                 std::out_of_range);
}

} // namespace

namespace {

// Through load_game_config: the "{}: " prefix is the absolute game.toml path.
TEST(WidescreenMessages, ThroughLoaderWithAbsolutePath) {
    namespace fs = std::filesystem;
    // The directory lies under the build tree given by VM_TEST_BINARY_DIR. create_directories
    // accepts one that already exists, so repeated runs work.
    const fs::path dir = fs::path(VM_TEST_BINARY_DIR) / "widescreen_loader";
    fs::create_directories(dir);
    const fs::path file = dir / "game.toml";
    // Carries the prefix flag because not all messages name the file: the bg2d and [video] rows
    // expect the bare text, the others the path followed by the text.
    struct LoaderRow {
        const char *name;
        std::string tables;
        std::string rest; // message after "<path>: ", or the whole message when prefix is false
        bool prefix;
    };
    // The last two rows each hold a second fault next to frame_interpolation_fps = 5, which breaks
    // the "0 or >= 90" rule. Together they pin the runtime block between the two readers: the
    // widescreen message beats it, and it beats the draw-distance message.
    const LoaderRow rows[] = {
        {"widescreen", "[widescreen]\nauto_ui_size = \"big\"\n",
         "[widescreen] auto_ui_size must be \"original\" or \"proportional\", got \"big\"", true},
        {"cull", "[widescreen.cull]\nguard_pixels = 300\n", "[widescreen.cull] guard_pixels must be in [0, 256]", true},
        {"bg2d", "[widescreen.bg2d]\nring_cols = 6\n", "widescreen.bg2d.ring_cols must be a power of two", false},
        {"draw distance", "[[draw_distance.clamp]]\naddress = \"80012342\"\nexpected = \"28A11000\"\nreg = 5\nmax = 1\n",
         "draw-distance clamp address 0x80012342 is not instruction-aligned", true},
        // [widescreen] is read before the runtime block, [[draw_distance.clamp]] after it.
        {"widescreen before runtime block", "[video]\nframe_interpolation_fps = 5\n[widescreen]\nauto_ui_size = \"big\"\n",
         "[widescreen] auto_ui_size must be \"original\" or \"proportional\", got \"big\"", true},
        {"runtime block before draw distance",
         "[video]\nframe_interpolation_fps = 5\n[[draw_distance.clamp]]\naddress = \"80012342\"\nexpected = \"28A11000\"\nreg = 5\nmax = 1\n",
         "[video] frame_interpolation_fps must be 0 (display) or >= 90", false},
    };
    for (const LoaderRow &r : rows) {
        {
            // The inner scope closes the stream, and so flushes it, before the loader opens the
            // file. Truncation removes the previous row's text, since all rows reuse one path.
            std::ofstream out(file, std::ios::trunc);
            // Supplies the [game] and [recompiler] keys ahead of the row's tables, so that the
            // row's own fault is the one reported. The text ends in a newline, which lets the
            // appended header start on its own line.
            out << "[game]\nname = \"t\"\nexe = \"MAIN.EXE\"\nload_address = \"80010000\"\nentry_pc = \"80010000\"\n"
                   "text_size = \"1000\"\nstack_base = \"801FFFF0\"\n[recompiler]\nseeds = \"s.txt\"\n"
                << r.tables;
        }
        // Stays in place if the load succeeds, so a fault that goes undetected shows up as a
        // readable mismatch.
        std::string got = "<no error>";
        try {
            // Called for its exception; the result is not used. Only std::runtime_error is caught
            // here, so a TOML key error such as std::out_of_range would escape and fail the test
            // instead of being compared.
            load_game_config(file);
        } catch (const std::runtime_error &e) {
            got = e.what();
        }
        // The path is made absolute before comparing, so the check also holds if
        // VM_TEST_BINARY_DIR is relative.
        const std::string want = r.prefix ? fs::absolute(file).string() + ": " + r.rest : r.rest;
        EXPECT_EQ(got, want) << "row: " << r.name;
    }
}

} // namespace
