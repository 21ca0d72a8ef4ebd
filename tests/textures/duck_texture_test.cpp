// DuckStation-format names and the hashes of both pack formats: the name grammar and key rules case by
// case, and XXH3-64 / CRC-32 values equal to xxhsum's and zlib's over the same word files (laid out in
// VRAM as rectangles of every shape, rows apart or end to end).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "texture_test_support.h"
#include "textures/duck_texture.h"
#include "textures/hd_texture_pack.h"

namespace {

using texturetest::fixture;
using texturetest::read_bytes;

// Sixteen digits with the value 0xDEADBEEF; each accepted name in the table below carries it, so
// one number serves for all their hash checks.
const std::string kHash = "00000000DEADBEEF";
const std::string kPal = "0123456789ABCDEF";

// The last three fields are compared only when valid is set; in refused rows their zeros are
// filler.
struct NameCase {
    std::string name;
    bool valid;
    // In the accepted rows kind is 0 for texupload and 1 for texpage, mode is 0 for P4, 1 for P8
    // and 2 for C16, and semi is 1 when ST stands before the mode.
    uint8_t kind, mode, semi;
};

TEST(DuckTextureName, GrammarAndKeyRules)
{
    // The texture width counts 16-bit words and the region width counts texels: 16 words hold 64
    // four-bit texels, so this region covers the whole texture.
    const std::string p4 = "texupload-P4-" + kHash + "-" + kPal + "-16x64-0-0-64x64-P0-15";
    const std::string c16page = "texpage-C16-" + kHash + "-256x256-0-0-256x256";
    // Most refused rows break one rule of a name that would otherwise parse. Examples are a hash
    // of 15 or 17 digits, a region of 68 texels where 16 words hold 64, palette index 16 in a
    // 4-bit texture, a range that runs backwards (9 to 3), and sizes of 1025 or 513 against VRAM's
    // 1024 x 512. The row with offset 2 stays inside its texture (2 + 60 = 62), but four P4 texels
    // share a word and 2 is not on a word boundary.
    const NameCase cases[] = {
        {p4 + ".png", true, 0, 0, 0},
        {p4 + ".PNG", true, 0, 0, 0},
        {p4, true, 0, 0, 0},
        {p4 + ".webp", true, 0, 0, 0},
        {p4 + ".jpeg", true, 0, 0, 0},
        {p4 + ".bmp", false, 0, 0, 0},
        {p4 + ".", false, 0, 0, 0},
        {c16page + ".png", true, 1, 2, 0},
        {"texpage-C16-" + kHash + "-128x256-0-0-128x256", false, 0, 0, 0},
        {"texupload-ST-" + kHash + "-" + kPal + "-16x64-0-0-64x64-P0-15", false, 0, 0, 0},
        {"texupload-STP8-" + kHash + "-" + kPal + "-16x16-0-0-32x16-P0-255", true, 0, 1, 1},
        {"texupload-P4-00000000DEADBEE-" + kPal + "-16x64-0-0-64x64-P0-15", false, 0, 0, 0},
        {"texupload-P4-00000000DEADBEEF0-" + kPal + "-16x64-0-0-64x64-P0-15", false, 0, 0, 0},
        {"texupload-P4-" + kHash + "-" + kPal + "-16x64-2-0-60x64-P0-15", false, 0, 0, 0},
        {"texupload-P8-" + kHash + "-" + kPal + "-16x16-0-0-3x16-P0-255", false, 0, 0, 0},
        {"texupload-P4-" + kHash + "-" + kPal + "-16x64-0-0-64x64-P0-16", false, 0, 0, 0},
        {"texupload-P8-" + kHash + "-" + kPal + "-16x16-0-0-32x16-P0-255", true, 0, 1, 0},
        {"texupload-P8-" + kHash + "-" + kPal + "-16x16-0-0-32x16-P9-3", false, 0, 0, 0},
        {"texupload-P4-" + kHash + "-" + kPal + "-16x64-0-0-68x64-P0-15", false, 0, 0, 0},
        {"texupload-P4-" + kHash + "-" + kPal + "-16x64-0-0-64x0-P0-15", false, 0, 0, 0},
        {"texupload-P4-" + kHash + "-" + kPal + "-16X64-0-0-64x64-P0-15", false, 0, 0, 0},
        {"texupload-P4-" + kHash + "-" + kPal + "-16x64-+0-0-64x64-P0-15", false, 0, 0, 0},
        {"texupload-P4-" + kHash + "-" + kPal + "-16x64-0-0-64x64-0-15", false, 0, 0, 0},
        {"texupload-C16-" + kHash + "-" + kPal + "-16x64-0-0-16x64", false, 0, 0, 0},
        {"texupload-C16-" + kHash + "-1025x1-0-0-1x1", false, 0, 0, 0},
        {"texupload-C16-" + kHash + "-16x513-0-0-1x1", false, 0, 0, 0},
        {"vram-write-" + kHash + "-16x16-0-0-16x16", false, 0, 0, 0},
        {"texupload-P4-" + kHash + "-" + kPal + "-16x64-0-0-64x64-P0-15-", false, 0, 0, 0},
        {"dir/" + p4, false, 0, 0, 0},
        {"dir\\" + p4, false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name);
        DuckTextureKey key;
        // A marker that no name in the table contains, so a parser that writes the hash before it
        // refuses the name is noticed.
        key.hash = 42;
        EXPECT_EQ(duck_texture_parse_name(c.name.c_str(), &key), c.valid ? 1 : 0);
        if (!c.valid) {
            EXPECT_EQ(key.hash, 42u) << "a refused name leaves the key as it was";
            continue;
        }
        EXPECT_EQ(key.kind, c.kind);
        EXPECT_EQ(key.mode, c.mode);
        EXPECT_EQ(key.semi_transparent, c.semi);
        EXPECT_EQ(key.hash, 0xDEADBEEFull);
    }
}

// Parses a name with lower-case digits, padded numbers and an upper-case extension, checks that
// formatting it gives the one canonical spelling, and parses that spelling back to an equal key.
TEST(DuckTextureName, ParsedFieldsAndCanonicalForm)
{
    DuckTextureKey key;
    // The region ends exactly at the texture's edges: 16 words are 32 eight-bit texels and 2 + 30
    // = 32, while 7 + 9 = 16 rows.
    ASSERT_EQ(duck_texture_parse_name("texupload-STP8-00000000deadbeef-0123456789abcdef-0016x016-002-07-0030x9-P003-040.PNG",
                                      &key),
              1);
    EXPECT_EQ(key.palette_hash, 0x0123456789ABCDEFull);
    EXPECT_EQ(key.width, 16);
    EXPECT_EQ(key.height, 16);
    EXPECT_EQ(key.offset_x, 2);
    EXPECT_EQ(key.offset_y, 7);
    EXPECT_EQ(key.region_width, 30);
    EXPECT_EQ(key.region_height, 9);
    EXPECT_EQ(key.palette_min, 3);
    EXPECT_EQ(key.palette_max, 40);
    EXPECT_EQ(duck_texture_stem(key), "texupload-STP8-00000000DEADBEEF-0123456789ABCDEF-16x16-2-7-30x9-P3-40");
    DuckTextureKey upper;
    ASSERT_EQ(duck_texture_parse_name(duck_texture_stem(key).c_str(), &upper), 1);
    EXPECT_TRUE(upper == key);

    // Twenty bytes cannot hold the stem checked above, so formatting has to report 0 and not hand
    // back a shortened name.
    char small[20];
    EXPECT_EQ(duck_texture_format_name(&key, small, sizeof small), 0);
    // C16 has one texel per word and no palette, so the range is cleared and the region becomes 16
    // wide at offset 0. The palette hash is left in place on purpose, as the only field that still
    // makes the key invalid.
    DuckTextureKey c16 = key;
    c16.mode = 2;
    c16.palette_min = c16.palette_max = 0;
    c16.offset_x = 0;
    c16.region_width = 16;
    EXPECT_EQ(duck_texture_stem(c16), "") << "a C16 key with a palette hash is invalid";
    c16.palette_hash = 0;
    EXPECT_EQ(duck_texture_stem(c16), "texupload-STC16-00000000DEADBEEF-16x16-0-7-16x9");

    // Leading zeros pad a name to any length: 192 characters parse, 193 do not.
    auto padded = [](size_t total) {
        // The zeros inserted between head and tail spell the x offset, whose value stays 0 at any
        // length, so only the length limit can refuse the name.
        const std::string head = "texupload-C16-" + kHash + "-16x16-", tail = "-0-16x16";
        return head + std::string(total - head.size() - tail.size(), '0') + tail;
    };
    EXPECT_EQ(duck_texture_parse_name(padded(192).c_str(), &key), 1);
    EXPECT_EQ(duck_texture_parse_name(padded(193).c_str(), &key), 0);
    EXPECT_EQ(duck_texture_parse_name(nullptr, &key), 0);
}

// One line of hashes.txt: a file under words/, its length in 16-bit words, and its hashes, which
// are written in hexadecimal.
struct HashAnswer {
    std::string file;
    uint64_t words;
    uint64_t xxh3, xxh64;
    uint32_t crc;
};

// A file that cannot be opened gives an empty list, which the callers turn into a failure through
// their size check or answer_for. A line without its hash fields makes std::stoull throw.
std::vector<HashAnswer> answers()
{
    std::vector<HashAnswer> out;
    std::ifstream in(fixture("hashes.txt"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        HashAnswer a;
        std::string x3, x64, crc;
        s >> a.file >> a.words >> x3 >> x64 >> crc;
        a.xxh3 = std::stoull(x3, nullptr, 16);
        a.xxh64 = std::stoull(x64, nullptr, 16);
        a.crc = uint32_t(std::stoul(crc, nullptr, 16));
        out.push_back(a);
    }
    return out;
}

// Joins the bytes low byte first whatever the host's byte order, so the bytes 34 12 become 0x1234.
std::vector<uint16_t> words_of(const HashAnswer &a)
{
    const std::vector<uint8_t> b = read_bytes(fixture("words/" + a.file));
    std::vector<uint16_t> w(b.size() / 2);
    for (size_t i = 0; i < w.size(); ++i)
        w[i] = uint16_t(b[2 * i] | b[2 * i + 1] << 8);
    return w;
}

TEST(TextureHashes, WordHashesEqualXxhsumAndZlib)
{
    const std::vector<HashAnswer> all = answers();
    // Without this a missing or nearly empty answer file would let the loop below pass with little
    // or nothing checked.
    ASSERT_GE(all.size(), 10u);
    for (const HashAnswer &a : all) {
        SCOPED_TRACE(a.file);
        const std::vector<uint16_t> w = words_of(a);
        ASSERT_EQ(w.size(), a.words);
        EXPECT_EQ(duck_texture_hash_words_le(w.data(), w.size()), a.xxh3);
        EXPECT_NE(duck_texture_hash_words_le(w.data(), w.size()), a.xxh64) << "XXH3-64, not XXH64";
        // For an empty word file the expected CRC is a fixed 0, not the value read from the answer
        // file.
        EXPECT_EQ(hd_texture_crc32_words_le(w.data(), w.size()), a.words ? a.crc : 0u);
    }
    EXPECT_EQ(duck_texture_hash_words_le(nullptr, 1), 0u);
    // 0x80001 is 524289, one word more than the whole of VRAM (1024 x 512 = 524288), and such a
    // count is answered with 0.
    std::vector<uint16_t> too_many(0x80001, 1);
    EXPECT_EQ(duck_texture_hash_words_le(too_many.data(), too_many.size()), 0u);
}

// Picks the first answer with this word count. The result refers into the caller's list, so that
// list has to outlive it.
const HashAnswer &answer_for(const std::vector<HashAnswer> &all, uint64_t words)
{
    for (const HashAnswer &a : all)
        if (a.words == words)
            return a;
    // Static, so the returned reference stays valid after the call and the numeric fields start as
    // zero. The failure recorded next does not stop the test, which goes on with this entry.
    static HashAnswer none;
    ADD_FAILURE() << "no answer for " << words << " words";
    return none;
}

TEST(TextureHashes, RectanglesAndPalettesHashAsTheirWordsInOrder)
{
    const std::vector<HashAnswer> all = answers();
    std::vector<uint16_t> vram = texturetest::patterned_vram(3);
    // 4096 words as a 64 x 64 rectangle at the bottom-right corner: rows read as one stream.
    const HashAnswer &a4096 = answer_for(all, 4096);
    const std::vector<uint16_t> w4096 = words_of(a4096);
    // The last word copied lands at 511 * 1024 + 1023 = 524287, the final index of VRAM, so an
    // overrun by one row or column would leave the buffer.
    for (int r = 0; r < 64; ++r)
        std::copy_n(w4096.begin() + r * 64, 64, vram.begin() + (448 + r) * 1024 + 960);
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size(), 960, 448, 64, 64), a4096.xxh3);
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size(), 961, 448, 64, 64), 0u) << "x + w = 1025";
    // One word short of full VRAM is refused.
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), 524287, 960, 448, 64, 64), 0u);
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size(), 960, 448, 0, 64), 0u);

    // Every shape hashes its rows one after another, whether or not they lie end to end in VRAM: one
    // row, two rows (the shortest rectangle whose rows are apart), a column, full-width rows.
    const struct {
        const char *what;
        uint64_t words;
        int32_t x, y, w, h;
    } shapes[] = {
        {"one row of 64", 64, 200, 30, 64, 1},
        {"two rows of 60", 120, 300, 40, 60, 2},
        {"two rows of 128", 256, 0, 100, 128, 2},
        {"a column of 3", 3, 1023, 200, 1, 3},
        {"one full-width row", 1024, 0, 300, 1024, 1},
        {"four full-width rows", 4096, 0, 400, 1024, 4},
    };
    for (const auto &c : shapes) {
        SCOPED_TRACE(c.what);
        // Fresh VRAM for each shape, so words placed for an earlier one cannot help a later one to
        // pass.
        std::vector<uint16_t> v = texturetest::patterned_vram(5);
        const HashAnswer &a = answer_for(all, c.words);
        const std::vector<uint16_t> w = words_of(a);
        // Stops before the copy below could read past the end of w.
        ASSERT_EQ(w.size(), size_t(c.w) * size_t(c.h));
        for (int32_t r = 0; r < c.h; ++r)
            std::copy_n(w.begin() + r * c.w, c.w, v.begin() + (c.y + r) * 1024 + c.x);
        EXPECT_EQ(duck_texture_hash_rect(v.data(), v.size(), c.x, c.y, c.w, c.h), a.xxh3);
    }

    // A 4-bit palette at column 1016 has only 8 words before the row's end.
    const HashAnswer &a8 = answer_for(all, 8);
    const std::vector<uint16_t> w8 = words_of(a8);
    std::copy(w8.begin(), w8.end(), vram.begin() + 10 * 1024 + 1016);
    uint64_t h = 0;
    // The range 0 to 15 asks for 16 entries, but 1016 + 8 = 1024 ends the row, so the hash covers
    // 8 words and the call still succeeds.
    ASSERT_TRUE(duck_texture_palette_hash(vram.data(), 0, 1016, 10, 0, 15, h));
    EXPECT_EQ(h, a8.xxh3);
    // A partial 8-bit range 3..40 hashes 38 words from the CLUT's first column.
    const HashAnswer &a38 = answer_for(all, 38);
    const std::vector<uint16_t> w38 = words_of(a38);
    std::copy(w38.begin(), w38.end(), vram.begin() + 11 * 1024 + 32);
    // The count comes from the range, 40 - 3 + 1 = 38, while the start stays at column 32 and does
    // not move to 32 + 3 = 35.
    ASSERT_TRUE(duck_texture_palette_hash(vram.data(), 1, 32, 11, 3, 40, h));
    EXPECT_EQ(h, a38.xxh3);
    // Unlike the 4-bit palette above, which is cut at the row's end, this range is refused
    // outright.
    EXPECT_FALSE(duck_texture_palette_hash(vram.data(), 1, 992, 11, 3, 40, h)) << "992 + 40 runs past the row";

    // The CRC-32 palette of the Beetle format wraps within its row.
    const HashAnswer &a256 = answer_for(all, 256);
    const std::vector<uint16_t> w256 = words_of(a256);
    // Columns 896 to 1023 take the first 128 entries; the other 128 continue at column 0 of the
    // same row 20, not on row 21.
    std::copy_n(w256.begin(), 128, vram.begin() + 20 * 1024 + 896);
    std::copy_n(w256.begin() + 128, 128, vram.begin() + 20 * 1024);
    EXPECT_EQ(hd_texture_hash_clut(vram.data(), vram.size(), 896, 20, 1), a256.crc);
    const HashAnswer &a16 = answer_for(all, 16);
    const std::vector<uint16_t> w16 = words_of(a16);
    std::copy(w16.begin(), w16.end(), vram.begin() + 21 * 1024 + 16);
    EXPECT_EQ(hd_texture_hash_clut(vram.data(), vram.size(), 16, 21, 0), a16.crc);
    // Modes 2 and 3 give 0 here; only mode 0, with 16 entries, and mode 1, with 256, are hashed.
    EXPECT_EQ(hd_texture_hash_clut(vram.data(), vram.size(), 16, 21, 2), 0u);
    EXPECT_EQ(hd_texture_hash_clut(vram.data(), vram.size(), 16, 21, 3), 0u);
    EXPECT_EQ(hd_texture_hash_clut(vram.data(), 0x7FFFF, 16, 21, 0), 0u);
}

} // namespace
