// The overlays of the GL frame completion on a real context (Mesa llvmpipe, EGL pbuffer as the window):
// a known picture presented with the host's overlay set, read back. Translucent menu pixels blend over
// the game by straight alpha (expected values computed with python3 from the blend formula
// out = (src * a + dst * (255 - a)) / 255, rounded); the notice, volume and rewind pictures land where
// the overlay rules put them, and a panel half slid in shows its first rows, not the whole picture
// squeezed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "render/gl/gl_renderer_present.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);

// The set the host hands over, and what the host's own drawing was asked for.
GlOverlaySet g_set;
std::vector<std::pair<int32_t, int32_t>> g_host_draws;
std::vector<std::pair<int32_t, int32_t>> g_collects;

void collect(int32_t w, int32_t h, GlOverlaySet *out)
{
    g_collects.push_back({w, h});
    *out = g_set;
}
void host_draw(int32_t w, int32_t h) { g_host_draws.push_back({w, h}); }
const GlPresentHostHooks kHooks = {nullptr, nullptr, nullptr, nullptr, nullptr, host_draw, nullptr, collect};

struct Window {
    gltest::Headless gl;
    int32_t w = 0, h = 0;
    bool start(int32_t width, int32_t height)
    {
        std::string err;
        testing::internal::CaptureStdout();
        const bool up = gl.start(g_vram.data(), 1, err, width, height);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(up) << err;
        if (!up)
            return false;
        w = width;
        h = height;
        g_set = GlOverlaySet{};
        g_host_draws.clear();
        g_collects.clear();
        gl_present_set_host_hooks(&kHooks);
        return true;
    }
    ~Window()
    {
        gl_present_set_host_hooks(nullptr);
        g_set = GlOverlaySet{};
        gl.stop();
    }
    // The drawable as 0xRRGGBB words, top row first.
    std::vector<uint32_t> read() const
    {
        std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        std::vector<uint32_t> out(size_t(w) * size_t(h));
        for (int32_t y = 0; y < h; y++)
            for (int32_t x = 0; x < w; x++) {
                const uint8_t *p = &px[(size_t(h - 1 - y) * size_t(w) + size_t(x)) * 4];
                out[size_t(y) * size_t(w) + size_t(x)] = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            }
        return out;
    }
};

uint32_t argb(uint32_t a, uint32_t rgb) { return a << 24 | rgb; }

// Four game colours in horizontal bands; a 320 x 240 picture fills a 4:3 drawable.
constexpr uint32_t kGame[4] = {0xC86432, 0x000000, 0xFFFFFF, 0x1080F0};
// Seven overlay pixels (alpha in the top byte).
constexpr uint32_t kOver[7] = {0x8014F05A, 0x40FFFFFF, 0xC8000000, 0x01FA0A82, 0xFE074DB1, 0x005A5A5A, 0xFF214263};
// python3: round((o * a + g * (255 - a)) / 255) per channel, for band g and overlay o.
constexpr uint32_t kWant[4][7] = {
    {0x6EAA46, 0xD68B65, 0x2B160B, 0xC86432, 0x084DB1, 0xC86432, 0x214263},
    {0x0A782D, 0x404040, 0x000000, 0x010001, 0x074DB0, 0x000000, 0x214263},
    {0x89F7AC, 0xFFFFFF, 0x373737, 0xFFFEFF, 0x084EB1, 0xFFFFFF, 0x214263},
    {0x12B8A5, 0x4CA0F4, 0x031C34, 0x1180F0, 0x074DB1, 0x1080F0, 0x214263},
};

std::vector<uint32_t> game_picture()
{
    std::vector<uint32_t> img(320 * 240);
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 320; x++)
            img[size_t(y) * 320 + size_t(x)] = 0xFF000000u | kGame[y / 60];
    return img;
}

int channel_diff(uint32_t a, uint32_t b)
{
    int d = 0;
    for (int sh = 0; sh < 24; sh += 8)
        d = std::max(d, std::abs(int((a >> sh) & 0xFF) - int((b >> sh) & 0xFF)));
    return d;
}

