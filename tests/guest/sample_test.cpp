// Tests of the sample game on the stand-in BIOS: its greeting on the guest TTY and the picture it
// shows, checked against the glyph art and the scene's own geometry (text pixels, the Gouraud
// triangle's centre, the textured square's checker cells).
#include <gtest/gtest.h>

#include <cmath>

#include "guest_machine.h"

namespace {

struct Rgb5 {
    int r, g, b;
};

Rgb5 shown(const GpuDisplayInfo &d, int x, int y)
{
    const uint16_t p = gpu_get_vram_ptr()[((d.display_y + y) & 511) * 1024 + ((d.display_x + x) & 1023)];
    return {p & 31, (p >> 5) & 31, (p >> 10) & 31};
}

// The sample's integer sine: round(4096 sin(a * pi / 128)).
int isin(int a) { return int(std::lround(4096.0 * std::sin((a & 255) * M_PI / 128.0))); }
int icos(int a) { return isin(a + 64); }

// Rows of the glyphs of "VELMORATH" (the font's art, '#' = ink).
const char *const kGlyphV[7] = {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."};
const char *const kGlyphE[7] = {"#####", "#....", "#....", "####.", "#....", "#....", "#####"};

void boot_sample(uint32_t frames)
{
    std::string err;
    ASSERT_TRUE(guest_machine_power_on(err, VM_SAMPLE_CUE)) << err;
    ASSERT_FALSE(guest_machine_run(frames)) << "the sample ended\n" << guest_tty_text();
}

// Whether the textured square of frame f is on screen with its checker cells where they belong.
bool square_of_frame_shown(const GpuDisplayInfo &d, int f)
{
    const int qx = 128 + isin(f * 3) * 90 / 4096;
    const int qy = 88 + icos(f * 2) * 60 / 4096;
    for (int m = 0; m < 8; ++m) {
        for (int k = 0; k < 8; ++k) {
            const Rgb5 c = shown(d, qx + 4 + 8 * k, qy + 4 + 8 * m);
            const int blue = ((k + m) & 1) ? 31 : 6;
            const int tx = 4 + 8 * k, ty = 4 + 8 * m;
            if (c.b != blue || std::abs(c.r - tx / 2) > 1 || std::abs(c.g - ty / 2) > 1)
                return false;
        }
    }
    return true;
}

} // namespace

TEST(Sample, GreetsOnTheGuestTtyAndShowsItsScene)
{
    boot_sample(120);
    EXPECT_NE(guest_tty_text().find("Velmorath sample: hello from the guest\n"), std::string::npos);

    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    ASSERT_EQ(d.disabled, 0);
    ASSERT_EQ(d.width, 320);
    ASSERT_EQ(d.height, 240);

    // Text: "VE" of the title at (8, 8), white ink on a darker background.
    for (int row = 0; row < 7; ++row) {
        for (int col = 0; col < 5; ++col) {
            SCOPED_TRACE(testing::Message() << "row " << row << " col " << col);
            const Rgb5 v = shown(d, 8 + col, 8 + row);
            const Rgb5 e = shown(d, 14 + col, 8 + row);
            EXPECT_EQ(v.r == 31 && v.g == 31 && v.b == 31, kGlyphV[row][col] == '#');
            EXPECT_EQ(e.r == 31 && e.g == 31 && e.b == 31, kGlyphE[row][col] == '#');
        }
    }

    // Textured square: the sample counts its own frames from its start, after the boot; the latest
    // frame whose square is where the picture shows it is the one on screen.
    int shown_frame = -1;
    for (int f = int(g_machine.frames); f >= 0 && shown_frame < 0; --f)
        if (square_of_frame_shown(d, f))
            shown_frame = f;
    ASSERT_GE(shown_frame, 0) << "no frame's textured square is on screen";

    // Gouraud triangle of that frame: a little inside each corner, that corner's colour dominates
    // (red, green, blue), unless the square covers the point.
    const int qx = 128 + isin(shown_frame * 3) * 90 / 4096;
    const int qy = 88 + icos(shown_frame * 2) * 60 / 4096;
    int vx[3], vy[3];
    for (int i = 0; i < 3; ++i) {
        vx[i] = 160 + icos(shown_frame * 2 + i * 85) * 80 / 4096;
        vy[i] = 120 + isin(shown_frame * 2 + i * 85) * 80 / 4096;
    }
    const int cx = (vx[0] + vx[1] + vx[2]) / 3, cy = (vy[0] + vy[1] + vy[2]) / 3;
    int checked = 0;
    for (int i = 0; i < 3; ++i) {
        const int px = vx[i] + (cx - vx[i]) / 5, py = vy[i] + (cy - vy[i]) / 5;
        if (px >= qx - 2 && px <= qx + 66 && py >= qy - 2 && py <= qy + 66)
            continue;
        const Rgb5 c = shown(d, px, py);
        const int ch[3] = {c.r, c.g, c.b};
        SCOPED_TRACE(testing::Message() << "corner " << i << " at " << px << "," << py);
        EXPECT_GT(ch[i], 2 * ch[(i + 1) % 3]);
        EXPECT_GT(ch[i], 2 * ch[(i + 2) % 3]);
        ++checked;
    }
    EXPECT_GE(checked, 2);
}

TEST(Sample, AnimatesFromFrameToFrame)
{
    boot_sample(100);
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    std::vector<uint16_t> first;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            first.push_back(uint16_t(shown(d, x, y).r | shown(d, x, y).g << 5 | shown(d, x, y).b << 10));
    ASSERT_FALSE(guest_machine_run(5));
    gpu_get_display_info(&d);
    int changed = 0;
    for (int y = 0, i = 0; y < 240; ++y) {
        for (int x = 0; x < 320; ++x, ++i) {
            const Rgb5 c = shown(d, x, y);
            changed += uint16_t(c.r | c.g << 5 | c.b << 10) != first[size_t(i)];
        }
    }
    EXPECT_GT(changed, 1000);
}
