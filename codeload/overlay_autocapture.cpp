// overlay_autocapture: one step per host frame. It samples at most every 120 frames or 2 seconds,
// only when enough new interpreted overlay work happened, never during a CD data load nor while a
// compile runs, and not again for 300 frames or 5 seconds after a snapshot (far longer after futile
// requests); the snapshot is written on the thread "overlay-capture-write" and, once written, handed
// to the code provider. A snapshot whose write keeps failing is given up after a few tries.
#include "codeload/overlay_capture.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "codeload/overlay_loader.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"

namespace {

// Turns interpreted overlay work into written captures and requests to the code provider through
// one small state machine. A tick looks at the oldest work first: a finished write, then a job
// waiting for its retry, then a written capture not yet accepted by the provider, and only with
// none of these pending does it sample again. autocapture_gate decides from plain numbers whether
// a sample becomes a snapshot. The ticking thread owns the state; the writer thread uses only its
// job and write_state, whose value tells which side may touch the job.
constexpr uint64_t kIntervalFrames = 120;
constexpr uint64_t kIntervalMs = 2000;
constexpr uint64_t kMinDispatches = 128;
constexpr uint64_t kMinInsns = 100000;
constexpr uint64_t kSpacingFrames = 300;
constexpr uint64_t kSpacingMs = 5000;

// What the last tick stopped at, for reports only. The order is that of kNames in
// overlay_autocapture_gate_name, so both change together.
enum Gate : int { kNone, kWriteJoin, kWriteRetry, kProviderPending, kDisabled, kWriteBusy, kInterval };

struct State {
    int enabled = 0;
    std::atomic<int> write_state{0}; // 0 idle, 1 writing, 2 written
    // Owned here. While write_state is 1 the writer works on it, so it may be freed or handed out
    // only after a join.
    CaptureSnapshot *job = nullptr;
    std::thread writer;
    AutocaptureGateState gates;
    uint64_t last_sample_ms = 0;
    uint64_t last_delta = 0, last_insns_delta = 0;
    // Factor on the spacing after a futile request: 1 at first, doubled up to 64, back to 1 once
    // the provider accepts a request.
    uint32_t backoff = 1;
    // The nonzero result of the written snapshot that still has to be offered to the provider; 0
    // means no request is pending.
    uint64_t provider_sig = 0;
    uint64_t provider_retry_frame = 0;
    uint32_t provider_attempts = 0;
    // The signature and the registered shard count at the last accepted request; if both are
    // unchanged, another request would bring nothing new.
    uint64_t sig_at_req = 0;
    int32_t reg_at_req = -1;
    uint32_t triggers = 0, futile = 0, dropped = 0;
    int gate = kNone;

    // A process that ends without the shutdown sequence waits for a write in progress.
    ~State()
    {
        if (writer.joinable())
            writer.join();
        capture_snapshot_free(job);
    }
};

State s;

uint64_t now_ms()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Frames until the next try after n failures: 6, 12, 18 and so on, held at 60 from the tenth on.
uint64_t retry_delay(uint32_t n) { return std::min<uint64_t>(6ull * n, 60); }

void writer_main(CaptureSnapshot *job)
{
    // Linux takes at most 15 characters for a thread name, which this one uses up; a longer name
    // makes the call fail.
    pthread_setname_np(pthread_self(), "overlay-capture");
    // Linux keeps the nice value per thread, so passing the thread id lowers this writer alone and
    // not the emulation.
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 10);
    capture_snapshot_commit(job, "autocap");
    // Comes last: the tick takes 2 as leave to join and to read the job's result.
    s.write_state.store(2);
}

bool start_writer()
{
    // Set before the thread exists. Stored afterwards, it could overwrite the 2 of a writer that
    // is already done, and the tick would then wait for it forever.
    s.write_state.store(1);
    try {
        s.writer = std::thread(writer_main, s.job);
    } catch (const std::system_error &) {
        s.write_state.store(0);
        return false;
    }
    return true;
}

void drop_provider_request()
{
    s.provider_sig = 0;
    s.provider_retry_frame = 0;
    s.provider_attempts = 0;
}

