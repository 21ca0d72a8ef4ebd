// overlay_compiler: one run at a time. The watch thread runs the child through the process layer
// and reads its lines; the prepare thread loads announced shards off the main thread, one waiting
// for the main thread at most; the main thread registers them and, once the run is drained, rescans
// the cache and judges the run. Lock: `out_lock` guards the queues, the per-run counters, the output
// tail and the stop flags; the state and the exit code are atomics.
#include "codeload/overlay_compiler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "codeload/overlay_backend.h"
#include "codeload/overlay_loader.h"
#include "codeload/overlay_toolchain.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

// Limits in bytes. A command is measured with its words joined by single spaces, a line after its
// carriage returns are removed. Input at exactly the limit is still accepted.
constexpr size_t kCmdCap = 8191;
constexpr size_t kLineCap = 1023;
constexpr size_t kPathCap = 767;
constexpr size_t kOutCap = 8192;
// Ceiling for the failure streak. note_failure clamps the shift it derives from the streak at 18,
// so stopping the count here does not change the delay.
constexpr uint32_t kMaxConsecutive = 31;

using Clock = std::chrono::steady_clock;

// The clock the back-off is measured on: the monotonic one, or a test's.
std::atomic<uint64_t (*)()> s_clock{nullptr};

// Milliseconds from an arbitrary start: only differences and comparisons between two readings mean
// anything. The acquire load pairs with the release store in autocompile_set_clock_for_test.
uint64_t now_ms()
{
    if (uint64_t (*now)() = s_clock.load(std::memory_order_acquire))
        return now();
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// A shard on its way to registration. In `raw` only the path is set; in `ready` the prepared shard
// is set too. Item has no destructor that releases `prepared`, so code that drops a ready item
// must pass it to overlay_loader_discard_prepared.
struct Item {
    std::string path;
    PreparedShard *prepared = nullptr;
};

// All state of the one compile run and its statistics across runs. The configuration fields are
// plain and watch_main reads them without a lock, so they may change only while no run is active.
struct Compiler {
    // configuration
    std::vector<std::string> argv;
    std::string cwd;
    int timeout_ms = 10 * 60 * 1000;
    std::string cache_dir, captures;
    std::string degraded;

    // run state
    std::atomic<int> state{0}; // 0 idle, 1 running, 2 done
    // -1 stands for a run that has not ended, could not start, timed out, was cancelled or died by
    // a signal; otherwise it is the child's own exit code.
    std::atomic<int> exit_code{-1};
    // watch_main hands its address to the process layer, so the flag has to outlive the watch
    // thread.
    std::atomic<bool> cancel{false};
    std::thread watch, prepare;
    // Main thread only, so these need no lock. autocompile_request does not clear them: they add
    // up over runs, except `consecutive`, which a good run sets back to 0.
    uint32_t runs = 0, fails = 0, consecutive = 0, rescans = 0, shard_fail_total = 0;
    bool reported_broken = false;
    // Time on the now_ms clock before which autocompile_request refuses to start. 0 means no
    // back-off is in force.
    uint64_t retry_not_before_ms = 0;

    // per run, under out_lock
    std::mutex out_lock;
    // Only prepare_main waits on this, so one notification is enough for a new raw item. Every
    // change that can make one of its wait conditions true must be followed by a notification.
    std::condition_variable cv;
    uint32_t shard_ok = 0, shard_fail = 0, shard_skipped = 0;
    bool result_seen = false;
    uint32_t drops = 0, parse_fail = 0, load_fail = 0;
    uint32_t prepare_count = 0, prepare_fail = 0, prepare_retry = 0, prepare_giveup = 0;
    uint64_t prepare_total_us = 0, prepare_max_us = 0, prepare_last_us = 0;
    uint32_t ready_highwater = 0;
    // Announced paths wait in `raw` and loaded shards in `ready`. prepare_main moves items from
    // the first to the second, and autocompile_poll_main empties the second.
    std::deque<Item> raw, ready;
    // Items that are in neither queue at the moment: one being loaded by the prepare thread, one
    // being registered by the main thread. Without these counts a run could look drained while a
    // shard is still in flight.
    uint32_t preparing = 0, commit_active = 0;
    // `input_done` means no more lines will come but queued paths are still worked off; `stop`
    // means give up at once and leave the queues as they are.
    bool input_done = false, stop = false;
    std::string out; // the last kOutCap bytes of the child's output
    std::string describe; // how the last run ended, for the warning

    // A process that ends without the shutdown sequence ends the child and its threads first.
    ~Compiler()
    {
        {
            // Set under the lock so that prepare_main cannot test its condition, miss the change
            // and then sleep through the notification below.
            std::lock_guard<std::mutex> lock(out_lock);
            stop = true;
        }
        cancel.store(true);
        cv.notify_all();
        // Destroying a std::thread that is still joinable ends the process through std::terminate,
        // so both are joined before the members go.
        if (prepare.joinable())
            prepare.join();
        if (watch.joinable())
            watch.join();
    }
};

Compiler c;

const char *state_name(int state) { return state == 1 ? "running" : state == 2 ? "done" : "idle"; }

// Appends first and then cuts from the front, so the newest text survives: 8,190 bytes held plus
// 10 new ones make 8,200, and the oldest 8 go. The cut can fall in the middle of a line.
void keep_tail(std::string &out, const std::string &more)
{
    out += more;
    if (out.size() > kOutCap)
        out.erase(0, out.size() - kOutCap);
}

// The result line's three values, when line is one.
bool parse_result(const std::string &line, uint32_t &ok, uint32_t &failed, uint32_t &skipped)
{
    OverlayCompileOutcome out;
    if (overlay_compile_parse_line(line, out) != 2)
        return false;
    // Written only for a real result line, so the caller's values stay untouched when the function
    // returns false.
    ok = out.ok;
    failed = out.failed;
    skipped = out.skipped;
    return true;
}

// One complete output line of the child (under out_lock).
void take_line(const std::string &line)
{
    // An overlong line is counted rather than cut, because a cut path could name another file. The
    // count alone makes autocompile_poll_main judge the run as failed.
    if (line.size() > kLineCap) {
        c.parse_fail++;
        return;
    }
    OverlayCompileOutcome out;
    const int kind = overlay_compile_parse_line(line, out);
    // A later result line replaces the values of an earlier one; nothing is summed here.
    if (kind == 2) {
        c.shard_ok = out.ok;
        c.shard_fail = out.failed;
        c.shard_skipped = out.skipped;
        c.result_seen = true;
        return;
    }
    if (kind == 1) {
        const std::string &path = out.published.front();
        if (path.size() > kPathCap) {
            c.parse_fail++;
            return;
        }
        // Only the path is queued. Loading here would hold out_lock for the whole load and block
        // the main thread's poll.
        c.raw.push_back(Item{path, nullptr});
        c.cv.notify_one();
    }
}

// Callback for each line of child output. It parses a copy without carriage returns but keeps the
// raw text in the tail, with the line feed put back. Parsing and tail change under one lock, so a
// reader sees both or neither.
void on_line(void *, const std::string &raw)
{
    std::string line = raw;
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    std::lock_guard<std::mutex> lock(c.out_lock);
    take_line(line);
    keep_tail(c.out, raw + "\n");
}

std::vector<std::string> child_env()
{
    OverlayCompileJob job;
    job.cache_dir = c.cache_dir;
    job.captures = c.captures;
    return overlay_compile_env(job);
}

// Body of the watch thread. It blocks in host_process_run until the child has ended, without
// holding out_lock, since on_line takes that lock for every line. The outcome is then stored in
// one locked step.
void watch_main()
{
    HostProcessSpec spec;
    spec.argv = c.argv;
    spec.env = child_env();
    spec.cwd = c.cwd;
    spec.timeout_ms = c.timeout_ms;
    spec.cancel = &c.cancel;
    spec.on_line = on_line;
    HostProcessResult result;
    std::string err;
    const bool ran = host_process_run(spec, result, err);
    std::lock_guard<std::mutex> lock(c.out_lock);
    // The process layer could not run the child, so its error text takes the place of output and
    // the exit code of -1 makes the run count as failed.
    if (!ran) {
        keep_tail(c.out, err + "\n");
        c.describe = err;
        c.exit_code.store(-1);
    } else {
        // A last line without its line feed is not a line the protocol knows.
        if (result.out_unterminated)
            c.parse_fail++;
        if (!result.err.empty())
            keep_tail(c.out, result.err);
        c.describe = host_process_describe(result);
        // The conditional covers the whole chain of or-ed tests: a timeout, a cancel or a signal
        // gives -1 whatever exit_code holds.
        c.exit_code.store(result.timed_out || result.cancelled || result.signal ? -1 : result.exit_code);
        if (result.timed_out)
            keep_tail(c.out, "velmorath: overlay autocompile run timed out and was ended\n");
    }
    // Reached on the failure path too. Without it prepare_main would wait for input for good, the
    // state would never become 2, and no later run could start.
    c.input_done = true;
    c.cv.notify_all();
}

// Body of the prepare thread. It holds out_lock except while loading, sleeping or waiting, and
// takes one path at a time. It is this thread, not the watch thread, that declares the run done,
// because paths may still be queued when the child ends.
void prepare_main()
{
    std::unique_lock<std::mutex> lock(c.out_lock);
    for (;;) {
        // input_done is part of the condition so that a run that announces nothing still wakes the
        // thread and ends.
        c.cv.wait(lock, [] { return !c.raw.empty() || c.stop || c.input_done; });
        // The next load does not begin until the main thread has taken the last shard and finished
        // registering it. At most one prepared shard is therefore held, and loading never overlaps
        // a commit.
        if (!c.raw.empty() && !c.stop)
            c.cv.wait(lock, [] { return c.stop || (c.commit_active == 0 && c.ready.empty()); });
        // With two paths queued when the child ends, input_done is already true but `raw` is not
        // empty, so both are loaded before state 2 is stored. After a stop the state is left to
        // the thread that asked for it.
        if (c.stop || (c.raw.empty() && c.input_done)) {
            if (!c.stop)
                c.state.store(2);
            return;
        }
        // Taking the item and raising `preparing` happen under the same lock, so the main thread
        // never sees empty queues while this item is unaccounted for.
        Item item = std::move(c.raw.front());
        c.raw.pop_front();
        c.preparing++;
        lock.unlock();
        PreparedShard *prepared = nullptr;
        uint64_t us = 0;
        // Up to three attempts with 100 ms between them. A stop seen before a retry leaves the
        // loop with no shard. `us` is overwritten by each attempt, so the time recorded is that of
        // the last one, without the pauses.
        for (int attempt = 0; attempt < 3 && !prepared; ++attempt) {
            if (attempt > 0) {
                {
                    std::lock_guard<std::mutex> relock(c.out_lock);
                    c.prepare_retry++;
                    if (c.stop)
                        break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            const auto t0 = Clock::now();
            prepared = overlay_loader_prepare_published(item.path.c_str());
            us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
        }
        // The lock is taken back before the counters change and stays held for the next turn of
        // the loop, including after the `continue` below.
        lock.lock();
        c.preparing--;
        c.prepare_count++;
        c.prepare_total_us += us;
        c.prepare_last_us = us;
        c.prepare_max_us = std::max(c.prepare_max_us, us);
        if (!prepared) {
            c.prepare_fail++;
            c.prepare_giveup++;
            // A shard that could not be loaded fails the whole run, even when the child reports
            // success, but the remaining paths are still processed.
            c.load_fail++;
            continue;
        }
        c.cv.wait(lock, [] { return c.stop || c.ready.empty(); });
        // A stop may have arrived during the load. The shard is not in a queue yet, so nobody else
        // could release it.
        if (c.stop) {
            overlay_loader_discard_prepared(prepared);
            return;
        }
        item.prepared = prepared;
        c.ready.push_back(std::move(item));
        c.ready_highwater = std::max<uint32_t>(c.ready_highwater, uint32_t(c.ready.size()));
    }
}

// Drops both queues; false (nothing dropped) while a shard is being prepared or committed.
bool publish_discard_all()
{
    // The ready items are swapped out under the lock and released after it, so the loader is not
    // called with out_lock held. Raw items own nothing but their path and are simply cleared.
    std::deque<Item> ready;
    {
        std::lock_guard<std::mutex> lock(c.out_lock);
        if (c.commit_active || c.preparing)
            return false;
        c.raw.clear();
        ready.swap(c.ready);
    }
    // prepare_main may be waiting for `ready` to become empty.
    c.cv.notify_all();
    for (Item &item : ready)
        overlay_loader_discard_prepared(item.prepared);
    return true;
}

// Must be called without out_lock: both threads need it to finish, so holding it here would
// deadlock. Safe to repeat, since threads already joined are skipped.
void join_threads()
{
    if (c.prepare.joinable())
        c.prepare.join();
    if (c.watch.joinable())
        c.watch.join();
}

// Counts a failed run and sets the back-off. Main thread, without out_lock, which is taken below
// and is not recursive.
void note_failure()
{
    c.fails++;
    if (c.consecutive < kMaxConsecutive)
        c.consecutive++;
    // The delay doubles from one second: the first failure gives 1000 << 0 = 1,000 ms, the third
    // 4,000, the ninth 256,000. The tenth would be 512,000 and is held at 300,000, five minutes.
    const uint32_t shift = std::min<uint32_t>(c.consecutive - 1, 18);
    c.retry_not_before_ms = now_ms() + std::min<uint64_t>(1000ull << shift, 300000);
    // Reported at the third failure in a row and then not again until autocompile_reset, because a
    // good run clears `consecutive` but not this flag.
    if (c.consecutive >= 3 && !c.reported_broken) {
        c.reported_broken = true;
        const int code = c.exit_code.load();
        autocompile_set_degraded("overlay autocompile failed %u consecutive runs (last exit %d); nothing is being "
                                 "compiled to native code, so overlay execution stays in the interpreter. Check "
                                 "[runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve from "
                                 "the process working directory.",
                                 c.consecutive, code);
        std::string tail;
        {
            // The tail is copied under the lock and printed outside it, so slow console output
            // does not hold up the other threads.
            std::lock_guard<std::mutex> lock(c.out_lock);
            tail = c.out;
        }
        if (tail.size() > kOutCap - 1)
            tail.erase(0, tail.size() - (kOutCap - 1));
        std::printf("velmorath: WARNING: overlay autocompile has failed %u consecutive runs (last exit %d).\n"
                    "  Nothing is being compiled to native code, so overlay execution stays in the interpreter and\n"
                    "  frame times will be far worse than this build is capable of.\n"
                    "  Check [runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve from the\n"
                    "  process working directory, and the recompiler and tools/compile_overlays.py it names must "
                    "exist.\n"
                    "  Last compiler output:\n%s%s",
                    c.consecutive, code, tail.empty() ? "    (no output captured)\n" : tail.c_str(),
                    !tail.empty() && tail.back() != '\n' ? "\n" : "");
        std::fflush(stdout);
    }
}

// The program of a configured command: a path as given (against the working folder when relative),
// or a name looked up on the runtime's PATH. Empty when nothing is found.
std::string resolve_program(const std::string &word, const std::string &cwd)
{
    // A word with a slash is never looked up on PATH, as in a shell. It only has to pass the
    // execute check here; the regular-file test below applies to PATH entries.
    if (word.find('/') != std::string::npos) {
        const fs::path p = (fs::path(word).is_absolute() || cwd.empty()) ? fs::path(word) : fs::path(cwd) / word;
        return access(p.c_str(), X_OK) == 0 ? p.string() : std::string();
    }
    const char *path = std::getenv("PATH");
    if (!path)
        return {};
    std::string list = path;
    size_t start = 0;
    // `<=` lets the last entry and an empty one after a trailing colon through; empty ones are
    // skipped below. For "/usr/bin:/bin" the entries start at 0 and 9, and the next start, 14, is
    // past the length of 13.
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string dir = list.substr(start, end - start);
        if (!dir.empty()) {
            const fs::path p = fs::path(dir) / word;
            struct stat st;
            if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0)
                return p.string();
        }
        start = end + 1;
    }
    return {};
}

// The value of option in argv ("--opt value" or "--opt=value"), or empty.
std::string option_value(const std::vector<std::string> &argv, const std::string &option)
{
    // Starts at 1 because word 0 is the program. The first match wins, and an option that is the
    // last word has no value and counts as absent.
    for (size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == option)
            return i + 1 < argv.size() ? argv[i + 1] : std::string();
        if (argv[i].compare(0, option.size() + 1, option + "=") == 0)
            return argv[i].substr(option.size() + 1);
    }
    return {};
}

} // namespace

