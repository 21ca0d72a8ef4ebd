// launch_timing: the ring is plain data behind a mutex; the per-thread current scope is what makes
// nesting work without the caller passing parents around.
#include "platform/launch_timing.h"

#include <cstring>
#include <ctime>

namespace VelmorathV4 {

static HostLaunchTimingRing s_ring;
// Being thread-local, this starts out null on a new thread, so a worker's first scope has no
// parent even when the thread that launched it has a scope open.
static thread_local HostLaunchTimingParent t_parent = {nullptr, 0};

HostLaunchTimingRing &host_launch_timing_ring()
{
    return s_ring;
}

HostLaunchTimingParent &host_launch_timing_parent()
{
    return t_parent;
}

// Whole nanoseconds are summed before the division, so 2 s and 1500 ns give 2000001; the fraction
// is dropped.
static uint64_t monotonic_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec)) / 1000ull;
}

// Copies at most 63 characters and a NUL; true when the label had to be cut.
static bool copy_label(char (&dst)[64], const char *src)
{
    // dst is left as it was for a null label; the scope's record starts zeroed, so the label then
    // reads as an empty string.
    if (!src)
        return false;
    const size_t n = std::strlen(src);
    const size_t kept = n < sizeof dst - 1 ? n : sizeof dst - 1;
    std::memcpy(dst, src, kept);
    dst[kept] = '\0';
    return n > kept;
}

uint64_t HostLaunchTimingRing::take_scope_id()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Incrementing first makes the first id 1, which keeps 0 free to mean "no parent".
    return ++next_scope_id_;
}

void HostLaunchTimingRing::append(const HostLaunchTimingRecord &record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t w = ++written_;
    // Write number 1 goes to slot 0 and 256 to slot 255; number 257 returns to slot 0 and replaces
    // the oldest entry.
    HostLaunchTimingEntry &e = entries_[(w - 1) % kEntries];
    e.write_number = w;
    e.record = record;
}

uint32_t HostLaunchTimingRing::snapshot(HostLaunchTimingEntry *out, uint32_t max, uint64_t *total,
                                        uint64_t *overwritten)
{
    // One lock covers the counts and the copy, so they describe the same moment.
    std::lock_guard<std::mutex> lock(mutex_);
    if (total)
        *total = written_;
    if (overwritten)
        *overwritten = written_ > kEntries ? written_ - kEntries : 0;
    if (!out)
        return 0;
    uint64_t n = written_ < kEntries ? written_ : kEntries;
    if (max < n)
        n = max;
    for (uint64_t i = 0; i < n; ++i) {
        // With 300 records written and max 10, w runs from 291 to 300, oldest first; with max 256
        // it starts at 45, the oldest entry still held.
        const uint64_t w = written_ - n + 1 + i;
        out[i] = entries_[(w - 1) % kEntries];
    }
    return static_cast<uint32_t>(n);
}

HostLaunchTimingScope::HostLaunchTimingScope(HostLaunchStage stage, const char *package, const char *feature,
                                             HostLaunchTimingRing &ring)
    : ring_(ring), record_(), saved_(t_parent)
{
    record_.scope_id = ring_.take_scope_id();
    // Ids are counted per ring, so an open scope of another ring cannot be named as the parent and
    // 0 is stored instead.
    record_.parent_id = saved_.ring == &ring_ ? saved_.scope_id : 0;
    record_.stage = stage;
    const bool cut_package = copy_label(record_.package, package);
    const bool cut_feature = copy_label(record_.feature, feature);
    record_.labels_truncated = (cut_package || cut_feature) ? 1u : 0u;
    // The clock is read after the id and labels are done, so neither the wait for the mutex nor
    // the copying counts towards the stage.
    record_.start_us = monotonic_us();
    t_parent = {&ring_, record_.scope_id};
}

HostLaunchTimingScope::~HostLaunchTimingScope()
{
    record_.duration_us = monotonic_us() - record_.start_us;
    // Putting back the saved parent is right only when scopes end on the thread that opened them,
    // in reverse order. A nested scope is therefore appended before its parent, and a snapshot can
    // hold a parent_id whose record is not yet written.
    t_parent = saved_;
    ring_.append(record_);
}

} // namespace VelmorathV4

uint32_t host_launch_timing_snapshot(VelmorathV4::HostLaunchTimingEntry *out, uint32_t max, uint64_t *total,
                                     uint64_t *overwritten)
{
    return VelmorathV4::host_launch_timing_ring().snapshot(out, max, total, overwritten);
}

const char *host_launch_timing_stage_name(int32_t stage)
{
    // The names are indexed by stage value, so their order must match HostLaunchStage, and a new
    // stage needs a new name and a wider range check below.
    static const char *const kNames[16] = {
        "provider_commit", "runtime_commit",    "commit",          "disc_hash",
        "prepare_resources", "media_provider",  "resolve",         "overlay_verify",
        "derived_disc",    "save_state",        "build_disc_index", "overlay_worker",
        "overlay_join",    "plugin_activation", "plugin_callback", "provider_netplay_commit",
    };
    if (stage < 0 || stage > 15)
        return "unknown";
    return kNames[stage];
}
