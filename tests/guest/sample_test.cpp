// Tests of the sample game on the stand-in BIOS: its greeting on the guest TTY and the picture it
// shows, checked against the glyph art and the scene's own geometry (text pixels, the Gouraud
// triangle's centre, the textured square's checker cells), its MDEC picture against a floating-point
// decode of the same coefficients by the public formulas, and the way its frames reach the GPU: an
// ordering table walked by linked-list DMA, which the widescreen pre-pass reads.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

#include "debug/debug_history.h"
#include "debug/debug_server.h"
#include "geometry/gte.h"
#include "geometry/widescreen.h"
#include "guest_machine.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/gpu_ll.h"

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
const char *const kGlyphM[7] = {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"};

void boot_sample(uint32_t frames)
{
    std::string err;
    ASSERT_TRUE(guest_machine_power_on(err, VM_SAMPLE_CUE)) << err;
    ASSERT_EQ(guest_machine_run(frames), GuestRunEnd::frame_limit) << guest_tty_text();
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

// The sample's MDEC picture: 2 x 4 macroblocks at VRAM (832, 0), drawn at (286, 136) under the
// caption "MDEC". Each macroblock has flat chroma and a flat top-left luma block (levels below);
// the other luma blocks add a wave of level 40 at zigzag position 1 (top right), 2 (bottom left),
// and 4 and 12 (level -20; bottom right). Quantisers: 8 for luma, 16 for chroma; AC scale 4.
struct MdecTile {
    int cr, cb, y;
};
const MdecTile kMdecTiles[8] = {{32, -11, -32}, {22, -30, 20}, {5, -32, 51}, {-25, -20, 8},
                                {-30, 10, 14},  {-11, 32, -40}, {8, 20, -21}, {34, 0, -14}};
constexpr int kMdecVramX = 832, kMdecScreenX = 286, kMdecScreenY = 136;

// JPEG zigzag order (ITU-T T.81): position k holds natural index 8 v + u (v vertical frequency).
const int kZigzag[16] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5};

// The 8x8 inverse DCT of natural-order coefficients, in double precision.
void idct(const double coef[64], double out[64])
{
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            double sum = 0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u)
                    sum += (u ? 1.0 : M_SQRT1_2) * (v ? 1.0 : M_SQRT1_2) * coef[8 * v + u] *
                           std::cos((2 * x + 1) * u * M_PI / 16) * std::cos((2 * y + 1) * v * M_PI / 16);
            out[8 * y + x] = sum / 4;
        }
    }
}

// Samples of one block: DC level times the quantiser; AC level times quantiser times scale / 8.
void mdec_block(int dc, int quant, const std::vector<std::pair<int, int>> &ac, double out[64])
{
    double coef[64] = {};
    coef[0] = dc * quant;
    for (const auto &[k, level] : ac)
        coef[kZigzag[k]] = level * quant * 4 / 8.0;
    idct(coef, out);
}

// Unsigned 8-bit R, G, B (before reduction to 5 bits) of one pixel, with the conversion's public
// coefficients.
void mdec_rgb(double y, double cr, double cb, double rgb[3])
{
    const double c[3] = {y + 1.402 * cr, y - 0.3437 * cb - 0.7143 * cr, y + 1.772 * cb};
    for (int i = 0; i < 3; ++i)
        rgb[i] = std::clamp(c[i], -128.0, 127.0) + 128;
}

// The expected 8-bit channels of the whole 32x64 picture.
std::vector<std::array<double, 3>> mdec_reference()
{
    std::vector<std::array<double, 3>> pic(32 * 64);
    for (int m = 0; m < 8; ++m) {
        const MdecTile &t = kMdecTiles[m];
        double cr[64], cb[64], lum[4][64];
        mdec_block(t.cr, 16, {}, cr);
        mdec_block(t.cb, 16, {}, cb);
        mdec_block(t.y, 8, {}, lum[0]);
        mdec_block(t.y, 8, {{1, 40}}, lum[1]);
        mdec_block(t.y, 8, {{2, 40}}, lum[2]);
        mdec_block(t.y, 8, {{4, 40}, {12, -20}}, lum[3]);
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 16; ++x) {
                const double luma = lum[(y / 8) * 2 + x / 8][(y % 8) * 8 + x % 8];
                const int c = (y / 2) * 8 + x / 2;
                double rgb[3];
                mdec_rgb(luma, cr[c], cb[c], rgb);
                const int px = 16 * (m % 2) + x, py = 16 * (m / 2) + y;
                pic[size_t(py * 32 + px)] = {rgb[0], rgb[1], rgb[2]};
            }
        }
    }
    return pic;
}

} // namespace

