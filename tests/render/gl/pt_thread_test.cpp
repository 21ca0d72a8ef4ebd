// Tests of the present thread's slot protocol with fake callbacks: the slot count, the order of slots
// handed back, blocking when every other slot is queued, a stop that presents what is queued, fences
// delivered exactly once, and a context that cannot be made current. Also built under ThreadSanitizer.
#include "render/gl/pt_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Stands in for the renderer behind the present thread's callbacks and records what they receive.
// The test thread and the present thread share it, so mu guards the containers and next_fence,
// while the gate fields are atomic because a held present polls them without the lock.
struct Fake {
    std::mutex mu;
    std::vector<int> presented;              // slots in present order
    std::vector<uintptr_t> syncs;            // sync objects the present received
    std::map<uintptr_t, int> fence_handled;  // fence -> times handed to dispose or the producer
    std::vector<std::pair<std::thread::id, int>> ctx_calls;
    // Starts above zero so that no fence reads as a null pointer, which the tests take to mean
    // that no fence was handed over.
    uintptr_t next_fence = 0x1000;
    int ctx_result = 1;
    std::atomic<int> gate_open{1};
    std::atomic<int> gate_slot{-1}; // the present of this slot waits for the gate
};

int fake_ctx(void *user, int take)
{
    Fake *f = static_cast<Fake *>(user);
    std::lock_guard<std::mutex> lk(f->mu);
    f->ctx_calls.push_back({std::this_thread::get_id(), take});
    // Only taking the context can fail; releasing it reports success whatever ctx_result holds.
    return take ? f->ctx_result : 1;
}

void *fake_present(void *user, int slot, void *sync)
{
    Fake *f = static_cast<Fake *>(user);
    // The wait comes before mu is locked, since a present held at the gate with the lock would
    // block every other callback and the test's own checks.
    if (slot == f->gate_slot.load())
        while (!f->gate_open.load())
            std::this_thread::yield();
    std::lock_guard<std::mutex> lk(f->mu);
    f->presented.push_back(slot);
    f->syncs.push_back(reinterpret_cast<uintptr_t>(sync));
    uintptr_t fence = f->next_fence++;
    // Entered with a count of 0, so a fence nobody receives stays visible as 0 instead of missing
    // from the map.
    f->fence_handled[fence] = 0;
    return reinterpret_cast<void *>(fence);
}

void fake_dispose(void *user, void *fence)
{
    Fake *f = static_cast<Fake *>(user);
    // Runs under the present lock: keep to the fake's own lock.
    std::lock_guard<std::mutex> lk(f->mu);
    f->fence_handled[reinterpret_cast<uintptr_t>(fence)] += 1;
}

// Polls until cond holds and gives up after 30 seconds, so a broken protocol ends in a failed
// expectation rather than a hang.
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

PresentThreadStats stats()
{
    PresentThreadStats st{};
    pt_get_stats(&st);
    return st;
}

class PtThread : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The gate must open before pt_stop, which presents what is queued and would otherwise
        // wait forever on a present held there, for example after a failed assertion.
        fake.gate_open = 1;
        pt_stop();
    }
    bool start(int slots)
    {
        PresentThreadConfig cfg{slots, fake_ctx, fake_present, fake_dispose, &fake};
        return pt_start(&cfg) == 1;
    }
    Fake fake;
};

TEST_F(PtThread, SlotCounts)
{
    struct Row {
        int slots;
        int ok;
    } rows[] = {{1, 0}, {5, 0}, {0, 0}, {2, 1}, {3, 1}, {4, 1}};
    EXPECT_EQ(pt_current(), -1) << "before start";
    EXPECT_EQ(pt_start(nullptr), 0);
    for (const Row &r : rows) {
        EXPECT_EQ(start(r.slots) ? 1 : 0, r.ok) << r.slots;
        if (r.ok) {
            EXPECT_EQ(pt_current(), 0) << r.slots;
            EXPECT_EQ(stats().slot_count, r.slots);
            EXPECT_FALSE(start(r.slots)) << "second start";
            pt_stop();
        }
        EXPECT_EQ(pt_current(), -1) << r.slots;
    }
    PresentThreadConfig no_present{2, fake_ctx, nullptr, nullptr, &fake};
    EXPECT_EQ(pt_start(&no_present), 0);
    PresentThreadConfig no_ctx{2, nullptr, fake_present, nullptr, &fake};
    EXPECT_EQ(pt_start(&no_ctx), 0);
}

TEST_F(PtThread, SubmitWhenStoppedAsksTheCallerToSwap)
{
    // Both outputs start nonzero to show that a refused submit still clears them.
    void *fence = reinterpret_cast<void *>(1);
    uint64_t wait = 7;
    EXPECT_EQ(pt_submit(nullptr, &fence, &wait), -1);
    EXPECT_EQ(fence, nullptr);
    EXPECT_EQ(wait, 0u);
}

TEST_F(PtThread, FirstSubmitQueuesSlotZero)
{
    ASSERT_TRUE(start(2));
    // A submit queues the current slot and returns the one to draw next: slot 0 goes out, slot 1
    // comes back.
    EXPECT_EQ(pt_submit(reinterpret_cast<void *>(0xA0), nullptr, nullptr), 1);
    EXPECT_EQ(pt_current(), 1);
    pt_drain();
    std::lock_guard<std::mutex> lk(fake.mu);
    ASSERT_EQ(fake.presented.size(), 1u);
    EXPECT_EQ(fake.presented[0], 0);
    EXPECT_EQ(fake.syncs[0], 0xA0u);
}

