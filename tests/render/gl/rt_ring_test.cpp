// Tests of the render thread's command ring with fake callbacks: record sizes, the oversize limit,
// wrap with padding, back-pressure at a full ring and at frame end, spin-then-sleep with batched wakes,
// the tick, the resource hand-over and stop. Also built under ThreadSanitizer (render_thread_tsan.cmake).
#include "render/gl/rt_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// What the fake callbacks saw. Written by the render thread and read by the test under `mu`.
struct Seen {
    std::mutex mu;
    std::vector<RenderCommand> headers;
    std::vector<const void *> addrs;
    std::vector<uint32_t> checks; // first payload word (or 0) of each record
    std::vector<std::pair<std::thread::id, int>> ctx_calls;
    std::atomic<int> owners{0};
    std::atomic<int> overlap{0};  // the resource was current on two threads at once
    std::atomic<int> executed{0};
    std::atomic<int> ticks{0};
    // A gate that the exec callback waits on when `gate_op` matches the record's op.
    std::atomic<int> gate_op{-1};
    std::atomic<int> gate_open{1};
    uint64_t sum = 0; // of every payload byte, for the stress test
};

Seen *g_seen;

void fake_exec(void *user, const RenderCommand *cmd, const void *payload)
{
    Seen *s = static_cast<Seen *>(user);
    if (cmd->op == s->gate_op.load())
        while (!s->gate_open.load())
            std::this_thread::yield();
    uint32_t first = 0;
    if (cmd->payload_len >= 4)
        std::memcpy(&first, payload, 4);
    uint64_t sum = 0;
    const uint8_t *b = static_cast<const uint8_t *>(payload);
    for (uint32_t i = 0; i < cmd->payload_len; ++i)
        sum += b[i];
    {
        std::lock_guard<std::mutex> lk(s->mu);
        s->headers.push_back(*cmd);
        s->addrs.push_back(cmd);
        s->checks.push_back(first);
        s->sum += sum;
    }
    s->executed.fetch_add(1);
}

void fake_ctx(void *user, int take)
{
    Seen *s = static_cast<Seen *>(user);
    if (take) {
        if (s->owners.fetch_add(1) != 0)
            s->overlap.store(1);
    } else {
        s->owners.fetch_sub(1);
    }
    std::lock_guard<std::mutex> lk(s->mu);
    s->ctx_calls.push_back({std::this_thread::get_id(), take});
}

// Waits for cond; a guard against a hang, not a timing assertion.
template <typename F> bool wait_for(F cond)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

RenderThreadStats stats()
{
    RenderThreadStats st{};
    rt_get_stats(&st);
    return st;
}

class RtRing : public ::testing::Test {
protected:
    void SetUp() override
    {
        seen = new Seen;
        g_seen = seen;
        seen->owners = 1; // the test thread holds the resource before the start
    }
    void TearDown() override
    {
        seen->gate_open = 1;
        rt_stop();
        delete seen;
    }
    bool start(uint64_t ring = RT_MIN_RING_SIZE, int frames = 1, RtTickFn tick = nullptr)
    {
        RenderThreadConfig cfg{ring, frames, fake_exec, fake_ctx, seen, tick};
        return rt_start(&cfg) == 1;
    }
    void put(uint16_t op, uint32_t len, uint32_t first)
    {
        void *p = rt_cmd_begin(op, 0, len);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5A, len);
        if (len >= 4)
            std::memcpy(p, &first, 4);
        rt_cmd_commit();
    }
    Seen *seen = nullptr;
};

