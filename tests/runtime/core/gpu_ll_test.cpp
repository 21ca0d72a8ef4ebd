// Tests of the GPU linked-list walker: cycle cost per node, empty nodes, the node limit, stepping
// one cycle at a time, refused nodes, steps run within a budget with the clock at each; and channel
// 2 driving it: the CPU hold, MADR at the end, the completion interrupt, cancel, repeated starts,
// CHCR polls and render passes.
#include "runtime/core/gpu_ll.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "dma_fake_devices.h"
#include "runtime/core/cycle_freeze.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"

namespace {

// A walker context over a word map that records everything the walker does.
struct FakeMemory {
    std::map<uint32_t, uint32_t> words;
    std::vector<std::string> log;
    std::vector<std::pair<uint32_t, uint32_t>> emitted;
    int completions = 0;
    int aborted = -1;
    bool accept = true;
};

uint32_t fm_read(void *ctx, uint32_t a)
{
    auto *m = static_cast<FakeMemory *>(ctx);
    auto it = m->words.find(a);
    return it == m->words.end() ? 0 : it->second;
}

void fm_header(void *ctx, uint32_t a, uint32_t h)
{
    static_cast<FakeMemory *>(ctx)->log.push_back("header " + std::to_string(a) + " " + std::to_string(h >> 24));
}

int fm_begin(void *ctx, uint32_t a, uint32_t count)
{
    auto *m = static_cast<FakeMemory *>(ctx);
    m->log.push_back("begin " + std::to_string(a) + " " + std::to_string(count));
    return m->accept ? 1 : 0;
}

void fm_emit(void *ctx, uint32_t a, uint32_t w) { static_cast<FakeMemory *>(ctx)->emitted.push_back({a, w}); }

void fm_complete(void *ctx, int aborted)
{
    auto *m = static_cast<FakeMemory *>(ctx);
    m->completions++;
    m->aborted = aborted;
}

const GpuLlOps kFakeOps = {nullptr, fm_read, fm_header, fm_begin, fm_emit, fm_complete};

// Cycles a fresh walk takes to finish, advancing by step cycles per call (0 = never finished).
uint32_t cycles_to_finish(FakeMemory &m, uint32_t start, uint32_t step, uint32_t limit = kGpuLlNodeLimit)
{
    GpuLinkedList w;
    dma_gpu_ll_start(&w, start, limit);
    uint32_t used = 0;
    while (w.active && used < 10000000) {
        dma_gpu_ll_advance(&w, step, &kFakeOps, &m);
        used += step;
    }
    return w.active ? 0 : used;
}

TEST(GpuLlWalker, StartAndIdle)
{
    GpuLinkedList w;
    std::memset(&w, 0xAB, sizeof w);
    dma_gpu_ll_start(&w, 0x100, 7);
    EXPECT_EQ(w.active, 1);
    EXPECT_EQ(w.phase, 1);
    EXPECT_EQ(w.start, 0x100u);
    EXPECT_EQ(w.node, 0x100u);
    EXPECT_EQ(w.countdown, 1u);
    EXPECT_EQ(w.limit, 7u);
    EXPECT_EQ(w.empty, 0xFFFFFFFFu);
    EXPECT_EQ(w.nodes, 0u);
    EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 1u);
    dma_gpu_ll_cancel(&w);
    EXPECT_EQ(w.active, 0);
    EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 0xFFFFFFFFu);
}

TEST(GpuLlWalker, SingleNodeSendsItsWordsInKPlusOneCycles)
{
    FakeMemory m;
    m.words = {{0x100, 0x03FFFFFF}, {0x104, 0xA}, {0x108, 0xB}, {0x10C, 0xC}};
    GpuLinkedList w;
    dma_gpu_ll_start(&w, 0x100, kGpuLlNodeLimit);
    dma_gpu_ll_advance(&w, 3, &kFakeOps, &m);
    EXPECT_EQ(w.active, 1) << "3 cycles are one short";
    dma_gpu_ll_advance(&w, 1, &kFakeOps, &m);
    EXPECT_EQ(w.active, 0);
    EXPECT_EQ(m.emitted, (std::vector<std::pair<uint32_t, uint32_t>>{{0x104, 0xA}, {0x108, 0xB}, {0x10C, 0xC}}));
    EXPECT_EQ(m.completions, 1);
    EXPECT_EQ(m.aborted, 0);
    EXPECT_EQ(w.nodes, 1u);
    EXPECT_EQ(w.steps, 4u);
    EXPECT_EQ(m.log, (std::vector<std::string>{"header 256 3", "begin 256 3"}));
}

