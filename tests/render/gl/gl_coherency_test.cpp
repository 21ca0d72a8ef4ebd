// CPU VRAM and the GL surfaces: the upload list and its merges, transfers split at the VRAM edges,
// mask bits through uploads, readbacks only when asked and never under dual authority, the 24-bit
// display policy, the coherency ring, the VRAM comparison and the display read-outs. GL on llvmpipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

// CPU side of VRAM, 1,024 words a line, so the word at (x, y) is g_vram[y * 1024 + x]. The
// renderer gets a pointer to it in start(), which also clears it, because it outlives each test.
std::vector<uint16_t> g_vram(1024 * 512);

// Reads the first of the five upload figures, the number of rectangles recorded but not yet sent
// to GL. The array must keep its five elements even though one is used.
int32_t pending_uploads()
{
    int32_t up[5] = {};
    gl_renderer_diag(nullptr, up, nullptr);
    return up[0];
}

// 1 while GL holds pixels that CPU VRAM lacks, 0 once they agree or under dual authority.
int32_t gl_newer()
{
    int32_t n = 0;
    gl_renderer_diag(&n, nullptr, nullptr);
    return n;
}

// Walks the ring from seq to the current total and keeps one kind: the tests use 1 for uploads, 5
// for draws and 7 for read-backs. Take seq from gl_renderer_coh_total() before the action under
// test. Events the ring has already dropped are skipped, so a count is complete only while fewer
// than 65,537 events have passed.
std::vector<GlCohEvent> events_since(uint64_t seq, uint8_t kind)
{
    std::vector<GlCohEvent> out;
    for (; seq < gl_renderer_coh_total(); seq++) {
        GlCohEvent e{};
        if (gl_renderer_coh_get(seq, &e) && e.kind == kind)
            out.push_back(e);
    }
    return out;
}

// Reads one word from GL's surface, not from g_vram. Callers first make sure that pending uploads
// have gone out. A failed peek is reported and gives 0.
uint16_t gl_word(int32_t x, int32_t y)
{
    uint16_t w = 0;
    EXPECT_EQ(gl_renderer_fbo_peek(x, y, 1, 1, &w), 1);
    return w;
}

class GlCoherency : public testing::Test {
  protected:
    gltest::Headless gl;

    // Also called by tests that need another scale, after gl.stop(). The captured output is
    // released before the assertion, since an early return would leave the capture open and the
    // next one would abort. A failed ASSERT here leaves only this function, not the calling test.
    void start(int32_t scale)
    {
        std::fill(g_vram.begin(), g_vram.end(), uint16_t(0));
        std::string err;
        testing::internal::CaptureStdout();
        const bool ok = gl.start(g_vram.data(), scale, err);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << err;
        GL_BACKEND.set_draw_area(0, 0, 1023, 511);
        GL_BACKEND.set_mask_bits(0, 0);
        GL_BACKEND.set_semi_transparency(0, 0);
        // Leaves the upload list empty, which the tests that count entries take as their starting
        // point.
        gl_renderer_flush_cpu_uploads();
    }

    void SetUp() override { start(1); }

    void TearDown() override
    {
        // Puts plain mode back so that the next test does not inherit dual authority.
        gl_renderer_set_cpu_auth_dual(0);
        if (gl.up)
            gl.stop();
    }
};

TEST_F(GlCoherency, WordsAlongARowMergeAndASeventeenthRectangleFlushes)
{
    ASSERT_EQ(pending_uploads(), 0);
    for (int x = 10; x <= 20; x++)
        GL_BACKEND.vram_write(x, 5, uint16_t(x));
    EXPECT_EQ(pending_uploads(), 1) << "touching words grow one entry";
    // Fifteen separate words at x = 40 to 600; with the merged row that fills the list to its
    // sixteen entries.
    for (int k = 1; k < 16; k++)
        GL_BACKEND.vram_write(40 * k, 100, 1);
    EXPECT_EQ(pending_uploads(), 16);
    const uint64_t seq = gl_renderer_coh_total();
    GL_BACKEND.vram_write(700, 400, 1);
    EXPECT_EQ(pending_uploads(), 1) << "the sixteen were uploaded, the new one recorded";
    EXPECT_EQ(events_since(seq, 1).size(), 16u);
    EXPECT_EQ(gl_word(15, 5), 15) << "uploaded words are in GL";
}

