// pt_thread: the present thread. The renderer draws each finished frame into one of 2 to 4 slots,
// submits it with a GPU sync object and goes on in the next free slot; this thread waits for the sync,
// shows the slot and swaps, and returns a fence that says when the slot may be drawn into again.
// Knows nothing of OpenGL: context, present and fence disposal are callbacks. One per process.
#pragma once

#include <cstdint>

using PtCtxFn = int (*)(void *user, int take);
using PtPresentFn = void *(*)(void *user, int slot, void *sync);
using PtDisposeFn = void (*)(void *user, void *fence);

struct PresentThreadConfig {
    int32_t slots;       // 2..4
    PtCtxFn ctx;         // take 1 on the present thread at start (non-zero = current), 0 before it ends; required
    PtPresentFn present; // waits for sync, shows the slot, swaps; returns the slot's fence; required
    PtDisposeFn dispose; // deletes a fence nobody will wait on; optional
    void *user;
};

struct PresentThreadStats {
    uint64_t submits, presents, waits, wait_ns, swap_ns, swap_ns_max;
    int32_t slot_count, queued_high;
};

// Starts the thread and waits for its context; 1 started, 0 for a bad configuration, a second
// start, no thread or a context the thread could not make current (the thread has ended then).
int pt_start(const PresentThreadConfig *cfg);
// Presents everything queued, then ends the thread; nothing when not running.
void pt_stop();
int pt_running();
// The slot the producer draws into; -1 when not running.
int pt_current();
// Queues the current slot with its sync and returns the next slot to draw into, waiting while none is
// free; -1 when not running (the caller swaps itself). The next slot's last fence goes to *out_fence
// (the caller then owns it) or is disposed; *out_wait_ns gets the time waited for a free slot.
int pt_submit(void *sync, void **out_fence, uint64_t *out_wait_ns);
// Returns when nothing is queued or being presented.
void pt_drain();
// A copy of the counters (zeros before the first start); null is ignored.
void pt_get_stats(PresentThreadStats *out);