TEST(GpuLlWalker, ChainCostsTable)
{
    struct Row {
        const char *name;
        std::vector<uint32_t> counts; // payload words per node, chained at 0x1000 + 0x100 * i
        uint32_t want_cycles;
        uint32_t want_empty;
    };
    const Row rows[] = {
        {"two empty nodes", {0, 0}, 2, 1},
        {"one empty node", {0}, 1, 0},
        {"one word", {1}, 2, 0xFFFFFFFF},
        {"mixed", {2, 0, 5, 1}, 3 + 1 + 6 + 2, 0},
        {"full header", {255}, 256, 0xFFFFFFFF},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        FakeMemory m;
        uint32_t total_words = 0;
        for (size_t i = 0; i < r.counts.size(); ++i) {
            const uint32_t node = 0x1000 + 0x100 * uint32_t(i);
            const uint32_t next = i + 1 < r.counts.size() ? node + 0x100 : 0xFFFFFF;
            m.words[node] = r.counts[i] << 24 | next;
            for (uint32_t k = 0; k < r.counts[i]; ++k)
                m.words[node + 4 + 4 * k] = node + k;
            total_words += r.counts[i];
        }
        EXPECT_EQ(cycles_to_finish(m, 0x1000, 1), r.want_cycles);
        EXPECT_EQ(m.emitted.size(), total_words);
        GpuLinkedList w;
        dma_gpu_ll_start(&w, 0x1000, kGpuLlNodeLimit);
        FakeMemory m2;
        m2.words = m.words;
        dma_gpu_ll_advance(&w, r.want_cycles - 1, &kFakeOps, &m2);
        EXPECT_EQ(w.active, 1) << "one cycle short";
        dma_gpu_ll_advance(&w, 1, &kFakeOps, &m2);
        EXPECT_EQ(w.active, 0);
        EXPECT_EQ(w.empty, r.want_empty);
        // Advancing by a huge count finishes in one call and uses only what it needs.
        FakeMemory m3;
        m3.words = m.words;
        EXPECT_EQ(cycles_to_finish(m3, 0x1000, 0xFFFFFFFF), 0xFFFFFFFFu);
        EXPECT_EQ(m3.completions, 1);
    }
}

TEST(GpuLlWalker, OneCyclePerCall)
{
    FakeMemory m;
    m.words = {{0x40, 0x02FFFFFF}, {0x44, 1}, {0x48, 2}};
    GpuLinkedList w;
    dma_gpu_ll_start(&w, 0x40, kGpuLlNodeLimit);
    dma_gpu_ll_advance(&w, 1, &kFakeOps, &m);
    EXPECT_EQ(m.log.size(), 2u) << "the first call reads the header and begins the node";
    EXPECT_TRUE(m.emitted.empty());
    dma_gpu_ll_advance(&w, 1, &kFakeOps, &m);
    EXPECT_EQ(m.emitted.size(), 1u);
    EXPECT_EQ(w.active, 1);
    dma_gpu_ll_advance(&w, 1, &kFakeOps, &m);
    EXPECT_EQ(m.emitted.size(), 2u);
    EXPECT_EQ(w.active, 0);
}

TEST(GpuLlWalker, NodeLimitAborts)
{
    FakeMemory m;
    m.words = {{0x2000, 0x00002000}}; // links to itself
    // 0x40000 headers of one cycle each, then the cycle of the refused read.
    EXPECT_EQ(cycles_to_finish(m, 0x2000, 1), 0x40001u);
    EXPECT_EQ(m.aborted, 1);
    GpuLinkedList w;
    dma_gpu_ll_start(&w, 0x2000, 5);
    dma_gpu_ll_advance(&w, 100, &kFakeOps, &m);
    EXPECT_EQ(w.active, 0);
    EXPECT_EQ(w.aborted, 1);
    EXPECT_EQ(w.nodes, 5u);
    EXPECT_EQ(w.node, 0x2000u);
}

