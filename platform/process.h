// process: running an outside program as a child (compilers, build scripts, decoders). The child gets
// exactly the argument vector and environment given (never a shell, never a PATH search), its own
// process group, /dev/null as standard input, and is killed with its whole group at a time-out or
// when the caller cancels (and, when asked, when the caller dies). No state but a test's clock; any
// thread (one call waits for its own child).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Called with each line the child writes to standard output (without its line feed; a last line
// without one is passed at the end too), on the thread that runs the child.
typedef void (*HostProcessLineFn)(void *user, const std::string &line);

struct HostProcessSpec {
    std::vector<std::string> argv;         // argv[0] is the program's path, run as given
    std::vector<std::string> env;          // "NAME=value" entries: the child's whole environment
    std::filesystem::path cwd;             // the child's working folder; empty = the caller's
    int timeout_ms = 0;                    // > 0: the group is killed when the child runs longer
    const std::atomic<bool> *cancel = nullptr; // when it turns true the group is killed
    HostProcessLineFn on_line = nullptr;   // optional
    void *user = nullptr;
    size_t max_output = 1u << 20;          // bytes of each stream kept in the result; the rest is read and dropped
    // The kernel kills the child (SIGKILL) when the calling thread ends, however it ends, a kill -9 of
    // the process included; without it the child of a killed caller runs on in its own group. Only
    // the child itself: what it starts in turn is not covered.
    bool end_with_caller = false;
};

struct HostProcessResult {
    int exit_code = -1;   // the child's exit status; -1 when it ended by a signal
    int signal = 0;       // the signal that ended it, 0 when it exited
    bool timed_out = false;
    bool cancelled = false;
    bool out_unterminated = false; // standard output ended with text after its last line feed
    std::string out;      // standard output, at most max_output bytes
    std::string err;      // standard error, at most max_output bytes
};

// Runs the child to its end. False with err ("<program>: <reason>") when it could not be started
// (no argv, a program that does not exist or cannot be executed, no pipes or process); true once it
// ran, whatever its exit: the result tells how it ended. Members of the child's group still running
// after it ended are killed too, so nothing it started outlives the call.
bool host_process_run(const HostProcessSpec &spec, HostProcessResult &result, std::string &err);

// "exit 3", "signal 9", "timed out", "cancelled": how a run ended, for messages.
std::string host_process_describe(const HostProcessResult &result);

// Measures every run's time-out on now_ms (milliseconds) instead of the monotonic clock, so a test
// decides when a time-out has passed; null restores the monotonic clock. The wait for output still
// wakes at least every 50 ms to read it.
void host_process_set_clock_for_test(int64_t (*now_ms)());