int32_t code_provider_init(const char *backend, int32_t gcc_toolchain_available)
{
    return overlay_backend_resolve(backend, gcc_toolchain_available);
}

// The table is a function-local static, so the pointer stays valid for the rest of the program and
// the caller must not free it.
const CodeProviderOps *code_provider_active()
{
    static const CodeProviderOps gcc = {"gcc", autocompile_configured, autocompile_request, autocompile_busy,
                                        autocompile_poll_main};
    return &gcc;
}

// Splits on blanks outside double quotes. Quotes are dropped wherever they stand, so --x="a b"
// becomes the single word --x=a b, and a lone "" gives an empty word. There is no escape
// character: a backslash is ordinary text. An unclosed quote runs to the end of the text.
std::vector<std::string> autocompile_split_command(const std::string &text)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false, quoted = false;
    for (const char ch : text) {
        if (ch == '"') {
            quoted = !quoted;
            in_word = true;
            continue;
        }
        if (!quoted && (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r')) {
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        word += ch;
        in_word = true;
    }
    if (in_word)
        words.push_back(word);
    return words;
}

void autocompile_configure(const std::vector<std::string> &argv, const std::string &cwd, int timeout_ms)
{
    // Length of the words joined by single spaces: words of 3 and 4 characters count as 3 + 1 + 4
    // = 8.
    size_t length = 0;
    for (const std::string &w : argv)
        length += w.size() + (length ? 1 : 0);
    c.cwd = cwd;
    c.timeout_ms = timeout_ms > 0 ? timeout_ms : 10 * 60 * 1000;
    if (length > kCmdCap) {
        std::fprintf(stderr,
                     "velmorath: overlay autocompile command is %zu chars, over the %zu-char limit; autocompile "
                     "DISABLED. Shorten the command (an @file for long --force-interior lists) instead of relying on "
                     "truncation.\n",
                     length, kCmdCap);
        // An empty argv is what "not configured" means, so autocompile_request refuses from here
        // on.
        c.argv.clear();
        return;
    }
    c.argv = argv;
    if (c.argv.empty() || c.argv[0].empty())
        return;
    const std::string program = resolve_program(c.argv[0], cwd);
    if (!program.empty()) {
        std::printf("velmorath: overlay autocompile interpreter: %s\n", program.c_str());
        c.argv[0] = program;
    } else {
        // The command stays configured with the word as given: runs are still attempted, fail and
        // go through the back-off. The reason recorded here is the one status shows.
        autocompile_set_degraded("overlay autocompile interpreter \"%s\" does not resolve on PATH; every compile run "
                                 "will fail and overlay execution will stay in the interpreter.",
                                 argv[0].c_str());
        std::printf("velmorath: overlay autocompile interpreter '%s' does not resolve on PATH \xE2\x80\x94 every "
                    "compile run will fail.\n",
                    argv[0].c_str());
        std::fflush(stdout);
    }
    for (const char *option : {"--recompiler", "--runtime-include"}) {
        const std::string value = option_value(c.argv, option);
        if (value.empty())
            continue;
        const fs::path resolved = (fs::path(value).is_absolute() || cwd.empty()) ? fs::path(value) : fs::path(cwd) / value;
        // The error_code overload reports a failed lookup as false instead of throwing, so an
        // unreadable path is treated like a missing one.
        std::error_code ec;
        if (fs::exists(resolved, ec))
            continue;
        autocompile_set_degraded("overlay autocompile cannot start: %s \"%s\" does not exist (resolved to \"%s\"). "
                                 "Every compile will fail and overlay execution will stay in the interpreter. Fix the "
                                 "path in [runtime] overlay_autocompile_cmd, or build the recompiler where it points.",
                                 option, value.c_str(), resolved.c_str());
        std::printf("velmorath: WARNING: overlay autocompile %s \"%s\" does not exist (resolved to \"%s\").\n"
                    "  Every overlay compile will fail and execution will stay in the interpreter.\n"
                    "  Query the debug server's autocompile_status (\"degraded_reason\") to see this without a "
                    "console.\n",
                    option, value.c_str(), resolved.c_str());
        std::fflush(stdout);
    }
}

void autocompile_set_cache_paths(const char *cache_root, const char *captures)
{
    c.cache_dir = cache_root ? std::string(cache_root).substr(0, 511) : std::string();
    c.captures = captures ? std::string(captures).substr(0, 511) : std::string();
}

int autocompile_configured() { return c.argv.empty() ? 0 : 1; }

// Also 1 for a finished run that autocompile_poll_main has not judged yet, so a new run cannot
// start over its results.
int autocompile_busy() { return c.state.load() != 0 ? 1 : 0; }

int autocompile_toolchain_available()
{
    // Searched once, on the first call; a later change of PATH is not noticed. It is enough that a
    // file of one of these names can be opened for reading, and it is not executed.
    static const int available = [] {
        const char *path = std::getenv("PATH");
        if (!path)
            return 0;
        const std::string list = path;
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos)
                end = list.size();
            const size_t n = end - start;
            if (n >= 1 && n <= 479) {
                for (const char *cc : {"gcc", "cc", "clang"}) {
                    const std::string p = list.substr(start, n) + "/" + cc;
                    if (FILE *f = std::fopen(p.c_str(), "rb")) {
                        std::fclose(f);
                        return 1;
                    }
                }
            }
            start = end + 1;
        }
        return 0;
    }();
    return available;
}

