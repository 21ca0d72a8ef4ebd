// Dirty-RAM tracking and the text guard: region rules, marking, bitmap save/restore, baseline
// compares, function range checks, blessing.
#include "runtime/core/dirty_ram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "interp_test_support.h"

namespace {

// Checks which RAM addresses count as dirty, and when game text may still run natively because it
// equals a registered baseline. The guard tests share one order: fill RAM, register the same bytes
// as the baseline, store through the bus, then ask whether native code is allowed. Dirty state,
// switches and counters are global, so the fixture resets them around each test, and the exact
// counts below rely on that.
class DirtyRam : public ::testing::Test {
protected:
    CPUState cpu{};
    void SetUp() override { interp_test_reset(cpu); }
    void TearDown() override
    {
        unsetenv("PSX_SHELLWIN_INTERP");
        unsetenv("PSX_FORCE_INTERP");
        dirty_ram_reset_switches();
    }
};

TEST_F(DirtyRam, RegionRules)
{
    // One bit covers a 4 KiB page, so these 4 bytes mark 0x1000-0x1FFF and leave the page at
    // 0x2000 clear.
    dirty_ram_mark_executable_range(0x1000, 4);
    // With the text starting at 0x28000, 0x20000 falls in the gap above 64 KiB and 0x30000 falls
    // inside the text.
    g_text_image_lo = 0x28000;
    struct Row {
        uint32_t address;
        int dirty;
    };
    const Row rows[] = {
        {0x80098000u, 1}, // at the overlay floor
        {0x80020000u, 1}, // between 64 KiB and the text start
        {0x80001000u, 1}, // its bit
        {0x80002000u, 0}, // its bit clear
        {0x80030000u, 0}, // clean game text
        {0x80800000u, 0}, // past the 8 MiB window: not RAM
    };
    for (const Row &row : rows)
        EXPECT_EQ(dirty_ram_is_dirty(row.address), row.dirty) << std::hex << row.address;
}

TEST_F(DirtyRam, ShellWindowSwitch)
{
    setenv("PSX_SHELLWIN_INTERP", "1", 1);
    // The switches must be read again after the environment changes; TearDown does the same after
    // unsetting them.
    dirty_ram_reset_switches();
    EXPECT_EQ(dirty_ram_is_dirty(0x80030000u), 1);
    EXPECT_EQ(dirty_ram_is_dirty(0x8005B000u), 0);
}

TEST_F(DirtyRam, KernelStoresMarkPagesAndBumpTheGeneration)
{
    const uint32_t gen = g_dirty_ram_code_gen;
    psx_write_word(0x80000400u, 1);
    EXPECT_EQ(dirty_ram_is_dirty(0x400), 1);
    // The generation moves only when a clean page turns dirty. 0x400 and 0x404 share page 0, so
    // the second store leaves it alone.
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    psx_write_word(0x80000404u, 1); // page already dirty
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    psx_write_word(0x80040000u, 1); // stores above 64 KiB never set dirty bits
    EXPECT_EQ(dirty_ram_is_dirty(0x40000), 0);
}

TEST_F(DirtyRam, BitmapWordsSaveAndRestore)
{
    // 16 words of 32 bits, at 4 KiB a bit, cover 2 MiB. An index past the end reads as 0.
    EXPECT_EQ(dirty_ram_get_bitmap_word_count(), 16u);
    EXPECT_EQ(dirty_ram_get_bitmap_word(64), 0u);
    std::vector<uint32_t> words(64, 0xFFFFFFFFu);
    dirty_ram_set_bitmap_words(words.data(), 64);
    EXPECT_EQ(dirty_ram_get_bitmap_word(15), 0xFFFFFFFFu);
    EXPECT_EQ(dirty_ram_get_bitmap_word(16), 0u) << "only 16 words in 2 MiB mode";
    EXPECT_EQ(dirty_ram_get_bitmap(), 0xFFFFFFFFu);
}

TEST_F(DirtyRam, ClearImageBaselineCleansTheTextPages)
{
    // 0x10000 + 0x88000 = 0x98000, so the marks run from 64 KiB up to the overlay floor, and
    // 0x97FFF is the last byte marked.
    dirty_ram_mark_executable_range(0x10000, 0x88000);
    dirty_ram_clear_image_baseline();
    EXPECT_EQ(dirty_ram_is_dirty(0x10000), 0);
    EXPECT_EQ(dirty_ram_is_dirty(0x97FFF), 0);
}

TEST_F(DirtyRam, TextGuardComparesWithTheBaseline)
{
    std::vector<uint8_t> text(0x2000, 0x11);
    std::memcpy(memory_get_ram_ptr() + 0x20000, text.data(), text.size());
    dirty_ram_register_text_image(0x80020000u, text.data(), uint32_t(text.size()));
    ASSERT_EQ(dirty_ram_text_image_registered(), 1);
    EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 1);

