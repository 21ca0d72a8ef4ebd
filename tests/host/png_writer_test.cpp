// The PNG writer read back by an independent decoder (python3's zlib, tests/host/png_read.py):
// pixels, chunk CRCs, stored-block boundaries at 65,535 raw bytes, and the crash-safe save.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "debug/png_writer.h"
#include "host_test_support.h"

namespace {

// Pixel n holds 22n, 22n + 7 and 22n + 14, all modulo 256, so pixel 1 is 22, 29, 36. Channels of a
// pixel differ from each other and neighbouring pixels differ too, so swapped channels or a shift
// by one pixel cannot compare equal.
std::vector<uint8_t> pattern(uint32_t w, uint32_t h)
{
    // Widening w first makes the whole product size_t, so it is not computed in 32 bits.
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint8_t((i * 7 + i / 3) & 0xFF);
    return rgb;
}

struct SizeCase {
    const char *name;
    uint32_t w, h;
    // Each row carries one filter byte before its 3w colour bytes, and a stored block holds at
    // most 65,535 bytes. The count is therefore the raw size divided by 65,535, rounded up:
    // 384,200 bytes fill five blocks and leave 56,525 for a sixth.
    int blocks; // stored deflate blocks the raw data (h * (1 + 3w) bytes) needs
};

TEST(PngWriter, IndependentDecoderReadsBackEveryPixel)
{
    const std::filesystem::path dir = hosttest::scratch_dir();
    const SizeCase cases[] = {
        {"1x1", 1, 1, 1},
        {"raw exactly 65535 bytes", 28, 771, 1},   // 771 * 85
        {"raw 65536 bytes", 5, 4096, 2},           // 4096 * 16
        {"six blocks", 640, 200, 6},               // 200 * 1921 = 384200 bytes
        {"odd size", 17, 3, 1},
    };
    for (const SizeCase &c : cases) {
        const std::vector<uint8_t> rgb = pattern(c.w, c.h);
        const std::filesystem::path path = dir / (std::string(c.name) + ".png");
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(png_write_rgb(f, rgb.data(), c.w, c.h), 1) << c.name;
        // Closing flushes what stdio still buffers; the decoder opens the file by path and would
        // otherwise see a cut-off picture.
        std::fclose(f);
        const hosttest::DecodedPng png = hosttest::read_png(path);
        ASSERT_TRUE(png.ok) << c.name << ": " << png.message;
        EXPECT_EQ(png.width, c.w) << c.name;
        EXPECT_EQ(png.height, c.h) << c.name;
        EXPECT_EQ(png.stored_blocks, c.blocks) << c.name;
        EXPECT_TRUE(png.rgb == rgb) << c.name;
    }
}

TEST(PngWriter, RefusesEmptyPicturesAndNullArguments)
{
    const std::filesystem::path dir = hosttest::scratch_dir();
    FILE *f = std::fopen((dir / "x.png").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // One pixel is enough for a 1 x 1 picture, so each call below differs from a valid one in a
    // single argument, and its 0 can be put down to that argument.
    uint8_t px[3] = {1, 2, 3};
    EXPECT_EQ(png_write_rgb(f, px, 0, 1), 0);
    EXPECT_EQ(png_write_rgb(f, px, 1, 0), 0);
    EXPECT_EQ(png_write_rgb(f, nullptr, 1, 1), 0);
    EXPECT_EQ(png_write_rgb(nullptr, px, 1, 1), 0);
    std::fclose(f);
}

TEST(PngWriter, StreamErrorIsReported)
{
    FILE *f = std::fopen("/dev/full", "wb");
    if (!f)
        GTEST_SKIP() << "no /dev/full";
    // Without buffering, the device's "no space" error reaches the writer during its own writes.
    // With a buffer, this small picture could fail only at fclose, after the result was returned.
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::vector<uint8_t> rgb = pattern(8, 8);
    EXPECT_EQ(png_write_rgb(f, rgb.data(), 8, 8), 0);
    std::fclose(f);
}

TEST(PngSave, ReplacesTheFileWholeAndLeavesNoTemporaryFile)
{
    const std::filesystem::path dir = hosttest::scratch_dir();
    const std::filesystem::path path = dir / "shot.png";
    // The temporary stream closes at the end of the statement, so the old file is on disk before
    // the save starts.
    std::ofstream(path) << "old contents";
    const std::vector<uint8_t> rgb = pattern(3, 2);
    std::string err;
    ASSERT_TRUE(png_save_rgb(path.c_str(), rgb.data(), 3, 2, err)) << err;
    const hosttest::DecodedPng png = hosttest::read_png(path);
    ASSERT_TRUE(png.ok) << png.message;
    EXPECT_TRUE(png.rgb == rgb);
    int files = 0;
    // Each entry adds 0 or 1; a leftover temporary file would raise the count to 2.
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        files += entry.path().extension() == ".png" || entry.path().string().find(".tmp") != std::string::npos;
    EXPECT_EQ(files, 1) << "only shot.png";
}

TEST(PngSave, FailureNamesThePathAndKeepsWhatWasThere)
{
    const std::filesystem::path dir = hosttest::scratch_dir();
    const std::vector<uint8_t> rgb = pattern(3, 2);
    std::string err;

    const std::filesystem::path missing = dir / "no-such-folder" / "shot.png";
    EXPECT_FALSE(png_save_rgb(missing.c_str(), rgb.data(), 3, 2, err));
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(err.rfind(missing.string() + ": ", 0), 0u) << err;

    // A folder in the way: the rename fails, the folder stays, no temporary file is left.
    const std::filesystem::path blocked = dir / "blocked.png";
    std::filesystem::create_directory(blocked);
    // The file inside shows later that the folder survived with its contents.
    std::ofstream(blocked / "keep") << "x";
    err.clear();
    EXPECT_FALSE(png_save_rgb(blocked.c_str(), rgb.data(), 3, 2, err));
    EXPECT_EQ(err.rfind(blocked.string() + ": ", 0), 0u) << err;
    EXPECT_TRUE(std::filesystem::exists(blocked / "keep"));
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();

    // An empty path gives no prefix to look for, so only some message is required.
    err.clear();
    EXPECT_FALSE(png_save_rgb("", rgb.data(), 3, 2, err));
    EXPECT_FALSE(err.empty());
}

} // namespace