// Starts a run and returns 1, or returns 0 when unconfigured, busy, in back-off or unable to start
// threads. Main thread. The results arrive through autocompile_poll_main, which has to be called
// regularly.
int autocompile_request()
{
    if (c.argv.empty() || c.state.load() != 0)
        return 0;
    if (c.retry_not_before_ms && now_ms() < c.retry_not_before_ms)
        return 0;
    if (!publish_discard_all())
        return 0;
    {
        // Both stop flags must be cleared before the threads start, or prepare_main would leave at
        // once on values from the previous run.
        std::lock_guard<std::mutex> lock(c.out_lock);
        c.shard_ok = c.shard_fail = c.shard_skipped = 0;
        c.result_seen = false;
        c.drops = c.parse_fail = c.load_fail = 0;
        c.prepare_count = c.prepare_fail = c.prepare_retry = c.prepare_giveup = 0;
        c.prepare_total_us = c.prepare_max_us = c.prepare_last_us = 0;
        c.ready_highwater = 0;
        c.stop = false;
        c.input_done = false;
        c.out.clear();
        c.describe.clear();
    }
    c.exit_code.store(-1);
    c.cancel.store(false);
    // Stored before the threads exist: prepare_main may store 2 very soon, and a 1 written after
    // that would hide the end of the run for good.
    c.state.store(1);
    c.runs++;
    try {
        c.prepare = std::thread(prepare_main);
        c.watch = std::thread(watch_main);
    } catch (const std::system_error &) {
        {
            std::lock_guard<std::mutex> lock(c.out_lock);
            c.stop = true;
        }
        c.cancel.store(true);
        c.cv.notify_all();
        join_threads();
        c.state.store(0);
        note_failure();
        return 0;
    }
    return 1;
}