TEST_F(RtRing, RefusesBadConfigurations)
{
    struct Row {
        const char *name;
        uint64_t size;
        bool exec, ctx;
    } rows[] = {
        {"ring below 1 MiB", 0x80000, true, true},
        {"ring not a power of two", 0x180000, true, true},
        {"no exec", RT_MIN_RING_SIZE, false, true},
        {"no ctx", RT_MIN_RING_SIZE, true, false},
    };
    EXPECT_EQ(rt_start(nullptr), 0);
    for (const Row &r : rows) {
        RenderThreadConfig cfg{r.size, 1, r.exec ? fake_exec : nullptr, r.ctx ? fake_ctx : nullptr, seen,
                               nullptr};
        EXPECT_EQ(rt_start(&cfg), 0) << r.name;
        EXPECT_EQ(rt_running(), 0) << r.name;
    }
    ASSERT_TRUE(start());
    RenderThreadConfig again{RT_MIN_RING_SIZE, 1, fake_exec, fake_ctx, seen, nullptr};
    EXPECT_EQ(rt_start(&again), 0) << "second start";
}

TEST_F(RtRing, RecordSizesSequenceAndOrder)
{
    ASSERT_TRUE(start());
    EXPECT_EQ(rt_cmd_begin(0, 0, 4), nullptr) << "op 0 is the ring's own";
    struct Row {
        uint32_t payload, size;
    } rows[] = {{0, 16}, {1, 32}, {16, 32}, {17, 48}, {100, 128}};
    uint16_t op = 1;
    for (const Row &r : rows) {
        void *p = rt_cmd_begin(op, uint16_t(op * 3), r.payload);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        EXPECT_EQ(rt_cmd_begin(op, 0, 4), nullptr) << "a record is already open";
        std::memset(p, op, r.payload);
        rt_cmd_commit();
        ++op;
    }
    rt_frame_end();
    rt_drain();
    std::lock_guard<std::mutex> lk(seen->mu);
    ASSERT_EQ(seen->headers.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen->headers[i].size, rows[i].size);
        EXPECT_EQ(seen->headers[i].payload_len, rows[i].payload);
        EXPECT_EQ(seen->headers[i].op, i + 1);
        EXPECT_EQ(seen->headers[i].flags, (i + 1) * 3);
        EXPECT_EQ(seen->headers[i].seq, i);
    }
    RenderThreadStats st = stats();
    EXPECT_EQ(st.records, std::size(rows));
    EXPECT_EQ(st.bytes, 16u + 32 + 32 + 48 + 128);
    EXPECT_EQ(st.frames_produced, 1u);
    EXPECT_EQ(st.frames_consumed, 1u);
}

TEST_F(RtRing, HalfTheRingIsTheLargestRecord)
{
    ASSERT_TRUE(start());
    put(1, 524272, 7); // exactly 512 KiB with its header
    EXPECT_EQ(rt_cmd_begin(1, 0, 524273), nullptr);
    rt_drain();
    RenderThreadStats st = stats();
    EXPECT_EQ(st.oversize, 1u);
    EXPECT_EQ(st.records, 1u);
    EXPECT_EQ(seen->executed.load(), 1);
}

