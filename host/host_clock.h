// host_clock: the host's monotonic clock and high-resolution sleep that the frame pacer and the
// presenters share. The performance counter is CLOCK_MONOTONIC in nanoseconds. No state beyond
// constants; any thread.
#pragma once

#include <cstdint>

// Monotonic time in performance-counter ticks (nanoseconds); never goes backwards.
uint64_t psx_host_perf_counter();
// Ticks per second of psx_host_perf_counter (1,000,000,000).
uint64_t psx_host_perf_frequency();
// Monotonic milliseconds.
int64_t psx_host_mono_ms();
// Sleeps n microseconds (0 returns at once); a signal does not cut the sleep short.
void psx_host_sleep_micros(uint32_t n);
// Sleeps min(n, 1,000,000) milliseconds; 0 returns at once.
void psx_host_sleep_ms(uint32_t n);
// Sleeps until the performance counter reads at least deadline (an absolute wake-up: the time spent
// before the sleep starts and a signal do not move it); a deadline already passed returns at once.
void psx_host_sleep_until(uint64_t deadline);
