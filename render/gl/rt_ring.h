// rt_ring: the render thread's command ring. One producer (the main thread) writes variable-length
// 16-byte-aligned records into a byte ring that one consumer thread executes; frame-end markers bound
// how far the producer runs ahead, an optional timed tick runs between records, and the producer can
// borrow the consumer's resource (the GL context) and give it back. Knows nothing of OpenGL: running
// a record, making the resource current and the tick are callbacks given at start. One ring per process.
#pragma once

#include <cstdint>

// One record: this header, then the payload. `size` covers both and is a multiple of 16.
struct RenderCommand {
    uint32_t size;
    uint16_t op;          // 0 ring control (padding, frame end), 1.. render operations
    uint16_t flags;       // per operation; with op 0, RT_FLAG_FRAME_END marks a frame end
    uint32_t payload_len; // payload bytes as the producer asked for them
    uint32_t seq;         // record counter at reservation (render records and frame ends)
};
static_assert(sizeof(RenderCommand) == 16, "ring records start with a 16-byte header");

constexpr uint16_t RT_FLAG_FRAME_END = 0x8000;
constexpr uint64_t RT_MIN_RING_SIZE = 0x100000;

using RtExecFn = void (*)(void *user, const RenderCommand *cmd, const void *payload);
using RtCtxFn = void (*)(void *user, int take);
using RtTickFn = uint64_t (*)(void *user, uint64_t now_ns);

struct RenderThreadConfig {
    uint64_t ring_size; // bytes; a power of two, at least RT_MIN_RING_SIZE
    int32_t frames;     // frames the producer may run ahead; below 2 counts as 1
    RtExecFn exec;      // runs one record on the render thread; required
    RtCtxFn ctx;        // take 1: make the resource current on the calling thread, 0: release it; required
    void *user;
    RtTickFn tick;      // optional timed work; returns the next deadline in ns, 0 for none
};

struct RenderThreadAcquireEvent {
    uint64_t frame;     // frames produced when the acquisition finished
    uint64_t wait_ns;   // request to holding the resource, drain included
    const char *reason; // static text of the caller, "?" for none
};

struct RenderThreadStats {
    uint64_t records, bytes, frames_produced, frames_consumed, acquires, releases, oversize;
    uint64_t backpressure_waits, ring_full_waits, backpressure_ns, ring_full_ns, acquire_ns;
    uint64_t render_busy_ns, render_idle_ns, ring_high_water;
    int32_t max_frames, active, held;
};

// Starts the ring and its thread; the resource is released on the calling thread and taken by the
// render thread. 1 started; 0 for a bad configuration, a second start, no memory or no thread (the
// resource then stays with the caller).
int rt_start(const RenderThreadConfig *cfg);
// Executes what is committed, ends the thread and hands the resource to the caller (unless the caller
// holds it already). Nothing when not running.
void rt_stop();
int rt_running();
// 1 on the render thread while it runs.
int rt_on_render_thread();
// 1 while the producer holds the resource (between rt_acquire and rt_release).
int rt_held();

// Reserves a record; returns its payload (16-byte aligned) to be filled with exactly payload_len bytes,
// or null for op 0, a stopped ring, a record already open or one larger than half the ring (counted
// as oversize). Producer thread only; rt_cmd_commit publishes it.
void *rt_cmd_begin(uint16_t op, uint16_t flags, uint32_t payload_len);
void rt_cmd_commit();
// Ends a guest frame; blocks while more frames than allowed are ahead of the render thread.
void rt_frame_end();
// Frames committed but not yet executed beyond the one the render thread may be on; never negative.
int64_t rt_frames_ahead();
// Returns when everything committed so far has executed.
void rt_drain();
// Empties the ring and takes the resource on the producer thread; a second call while held does nothing.
void rt_acquire(const char *reason);
// Gives the resource back to the render thread; nothing unless held.
void rt_release();
// Render thread only: asks for the tick at t_ns (earlier deadlines win). Ignored elsewhere and for 0.
void rt_tick_at(uint64_t t_ns);
// Monotonic nanoseconds, the clock of every render-thread time.
uint64_t rt_now_ns();
// A clock the caller drives in place of the monotonic one (tests that must not depend on how fast the
// machine is): on, time stands at the monotonic time now until rt_clock_set moves it; off, the
// monotonic clock again. Either thread.
void rt_clock_drive(int on);
// Moves the driven clock forward to t_ns (never back) and wakes the render thread for its tick.
void rt_clock_set(uint64_t t_ns);
// The render thread's next tick time, 0 none (either thread; it may change as soon as it is read).
uint64_t rt_next_tick();
// Producer: returns once everything committed has executed and the render thread waits with no tick
// due by now (for a driven clock: all that the time reached has happened).
void rt_settle();
uint64_t rt_render_idle_ns();
uint64_t rt_backpressure_events();
// A copy of the counters; either thread.
void rt_get_stats(RenderThreadStats *out);
// The newest hand-overs first, at most max and at most 64; returns how many were copied.
int rt_acquire_events(RenderThreadAcquireEvent *out, int max);
// 1 while the render thread sleeps waiting for work (tests and diagnostics).
int rt_consumer_asleep();