// The main thread's step: registers at most one shard per call, which bounds the work in one
// frame, and closes the run once everything is drained. The last shard and the verdict can fall in
// the same call.
void autocompile_poll_main()
{
    Item item;
    bool have = false;
    {
        std::lock_guard<std::mutex> lock(c.out_lock);
        if (!c.ready.empty()) {
            item = std::move(c.ready.front());
            c.ready.pop_front();
            // Raised in the same locked step that empties `ready`, so prepare_main does not start
            // the next load while the commit below runs unlocked.
            c.commit_active++;
            have = true;
        }
    }
    if (have) {
        const int32_t registered = overlay_loader_commit_published(item.prepared);
        {
            std::lock_guard<std::mutex> lock(c.out_lock);
            if (registered <= 0)
                c.load_fail++;
            if (c.commit_active > 0)
                c.commit_active--;
        }
        // prepare_main waits for commit_active to reach 0 before it takes the next path.
        c.cv.notify_all();
        c.rescans++;
    }
    if (c.state.load() != 2)
        return;
    {
        std::lock_guard<std::mutex> lock(c.out_lock);
        // State 2 says only that the prepare thread has finished; its last shard may still be in
        // `ready`. The verdict then waits for a later call.
        if (!c.raw.empty() || !c.ready.empty() || c.preparing || c.commit_active)
            return;
    }
    // Needed before the state goes back to 0: the next request assigns new threads to these
    // members, and assigning over a joinable std::thread ends the process.
    join_threads();
    bool failed;
    {
        std::lock_guard<std::mutex> lock(c.out_lock);
        if (!c.result_seen) {
            // Fallback for a result that take_line did not recognise, for instance one in the
            // error text, which goes to the tail without being parsed. The last occurrence counts,
            // cut at its line feed or at 255 characters.
            const size_t at = c.out.rfind("PSX_SHARD_RESULT");
            if (at != std::string::npos) {
                std::string line = c.out.substr(at, 255);
                line = line.substr(0, line.find('\n'));
                if (parse_result(line, c.shard_ok, c.shard_fail, c.shard_skipped))
                    c.result_seen = true;
            }
        }
        if (c.result_seen)
            c.shard_fail_total += c.shard_fail;
        // An exit code of 0 is not enough: the result line must have been seen, with no failed
        // shards, no unreadable lines and no shard that failed to load or register.
        failed = c.exit_code.load() != 0 || !c.result_seen || c.shard_fail != 0 || c.drops || c.load_fail ||
                 c.parse_fail;
    }
    c.state.store(0);
    overlay_loader_rescan();
    c.rescans++;
    if (failed) {
        note_failure();
    } else {
        c.consecutive = 0;
        c.retry_not_before_ms = 0;
    }
}