TEST_F(PtThread, SlowPresentBlocksTheThirdSubmit)
{
    ASSERT_TRUE(start(3));
    fake.gate_slot = 0;
    fake.gate_open = 0;
    std::thread opener([this] {
        // Opens the gate only once the stats show a submit waiting, so the third submit is sure to
        // block first.
        wait_for([] { return stats().waits >= 1; });
        fake.gate_open = 1;
    });
    EXPECT_EQ(pt_submit(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(pt_submit(nullptr, nullptr, nullptr), 2);
    uint64_t waited = 0;
    // Slot 0 is next in turn but its present is held at the gate, so this returns only after the
    // opener lets it finish.
    EXPECT_EQ(pt_submit(nullptr, nullptr, &waited), 0);
    opener.join();
    EXPECT_GT(waited, 0u);
    PresentThreadStats st = stats();
    EXPECT_EQ(st.waits, 1u);
    EXPECT_EQ(st.submits, 3u);
    EXPECT_GE(st.queued_high, 2);
}

TEST_F(PtThread, StopPresentsWhatIsQueued)
{
    ASSERT_TRUE(start(3));
    fake.gate_slot = 0;
    fake.gate_open = 0;
    EXPECT_EQ(pt_submit(reinterpret_cast<void *>(0x10), nullptr, nullptr), 1);
    EXPECT_EQ(pt_submit(reinterpret_cast<void *>(0x11), nullptr, nullptr), 2);
    // pt_stop blocks this thread until the queue is presented, so another thread has to open the
    // gate. It may open before or during the stop; both slots must be presented either way.
    std::thread opener([this] {
        std::this_thread::yield();
        fake.gate_open = 1;
    });
    pt_stop();
    opener.join();
    EXPECT_EQ(pt_running(), 0);
    EXPECT_EQ(pt_current(), -1);
    EXPECT_EQ(stats().presents, 2u);
    std::lock_guard<std::mutex> lk(fake.mu);
    ASSERT_EQ(fake.presented, (std::vector<int>{0, 1}));
    EXPECT_EQ(fake.syncs, (std::vector<uintptr_t>{0x10, 0x11}));
}

TEST_F(PtThread, ContextRunsOnThePresentThread)
{
    ASSERT_TRUE(start(2));
    pt_submit(nullptr, nullptr, nullptr);
    // Stopping first ensures that the release call is recorded before the calls are counted.
    pt_stop();
    std::lock_guard<std::mutex> lk(fake.mu);
    ASSERT_EQ(fake.ctx_calls.size(), 2u);
    EXPECT_EQ(fake.ctx_calls[0].second, 1);
    EXPECT_EQ(fake.ctx_calls[1].second, 0);
    EXPECT_EQ(fake.ctx_calls[0].first, fake.ctx_calls[1].first);
    EXPECT_NE(fake.ctx_calls[0].first, std::this_thread::get_id());
}

TEST_F(PtThread, ContextFailureEndsTheThread)
{
    fake.ctx_result = 0;
    EXPECT_FALSE(start(2));
    EXPECT_EQ(pt_running(), 0);
    EXPECT_EQ(pt_submit(nullptr, nullptr, nullptr), -1);
    // Can be written without the lock because the failed start left no thread running.
    fake.ctx_result = 1;
    EXPECT_TRUE(start(2)) << "a later start works";
}

// Every fence the present returns reaches exactly one owner: the producer that takes the slot next,
// or dispose (without an out pointer, or at the end).
TEST_F(PtThread, FencesDeliveredExactlyOnce)
{
    for (int slots = 2; slots <= 4; ++slots) {
        ASSERT_TRUE(start(slots));
        std::vector<uintptr_t> taken;
        for (int i = 0; i < 400; ++i) {
            void *fence = nullptr;
            // Every third submit (i = 0, 3, 6...) passes no out pointer, which sends that slot's
            // fence to dispose instead of the producer.
            bool want = (i % 3) != 0;
            int s = pt_submit(nullptr, want ? &fence : nullptr, nullptr);
            ASSERT_GE(s, 0);
            ASSERT_LT(s, slots);
            if (fence)
                taken.push_back(reinterpret_cast<uintptr_t>(fence));
            // Draining now and then makes submits meet an empty queue as well as a backlog.
            if (i % 50 == 0)
                pt_drain();
        }
        pt_stop();
        std::lock_guard<std::mutex> lk(fake.mu);
        // Added to the dispose counts after the stop: a fence given to both owners reaches 2, a
        // lost one stays at 0.
        for (uintptr_t f : taken)
            fake.fence_handled[f] += 1;
        // A taken fence that no present returned would add an entry to the map and make it larger
        // than the list of presents.
        EXPECT_EQ(fake.fence_handled.size(), fake.presented.size()) << slots;
        for (const auto &kv : fake.fence_handled)
            ASSERT_EQ(kv.second, 1) << "fence " << kv.first << " with " << slots << " slots";
        EXPECT_EQ(fake.presented.size(), 400u);
        // next_fence is not reset, so a fence left over from an earlier round cannot pass for a
        // new one.
        fake.fence_handled.clear();
        fake.presented.clear();
        fake.syncs.clear();
    }
}

} // namespace