TEST(Sample, ShowsThePictureTheMdecDecoded)
{
    boot_sample(30);
    ASSERT_NE(guest_tty_text().find("Velmorath sample: MDEC picture decoded\n"), std::string::npos)
        << guest_tty_text();

    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    const uint16_t *vram = gpu_get_vram_ptr();
    const auto ref = mdec_reference();
    int flat_checked = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 32; ++x) {
            SCOPED_TRACE(testing::Message() << "picture pixel " << x << "," << y);
            const uint16_t p = vram[y * 1024 + kMdecVramX + x];
            ASSERT_TRUE(p & 0x8000) << "bit 15 was asked for";
            const int got[3] = {p & 31, (p >> 5) & 31, (p >> 10) & 31};
            const auto &want = ref[size_t(y * 32 + x)];
            // The flat top-left luma block of each macroblock: its levels were chosen so that each
            // channel lies 1 to 2 above a multiple of 8, where truncating and rounding to 5 bits
            // agree even with the 8-bit value one off; there the 5-bit value is exact.
            const bool flat = (x % 16) < 8 && (y % 16) < 8;
            for (int c = 0; c < 3; ++c) {
                if (flat) {
                    const double r = std::fmod(want[c], 8.0);
                    ASSERT_TRUE(r >= 1.0 && r <= 2.0) << "channel " << c << ": " << want[c];
                    EXPECT_EQ(got[c], int(want[c]) / 8) << "channel " << c;
                } else {
                    EXPECT_NEAR(got[c], std::min(31.0, want[c] / 8), 1.25) << "channel " << c;
                }
            }
            flat_checked += flat;
            // The raw-textured sprite copies the texels' colours into the displayed picture.
            const Rgb5 c = shown(d, kMdecScreenX + x, kMdecScreenY + y);
            EXPECT_TRUE(c.r == got[0] && c.g == got[1] && c.b == got[2]) << "on screen";
        }
    }
    EXPECT_EQ(flat_checked, 8 * 64);

    // Caption: "M" of "MDEC" in white above the picture.
    for (int row = 0; row < 7; ++row) {
        for (int col = 0; col < 5; ++col) {
            SCOPED_TRACE(testing::Message() << "caption row " << row << " col " << col);
            const Rgb5 c = shown(d, kMdecScreenX + 4 + col, kMdecScreenY - 10 + row);
            EXPECT_EQ(c.r == 31 && c.g == 31 && c.b == 31, kGlyphM[row][col] == '#');
        }
    }
}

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
    for (int f = int(g_guest_machine.frames); f >= 0 && shown_frame < 0; --f)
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
    ASSERT_EQ(guest_machine_run(5), GuestRunEnd::frame_limit);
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

// Exceptions the guest has entered since the process started.
uint64_t exception_entries()
{
    uint64_t entries = 0;
    psx_get_freeze_diag(nullptr, nullptr, nullptr, nullptr, &entries, nullptr);
    return entries;
}

// A run stopped at its frame limit cannot go on before the guest's first exception (the thread's TCB
// holds no context yet): the next run says so and runs nothing, instead of the scheduler halting the
// process. Once the guest has entered an exception the next run goes on for its VBlanks.
TEST(Sample, ARunStoppedBeforeTheGuestsFirstExceptionCannotGoOnAndSaysSo)
{
    std::vector<uint32_t> stops;
    for (uint32_t stop = 1; stop <= 30; ++stop)
        stops.push_back(stop); // every VBlank of the boot and the sample's first frames
    stops.insert(stops.end(), {45, 60});
    bool refused_at_20 = false, went_on_at_60 = false;
    for (const uint32_t stop : stops) {
        SCOPED_TRACE(testing::Message() << "stopped at VBlank " << stop);
        std::string err;
        ASSERT_TRUE(guest_machine_power_on(err, VM_SAMPLE_CUE)) << err;
        const uint64_t before = exception_entries();
        ASSERT_EQ(guest_machine_run(stop), GuestRunEnd::frame_limit) << guest_tty_text();
        const bool excepted = exception_entries() != before;
        testing::internal::CaptureStderr();
        const GuestRunEnd end = guest_machine_run(5);
        const std::string said = testing::internal::GetCapturedStderr();
        if (excepted) {
            EXPECT_EQ(end, GuestRunEnd::frame_limit) << said;
            EXPECT_EQ(g_guest_machine.frames, 5u);
            EXPECT_EQ(said.find("cannot go on"), std::string::npos) << said;
        } else {
            EXPECT_EQ(end, GuestRunEnd::cannot_go_on);
            EXPECT_EQ(g_guest_machine.frames, 0u);
            EXPECT_NE(said.find("guest_machine_run: the machine cannot go on"), std::string::npos) << said;
            EXPECT_NE(said.find("before the guest's first exception"), std::string::npos) << said;
        }
        refused_at_20 |= stop == 20 && end == GuestRunEnd::cannot_go_on;
        went_on_at_60 |= stop == 60 && end == GuestRunEnd::frame_limit;
    }
    EXPECT_TRUE(refused_at_20);
    EXPECT_TRUE(went_on_at_60);
}