TEST_F(GlCoherency, TransferAcrossBothEdgesIsFourRectanglesInOrder)
{
    std::vector<uint16_t> px(100 * 20, 0x1111);
    // 1000 + 100 passes the right edge by 76 columns and 500 + 20 passes the bottom by 8 lines,
    // which gives the wrapped parts 0 to 75 and 0 to 7 below. Upload events have inclusive
    // corners.
    GL_BACKEND.vram_transfer_in(1000, 500, 100, 20, px.data());
    EXPECT_EQ(pending_uploads(), 4);
    const uint64_t seq = gl_renderer_coh_total();
    gl_renderer_flush_cpu_uploads();
    const std::vector<GlCohEvent> f = events_since(seq, 1);
    ASSERT_EQ(f.size(), 4u);
    const uint16_t expect[4][4] = {{1000, 500, 1023, 511}, {0, 500, 75, 511}, {1000, 0, 1023, 7}, {0, 0, 75, 7}};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f[i].x0, expect[i][0]);
        EXPECT_EQ(f[i].y0, expect[i][1]);
        EXPECT_EQ(f[i].x1, expect[i][2]);
        EXPECT_EQ(f[i].y1, expect[i][3]);
    }
    EXPECT_EQ(gl_word(0, 0), 0x1111);
    EXPECT_EQ(gl_word(1023, 511), 0x1111);
}

TEST_F(GlCoherency, UploadedMaskBitsProtectUnderMaskChecking)
{
    GL_BACKEND.vram_write(300, 300, 0x8123);
    GL_BACKEND.vram_write(301, 300, 0x0123);
    GL_BACKEND.set_mask_bits(0, 1);
    // Both words are still pending here. Had they gone up after the rectangle instead, (301, 300)
    // would end as 0x0123 and (300, 300) would have had no mask bit to protect it.
    GL_BACKEND.draw_flat_rect(300, 300, 2, 1, 0x7FFF);
    GL_BACKEND.set_mask_bits(0, 0);
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(gl_word(300, 300), 0x8123) << "bit 15 uploaded into the stencil";
    EXPECT_EQ(gl_word(301, 300), 0x7FFF);
}

TEST_F(GlCoherency, PlainModeReadsBackOnlyWhenAskedAndOnlyOnce)
{
    GL_BACKEND.draw_flat_rect(50, 60, 10, 4, 0x2345);
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(g_vram[60 * 1024 + 50], 0) << "CPU VRAM is stale until read back";
    EXPECT_EQ(gl_newer(), 1);
    const uint64_t seq = gl_renderer_coh_total();
    gl_renderer_sync_cpu();
    EXPECT_EQ(g_vram[60 * 1024 + 50], 0x2345);
    // The far corner of the 10 x 4 rectangle: 50 + 9, 60 + 3.
    EXPECT_EQ(g_vram[63 * 1024 + 59], 0x2345);
    const std::vector<GlCohEvent> e = events_since(seq, 7);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].x0, 50);
    // Unlike the upload events, this box takes its far edge from the vertices: 60 + 4 = 64, one
    // past the last line drawn.
    EXPECT_EQ(e[0].y1, 64) << "the vertices' bounding box";
    gl_renderer_sync_cpu();
    EXPECT_EQ(events_since(seq, 7).size(), 1u) << "nothing new to read";
    EXPECT_EQ(GL_BACKEND.vram_read(55, 61), 0x2345) << "the backend's reads see GL's pixels";
}

