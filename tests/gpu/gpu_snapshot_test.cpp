// The 288-byte GPU snapshot: round trip, refusal of wrong sizes and out-of-range fields, the
// present word, the co-simulation text, the render-pass checkpoint and the state hash.
#include <cstring>

#include "gpu_test_support.h"

using namespace gputest;

namespace {

// Checks that the GPU's serialised state can be read back and that a bad image is refused whole.
// Most cases build a state through GP0 and GP1 writes, copy it into a byte vector, change bytes at
// fixed offsets and hand the result to gpu_snapshot_read, then take a second snapshot to see what
// the GPU now holds. The GPU and the renderer log are global, so each case begins with fresh_gpu
// or busy_state, and fresh_gpu also empties the log. The last cases put the same state through the
// text dump, the pass checkpoint and the hash.
std::vector<uint8_t> snapshot()
{
    std::vector<uint8_t> b(gpu_snapshot_bytes());
    gpu_snapshot_write(b.data());
    return b;
}

void put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    // The bound check also keeps GCC 12 -O3 from a false -Wstringop-overflow on the stores.
    if (off + 4 > b.size()) {
        // ADD_FAILURE does not end the test, so the return is what keeps the stores inside the
        // vector; the caller goes on with unchanged bytes.
        ADD_FAILURE() << "put32 past the snapshot at " << off;
        return;
    }
    for (int i = 0; i < 4; i++)
        b[off + i] = uint8_t(v >> (8 * i));
}

// Little-endian like put32, but with no bound check: off + 1 must lie inside the vector.
void put16(std::vector<uint8_t> &b, size_t off, uint16_t v)
{
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}

uint32_t get32(const std::vector<uint8_t> &b, size_t off)
{
    uint32_t v = 0;
    // Each byte is widened to uint32_t before the shift; as a promoted int, a byte of 0x80 or more
    // shifted by 24 would reach the sign bit.
    for (int i = 0; i < 4; i++)
        v |= uint32_t(b[off + i]) << (8 * i);
    return v;
}

// A busy state: negative offset, PAL 24-bit display, an open upload.
void busy_state()
{
    fresh_gpu();
    // Offsets are 11-bit two's complement fields: -7 becomes 0x7F9 and -2 becomes 0x7FE. Bit 9 of
    // the E1 word turns dithering on.
    gp0({0xE1000234u, 0xE2012345u, 0xE3000000u | (5u << 10) | 7u, 0xE4000000u | (200u << 10) | 300u,
         0xE5000000u | (uint32_t(-2 & 0x7FF) << 11) | uint32_t(-7 & 0x7FF), 0xE6000001u});
    gpu_write_gp1(0x08000018u);
    gpu_write_gp1(0x05000000u | (16u << 10) | 64u);
    gpu_write_gp1(0x04000002u);
    // Upload of 5 x 4 pixels to (2, 3): 20 pixels, so 10 data words. The one word sent fills (2,
    // 3) and (3, 3) and leaves 9 to come; several tests below depend on these numbers.
    gp0({0xA0000000u, (3u << 16) | 2u, (4u << 16) | 5u, 0x12345678u});
}

TEST(GpuSnapshot, SizeIs288)
{
    fresh_gpu();
    EXPECT_EQ(gpu_snapshot_bytes(), 288u);
    EXPECT_EQ(gpu_cosim_snapshot_bytes(), 288u);
}

