// rt_ring: the render thread's single-producer, single-consumer command ring and its thread.
// Owns the ring buffer, the render thread and the hand-over state. The producer's normal path takes no
// lock: records are published by storing `head`, consumed ones by storing `tail` (both sequentially
// consistent, so that a thread that publishes and then reads the other side's sleeping flag cannot miss
// a wake-up). The lock guards only sleeps, wakes and the hand-over flags.
#include "render/gl/rt_ring.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Wake a sleeping consumer after this much committed work even before the frame ends.
constexpr uint64_t WAKE_BYTES = 0x20000;
constexpr uint64_t WAKE_RECORDS = 256;
// Polls of `head` before the consumer sleeps: long enough to catch the next record of a busy frame.
constexpr int SPIN_ROUNDS = 1024;

struct RingSync {
    std::mutex lock;
    std::condition_variable cv_work;  // the render thread sleeps on it
    std::condition_variable cv_space; // producers (full ring, frame limit, drain) and the acquirer
};

struct Ring {
    uint8_t *base;  // the buffer; producer writes records, consumer reads them
    uint64_t size;  // power of two
    uint64_t mask;
    int32_t max_frames;
    RtExecFn exec;
    RtCtxFn ctx;
    void *user;
    RtTickFn tick;
    std::atomic<uint64_t> tick_deadline; // written by the render thread; 0 = no tick due

    std::atomic<uint64_t> head; // just past the last committed record (producer)
    std::atomic<uint64_t> tail; // next record to execute (consumer)
    std::atomic<uint64_t> frames_produced, frames_consumed;
    std::atomic<int32_t> consumer_sleeping, producer_waiting;
    std::atomic<int32_t> running;
    std::atomic<int32_t> released;
    int32_t acquire_req, stop_req; // under the lock

    // The record between rt_cmd_begin and rt_cmd_commit (producer only).
    uint64_t open_pos, open_size;
    int32_t open;
    uint64_t bytes_since_wake, records_since_wake; // producer only
    uint32_t seq;                                  // producer only
    std::atomic<int32_t> held; // written by the producer; read by anyone asking rt_held

    // Counters, readable from either thread.
    std::atomic<uint64_t> records, bytes, acquires, releases, oversize, backpressure_waits,
        ring_full_waits, backpressure_ns, ring_full_ns, acquire_ns, ring_high_water, render_busy_ns,
        render_idle_ns, backpressure_events;

    RenderThreadAcquireEvent acquire_events[64]; // under events_lock
    uint64_t acquire_event_count;
    pthread_t thread;
};

Ring R;
RingSync *s_sync;          // made at the first start, kept for the process
std::atomic<uint64_t> s_driven{0}; // the driven clock's time, 0 while the monotonic clock runs
uint64_t s_driven_last;            // where it stood when last let go: a new drive never starts before
std::mutex s_events_lock;  // the acquire-event ring (written by the producer, read by reports)
thread_local int32_t t_render;

void zero_state()
{
    R.base = nullptr;
    R.size = R.mask = 0;
    R.max_frames = 1;
    R.exec = nullptr;
    R.ctx = nullptr;
    R.user = nullptr;
    R.tick = nullptr;
    R.tick_deadline = 0;
    R.head = 0;
    R.tail = 0;
    R.frames_produced = 0;
    R.frames_consumed = 0;
    R.consumer_sleeping = 0;
    R.producer_waiting = 0;
    R.running = 0;
    R.released = 0;
    R.acquire_req = R.stop_req = 0;
    R.open_pos = R.open_size = 0;
    R.open = 0;
    R.bytes_since_wake = R.records_since_wake = 0;
    R.seq = 0;
    R.held = 0;
    for (std::atomic<uint64_t> *c : {&R.records, &R.bytes, &R.acquires, &R.releases, &R.oversize,
                                     &R.backpressure_waits, &R.ring_full_waits, &R.backpressure_ns,
                                     &R.ring_full_ns, &R.acquire_ns, &R.ring_high_water,
                                     &R.render_busy_ns, &R.render_idle_ns, &R.backpressure_events})
        c->store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lk(s_events_lock);
    std::memset(R.acquire_events, 0, sizeof R.acquire_events);
    R.acquire_event_count = 0;
}