TEST_F(GlCoherency, DualAuthorityNeverReadsBack)
{
    gl_renderer_set_cpu_auth_dual(1);
    const uint64_t seq = gl_renderer_coh_total();
    // 0x0421 is one step in each 5-bit channel, so k gives twenty greys without a carry between
    // channels.
    for (int k = 0; k < 20; k++)
        GL_BACKEND.draw_flat_triangle(10 * k, 0, 10 * k + 30, 5, 10 * k, 40, uint16_t(0x0421 * k));
    GL_BACKEND.fill_rect(400, 0, 32, 8, 0x7C00);
    GL_BACKEND.copy_rect(400, 0, 500, 20, 32, 8);
    gl_renderer_sync_cpu();
    EXPECT_EQ(gl_newer(), 0);
    EXPECT_TRUE(events_since(seq, 7).empty());
    EXPECT_EQ(g_vram[20 * 1024 + 500], 0x7C00) << "the software rasteriser keeps CPU VRAM exact";
    // Starts at a wrong value, so the zero below must have been written by the comparison.
    uint32_t n = 1;
    ASSERT_GT(gl_renderer_vram_diff(&n, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(n, 0u);
}

TEST_F(GlCoherency, SwitchingToDualAuthorityFirstReadsBackWhatOnlyGlHolds)
{
    GL_BACKEND.draw_flat_rect(70, 70, 4, 4, 0x3333);
    // No explicit sync follows: the switch itself has to fetch the rectangle, because from here on
    // CPU VRAM is the copy that counts.
    gl_renderer_set_cpu_auth_dual(1);
    EXPECT_EQ(g_vram[71 * 1024 + 71], 0x3333);
}

TEST_F(GlCoherency, RingRefusesSequenceNumbersOutsideIt)
{
    // More draws than the ring's 65,536 places, so the oldest events are overwritten.
    for (int k = 0; k < 70000; k++)
        GL_BACKEND.draw_flat_triangle(0, 0, 2, 0, 0, 2, 1);
    gl_renderer_flush_cpu_uploads();
    const uint64_t total = gl_renderer_coh_total();
    // Also keeps the unsigned subtractions below from wrapping round.
    ASSERT_GT(total, 65537u);
    GlCohEvent e{};
    EXPECT_EQ(gl_renderer_coh_get(total, &e), 0);
    EXPECT_EQ(gl_renderer_coh_get(total - 65537, &e), 0);
    // The oldest event still held; the one before it, asked for above, has just been overwritten.
    EXPECT_EQ(gl_renderer_coh_get(total - 65536, &e), 1);
    EXPECT_EQ(gl_renderer_coh_get(total - 1, &e), 1);
    EXPECT_EQ(e.kind, 5) << "the last triangle's draw event";
}

TEST_F(GlCoherency, VramDiffCountsBoxesAndSamples)
{
    uint32_t n = 9;
    int32_t box[4] = {};
    // The result is one more than the number of samples: 1 for equal pictures, 4 for the three
    // samples further down. With no difference the box stays inverted, its minimum past the edges
    // and its maximum at -1.
    EXPECT_EQ(gl_renderer_vram_diff(&n, box, nullptr, nullptr), 1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(box[0], 1024);
    EXPECT_EQ(box[1], 512);
    EXPECT_EQ(box[2], -1);
    EXPECT_EQ(box[3], -1);
    // 2,000 words changed behind GL's back: samples at the 1st, 978th and 1,955th.
    for (int k = 0; k < 2000; k++)
        g_vram[100 * 1024 + k] = 0x4321;
    int32_t pos[16] = {};
    uint16_t val[16] = {};
    EXPECT_EQ(gl_renderer_vram_diff(&n, box, pos, val), 4);
    EXPECT_EQ(n, 2000u);
    const int32_t sample[3] = {0, 977, 1954};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pos[2 * i] + 1024 * pos[2 * i + 1], 100 * 1024 + sample[i]);
        EXPECT_EQ(val[2 * i], 0);
        EXPECT_EQ(val[2 * i + 1], 0x4321);
    }
}

TEST_F(GlCoherency, DisplayReadOutAndItsRefusals)
{
    GL_BACKEND.fill_rect(0, 0, 64, 16, 0x001F);
    std::vector<uint32_t> out(64 * 16, 0);
    int32_t w = 0, h = 0;
    // The stride is in bytes and the capacity in pixels.
    EXPECT_EQ(gl_read_display_argb(0, 0, 64, 16, out.data(), 64 * 4, 64 * 16, &w, &h), 64 * 16);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 16);
    EXPECT_EQ(out[5], 0xFFF80000u) << "red 31 as 248, opaque";
    struct Refusal {
        const char *name;
        int32_t x, y, w, h, stride, capacity;
    };
    // Each row breaks a single rule and is otherwise valid: 8 x 8 pixels need a stride of 32 bytes
    // and a capacity of 64, so 63 is one short and 28 holds seven pixels.
    const Refusal refusals[] = {
        {"negative x", -1, 0, 8, 8, 32, 64},       {"empty", 0, 0, 0, 8, 32, 64},
        {"past column 1023", 1020, 0, 8, 8, 32, 64}, {"past line 511", 0, 510, 8, 8, 32, 64},
        {"capacity too small", 0, 0, 8, 8, 32, 63}, {"stride not whole pixels", 0, 0, 8, 8, 34, 64},
        {"stride too short", 0, 0, 8, 8, 28, 64},
    };
    for (const Refusal &r : refusals)
        EXPECT_EQ(gl_read_display_argb(r.x, r.y, r.w, r.h, out.data(), r.stride, r.capacity, nullptr, nullptr), 0)
            << r.name;
}