TEST_F(RtRing, WrapPadsTheEndAndWaitsForSpace)
{
    ASSERT_TRUE(start());
    // Hold the render thread on the first record so that the third one must wait for space.
    seen->gate_op = 1;
    seen->gate_open = 0;
    std::thread opener([this] {
        wait_for([] { return stats().ring_full_waits >= 1; });
        seen->gate_open = 1;
    });
    const uint32_t len = 400000; // 400,016-byte records: the third does not fit before the end
    put(1, len, 100);
    put(2, len, 101);
    put(3, len, 102);
    rt_frame_end();
    opener.join();
    rt_drain();
    std::lock_guard<std::mutex> lk(seen->mu);
    ASSERT_EQ(seen->headers.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(seen->checks[i], 100u + i) << "record " << i;
    const uint8_t *a0 = static_cast<const uint8_t *>(seen->addrs[0]);
    const uint8_t *a1 = static_cast<const uint8_t *>(seen->addrs[1]);
    const uint8_t *a2 = static_cast<const uint8_t *>(seen->addrs[2]);
    EXPECT_EQ(a1 - a0, 400016);
    EXPECT_EQ(a2, a0) << "the record after the padding starts the buffer again";
    EXPECT_EQ(seen->headers[2].seq, 2u) << "padding takes no sequence number";
    RenderThreadStats st = stats();
    EXPECT_EQ(st.ring_full_waits, 1u);
    EXPECT_EQ(st.frames_consumed, 1u) << "padding is no frame end";
    EXPECT_GE(st.ring_high_water, 800032u);
    EXPECT_EQ(rt_backpressure_events(), 1u);
}

TEST_F(RtRing, FrameLimitTable)
{
    struct Row {
        int frames, max;
    } rows[] = {{-3, 1}, {0, 1}, {1, 1}, {2, 2}, {8, 8}};
    for (const Row &r : rows) {
        ASSERT_TRUE(start(RT_MIN_RING_SIZE, r.frames)) << r.frames;
        EXPECT_EQ(stats().max_frames, r.max) << r.frames;
        EXPECT_EQ(rt_frames_ahead(), 0) << r.frames;
        rt_stop();
    }
}

TEST_F(RtRing, BackPressureAtFrameEnd)
{
    ASSERT_TRUE(start(RT_MIN_RING_SIZE, 1));
    seen->gate_op = 1;
    seen->gate_open = 0;
    std::thread opener([this] {
        wait_for([] { return stats().backpressure_waits >= 1; });
        seen->gate_open = 1;
    });
    put(1, 8, 1);   // frame 1: held by the gate
    rt_frame_end(); // one frame ahead is allowed
    EXPECT_GE(rt_frames_ahead(), 0);
    put(2, 8, 2);
    rt_frame_end(); // two ahead: blocks until the gate opens and frame 1 is consumed
    opener.join();
    RenderThreadStats st = stats();
    EXPECT_EQ(st.backpressure_waits, 1u);
    EXPECT_LE(st.frames_produced - st.frames_consumed, 1u);
    EXPECT_LE(rt_frames_ahead(), 0);
    rt_drain();
    EXPECT_EQ(stats().frames_consumed, 2u);
}

TEST_F(RtRing, SleepsWhenIdleAndWakesAfterABatch)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_for([] { return rt_consumer_asleep() == 1; })) << "an idle consumer sleeps";
    // 256 small records wake it without a frame end.
    for (int i = 0; i < 256; ++i)
        put(1, 4, uint32_t(i));
    ASSERT_TRUE(wait_for([this] { return seen->executed.load() == 256; }));
    ASSERT_TRUE(wait_for([] { return rt_consumer_asleep() == 1; }));
    // A frame end wakes it for a single record.
    put(2, 4, 1000);
    rt_frame_end();
    ASSERT_TRUE(wait_for([this] { return seen->executed.load() == 257; }));
    EXPECT_GT(rt_render_idle_ns(), 0u);
}

uint64_t tick_zero(void *user, uint64_t)
{
    static_cast<Seen *>(user)->ticks.fetch_add(1);
    return 0;
}

void exec_ask_tick(void *user, const RenderCommand *cmd, const void *payload)
{
    rt_tick_at(rt_now_ns());
    fake_exec(user, cmd, payload);
}

// The first tick asks for an earlier time through rt_tick_at than it returns: the earlier wins.
uint64_t tick_earlier(void *user, uint64_t now)
{
    int n = static_cast<Seen *>(user)->ticks.fetch_add(1);
    if (n == 0) {
        rt_tick_at(now + 2000000);
        return now + 3600ull * 1000000000ull;
    }
    return 0;
}

TEST_F(RtRing, TickDeadlines)
{
    rt_tick_at(rt_now_ns()); // not the render thread: ignored
    struct Row {
        const char *name;
        RtTickFn tick;
        int want;
    } rows[] = {{"a tick returning 0 leaves no deadline", tick_zero, 1},
                {"an earlier rt_tick_at wins over the tick's result", tick_earlier, 2}};
    for (const Row &r : rows) {
        seen->ticks = 0;
        RenderThreadConfig cfg{RT_MIN_RING_SIZE, 1, exec_ask_tick, fake_ctx, seen, r.tick};
        ASSERT_EQ(rt_start(&cfg), 1);
        put(1, 0, 0);
        rt_frame_end();
        ASSERT_TRUE(wait_for([&] { return seen->ticks.load() >= r.want; })) << r.name;
        rt_stop();
        EXPECT_EQ(seen->ticks.load(), r.want) << r.name;
    }
}

