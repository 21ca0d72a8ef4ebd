// Tests of the mod arenas: allocation rules, packet address normalisation, the savestate section
// with its refusals, and the render-pass store path (arena page log, rollback, a page log that
// cannot grow). Stores outside the arenas during a pass go to the render passes above the core
// (tests/render/passes/render_pass_bus_test.cpp).
#include "runtime/core/mod_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "runtime/core/checksum.h"
#include "runtime/core/cycle_freeze.h"

namespace {

// Installed through psx_mod_memory_set_log_realloc in place of the page log's allocator. Returning
// null for each request makes any growth of the log fail, without having to exhaust real memory.
void *refuse_growth(void *, size_t) { return nullptr; }

// The tests expect fixed guest addresses such as 0x9F000000 and 0x80800000, which hold only when
// allocation starts from empty arenas, so TearDown resets them after each test.
class ModMemory : public ::testing::Test {
protected:
    void SetUp() override { core_reset(cpu); }
    void TearDown() override
    {
        // An ASSERT that fails in the middle of a pass leaves the test body with this flag still
        // set. Clearing it here keeps the next test's stores from being logged as pass stores.
        g_psx_render_pass_active = 0;
        memory_set_sr_ptr(nullptr);
        psx_mod_memory_reset();
    }
    // Sizes the buffer from the current allocations, so it holds exactly one section. With both
    // arenas empty the size is 0 and the vector is empty.
    static std::vector<uint8_t> section()
    {
        std::vector<uint8_t> b(psx_mod_memory_snapshot_bytes());
        psx_mod_memory_snapshot_write(b.data());
        return b;
    }
    static uint32_t ram32(uint32_t a)
    {
        uint32_t v;
        std::memcpy(&v, g_psx_ram + a, 4);
        return v;
    }
    CPUState cpu;
};

// The rows run in order on the same arenas and build on each other, so moving or adding one
// changes the wanted values below it. A wanted address of 0 means refusal, and a refused row must
// leave the used count as it was.
TEST_F(ModMemory, AllocationSequence)
{
    struct Row {
        const char *name;
        bool gpu;
        uint32_t length;
        uint32_t alignment;
        uint32_t want;
        uint32_t want_used;
    };
    // The used count is rounded up to the alignment, then the length is added. For "page aligned",
    // 16 rounds up to 0x1000 and one byte makes 0x1001. For "GPU-DMA aligned", 8 rounds up to 0x40
    // and 4 bytes make 0x44. Alignment 0 is accepted, 4096 is the largest accepted here, and 3 and
    // 8192 are refused.
    const Row rows[] = {
        {"first block", false, 16, 0, 0x9F000000, 16},
        {"page aligned", false, 1, 4096, 0x9F001000, 0x1001},
        {"length 0", false, 0, 4, 0, 0x1001},
        {"alignment 3", false, 4, 3, 0, 0x1001},
        {"alignment 8192", false, 4, 8192, 0, 0x1001},
        {"one byte more than is left", false, 0x100000 - 0x1001 + 1, 1, 0, 0x1001},
        {"exactly what is left", false, 0x100000 - 0x1001, 1, 0x9F001001, 0x100000},
        {"full", false, 1, 0, 0, 0x100000},
        {"GPU-DMA first block", true, 8, 4, 0x80800000, 8},
        {"GPU-DMA aligned", true, 4, 64, 0x80800040, 0x44},
        {"GPU-DMA too large", true, 0x800000, 0, 0, 0x44},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const uint32_t got = r.gpu ? psx_mod_gpu_dma_memory_alloc(r.length, r.alignment)
                                   : psx_mod_memory_alloc(r.length, r.alignment);
        EXPECT_EQ(got, r.want);
        EXPECT_EQ(r.gpu ? mod_gpu_dma_memory_used : mod_memory_used, r.want_used);
    }
}

TEST_F(ModMemory, AllocationZeroesItsBytesAndIsGuestVisible)
{
    // Dirties the arena from the host side first, so the zeros read below must come from the
    // allocation and not from memory that was already clear.
    std::memset(memory_get_mod_memory_ptr(), 0xEE, 64);
    const uint32_t a = psx_mod_memory_alloc(8, 0);
    EXPECT_EQ(psx_read_word(a), 0u);
    EXPECT_EQ(psx_read_word(a + 4), 0u);
    psx_write_word(a + 4, 0x12345678);
    // Guest words are stored low byte first, and the block starts at arena offset 0, so the 0x78
    // of 0x12345678 lands at host byte 4.
    EXPECT_EQ(memory_get_mod_memory_ptr()[4], 0x78);
    EXPECT_EQ(memory_get_mod_memory_ptr()[8], 0xEE) << "bytes past the block are not touched";
    // A whole-arena allocation from empty succeeds; nothing more fits.
    EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(0x800000, 4096), 0x80800000u);
    EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(1, 0), 0u);
}