inline void cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

void wake_consumer_if_sleeping()
{
    if (!R.consumer_sleeping.load())
        return;
    std::lock_guard<std::mutex> lk(s_sync->lock);
    s_sync->cv_work.notify_all();
}

// Blocks the producer until done() holds; the consumer (or a hand-over) wakes it through cv_space.
template <typename Done> void producer_wait(Done done)
{
    R.bytes_since_wake = 0;
    R.records_since_wake = 0;
    wake_consumer_if_sleeping();
    std::unique_lock<std::mutex> lk(s_sync->lock);
    R.producer_waiting.exchange(1);
    while (!done())
        s_sync->cv_space.wait(lk);
    R.producer_waiting.exchange(0);
}

void *render_main(void *)
{
    pthread_setname_np(pthread_self(), "psx-render");
    t_render = 1;
    bool owns = true;
    R.ctx(R.user, 1);
    uint64_t rd = R.tail.load();
    for (;;) {
        if (R.tick && R.tick_deadline != 0) {
            uint64_t now = rt_now_ns();
            if (R.tick_deadline <= now) {
                R.tick_deadline = 0;
                uint64_t next = R.tick(R.user, now);
                // The tick may have asked for an earlier time through rt_tick_at; the earlier wins.
                if (next != 0 && (R.tick_deadline == 0 || next <= R.tick_deadline - 1))
                    R.tick_deadline = next;
                R.render_busy_ns.fetch_add(rt_now_ns() - now);
            }
        }
        if (R.head.load() == rd) {
            bool moved = false;
            for (int i = 0; i < SPIN_ROUNDS && !moved; ++i) {
                for (int k = 0; k < 4; ++k) {
                    if (R.head.load(std::memory_order_acquire) != rd) {
                        moved = true;
                        break;
                    }
                    cpu_pause();
                }
            }
            if (moved)
                continue;
            // Sleep until work, a stop, a hand-over request or the tick.
            uint64_t sleep_t0 = rt_now_ns();
            std::unique_lock<std::mutex> lk(s_sync->lock);
            R.consumer_sleeping.exchange(1);
            // A producer settling waits for this moment.
            if (R.producer_waiting.load())
                s_sync->cv_space.notify_all();
            while (R.head.load() == rd && !R.stop_req && !R.acquire_req) {
                if (R.tick_deadline == 0) {
                    s_sync->cv_work.wait(lk);
                    continue;
                }
                uint64_t now = rt_now_ns();
                if (R.tick_deadline <= now)
                    break;
                uint64_t ms = (R.tick_deadline - now + 999999) / 1000000;
                s_sync->cv_work.wait_for(lk, std::chrono::milliseconds(ms < 1 ? 1 : ms));
            }
            R.consumer_sleeping.exchange(0);
            if (R.acquire_req && R.head.load() == rd) {
                lk.unlock();
                R.ctx(R.user, 0);
                owns = false;
                lk.lock();
                R.released.exchange(1);
                s_sync->cv_space.notify_all();
                while (R.acquire_req && !R.stop_req)
                    s_sync->cv_work.wait(lk);
                R.released.exchange(0);
                if (!R.stop_req) {
                    lk.unlock();
                    R.ctx(R.user, 1);
                    owns = true;
                    lk.lock();
                }
            }
            bool leave = R.stop_req && R.head.load() == rd;
            lk.unlock();
            R.render_idle_ns.fetch_add(rt_now_ns() - sleep_t0);
            if (leave)
                break;
            continue;
        }
        uint64_t t0 = rt_now_ns();
        const RenderCommand *cmd = reinterpret_cast<const RenderCommand *>(R.base + (rd & R.mask));
        if (cmd->op != 0)
            R.exec(R.user, cmd, cmd + 1);
        else if (cmd->flags & RT_FLAG_FRAME_END)
            R.frames_consumed.fetch_add(1);
        rd += cmd->size;
        R.tail.exchange(rd);
        R.render_busy_ns.fetch_add(rt_now_ns() - t0);
        if (R.producer_waiting.load()) {
            std::lock_guard<std::mutex> lk(s_sync->lock);
            s_sync->cv_space.notify_all();
        }
    }
    if (owns)
        R.ctx(R.user, 0);
    t_render = 0;
    return nullptr;
}

} // namespace

