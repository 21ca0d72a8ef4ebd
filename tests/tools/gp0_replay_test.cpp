// gp0_replay: word-file parsing and its error messages, replay into VRAM and the display picture,
// PNG output read back, and the file front's errors.
#include "tools/gp0_replay.h"

#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

// Builds a path and creates nothing. The name is glued to a prefix, so scratch("none/x.png")
// points into a folder gp0_replay_none that these tests do not make.
std::string scratch(const std::string &name)
{
    return std::string(VM_TEST_BINARY_DIR) + "/gp0_replay_" + name;
}

struct BadCase {
    const char *text;
    const char *err;
};

TEST(Gp0Replay, ParsesWordsCommentsAndGp1)
{
    std::vector<Gp0ReplayWord> w;
    std::string err;
    // Covers the accepted forms in one text: several words on a line, an optional 0x, either
    // letter case, blank lines and comments running to the line's end.
    ASSERT_TRUE(gp0_replay_parse("# header\n02FF0000 0x00000000 # fill\n\ngp1:03000000  e1000000\n", w, err)) << err;
    ASSERT_EQ(w.size(), 4u);
    EXPECT_FALSE(w[0].gp1);
    EXPECT_EQ(w[0].word, 0x02FF0000u);
    EXPECT_EQ(w[1].word, 0u);
    EXPECT_TRUE(w[2].gp1);
    EXPECT_EQ(w[2].word, 0x03000000u);
    EXPECT_EQ(w[3].word, 0xE1000000u);
}

TEST(Gp0Replay, ParseErrorsNameTheLine)
{
    // Nine digits cannot fit a 32-bit word. A bare "gp1:" quotes an empty string because the
    // prefix is taken off before the digits are checked.
    const BadCase cases[] = {
        {"00000000\nzz\n", "line 2: not a hexadecimal word: 'zz'"},
        {"123456789\n", "line 1: not a hexadecimal word: '123456789'"},
        {"gp1:\n", "line 1: not a hexadecimal word: ''"},
        {"0x\n", "line 1: not a hexadecimal word: '0x'"},
    };
    for (const BadCase &c : cases) {
        // Starts with one entry so that a cleared or partly filled output would show up in the
        // size check.
        std::vector<Gp0ReplayWord> w{{false, 7}};
        std::string err;
        EXPECT_FALSE(gp0_replay_parse(c.text, w, err)) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
        EXPECT_EQ(w.size(), 1u) << "output untouched on error: " << c.text;
    }
}

TEST(Gp0Replay, ReplayDrawsIntoVramAndTheDisplay)
{
    std::vector<Gp0ReplayWord> w;
    std::string err;
    // 320x240 display at (0,0), a red fill of (16,0)-(31,15), a white flat triangle.
    ASSERT_TRUE(gp0_replay_parse("gp1:08000001 gp1:05000000 gp1:06c60260 gp1:07040010 gp1:03000000\n"
                                 "020000FF 00000010 00100010\n"
                                 "e3000000 e403bd3f\n"
                                 "20FFFFFF 00200000 00200004 00240000\n",
                                 w, err))
        << err;
    // The picture functions take no word list: they read the state the latest replay left behind,
    // so the replay has to come first.
    gp0_replay_words(w, {});
    const std::vector<uint32_t> v = gp0_replay_vram_picture();
    ASSERT_EQ(v.size(), 1024u * 512u);
    // The command's colour has red in its low byte (0000FF), while the picture is 0xAARRGGBB, so
    // red reads back as FFFF0000.
    EXPECT_EQ(v[16], 0xFFFF0000u);
    EXPECT_EQ(v[15 * 1024 + 31], 0xFFFF0000u);
    EXPECT_EQ(v[32], 0xFF000000u);
    // The triangle's corners are (0,32), (4,32) and (0,36). Its first corner is drawn, but x = 4
    // stays black because the right edge is exclusive.
    EXPECT_EQ(v[32 * 1024 + 0], 0xFFFFFFFFu);
    EXPECT_EQ(v[32 * 1024 + 4], 0xFF000000u);
    int32_t dw = 0, dh = 0;
    const std::vector<uint32_t> d = gp0_replay_display_picture(dw, dh);
    // The size comes from the display range words: (0xC60 - 0x260) / 8 = 320 pixels across and 256
    // - 16 = 240 lines down.
    EXPECT_EQ(dw, 320);
    EXPECT_EQ(dh, 240);
    ASSERT_EQ(d.size(), 320u * 240u);
    EXPECT_EQ(d[16], 0xFFFF0000u);

    gp0_replay_words(w, {2});
    const std::vector<uint32_t> d2 = gp0_replay_display_picture(dw, dh);
    EXPECT_EQ(dw, 640);
    EXPECT_EQ(dh, 480);
    // At scale 2 the fill covers x 32 to 63. Pixel 33 would be black in an unscaled picture, where
    // the fill ends at 31.
    EXPECT_EQ(d2[33], 0xFFFF0000u) << "scale 2 takes the high-resolution surface";
}

