// GP0 packets against the exact renderer call sequence they produce.
#include "gpu_test_support.h"

using namespace gputest;

namespace {

// Packs a vertex word with y in the high half. Each coordinate is cut to eleven bits, so negatives
// travel as two's complement: -5 becomes 0x7FB.
constexpr uint32_t V(int32_t x, int32_t y) { return (uint32_t(y & 0x7FF) << 16) | uint32_t(x & 0x7FF); }

// Opens the drawing area to 1023,511 so that the test shapes are not culled, then empties the log
// so these two commands do not show up in a row's expected calls. Call it after fresh_gpu().
void full_draw_area()
{
    gp0({0xE3000000u, 0xE4000000u | (511u << 10) | 1023u});
    log().clear();
}

// One fixture: words are sent in order and may hold several packets, expected lists the renderer
// calls in order. An empty expected list means that the renderer must not be called at all.
struct Row {
    const char *name;
    std::vector<uint32_t> words;
    std::vector<std::string> expected;
};

// Worked values for the shapes: in the oversize quad, x runs from -1000 to 100, a span of 1100, so
// P0P1P2 is dropped while P2P1P3 is drawn. A terminator in the second vertex place is read as a
// coordinate: 0x555 is 1365, or -683 as a signed eleven-bit number. The culled line ends at x =
// -1, one pixel left of the area, and the one ending at x = 0 is kept.
const std::vector<Row> &rows()
{
    // Worked values for the fields: 24-bit colours have red in the low byte and keep five bits per
    // channel, so 0x0000FF gives 001f. CLUT word 0x7802 means x = 2 * 16 = 32 and y = 0x7802 >> 6
    // = 480. The fill takes x 0x13 down to 16 and width 0x11 up to 32. Offset field 0x400 has only
    // the sign bit set, which is -1024. With offset -3,5 the vertex 10,10 is drawn at 7,15.
    static const std::vector<Row> r = {
        {"flat quad split P0P1P2 then P2P1P3",
         {0x280000FFu, V(0, 0), V(10, 0), V(0, 10), V(10, 10)},
         {"semi 0 0", "perspective 0", "precise 0", "flat_tri 0,0 10,0 0,10 001f", "perspective 0", "precise 0",
          "flat_tri 0,10 10,0 10,10 001f"}},
        {"semi-transparent axis-aligned quad is one rectangle",
         {0x2A0000FFu, V(0, 0), V(10, 0), V(0, 10), V(10, 10)},
         {"semi 1 0", "flat_rect 0,0 10x10 001f"}},
        {"oversize first half drops only that half",
         {0x280000FFu, V(-1000, 0), V(100, 0), V(100, 10), V(110, 10)},
         {"semi 0 0", "perspective 0", "precise 0", "flat_tri 100,10 100,0 110,10 001f"}},
        {"textured triangle takes its page before drawing",
         {0x24808080u, V(0, 0), 0x78020000u, V(16, 0), 0x01A50010u, V(0, 16), 0x00001000u},
         {"modulation 128 128 128 0", "semi 0 1", "perspective 0", "precise 0", "perspective 0",
          "tex_tri 0,0,0,0 16,0,16,0 0,16,0,16 clut 32,480 page 1a5"}},
        {"gouraud triangle carries 15-bit colours",
         {0x300000FFu, V(0, 0), 0x0000FF00u, V(8, 0), 0x00FF0000u, V(0, 8)},
         {"semi 0 0", "perspective 0", "precise 0", "gouraud_tri 0,0,001f 8,0,03e0 0,8,7c00"}},
        {"gouraud textured quad keeps 24-bit colours per half",
         {0x3C123456u, V(0, 0), 0x00000000u, 0x00ABCDEFu, V(4, 0), 0x00000004u, 0x00010203u, V(0, 4), 0x00000400u,
          0x00FFFFFFu, V(5, 5), 0x00000505u},
         {"semi 0 0", "perspective 0", "precise 0", "perspective 0",
          "shaded_tex_tri 0,0,0,0,123456 4,0,4,0,abcdef 0,4,0,4,010203 clut 0,0 page 000 raw 0", "perspective 0",
          "precise 0", "perspective 0",
          "shaded_tex_tri 0,4,0,4,010203 4,0,4,0,abcdef 5,5,5,5,ffffff clut 0,0 page 000 raw 0"}},
        {"flat line", {0x42FFFFFFu, V(1, 2), V(30, 40)}, {"semi 1 0", "line 1,2 30,40 7fff"}},
        {"line left of the drawing area is culled", {0x40FFFFFFu, V(-5, 0), V(-1, 0)}, {}},
        {"line touching the drawing area is drawn", {0x40FFFFFFu, V(-5, 0), V(0, 0)},
         {"semi 0 0", "line -5,0 0,0 7fff"}},
        {"gouraud line", {0x500000FFu, V(0, 0), 0x0000FF00u, V(5, 5)}, {"semi 0 0", "shaded_line 0,0,001f 5,5,03e0"}},
        {"flat polyline ends at terminator after two vertices",
         {0x480000FFu, V(-600, -600), V(-500, -500), 0x55555555u, 0xE6000000u},
         {"semi 0 0", "line -600,-600 -500,-500 001f", "mask 0 0"}},
        {"terminator in second vertex place is a vertex",
         {0x480000FFu, V(-600, -600), 0x55555555u, V(-500, -500), 0x55555555u, 0xE6000000u},
         {"semi 0 0", "line -600,-600 -683,-683 001f", "line -683,-683 -500,-500 001f", "mask 0 0"}},
        {"shaded polyline ends only in a colour place",
         {0x580000FFu, V(0, 0), 0x0000FF00u, V(10, 0), 0x00FF0000u, V(10, 10), 0x55555555u, 0xE6000000u},
         {"semi 0 0", "shaded_line 0,0,001f 10,0,03e0", "shaded_line 10,0,03e0 10,10,7c00", "mask 0 0"}},
        {"variable rectangle clamps to 1023 x 511",
         {0x60000000u, V(0, 0), (511u << 16) | 1024u}, {"semi 0 0", "flat_rect 0,0 1023x511 0000"}},
        {"textured variable rectangle of width field 1024 is dropped",
         {0x64808080u, V(0, 0), 0x00000000u, (511u << 16) | 1024u}, {}},
        {"dot", {0x6800001Fu, V(3, 4)}, {"semi 0 0", "flat_rect 3,4 1x1 0003"}},
        {"16x16 tile", {0x7A0000FFu, V(3, 4)}, {"semi 1 0", "flat_rect 3,4 16x16 001f"}},
        {"8x8 sprite", {0x75808080u, V(3, 4), 0x78021020u},
         {"modulation 128 128 128 1", "semi 0 0", "tex_rect 3,4 8x8 uv 32,16 clut 32,480 page 000"}},
        {"fill aligns x down and width up to 16", {0x020000FFu, (5u << 16) | 0x13u, (2u << 16) | 0x11u},
         {"fill 16 5 32 2 001f"}},
        {"fill width 0x3FF is 1024", {0x02000000u, 0u, (1u << 16) | 0x3FFu}, {"fill 0 0 1024 1 0000"}},
        {"copy of size 0 is 1024 x 512", {0x80000000u, 0u, 0u, 0u}, {"copy 0 0 0 0 1024 512"}},
        {"E1 dither", {0xE1000200u}, {"dither 1"}},
        {"E2 texture window", {0xE2FFFFFFu}, {"texture_window fffff"}},
        {"E3 top field has ten bits", {0xE30FFFFFu}, {"draw_area 1023 1023 1023 511"}},
        {"E5 offset -1024", {0xE5000400u}, {"draw_offset -1024 0"}},
        {"E6 mask bits", {0xE6000003u}, {"mask 1 1"}},
        {"exact sprite quad is a textured rectangle",
         {0x2C808080u, V(0, 0), 0x00000000u, V(16, 0), 0x00000010u, V(0, 16), 0x00001000u, V(16, 16), 0x00001010u},
         {"modulation 128 128 128 0", "semi 0 0", "tex_rect 0,0 16x16 uv 0,0 clut 0,0 page 000"}},
        {"2x2 sprite with a 4-texel span is scaled",
         {0x2C808080u, V(0, 0), 0x00000000u, V(2, 0), 0x00000004u, V(0, 2), 0x00000400u, V(2, 2), 0x00000404u},
         {"modulation 128 128 128 0", "semi 0 0", "tex_rect_scaled 0,0 2x2 uv 0,0-4,4 clut 0,0 page 000"}},
        {"drawing offset is added to every vertex",
         {0xE5000000u | (uint32_t(5 & 0x7FF) << 11) | uint32_t(-3 & 0x7FF), 0x200000FFu, V(10, 10), V(20, 10),
          V(10, 20)},
         {"draw_offset -3 5", "semi 0 0", "perspective 0", "precise 0", "flat_tri 7,15 17,15 7,25 001f"}},
    };
    return r;
}

TEST(GpuGp0, FixturePacketsGiveExactRendererCalls)
{
    for (const Row &row : rows()) {
        // Every row starts from a fresh GPU, so a mask, offset or page set by one row cannot reach
        // the next.
        fresh_gpu();
        full_draw_area();
        for (uint32_t w : row.words)
            gpu_write_gp0(w);
        // Comparing the joined logs checks order and number as well as content, so one extra
        // renderer call fails the row.
        EXPECT_EQ(joined(log()), joined(row.expected)) << "row: " << row.name;
    }
}

// The page is the high half of the second texture coordinate word, here 0x01A5, and it must show
// in the low nine bits of GPUSTAT.
TEST(GpuGp0, TexturedTrianglePageReachesGpustat)
{
    fresh_gpu();
    full_draw_area();
    gp0({0x24808080u, V(0, 0), 0x78020000u, V(16, 0), 0x01A50010u, V(0, 16), 0x00001000u});
    EXPECT_EQ(gpu_read_gpustat() & 0x1FFu, 0x1A5u);
}

// The triangle spans 1100 pixels in x and is dropped without a single renderer call, yet its page
// 0x025 is stored. The page therefore has to be taken whether or not the triangle is drawn.
TEST(GpuGp0, RejectedTriangleStillSetsPage)
{
    fresh_gpu();
    full_draw_area();
    gp0({0x24808080u, V(-1000, 0), 0, V(100, 0), 0x00250000u, V(0, 16), 0});
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(gpu_read_gpustat() & 0x1FFu, 0x025u);
}

// Counts include the command word. Polylines give -1, since their terminator sets the length, and
// 0xF0 and 0xFE give 0. For 0xA0 the 3 covers the header only; pixel words follow it. 0x1F has a
// length of 1 although executing it stops the program.
TEST(GpuGp0, WordCountTable)
{
    struct {
        uint8_t op;
        int32_t n;
    } cases[] = {{0x00, 1}, {0x02, 3}, {0x1F, 1}, {0x20, 4}, {0x24, 7}, {0x28, 5}, {0x2C, 9}, {0x30, 6},
                 {0x34, 9}, {0x38, 8}, {0x3C, 12}, {0x40, 3}, {0x48, -1}, {0x50, 4}, {0x58, -1}, {0x60, 3},
                 {0x64, 4}, {0x68, 2}, {0x6C, 3}, {0x70, 2}, {0x74, 3}, {0x78, 2}, {0x7C, 3}, {0x80, 4},
                 {0x9F, 4}, {0xA0, 3}, {0xDF, 3}, {0xE0, 1}, {0xEF, 1}, {0xF0, 0}, {0xFE, 0}, {0xFF, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(gpu_gp0_command_word_count(c.op), c.n) << "opcode " << int(c.op);
}

TEST(GpuGp0, DrawAreaAndOffsetReadBackThroughGp1Info)
{
    fresh_gpu();
    // Both offsets are -1, so all 22 bits are ones and the info read returns 0x003FFFFF.
    gp0({0xE5000000u | (uint32_t(-1 & 0x7FF) << 11) | uint32_t(-1 & 0x7FF)});
    gpu_write_gp1(0x10000005u);
    EXPECT_EQ(gpu_read_gpuread(), 0x003FFFFFu);
    // The latch still holds the offset from the read above, which is what makes an untouched latch
    // visible here.
    gpu_write_gp1(0x10000006u);
    EXPECT_EQ(gpu_read_gpuread(), 0x003FFFFFu) << "info 6 keeps the latch";
    gp0({0xE3000000u | (7u << 10) | 5u, 0xE4000000u | (200u << 10) | 300u, 0xE2012345u});
    gpu_write_gp1(0x10000003u);
    EXPECT_EQ(gpu_read_gpuread(), (7u << 10) | 5u);
    gpu_write_gp1(0x10000004u);
    EXPECT_EQ(gpu_read_gpuread(), (200u << 10) | 300u);
    gpu_write_gp1(0x10000002u);
    EXPECT_EQ(gpu_read_gpuread(), 0x12345u);
    gpu_write_gp1(0x10000007u);
    EXPECT_EQ(gpu_read_gpuread(), 2u);
}

// Only differences are checked, since the counters may already hold counts from earlier tests.
TEST(GpuGp0, ClassCountersAndPolylineCount)
{
    fresh_gpu();
    uint64_t nop0, fill0, draw0, env0, copy0;
    gpu_get_gp0_stats(&nop0, &fill0, &draw0, &env0, &copy0);
    const uint64_t words0 = gpu_get_gp0_count();
    // The words add up as nop 1, fill 3, E1 1, copy 4, polyline 4 with its terminator, and 0x03 1:
    // 14 in all. The polyline counts as one draw despite its two vertices, and 0x03 raises none of
    // the five class counters.
    gp0({0x00000000u, 0x02000000u, 0, 0, 0xE1000000u, 0x80000000u, 0, 0, 0, 0x48000000u, V(0, 0), V(1, 1),
         0x55555555u, 0x03000000u});
    uint64_t nop, fill, draw, env, copy;
    gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
    EXPECT_EQ(nop - nop0, 1u);
    EXPECT_EQ(fill - fill0, 1u);
    EXPECT_EQ(env - env0, 1u);
    EXPECT_EQ(copy - copy0, 1u);
    EXPECT_EQ(draw - draw0, 1u);
    EXPECT_EQ(gpu_get_gp0_count() - words0, 14u);
}

TEST(GpuGp0Death, UnknownCommandStopsWithMessage)
{
    // EXPECT_EXIT runs the block in a child process, so the exit does not end the test program.
    // The pattern is a regular expression matched against stderr, hence the escaped parentheses.
    EXPECT_EXIT(
        {
            fresh_gpu();
            gpu_write_gp0(0xF1234567u);
        },
        testing::ExitedWithCode(1), "GPU GP0 unknown command 0xF1 \\(word 0xF1234567\\)");
}

// Unlike 0xF1, this opcode has an entry of one word in the length table, and it gets a message of
// its own.
TEST(GpuGp0Death, UnimplementedCommandStopsWithMessage)
{
    EXPECT_EXIT(
        {
            fresh_gpu();
            gpu_write_gp0(0x1F000001u);
        },
        testing::ExitedWithCode(1), "GPU GP0 unimplemented command 0x1F \\(word 0x1F000001\\)");
}

TEST(GpuGp0Death, UnknownGp1StopsWithMessage)
{
    EXPECT_EXIT(
        {
            fresh_gpu();
            gpu_write_gp1(0x09000000u);
        },
        testing::ExitedWithCode(1), "GPU GP1 unknown command 0x09 \\(word 0x09000000\\)");
    // The top two bits of a GP1 command are ignored, so 0xE0 is reported as 0x20 while the message
    // still shows the whole word.
    EXPECT_EXIT(
        {
            fresh_gpu();
            gpu_write_gp1(0xE0000001u);
        },
        testing::ExitedWithCode(1), "GPU GP1 unknown command 0x20 \\(word 0xE0000001\\)");
}

} // namespace
