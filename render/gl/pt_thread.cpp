// pt_thread: the present thread's slot protocol (free, owned, queued, presenting) and its thread.
// Owns the slot table, the first-in first-out present queue and the thread. Every field is guarded by
// one lock with one condition variable serving both directions; only `running` and `current` are also
// read without it (by the producer, who writes them). Callbacks run without the lock except dispose.
#include "render/gl/pt_thread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

enum SlotState : int32_t { SLOT_FREE = 0, SLOT_OWNED = 1, SLOT_QUEUED = 2, SLOT_PRESENTING = 3 };

struct PtSync {
    std::mutex lock;
    std::condition_variable cv;
};

struct Present {
    int32_t slots;
    PtCtxFn ctx;
    PtPresentFn present;
    PtDisposeFn dispose;
    void *user;
    pthread_t thread;
    std::atomic<int32_t> running; // written by the producer thread
    int32_t stop_req;
    int32_t started, ctx_ok; // start handshake
    int32_t state[4];
    void *sync[4];  // submitted with each queued slot
    void *fence[4]; // from the last present of each slot, until handed on
    int32_t queue[4], queue_head, queue_count;
    std::atomic<int32_t> current; // written by the producer thread
    uint64_t submits, presents, waits, wait_ns, swap_ns, swap_ns_max;
    int32_t slot_count, queued_high;
};

Present P;
PtSync *s_pt; // made at the first start, kept for the process

uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void *present_main(void *)
{
    pthread_setname_np(pthread_self(), "psx-present");
    // A swap that waits for vsync should not be delayed further by the scheduler; without the right
    // to raise priority the thread simply runs at normal priority.
    int prio = getpriority(PRIO_PROCESS, 0);
    setpriority(PRIO_PROCESS, gettid(), prio - 1);

    int ok = P.ctx(P.user, 1);
    std::unique_lock<std::mutex> lk(s_pt->lock);
    P.started = 1;
    P.ctx_ok = ok ? 1 : 0;
    s_pt->cv.notify_all();
    if (!ok)
        return nullptr;
    for (;;) {
        while (P.queue_count == 0 && !P.stop_req)
            s_pt->cv.wait(lk);
        // A stop is honoured only once everything queued has been shown.
        if (P.queue_count == 0)
            break;
        int slot = P.queue[P.queue_head];
        P.queue_head = (P.queue_head + 1) % 4;
        P.queue_count -= 1;
        P.state[slot] = SLOT_PRESENTING;
        void *sync = P.sync[slot];
        P.sync[slot] = nullptr;
        lk.unlock();
        uint64_t t0 = now_ns();
        void *fence = P.present(P.user, slot, sync);
        uint64_t dt = now_ns() - t0;
        lk.lock();
        P.presents += 1;
        P.swap_ns += dt;
        if (dt > P.swap_ns_max)
            P.swap_ns_max = dt;
        // A fence still unclaimed from this slot's previous present cannot be waited on any more.
        if (P.fence[slot] && P.dispose)
            P.dispose(P.user, P.fence[slot]);
        P.fence[slot] = fence;
        P.state[slot] = SLOT_FREE;
        s_pt->cv.notify_all();
    }
    for (int i = 0; i < P.slots; ++i) {
        if (P.fence[i] && P.dispose)
            P.dispose(P.user, P.fence[i]);
        P.fence[i] = nullptr;
    }
    lk.unlock();
    P.ctx(P.user, 0);
    return nullptr;
}

} // namespace

