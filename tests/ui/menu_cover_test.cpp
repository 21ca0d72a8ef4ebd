// The menu's cover art loader against the replacement-image fixtures (made by ImageMagick, cwebp
// and at build time in tests/textures): PNG and JPEG give ImageMagick's pixels; files past the
// pixel caps, malformed files and other formats are refused, named on standard error with the
// reason, and hand back nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ui/host_ui.h"

namespace {

std::string fixture(const std::string &name) { return std::string(VM_TEXTURE_FIXTURES) + "/" + name; }

std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Decoded {
    const char *file;
    const char *reference; // RGBA bytes; null: only the size is checked
    int width, height, tolerance;
};

TEST(MenuCover, PngAndJpegGiveTheReferencePixels)
{
    const Decoded cases[] = {
        {"img/px.png", "img/px.rgba", 13, 7, 0},
        {"img/px.jpg", "img/px_jpg.rgba", 13, 7, 3},
        {"img/palette.png", "img/palette.rgba", 8, 8, 0},
        {"img/grey16.png", "img/grey16.rgba", 9, 5, 1},
        // An empty IDAT before the data: stb_image alone copied it through a null pointer.
        {"img/empty_idat.png", "img/px.rgba", 13, 7, 0},
        // 16,777,216 pixels: the most a cover may have.
        {"img/big_8192x2048.png", nullptr, 8192, 2048, 0},
    };
    for (const Decoded &c : cases) {
        SCOPED_TRACE(c.file);
        uint8_t *px = nullptr;
        int w = 0, h = 0;
        ASSERT_EQ(psx_menu_cover_load(fixture(c.file).c_str(), &px, &w, &h), 1);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        if (c.reference) {
            const std::vector<uint8_t> ref = read_bytes(fixture(c.reference));
            ASSERT_EQ(ref.size(), size_t(w) * size_t(h) * 4);
            int worst = 0;
            for (size_t i = 0; i < ref.size(); ++i)
                worst = std::max(worst, std::abs(int(px[i]) - int(ref[i])));
            EXPECT_LE(worst, c.tolerance);
        }
        std::free(px);
    }
}

struct Refused {
    const char *what;
    std::string path;
    const char *reason; // in the message after the file's name; null: no message (no such file)
};

TEST(MenuCover, RefusedFilesAreNamedAndHandBackNothing)
{
    const std::filesystem::path dir = std::filesystem::path(VM_TEST_BINARY_DIR) / "scratch_menu_cover";
    std::filesystem::create_directories(dir);
    const std::string empty = (dir / "empty.png").string();
    std::ofstream(empty, std::ios::binary | std::ios::trunc).close();
    const Refused cases[] = {
        {"one line past the pixel cap", fixture("img/big_8192x2049.png"), "needs more than 67108864 bytes of decoded pixels"},
        {"a side past 8192", fixture("img/wide_8193x1.png"), "wider or taller than 8192 pixels"},
        {"a Huffman table of 512 codes", fixture("img/dht_512_codes.jpg"), "malformed"},
        {"an IDAT inflating to 64 MiB", fixture("img/bomb.png"), "malformed"},
        {"a chunk claiming 2 GiB", fixture("img/liar.png"), "malformed"},
        {"a WebP picture", fixture("img/px.webp"), "not a PNG or JPEG picture"},
        {"an empty file", empty, "the file is empty"},
        {"no such file", (dir / "missing.png").string(), nullptr},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.what);
        static uint8_t sentinel;
        uint8_t *px = &sentinel;
        int w = -1, h = -1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(psx_menu_cover_load(c.path.c_str(), &px, &w, &h), 0);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(px, &sentinel);
        EXPECT_EQ(w, -1);
        EXPECT_EQ(h, -1);
        if (!c.reason) {
            EXPECT_EQ(said, "");
            continue;
        }
        EXPECT_EQ(said.rfind("velmorath: menu cover art " + c.path + ": ", 0), 0u) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        EXPECT_NE(said.find("; not shown"), std::string::npos) << said;
    }
}

} // namespace
