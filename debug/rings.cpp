// rings: placeholder until the diagnostic rings land in this file. The profiler hook only counts.
#include "debug/rings.h"

#include <cstdlib>

#include "runtime/core/cycles.h"

namespace {

constexpr uint32_t kDefaultProfilePeriod = 4096;

struct RingsState {
    uint64_t profile_samples = 0; // periods the cycle profiler has been called for
};

RingsState s;

void profile_record(uint64_t, uint32_t periods) { s.profile_samples += periods; }

} // namespace

void event_ring_record(uint32_t, uint32_t) {}

void event_ring_record_aux(uint16_t, uint8_t, uint32_t) {}

void gpu_timeline_note(uint8_t, uint32_t, uint32_t) {}

void starvation_ring_pc_sample() {}

void starvation_watchdog_check() {}

void starvation_ring_reset() {}

void starvation_watchdog_heartbeat() {}

uint32_t guest_cycle_profile_install()
{
    uint32_t period = kDefaultProfilePeriod;
    if (const char *v = std::getenv("PSX_GCP_PERIOD")) {
        const unsigned long long n = std::strtoull(v, nullptr, 0);
        if (n > 0 && n <= 0xFFFFFFFFull)
            period = uint32_t(n);
    }
    psx_cycle_sample_hook = profile_record;
    psx_cycle_sample_period = period;
    return period;
}

uint64_t guest_cycle_profile_samples() { return s.profile_samples; }

uint64_t latency_ring_frame_begin() { return 0; }

void latency_ring_mark(int32_t) {}

void latency_ring_restamp_input() {}

void latency_ring_set_present_mode(int32_t) {}

void latency_ring_set_backend(const char *) {}