// Ends any run and leaves the state idle; harmless when nothing runs. Stop and cancel both have to
// be set before the join, since one ends the prepare thread and the other the child that the watch
// thread waits for. Main thread, without out_lock.
void autocompile_shutdown()
{
    {
        std::lock_guard<std::mutex> lock(c.out_lock);
        c.stop = true;
    }
    c.cancel.store(true);
    c.cv.notify_all();
    join_threads();
    {
        std::lock_guard<std::mutex> lock(c.out_lock);
        // Both threads are gone, so nothing is in flight. publish_discard_all refuses while either
        // count is non-zero, and the prepared shards would then not be released.
        c.commit_active = 0;
        c.preparing = 0;
    }
    publish_discard_all();
    c.state.store(0);
}

const char *autocompile_degraded_reason() { return c.degraded.empty() ? nullptr : c.degraded.c_str(); }

// The first reason is kept and later ones are ignored until autocompile_reset, so the root cause
// is not replaced by its consequences. Text beyond 599 characters is cut.
void autocompile_set_degraded(const char *format, ...)
{
    if (!c.degraded.empty())
        return;
    char buf[600];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    c.degraded = buf;
}

void json_escape_into(char *dst, size_t capacity, const char *src, size_t len)
{
    if (!dst || capacity == 0)
        return;
    size_t o = 0;
    // One step adds at most 6 characters. Starting below capacity - 8, it ends at capacity - 3 at
    // the latest, which leaves room for the terminator. A capacity of 8 or less gives an empty
    // string.
    const size_t limit = capacity > 8 ? capacity - 8 : 0;
    for (size_t i = 0; i < len && o < limit; ++i) {
        const unsigned char ch = static_cast<unsigned char>(src[i]);
        if (ch == '\t') {
            dst[o++] = '\\';
            dst[o++] = 't';
        } else if (ch == '\n') {
            dst[o++] = '\\';
            dst[o++] = 'n';
        } else if (ch == '\r') {
            continue;
        } else if (ch == '"' || ch == '\\') {
            dst[o++] = '\\';
            dst[o++] = char(ch);
        } else if (ch < 0x20 || ch >= 0x80) {
            o += size_t(std::snprintf(dst + o, capacity - o, "\\u%04x", ch));
        } else {
            dst[o++] = char(ch);
        }
    }
    dst[o] = '\0';
}

