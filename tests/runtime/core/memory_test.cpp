// Tests of the guest bus: the address map with its mirrors and segments, open bus, the I/O routing
// table, I_STAT/I_MASK writes, cache isolation, the store drops, the BIOS load, peek and the TTY.
#include "runtime/core/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core_test_support.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/machine.h"

namespace {

// Checks the guest bus by planting patterns directly in the host buffers and reading them back
// through guest addresses, or the other way round. Each region gets its own pattern in SetUp, so a
// wrong route shows up as another region's value. Registers, counters and ports are global: tests
// either start from core_reset or compare a counter with a value taken beforehand. Tests that hand
// the bus a pointer to a local variable clear it again before they end.
class Memory : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_reset(cpu);
        put32(g_psx_ram + 0x10, 0x10101010);
        put32(g_psx_ram + 0x200010, 0x20202020); // only live in 8 MB mode
        put32(memory_get_scratchpad_ptr(), 0x5C5C5C5C);
        put32(memory_get_bios_ptr(), 0xB105B105);
    }
    void TearDown() override { memory_reset(); }
    static void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
    static uint32_t get32(const uint8_t *p)
    {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    CPUState cpu;
};

// The record is filled with 0xA5 first, so a register that reads zero was really cleared and not
// zero by luck. The accesses then go through the record's own functions and must reach the same
// memory as the bus.
TEST_F(Memory, ResetCpuRecordReachesThisBus)
{
    CPUState c;
    std::memset(&c, 0xA5, sizeof c);
    memory_reset_cpu_record(&c);
    EXPECT_EQ(c.gpr[31] | c.pc | c.cop0[12] | c.gte_ctrl[0], 0u) << "registers start at zero";
    EXPECT_EQ(c.stall[PSX_STALL_PENDING], PSX_STALL_NONE) << "no load in its delay slot";
    c.write_word(0x80000100u, 0x11223344u);
    // A halfword and a byte land in one word through two different segments: 0x5566 at 0x104 and
    // 0x77 at 0x106 give 0x00775566, with the top byte still zero.
    c.write_half(0xA0000104u, 0x5566u);
    c.write_byte(0x00000106u, 0x77u);
    EXPECT_EQ(get32(g_psx_ram + 0x100), 0x11223344u);
    EXPECT_EQ(get32(g_psx_ram + 0x104), 0x00775566u);
    EXPECT_EQ(c.read_word(0x1F800000u), 0x5C5C5C5Cu) << "scratchpad";
    EXPECT_EQ(c.read_half(0xBFC00002u), 0xB105u) << "BIOS ROM";
    EXPECT_EQ(c.read_byte(0x80000103u), 0x11u);
}