TEST(GpuSnapshot, RoundTripRestoresEveryField)
{
    busy_state();
    const std::vector<uint8_t> saved = snapshot();
    EXPECT_EQ(get32(saved, 64), 0xFFFFFFF9u) << "draw_offset_x -7";
    EXPECT_EQ(get32(saved, 140), 2u) << "gp0_state: upload open";
    const uint32_t stat = gpu_read_gpustat();
    // Wipes the state and the log, so what is compared next can only come from the saved image.
    fresh_gpu();
    ASSERT_EQ(gpu_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
    EXPECT_EQ(snapshot(), saved);
    EXPECT_EQ(gpu_read_gpustat(), stat);
    EXPECT_EQ(joined(log()), "draw_area 7 5 300 200\ndither 1\nupload_open 1\n") << "renderer told the upload is open";
    // The first word covered x 2 and 3 of row 3, so the low half of this one lands at x 4.
    gp0({0x9ABCDEF0u});
    EXPECT_EQ(gpu_vram_peek(4, 3), 0xDEF0u) << "the restored upload continues where it stopped";
}

TEST(GpuSnapshot, WrongSizesAreRefusedWithoutChange)
{
    busy_state();
    const std::vector<uint8_t> saved = snapshot();
    fresh_gpu();
    const std::vector<uint8_t> clean = snapshot();
    for (uint32_t size : {287u, 289u, 0u}) {
        std::vector<uint8_t> b = saved;
        // Grows the vector for 289 so the pointer covers the size claimed, and never shrinks it
        // for 287 or 0; only the size argument is wrong.
        b.resize(size > b.size() ? size : b.size());
        EXPECT_EQ(gpu_snapshot_read(b.data(), size), 0) << "size " << size;
        EXPECT_EQ(snapshot(), clean) << "size " << size;
    }
    EXPECT_EQ(gpu_snapshot_read(nullptr, 288), 0);
}

TEST(GpuSnapshot, OutOfRangeFieldsAreRefusedWithoutChange)
{
    busy_state();
    const std::vector<uint8_t> good = snapshot();
    // One field made invalid in an otherwise good busy image. The upload rows rest on the open 5 x
    // 4 transfer: column 5 equals the width, and 11 remaining words exceed the 10 it has in all.
    // The width member is the field's size in bytes; a 4-byte store at 248 would also overwrite
    // the height at 250.
    struct Row {
        const char *name;
        size_t offset;
        uint32_t value;
        int width;
    } rows[] = {
        {"texpage_x 16", 0, 16, 4},
        {"hres1 index 4", 72, 4, 4},
        {"hres2 2", 76, 2, 4},
        {"video_mode 2", 84, 2, 4},
        {"draw_area_left 1024", 48, 1024, 4},
        {"draw_offset_x 1024", 64, 1024, 4},
        {"dma_direction 4", 104, 4, 4},
        {"display_area_y 512", 116, 512, 4},
        {"gp0_state 5", 140, 5, 4},
        {"gp0_words_needed 17", 212, 17, 4},
        {"gp0_words_collected beyond needed", 208, 13, 4},
        {"polyline_has_prev 4", 240, 4, 4},
        {"polyline_color bit 15", 224, 0x8000, 2},
        {"vram_write_w 0 with upload open", 248, 0, 2},
        {"vram_write_w 1025", 248, 1025, 2},
        {"vram_write_h 513", 250, 513, 2},
        {"vram_write_col at width", 252, 5, 2},
        {"vram_write_remaining 0 with upload open", 256, 0, 4},
        {"vram_write_remaining beyond size", 256, 11, 4},
        {"vram_read_w 1025", 268, 1025, 2},
        {"24-bit upload edge 1025", 276, 1025, 4},
        {"present hold 4", 280, 0x204, 4},
        {"present word high bits", 280, 0x400, 4},
    };
    // The GPU must hold something other than the image under test, or a partial load would not
    // show in the comparison.
    fresh_gpu();
    const std::vector<uint8_t> clean = snapshot();
    for (const Row &r : rows) {
        std::vector<uint8_t> b = good;
        if (r.width == 2)
            put16(b, r.offset, uint16_t(r.value));
        else
            put32(b, r.offset, r.value);
        EXPECT_EQ(gpu_snapshot_read(b.data(), 288), 0) << "row: " << r.name;
        EXPECT_EQ(snapshot(), clean) << "row: " << r.name;
    }
    // An idle GPU may hold any stale upload rectangle within VRAM, and an open readback needs a size.
    std::vector<uint8_t> idle = clean;
    put32(idle, 260, 1);
    EXPECT_EQ(gpu_snapshot_read(idle.data(), 288), 0) << "readback open with size 0";
    // The same vector keeps its open-readback flag; giving it a size of 2 x 1 is all that makes it
    // acceptable.
    put16(idle, 268, 2);
    put16(idle, 270, 1);
    EXPECT_EQ(gpu_snapshot_read(idle.data(), 288), 1);
}

// A snapshot taken while a command collects its parameters names the command in its buffer; the
// command table's word count for that byte must equal the words the state still waits for.
TEST(GpuSnapshot, PendingCommandMustMatchTheWordsNeeded)
{
    fresh_gpu();
    gp0({0x20123456u, 0x00100010u}); // flat triangle: 4 words, 2 collected
    const std::vector<uint8_t> good = snapshot();
    ASSERT_EQ(get32(good, 140), 1u) << "collecting parameters";
    ASSERT_EQ(get32(good, 212), 4u);
    size_t cmd = 0;
    // Finds the command by value in 4-byte steps, so the test does not fix the buffer's offset.
    // Without a match cmd ends at 288 and the assertion below stops the test.
    while (cmd + 4 <= good.size() && get32(good, cmd) != 0x20123456u)
        cmd += 4;
    ASSERT_LT(cmd + 4, good.size()) << "the pending command word is in the snapshot";
    fresh_gpu();
    const std::vector<uint8_t> clean = snapshot();
    // 0x28 is a five-word quad and 0x60 a three-word rectangle, while the state waits for 4 words.
    for (uint32_t op : {0x1Fu, 0xF0u, 0x00u, 0x28u, 0x60u}) {
        std::vector<uint8_t> b = good;
        put32(b, cmd, (op << 24) | 0x123456u);
        EXPECT_EQ(gpu_snapshot_read(b.data(), 288), 0) << "command 0x" << std::hex << op;
        EXPECT_EQ(snapshot(), clean) << "command 0x" << std::hex << op;
    }
    // Another 4-word command is a state the live machine can be in; it goes on collecting.
    std::vector<uint8_t> other = good;
    put32(other, cmd, 0x22123456u);
    ASSERT_EQ(gpu_snapshot_read(other.data(), 288), 1);
    // Two words were collected before the snapshot, so these two reach 4 and complete the command.
    gp0({0x00100020u, 0x00200010u});
    EXPECT_EQ(get32(snapshot(), 140), 0u) << "the command ran and the input machine is idle again";
}

// Bit 9 is set in whatever is read back: 0x000 returns as 0x200, while 0x200 and 0x300 return
// unchanged. 0x002 also gains bit 8 and returns as 0x302.
TEST(GpuSnapshot, PresentWordForms)
{
    fresh_gpu();
    struct {
        uint32_t word;
        uint32_t stored;
    } rows[] = {{0x002u, 0x202u}, {0x200u, 0x200u}, {0x300u, 0x300u}, {0x000u, 0x200u}};
    for (const auto &r : rows) {
        std::vector<uint8_t> b = snapshot();
        put32(b, 280, r.word);
        ASSERT_EQ(gpu_snapshot_read(b.data(), 288), 1) << std::hex << r.word;
        EXPECT_EQ(get32(snapshot(), 280), r.stored | (r.word == 0x002u ? 0x100u : 0)) << std::hex << r.word;
    }
}

TEST(GpuSnapshot, CosimDump)
{
    fresh_gpu();
    char tiny[2] = {'x', 'x'};
    // Room for one character and the terminator. The text starts with a space, and the x filling
    // would show if the terminator were not written.
    gpu_cosim_dump(tiny, 2);
    EXPECT_STREQ(tiny, " ");
    char big[4096];
    gpu_cosim_dump(big, sizeof big);
    const std::string text = big;
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(" texpage_x 0 texpage_y 0 ", 0), 0u) << text;
    EXPECT_NE(text.find(" gp0_cmd_buf15 00000000 gp0_words_collected 0"), std::string::npos);
    // The values are hexadecimal: 200 is 512.
    EXPECT_NE(text.find(" h_display_x1 200 "), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 17), " vram_read_row 0\n");
    gp0({0xE5000000u | (uint32_t(-1 & 0x7FF) << 11) | uint32_t(-1 & 0x7FF)});
    gpu_cosim_dump(big, sizeof big);
    EXPECT_NE(std::string(big).find(" draw_offset_x ffffffff draw_offset_y ffffffff "), std::string::npos);
    EXPECT_EQ(std::string(big).find("d24"), std::string::npos);
}