TEST(GpuLlWalker, RefusedNodeCostsButSendsNothing)
{
    FakeMemory m;
    m.accept = false;
    m.words = {{0x100, 0x03FFFFFF}};
    EXPECT_EQ(cycles_to_finish(m, 0x100, 1), 4u);
    EXPECT_TRUE(m.emitted.empty());
}

TEST(GpuLlWalker, InvalidPhaseAndMissingOps)
{
    FakeMemory m;
    GpuLinkedList w;
    dma_gpu_ll_start(&w, 0x100, 10);
    dma_gpu_ll_advance(&w, 5, nullptr, &m);
    const GpuLlOps no_read = {nullptr, nullptr, nullptr, nullptr, nullptr, fm_complete};
    dma_gpu_ll_advance(&w, 5, &no_read, &m);
    dma_gpu_ll_advance(&w, 0, &kFakeOps, &m);
    EXPECT_EQ(w.active, 1);
    EXPECT_EQ(m.completions, 0);
    w.phase = 7;
    dma_gpu_ll_advance(&w, 1, &kFakeOps, &m);
    EXPECT_EQ(w.active, 0);
    EXPECT_EQ(m.aborted, 1);
    // Only read_word is required.
    const GpuLlOps minimal = {nullptr, fm_read, nullptr, nullptr, nullptr, nullptr};
    m.words = {{0x100, 0x01FFFFFF}};
    dma_gpu_ll_start(&w, 0x100, 10);
    dma_gpu_ll_advance(&w, 2, &minimal, &m);
    EXPECT_EQ(w.active, 0);
}

// The run's clock and node as each word is emitted.
struct RunProbe {
    const uint64_t *clock;
    const uint32_t *node;
    std::vector<std::vector<uint64_t>> seen; // {address, clock, node}
};
RunProbe g_probe;

void probe_emit(void *ctx, uint32_t a, uint32_t w)
{
    fm_emit(ctx, a, w);
    g_probe.seen.push_back({a, *g_probe.clock, *g_probe.node});
}

TEST(GpuLlWalker, RunStepsWithTheClockAtEachStepAndStopsAtTheBudget)
{
    // 0x100: two words, then an empty node at 0x200, then one word at 0x300 and the end. By the cost
    // rule (k + 1 cycles for k words, 1 for an empty node, the first step one cycle after the start)
    // the steps fall at cycles 1 (header), 2 and 3 (words), 4 (empty header), 5 (header), 6 (word).
    FakeMemory m;
    m.words = {{0x100, 0x02000200}, {0x104, 0xA}, {0x108, 0xB}, {0x200, 0x00000300}, {0x300, 0x01FFFFFF}, {0x304, 0xC}};
    const GpuLlOps ops = {nullptr, fm_read, fm_header, fm_begin, probe_emit, fm_complete};
    GpuLinkedList w;
    dma_gpu_ll_start(&w, 0x100, kGpuLlNodeLimit);
    uint64_t clock = 1000;
    uint32_t node = 0;
    g_probe = RunProbe{&clock, &node, {}};
    EXPECT_EQ(dma_gpu_ll_run(&w, 4, &clock, &node, &ops, &m), 4u) << "the steps at cycles 1 to 4";
    EXPECT_EQ(clock, 1004u) << "the clock stops at the last step run, not at the budget's end";
    EXPECT_EQ(w.active, 1);
    EXPECT_EQ(dma_gpu_ll_run(&w, 0, &clock, &node, &ops, &m), 0u) << "the next step lies one cycle on";
    EXPECT_EQ(dma_gpu_ll_run(&w, 100, &clock, &node, &ops, &m), 2u);
    EXPECT_EQ(clock, 1006u) << "the walk ends at its last step";
    EXPECT_EQ(w.active, 0);
    EXPECT_EQ(m.completions, 1);
    EXPECT_EQ(g_probe.seen, (std::vector<std::vector<uint64_t>>{{0x104, 1002, 0x100}, {0x108, 1003, 0x100},
                                                                  {0x304, 1006, 0x300}}));
    EXPECT_EQ(dma_gpu_ll_run(&w, 100, &clock, &node, &ops, &m), 0u) << "an ended walk runs nothing";
    EXPECT_EQ(clock, 1006u);
}