// Each tick records the time it ran at and asks for the next one 10 ms later, three in all.
std::vector<uint64_t> s_tick_times;

uint64_t tick_every_10ms(void *user, uint64_t now)
{
    s_tick_times.push_back(now);
    return static_cast<Seen *>(user)->ticks.fetch_add(1) < 2 ? now + 10000000 : 0;
}

void exec_tick_now(void *user, const RenderCommand *cmd, const void *payload)
{
    rt_tick_at(rt_now_ns());
    fake_exec(user, cmd, payload);
}

// A driven clock: time stands still until it is moved, the tick runs when the time reaches its deadline
// (and not before), settling returns once what the time reached has run, and the clock never goes back
// (moving it back does nothing; a new drive starts where the last one stood at the earliest).
TEST_F(RtRing, DrivenClockRunsTicksAtTheTimesItReaches)
{
    s_tick_times.clear();
    rt_clock_drive(1);
    const uint64_t t0 = rt_now_ns();
    EXPECT_EQ(rt_now_ns(), t0) << "a driven clock stands still";
    RenderThreadConfig cfg{RT_MIN_RING_SIZE, 1, exec_tick_now, fake_ctx, seen, tick_every_10ms};
    ASSERT_EQ(rt_start(&cfg), 1);
    put(1, 0, 0);
    rt_frame_end();
    rt_settle();
    ASSERT_EQ(s_tick_times.size(), 1u) << "the tick asked for now ran";
    EXPECT_EQ(s_tick_times[0], t0);
    EXPECT_EQ(rt_next_tick(), t0 + 10000000);
    rt_clock_set(t0 + 9999999);
    rt_settle();
    EXPECT_EQ(s_tick_times.size(), 1u) << "not before its deadline";
    rt_clock_set(t0 + 25000000); // past two deadlines at once: the first runs late, the next is due 10 ms on
    rt_settle();
    ASSERT_EQ(s_tick_times.size(), 2u);
    EXPECT_EQ(s_tick_times[1], t0 + 25000000);
    rt_clock_set(t0 + 35000000);
    rt_settle();
    ASSERT_EQ(s_tick_times.size(), 3u);
    EXPECT_EQ(rt_next_tick(), 0u);
    rt_clock_set(t0);
    EXPECT_EQ(rt_now_ns(), t0 + 35000000) << "never back";
    rt_stop();
    rt_clock_drive(0);
    rt_clock_drive(1);
    EXPECT_GT(rt_now_ns(), t0 + 35000000) << "a new drive starts after the last one";
    rt_clock_drive(0);
}

TEST_F(RtRing, HandOverAndBack)
{
    const std::thread::id me = std::this_thread::get_id();
    ASSERT_TRUE(start());
    put(1, 8, 1);
    rt_acquire("vram_read");
    EXPECT_EQ(rt_held(), 1);
    EXPECT_EQ(seen->executed.load(), 1) << "the ring is drained before the hand-over";
    rt_acquire("again"); // already held: nothing
    // While held, frame ends write no marker and count the frame as done.
    rt_frame_end();
    rt_frame_end();
    EXPECT_EQ(rt_frames_ahead(), 0);
    rt_release();
    EXPECT_EQ(rt_held(), 0);
    rt_release(); // not held: nothing
    put(2, 8, 2);
    rt_frame_end();
    rt_drain();
    EXPECT_EQ(seen->executed.load(), 2);
    RenderThreadStats st = stats();
    EXPECT_EQ(st.acquires, 1u);
    EXPECT_EQ(st.releases, 1u);
    EXPECT_EQ(st.frames_produced, 3u);
    EXPECT_EQ(st.frames_consumed, 3u);
    rt_stop();
    EXPECT_EQ(seen->overlap.load(), 0) << "the resource was never current on two threads";
    EXPECT_EQ(seen->owners.load(), 1) << "the caller holds it after the stop";
    std::lock_guard<std::mutex> lk(seen->mu);
    // start: caller releases, render takes; acquire: render releases, caller takes; release: caller
    // releases, render takes; stop: render releases, caller takes.
    const int takes[] = {0, 1, 0, 1, 0, 1, 0, 1};
    const bool on_me[] = {true, false, false, true, true, false, false, true};
    ASSERT_EQ(seen->ctx_calls.size(), std::size(takes));
    for (size_t i = 0; i < std::size(takes); ++i) {
        EXPECT_EQ(seen->ctx_calls[i].second, takes[i]) << "call " << i;
        EXPECT_EQ(seen->ctx_calls[i].first == me, on_me[i]) << "call " << i;
    }
}