// Offers the written capture to the provider. It runs in the tick that joins the write and in each
// later tick until the request is accepted or found futile; there is no limit on tries, and no
// sample is taken meanwhile.
void provider_request_try(const CodeProviderOps *ops, uint64_t frame)
{
    if (!s.provider_sig || frame < s.provider_retry_frame)
        return;
    // A busy provider is asked again on the next frame; this does not count as an attempt and adds
    // no delay.
    if (ops->busy && ops->busy())
        return;
    const int32_t registered = overlay_loader_registered_count();
    if (s.provider_sig == s.sig_at_req && registered == s.reg_at_req) {
        // The same capture again with no shard registered since: wait longer before the next one.
        s.futile++;
        // 1, 2, 4 up to 64, where it stays.
        if (s.backoff <= 63)
            s.backoff *= 2;
        // The first futile request makes the factor 2, so 600 frames or 10 seconds; at 64 it is
        // 19200 frames or 320 seconds, whichever passes first.
        s.gates.next_ok_frame = frame + uint64_t(s.backoff) * kSpacingFrames;
        s.gates.next_ok_ms = now_ms() + uint64_t(s.backoff) * kSpacingMs;
        drop_provider_request();
        return;
    }
    // A provider without a request function is treated like one that refuses: the attempt is
    // counted and delayed.
    if (ops->request && ops->request()) {
        s.backoff = 1;
        s.sig_at_req = s.provider_sig;
        s.reg_at_req = registered;
        s.triggers++;
        drop_provider_request();
        return;
    }
    s.provider_attempts++;
    s.provider_retry_frame = frame + retry_delay(s.provider_attempts);
}

// A failed write: the job waits for its next try, or is given up after the last one.
void note_write_failure(uint64_t frame)
{
    // A reference into the job, so the count lives and dies with the snapshot; n is not to be used
    // after the free below.
    uint32_t &n = capture_snapshot_attempts(s.job);
    ++n;
    if (n >= kAutocaptureMaxAttempts) {
        std::fprintf(stderr, "velmorath: ERROR: overlay capture snapshot dropped after %u failed writes (%s)\n", n,
                     overlay_capture_path());
        capture_snapshot_free(s.job);
        s.job = nullptr;
        s.dropped++;
        return;
    }
    capture_snapshot_next_frame(s.job) = frame + retry_delay(n);
}

} // namespace

// The order of the tests matters: the time base and the counters move on as soon as the interval
// has passed, and the spacing is armed only by the Snapshot answer.
AutocaptureGate autocapture_gate(AutocaptureGateState &g, const AutocaptureGateInput &in, uint64_t *disp_delta,
                                 uint64_t *insns_delta)
{
    // Either limit is enough: at 30 frames a second the 2 seconds end after 60 frames, at 120
    // frames a second the 120 frames end after 1 second.
    if (in.frame - g.last_check_frame < kIntervalFrames && in.ms - g.last_check_ms < kIntervalMs)
        return AutocaptureGate::Interval;
    g.last_check_frame = in.frame;
    g.last_check_ms = in.ms;
    const uint64_t dd = in.dispatches - g.last_disp;
    const uint64_t di = in.insns - g.last_insns;
    // The baselines advance even if a later test refuses, so work done during a CD load or a
    // compile is not added to the next sample.
    g.last_disp = in.dispatches;
    g.last_insns = in.insns;
    if (disp_delta)
        *disp_delta = dd;
    if (insns_delta)
        *insns_delta = di;
    // One measure is enough: 128 dispatches of short code pass, and so does a single dispatch that
    // ran 100000 instructions.
    if (dd < kMinDispatches && di < kMinInsns)
        return AutocaptureGate::Pressure;
    if (in.cd_loading)
        return AutocaptureGate::CdLoad;
    if (in.provider_busy)
        return AutocaptureGate::Busy;
    if (in.frame < g.next_ok_frame && in.ms < g.next_ok_ms)
        return AutocaptureGate::Backoff;
    // Armed before the caller has created anything, so a snapshot that cannot be created or
    // started also waits out the spacing.
    g.next_ok_frame = in.frame + kSpacingFrames;
    g.next_ok_ms = in.ms + kSpacingMs;
    return AutocaptureGate::Snapshot;
}

void overlay_autocapture_set_enabled(int on) { s.enabled = on != 0; }