int pt_start(const PresentThreadConfig *cfg)
{
    if (!cfg || P.running.load() || !cfg->ctx || !cfg->present || cfg->slots < 2 || cfg->slots > 4)
        return 0;
    if (!s_pt)
        s_pt = new (std::nothrow) PtSync;
    if (!s_pt)
        return 0;
    {
        std::lock_guard<std::mutex> lk(s_pt->lock);
        P.slots = cfg->slots;
        P.ctx = cfg->ctx;
        P.present = cfg->present;
        P.dispose = cfg->dispose;
        P.user = cfg->user;
        P.queue_head = P.queue_count = 0;
        P.current = 0;
        P.stop_req = P.started = P.ctx_ok = 0;
        for (int i = 0; i < 4; ++i) {
            P.state[i] = SLOT_FREE;
            P.sync[i] = nullptr;
            P.fence[i] = nullptr;
            P.queue[i] = 0;
        }
        P.state[0] = SLOT_OWNED;
        P.submits = P.presents = P.waits = P.wait_ns = P.swap_ns = P.swap_ns_max = 0;
        P.slot_count = cfg->slots;
        P.queued_high = 0;
    }
    if (pthread_create(&P.thread, nullptr, present_main, nullptr) != 0)
        return 0;
    std::unique_lock<std::mutex> lk(s_pt->lock);
    while (!P.started)
        s_pt->cv.wait(lk);
    if (P.ctx_ok) {
        P.running = 1;
        return 1;
    }
    lk.unlock();
    pthread_join(P.thread, nullptr);
    return 0;
}

void pt_stop()
{
    if (!P.running.load())
        return;
    {
        std::lock_guard<std::mutex> lk(s_pt->lock);
        P.stop_req = 1;
        s_pt->cv.notify_all();
    }
    pthread_join(P.thread, nullptr);
    P.running = 0;
}

int pt_running() { return P.running.load(); }

int pt_current() { return P.running.load() ? P.current.load() : -1; }

int pt_submit(void *sync, void **out_fence, uint64_t *out_wait_ns)
{
    if (out_fence)
        *out_fence = nullptr;
    if (out_wait_ns)
        *out_wait_ns = 0;
    if (!P.running.load())
        return -1;
    std::unique_lock<std::mutex> lk(s_pt->lock);
    int cur = P.current.load();
    P.sync[cur] = sync;
    P.state[cur] = SLOT_QUEUED;
    P.queue[(P.queue_head + P.queue_count) % 4] = cur;
    P.queue_count += 1;
    P.submits += 1;
    if (P.queue_count > P.queued_high)
        P.queued_high = P.queue_count;
    s_pt->cv.notify_all();

    uint64_t t0 = 0;
    bool waited = false;
    int next = -1;
    for (;;) {
        for (int k = 0; k < P.slots; ++k) {
            int s = (cur + 1 + k) % P.slots;
            if (P.state[s] == SLOT_FREE) {
                next = s;
                break;
            }
        }
        if (next >= 0)
            break;
        if (!waited) {
            waited = true;
            t0 = now_ns();
            P.waits += 1;
        }
        s_pt->cv.wait(lk);
    }
    if (waited) {
        uint64_t w = now_ns() - t0;
        P.wait_ns += w;
        if (out_wait_ns)
            *out_wait_ns = w;
    }
    P.state[next] = SLOT_OWNED;
    P.current = next;
    void *fence = P.fence[next];
    P.fence[next] = nullptr;
    if (out_fence)
        *out_fence = fence;
    else if (fence && P.dispose)
        P.dispose(P.user, fence);
    return next;
}

void pt_drain()
{
    if (!P.running.load())
        return;
    std::unique_lock<std::mutex> lk(s_pt->lock);
    auto busy = [] {
        if (P.queue_count > 0)
            return true;
        for (int i = 0; i < P.slots; ++i)
            if (P.state[i] == SLOT_PRESENTING)
                return true;
        return false;
    };
    while (busy())
        s_pt->cv.wait(lk);
}

void pt_get_stats(PresentThreadStats *out)
{
    if (!out)
        return;
    if (!s_pt) {
        *out = PresentThreadStats{};
        return;
    }
    std::lock_guard<std::mutex> lk(s_pt->lock);
    *out = PresentThreadStats{P.submits, P.presents,    P.waits,      P.wait_ns,
                              P.swap_ns, P.swap_ns_max, P.slot_count, P.queued_high};
}
