// Image probe and decode against files made by ImageMagick, cwebp and img2webp: decoded pixels equal
// the source pixels (PNG, lossless WebP) or ImageMagick's decoding (JPEG within 3, 16-bit and paletted
// PNG within 1); every limit and malformed input gives its fixed text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "texture_test_support.h"
#include "textures/texture_image.h"

namespace {

using texturetest::fixture;
using texturetest::read_bytes;

// Serves both as the encoded-size limit and as the decoded budget. An 8192 x 2048 picture at 4
// bytes a pixel needs exactly 67108864 bytes, so it is the largest that fits.
constexpr uint64_t k64MiB = 67108864;

// One picture and the raw RGBA bytes it must decode to. The tolerance is the largest difference
// allowed in any single byte, alpha included.
struct DecodeCase {
    const char *file;
    const char *reference;
    int width, height, format, tolerance;
};

TEST(TextureImage, DecodesEachFormatToTheReferencePixels)
{
    // px.png, px.webp and empty_idat.png share one reference, so all three must give identical
    // pixels. The JPEG is lossy and is held to a reference of its own.
    const DecodeCase cases[] = {
        {"img/px.png", "img/px.rgba", 13, 7, kTextureImagePng, 0},
        {"img/px.webp", "img/px.rgba", 13, 7, kTextureImageWebp, 0},
        {"img/px.jpg", "img/px_jpg.rgba", 13, 7, kTextureImageJpeg, 3},
        {"img/two.png", "img/two.rgba", 2, 1, kTextureImagePng, 0},
        {"img/grey16.png", "img/grey16.rgba", 9, 5, kTextureImagePng, 1},
        {"img/palette.png", "img/palette.rgba", 8, 8, kTextureImagePng, 0},
        {"img/empty_idat.png", "img/px.rgba", 13, 7, kTextureImagePng, 0},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> bytes = read_bytes(fixture(c.file));
        const std::vector<uint8_t> ref = read_bytes(fixture(c.reference));
        // Stops on an empty fixture here, before it could pass for a refusal by the probe.
        ASSERT_FALSE(bytes.empty());
        TextureImageProbe probe;
        std::string err;
        ASSERT_TRUE(texture_image_probe(bytes.data(), bytes.size(), k64MiB, probe, err)) << err;
        EXPECT_EQ(probe.width, c.width);
        EXPECT_EQ(probe.height, c.height);
        EXPECT_EQ(probe.format, c.format);
        DecodedTextureImage image;
        ASSERT_TRUE(texture_image_decode(bytes.data(), bytes.size(), k64MiB, image, err)) << err;
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        // Must be an ASSERT: the loop below indexes the decoded bytes by the reference's length
        // and would run past the end of a shorter result.
        ASSERT_EQ(image.rgba.size(), ref.size());
        // Keeps the maximum, not a sum or average, so one bad byte is enough to fail. A byte of
        // 200 against 203 gives 3, which passes for the JPEG but not for grey16.png.
        int worst = 0;
        for (size_t i = 0; i < ref.size(); ++i)
            worst = std::max(worst, std::abs(int(image.rgba[i]) - int(ref[i])));
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST(TextureImage, TwoByOneGivesRedGreenBlueAlphaOfTheLeftPixelFirst)
{
    const std::vector<uint8_t> bytes = read_bytes(fixture("img/two.png"));
    DecodedTextureImage image;
    std::string err;
    ASSERT_TRUE(texture_image_decode(bytes.data(), bytes.size(), k64MiB, image, err)) << err;
    // The right pixel has alpha 128 and still reads 1, 2, 3, so colours must come out unscaled by
    // alpha as well as in R, G, B, A order.
    EXPECT_EQ(image.rgba, (std::vector<uint8_t>{200, 10, 20, 255, 1, 2, 3, 128}));
}

// One input to the probe, with the decoded-size budget the caller passes and the exact text
// expected back.
struct ProbeCase {
    const char *what;
    std::vector<uint8_t> bytes;
    uint64_t budget;
    const char *error; // null: accepted
};

// Returns at most the first n bytes. The min keeps resize from growing a shorter file with zeros.
std::vector<uint8_t> file_prefix(const char *name, size_t n)
{
    std::vector<uint8_t> b = read_bytes(fixture(name));
    b.resize(std::min(n, b.size()));
    return b;
}

TEST(TextureImage, ProbeChecksInOrderWithTheFixedTexts)
{
    const char *kind = "texture image must be PNG, JPEG, or WebP";
    std::vector<uint8_t> exact = read_bytes(fixture("img/px.png"));
    // Pads a valid PNG with zeros up to the encoded limit. The probe must accept the trailing
    // bytes, so only the size can separate this case from the next, which is one byte longer.
    exact.resize(k64MiB, 0);
    std::vector<uint8_t> over = exact;
    over.push_back(0);
    // One byte short of the 12 that hold "RIFF", the size and "WEBP", so the kind is still unknown
    // and the answer is the general text, not the malformed WebP one.
    std::vector<uint8_t> riff11 = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B'};
    std::vector<uint8_t> bad_png = file_prefix("img/px.png", 8);
    // The 8 signature bytes stay whole and 32 bytes of 0x11 follow, so the file is recognised as
    // PNG and then fails on its header.
    bad_png.resize(40, 0x11);
    // FF D8 opens a JPEG, but the next marker would have to begin with FF and 00 stands there.
    std::vector<uint8_t> bad_jpeg = {0xFF, 0xD8, 0x00, 0x01, 0x02};
    // The container name is complete, but the data ends right after the first chunk's tag, with no
    // chunk size or content.
    std::vector<uint8_t> bad_webp = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
    // Each row is built to trip one check. The 8193 x 1 picture needs only 32772 decoded bytes, so
    // nothing but the side limit can refuse it. The 8192 x 2049 one needs 67141632 and is refused
    // even with the largest possible budget, which shows that the 64 MiB maximum holds whatever
    // the caller passes.
    const ProbeCase cases[] = {
        {"empty", {}, k64MiB, "texture image is empty"},
        {"one byte", {0x89}, k64MiB, kind},
        {"seven PNG bytes", file_prefix("img/px.png", 7), k64MiB, kind},
        {"exactly 64 MiB", exact, k64MiB, nullptr},
        {"one byte more", over, k64MiB, "texture image exceeds 64 MiB encoded limit"},
        {"eleven RIFF bytes", riff11, k64MiB, kind},
        {"PNG signature, broken header", bad_png, k64MiB, "malformed PNG texture image header"},
        {"JPEG marker, broken header", bad_jpeg, k64MiB, "malformed JPEG texture image header"},
        {"WebP container, broken header", bad_webp, k64MiB, "malformed WebP texture image header"},
        {"animated WebP", read_bytes(fixture("img/anim.webp")), k64MiB, "animated WebP texture images are unsupported"},
        {"Huffman table of 512 codes", read_bytes(fixture("img/dht_512_codes.jpg")), k64MiB,
         "malformed JPEG texture image header"},
        {"16,777,216 pixels", read_bytes(fixture("img/big_8192x2048.png")), k64MiB, nullptr},
        {"budget one byte short", read_bytes(fixture("img/big_8192x2048.png")), k64MiB - 1,
         "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
        {"one line more", read_bytes(fixture("img/big_8192x2049.png")), ~uint64_t(0),
         "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
        {"8193 wide", read_bytes(fixture("img/wide_8193x1.png")), k64MiB,
         "texture image dimensions exceed 8192 pixels per side"},
        {"text file", {'h', 'e', 'l', 'l', 'o'}, k64MiB, kind},
    };
    for (const ProbeCase &c : cases) {
        SCOPED_TRACE(c.what);
        TextureImageProbe probe;
        // Stale values go in beforehand, so the checks below prove that the probe clears its
        // result on refusal and the error text on success.
        probe.width = 99;
        std::string err = "stale";
        // The empty case passes a null pointer with size 0, so the probe has to test the size
        // before it reads a byte.
        const bool ok = texture_image_probe(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), c.budget,
                                            probe, err);
        if (!c.error) {
            EXPECT_TRUE(ok) << err;
            EXPECT_TRUE(err.empty());
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(probe.width, 0);
        EXPECT_EQ(probe.height, 0);
        EXPECT_EQ(probe.format, 0);
    }
}

TEST(TextureImage, BrokenPayloadsAreRefusedWithNothingHeld)
{
    std::vector<uint8_t> truncated_png = read_bytes(fixture("img/px.png"));
    truncated_png.resize(truncated_png.size() / 2);
    std::vector<uint8_t> corrupt_png = read_bytes(fixture("img/px.png"));
    // Starts past the signature and IHDR, which end at byte 33, and spares the last 20 bytes,
    // which include IEND. The header therefore still passes and the failure comes from the
    // payload.
    for (size_t i = 60; i < corrupt_png.size() - 20; ++i)
        corrupt_png[i] ^= 0x5A;
    // Cut right after an empty IDAT's header (found by the image fuzz program: stb_image copied the
    // chunk through a null buffer before reading its CRC).
    std::vector<uint8_t> cut_empty_idat = read_bytes(fixture("img/two.png"));
    // Keeps the 8-byte signature and the 25-byte IHDR chunk: 4 length, 4 type, 13 data and 4 CRC.
    cut_empty_idat.resize(33);
    // A zero length, the type IDAT and three of the four CRC bytes, so the 44-byte input ends
    // inside the CRC.
    for (uint8_t b : std::initializer_list<uint8_t>{0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xAF, 0x06})
        cut_empty_idat.push_back(b);
    std::vector<uint8_t> truncated_webp = read_bytes(fixture("img/px.webp"));
    truncated_webp.resize(truncated_webp.size() - 40);
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *error;
    } cases[] = {
        {"truncated PNG", truncated_png, "malformed PNG/JPEG texture image payload"},
        {"corrupt PNG", corrupt_png, "malformed PNG/JPEG texture image payload"},
        {"PNG cut after an empty IDAT's header", cut_empty_idat, "malformed PNG/JPEG texture image payload"},
        {"IDAT inflating to 64 MiB", read_bytes(fixture("img/bomb.png")), "malformed PNG/JPEG texture image payload"},
        {"chunk claiming 2 GiB", read_bytes(fixture("img/liar.png")), "malformed PNG/JPEG texture image payload"},
        {"truncated WebP", truncated_webp, "malformed WebP texture image payload"},
        {"animated WebP", read_bytes(fixture("img/anim.webp")), "animated WebP texture images are unsupported"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DecodedTextureImage image;
        // Gives the image old contents, so a refused decode must actively empty it and not merely
        // leave it alone.
        image.width = 5;
        image.rgba.assign(100, 1);
        std::string err;
        EXPECT_FALSE(texture_image_decode(c.bytes.data(), c.bytes.size(), k64MiB, image, err));
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(image.width, 0);
        EXPECT_EQ(image.height, 0);
        // Checks capacity because clear() would bring the size to 0 and still hold the old
        // allocation.
        EXPECT_EQ(image.rgba.capacity(), 0u);
    }
}

// A JPEG whose AC scans name Huffman tables it never defines (found by the cover-art fuzz program):
// the outcome is the file's own, whatever was decoded before on the thread. The decoder took those
// tables from whatever its memory held, here another file's tables, or read past them.
TEST(TextureImage, UndefinedHuffmanTablesDoNotDependOnEarlierDecodes)
{
    const std::vector<uint8_t> broken = read_bytes(fixture("img/no_ac_tables.jpg"));
    ASSERT_FALSE(broken.empty());
    struct Outcome {
        bool ok;
        std::string err;
        std::vector<uint8_t> rgba;
    };
    // Uses a new image for each call, so nothing can carry over through the caller's own objects.
    auto decode = [](const std::vector<uint8_t> &bytes) {
        DecodedTextureImage image;
        Outcome o;
        o.ok = texture_image_decode(bytes.data(), bytes.size(), k64MiB, image, o.err);
        o.rgba = image.rgba;
        return o;
    };
    // Only sameness is required: this baseline may be a refusal or a picture, and the test does
    // not fix which.
    const Outcome alone = decode(broken);
    for (const char *before : {"img/px_progressive.jpg", "img/px.jpg", "img/px.png"}) {
        SCOPED_TRACE(before);
        // The earlier picture must really decode, otherwise it might leave no tables behind and
        // the comparison would prove nothing.
        ASSERT_TRUE(decode(read_bytes(fixture(before))).ok);
        const Outcome after = decode(broken);
        EXPECT_EQ(after.ok, alone.ok);
        EXPECT_EQ(after.err, alone.err);
        EXPECT_EQ(after.rgba, alone.rgba);
    }
}

// The file reader: the file's size and kind are checked on the opened file before anything is read
// (a sparse 1 GiB file is refused at once), and each caller's limits give texts naming the file.
TEST(TextureImage, FilesAreCheckedBeforeTheyAreReadAgainstTheCallersLimits)
{
    const std::filesystem::path d = texturetest::scratch("image-files");
    texturetest::write_bytes(d / "px.png", read_bytes(fixture("img/px.png")));
    texturetest::write_bytes(d / "px.jpg", read_bytes(fixture("img/px.jpg")));
    texturetest::write_bytes(d / "empty.png", {});
    {
        std::ofstream big(d / "big.png", std::ios::binary);
        big.write("\x89PNG", 4);
    }
    // Extends the file to 1073741824 bytes, 16 times the default limit. The block above has closed
    // the stream by now, so its four bytes are already written.
    std::filesystem::resize_file(d / "big.png", uint64_t(1) << 30);
    std::filesystem::create_directories(d / "folder.png");
    // The target is relative and resolves against the link's own directory, so it names the px.png
    // written above.
    std::filesystem::create_symlink("px.png", d / "link.png");
    TextureImageLimits any;
    TextureImageLimits no_link;
    no_link.refuse_link = true;
    TextureImageLimits png_only;
    png_only.formats = kTextureImagePngOnly;
    TextureImageLimits small_side;
    // The picture is 13 wide and 7 tall, so only its width breaks this limit.
    small_side.max_side = 8;
    TextureImageLimits small_file;
    small_file.max_file_bytes = 64;
    TextureImageLimits small_budget;
    // One byte less than the 364 the picture needs, hence the 363 in the expected text.
    small_budget.rgba_budget = 13 * 7 * 4 - 1;
    // The limits are held by reference, so the objects above must outlive this table.
    struct Case {
        const char *file;
        const TextureImageLimits &limits;
        const char *error; // after "<path>: "; null: decoded
    } cases[] = {
        {"px.png", any, nullptr},
        {"px.jpg", any, nullptr},
        {"link.png", any, nullptr},
        {"link.png", no_link, "is a symbolic link"},
        {"px.jpg", png_only, "not a PNG picture"},
        {"px.png", small_side, "wider or taller than 8 pixels"},
        {"px.png", small_file, "larger than 64 bytes"},
        {"px.png", small_budget, "needs more than 363 bytes of decoded pixels"},
        {"big.png", any, "larger than 67108864 bytes"},
        {"empty.png", any, "the file is empty"},
        {"folder.png", any, "not a regular file"},
        {"missing.png", any, "No such file or directory"},
    };
    for (const Case &c : cases) {
        const std::string path = (d / c.file).string();
        SCOPED_TRACE(path);
        DecodedTextureImage image;
        image.rgba.assign(8, 1);
        std::string err;
        const bool ok = texture_image_load_file(path, c.limits, image, err);
        if (!c.error) {
            EXPECT_TRUE(ok) << err;
            // Every accepted row shows the same 13 x 7 picture; a row with another size would need
            // its own expected dimensions.
            EXPECT_EQ(image.width, 13);
            EXPECT_EQ(image.height, 7);
            EXPECT_EQ(image.rgba.size(), size_t(13 * 7 * 4));
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, path + ": " + c.error);
        EXPECT_EQ(image.rgba.capacity(), 0u);
        EXPECT_EQ(image.width, 0);
    }
    std::filesystem::remove(d / "big.png");
}

TEST(TextureImage, DecodesOnSeveralThreadsAtOnce)
{
    const std::vector<uint8_t> png = read_bytes(fixture("img/px.png"));
    const std::vector<uint8_t> jpg = read_bytes(fixture("img/px.jpg"));
    const std::vector<uint8_t> webp = read_bytes(fixture("img/px.webp"));
    const std::vector<uint8_t> ref = read_bytes(fixture("img/px.rgba"));
    // Holds int and not bool: vector<bool> packs its elements into shared words, so threads
    // writing neighbouring results would race.
    std::vector<int> ok(6, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            // Spreads the six threads over the three formats, two on each: 0 and 3 take the PNG, 1
            // and 4 the JPEG, 2 and 5 the WebP.
            const std::vector<uint8_t> &src = t % 3 == 0 ? png : t % 3 == 1 ? jpg : webp;
            int good = 1;
            for (int i = 0; i < 50; ++i) {
                DecodedTextureImage image;
                std::string err;
                if (!texture_image_decode(src.data(), src.size(), k64MiB, image, err) || image.rgba.size() != ref.size())
                    good = 0;
                // The JPEG threads are checked for size only, because px.rgba holds the lossless
                // pixels, which a JPEG need not match exactly.
                if (t % 3 != 1 && image.rgba != ref)
                    good = 0;
            }
            ok[size_t(t)] = good;
        });
    // Joining comes before the results are read, and it also keeps the buffers captured by
    // reference alive while any thread uses them.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(ok, std::vector<int>(6, 1));
}

} // namespace
