// GP0 debug ring, transfer histories, the renderer switch choice and the software storage backend.
#include "gpu_test_support.h"

#include "debug/debug_server.h"

using namespace gputest;

namespace {

// Totals are compared as differences from total0, because the ring's count does not restart at
// zero for this test. The frame number 77 tags the three packets so that the dump can pick them
// out.
TEST(GpuGp0Ring, RecordsCommandsAndPolylineStarts)
{
    ASSERT_TRUE(gpu_gp0_ring_arm());
    gpu_gp0_ring_set_frozen(0);
    EXPECT_EQ(gpu_gp0_ring_capacity(), 1048576u);
    EXPECT_EQ(gpu_gp0_ring_max_words(), 12u);
    fresh_gpu();
    const uint64_t total0 = gpu_gp0_ring_total();
    s_frame_count = 77;
    gpu_set_gp0_source(0x80012340u);
    gp0({0x02000001u, 0x00000000u, 0x00010010u});
    // Four words go in: the command, two vertices and the terminator. The entry holds one word,
    // since a polyline's length is unknown when it starts.
    gp0({0x48000000u, 0u, 0x00010001u, 0x55555555u});
    // Twelve words is the longest fixed packet, so this one fills an entry up to
    // gpu_gp0_ring_max_words().
    gp0({0x3C000000u, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(gpu_gp0_ring_total() - total0, 3u);
    Gp0RingEntry out[8];
    ASSERT_EQ(gpu_gp0_ring_dump_frame(77, out, 8), 3);
    EXPECT_EQ(out[0].opcode, 0x02);
    EXPECT_EQ(out[0].word_count, 3);
    EXPECT_EQ(out[0].source, 0x80012340u);
    EXPECT_EQ(out[0].words[2], 0x00010010u);
    // A fill has three words, so slot 3 has to read as zero and not as leftovers from another
    // entry.
    EXPECT_EQ(out[0].words[3], 0u);
    EXPECT_EQ(out[0].ot_rank, 0xFFFF);
    EXPECT_EQ(out[1].word_count, 1) << "a polyline start records only its command word";
    EXPECT_EQ(out[1].words[1], 0u);
    EXPECT_EQ(out[2].word_count, 12);
    int32_t first = -1, last = -1;
    gpu_gp0_ring_frame_span(&first, &last);
    EXPECT_EQ(last, 77);
    EXPECT_EQ(gpu_get_opcode_count(0x48) >= 1, true);

    gpu_gp0_ring_set_frozen(1);
    // The counter is sampled after the freeze, so the next fill must raise it by one while the
    // ring total stays at 3.
    const uint32_t fills = gpu_get_opcode_count(0x02);
    gp0({0x02000001u, 0u, 0x00010010u});
    EXPECT_EQ(gpu_gp0_ring_total() - total0, 3u) << "frozen ring records nothing";
    EXPECT_EQ(gpu_get_opcode_count(0x02), fills + 1) << "counters still count";
    gpu_gp0_ring_set_frozen(0);
    s_frame_count = 0;
}

// The ring overwrites its oldest entries. Of 300 readbacks it keeps i = 44 to 299, and index 0 is
// the one with x = 44.
TEST(GpuHistories, ReadbackRingKeepsLast256InAgeOrder)
{
    fresh_gpu();
    const uint64_t base = gpu_get_c0_total();
    for (uint32_t i = 0; i < 300; i++)
        gp0({0xC0000000u, i & 0x3FF, 0x00010001u});
    EXPECT_EQ(gpu_get_c0_total() - base, 300u);
    EXPECT_EQ(gpu_get_c0_count(), 256);
    uint32_t x, y, w, h, fn, sp, s1, w0, w1;
    int32_t words;
    ASSERT_EQ(gpu_get_c0_history(0, &x, &y, &w, &h, &fn, &sp, &s1, &w0, &w1, &words), 1);
    // base cancels out, which leaves 300 - 256 = 44 whatever ran before.
    EXPECT_EQ(x, uint32_t(300 + base - 256) - uint32_t(base)) << "entry 0 is the oldest kept";
    EXPECT_EQ(gpu_get_c0_history(256, &x, &y, &w, &h, &fn, &sp, &s1, &w0, &w1, &words), 0);
}

// Unlike the readback ring, this history stops when full, so uploads 128 and 129 of the loop leave
// no entry.
TEST(GpuHistories, UploadHistoryKeepsFirst128)
{
    fresh_gpu();
    const int32_t base = gpu_get_a0_count();
    for (uint32_t i = 0; i < 130; i++)
        gp0({0xA0000000u, i, 0x00010002u, 0xABCD0000u | i});
    EXPECT_EQ(gpu_get_a0_count(), 128);
    uint32_t x, y, w, h, w0, w1;
    int32_t seen;
    ASSERT_EQ(gpu_get_a0_history(127, &x, &y, &w, &h, &w0, &w1, &seen), 1);
    // Entry 127 belongs to this loop's i = 127 only if the history was empty at the start. Each
    // upload is 2x1 pixels, hence one data word: 0xABCD0000 | 0x7F.
    if (base == 0) {
        EXPECT_EQ(x, 127u);
        EXPECT_EQ(w0, 0xABCD007Fu);
        EXPECT_EQ(seen, 1);
    }
    EXPECT_EQ(gpu_get_a0_history(128, &x, &y, &w, &h, &w0, &w1, &seen), 0);
}

TEST(GpuDiag, DrawAreaAndBanks)
{
    fresh_gpu();
    // Area corners hold x in the low ten bits and y above them; the offset uses eleven bits for
    // each. All six values differ, so swapped fields would show.
    gp0({0xE3000000u | (5u << 10) | 7u, 0xE4000000u | (9u << 10) | 11u, 0xE5000000u | (3u << 11) | 2u});
    GpuDrawArea a;
    gpu_get_draw_area(&a);
    EXPECT_EQ(a.left, 7);
    EXPECT_EQ(a.top, 5);
    EXPECT_EQ(a.right, 11);
    EXPECT_EQ(a.bottom, 9);
    EXPECT_EQ(a.offset_x, 2);
    EXPECT_EQ(a.offset_y, 3);
    EXPECT_FALSE(psx_mod_texture_banks_supported());
}

// Arming lasts for one quad: the second, identical quad must leave the result at 1.
TEST(GpuDiag, ShadedQuadCapture)
{
    fresh_gpu();
    gp0({0xE3000000u, 0xE4000000u | (511u << 10) | 1023u});
    gpu_arm_shaded_quad_capture();
    // Colour and vertex words alternate. The vertices are (0,0), (4,0), (0,4), (4,4) with colours
    // 1 to 4.
    gp0({0x38000001u, 0u, 0x2u, 4u, 0x3u, 4u << 16, 0x4u, (4u << 16) | 4u});
    const GpuShadedQuadCapture *cap = nullptr;
    ASSERT_EQ(gpu_get_shaded_quad_capture(&cap), 1);
    EXPECT_EQ(cap[0].xs[1], 4);
    EXPECT_EQ(cap[0].ys[2], 4);
    EXPECT_EQ(cap[0].colours[3], 4);
    gp0({0x38000001u, 0u, 0x2u, 4u, 0x3u, 4u << 16, 0x4u, (4u << 16) | 4u});
    EXPECT_EQ(gpu_get_shaded_quad_capture(&cap), 1) << "disarmed";
}

TEST(GrSwitch, ChoiceAndFallbackMessages)
{
    testing::internal::CaptureStdout();
    gr_set_backend(2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(gr_backend(), 0);
    EXPECT_NE(out.find("velmorath: renderer = vulkan requested but unavailable"), std::string::npos) << out;
    // Without an OpenGL renderer above the GPU the choice falls back; with one, its table is taken.
    testing::internal::CaptureStdout();
    gr_set_backend(1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("velmorath: renderer = opengl requested but unavailable"), std::string::npos) << out;
    EXPECT_EQ(gr_backend(), 0);
    // Static storage lets the captureless lambda name the table, and keeps it valid while it is
    // the selected backend.
    static GpuRenderBackend gl_stand_in = SW_BACKEND;
    gl_stand_in.name = "opengl";
    GpuUpperHooks hooks{};
    hooks.gl_backend = [] { return &gl_stand_in; };
    gpu_set_upper_hooks(&hooks);
    testing::internal::CaptureStdout();
    gr_set_backend(1);
    out = testing::internal::GetCapturedStdout();
    // The hooks are removed before the checks, so gr_backend() staying 1 shows that the choice
    // does not depend on them afterwards.
    gpu_set_upper_hooks(nullptr);
    EXPECT_NE(out.find("velmorath: renderer = opengl (opengl)"), std::string::npos) << out;
    EXPECT_EQ(gr_backend(), 1);
    gr_set_backend(0);
    EXPECT_EQ(gr_backend(), 0);
    testing::internal::CaptureStdout();
    gr_set_backend(7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(gr_current(), &SW_BACKEND);
    EXPECT_TRUE(gr_wide_supported());
    EXPECT_STREQ(gr_current()->name, "software");
}

TEST(SwStorage, FillsCopiesAndTransfersWrap)
{
    gr_set_backend(0);
    gpu_init();
    // Sixteen columns from 1016 cover 1016 to 1023 and then 0 to 7, so column 8 stays untouched.
    gr_fill_rect(1016, 0, 16, 1, 0x1111);
    EXPECT_EQ(gpu_vram_peek(1016, 0), 0x1111u);
    EXPECT_EQ(gpu_vram_peek(7, 0), 0x1111u);
    EXPECT_EQ(gpu_vram_peek(8, 0), 0u);
    for (int x = 0; x < 16; x++)
        gr_vram_write(x, 5, uint16_t(x + 1));
    // Source columns 0 to 15 overlap target columns 4 to 19. Copying pixel by pixel from the left
    // would reread columns already written and repeat the first four values.
    gr_copy_rect(0, 5, 4, 5, 16, 1);
    for (int x = 0; x < 16; x++)
        EXPECT_EQ(gpu_vram_peek(uint32_t(x + 4), 5), uint32_t(x + 1)) << "column " << x;
    // Rows are copied from the top down, each reading the row just written: 5 to 6, 6 to 7, 7 to
    // 8. Row 8 therefore ends up with row 5's pixels.
    gr_copy_rect(0, 5, 0, 6, 4, 3);
    EXPECT_EQ(gpu_vram_peek(1, 8), 2u) << "downward copy repeats row 5";
    const uint16_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    gr_vram_transfer_in(1020, 9, 8, 1, src);
    EXPECT_EQ(gpu_vram_peek(1023, 9), 4u);
    EXPECT_EQ(gpu_vram_peek(3, 9), 8u);
    uint16_t out[8] = {};
    gr_vram_transfer_out(1020, 9, 8, 1, out);
    EXPECT_EQ(out[7], 8u);
    gr_set_mask_bits(1, 1);
    // gr_vram_write stores the value as given even with the mask bits on. Otherwise column 41
    // would gain bit 15 and the copy below would skip it.
    gr_vram_write(40, 10, 0x8000);
    gr_vram_write(41, 10, 0x0001);
    // Row 9 columns 0 and 1 hold 5 and 6 from the wrapped transfer. Only the 6 lands, as 6 |
    // 0x8000.
    gr_copy_rect(0, 9, 40, 10, 2, 1);
    EXPECT_EQ(gpu_vram_peek(40, 10), 0x8000u) << "mask check keeps the word";
    EXPECT_EQ(gpu_vram_peek(41, 10), 0x8006u) << "row 9 column 1 copied with bit 15 set";
}

} // namespace
