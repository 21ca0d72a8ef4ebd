// host_clock: CLOCK_MONOTONIC read-outs and clock_nanosleep sleeps. clock_nanosleep on the
// monotonic clock gives the fine sleep granularity the pacer needs (relative, or to an absolute
// deadline), so no timer object has to be created or shared between threads.
#include "host/host_clock.h"

#include <sys/prctl.h>

#include <cerrno>
#include <ctime>

namespace {

constexpr uint64_t kNanosPerSecond = 1000000000ull;
constexpr uint32_t kMaxSleepMs = 1000000;

// Sleeps the relative time, resuming after signals with what remains.
void sleep_relative(uint64_t nanos)
{
    timespec req{time_t(nanos / kNanosPerSecond), long(nanos % kNanosPerSecond)};
    timespec rem{};
    for (;;) {
        const int rc = clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem);
        if (rc == 0)
            return;
        if (rc != EINTR)
            break;
        req = rem;
    }
    // The monotonic clock refused the request: fall back to a plain sleep of whole milliseconds,
    // at least one, as a coarse sleep is better than none.
    uint64_t ms = nanos / 1000000ull;
    if (ms == 0)
        ms = 1;
    req = timespec{time_t(ms / 1000), long((ms % 1000) * 1000000)};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

} // namespace

uint64_t psx_host_perf_counter()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * kNanosPerSecond + uint64_t(ts.tv_nsec);
}

uint64_t psx_host_perf_frequency() { return kNanosPerSecond; }

int64_t psx_host_mono_ms() { return int64_t(psx_host_perf_counter() / 1000000ull); }

void psx_host_sleep_micros(uint32_t n)
{
    if (n == 0)
        return;
    sleep_relative(uint64_t(n) * 1000ull);
}

void psx_host_sleep_until(uint64_t deadline)
{
    // The kernel may end a sleep up to the thread's timer slack (50 us by default) late to batch
    // wake-ups; a frame's deadline wants the wake-up as close as the timer gives it.
    static thread_local bool slack_set = false;
    if (!slack_set) {
        prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
        slack_set = true;
    }
    const timespec at{time_t(deadline / kNanosPerSecond), long(deadline % kNanosPerSecond)};
    for (;;) {
        const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        if (rc == 0)
            return;
        if (rc != EINTR)
            break;
    }
    // The absolute form was refused: sleep what is left, relative.
    const uint64_t now = psx_host_perf_counter();
    if (now < deadline)
        sleep_relative(deadline - now);
}

void psx_host_sleep_ms(uint32_t n)
{
    if (n == 0)
        return;
    if (n > kMaxSleepMs)
        n = kMaxSleepMs;
    sleep_relative(uint64_t(n) * 1000000ull);
}