// A caller that waits for the program to end fails on a machine that cannot go on, with the reason
// beside it: the run of no VBlank does not pass as the program's end (nor as its frame limit), and the
// answer is no truth value a caller could test the wrong way round.
TEST(Sample, ACallerWaitingForTheProgramsEndFailsOnAMachineThatCannotGoOn)
{
    static_assert(!std::is_convertible_v<GuestRunEnd, bool>);
    boot_sample(20); // stopped before the guest's first exception
    testing::internal::CaptureStderr();
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(guest_machine_run(600), GuestRunEnd::program_ended),
                            "Which is: the machine cannot go on");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(guest_machine_run(600), GuestRunEnd::frame_limit),
                            "Which is: the machine cannot go on");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_guest_machine.frames, 0u);
    EXPECT_NE(said.find("guest_machine_run: the machine cannot go on"), std::string::npos) << said;
}

// Each frame goes to the GPU as a game sends it: one linked-list walk per frame through the ordering
// table (its 1,024 entries, the draw-environment node in front and the packets), none cancelled; and
// every drawing command of a frame comes from a packet in RAM, none through the GP0 port.
TEST(Sample, DrawsEachFrameThroughAnOrderingTableByLinkedListDma)
{
    ASSERT_TRUE(gpu_gp0_ring_arm());
    boot_sample(60);
    GpuOtStats before{}, ot{};
    dma_debug_get_gpu_ot_stats(&before);
    ASSERT_EQ(guest_machine_run(20), GuestRunEnd::frame_limit);
    dma_debug_get_gpu_ot_stats(&ot);
    EXPECT_EQ(ot.walks_completed - before.walks_completed, 20u) << "one walk a frame";
    EXPECT_EQ(ot.walks_cancelled, 0u);
    EXPECT_EQ(ot.starts_while_running, 0u);
    EXPECT_GT(ot.last_nodes, 1024u + 1u) << "the table's entries, the environment and the packets";

    // Every command the ring kept (its frame stamps come from the host frame, which this machine has
    // not): start-up's fills and uploads went through the port, every drawing command from RAM.
    int32_t first = 0, last = 0;
    gpu_gp0_ring_frame_span(&first, &last);
    std::vector<Gp0RingEntry> entries(1u << 20);
    int draws = 0, from_ram = 0;
    for (int32_t f = first; f <= last; ++f) {
        const int32_t n = gpu_gp0_ring_dump_frame(f, entries.data(), int32_t(entries.size()));
        for (int32_t i = 0; i < n; ++i) {
            const Gp0RingEntry &e = entries[size_t(i)];
            if (e.opcode < 0x20 || e.opcode >= 0x80)
                continue;
            ++draws;
            const bool ram = (e.source & 0x1FFFFFFFu) < 0x00200000u;
            from_ram += ram;
            if (!ram && draws - from_ram <= 5)
                ADD_FAILURE() << "command " << std::hex << int(e.opcode) << " from " << e.source;
        }
    }
    gpu_gp0_ring_disarm();
    // A frame's background, cube faces, triangle, square, MDEC picture and glyphs, in 20 and more frames.
    EXPECT_GT(draws, 20 * 50);
    EXPECT_EQ(from_ram, draws);
}

// The host frame's end-of-frame call, which counts the frames the widescreen layer dates its
// decisions by (the MDEC's picture counts as a movie for 30 of them), then the run's bound.
void host_frame_vblank()
{
    debug_server_record_frame();
    guest_machine_vblank();
}

// With a widened picture and automatic UI on, the widescreen pre-pass walks the sample's list before
// the GPU does and finds its text in the front slot: the title's glyphs among the items it keeps.
TEST(Sample, WidescreenPrepassFindsTheTextOfTheFrontSlot)
{
    std::string err;
    ASSERT_TRUE(guest_machine_power_on(err, VM_SAMPLE_CUE)) << err;
    debug_history_start();
    debug_server_set_cpu(&g_guest_machine.cpu);
    gpu_set_vblank_callback(host_frame_vblank);
    gpu_ws_set_full_2d(true);
    gpu_ws_set_auto_ui_squash(true);
    gpu_ws_configure(16, 9, 0, 0, 1);
    gte_set_display_aspect(16, 9);
    EXPECT_EQ(guest_machine_run(60), GuestRunEnd::frame_limit);
    const uint32_t kept = ws_ui_prepass_count;
    int title = 0;
    for (uint32_t i = 0; i < kept && i < kWsUiPrepassCap; ++i) {
        const WsUiCandidate &c = ws_ui_prepass[i];
        title += c.op == 0x74 && c.y0 == 8 && c.h0 == 8 && c.x < 100;
    }
    const uint16_t rank = ws_ui_prepass_rank;
    gpu_ws_reset_for_tests();
    gte_set_display_aspect(4, 3);
    debug_server_set_cpu(nullptr);
    EXPECT_GT(kept, 10u) << "the glyphs of the front slot";
    EXPECT_NE(rank, 0xFFFF);
    EXPECT_EQ(title, 15) << "the 15 glyphs of VELMORATH SAMPLE at y 8";
}