TEST(GlOverlays, MenuPictureBlendsOverTheGameByStraightAlpha)
{
    Window win;
    ASSERT_TRUE(win.start(640, 480));
    // The menu picture: 7 x 4 cells, overlay case by column, stretched over the whole drawable.
    std::vector<uint32_t> menu(7 * 4);
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 7; c++)
            menu[size_t(r) * 7 + size_t(c)] = kOver[c];
    g_set.menu = {menu.data(), 7, 4};
    const std::vector<uint32_t> game = game_picture();
    gl_renderer_present(game.data(), 320, 240, 0, 1, 0);
    ASSERT_EQ(g_collects.size(), 1u);
    EXPECT_EQ(g_collects[0], (std::pair<int32_t, int32_t>{640, 480})) << "the host learns the drawable";
    const std::vector<uint32_t> px = win.read();
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 7; c++) {
            const int x = c * 640 / 7 + 640 / 14, y = r * 120 + 60;
            const uint32_t got = px[size_t(y) * 640 + size_t(x)];
            // llvmpipe blends in 8-bit fixed point: its rounding may differ from exact by one.
            EXPECT_LE(channel_diff(got, kWant[r][c]), 1)
                << "band " << r << " overlay " << std::hex << kOver[c] << ": got " << got << " want " << kWant[r][c];
            if ((kOver[c] >> 24) == 0xFF || (kOver[c] >> 24) == 0) {
                EXPECT_EQ(got, kWant[r][c]) << "opaque and clear pixels are exact";
            }
        }
    ASSERT_EQ(g_host_draws.size(), 1u);
    EXPECT_EQ(g_host_draws[0], (std::pair<int32_t, int32_t>{640, 480})) << "the host draws last, once";
}

TEST(GlOverlays, NoticeVolumeAndRewindPanelWhereTheRulesPutThem)
{
    Window win;
    ASSERT_TRUE(win.start(1280, 960)); // overlay scale 2, margin 16
    std::vector<uint32_t> osd(4 * 3, argb(0xFF, 0x11EE22));
    std::vector<uint32_t> vol(6 * 10, argb(0xFF, 0x2233EE));
    // The rewind panel: its top 50 rows one colour, the next 50 another, sliding in by half.
    std::vector<uint32_t> panel(1280 * 100);
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 1280; x++)
            panel[size_t(y) * 1280 + size_t(x)] = argb(0xFF, y < 50 ? 0xAA5500 : 0x00AA55);
    g_set.osd = {osd.data(), 4, 3};
    g_set.volume = {vol.data(), 6, 10};
    g_set.rewind = {panel.data(), 1280, 100};
    g_set.rewind_slide = 0.5f;
    const std::vector<uint32_t> game(320 * 240, 0xFF101010u);
    gl_renderer_present(game.data(), 320, 240, 0, 1, 0);
    const std::vector<uint32_t> px = win.read();
    auto at = [&](int x, int y) { return px[size_t(y) * 1280 + size_t(x)]; };
    struct Case {
        const char *what;
        int x, y;
        uint32_t want;
    };
    const Case cases[] = {
        {"notice's first pixel", 16, 16, 0x11EE22},
        {"notice's last pixel", 16 + 7, 16 + 5, 0x11EE22},
        {"right of the notice", 16 + 8, 16, 0x101010},
        {"below the notice", 16, 16 + 6, 0x101010},
        {"above the margin", 15, 15, 0x101010},
        {"volume's first pixel", 1280 - 12 - 16, (960 - 20) / 2, 0x2233EE},
        {"volume's last pixel", 1280 - 16 - 1, (960 - 20) / 2 + 19, 0x2233EE},
        {"right of the volume", 1280 - 16, 480, 0x101010},
        {"above the volume", 1280 - 20, (960 - 20) / 2 - 1, 0x101010},
        {"above the panel", 640, 959 - 50, 0x101010},
        {"panel's top row", 640, 960 - 50, 0xAA5500},
        {"panel's last shown row", 640, 959, 0xAA5500},
        {"panel at the left edge", 0, 959, 0xAA5500},
        {"panel at the right edge", 1279, 930, 0xAA5500},
    };
    for (const Case &c : cases)
        EXPECT_EQ(at(c.x, c.y), c.want) << c.what << " at " << c.x << "," << c.y << ": " << std::hex << at(c.x, c.y);

    // Slid out, nothing of the panel shows; the set's other pictures still do.
    g_set.rewind_slide = 0.0f;
    gl_renderer_present(game.data(), 320, 240, 0, 1, 0);
    const std::vector<uint32_t> out = win.read();
    EXPECT_EQ(out[size_t(959) * 1280 + 640], 0x101010u);
    EXPECT_EQ(out[size_t(16) * 1280 + 16], 0x11EE22u);
}

TEST(GlOverlays, EmptySetLeavesThePictureAlone)
{
    Window win;
    ASSERT_TRUE(win.start(640, 480));
    const std::vector<uint32_t> game = game_picture();
    gl_renderer_present(game.data(), 320, 240, 0, 1, 0);
    const std::vector<uint32_t> plain = win.read();
    for (int r = 0; r < 4; r++)
        EXPECT_EQ(plain[size_t(r * 120 + 60) * 640 + 320], kGame[r]);
    // A picture with no pixels or no size is no picture.
    g_set.menu = {nullptr, 7, 4};
    const uint32_t one = 0xFF00FF00u;
    g_set.osd = {&one, 0, 1};
    gl_renderer_present(game.data(), 320, 240, 0, 1, 0);
    EXPECT_EQ(win.read(), plain);
}

} // namespace