void overlay_autocapture_tick()
{
    const CodeProviderOps *ops = code_provider_active();
    const uint64_t frame = s_frame_count;
    // A finished write comes before everything else, as the job's result may be read only after
    // the join.
    if (s.write_state.load() == 2) {
        s.gate = kWriteJoin;
        s.writer.join();
        s.write_state.store(0);
        if (!s.job)
            return;
        if (capture_snapshot_result(s.job) != 0) {
            s.provider_sig = capture_snapshot_result(s.job);
            // Due at once, so the call below makes its first try in this same tick.
            s.provider_retry_frame = frame;
            s.provider_attempts = 0;
            capture_snapshot_free(s.job);
            s.job = nullptr;
            provider_request_try(ops, frame);
            return;
        }
        note_write_failure(frame);
        return;
    }
    // A job at this point is either still being written or failed and waiting for its frame; both
    // are reported as write-retry.
    if (s.job) {
        s.gate = kWriteRetry;
        if (s.write_state.load() != 0 || frame < capture_snapshot_next_frame(s.job))
            return;
        // A thread that cannot be started counts as a failed write, so it too ends after the last
        // attempt.
        if (!start_writer())
            note_write_failure(frame);
        return;
    }
    if (s.provider_sig) {
        s.gate = kProviderPending;
        provider_request_try(ops, frame);
        return;
    }
    // Tested after the pending work, so switching off stops new samples but lets a started write
    // and its request finish.
    if (!s.enabled || !overlay_capture_active()) {
        s.gate = kDisabled;
        return;
    }
    if (s.write_state.load() != 0) {
        s.gate = kWriteBusy;
        return;
    }
    AutocaptureGateInput in;
    in.frame = frame;
    in.ms = now_ms();
    in.dispatches = g_dirty_window_dispatches;
    in.insns = g_dirty_ram_insns_run;
    in.cd_loading = psx_machine_cd_load_in_progress() != 0;
    in.provider_busy = ops->busy && ops->busy() != 0;
    const AutocaptureGate gate = autocapture_gate(s.gates, in, &s.last_delta, &s.last_insns_delta);
    if (gate == AutocaptureGate::Interval) {
        s.gate = kInterval;
        return;
    }
    // Of the gate's answers only Interval gets a name of its own; pressure, CD load, busy and
    // backoff are all reported as none.
    s.gate = kNone;
    s.last_sample_ms = in.ms;
    if (gate != AutocaptureGate::Snapshot)
        return;
    s.job = capture_snapshot_create(0, g_psx_ram_size);
    if (!s.job)
        return;
    // On a first start failure the snapshot is dropped without a retry; the evidence is still in
    // place, so a later sample can capture it again.
    if (!start_writer()) {
        capture_snapshot_free(s.job);
        s.job = nullptr;
        return;
    }
    // Only once the writer runs with its snapshot, so that the next capture starts from new
    // evidence.
    overlay_capture_clear_evidence();
}

void overlay_autocapture_shutdown()
{
    // With no write under way or waiting for its join there is nothing to end; a job waiting for a
    // retry stays and can still be taken by overlay_autocapture_release_job.
    if (s.write_state.load() == 0)
        return;
    if (s.writer.joinable())
        s.writer.join();
    capture_snapshot_free(s.job);
    s.job = nullptr;
    s.write_state.store(0);
}

// Hands the job, written or not, to the caller, who then has to free it; null if there is none.
// The join comes first so that the writer is done with it.
CaptureSnapshot *overlay_autocapture_release_job()
{
    if (s.writer.joinable())
        s.writer.join();
    s.write_state.store(0);
    CaptureSnapshot *job = s.job;
    s.job = nullptr;
    return job;
}

void overlay_autocapture_get_status(int *enabled, uint32_t *triggers, uint64_t *last_dispatch_delta)
{
    if (enabled)
        *enabled = s.enabled;
    if (triggers)
        *triggers = s.triggers;
    if (last_dispatch_delta)
        *last_dispatch_delta = s.last_delta;
}

uint64_t overlay_autocapture_last_insns_delta() { return s.last_insns_delta; }

void overlay_autocapture_get_futility(uint32_t *backoff, uint32_t *futile)
{
    if (backoff)
        *backoff = s.backoff;
    if (futile)
        *futile = s.futile;
}

const char *overlay_autocapture_gate_name()
{
    static const char *const kNames[] = {"none",  "write-join", "write-retry", "provider-pending",
                                         "disabled", "write-busy", "interval"};
    return s.gate >= 1 && s.gate <= 6 ? kNames[s.gate] : "none";
}

uint64_t overlay_autocapture_ms_since_sample()
{
    // 0 stands for no sample yet as well as for one taken this very millisecond.
    const uint64_t now = now_ms();
    return s.last_sample_ms == 0 || now < s.last_sample_ms ? 0 : now - s.last_sample_ms;
}

void overlay_autocapture_get_gates(int *store_active, int *write_state, int *job_pending, uint32_t *job_attempts,
                                   int *provider_pending, uint32_t *provider_attempts)
{
    if (store_active)
        *store_active = overlay_capture_active();
    if (write_state)
        *write_state = s.write_state.load();
    if (job_pending)
        *job_pending = s.job ? 1 : 0;
    if (job_attempts)
        *job_attempts = s.job ? capture_snapshot_attempts(s.job) : 0;
    if (provider_pending)
        *provider_pending = s.provider_sig ? 1 : 0;
    if (provider_attempts)
        *provider_attempts = s.provider_attempts;
}

uint32_t overlay_autocapture_dropped() { return s.dropped; }

// Joins and frees first, then destroys the state and builds it anew in place, because its atomic
// member cannot be assigned. No tick may run meanwhile.
void overlay_autocapture_reset()
{
    if (s.writer.joinable())
        s.writer.join();
    capture_snapshot_free(s.job);
    s.job = nullptr;
    s.write_state.store(0);
    s.~State();
    new (&s) State();
}
