// The VRAM mirror of raw saves on the running sample: with the GPU's dirty-row tracking on, a raw
// save copies only the rows written since the previous one, yet stores exactly what a save that
// reads the whole of VRAM stores; a load keeps the mirror in step; and the verify switch catches a
// VRAM change that was never marked.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/gpu.h"
#include "gpu/gpu_vram_dirty.h"
#include "state_machine.h"

namespace {

// A solid fill of rows y .. y + h - 1 (1,008 pixels wide, the widest a fill takes) through the
// GPU's command port, which marks those rows.
void fill_rows(int y, int h, uint32_t colour)
{
    gpu_write_gp0(0x02000000u | (colour & 0xFFFFFFu));
    gpu_write_gp0(uint32_t(y) << 16);
    gpu_write_gp0(uint32_t(h) << 16 | 0x3F0u);
}

class VramMirror : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(state_power_on(state_scratch_dir("vram_mirror"), err)) << err;
        ASSERT_EQ(guest_machine_run(30), GuestRunEnd::frame_limit);
        gpu_vram_dirty_reset();
        boot_state_vram_mirror_reset();
    }
    void TearDown() override
    {
        unsetenv("PSX_NET_VRAM_DIRTY_VERIFY");
        gpu_vram_dirty_reset();
        boot_state_vram_mirror_reset();
    }
    // The raw blob with VRAM read whole (tracking off for the save), tracking left as it was.
    static std::vector<uint8_t> whole_read_blob()
    {
        const int32_t was = gpu_vram_dirty_tracking();
        gpu_vram_dirty_set_tracking(0);
        std::vector<uint8_t> b = state_raw_blob();
        gpu_vram_dirty_set_tracking(was);
        return b;
    }
};

TEST_F(VramMirror, RawSavesCopyOnlyWrittenRowsAndStoreWhatVramHolds)
{
    gpu_vram_dirty_set_tracking(1);
    const std::vector<uint8_t> first = state_raw_blob();
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 512u);
    EXPECT_EQ(boot_state_last_vram_incremental(), 0) << "the first save fills the mirror";

    fill_rows(300, 10, 0x00336699u);
    const std::vector<uint8_t> second = state_raw_blob();
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 10u);
    EXPECT_EQ(boot_state_last_vram_incremental(), 1);
    EXPECT_NE(second, first);

    const std::vector<uint8_t> third = state_raw_blob();
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 0u) << "nothing written since";
    EXPECT_EQ(third, second);
    EXPECT_EQ(second, whole_read_blob()) << "the mirror holds the fill";
}

TEST_F(VramMirror, LoadKeepsTheMirrorInStep)
{
    gpu_vram_dirty_set_tracking(1);
    const std::vector<uint8_t> saved = state_raw_blob();
    fill_rows(100, 20, 0x00FF0000u);
    state_raw_blob(); // the mirror now holds the fill
    std::string err;
    ASSERT_TRUE(boot_state_load_buffer(saved.data(), saved.size(), memory_get_bios_checksum(), kTestEntry,
                                       &g_guest_machine.cpu, err))
        << err;
    EXPECT_EQ(state_raw_blob(), saved) << "VRAM, mirror and blob are the loaded state's";
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 0u) << "a load leaves no row to copy";
}

TEST_F(VramMirror, VerifyCatchesARowChangedWithoutAMark)
{
    setenv("PSX_NET_VRAM_DIRTY_VERIFY", "1", 1);
    gpu_vram_dirty_reset(); // reads the switch again
    gpu_vram_dirty_set_tracking(1);
    state_raw_blob();
    gpu_get_vram_ptr()[400 * 1024 + 5] ^= 0x7FFF; // behind the tracking's back
    testing::internal::CaptureStderr();
    const std::vector<uint8_t> blob = state_raw_blob();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("velmorath: VRAM dirty VERIFY FAIL dirty_rows=0 incr=1"), std::string::npos) << said;
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 512u);
    EXPECT_EQ(boot_state_last_vram_incremental(), 0);
    EXPECT_EQ(blob, whole_read_blob());
}

} // namespace
