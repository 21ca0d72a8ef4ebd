// Window icon: where the icon file is looked for, and decoding it (against the pixels an
// independent reader finds in the shipped icon).
#include "app/window_icon.h"

#include <algorithm>
#include <string>

#include <SDL2/SDL.h>

#include "tests/app/app_test_support.h"
#include "tests/textures/picture_file_support.h"

namespace fs = std::filesystem;

namespace {

TEST(WindowIcon, AssetsFolderComesFirstThenTheBaseThenTheParentsAssets)
{
    const fs::path dir = apptest::scratch_dir();
    const fs::path base = dir / "bin";
    fs::create_directories(base);
    EXPECT_EQ(window_icon_find(base), "");
    apptest::write_file(dir / "assets" / "velmorath.png", "p");
    EXPECT_EQ(window_icon_find(base), (base / ".." / "assets" / "velmorath.png").string());
    apptest::write_file(base / "velmorath.png", "p");
    EXPECT_EQ(window_icon_find(base), (base / "velmorath.png").string());
    apptest::write_file(base / "assets" / "velmorath.png", "p");
    EXPECT_EQ(window_icon_find(base), (base / "assets" / "velmorath.png").string());
    fs::remove(base / "assets" / "velmorath.png");
    fs::create_directories(base / "assets" / "velmorath.png"); // a folder is not an icon
    EXPECT_EQ(window_icon_find(base), (base / "velmorath.png").string());
}

TEST(WindowIcon, BadFilesAreIgnoredSilently)
{
    const fs::path dir = apptest::scratch_dir();
    apptest::write_file(dir / "empty.png", "");
    apptest::write_file(dir / "text.png", "not a png at all");
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    EXPECT_FALSE(window_icon_load((dir / "empty.png").string(), rgba, w, h));
    EXPECT_FALSE(window_icon_load((dir / "text.png").string(), rgba, w, h));
    EXPECT_FALSE(window_icon_load((dir / "missing.png").string(), rgba, w, h));
    EXPECT_FALSE(window_icon_load("", rgba, w, h));
}

// PNG pieces made here from the format's description: big-endian lengths, CRC-32 over type and
// data, and a zlib stream of stored (uncompressed) blocks with its Adler-32.
uint32_t crc32_of(const std::string &bytes)
{
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

std::string be32(uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string png_chunk(const std::string &type, const std::string &data, uint32_t stated_length)
{
    return be32(stated_length) + type + data + be32(crc32_of(type + data));
}

std::string stored_zlib(const std::string &raw)
{
    std::string z = "\x78\x01";
    for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        const bool last = at + n >= raw.size();
        z += char(last ? 1 : 0);
        z += {char(n), char(n >> 8), char(~n), char(~n >> 8)};
        z += raw.substr(at, n);
        if (last)
            break;
    }
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return z + be32(b << 16 | a);
}

// An 8-bit RGBA picture of w x h grey pixels; extra chunks go before IEND, and the IDAT may state a
// length other than its own.
std::string rgba_png(uint32_t w, uint32_t h, const std::string &extra = "", uint32_t idat_stated = 0)
{
    std::string raw;
    for (uint32_t y = 0; y < h; ++y)
        raw += '\0' + std::string(size_t(w) * 4, '\x80');
    const std::string idat = stored_zlib(raw);
    const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr, 13) +
           png_chunk("IDAT", idat, idat_stated ? idat_stated : uint32_t(idat.size())) + extra +
           png_chunk("IEND", "", 0);
}

// An icon is small: a side over 1,024 pixels, a file over 1 MiB, or a chunk that states more bytes
// than the file holds (which would have the decoder reserve them) is refused.
TEST(WindowIcon, FilesThatAreNoIconAreRefused)
{
    const fs::path dir = apptest::scratch_dir();
    struct Row {
        const char *name;
        std::string bytes;
        bool loads;
    } rows[] = {
        {"1024 wide", rgba_png(1024, 1), true},
        {"1025 wide", rgba_png(1025, 1), false},
        {"1025 high", rgba_png(1, 1025), false},
        {"just under 1 MiB", rgba_png(4, 4, png_chunk("tEXt", std::string(1048000, 'a'), 1048000)), true},
        {"over 1 MiB", rgba_png(4, 4, png_chunk("tEXt", std::string(1048576, 'a'), 1048576)), false},
        {"IDAT stating a gigabyte", rgba_png(4, 4, "", 0x3A000000u), false},
        {"chunk running past the end", rgba_png(4, 4, be32(100) + "tEXt" + "abc"), false},
        {"file ending after a chunk's type", rgba_png(4, 4).substr(0, 33) + be32(0x11DA0000u) + "IDAT", false},
        {"an empty IDAT before the data", rgba_png(4, 4).substr(0, 33) + png_chunk("IDAT", "", 0) +
                                              rgba_png(4, 4).substr(33), true},
        {"only an empty IDAT", rgba_png(4, 4).substr(0, 33) + png_chunk("IDAT", "", 0) + png_chunk("IEND", "", 0),
         false},
    };
    for (const Row &r : rows) {
        apptest::write_file(dir / "icon.png", r.bytes);
        std::vector<uint8_t> rgba;
        int w = 0, h = 0;
        EXPECT_EQ(window_icon_load((dir / "icon.png").string(), rgba, w, h), r.loads) << r.name;
        if (r.loads) {
            EXPECT_EQ(rgba.size(), size_t(w) * size_t(h) * 4) << r.name;
        }
    }
}

// What an icon file may cost is bounded before and while it is decoded: a 1 x 1 PNG whose data
// inflates to 256 MiB is refused with the decoder's memory capped by the picture's size, and a 1 GiB
// file is refused from its size before a byte of it is read (the child process that tries has only
// 256 MiB of address space to spare).
TEST(WindowIcon, CostlyFilesAreRefusedWithinBoundedMemory)
{
    const fs::path dir = apptest::scratch_dir();
    const std::string bomb = picturetest::png_inflating_to(uint64_t(256) << 20);
    ASSERT_LT(bomb.size(), size_t(1) << 20) << "small enough to pass the file size check";
    apptest::write_file(dir / "bomb.png", bomb);
    picturetest::sparse_png(dir / "huge.png", uint64_t(1) << 30);
    const uint64_t before_kib = picturetest::status_kib("VmRSS:");
    const struct Row {
        const char *file;
        uint64_t address_kib; // spare address space of the child; 0: unbounded
    } rows[] = {{"bomb.png", 0}, {"huge.png", 256 * 1024}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        const std::string path = (dir / row.file).string();
        const picturetest::ChildRun run = picturetest::run_in_child(
            [&] {
                std::vector<uint8_t> rgba;
                int w = 0, h = 0;
                return window_icon_load(path, rgba, w, h);
            },
            row.address_kib);
        EXPECT_EQ(run.result, 0) << "refused (1: decoded; -1: the child died)";
        EXPECT_LT(run.peak_kib, before_kib + 64 * 1024) << "peak resident size in KiB";
    }
    fs::remove_all(dir);
}

TEST(WindowIcon, ShippedIconDecodesToItsDrawing)
{
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    ASSERT_TRUE(window_icon_load(std::string(VM_VELMORATH_ASSETS) + "/velmorath.png", rgba, w, h));
    ASSERT_EQ(w, 64);
    ASSERT_EQ(h, 64);
    auto px = [&](int x, int y) {
        const uint8_t *p = &rgba[(static_cast<size_t>(y) * 64 + static_cast<size_t>(x)) * 4];
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(px(0, 0), (std::vector<int>{0, 0, 0, 0}));         // outside the rounded corner
    EXPECT_EQ(px(32, 4), (std::vector<int>{38, 24, 66, 255}));   // background
    EXPECT_EQ(px(32, 49), (std::vector<int>{232, 184, 74, 255})); // tip of the V
}

TEST(WindowIcon, ApplyingToNoWindowDoesNothing)
{
    psx_apply_window_icon(nullptr, nullptr);
    // With SDL's offscreen driver a real window takes the icon without complaint.
    ASSERT_EQ(SDL_setenv("SDL_VIDEODRIVER", "offscreen", 1), 0);
    if (SDL_Init(SDL_INIT_VIDEO) != 0)
        GTEST_SKIP() << SDL_GetError();
    SDL_Window *window = SDL_CreateWindow("icon", 0, 0, 32, 32, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    psx_apply_window_icon(window, VM_VELMORATH_EXE);
    SDL_DestroyWindow(window);
    SDL_Quit();
}

} // namespace