TEST_F(ModMemory, PacketAddresses)
{
    // The 16 used bytes, 0x80800000 to 0x8080000F, set every boundary in both tables below;
    // changing this length means reworking them.
    ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(16, 4), 0x80800000u);
    struct Row {
        const char *name;
        uint32_t addr;
        uint32_t want_key;
        uint32_t want_resolved;
    };
    // Both functions clear the low two bits. An address in the used part keeps bit 23; others wrap
    // to 2 MiB of RAM, so 0x80600100 becomes 0x100. The two results differ only in the last row:
    // the key treats 0x1F800004 as outside the arena, while resolving gives the arena offset that
    // its low 24 bits name.
    const Row rows[] = {
        {"arena word", 0x8080000C, 0x80000C, 0x80000C},
        {"24-bit arena value", 0x0080000D, 0x80000C, 0x80000C},
        {"just past the used part", 0x80800010, 0x10, 0x10},
        {"RAM top, 2 MiB", 0x801FFFFE, 0x1FFFFC, 0x1FFFFC},
        {"RAM mirror", 0x80600100, 0x100, 0x100},
        {"scratchpad: bit 23 set outside the window", 0x1F800004, 0x4, 0x800004},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(psx_gpu_packet_key(r.addr), r.want_key);
        EXPECT_EQ(psx_mod_gpu_dma_resolve_address(r.addr), r.want_resolved);
    }
    struct Range {
        const char *name;
        uint32_t addr;
        uint32_t len;
        int want;
    };
    // The end of a range may touch the end of the used part but not pass it: offset 3 plus 13
    // bytes ends at 16 and is inside, offset 8 plus 9 ends at 17 and is not. An empty range is
    // never contained, even at a valid start.
    const Range ranges[] = {
        {"empty range", 0x80800000, 0, 0},
        {"whole used part", 0x80800000, 16, 1},
        {"unaligned inside", 0x80800003, 13, 1},
        {"one byte too far", 0x80800008, 9, 0},
        {"at the end", 0x80800010, 1, 0},
        {"KUSEG window", 0x00800000, 4, 1},
        {"RAM", 0x80000000, 4, 0},
    };
    for (const Range &r : ranges) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(psx_mod_gpu_dma_memory_contains(r.addr, r.len), r.want);
    }
}

TEST_F(ModMemory, EmptyArenas)
{
    EXPECT_EQ(psx_mod_memory_snapshot_bytes(), 0u);
    EXPECT_EQ(psx_mod_memory_layout_cookie(), 0u);
    // With no allocated bytes to fold in, the hash is still a fixed value and not zero.
    EXPECT_EQ(render_pass_mod_arenas_hash(), 0x14650fb0739d0383ull);
    EXPECT_EQ(psx_mod_gpu_dma_memory_contains(0x80800000, 0), 0);
    uint8_t buf[16] = {0xAA};
    psx_mod_memory_snapshot_write(buf);
    EXPECT_EQ(buf[0], 0xAA) << "nothing is written without a section";
    // 16 bytes is the length of a bare section header, yet it is refused while nothing is
    // allocated.
    EXPECT_EQ(psx_mod_memory_snapshot_validate(buf, 16), 0);
}