int rt_start(const RenderThreadConfig *cfg)
{
    if (!cfg || R.running.load() || !cfg->exec || !cfg->ctx)
        return 0;
    if (cfg->ring_size < RT_MIN_RING_SIZE || (cfg->ring_size & (cfg->ring_size - 1)) != 0)
        return 0;
    // 16-byte alignment keeps every payload readable in place as a structure.
    void *buf = std::aligned_alloc(64, cfg->ring_size);
    if (!buf)
        return 0;
    if (!s_sync)
        s_sync = new (std::nothrow) RingSync;
    if (!s_sync) {
        std::free(buf);
        return 0;
    }
    zero_state();
    R.base = static_cast<uint8_t *>(buf);
    R.size = cfg->ring_size;
    R.mask = cfg->ring_size - 1;
    R.max_frames = cfg->frames >= 2 ? cfg->frames : 1;
    R.exec = cfg->exec;
    R.ctx = cfg->ctx;
    R.user = cfg->user;
    R.tick = cfg->tick;

    R.ctx(R.user, 0);
    R.running.exchange(1);
    if (pthread_create(&R.thread, nullptr, render_main, nullptr) != 0) {
        R.running.exchange(0);
        R.ctx(R.user, 1);
        std::free(R.base);
        R.base = nullptr;
        return 0;
    }
    return 1;
}

void rt_stop()
{
    if (!R.running.load())
        return;
    bool was_held = R.held.load() != 0;
    if (!was_held)
        rt_drain();
    {
        std::lock_guard<std::mutex> lk(s_sync->lock);
        R.acquire_req = 0;
        R.stop_req = 1;
        s_sync->cv_work.notify_all();
    }
    pthread_join(R.thread, nullptr);
    R.running.exchange(0);
    R.held = 0;
    if (!was_held)
        R.ctx(R.user, 1);
    std::free(R.base);
    R.base = nullptr;
}

int rt_running() { return R.running.load(); }

int rt_on_render_thread() { return t_render; }

int rt_held() { return R.held.load(std::memory_order_relaxed); }