// Main thread, as it reads fields that have no lock. The run counters are copied together under
// out_lock, so they belong to one moment, and the text is formatted after the lock is released.
size_t autocompile_status_json(char *buf, size_t size)
{
    char reason[720];
    json_escape_into(reason, sizeof reason, c.degraded.data(), c.degraded.size());
    std::string tail;
    uint32_t ready = 0, highwater = 0, preparing = 0, count = 0, pfail = 0, pretry = 0, pgiveup = 0;
    uint64_t total = 0, max = 0, last = 0;
    uint32_t ok = 0, fail = 0, skipped = 0;
    int seen = 0;
    {
        std::lock_guard<std::mutex> lock(c.out_lock);
        tail = c.out.size() > 900 ? c.out.substr(c.out.size() - 900) : c.out;
        ready = uint32_t(c.ready.size());
        highwater = c.ready_highwater;
        preparing = c.preparing;
        count = c.prepare_count;
        pfail = c.prepare_fail;
        pretry = c.prepare_retry;
        pgiveup = c.prepare_giveup;
        total = c.prepare_total_us;
        max = c.prepare_max_us;
        last = c.prepare_last_us;
        ok = c.shard_ok;
        fail = c.shard_fail;
        skipped = c.shard_skipped;
        seen = c.result_seen ? 1 : 0;
    }
    // 900 bytes of tail fit when each needs at most two characters, 1,800 in all. Only many
    // six-character escapes can exceed the limit, and then the newest end of the text is what gets
    // cut.
    char out_tail[2048];
    json_escape_into(out_tail, sizeof out_tail, tail.data(), tail.size());
    const uint64_t now = now_ms();
    // Compared before subtracting, since the values are unsigned and an expired back-off would
    // otherwise wrap to a huge number.
    const unsigned long long retry = c.retry_not_before_ms > now ? c.retry_not_before_ms - now : 0;
    const int n = std::snprintf(
        buf, size,
        "{\"degraded\":%d,\"degraded_reason\":\"%s\",\"configured\":%d,\"state\":\"%s\",\"runs\":%u,\"fails\":%u,"
        "\"rescans\":%u,\"last_exit\":%d,\"consecutive_fails\":%u,\"retry_ms\":%llu,\"shard_ok\":%u,\"shard_fail\":%u,"
        "\"shard_skipped\":%u,\"shard_fail_total\":%u,\"shard_result_seen\":%d,\"publish_ready\":%u,"
        "\"publish_ready_highwater\":%u,\"publish_preparing\":%u,\"publish_prepare_count\":%u,"
        "\"publish_prepare_fail\":%u,\"publish_prepare_retry\":%u,\"publish_prepare_giveup\":%u,"
        "\"publish_prepare_total_us\":%llu,\"publish_prepare_max_us\":%llu,\"publish_prepare_last_us\":%llu,"
        "\"output_tail\":\"%s\"}",
        c.degraded.empty() ? 0 : 1, reason, autocompile_configured(), state_name(c.state.load()), c.runs, c.fails,
        c.rescans, c.exit_code.load(), c.consecutive, retry, ok, fail, skipped, c.shard_fail_total, seen, ready,
        highwater, preparing, count, pfail, pretry, pgiveup, static_cast<unsigned long long>(total),
        static_cast<unsigned long long>(max), static_cast<unsigned long long>(last), out_tail);
    // The length the full text needs, as snprintf reports it. A value of `size` or more means the
    // text in buf was cut.
    return n < 0 ? 0 : size_t(n);
}

// Null brings back the steady clock. autocompile_reset does not do this, so a test has to remove
// its clock itself.
void autocompile_set_clock_for_test(uint64_t (*now_ms)()) { s_clock.store(now_ms, std::memory_order_release); }

void autocompile_reset()
{
    // First, because the threads read the configuration that is cleared below. It also releases
    // out_lock before returning, which the lock further down depends on.
    autocompile_shutdown();
    c.argv.clear();
    c.cwd.clear();
    c.timeout_ms = 10 * 60 * 1000;
    c.cache_dir.clear();
    c.captures.clear();
    c.degraded.clear();
    c.runs = c.fails = c.consecutive = c.rescans = c.shard_fail_total = 0;
    c.reported_broken = false;
    c.retry_not_before_ms = 0;
    c.exit_code.store(-1);
    std::lock_guard<std::mutex> lock(c.out_lock);
    c.out.clear();
    c.shard_ok = c.shard_fail = c.shard_skipped = 0;
    c.result_seen = false;
    c.drops = c.parse_fail = c.load_fail = 0;
    c.stop = false;
    c.input_done = false;
}