// ---- channel 2 ----

class GpuLlChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_reset(cpu);
        gpu_ll_reset();
        use_fake_dma_devices();
        i_stat = 0;
        dma_write(0x1F8010F0, 8u << 8);
        dma_write(0x1F8010F4, 0x00840000);
    }
    void TearDown() override
    {
        drop_fake_dma_devices();
        g_psx_render_pass_active = 0;
        psx_in_device_service = 0;
    }
    static void put(uint32_t a, uint32_t v) { std::memcpy(g_psx_ram + a, &v, 4); }
    static void start(uint32_t madr)
    {
        dma_write(0x1F8010A0, madr);
        dma_write(0x1F8010A8, 0x01000401);
    }
    CPUState cpu;
};

TEST_F(GpuLlChannel, HoldRunsTheWalkToItsEnd)
{
    put(0x100, 0x02000200);
    put(0x104, 0x11);
    put(0x108, 0x22);
    put(0x200, 0x00000300);
    put(0x300, 0x01FFFFFF);
    put(0x304, 0x33);
    const uint64_t c0 = psx_cycle_count;
    start(0x80000100);
    EXPECT_EQ(dma_gpu_linked_list_active(), 0) << "the CPU was held until the walk ended";
    EXPECT_EQ(psx_cycle_count - c0, 3u + 1 + 2) << "k + 1 cycles per node, 1 per empty node";
    EXPECT_EQ(g_dev.gp0, (std::vector<std::pair<uint32_t, uint32_t>>{{0x104, 0x11}, {0x108, 0x22}, {0x304, 0x33}}));
    EXPECT_EQ(dma_read(0x1F8010A0), 0xFFFFFFu);
    EXPECT_EQ(dma_read(0x1F8010A8), 0x00000401u);
    EXPECT_EQ(i_stat & 8, 8u);
    EXPECT_EQ(dma_read(0x1F8010F4) >> 26 & 1, 1u);
    GpuOtStats st;
    dma_debug_get_gpu_ot_stats(&st);
    EXPECT_EQ(st.walks_started, 1u);
    EXPECT_EQ(st.walks_completed, 1u);
    EXPECT_EQ(st.last_nodes, 3u);
    EXPECT_EQ(st.last_steps, 6u);
    EXPECT_EQ(st.last_cycles, 6u);
    EXPECT_EQ(st.walk_active, 0u);
    GpuHoldStats hold;
    const GpuHoldRecord *ring = nullptr;
    dma_debug_get_gpu_hold(&hold, &ring);
    EXPECT_EQ(hold.v[0], 1u);
    EXPECT_EQ(hold.v[1], 6u);
    EXPECT_EQ(hold.v[3], 6u);
    EXPECT_EQ(ring[0].cycles, 6u);
    EXPECT_EQ(ring[0].still_active, 0);
}

TEST_F(GpuLlChannel, SelfLinkStopsAtTheNodeLimit)
{
    put(0x800, 0x00000800);
    start(0x800);
    EXPECT_EQ(dma_gpu_linked_list_active(), 0);
    EXPECT_EQ(dma_read(0x1F8010A0), 0x800u) << "MADR holds the node reached";
    EXPECT_EQ(i_stat & 8, 8u) << "an aborted walk still completes the channel";
    GpuOtStats st;
    dma_debug_get_gpu_ot_stats(&st);
    EXPECT_EQ(st.last_nodes, 0x40000u);
}