void *rt_cmd_begin(uint16_t op, uint16_t flags, uint32_t payload_len)
{
    if (op == 0 || !R.running.load(std::memory_order_relaxed) || R.open)
        return nullptr;
    uint64_t size = (uint64_t(payload_len) + 31) & ~uint64_t(15);
    if (size > R.size / 2) {
        R.oversize.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    uint64_t head = R.head.load(std::memory_order_relaxed);
    uint64_t offset = head & R.mask;
    uint64_t pad = offset + size > R.size ? R.size - offset : 0;
    uint64_t start = head + pad;
    uint64_t end = start + size;
    if (end - R.tail.load() > R.size) {
        uint64_t t0 = rt_now_ns();
        R.ring_full_waits.fetch_add(1, std::memory_order_relaxed);
        if (end - R.tail.load() > R.size)
            producer_wait([end] { return end - R.tail.load() <= R.size; });
        R.ring_full_ns.fetch_add(rt_now_ns() - t0, std::memory_order_relaxed);
        R.backpressure_events.fetch_add(1);
    }
    if (pad > 0) {
        RenderCommand *p = reinterpret_cast<RenderCommand *>(R.base + offset);
        *p = RenderCommand{uint32_t(pad), 0, 0, 0, 0};
    }
    RenderCommand *h = reinterpret_cast<RenderCommand *>(R.base + (start & R.mask));
    *h = RenderCommand{uint32_t(size), op, flags, payload_len, R.seq++};
    R.open_pos = start;
    R.open_size = size;
    R.open = 1;
    return h + 1;
}

void rt_cmd_commit()
{
    if (!R.open)
        return;
    R.open = 0;
    uint64_t head = R.open_pos + R.open_size;
    R.head.exchange(head);
    R.records.fetch_add(1, std::memory_order_relaxed);
    R.bytes.fetch_add(R.open_size, std::memory_order_relaxed);
    uint64_t used = head - R.tail.load(std::memory_order_relaxed);
    if (used > R.ring_high_water.load(std::memory_order_relaxed))
        R.ring_high_water.store(used, std::memory_order_relaxed);
    R.bytes_since_wake += R.open_size;
    R.records_since_wake += 1;
    if (R.bytes_since_wake < WAKE_BYTES && R.records_since_wake < WAKE_RECORDS)
        return;
    R.bytes_since_wake = 0;
    R.records_since_wake = 0;
    wake_consumer_if_sleeping();
}

void rt_frame_end()
{
    if (!R.running.load(std::memory_order_relaxed))
        return;
    R.frames_produced.fetch_add(1);
    if (R.held.load(std::memory_order_relaxed)) {
        // The producer draws itself while it holds the resource: the frame is already done.
        R.frames_consumed.fetch_add(1);
        return;
    }
    uint64_t head = R.head.load(std::memory_order_relaxed);
    if (head + 16 - R.tail.load() > R.size)
        producer_wait([head] { return head + 16 - R.tail.load() <= R.size; });
    // Records are 16-aligned, so a 16-byte marker always fits before the end of the buffer.
    RenderCommand *m = reinterpret_cast<RenderCommand *>(R.base + (head & R.mask));
    *m = RenderCommand{16, 0, RT_FLAG_FRAME_END, 0, R.seq++};
    R.head.exchange(head + 16);
    R.bytes_since_wake = 0;
    R.records_since_wake = 0;
    wake_consumer_if_sleeping();

    auto over = [] {
        return int64_t(R.frames_produced.load() - R.frames_consumed.load()) > R.max_frames;
    };
    if (!over())
        return;
    uint64_t t0 = rt_now_ns();
    R.backpressure_waits.fetch_add(1, std::memory_order_relaxed);
    if (over())
        producer_wait([&over] { return !over(); });
    R.backpressure_ns.fetch_add(rt_now_ns() - t0, std::memory_order_relaxed);
    R.backpressure_events.fetch_add(1);
}

int64_t rt_frames_ahead()
{
    int64_t d = int64_t(R.frames_produced.load() - R.frames_consumed.load()) - 1;
    return d > 0 ? d : 0;
}

void rt_drain()
{
    if (!R.running.load() || R.held.load(std::memory_order_relaxed))
        return;
    uint64_t target = R.head.load(std::memory_order_relaxed);
    if (R.tail.load() != target)
        producer_wait([target] { return R.tail.load() == target; });
}

void rt_acquire(const char *reason)
{
    if (!R.running.load() || R.held.load(std::memory_order_relaxed))
        return;
    uint64_t t0 = rt_now_ns();
    rt_drain();
    {
        std::lock_guard<std::mutex> lk(s_sync->lock);
        R.acquire_req = 1;
        s_sync->cv_work.notify_all();
    }
    if (!R.released.load())
        producer_wait([] { return R.released.load() != 0; });
    R.ctx(R.user, 1);
    R.held = 1;
    R.acquires.fetch_add(1, std::memory_order_relaxed);
    uint64_t wait = rt_now_ns() - t0;
    R.acquire_ns.fetch_add(wait, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lk(s_events_lock);
    R.acquire_events[R.acquire_event_count & 63] =
        RenderThreadAcquireEvent{R.frames_produced.load(), wait, reason ? reason : "?"};
    R.acquire_event_count++;
}

void rt_release()
{
    if (!R.running.load() || !R.held.load(std::memory_order_relaxed))
        return;
    R.ctx(R.user, 0);
    {
        std::lock_guard<std::mutex> lk(s_sync->lock);
        R.acquire_req = 0;
        s_sync->cv_work.notify_all();
    }
    R.held = 0;
    R.releases.fetch_add(1, std::memory_order_relaxed);
}

void rt_tick_at(uint64_t t_ns)
{
    if (t_ns == 0 || !t_render)
        return;
    if (R.tick_deadline == 0 || t_ns <= R.tick_deadline - 1)
        R.tick_deadline = t_ns;
}

uint64_t rt_now_ns()
{
    const uint64_t driven = s_driven.load(std::memory_order_acquire);
    if (driven)
        return driven;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void rt_clock_drive(int on)
{
    if (!on) {
        const uint64_t was = s_driven.exchange(0, std::memory_order_acq_rel);
        if (was > s_driven_last)
            s_driven_last = was;
        return;
    }
    if (s_driven.load(std::memory_order_relaxed))
        return;
    const uint64_t now = rt_now_ns();
    s_driven.store(now > s_driven_last ? now : s_driven_last + 1, std::memory_order_release);
}

void rt_clock_set(uint64_t t_ns)
{
    if (!s_driven.load(std::memory_order_relaxed))
        return;
    if (!s_sync) {
        if (t_ns > s_driven.load())
            s_driven.store(t_ns, std::memory_order_release);
        return;
    }
    // Under the lock, so that a render thread deciding to sleep until its tick sees either the old time
    // and this wake-up or the new time.
    std::lock_guard<std::mutex> lk(s_sync->lock);
    if (t_ns > s_driven.load())
        s_driven.store(t_ns, std::memory_order_release);
    s_sync->cv_work.notify_all();
}

uint64_t rt_next_tick() { return R.tick_deadline.load(std::memory_order_acquire); }

void rt_settle()
{
    if (!R.running.load() || R.held.load(std::memory_order_relaxed))
        return;
    producer_wait([] {
        const uint64_t due = R.tick_deadline.load();
        return R.tail.load() == R.head.load() && R.consumer_sleeping.load() != 0 && (due == 0 || due > rt_now_ns());
    });
}

uint64_t rt_render_idle_ns() { return R.render_idle_ns.load(std::memory_order_relaxed); }

uint64_t rt_backpressure_events() { return R.backpressure_events.load(); }

void rt_get_stats(RenderThreadStats *out)
{
    if (!out)
        return;
    auto rd = [](const std::atomic<uint64_t> &a) { return a.load(std::memory_order_relaxed); };
    out->records = rd(R.records);
    out->bytes = rd(R.bytes);
    out->frames_produced = R.frames_produced.load();
    out->frames_consumed = R.frames_consumed.load();
    out->acquires = rd(R.acquires);
    out->releases = rd(R.releases);
    out->oversize = rd(R.oversize);
    out->backpressure_waits = rd(R.backpressure_waits);
    out->ring_full_waits = rd(R.ring_full_waits);
    out->backpressure_ns = rd(R.backpressure_ns);
    out->ring_full_ns = rd(R.ring_full_ns);
    out->acquire_ns = rd(R.acquire_ns);
    out->render_busy_ns = rd(R.render_busy_ns);
    out->render_idle_ns = rd(R.render_idle_ns);
    out->ring_high_water = rd(R.ring_high_water);
    out->max_frames = R.max_frames;
    out->active = R.running.load();
    out->held = R.held.load(std::memory_order_relaxed);
}

int rt_acquire_events(RenderThreadAcquireEvent *out, int max)
{
    if (!out || max <= 0)
        return 0;
    std::lock_guard<std::mutex> lk(s_events_lock);
    uint64_t count = R.acquire_event_count;
    int n = 0;
    while (n < max && uint64_t(n) < count && n < 64) {
        out[n] = R.acquire_events[(count - 1 - uint64_t(n)) & 63];
        ++n;
    }
    return n;
}

int rt_consumer_asleep() { return R.consumer_sleeping.load(); }