TEST(GpuSnapshot, PassCheckpointRestoresOnce)
{
    busy_state();
    const std::vector<uint8_t> before = snapshot();
    const uint64_t hash = gpu_pass_state_hash();
    ASSERT_EQ(gpu_pass_checkpoint_save(), 1);
    // The upload from busy_state still wants 9 words, so all three go in as pixel data, the E5 and
    // E1 words included. The state changes through the upload's progress and the display mode.
    gp0({0x11111111u, 0xE5000000u, 0xE1000000u});
    gpu_write_gp1(0x08000000u);
    EXPECT_NE(snapshot(), before);
    // Leaves only the restore's own renderer calls for the comparison below.
    log().clear();
    gpu_pass_checkpoint_restore();
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(gpu_pass_state_hash(), hash);
    // Unlike gpu_snapshot_read, the restore also sends the texture window, offset and mask again,
    // and it sends no upload_open.
    EXPECT_EQ(joined(log()), "texture_window 12345\ndraw_area 7 5 300 200\ndraw_offset -7 -2\nmask 1 0\ndither 1\n");
    gp0({0xE5000000u});
    log().clear();
    gpu_pass_checkpoint_restore();
    EXPECT_TRUE(log().empty()) << "a checkpoint is restored at most once";
}

TEST(GpuSnapshot, StateHashSeesPollCount)
{
    fresh_gpu();
    const uint64_t h0 = gpu_pass_state_hash();
    EXPECT_NE(h0, 0u);
    // A status read is the only step between the two hashes, so reading GPUSTAT itself alters
    // state that the hash covers.
    gpu_read_gpustat();
    EXPECT_NE(gpu_pass_state_hash(), h0);
}

} // namespace
