// present_ring: the present and load-transition rings and the screenshot hand-over. Ring entries
// are written and read on the main thread (the debug server reads them inside its poll), so they
// take no lock; the total is read before a copy so that an overwritten entry is recognised.
#include "host/present_ring.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "debug/debug_server.h"
#include "geometry/widescreen.h"
#include "host/host_frame.h"

namespace {

constexpr size_t kShotPathSize = 512;

struct PresentRings {
    PresentRingEntry present[kPresentRingSize]; // entry i at i mod size
    uint64_t present_total;                     // entries ever committed
    LoadTransitionEntry load[kLoadTransitionRingSize];
    uint64_t load_total;
};

PresentRings s_rings;

std::mutex s_present_shot_mtx;
char s_present_shot_path[kShotPathSize]; // under the mutex
bool s_present_shot_pending = false;     // under the mutex
std::atomic<uint32_t> s_present_shot_seq{0};
std::atomic<int32_t> s_present_shot_ok{0};

uint16_t cap16(uint32_t v) { return v > 0xFFFFu ? 0xFFFFu : uint16_t(v); }

} // namespace

void present_ring_reset()
{
    s_rings.present_total = 0;
    s_rings.load_total = 0;
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    s_present_shot_pending = false;
    s_present_shot_path[0] = '\0';
}

PresentRingEntry *present_ring_commit(uint8_t kind, uint16_t width, uint16_t height, uint16_t presented_width)
{
    PresentRingEntry &e = s_rings.present[s_rings.present_total % kPresentRingSize];
    s_rings.present_total++;
    WidescreenDebugInfo ws;
    gpu_ws_get_debug(&ws);
    const uint32_t frame = s_frame_count;
    const int64_t since_tag = int64_t(frame) - int64_t(ws.last_tag_frame);
    e = PresentRingEntry{};
    e.frame = frame;
    e.width = width;
    e.height = height;
    e.presented_width = presented_width;
    e.nw_offset = ws.nw_extra > 0 ? cap16(uint32_t(ws.nw_extra)) : 0;
    e.kind = kind;
    e.wide_fallback = 0;
    e.game_mode = ws.game_mode ? 1 : 0;
    e.native_43 = ws.native_43 ? 1 : 0;
    e.frames_since_tag = (since_tag < 0 || since_tag > 0x7FFFFFFF) ? 0x7FFFFFFF : int32_t(since_tag);
    e.gte_verts = cap16(ws.gte_verts);
    e.ovh_prims = cap16(ws.ovh_prims);
    // The widescreen snapshot carries no backdrop stamp yet, so no backdrop counts as fresh.
    e.backdrop_fresh = 0;
    return &e;
}

uint64_t present_ring_total() { return s_rings.present_total; }

int present_ring_get(uint64_t seq, PresentRingEntry *out)
{
    const uint64_t total = s_rings.present_total;
    if (!out || seq >= total || total - seq > kPresentRingSize)
        return 0;
    *out = s_rings.present[seq % kPresentRingSize];
    return 1;
}

void load_transition_record(uint32_t frame, uint32_t ticks_ms, uint32_t run, int data_read, int loading, int turbo)
{
    LoadTransitionEntry &e = s_rings.load[s_rings.load_total % kLoadTransitionRingSize];
    e = LoadTransitionEntry{frame, ticks_ms, cap16(run), uint8_t(data_read != 0), uint8_t(loading != 0),
                            uint8_t(turbo != 0)};
    s_rings.load_total++;
}

uint64_t load_transition_total() { return s_rings.load_total; }

int load_transition_get(uint64_t seq, LoadTransitionEntry *out)
{
    const uint64_t total = s_rings.load_total;
    if (!out || seq >= total || total - seq > kLoadTransitionRingSize)
        return 0;
    *out = s_rings.load[seq % kLoadTransitionRingSize];
    return 1;
}

int present_shot_request(const char *path)
{
    if (!path || !*path || g_headless || g_vk_active)
        return 0;
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    if (s_present_shot_pending)
        return 0;
    std::strncpy(s_present_shot_path, path, kShotPathSize - 1);
    s_present_shot_path[kShotPathSize - 1] = '\0';
    s_present_shot_pending = true;
    return 1;
}

int present_shot_wanted()
{
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    return s_present_shot_pending ? 1 : 0;
}

int present_shot_take(char *buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    if (!s_present_shot_pending)
        return 0;
    std::strncpy(buffer, s_present_shot_path, size_t(size) - 1);
    buffer[size - 1] = '\0';
    s_present_shot_pending = false;
    return 1;
}

void present_shot_done(int ok)
{
    s_present_shot_ok.store(ok != 0 ? 1 : 0, std::memory_order_relaxed);
    // Release: a reader that sees the new sequence also sees the flag of that shot.
    s_present_shot_seq.fetch_add(1, std::memory_order_release);
}

uint32_t present_shot_seq() { return s_present_shot_seq.load(std::memory_order_acquire); }

int present_shot_ok() { return s_present_shot_ok.load(std::memory_order_relaxed); }
