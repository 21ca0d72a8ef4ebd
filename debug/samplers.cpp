// samplers: two statistical profilers that never stop the game for long. The phase sampler, a
// thread of its own, asks every millisecond in which execution phase the emulator thread is
// (interpreter, native shard, translated code, GPU commands) and keeps per-second counts for 64
// seconds and two tables of hot guest addresses. The host sampler interrupts the emulator thread
// every millisecond with a signal that a POSIX timer aims at that thread alone; the handler notes
// the interrupted instruction's offset in the program image, so the time can be put on host
// functions per frame and per render pass. Both run only while armed ("phase_sampler",
// "host_sampler"); the commands phase_profile, phase_hot and host_profile read them.
// Threads: the phase sampler's thread writes its counters, the emulator thread's signal handler
// writes the host ring; the commands read both on the emulator thread with plain loads.
#include "debug/samplers.h"

#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "debug/diag_rings.h"
#include "debug/recorders.h"
#include "runtime/core/cycle_freeze.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/exceptions.h"

namespace {

// One bucket a second, reused every 64 seconds. handle_phase_profile relies on this number when it
// limits its window to 62.
constexpr uint32_t kBuckets = 64;
// Both sizes must stay powers of two, because slots are picked by masking with size - 1.
constexpr uint32_t kHotSlots = 4096;
constexpr uint32_t kHostCap = 65536;
constexpr int kHostSignal = SIGPROF;

// An open-addressed table filled by phot_add_to. Key 0 marks a free slot, and drops counts samples
// that found no room.
struct HotTable {
    uint32_t keys[kHotSlots];
    uint64_t counts[kHotSlots];
    uint64_t drops;
};

// stamp names the second that a bucket's counts belong to; without it, counts from 64 seconds ago
// would pass for new ones. The 64-bit totals and the hot tables are not cleared by arming or
// disarming, so they add up over all recordings.
struct PhaseState {
    std::atomic<int> armed{0};
    pthread_t thread{};
    bool thread_running = false;
    uint64_t stamp[kBuckets] = {};
    uint32_t total[kBuckets] = {}, interp[kBuckets] = {}, native[kBuckets] = {}, stat[kBuckets] = {},
             gpu[kBuckets] = {}, exc[kBuckets] = {};
    uint64_t samples_all = 0, interp_all = 0, native_total = 0, static_total = 0;
    HotTable native_hot = {};
    HotTable static_hot = {};
};

struct HostState {
    pid_t target_tid = 0;           // the emulator thread, noted by host_sampler_start
    uintptr_t image_base = 0;       // the program image's load address
    // Set once target_tid and image_base are valid; the timer is not created before that.
    bool known = false;
    std::atomic<int> supported{0};  // the timer runs
    timer_t timer{};
    HostSample *ring = nullptr;     // kHostCap while armed
    std::atomic<uint64_t> seq{0};
};

PhaseState s_phase;
HostState s_host;

// The boot clock also runs while the host is suspended. The sampler thread and
// handle_phase_profile both use it, so their second numbers agree.
uint64_t boot_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void *phase_sampler_main(void *)
{
    pthread_setname_np(pthread_self(), "psx-phase-smp");
    while (s_phase.armed.load(std::memory_order_relaxed)) {
        usleep(1000);
        const uint64_t second = boot_ms() / 1000;
        // Second 130 falls into bucket 130 - 128 = 2.
        const uint32_t b = uint32_t(second % kBuckets);
        // The first sample of a new second clears the bucket. A second without samples leaves the
        // old stamp standing, by which the reader recognises and skips it.
        if (s_phase.stamp[b] != second) {
            s_phase.stamp[b] = second;
            s_phase.total[b] = s_phase.interp[b] = s_phase.native[b] = s_phase.stat[b] = s_phase.gpu[b] = s_phase.exc[b] = 0;
        }
        ++s_phase.total[b];
        ++s_phase.samples_all;
        // A phase outside 1 to 4 counts in the total alone and shows up in the report as other.
        switch (psx_exec_phase()) {
        case 1:
            ++s_phase.interp[b];
            ++s_phase.interp_all;
            break;
        case 2:
            ++s_phase.native[b];
            ++s_phase.native_total;
            phot_add_to(s_phase.native_hot.keys, s_phase.native_hot.counts, &s_phase.native_hot.drops, 0);
            break;
        case 3:
            ++s_phase.stat[b];
            ++s_phase.static_total;
            phot_add_to(s_phase.static_hot.keys, s_phase.static_hot.counts, &s_phase.static_hot.drops,
                        hot_last_fn_entry());
            break;
        case 4: ++s_phase.gpu[b]; break;
        default: break;
        }
        // Counted in addition to the phase, so exception samples overlap the phase counts and are
        // no part of their sum.
        if (psx_get_in_exception())
            ++s_phase.exc[b];
    }
    return nullptr;
}

// ---- Host sampler ----

void host_signal(int, siginfo_t *, void *context)
{
    // This runs inside a signal handler, so it takes no lock and allocates nothing. The ring
    // pointer is read once, and the test and the write use the same value.
    HostSample *ring = s_host.ring;
    if (!ring)
        return;
    const auto *uc = static_cast<const ucontext_t *>(context);
    // The interrupted instruction's address as the kernel saved it; this register name ties the
    // sampler to x86-64 Linux.
    const uintptr_t ip = uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
    const uint64_t n = s_host.seq.load(std::memory_order_relaxed);
    ring[n & (kHostCap - 1)] =
        HostSample{ip >= s_host.image_base ? ip - s_host.image_base : 0, s_frame_count, g_psx_render_pass_active ? 1u : 0u};
    // The count moves after the sample is in place, so host_sampler_get does not hand out a slot
    // not yet filled.
    s_host.seq.store(n + 1, std::memory_order_release);
}

int note_image_base(dl_phdr_info *info, size_t, void *)
{
    // The first object is the program itself.
    s_host.image_base = info->dlpi_addr;
    // A non-zero result ends the walk; going on would overwrite the base with that of a shared
    // library.
    return 1;
}

// Needs host_sampler_start to have run and fails otherwise. Calling it with the timer already
// running changes nothing and reports success.
bool host_timer_start()
{
    if (s_host.supported.load() || !s_host.known)
        return s_host.supported.load() != 0;
    struct sigaction sa {};
    sa.sa_sigaction = host_signal;
    // SA_SIGINFO selects the three-argument handler, which needs the context. SA_RESTART lets many
    // system calls on the emulator thread resume after a tick and not fail as interrupted.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(kHostSignal, &sa, nullptr) != 0)
        return false;
    sigevent ev{};
    // Delivers the signal to the thread named below; ordinary signal delivery could pick any
    // thread of the process.
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = kHostSignal;
    ev._sigev_un._tid = s_host.target_tid;
    // A clock of elapsed time, not of processor time: ticks also come while the thread waits, so
    // waiting shows up in the profile.
    if (timer_create(CLOCK_MONOTONIC, &ev, &s_host.timer) != 0)
        return false;
    itimerspec its{};
    // 1000000 ns is one millisecond. The first value starts the timer and the interval repeats it.
    its.it_value.tv_nsec = 1000000;
    its.it_interval.tv_nsec = 1000000;
    if (timer_settime(s_host.timer, 0, &its, nullptr) != 0) {
        timer_delete(s_host.timer);
        return false;
    }
    s_host.supported.store(1);
    return true;
}

// ---- Arming ----

bool arm_phase()
{
    // The flag goes up before the thread exists because the thread's loop ends as soon as it reads
    // 0. The exchange also turns a second arming into a success that starts no second thread.
    if (s_phase.armed.exchange(1))
        return true;
    if (pthread_create(&s_phase.thread, nullptr, phase_sampler_main, nullptr) != 0) {
        s_phase.armed.store(0);
        return false;
    }
    s_phase.thread_running = true;
    return true;
}

void disarm_phase()
{
    // The order matters: the flag lets the loop end after its current sleep, and the join then
    // waits for it. Joining first would wait forever.
    s_phase.armed.store(0);
    if (s_phase.thread_running) {
        pthread_join(s_phase.thread, nullptr);
        s_phase.thread_running = false;
    }
}

// The state is static, so this reports its size as in use while armed, though nothing is
// allocated.
uint64_t phase_bytes() { return s_phase.armed.load() ? sizeof(PhaseState) : 0; }

bool arm_host()
{
    if (!s_host.ring)
        s_host.ring = static_cast<HostSample *>(std::calloc(kHostCap, sizeof(HostSample)));
    if (!s_host.ring)
        return false;
    // The ring is in place before the first tick can come. If the timer cannot start the ring is
    // released again, so that host_bytes reports 0.
    if (!host_timer_start()) {
        std::free(s_host.ring);
        s_host.ring = nullptr;
        return false;
    }
    return true;
}

void disarm_host()
{
    // The exchange lets a repeated disarm skip the timer, which must be deleted just once.
    if (s_host.supported.exchange(0))
        timer_delete(s_host.timer);
    // A signal already on its way finds no ring and returns.
    HostSample *ring = s_host.ring;
    s_host.ring = nullptr;
    // Keeps the compiler from moving the free ahead of the store that clears the pointer. It
    // orders a thread against a signal handler on that same thread, so disarming belongs on the
    // emulator thread.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::free(ring);
    s_host.seq.store(0);
}

uint64_t host_bytes() { return s_host.ring ? uint64_t(kHostCap) * sizeof(HostSample) : 0; }

constexpr DiagRing kSamplerRings[] = {
    {"phase_sampler", arm_phase, disarm_phase, phase_bytes},
    {"host_sampler", arm_host, disarm_host, host_bytes},
};

// ---- Commands ----

int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

double share(uint64_t n, uint64_t d) { return d ? double(n) / double(d) : 0.0; }

void handle_phase_profile(const DebugRequest &req)
{
    int64_t window = 10;
    debug_request_int(req, "window", &window);
    // The window is held between 1 and 62 seconds, so with the current second it stays within the
    // 64 buckets and does not meet one being reused.
    window = window < 2 ? 1 : window > 62 ? 62 : window;
    const uint64_t now = boot_ms() / 1000;
    uint32_t total = 0, interp = 0, native = 0, stat = 0, gpu = 0, exc = 0;
    // Starts at the last finished second; the running one is incomplete and still being written.
    for (int64_t k = 1; k <= window; ++k) {
        if (now < uint64_t(k))
            break;
        const uint64_t sec = now - uint64_t(k);
        const uint32_t b = uint32_t(sec % kBuckets);
        // Skips seconds in which the sampler took no samples, for instance before it was armed.
        if (s_phase.stamp[b] != sec)
            continue;
        total += s_phase.total[b];
        interp += s_phase.interp[b];
        native += s_phase.native[b];
        stat += s_phase.stat[b];
        gpu += s_phase.gpu[b];
        exc += s_phase.exc[b];
    }
    // What no phase claimed: 1000 samples with 600 interpreted, 300 static and 50 GPU leave 50.
    // Exceptions are not subtracted, as those samples are already in a phase or in other.
    const uint32_t other = total - interp - native - stat - gpu;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"window_s\":%d,\"samples\":%u,\"interp_samples\":%u,\"interp_share\":%.4f,"
                          "\"native_samples\":%u,\"native_share\":%.4f,\"static_samples\":%u,\"static_share\":%.4f,"
                          "\"gpu_samples\":%u,\"gpu_share\":%.4f,\"other_samples\":%u,\"other_share\":%.4f,\"exc_samples\":%u,"
                          "\"exc_share\":%.4f,\"samples_total\":%" PRIu64 ",\"interp_total\":%" PRIu64 "}",
                          debug_request_id(req), int(window), total, interp, share(interp, total), native,
                          share(native, total), stat, share(stat, total), gpu, share(gpu, total), other,
                          share(other, total), exc, share(exc, total), s_phase.samples_all, s_phase.interp_all);
}