// PNG integers are big-endian. Bytes pass through uint8_t because a signed char of 0xFF would
// otherwise widen to 0xFFFFFFFF.
uint32_t be32(const std::vector<char> &b, size_t o)
{
    return uint32_t(uint8_t(b[o])) << 24 | uint32_t(uint8_t(b[o + 1])) << 16 | uint32_t(uint8_t(b[o + 2])) << 8 |
           uint8_t(b[o + 3]);
}

// The pixels of an 8-bit RGB or RGBA PNG as 0xAARRGGBB, decoded here from the format (chunks,
// zlib, the five row filters) rather than by the code that wrote it. Empty when it cannot.
std::vector<uint32_t> png_pixels(const std::vector<char> &b, uint32_t &w, uint32_t &h)
{
    // The IHDR data starts at 16, after the 8-byte signature and the chunk's length and tag:
    // width, height, then bit depth at 24 and colour type at 25.
    w = be32(b, 16);
    h = be32(b, 20);
    const int type = uint8_t(b[25]);
    const uint32_t bpp = type == 6 ? 4 : type == 2 ? 3 : 0;
    if (uint8_t(b[24]) != 8 || bpp == 0)
        return {};
    // The compressed stream may be split over several IDAT chunks, so their data is joined before
    // it is inflated.
    std::vector<uint8_t> z;
    for (size_t o = 8; o + 12 <= b.size();) {
        const uint32_t len = be32(b, o);
        const std::string tag(b.data() + o + 4, 4);
        if (tag == "IDAT")
            z.insert(z.end(), b.begin() + long(o + 8), b.begin() + long(o + 8 + len));
        // A chunk is length, tag, data and CRC, so 12 bytes surround the data.
        o += 12 + len;
    }
    const size_t stride = size_t(w) * bpp;
    // Every row is preceded by one filter byte: a 320 x 240 RGB picture inflates to 240 * 961 =
    // 230640 bytes.
    std::vector<uint8_t> raw(size_t(h) * (stride + 1));
    uLongf got = uLongf(raw.size());
    if (uncompress(raw.data(), &got, z.data(), uLong(z.size())) != Z_OK || got != raw.size())
        return {};
    std::vector<uint8_t> img(size_t(h) * stride);
    for (uint32_t y = 0; y < h; y++) {
        const uint8_t f = raw[y * (stride + 1)];
        const uint8_t *in = &raw[y * (stride + 1) + 1];
        uint8_t *out = &img[y * stride];
        const uint8_t *up = y ? out - stride : nullptr;
        for (size_t i = 0; i < stride; i++) {
            // Neighbours are whole pixels away: left, above and upper left, with zero outside the
            // picture. They are read from restored output, so rows must go top to bottom and bytes
            // left to right.
            const int a = i >= bpp ? out[i - bpp] : 0, u = up ? up[i] : 0, c = (i >= bpp && up) ? up[i - bpp] : 0;
            // The Paeth filter takes the neighbour nearest to a + u - c, with ties going to left,
            // then above. For a = 10, u = 20, c = 15 the estimate is 15, so c is used.
            const int p = a + u - c, pa = std::abs(p - a), pb = std::abs(p - u), pc = std::abs(p - c);
            const int pred = f == 1 ? a : f == 2 ? u : f == 3 ? (a + u) / 2 : f == 4 ? (pa <= pb && pa <= pc ? a : pb <= pc ? u : c) : 0;
            // The sum wraps modulo 256, as the format defines: 250 + 10 restores 4.
            out[i] = uint8_t(in[i] + pred);
        }
    }
    std::vector<uint32_t> px(size_t(w) * h);
    for (size_t i = 0; i < px.size(); i++) {
        const uint8_t *q = &img[i * bpp];
        px[i] = uint32_t(bpp == 4 ? q[3] : 0xFF) << 24 | uint32_t(q[0]) << 16 | uint32_t(q[1]) << 8 | q[2];
    }
    return px;
}