    psx_write_word(0x80020010u, 0x22222222u); // differs: page modified
    // Word 1 holds pages 32 to 63, which is 0x20000-0x3FFFF.
    EXPECT_NE(dirty_ram_text_modified_bitmap_word(1), 0u);
    EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 0);
    EXPECT_EQ(dirty_ram_text_diverged_pages(), 1u);
    EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 0) << "a diverged page stays refused";
    // Each refused query counts, so two queries give 2, while the diverged page itself is counted
    // once.
    EXPECT_EQ(dirty_ram_text_native_blocked(), 2u);

    // Storing the baseline value back: still modified, but RAM equals the baseline again.
    psx_write_word(0x80021010u, 0x22222222u);
    // This uses the second page, which is not queried while it differs. The modified mark alone
    // does not refuse native code; the comparison with the baseline decides.
    psx_write_word(0x80021010u, 0x11111111u);
    EXPECT_EQ(dirty_ram_text_native_ok(0x21000), 1);
}

TEST_F(DirtyRam, FunctionRangeChecks)
{
    std::vector<uint8_t> text(0x1000, 0x33);
    std::memcpy(memory_get_ram_ptr() + 0x20000, text.data(), text.size());
    // Ranges are pairs of address and length, and the second argument of the check counts pairs,
    // not words.
    const uint32_t ok[] = {0x80020000u, 0x100};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(ok, 1), 0) << "no baseline";
    dirty_ram_register_text_image(0x80020000u, text.data(), uint32_t(text.size()));
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(ok, 1), 1);
    const uint32_t empty[] = {0x80020000u, 0};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(empty, 1), 0);
    // The count is 1 after two refusals: the one for the missing baseline is not counted as
    // blocked.
    EXPECT_EQ(dirty_ram_text_native_blocked(), 1u) << "a zero-length range is a blocked refusal";
    // 0x20F00 + 0x200 = 0x21100, which runs past the baseline's end at 0x21000.
    const uint32_t outside[] = {0x80020F00u, 0x200};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(outside, 1), 0);

    psx_write_byte(0x80020040u, 0x44);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(ok, 1), 0);
    uint64_t count = 0;
    DirtyRamTextMismatch last{};
    dirty_ram_text_exact_mismatch_stats(&count, &last);
    // Only the byte difference is recorded here; the three earlier refusals are not mismatches.
    // The address reported is physical.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(last.mismatch, 0x20040u);
    EXPECT_EQ(last.live, 0x44u);
    EXPECT_EQ(last.ref, 0x33u);
}

TEST_F(DirtyRam, BlessingUpdatesTheBaseline)
{
    std::vector<uint8_t> text(0x1000, 0x55);
    std::memcpy(memory_get_ram_ptr() + 0x20000, text.data(), text.size());
    dirty_ram_register_text_image(0x80020000u, text.data(), uint32_t(text.size()));
    psx_write_byte(0x80020008u, 0x66);
    EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 0);
    // 0x20000 >> 12 = 32, so the page is bit 0 of word 1.
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 1u);
    const uint8_t same[4] = {0x55, 0x55, 0x55, 0x55};
    dirty_ram_text_bless(0x80020000u, same, 4); // equal bytes change nothing
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 1u);
    const uint8_t patch[1] = {0x66};
    // RAM already holds 0x66 at this address. Taking that byte into the baseline makes both sides
    // equal, which lifts the divergence.
    dirty_ram_text_bless(0x80020008u, patch, 1);
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 0u);
    EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 1);
}

TEST_F(DirtyRam, ResyncAfterRestoreRecomputesModifiedPages)
{
    std::vector<uint8_t> text(0x2000, 0x77);
    std::memcpy(memory_get_ram_ptr() + 0x20000, text.data(), text.size());
    dirty_ram_register_text_image(0x80020000u, text.data(), uint32_t(text.size()));
    // A direct write bypasses the store tracking, so only the resync can find it. 0x21004 >> 12 =
    // 33 gives bit 1 of word 1, and the untouched first page must stay unmarked.
    memory_get_ram_ptr()[0x21004] = 0; // replaced behind the bus's back
    dirty_ram_text_guard_resync_after_restore();
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 1u << 1);
}

} // namespace