void handle_phase_hot(const DebugRequest &req)
{
    int64_t top = 20;
    debug_request_int(req, "top", &top);
    // The upper limit is the size of idx below; raising one without the other would overrun the
    // array.
    top = clamp(top, 1, 64);
    std::string set = "native";
    debug_request_text(req, "set", &set, 15);
    // The first letter decides: any text starting with s selects the static table, everything else
    // the native one.
    const bool is_static = !set.empty() && set[0] == 's';
    const HotTable &t = is_static ? s_phase.static_hot : s_phase.native_hot;
    // Shares are relative to the samples of the chosen phase, not to all samples. Dropped keys are
    // in this number too, so the shares may add up to less than 1.
    const uint64_t denom = is_static ? s_phase.static_total : s_phase.native_total;
    // The top counts, largest first; equal counts keep slot order.
    uint32_t idx[64];
    int n = 0;
    for (uint32_t i = 0; i < kHotSlots; ++i) {
        if (!t.keys[i])
            continue;
        const uint64_t c = t.counts[i];
        // A full list takes a new slot only if it beats the last one; an equal count loses to the
        // earlier slot.
        if (n == top && c <= t.counts[idx[n - 1]])
            continue;
        int at = n < top ? n : n - 1;
        // Insertion into a sorted list. With top 3 and counts 9, 5, 5, a new 7 moves up past one
        // 5, the other 5 falls off, and the result is 9, 7, 5.
        while (at > 0 && t.counts[idx[at - 1]] < c)
            --at;
        const int last = n < top ? n : n - 1;
        for (int k = last; k > at; --k)
            idx[k] = idx[k - 1];
        idx[at] = i;
        if (n < top)
            ++n;
    }
    std::string out = "{\"id\":" + std::to_string(debug_request_id(req)) + ",\"ok\":true,\"set\":\"" +
                      (is_static ? "static" : "native") + "\",\"phase_samples_total\":" +
                      std::to_string(s_phase.samples_all) + ",\"hash_drops\":" + std::to_string(t.drops) + ",\"top\":[";
    char buf[128];
    // Bounds the reply at about 4000 characters, checked between entries so that the JSON stays
    // well formed.
    for (int k = 0; k < n && out.size() < 4000; ++k) {
        std::snprintf(buf, sizeof buf, "%s{\"addr\":\"0x%08X\",\"samples\":%" PRIu64 ",\"share\":%.4f}", k ? "," : "",
                      t.keys[idx[k]], t.counts[idx[k]], share(t.counts[idx[k]], denom));
        out += buf;
    }
    out += "]}";
    debug_server_send_line(out);
}

