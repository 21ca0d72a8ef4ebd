// launch_timing: scoped timings of launch stages (mod commits, disc hashing, the overlay worker and
// its join, plug-in activation...) kept in one process-wide ring of the newest 256 records, which
// the debug server reports. Scopes nest per thread. The ring takes its own mutex; any thread.
#pragma once

#include <cstdint>
#include <mutex>

namespace VelmorathV4 {

enum HostLaunchStage : int32_t {
    provider_commit = 0,
    runtime_commit,
    commit,
    disc_hash,
    prepare_resources,
    media_provider,
    resolve,
    overlay_verify,
    derived_disc,
    save_state,
    build_disc_index,
    overlay_worker,
    overlay_join,
    plugin_activation,
    plugin_callback,
    provider_netplay_commit,
};

// One finished stage; field order is the record's layout.
struct HostLaunchTimingRecord {
    uint64_t scope_id;      // 1.. in construction order
    uint64_t parent_id;     // scope open on the same thread in the same ring at the start; 0 none
    uint64_t start_us;      // monotonic clock
    uint64_t duration_us;
    int32_t stage;          // HostLaunchStage
    uint32_t ok;            // 1 when the owner marked the stage successful
    uint32_t labels_truncated; // 1 when a label was longer than 63 characters
    char package[64];
    char feature[64];
};

// A ring entry: the record and its position in the sequence of all records ever written (1-based).
struct HostLaunchTimingEntry {
    uint64_t write_number;
    HostLaunchTimingRecord record;
};

class HostLaunchTimingRing {
public:
    static constexpr uint32_t kEntries = 256;

    // Copies up to min(max, 256, total) newest entries into out, oldest first, and returns their
    // number; total and overwritten (total - 256 when above 256, else 0) are optional. With no
    // array only the counts are reported and 0 is returned.
    uint32_t snapshot(HostLaunchTimingEntry *out, uint32_t max, uint64_t *total, uint64_t *overwritten);

private:
    friend class HostLaunchTimingScope;
    uint64_t take_scope_id();
    void append(const HostLaunchTimingRecord &record);

    std::mutex mutex_;
    HostLaunchTimingEntry entries_[kEntries] = {};
    uint64_t next_scope_id_ = 0;
    uint64_t written_ = 0;
};

// The process's ring.
HostLaunchTimingRing &host_launch_timing_ring();

// The innermost open scope of the calling thread (ring null when none).
struct HostLaunchTimingParent {
    HostLaunchTimingRing *ring;
    uint64_t scope_id;
};
HostLaunchTimingParent &host_launch_timing_parent();

// Times one stage from construction to destruction; the owner sets record().ok = 1 when the stage
// succeeded. Labels may be null; each keeps at most 63 characters.
class HostLaunchTimingScope {
public:
    HostLaunchTimingScope(HostLaunchStage stage, const char *package, const char *feature,
                          HostLaunchTimingRing &ring = host_launch_timing_ring());
    ~HostLaunchTimingScope();
    HostLaunchTimingScope(const HostLaunchTimingScope &) = delete;
    HostLaunchTimingScope &operator=(const HostLaunchTimingScope &) = delete;

    HostLaunchTimingRecord &record() { return record_; }

private:
    HostLaunchTimingRing &ring_;
    HostLaunchTimingRecord record_;
    HostLaunchTimingParent saved_;
};

} // namespace VelmorathV4

// The process ring's snapshot (see HostLaunchTimingRing::snapshot).
uint32_t host_launch_timing_snapshot(VelmorathV4::HostLaunchTimingEntry *out, uint32_t max, uint64_t *total,
                                     uint64_t *overwritten);
// "provider_commit" .. "provider_netplay_commit" for 0..15, "unknown" otherwise.
const char *host_launch_timing_stage_name(int32_t stage);
