// The menu's cover art through the picture reader every module shares: pictures decoded to the
// pixels written into them (RGBA made here, compressed by zlib), and the files that must not cost
// what they ask for (data inflating far past the picture, a chunk claiming 2 GiB, a file larger than
// memory, an empty IDAT before the data) refused or decoded within bounded memory; a cover the menu
// cannot show is named with its reason when the menu starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/runtime/config/scratch_util.h"
#include "tests/textures/picture_file_support.h"
#include "ui/host_ui.h"

namespace {

namespace fs = std::filesystem;
using picturetest::be32;
using picturetest::chunk;

fs::path scratch()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path dir = cfgtest::scratch_root() / (std::string("CoverArt.") + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void write(const fs::path &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A w x h RGBA PNG whose pixel i is (i, 2i, 3i, 255 - i) modulo 256; extra chunks go before the IDAT,
// and the IDAT may state a length other than its own.
std::string rgba_png(uint32_t w, uint32_t h, const std::string &before_idat = "", uint32_t idat_stated = 0)
{
    std::string raw;
    for (uint32_t y = 0; y < h; ++y) {
        raw += '\0';
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t i = y * w + x;
            raw += {char(i), char(2 * i), char(3 * i), char(255 - i)};
        }
    }
    uLongf size = compressBound(uLong(raw.size()));
    std::string z(size, '\0');
    compress(reinterpret_cast<Bytef *>(z.data()), &size, reinterpret_cast<const Bytef *>(raw.data()), uLong(raw.size()));
    z.resize(size);
    std::string idat = chunk("IDAT", z);
    if (idat_stated)
        idat.replace(0, 4, be32(idat_stated));
    const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + before_idat + idat + chunk("IEND", "");
}

std::vector<uint8_t> expected_pixels(uint32_t w, uint32_t h)
{
    std::vector<uint8_t> px;
    for (uint32_t i = 0; i < w * h; ++i)
        px.insert(px.end(), {uint8_t(i), uint8_t(2 * i), uint8_t(3 * i), uint8_t(255 - i)});
    return px;
}

TEST(CoverArt, PicturesDecodeToTheirPixels)
{
    const fs::path dir = scratch();
    const struct Row {
        const char *name;
        std::string bytes;
    } rows[] = {
        {"plain", rgba_png(5, 3)},
        // stb_image copied an empty IDAT through its not yet allocated buffer.
        {"an empty IDAT before the data", rgba_png(5, 3, chunk("IDAT", ""))},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        write(dir / "cover.png", row.bytes);
        uint8_t *pixels = nullptr;
        int w = 0, h = 0;
        ASSERT_EQ(psx_menu_cover_load((dir / "cover.png").c_str(), &pixels, &w, &h), 1);
        EXPECT_EQ(w, 5);
        EXPECT_EQ(h, 3);
        EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + 5 * 3 * 4), expected_pixels(5, 3));
        std::free(pixels);
    }
    uint8_t *pixels = nullptr;
    int w = 0, h = 0;
    EXPECT_EQ(psx_menu_cover_load(nullptr, &pixels, &w, &h), 0);
    EXPECT_EQ(psx_menu_cover_load((dir / "cover.png").c_str(), nullptr, &w, &h), 0);
    EXPECT_EQ(psx_menu_cover_load((dir / "missing.png").c_str(), &pixels, &w, &h), 0);
}

// Each refused in a child process, whose peak memory stays near what it started with; the file
// larger than memory is refused from its size (the child has only 256 MiB of address space to spare).
TEST(CoverArt, CostlyFilesAreRefusedWithinBoundedMemory)
{
    const fs::path dir = scratch();
    write(dir / "bomb.png", picturetest::png_inflating_to(uint64_t(256) << 20));
    write(dir / "liar.png", rgba_png(4, 4, "", 0x7FFFFFF0u));
    picturetest::sparse_png(dir / "huge.png", uint64_t(1) << 30);
    const uint64_t before_kib = picturetest::status_kib("VmRSS:");
    const struct Row {
        const char *file;
        uint64_t address_kib; // spare address space of the child; 0: unbounded
    } rows[] = {{"bomb.png", 0}, {"liar.png", 0}, {"huge.png", 256 * 1024}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        const std::string path = (dir / row.file).string();
        const picturetest::ChildRun run = picturetest::run_in_child(
            [&] {
                uint8_t *pixels = nullptr;
                int w = 0, h = 0;
                return psx_menu_cover_load(path.c_str(), &pixels, &w, &h) == 1;
            },
            row.address_kib);
        EXPECT_EQ(run.result, 0) << "refused (1: decoded; -1: the child died)";
        EXPECT_LT(run.peak_kib, before_kib + 64 * 1024) << "peak resident size in KiB";
    }
    fs::remove_all(dir);
}

TEST(CoverArt, MenuStartNamesACoverItCannotShow)
{
    const fs::path dir = scratch();
    write(dir / "cover.png", "not a picture");
    testing::internal::CaptureStderr();
    psx_shortcut_menu_init(dir.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("velmorath: menu cover art " + (dir / "cover.png").string() + ": not a PNG or JPEG picture; "
                       "not shown"),
              std::string::npos)
        << err;
}

} // namespace