TEST_F(RtRing, StopWhileHeldLeavesTheResourceWithTheCaller)
{
    ASSERT_TRUE(start());
    rt_acquire(nullptr);
    size_t calls_before;
    {
        std::lock_guard<std::mutex> lk(seen->mu);
        calls_before = seen->ctx_calls.size();
    }
    rt_stop();
    EXPECT_EQ(rt_running(), 0);
    EXPECT_EQ(rt_held(), 0);
    EXPECT_EQ(seen->owners.load(), 1);
    std::lock_guard<std::mutex> lk(seen->mu);
    EXPECT_EQ(seen->ctx_calls.size(), calls_before) << "nobody released or took the resource again";
    RenderThreadAcquireEvent ev[4];
    EXPECT_EQ(rt_acquire_events(ev, 4), 1);
    EXPECT_STREQ(ev[0].reason, "?");
}

TEST_F(RtRing, AcquireEventsNewestFirst)
{
    static const char *const reasons[] = {"r0", "r1", "r2", "r3", "r4"};
    ASSERT_TRUE(start());
    for (int i = 0; i < 70; ++i) {
        rt_acquire(reasons[i % 5]);
        rt_frame_end();
        rt_release();
    }
    RenderThreadAcquireEvent ev[80];
    EXPECT_EQ(rt_acquire_events(ev, 0), 0);
    ASSERT_EQ(rt_acquire_events(ev, 80), 64);
    for (int k = 0; k < 64; ++k) {
        int i = 69 - k;
        EXPECT_STREQ(ev[k].reason, reasons[i % 5]) << k;
        EXPECT_EQ(ev[k].frame, uint64_t(i)) << k;
    }
    EXPECT_EQ(rt_acquire_events(ev, 3), 3);
    EXPECT_EQ(ev[0].frame, 69u);
}

// A producer that mixes records of random size (wrapping many times), frame ends and hand-overs with
// a consumer that checks every payload; run under ThreadSanitizer too, so it stays short.
TEST_F(RtRing, StressMixedTraffic)
{
    ASSERT_TRUE(start(RT_MIN_RING_SIZE, 2));
    uint32_t rng = 12345;
    uint64_t want_sum = 0;
    int records = 0;
    for (int frame = 0; frame < 300; ++frame) {
        for (int k = 0; k < 20; ++k) {
            rng = rng * 1103515245u + 12345u;
            uint32_t len = (rng >> 8) % 8000;
            uint8_t *p = static_cast<uint8_t *>(rt_cmd_begin(uint16_t(1 + k % 41), 0, len));
            ASSERT_NE(p, nullptr);
            for (uint32_t i = 0; i < len; ++i) {
                p[i] = uint8_t(rng >> (i % 24));
                want_sum += p[i];
            }
            rt_cmd_commit();
            ++records;
        }
        if (frame % 37 == 5) {
            rt_acquire("stress");
            rt_frame_end();
            rt_release();
        } else {
            rt_frame_end();
        }
    }
    rt_drain();
    EXPECT_EQ(seen->executed.load(), records);
    std::lock_guard<std::mutex> lk(seen->mu);
    EXPECT_EQ(seen->sum, want_sum);
    for (size_t i = 1; i < seen->headers.size(); ++i)
        ASSERT_GT(seen->headers[i].seq, seen->headers[i - 1].seq) << i;
    EXPECT_EQ(seen->overlap.load(), 0);
}

} // namespace