void handle_host_profile(const DebugRequest &req)
{
    int64_t since = -1, frames = -1, pass = -1, top = 60;
    debug_request_int(req, "since", &since);
    debug_request_int(req, "frames", &frames);
    debug_request_int(req, "pass", &pass);
    debug_request_int(req, "top", &top);
    top = top < 2 ? 1 : top > 400 ? 400 : top;
    const uint64_t seq = host_sampler_seq();
    const uint64_t oldest = seq > kHostCap ? seq - kHostCap : 0;
    // A caller may pass the seq of its last reply as since and get just the newer samples. A
    // number already overwritten, or none, starts at the oldest sample held.
    const uint64_t start = (since >= 0 && uint64_t(since) > oldest) ? uint64_t(since) : oldest;
    struct Bin {
        uint64_t rva;
        uint32_t count;
    };
    std::string work;
    std::vector<Bin> bins;
    bins.reserve(256);
    uint64_t samples = 0, unbinned = 0;
    const int32_t cur = int32_t(s_frame_count);
    for (uint64_t n = start; n < seq; ++n) {
        HostSample h;
        if (!host_sampler_get(n, &h))
            continue;
        // At frame 1000, frames 10 keeps the samples tagged 990 and later. Zero or a negative
        // value leaves this filter off.
        if (frames > 0 && int32_t(h.frame) < int32_t(cur - int32_t(frames)))
            continue;
        // Samples are tagged 1 inside a render pass and 0 outside; a negative value takes both.
        if (pass >= 0 && h.pass != uint32_t(pass))
            continue;
        ++samples;
        // A linear search over the distinct offsets, limited to 4096 of them. A new offset beyond
        // that goes to unbinned but is still part of samples.
        auto it = std::find_if(bins.begin(), bins.end(), [&](const Bin &b) { return b.rva == h.rva; });
        if (it != bins.end())
            ++it->count;
        else if (bins.size() < 4096)
            bins.push_back(Bin{h.rva, 1});
        else
            ++unbinned;
    }
    std::string out = "{\"id\":" + std::to_string(debug_request_id(req)) + ",\"ok\":true,\"supported\":" +
                      std::to_string(host_sampler_supported()) + ",\"seq\":" + std::to_string(seq);
    char buf[96];
    std::snprintf(buf, sizeof buf, ",\"image_base\":\"0x%llX\"", (unsigned long long)host_sampler_image_base());
    out += buf;
    out += ",\"samples\":" + std::to_string(samples) + ",\"unbinned\":" + std::to_string(unbinned) + ",\"top\":[";
    // Picks the largest remaining bin on each round and sets its count to 0 to mark it as taken;
    // best equal to the size means none is left. Equal counts come out in the order first seen.
    for (int64_t k = 0; k < top; ++k) {
        size_t best = bins.size();
        for (size_t i = 0; i < bins.size(); ++i)
            if (bins[i].count && (best == bins.size() || bins[i].count > bins[best].count))
                best = i;
        if (best == bins.size())
            break;
        std::snprintf(buf, sizeof buf, "%s[\"0x%llX\",%u]", k ? "," : "", (unsigned long long)bins[best].rva,
                      bins[best].count);
        out += buf;
        bins[best].count = 0;
    }
    out += "]}";
    debug_server_send_line(out);
}