TEST_F(GlCoherency, CaptureAtScaleThreeNeedsAWideEnoughStride)
{
    gl.stop();
    start(3);
    std::vector<uint32_t> out(960 * 720);
    // 320 x 240 at scale 3 is 960 x 720, and 960 pixels of four bytes make 3,840; the second call
    // is one pixel short.
    EXPECT_EQ(gl_renderer_capture_display_hires(out.data(), 3840, 0, 0, 320, 240), 960 * 720);
    EXPECT_EQ(gl_renderer_capture_display_hires(out.data(), 3836, 0, 0, 320, 240), 0);
}

TEST_F(GlCoherency, TwentyFourBitDisplayKeepsMovieFramesOutOfGl)
{
    // The GPU core's display register says 24-bit; the renderer asks it at every operation.
    gl.stop();
    gpu_init();
    start(1);
    GL_BACKEND.vram_write(900, 400, 0x1111); // pending while the display switches
    gpu_write_gp1(0x05000000u);             // display origin 0, 0
    gpu_write_gp1(0x08000000u | 1u | 0x10u); // 320 wide, 24-bit
    gpu_write_gp1(0x03000000u);             // display on
    // The register writes alone do not reach the renderer. This draw is the operation at which it
    // notices the new mode and empties the list.
    GL_BACKEND.draw_flat_rect(900, 300, 2, 2, 0x2222);
    EXPECT_EQ(pending_uploads(), 0) << "entering the 24-bit display empties the upload list";
    EXPECT_EQ(gl_word(900, 400), 0x1111) << "after uploading what was pending";
    // 320 pixels of three bytes are 960 bytes, or 480 words a line.
    std::vector<uint16_t> frame(480 * 240, 0x5A5A);
    GL_BACKEND.vram_transfer_in(0, 0, 480, 240, frame.data());
    EXPECT_EQ(pending_uploads(), 0) << "a movie frame into the shown picture is not uploaded";
    EXPECT_EQ(g_vram[10 * 1024 + 10], 0x5A5A) << "CPU VRAM has it";
    std::vector<uint16_t> small(16, 0x6B6B);
    // Columns 800 to 815 lie outside the 480 words being shown, so the normal upload path applies.
    GL_BACKEND.vram_transfer_in(800, 0, 16, 1, small.data());
    EXPECT_EQ(pending_uploads(), 1) << "other transfers are uploaded";
    gpu_write_gp1(0x08000000u | 1u); // back to 15-bit
    // Again a draw is needed for the renderer to see that the mode has changed.
    GL_BACKEND.draw_flat_rect(900, 300, 1, 1, 0x2222);
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(gl_word(10, 10), 0) << "leaving clears the band in GL";
    EXPECT_EQ(gl_newer(), 1) << "and marks it stale in CPU VRAM (plain mode)";
    // Resets the core's display registers, which outlive the fixture.
    gpu_init();
}

} // namespace