TEST_F(ModMemory, SnapshotRoundTripAndCookie)
{
    const uint32_t a = psx_mod_memory_alloc(0x100, 0);
    const uint32_t g = psx_mod_gpu_dma_memory_alloc(0x20, 0);
    psx_write_word(a, 0xA1A2A3A4);
    // Writes the last word of the 0x20-byte block, so a section that stopped short of the arena's
    // used end would fail the round trip.
    psx_write_word(g + 0x1C, 0xB1B2B3B4);
    // A 16-byte header, then the used bytes of each arena and not their full capacity.
    EXPECT_EQ(psx_mod_memory_snapshot_bytes(), 16u + 0x100 + 0x20);
    // Worked by hand from the format: 0x100 x 16777619 = 0x00019300 (mod 2^32), XOR the second
    // arena's 0x20, XOR the format's identity word "MOD1" (0x4D4F4431).
    EXPECT_EQ(psx_mod_memory_layout_cookie(), 0x4D4ED711u);
    const std::vector<uint8_t> saved = section();
    EXPECT_EQ(saved[0], 1);
    // Byte 6 is the third byte of the header word at offset 4, the arena capacity; 0x80 there
    // belongs to 0x00800000 stored low byte first.
    EXPECT_EQ(saved[6], 0x80);
    const uint64_t hash = render_pass_mod_arenas_hash();
    // The order matters: mod memory is folded in first, and its result seeds the hash of the
    // GPU-DMA arena. Only used bytes count.
    uint64_t want = fnv1a64_update(FNV1A64_BASIS, memory_get_mod_memory_ptr(), 0x100);
    EXPECT_EQ(hash, fnv1a64_update(want, memory_get_mod_gpu_dma_memory_ptr(), 0x20));
    // Overwrites both marked words, so the values read after the restore can only have come from
    // the section.
    psx_write_word(a, 0);
    psx_write_word(g + 0x1C, 0);
    EXPECT_NE(render_pass_mod_arenas_hash(), hash);
    ASSERT_EQ(psx_mod_memory_snapshot_validate(saved.data(), uint32_t(saved.size())), 1);
    ASSERT_EQ(psx_mod_memory_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
    EXPECT_EQ(psx_read_word(a), 0xA1A2A3A4u);
    EXPECT_EQ(psx_read_word(g + 0x1C), 0xB1B2B3B4u);
    EXPECT_EQ(render_pass_mod_arenas_hash(), hash);
}

TEST_F(ModMemory, SnapshotRefusals)
{
    psx_mod_memory_alloc(0x100, 0);
    psx_mod_gpu_dma_memory_alloc(0x20, 0);
    const std::vector<uint8_t> good = section();
    // Written after the section was taken, when this byte was still 0. A refused read that had
    // copied even the first byte would turn 0x77 back into 0.
    psx_write_byte(0x9F000000, 0x77);
    struct Row {
        const char *name;
        uint32_t offset; // header word to change, or 0xFFFF for none
        uint32_t value;
        int size_delta;
    };
    const Row rows[] = {
        {"version 2", 0, 2, 0},
        {"other arena capacity", 4, 0x400000, 0},
        {"other mod memory size", 8, 0x200, 0},
        {"other GPU-DMA size", 12, 0x21, 0},
        {"one byte short", 0xFFFF, 0, -1},
        {"one byte long", 0xFFFF, 0, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> bad = good;
        bad.resize(size_t(int(good.size()) + r.size_delta));
        if (r.offset != 0xFFFF)
            for (int i = 0; i < 4; ++i)
                bad[r.offset + i] = uint8_t(r.value >> (8 * i));
        EXPECT_EQ(psx_mod_memory_snapshot_validate(bad.data(), uint32_t(bad.size())), 0);
        EXPECT_EQ(psx_mod_memory_snapshot_read(bad.data(), uint32_t(bad.size())), 0);
        EXPECT_EQ(psx_read_byte(0x9F000000), 0x77u);
    }
    EXPECT_EQ(psx_mod_memory_snapshot_read(nullptr, uint32_t(good.size())), 0);
    // One byte less than the header, so there is not even a complete set of header words to
    // compare.
    EXPECT_EQ(psx_mod_memory_snapshot_read(good.data(), 15), 0);
    // A well-formed section from a process with other allocations is refused.
    psx_mod_memory_alloc(0x100, 0);
    // Mod memory now has 0x200 bytes in use while the section records 0x100; sizes must match
    // exactly, even though the saved bytes would fit.
    EXPECT_EQ(psx_mod_memory_snapshot_read(good.data(), uint32_t(good.size())), 0);
    EXPECT_EQ(psx_read_byte(0x9F000000), 0x77u);
}

TEST_F(ModMemory, PassStoreLogsPagesAndRollsBack)
{
    // Three 4 KiB pages, so the test can touch two of them and still check that the third stays as
    // it was.
    psx_mod_gpu_dma_memory_alloc(0x3000, 0);
    psx_mod_memory_alloc(0x10, 0);
    uint8_t *gpu = memory_get_mod_gpu_dma_memory_ptr();
    for (uint32_t i = 0; i < 0x3000; ++i)
        gpu[i] = uint8_t(i * 7);
    const uint64_t before_hash = render_pass_mod_arenas_hash();
    const std::vector<uint8_t> before(gpu, gpu + 0x3000);
    g_psx_render_pass_active = 1;
    render_pass_store(0x80800FFE, 0xAABBCCDD, 4); // straddles pages 0 and 1
    EXPECT_EQ(g_render_pass_mod_pages, 2u);
    EXPECT_EQ(gpu[0xFFE], 0xDD);
    // The store puts DD CC at 0xFFE and 0xFFF, then BB AA at 0x1000 and 0x1001, so this byte
    // proves that the second page was written too.
    EXPECT_EQ(gpu[0x1001], 0xAA);
    psx_write_word(0x80800004, 0x11111111);
    psx_write_half(0x80801010, 0x2222);
    EXPECT_EQ(g_render_pass_mod_pages, 2u) << "pages already logged are not copied again";
    // Both arenas share one log and one page count, so the first store to mod memory adds a third
    // page.
    psx_write_byte(0x9F000003, 0x33);
    EXPECT_EQ(g_render_pass_mod_pages, 3u);
    EXPECT_EQ(memory_get_mod_memory_ptr()[3], 0x33);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(render_pass_mod_arenas_rollback(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(gpu, gpu + 0x3000), before);
    EXPECT_EQ(memory_get_mod_memory_ptr()[3], 0);
    EXPECT_EQ(render_pass_mod_arenas_hash(), before_hash);
    EXPECT_EQ(render_pass_mod_arenas_rollback(), 0u) << "the log is empty after a rollback";
    // The next pass logs afresh.
    g_psx_render_pass_active = 1;
    psx_write_word(0x80800004, 5);
    g_psx_render_pass_active = 0;
    // This count runs on across passes and a rollback does not reset it: 3 pages from the first
    // pass plus 1 now. The rollback's return value covers only the pages still in the log.
    EXPECT_EQ(g_render_pass_mod_pages, 4u);
    EXPECT_EQ(render_pass_mod_arenas_rollback(), 1u);
    uint32_t word4;
    std::memcpy(&word4, before.data() + 4, 4);
    // Bytes 4 to 7 of the pattern are 0x1C, 0x23, 0x2A and 0x31, so the restored word is
    // 0x312A231C and not the 5 stored during the pass.
    EXPECT_EQ(psx_read_word(0x80800004), word4);
}

TEST_F(ModMemory, MmioCallbackWidths)
{
    dma_write(0x1F8010F0, 0);
    render_pass_mmio_write(0x1F8010F0, 0x12345678, 4);
    EXPECT_EQ(dma_read(0x1F8010F0), 0x12345678u);
    // A narrow write replaces only its own bytes of the register: the half at offset 2 changes the
    // upper 16 bits and keeps 0x5678, then the byte at offset 1 turns 0x56 into 0xEE.
    render_pass_mmio_write(0x1F8010F2, 0xABCD, 2);
    EXPECT_EQ(dma_read(0x1F8010F0), 0xABCD5678u);
    render_pass_mmio_write(0x1F8010F1, 0xEE, 1);
    EXPECT_EQ(dma_read(0x1F8010F0), 0xABCDEE78u);
}

TEST_F(ModMemory, PageLogThatCannotGrowFailsVisibly)
{
    psx_mod_memory_alloc(0x2000, 0);
    // Stored before the pass starts, so it needs no log record and gives a known value that the
    // refused store must leave in place.
    psx_write_word(0x9F000100, 0x01010101);
    psx_mod_memory_set_log_realloc(refuse_growth);
    g_psx_render_pass_active = 1;
    testing::internal::CaptureStderr();
    psx_write_word(0x9F000100, 0x02020202);
    const std::string err = testing::internal::GetCapturedStderr();
    g_psx_render_pass_active = 0;
    EXPECT_EQ(render_pass_mod_log_failures(), 1u);
    EXPECT_EQ(err, "velmorath: render pass arena page log could not grow past 0 pages; store to 0x9F000100 not "
                   "performed\n");
    EXPECT_EQ(psx_read_word(0x9F000100), 0x01010101u) << "an unlogged store is not performed";
    EXPECT_EQ(g_render_pass_mod_pages, 0u);
    // Once the log can grow again, stores go through and roll back.
    psx_mod_memory_set_log_realloc(nullptr);
    g_psx_render_pass_active = 1;
    psx_write_word(0x9F000100, 0x03030303);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(psx_read_word(0x9F000100), 0x03030303u);
    EXPECT_EQ(render_pass_mod_arenas_rollback(), 1u);
    EXPECT_EQ(psx_read_word(0x9F000100), 0x01010101u);
    // The failure count is not cleared by a later success or by a rollback.
    EXPECT_EQ(render_pass_mod_log_failures(), 1u);
}

TEST_F(ModMemory, GrowthFailureMidPassKeepsWhatWasLogged)
{
    // Takes the whole 1 MiB arena, 256 pages, so that the pass can touch more pages than the log's
    // first 64 records hold.
    psx_mod_memory_alloc(0x100000, 0);
    g_psx_render_pass_active = 1;
    // Fill the first 64 records, then refuse the growth to 128.
    for (uint32_t page = 0; page < 64; ++page)
        psx_write_word(0x9F000000 + (page << 12), page + 1);
    EXPECT_EQ(g_render_pass_mod_pages, 64u);
    psx_mod_memory_set_log_realloc(refuse_growth);
    testing::internal::CaptureStderr();
    // 0x40000 is page 64, the first page without a free record, so this store is the one that
    // needs the log to grow.
    psx_write_word(0x9F040000, 0xFFFF);
    testing::internal::GetCapturedStderr();
    g_psx_render_pass_active = 0;
    EXPECT_EQ(render_pass_mod_log_failures(), 1u);
    EXPECT_EQ(psx_read_word(0x9F040000), 0u);
    EXPECT_EQ(render_pass_mod_arenas_rollback(), 64u);
    for (uint32_t page = 0; page < 64; ++page)
        EXPECT_EQ(psx_read_word(0x9F000000 + (page << 12)), 0u) << page;
}

TEST_F(ModMemory, SnapshotReadDuringAPassIsLoggedFirst)
{
    // 0x1800 bytes reach into a second page, and the word tested below lies in that page. A partly
    // used page is logged like a full one.
    psx_mod_memory_alloc(0x1800, 0);
    psx_mod_gpu_dma_memory_alloc(0x10, 0);
    psx_write_word(0x9F001000, 0x5555);
    const std::vector<uint8_t> saved = section();
    psx_write_word(0x9F001000, 0x6666);
    g_psx_render_pass_active = 1;
    psx_mod_memory_set_log_realloc(refuse_growth);
    testing::internal::CaptureStderr();
    // Reading a section overwrites arena bytes, so during a pass the old pages must be logged
    // first. When they cannot be, the read returns 0 and changes nothing, although the section
    // itself is valid.
    EXPECT_EQ(psx_mod_memory_snapshot_read(saved.data(), uint32_t(saved.size())), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("snapshot read into 0x1F000000 not performed"), std::string::npos) << err;
    EXPECT_EQ(psx_read_word(0x9F001000), 0x6666u);
    psx_mod_memory_set_log_realloc(nullptr);
    ASSERT_EQ(psx_mod_memory_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(psx_read_word(0x9F001000), 0x5555u);
    EXPECT_EQ(g_render_pass_mod_pages, 3u) << "two mod memory pages, one GPU-DMA page";
    EXPECT_EQ(render_pass_mod_arenas_rollback(), 3u);
    // The rollback undoes the snapshot read as well: the word returns to its value at the start of
    // the pass, not to the 0x5555 held in the section.
    EXPECT_EQ(psx_read_word(0x9F001000), 0x6666u);
}

} // namespace