const DebugCommand kSamplerCommands[] = {
    {"phase_profile", handle_phase_profile},
    {"phase_hot", handle_phase_hot},
    {"host_profile", handle_host_profile},
};

const DebugCommandFamily kSamplerFamily = {"samplers", kSamplerCommands,
                                           uint32_t(sizeof kSamplerCommands / sizeof kSamplerCommands[0])};

} // namespace

// Counts one hit for key. Both arrays must have kHotSlots elements, and key 0 is ignored because
// it marks a free slot.
void phot_add_to(uint32_t *keys, uint64_t *counts, uint64_t *drops, uint32_t key)
{
    if (key == 0)
        return;
    // The shift drops the two low bits, which are zero in word-aligned addresses, and the product
    // spreads neighbours: 0x80010000 starts at slot 0, 0x80010004 at 2481 and 0x80010008 at 866.
    // Overflow does no harm, as the mask keeps the low 12 bits.
    const uint32_t h = (key >> 2) * 2481u;
    // At most 16 slots are tried, wrapping past the end of the table. Keys are not removed, so the
    // first free slot proves that the key is new.
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t slot = (h + i) & (kHotSlots - 1);
        if (keys[slot] == key) {
            ++counts[slot];
            return;
        }
        if (keys[slot] == 0) {
            keys[slot] = key;
            counts[slot] = 1;
            return;
        }
    }
    ++*drops;
}