// One row per region, width and segment. RAM offset 0x200010 holds 0x20202020, so the mirror rows
// show that the address wraps at 2 MiB instead of reaching further into the buffer.
TEST_F(Memory, ReadMap)
{
    psx_write_word(0xFFFE0130, 0x804);
    struct Row {
        const char *name;
        uint32_t addr;
        int width;
        uint32_t want;
    };
    const Row rows[] = {
        {"KUSEG RAM", 0x00000010, 4, 0x10101010},
        {"KSEG0 RAM", 0x80000010, 4, 0x10101010},
        {"KSEG1 RAM", 0xA0000010, 4, 0x10101010},
        {"2 MiB mirror", 0x80200010, 4, 0x10101010},
        {"last mirror", 0x80600010, 4, 0x10101010},
        {"RAM halfword", 0x80000012, 2, 0x1010},
        {"RAM byte", 0x80000013, 1, 0x10},
        {"unused arena window", 0x00800000, 4, 0},
        {"expansion 1 word", 0x1F000000, 4, 0xFFFFFFFF},
        {"expansion 1 half", 0x1F000000, 2, 0xFFFF},
        {"expansion 1 byte", 0x9F7FFFFF, 1, 0xFF},
        {"scratchpad", 0x1F800000, 4, 0x5C5C5C5C},
        {"scratchpad KSEG0", 0x9F800000, 4, 0x5C5C5C5C},
        {"past scratchpad", 0x1F800400, 4, 0},
        {"BIOS KSEG1", 0xBFC00000, 4, 0xB105B105},
        {"BIOS KSEG0", 0x9FC00000, 2, 0xB105},
        {"past BIOS", 0x1FC80000, 4, 0},
        {"cache control word", 0xFFFE0130, 4, 0x804},
        {"cache control half", 0xFFFE0130, 2, 0},
        {"other KSEG2", 0xC0000000, 4, 0},
        {"unmapped", 0x1E000000, 4, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uint32_t got = r.width == 4 ? psx_read_word(r.addr) : r.width == 2 ? psx_read_half(r.addr) : psx_read_byte(r.addr);
        EXPECT_EQ(got, r.want);
    }
    // The halfword read of cache control and the read at 0xC0000000 are counted as ignored. The
    // word read of cache control is not, since that register answers words.
    EXPECT_EQ(g_kseg2_ignored_reads, 2u);
}

// A size request takes hold when it is applied, both for switching on and for going back. The same
// address tells the modes apart: 0x80200010 reads its own word at 8 MB and the word at 0x10 at 2
// MB.
TEST_F(Memory, EightMegabyteMode)
{
    psx_mod_set_main_ram_8mb(1);
    psx_ram_apply_size_request();
    EXPECT_EQ(psx_ram_8mb_active(), 1);
    EXPECT_EQ(memory_get_ram_bytes(), 0x800000u);
    EXPECT_EQ(psx_read_word(0x80200010), 0x20202020u);
    psx_ram_reset_size_request();
    psx_ram_apply_size_request();
    EXPECT_EQ(psx_read_word(0x80200010), 0x10101010u);
    EXPECT_EQ(psx_ram_8mb_active(), 0);
}

// A reset leaves the whole RAM buffer zero, wherever a byte was written (page edges, the 8 MB
// mode's upper part, the last byte), also with the pages that were zero skipped.
TEST_F(Memory, ResetZeroesTheWholeRamBuffer)
{
    const struct {
        const char *name;
        uint32_t offset;
    } cases[] = {
        {"first byte", 0x0},         {"last byte of a page", 0xFFF},  {"first byte of a page", 0x1000},
        {"end of 2 MiB", 0x1FFFFF},   {"8 MB mode area", 0x200010},   {"middle of the upper part", 0x5ABCDE},
        {"last byte", 0x7FFFFF},
    };
    uint8_t *ram = memory_get_ram_ptr();
    for (const auto &c : cases)
        ram[c.offset] = 0xA5;
    memory_reset();
    for (const auto &c : cases)
        EXPECT_EQ(ram[c.offset], 0u) << c.name;
    // The marked bytes alone would miss a page that was wrongly skipped, so the whole 8 MiB is
    // scanned. Counting gives one failure instead of one for each byte.
    size_t nonzero = 0;
    for (size_t i = 0; i < 0x800000; i++)
        nonzero += ram[i] != 0;
    EXPECT_EQ(nonzero, 0u);
}

// The used size is the limit, not the size of the arena. With 16 bytes used, offset 0xC is the
// last word that answers and 0x10 reads zero; with 8 used in the other arena, offset 8 falls back
// to the open bus of expansion region 1.
TEST_F(Memory, ModArenasMapOnlyTheirUsedBytes)
{
    mod_gpu_dma_memory_used = 16;
    put32(memory_get_mod_gpu_dma_memory_ptr() + 12, 0xA11A11A1);
    mod_memory_used = 8;
    put32(memory_get_mod_memory_ptr() + 4, 0x0DD0DD0D);
    EXPECT_EQ(psx_read_word(0x8080000C), 0xA11A11A1u);
    EXPECT_EQ(psx_read_word(0x80800010), 0u);
    EXPECT_EQ(psx_read_word(0x9F000004), 0x0DD0DD0Du);
    EXPECT_EQ(psx_read_word(0x9F000008), 0xFFFFFFFFu); // expansion region 1 again
    psx_write_word(0x80800008, 0x12345678);
    EXPECT_EQ(get32(memory_get_mod_gpu_dma_memory_ptr() + 8), 0x12345678u);
    // The same store is ignored while the arena is empty; here the arena covers the address, so
    // the value is kept.
    psx_write_half(0x1F000000, 0xBEEF);
    EXPECT_EQ(psx_read_half(0x1F000000), 0xBEEFu);
}

// Follows one word through three widths: 0xCAFEF00D, then 0x1234F00D after the halfword at 0x22,
// then 0x1234F0FF after the byte at 0x20. Stores to the BIOS and to expansion region 1 must change
// nothing.
TEST_F(Memory, WriteMap)
{
    psx_write_word(0x80200020, 0xCAFEF00D); // mirror of 0x20
    EXPECT_EQ(get32(g_psx_ram + 0x20), 0xCAFEF00Du);
    psx_write_half(0xA0000022, 0x1234);
    EXPECT_EQ(get32(g_psx_ram + 0x20), 0x1234F00Du);
    psx_write_byte(0x00000020, 0x1FF); // truncated to the width
    EXPECT_EQ(get32(g_psx_ram + 0x20), 0x1234F0FFu);
    psx_write_word(0xBFC00000, 0);
    EXPECT_EQ(psx_read_word(0xBFC00000), 0xB105B105u);
    psx_write_word(0x1F000000, 0);
    EXPECT_EQ(psx_read_word(0x1F000000), 0xFFFFFFFFu);
    psx_write_word(0x1F8003FC, 0x77);
    EXPECT_EQ(psx_read_word(0x9F8003FC), 0x77u);
    psx_write_half(0xFFFE0130, 0x1);
    psx_write_word(0xC0000000, 0x1);
    // Cache control takes words only, so the halfword store leaves it at zero and counts as
    // ignored, as does the store at 0xC0000000.
    EXPECT_EQ(memory_get_cache_ctrl(), 0u);
    EXPECT_EQ(g_kseg2_ignored_writes, 2u);
    // All eight stores above count, including those that had no effect.
    EXPECT_EQ(g_guest_store_count, 8u);
}

// Only a word store is tracked in full. The byte store sets the address to 0xFFFFFFFF but leaves
// the old value 0x55, so the value means something only while the address is valid.
TEST_F(Memory, LastStoreTracker)
{
    g_psx_track_last_store = 1;
    psx_write_word(0x80000100, 0x55);
    EXPECT_EQ(g_guest_last_store_addr, 0x80000100u);
    EXPECT_EQ(g_guest_last_store_val, 0x55u);
    psx_write_byte(0x80000100, 0x1);
    EXPECT_EQ(g_guest_last_store_addr, 0xFFFFFFFFu);
    EXPECT_EQ(g_guest_last_store_val, 0x55u);
}

// Store observers are called only while armed, each with what the store did; scratchpad stores reach
// the write watch as well.
struct ObservedStore {
    char who;
    // What a and b hold depends on who: the old and new value for 'w', the value and zero for 'c',
    // the store's pc and zero for 'p'.
    uint32_t phys, a, b, size;
};
// A global, because the observer lambdas capture nothing and have no other place to write to.
std::vector<ObservedStore> g_observed;

// Installing the ports is not enough: observers run only for the bits that are armed. The test
// stores with none armed, with all three, with the debug bit alone, and with none again.
TEST_F(Memory, StoreObserversRunOnlyWhileArmed)
{
    PsxDebugPort debug{};
    debug.trace_write_check = [](uint32_t phys, uint32_t old, uint32_t nw, uint8_t size) {
        g_observed.push_back({'w', phys, old, nw, size});
    };
    debug.card_data_writes_check = [](uint32_t phys, uint32_t v, uint8_t size) {
        g_observed.push_back({'c', phys, v, 0, size});
        return 0;
    };
    PsxSnapshotPort snap{};
    snap.parity_trace_note_write = [](uint32_t addr, uint32_t size, uint32_t pc) {
        g_observed.push_back({'p', addr, pc, 0, size});
    };
    psx_machine_set_debug(&debug);
    psx_machine_set_snapshots(&snap);
    g_observed.clear();
    psx_write_word(0x80000100, 0x11223344);
    psx_write_byte(0x1F800004, 0x77);
    EXPECT_TRUE(g_observed.empty()) << "no observer armed, no call";

    psx_machine_observe_stores(kPsxStoreObserveDebug | kPsxStoreObserveParity | kPsxStoreObserveCardData, true);
    g_debug_last_store_pc = 0x80012340;
    psx_write_half(0x80000102, 0xBEEF);
    psx_write_byte(0x1F800004, 0x66);
    psx_machine_observe_stores(kPsxStoreObserveParity | kPsxStoreObserveCardData, false);
    psx_write_byte(0xA0000101, 0x55);
    psx_machine_observe_stores(kPsxStoreObserveDebug, false);
    psx_write_byte(0xA0000101, 0x56);
    psx_machine_reset_ports();

    // One RAM store calls the observers in the order w, p, c, while the scratchpad store reaches
    // only w. Old values come from the first word: 0x11223344 has 0x1122 in its upper half and
    // 0x33 in byte 1. The last store, made with all bits off, must not appear.
    const std::vector<std::tuple<char, uint32_t, uint32_t, uint32_t, uint32_t>> want = {
        {'w', 0x102, 0x1122, 0xBEEF, 2}, {'p', 0x102, 0x80012340, 0, 2}, {'c', 0x102, 0xBEEF, 0, 2},
        {'w', 0x1F800004, 0x77, 0x66, 1}, {'w', 0x101, 0x33, 0x55, 1},
    };
    ASSERT_EQ(g_observed.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        const ObservedStore &o = g_observed[i];
        EXPECT_EQ(std::make_tuple(o.who, o.phys, o.a, o.b, o.size), want[i]) << "call " << i;
    }
    EXPECT_EQ(g_psx_store_observers, 0u);
}

// Devices on the bus whose register reads answer with their tag and the address they were asked,
// so a row shows which device the bus routed to, at which address.
uint32_t tagged(uint32_t tag, uint32_t addr) { return tag << 24 | (addr & 0xFFFFFF); }
// The GPU hooks take no address and answer with fixed words. The SPU answers in 16 bits, so it
// carries only the low 12 bits of the address: 0x1F801C02 gives 0x5C02.
void install_tagged_devices()
{
    PsxSioPort sio{};
    sio.read = [](uint32_t a) { return tagged(0x51, a); };
    PsxCdromPort cdrom{};
    cdrom.read = [](uint32_t a) { return tagged(0xCD, a); };
    PsxGpuPort gpu{};
    gpu.read_gpustat = []() { return 0x6752EAD0u; };
    gpu.read_gpuread = []() { return 0x67500000u; };
    PsxMdecPort mdec{};
    mdec.read = [](uint32_t a) { return tagged(0x3D, a); };
    PsxSpuPort spu{};
    spu.read = [](uint32_t a) { return uint16_t(0x5000 | (a & 0xFFF)); };
    psx_machine_set_sio(&sio);
    psx_machine_set_cdrom(&cdrom);
    psx_machine_set_gpu(&gpu);
    psx_machine_set_mdec(&mdec);
    psx_machine_set_spu(&spu);
}

TEST_F(Memory, IoRoutingAndOpenBus)
{
    struct Row {
        const char *name;
        uint32_t addr;
        int width;
        uint32_t want;
        int openbus; // 1 = counted as an open-bus read
    };
    install_tagged_devices();
    timers_write(0x1F801100, 0x12345678);
    dma_write(0x1F8010F0, 0x07654321);
    const Row rows[] = {
        {"SIO0 status", 0x1F801044, 4, 0x51801044, 0},
        {"SIO0 data byte", 0x1F801040, 1, 0x40, 0}, // narrow reads keep the low bits
        {"SIO1 byte", 0x1F801050, 1, 0, 1},
        {"SIO1 half", 0x1F801054, 2, 0x1054, 0},
        {"DMA word", 0x1F8010F0, 4, 0x07654321, 0},
        {"DMA high half", 0x1F8010F2, 2, 0x0765, 0},
        {"DMA byte 1", 0x1F8010F1, 1, 0x43, 0},
        {"timers word", 0x1F801100, 4, 0x5678, 0}, // counters are 16 bits
        {"timers byte", 0x1F801100, 1, 0, 1},
        {"CD-ROM byte", 0x1F801801, 1, 0x01, 0},
        {"CD-ROM half", 0x1F801800, 2, 0, 1},
        {"GPUREAD", 0x1F801810, 4, 0x67500000, 0},
        {"GPUSTAT", 0x1F801814, 4, 0x6752EAD0, 0},
        {"GPUSTAT half", 0x1F801814, 2, 0, 1},
        {"GPUREAD byte", 0x1F801810, 1, 0, 1},
        {"MDEC status", 0x1F801824, 4, 0x3D801824, 0},
        {"MDEC status high half", 0x1F801826, 2, 0x3D80, 0},
        {"MDEC data byte 1", 0x1F801821, 1, 0x18, 0}, // the status word shifted to its lane
        {"MDEC word between", 0x1F801828, 4, 0, 1},
        {"SPU half", 0x1F801C02, 2, 0x5C02, 0},
        {"SPU byte", 0x1F801C00, 1, 0, 1},
        {"expansion 2 word", 0x1F802000, 4, 0, 0},
        {"expansion 2 half", 0x1F802000, 2, 0, 1},
        {"expansion 2 byte", 0x1F802041, 1, 0, 0},
        {"unrouted", 0x1F801200, 4, 0, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The counters keep running from row to row, so each row looks at the difference.
        const uint64_t ob = g_io_openbus_reads;
        const uint64_t n = g_mmio_access_count;
        uint32_t got = r.width == 4 ? psx_read_word(r.addr) : r.width == 2 ? psx_read_half(r.addr) : psx_read_byte(r.addr);
        EXPECT_EQ(got, r.want);
        EXPECT_EQ(g_io_openbus_reads - ob, uint64_t(r.openbus));
        // Each read is one access, whatever its width and whether or not a device answered.
        EXPECT_EQ(g_mmio_access_count - n, 1u);
    }
    psx_machine_reset_ports();
}

// A narrow write either merges into the register's word or counts as an open-bus write, depending
// on the device. Byte 2 of 0x11223344 replaced by 0xAB gives 0x11AB3344.
TEST_F(Memory, NarrowIoWrites)
{
    // Memory control and RAM size merge narrow writes.
    psx_write_word(0x1F801000, 0x11223344);
    psx_write_byte(0x1F801002, 0xAB);
    EXPECT_EQ(psx_read_word(0x1F801000), 0x11AB3344u);
    psx_write_half(0x1F801062, 0xBEEF);
    EXPECT_EQ(psx_read_word(0x1F801060), 0xBEEF0000u);
    EXPECT_EQ(memory_get_ram_bytes(), 0x200000u); // the register does not resize RAM
    // A byte write to a counter merges into the word read back through timers_read.
    timers_write(0x1F801100, 0x12345678);
    psx_write_byte(0x1F801101, 0xAB);
    // The counter kept only 0x5678 of the word written, and replacing its upper byte gives 0xAB78.
    EXPECT_EQ(timers_read(0x1F801100), 0xAB78u);
    // DMA narrow writes are masked merges: the high half of DICR clears the channel enables and
    // the master enable; the force bit keeps bit 31 up.
    dma_write(0x1F8010F4, 0xFFFFFFFF);
    // Bits 24 to 30 read zero after writing all ones, because a one there acknowledges a flag
    // instead of setting it. Bits 7 to 14 are not kept either.
    EXPECT_EQ(dma_read(0x1F8010F4), 0x80FF807Fu);
    psx_write_half(0x1F8010F6, 0x0000);
    EXPECT_EQ(dma_read(0x1F8010F4), 0x8000807Fu);
    // Misrouted widths are open-bus writes.
    const uint64_t ob = g_io_openbus_writes;
    psx_write_byte(0x1F801C00, 1);
    psx_write_half(0x1F801810, 1);
    psx_write_half(0x1F801800, 1);
    EXPECT_EQ(g_io_openbus_writes - ob, 3u);
    psx_write_word(0x1F802000, 1); // expansion 2: ignored, not counted
    EXPECT_EQ(g_io_openbus_writes - ob, 3u);
}

// A write ANDs the status with the value, but only in the bits the access covers: zero written to
// byte 1 turns 0x7FF into 0x0FF and leaves the low byte alone.
TEST_F(Memory, InterruptStatusAcknowledge)
{
    struct Row {
        const char *name;
        uint32_t addr;
        int width;
        uint32_t value;
        uint32_t want;
        // Expected to be 1 exactly when the write clears bit 0, the vertical blank flag.
        uint64_t vblank_acks;
    };
    const Row rows[] = {
        {"word clears bit 0 only", 0x1F801070, 4, 0xFFFFFFFE, 0x7FE, 1},
        {"byte 1 of zero clears bits 8-10", 0x1F801071, 1, 0x00, 0x0FF, 0},
        {"byte 0 of 0xF0 clears bits 0-3", 0x1F801070, 1, 0xF0, 0x7F0, 1},
        {"high half touches nothing", 0x1F801072, 2, 0x0000, 0x7FF, 0},
        {"low half of zero clears all", 0x1F801070, 2, 0x0000, 0x000, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // All eleven status bits are set before each row, so any bit that is missing afterwards
        // was cleared by this write.
        i_stat = 0x7FF;
        g_vblank_ack_count = 0;
        if (r.width == 4)
            psx_write_word(r.addr, r.value);
        else if (r.width == 2)
            psx_write_half(r.addr, r.value);
        else
            psx_write_byte(r.addr, r.value);
        EXPECT_EQ(i_stat, r.want);
        EXPECT_EQ(g_vblank_ack_count, r.vblank_acks);
    }
}

// Follows the mask through four writes: 0x7FF, then 0x0FF, unchanged by the upper halfword, then
// 0x001. The trace is a ring shared by the whole program, so its position and counts are taken
// first and compared afterwards.
TEST_F(Memory, InterruptMaskWritesAndTrace)
{
    uint32_t cause = 0;
    psx_irq_set_cause_ptr(&cause);
    int32_t idx0 = 0, count0 = 0;
    memory_get_imask_trace(&idx0, &count0);
    const uint32_t set0 = memory_get_imask_bit7_set_count();
    g_debug_last_store_pc = 0x80012340;
    psx_write_word(0x1F801074, 0xFFFF);
    EXPECT_EQ(i_mask, 0x7FFu);
    psx_write_byte(0x1F801075, 0x00);
    EXPECT_EQ(i_mask, 0x0FFu);
    psx_write_half(0x1F801076, 0xFFFF); // bits 16-31 are not kept
    EXPECT_EQ(i_mask, 0x0FFu);
    psx_write_byte(0x1F801074, 0x01);
    EXPECT_EQ(i_mask, 0x001u);
    EXPECT_EQ(psx_read_half(0x1F801074), 0x001u);
    int32_t idx = 0, count = 0;
    const ImaskTraceRecord *ring = memory_get_imask_trace(&idx, &count);
    ASSERT_NE(ring, nullptr);
    // The write to the upper halfword is traced as well, although it leaves the mask as it was.
    EXPECT_EQ(count - count0, 4);
    // The index returned before the writes is the slot the next record goes to, so it finds the
    // first new one. After the writes the newest record is one slot back, with the ring size added
    // so that index 0 wraps to the end.
    const ImaskTraceRecord &first = ring[idx0];
    EXPECT_EQ(first.new_mask, 0x7FFu);
    EXPECT_EQ(first.width, 32u);
    EXPECT_EQ(first.store_pc, 0x80012340u);
    EXPECT_EQ(first.bit7_set, 1u);
    const ImaskTraceRecord &last = ring[(idx + kImaskTraceSize - 1) % kImaskTraceSize];
    EXPECT_EQ(last.width, 8u);
    EXPECT_EQ(last.bit7_clear, 1u);
    // Only the first write turns bit 7 on; later ones keep it or, in the last case, clear it.
    EXPECT_EQ(memory_get_imask_bit7_set_count() - set0, 1u);
    // Cause bit 10 follows I_STAT & I_MASK.
    psx_irq_raise(0);
    // The mask is 0x001 by now and lets source 0 through. Acknowledging it in the status register
    // must drop the cause bit again without further help.
    EXPECT_EQ(cause & 0x400u, 0x400u);
    psx_write_word(0x1F801070, 0);
    EXPECT_EQ(cause & 0x400u, 0u);
    // The cause word is a local of this test, so the interrupt code must not keep its address.
    psx_irq_set_cause_ptr(nullptr);
}

// While bit 16 of the status register is set, a guest store goes to the cache instead of RAM. With
// the scratchpad enabled it lands there by its low address bits: 0x80001000 ends up at scratchpad
// offset 0. Host writes and DMA still reach RAM.
TEST_F(Memory, CacheIsolation)
{
    uint32_t sr = 0;
    // The bus reads the status register through this pointer, so the plain assignments to sr below
    // switch isolation on and off.
    memory_set_sr_ptr(&sr);
    psx_write_word(0xFFFE0130, 0x80); // scratchpad on, cache off
    sr = 0x10000;
    put32(g_psx_ram + 0x1000, 0x11111111);
    psx_write_word(0x80001000, 0xDEADBEEF);
    EXPECT_EQ(get32(g_psx_ram + 0x1000), 0x11111111u);
    EXPECT_EQ(get32(memory_get_scratchpad_ptr()), 0xDEADBEEFu);
    psx_write_word(0xFFFE0130, 0x1234); // isolated: cache control keeps its value
    EXPECT_EQ(memory_get_cache_ctrl(), 0x80u);
    psx_host_write_word(0x80001000, 0xFEEDFACE);
    EXPECT_EQ(get32(g_psx_ram + 0x1000), 0xFEEDFACEu);
    g_dma_exec_depth = 1; // DMA is never isolated
    psx_write_word(0x80001004, 0x4);
    g_dma_exec_depth = 0;
    EXPECT_EQ(get32(g_psx_ram + 0x1004), 0x4u);
    sr = 0;
    psx_write_word(0x80001000, 0x1);
    EXPECT_EQ(get32(g_psx_ram + 0x1000), 0x1u);
    memory_set_sr_ptr(nullptr);
}

// Cache control has to be set before isolation, as it does not change afterwards. One isolated
// store then fills the entries for four words: indexes 0 to 3 receive 0x80010000, 0x80010004,
// 0x80010008 and 0x8000010C plus 0xFF00, that is 0x8001000C.
TEST_F(Memory, IsolatedTagTestStoreReachesTheInstructionCache)
{
    uint32_t sr = 0;
    memory_set_sr_ptr(&sr);
    psx_write_word(0xFFFE0130, 0x804);
    sr = 0x10000;
    psx_write_word(0x80010000, 0x0000000F);
    sr = 0;
    for (uint32_t k = 0; k < 4; ++k)
        EXPECT_EQ(g_psx_icache_tv[(0x80010000u & 0xFFCu) / 4 + k], 0x80010000u + 4 * k);
    memory_set_sr_ptr(nullptr);
}

// Whether a store is dropped depends on its pc, its target, the started flag and, for some rows, a
// match between the RAM word at the pc and its place in ROM. The words at RAM 0xF00 and ROM
// 0x10A00 are made equal to confirm such a copy; those for 0x56EB4 differ.
TEST_F(Memory, Scph1001RelocatedStoreDrops)
{
    psx_bios_image.crc32 = 0x37157331;
    struct Row {
        const char *name;
        bool started;
        uint32_t pc;
        uint32_t addr;
        bool dropped;
    };
    put32(g_psx_ram + 0xF00, 0x1234);
    put32(memory_get_bios_ptr() + 0x10A00, 0x1234);
    put32(g_psx_ram + 0x56EB4, 0x1); // differs from ROM 0x3EEB4
    const Row rows[] = {
        {"unconditional pc", true, 0x80012434, 0x80000000, true},
        {"before game start", false, 0x80012434, 0x80000000, false},
        {"other target", true, 0x80012434, 0x80000004, false},
        {"other pc", true, 0x80012438, 0x80000000, false},
        {"BIOS pc", true, 0xBFC0D634, 0x80200000, true},
        {"relocated copy confirmed", true, 0x00000F00, 0x8000000C, true},
        {"relocated copy beyond 0xF", true, 0x00000F00, 0x80000010, false},
        {"ROM comparison fails", true, 0x80056EB4, 0x80000000, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fntrace_restore_game_started(r.started);
        // Folds the guest address into the 2 MiB buffer, so the mirror address 0x80200000 is
        // checked at offset 0.
        const uint32_t off = r.addr & 0x1FFFFC;
        put32(g_psx_ram + off, 0x0BAD0BAD);
        g_debug_last_store_pc = r.pc;
        psx_write_word(r.addr, 0x600DF00D);
        EXPECT_EQ(get32(g_psx_ram + off), r.dropped ? 0x0BAD0BADu : 0x600DF00Du);
    }
    // Rows without a further condition apply whatever the BIOS; the others need SCPH-1001.
    psx_bios_image.crc32 = 0;
    fntrace_restore_game_started(1);
    put32(g_psx_ram, 0x0BAD0BAD);
    g_debug_last_store_pc = 0x80012434;
    psx_write_word(0x80000000, 0x1);
    EXPECT_EQ(get32(g_psx_ram), 0x0BAD0BADu);
    // RAM and ROM still agree for this pc, so the changed BIOS checksum alone lets the store
    // through.
    g_debug_last_store_pc = 0x00000F00;
    psx_write_word(0x80000000, 0x1);
    EXPECT_EQ(get32(g_psx_ram), 0x1u);
}

// The sequence number counts all records, and its low bits give the slot, which works because the
// ring size is a power of two. The record pairs the word before the store with the new one, here 7
// and 9.
TEST_F(Memory, WordStoreWatchRing)
{
    uint64_t seq0 = 0;
    memory_get_d44_ring(&seq0);
    put32(g_psx_ram + 0x79D44, 7);
    g_debug_last_store_pc = 0x80040000;
    psx_write_word(0x80079D44, 9);
    psx_write_half(0x80079D44, 1); // only word stores are watched
    uint64_t seq = 0;
    const D44Record *ring = memory_get_d44_ring(&seq);
    EXPECT_EQ(seq - seq0, 1u);
    const D44Record &r = ring[seq0 & (kD44RingSize - 1)];
    EXPECT_EQ(r.old_value, 7u);
    EXPECT_EQ(r.new_value, 9u);
    EXPECT_EQ(r.store_pc, 0x80040000u);
    // All ones stands for a store that was not made by a DMA channel.
    EXPECT_EQ(r.dma_ch, 0xFFFFFFFFu);
}

// A peek reads RAM, scratchpad and BIOS without the effects of a bus read. It refuses unaligned
// addresses, cache control and I/O registers by returning 0, and the unchanged access counter
// shows that no register was touched. A null result pointer only asks whether the address can be
// read.
TEST_F(Memory, Peek)
{
    uint32_t v = 0;
    EXPECT_EQ(psx_peek_word(0x80000002, &v), 0);
    EXPECT_EQ(psx_peek_word(0xBFC00000, &v), 1);
    EXPECT_EQ(v, 0xB105B105u);
    EXPECT_EQ(psx_peek_word(0x80200010, &v), 1);
    EXPECT_EQ(v, 0x10101010u);
    EXPECT_EQ(psx_peek_word(0x1F8003FC, nullptr), 1);
    EXPECT_EQ(psx_peek_word(0xFFFE0130, &v), 0);
    const uint64_t n = g_mmio_access_count;
    EXPECT_EQ(psx_peek_word(0x1F801070, &v), 0);
    EXPECT_EQ(g_mmio_access_count, n);
}

// A line is written out at a newline or once it holds 256 characters, so 300 characters become
// lines of 256 and 44. Carriage returns are dropped, also in the middle of a line.
TEST_F(Memory, GuestTtyLines)
{
    psx_guest_tty_reset();
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 300; ++i)
        psx_guest_tty_putchar(i < 256 ? 'a' : 'b');
    psx_guest_tty_putchar('\r');
    psx_guest_tty_putchar('\n');
    psx_guest_tty_putchar('h');
    psx_guest_tty_putchar('\r');
    psx_guest_tty_putchar('i');
    psx_guest_tty_putchar('\n');
    const std::string out = ::testing::internal::GetCapturedStderr();
    const std::string want = "tty: " + std::string(256, 'a') + "\n" + "tty: " + std::string(44, 'b') + "\n" + "tty: hi\n";
    EXPECT_EQ(out, want);
}

// The text is kept in a ring of 65536 bytes while the total goes on counting. A snapshot returns
// the newest bytes, oldest first: the last ten of 70000 have indexes 69990 to 69999 and so read
// 0123456789.
TEST_F(Memory, GuestTtySnapshot)
{
    psx_guest_tty_reset();
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 70000; ++i)
        psx_guest_tty_putchar('0' + (i % 10));
    ::testing::internal::GetCapturedStderr();
    uint8_t buf[16] = {};
    uint64_t total = 0;
    EXPECT_EQ(psx_guest_tty_snapshot(buf, 10, &total), 10u);
    EXPECT_EQ(total, 70000u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 10), "0123456789");
    // A null buffer only asks for the size, which is the smaller of the limit given and the bytes
    // held.
    EXPECT_EQ(psx_guest_tty_snapshot(nullptr, 100000, nullptr), 65536u);
    EXPECT_EQ(psx_guest_tty_snapshot(nullptr, 7, nullptr), 7u);
    psx_guest_tty_reset();
    EXPECT_EQ(psx_guest_tty_snapshot(buf, 10, &total), 0u);
    EXPECT_EQ(total, 0u);
}

// Writes a file whose bytes follow a fixed formula, so a test can work out the byte at any offset
// without reading the file back.
std::string write_bios_file(const char *name, size_t size)
{
    std::string path = std::string(VM_TEST_BINARY_DIR) + "/" + name;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(i * 7 + 1);
    std::fwrite(bytes.data(), 1, size, f);
    std::fclose(f);
    return path;
}

TEST_F(Memory, BiosLoadCutsLongFilesToHalfAMegabyte)
{
    const std::string path = write_bios_file("bios_600000.bin", 600000);
    // Makes RAM non-zero, so the check after memory_init shows that loading clears it.
    put32(g_psx_ram + 0x40, 0x1);
    memory_init(path.c_str());
    EXPECT_EQ(get32(g_psx_ram + 0x40), 0u); // RAM zeroed
    uint32_t sum = 0;
    // Builds the expected checksum from the formula: little-endian words of the first 0x80000
    // bytes, added with 32-bit wraparound. The rest of the 600000 bytes must not count.
    for (uint32_t i = 0; i < 0x80000; i += 4) {
        uint32_t w = 0;
        for (uint32_t b = 0; b < 4; ++b)
            w |= uint32_t(uint8_t((i + b) * 7 + 1)) << (8 * b);
        sum += w;
    }
    EXPECT_EQ(memory_get_bios_checksum(), sum);
    // The last ROM byte comes from file offset 0x7FFFF, where the formula gives 0xFA.
    EXPECT_EQ(psx_read_byte(0xBFC7FFFF), uint8_t(0x7FFFF * 7 + 1));
}

// A file that is too long is cut, but one byte too few is fatal, as is a missing file. EXPECT_EXIT
// runs each load in a child process, so the exit does not end the test program.
TEST_F(Memory, BiosLoadFailuresAreFatal)
{
    const std::string short_path = write_bios_file("bios_short.bin", 524287);
    EXPECT_EXIT(memory_init(short_path.c_str()), ::testing::ExitedWithCode(1),
                "velmorath: FATAL: BIOS file .*bios_short.bin is 524287 bytes \\(expected 524288\\)");
    EXPECT_EXIT(memory_init("no/such/bios.bin"), ::testing::ExitedWithCode(1),
                "velmorath: FATAL: cannot open BIOS file: no/such/bios.bin");
}

} // namespace