TEST_F(GpuLlChannel, CancelMidWalkAndRepeatedStart)
{
    put(0x100, 0x08FFFFFF);
    psx_in_device_service = 1; // no hold: the walk stays open
    start(0x100);
    psx_in_device_service = 0;
    ASSERT_EQ(dma_gpu_linked_list_active(), 1);
    dma_advance(3);
    EXPECT_EQ(g_dev.gp0.size(), 2u);
    EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
    // A second start only counts.
    psx_in_device_service = 1;
    dma_write(0x1F8010A8, 0x01000401);
    psx_in_device_service = 0;
    (void)dma_read(0x1F8010A8);
    (void)dma_read(0x1F8010A8);
    GpuOtStats st;
    dma_debug_get_gpu_ot_stats(&st);
    EXPECT_EQ(st.walks_started, 1u);
    EXPECT_EQ(st.starts_while_running, 1u);
    EXPECT_EQ(st.chcr_reads_during_walk, 2u);
    EXPECT_EQ(st.walk_active, 1u);
    // Pausing through DPCR keeps the walk.
    dma_write(0x1F8010F0, 0);
    dma_advance(100);
    EXPECT_EQ(g_dev.gp0.size(), 2u);
    dma_write(0x1F8010F0, 8u << 8);
    dma_advance(1);
    EXPECT_EQ(g_dev.gp0.size(), 3u);
    g_debug_last_store_pc = 0x80012340;
    dma_write(0x1F8010A8, 0x00000401);
    EXPECT_EQ(dma_gpu_linked_list_active(), 0);
    EXPECT_EQ(i_stat & 8, 0u) << "no interrupt after a cancel";
    dma_debug_get_gpu_ot_stats(&st);
    EXPECT_EQ(st.walks_cancelled, 1u);
    EXPECT_EQ(st.cancel_records, 1u);
    EXPECT_EQ(st.cancels[0].store_pc, 0x80012340u);
    EXPECT_EQ(st.cancels[0].chcr, 0x00000401u);
    EXPECT_EQ(st.cancels[0].polls, 2u);
    EXPECT_EQ(st.walks_completed, 0u);
    dma_advance(100);
    EXPECT_EQ(g_dev.gp0.size(), 3u);
}

TEST_F(GpuLlChannel, RenderPassCompletesWithinTheStart)
{
    put(0x100, 0x01FFFFFF);
    put(0x104, 0x99);
    g_psx_render_pass_active = 1;
    psx_in_device_service = 1; // the pass's time is frozen: no hold either way
    start(0x100);
    psx_in_device_service = 0;
    EXPECT_EQ(dma_gpu_linked_list_active(), 0);
    EXPECT_EQ(g_dev.gp0.size(), 1u);
    EXPECT_EQ(i_stat & 8, 8u);
}

TEST_F(GpuLlChannel, ArenaPacketsAreWalkedFromTheArena)
{
    mod_gpu_dma_memory_used = 0x100;
    uint8_t *arena = memory_get_mod_gpu_dma_memory_ptr();
    const uint32_t header = 0x01FFFFFF, payload = 0xABCD;
    std::memcpy(arena + 0x10, &header, 4);
    std::memcpy(arena + 0x14, &payload, 4);
    start(0x80800010);
    ASSERT_EQ(g_dev.gp0.size(), 1u);
    EXPECT_EQ(g_dev.gp0[0].first, 0x800014u);
    EXPECT_EQ(g_dev.gp0[0].second, 0xABCDu);
}

TEST_F(GpuLlChannel, SnapshotCarriesTheWalk)
{
    put(0x100, 0x04FFFFFF);
    psx_in_device_service = 1;
    start(0x100);
    psx_in_device_service = 0;
    dma_advance(3);
    std::vector<uint8_t> saved(dma_snapshot_bytes());
    dma_snapshot_write(saved.data());
    dma_advance(100);
    EXPECT_EQ(g_dev.gp0.size(), 4u);
    ASSERT_EQ(dma_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
    EXPECT_EQ(dma_gpu_linked_list_active(), 1);
    dma_advance(100);
    EXPECT_EQ(g_dev.gp0.size(), 6u) << "the restored walk sends the two words it still owed";
}

} // namespace