// Must be called on the emulator thread, since the caller's thread id becomes the timer's target.
// The first call settles it, and arming the host sampler fails until then.
void host_sampler_start()
{
    if (s_host.known)
        return;
    s_host.target_tid = pid_t(syscall(SYS_gettid));
    dl_iterate_phdr(note_image_base, nullptr);
    s_host.known = true;
}

int host_sampler_supported() { return s_host.supported.load(); }

// Reads as 0 while unarmed, so readers find an empty range and do not touch the missing ring.
uint64_t host_sampler_seq() { return s_host.ring ? s_host.seq.load(std::memory_order_acquire) : 0; }

uint64_t host_sampler_image_base() { return s_host.image_base; }

int host_sampler_get(uint64_t n, HostSample *out)
{
    const uint64_t seq = host_sampler_seq();
    // At 70000 samples the oldest number still held is 70000 - 65536 = 4464.
    if (!s_host.ring || n >= seq || seq - n > kHostCap)
        return 0;
    *out = s_host.ring[n & (kHostCap - 1)];
    return 1;
}

const DiagRing *samplers_diag_rings(int32_t *count)
{
    *count = int32_t(sizeof kSamplerRings / sizeof kSamplerRings[0]);
    return kSamplerRings;
}

const DebugCommandFamily *debug_samplers_family() { return &kSamplerFamily; }