TEST(Gp0Replay, FileFrontWritesBothPictures)
{
    const std::string in = scratch("in.txt");
    {
        // The inner scope closes the stream, so the words are on disk before gp0_replay_file reads
        // them.
        std::ofstream f(in);
        f << "gp1:08000001 gp1:05000000 gp1:06c60260 gp1:07040010 gp1:03000000\n020000FF 00000010 00100010\n";
    }
    std::string err;
    ASSERT_TRUE(gp0_replay_file(in, scratch("out"), {}, err)) << err;
    for (auto [name, w, h] : {std::tuple{"out_vram.png", 1024u, 512u}, std::tuple{"out_display.png", 320u, 240u}}) {
        std::ifstream f(scratch(name), std::ios::binary);
        std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_GT(b.size(), 24u) << name;
        EXPECT_EQ(std::string(b.data() + 1, 3), "PNG") << name;
        EXPECT_EQ(be32(b, 16), w) << name;
        EXPECT_EQ(be32(b, 20), h) << name;
        // The fill put pure red on x 16..31, y 0..15; the display starts at VRAM (0, 0).
        uint32_t pw = 0, ph = 0;
        const std::vector<uint32_t> px = png_pixels(b, pw, ph);
        // Stops before the indexing below if decoding gave an empty or wrongly sized result.
        ASSERT_EQ(px.size(), size_t(w) * h) << name << ": the PNG decodes";
        // The mask drops alpha, so the check holds for RGB and RGBA files alike.
        EXPECT_EQ(px[5 * w + 20] & 0xFFFFFFu, 0xFF0000u) << name << ": inside the fill";
        EXPECT_EQ(px[15 * w + 31] & 0xFFFFFFu, 0xFF0000u) << name << ": the fill's last pixel";
        EXPECT_EQ(px[5 * w + 32] & 0xFFFFFFu, 0u) << name << ": right of the fill";
        EXPECT_EQ(px[16 * w + 20] & 0xFFFFFFu, 0u) << name << ": below the fill";
        EXPECT_EQ(px[5 * w + 15] & 0xFFFFFFu, 0u) << name << ": left of the fill";
    }
}

TEST(Gp0Replay, FileFrontErrors)
{
    std::string err;
    EXPECT_FALSE(gp0_replay_file(scratch("missing.txt"), scratch("x"), {}, err));
    EXPECT_EQ(err, scratch("missing.txt") + ": No such file or directory");
    const std::string bad = scratch("bad.txt");
    {
        std::ofstream f(bad);
        f << "00000000\n\nqq\n";
    }
    EXPECT_FALSE(gp0_replay_file(bad, scratch("x"), {}, err));
    EXPECT_EQ(err, bad + ": line 3: not a hexadecimal word: 'qq'");
    const uint32_t px = 0xFF000000u;
    EXPECT_FALSE(gp0_replay_write_png(scratch("none/x.png"), &px, 1, 1, err));
    EXPECT_EQ(err, scratch("none/x.png") + ": cannot write the PNG file");
    // The pixel pointer is valid here, so the zero width alone causes the refusal.
    EXPECT_FALSE(gp0_replay_write_png(scratch("e.png"), &px, 0, 1, err));
    EXPECT_EQ(err, scratch("e.png") + ": empty picture");
}

} // namespace
