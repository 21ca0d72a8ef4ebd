// process: posix_spawn (or fork and execve, for a child that must die with its caller) with an
// explicit argv and envp, a process group per child, and a poll loop that collects both output
// streams until the child ends, the time-out passes or the caller cancels.
#include "platform/process.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A line longer than this is handed on in pieces, so a child without line feeds cannot make the
// caller hold unbounded text.
constexpr size_t kMaxLine = 64 * 1024;
// After the child ended and its group was killed, output still buffered in the pipes is read for
// at most this long (a member that left the group could hold them open).
constexpr int kDrainMs = 2000;

// The clock a time-out is measured on: null for the monotonic one, else a test's.
std::atomic<int64_t (*)()> s_clock{nullptr};

int64_t timeout_clock_ms()
{
    if (int64_t (*now)() = s_clock.load(std::memory_order_acquire))
        return now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Stream {
    int fd = -1;
    std::string *keep = nullptr;
    size_t max = 0;
    bool lines = false;
    std::string pending; // stdout text after the last line feed
    bool *unterminated = nullptr; // set when the stream ended with text after its last line feed
    bool last_was_newline = true;
};

std::vector<char *> pointer_list(const std::vector<std::string> &strings)
{
    std::vector<char *> list;
    list.reserve(strings.size() + 1);
    for (const std::string &s : strings)
        list.push_back(const_cast<char *>(s.c_str()));
    list.push_back(nullptr);
    return list;
}

void emit_lines(Stream &s, const HostProcessSpec &spec, bool at_end)
{
    if (!s.lines || !spec.on_line)
        return;
    size_t start = 0;
    for (;;) {
        const size_t nl = s.pending.find('\n', start);
        if (nl == std::string::npos)
            break;
        spec.on_line(spec.user, s.pending.substr(start, nl - start));
        start = nl + 1;
    }
    s.pending.erase(0, start);
    if (s.pending.size() >= kMaxLine || (at_end && !s.pending.empty())) {
        spec.on_line(spec.user, s.pending);
        s.pending.clear();
    }
}

// Reads what is there; false at end of stream (or a read error), when the descriptor is closed.
bool read_some(Stream &s, const HostProcessSpec &spec)
{
    char buf[8192];
    const ssize_t n = read(s.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0) {
        close(s.fd);
        s.fd = -1;
        if (s.unterminated && !s.last_was_newline)
            *s.unterminated = true;
        emit_lines(s, spec, true);
        return false;
    }
    const size_t got = size_t(n);
    s.last_was_newline = buf[got - 1] == '\n';
    if (s.keep->size() < s.max)
        s.keep->append(buf, std::min(got, s.max - s.keep->size()));
    if (s.lines && spec.on_line) {
        s.pending.append(buf, got);
        emit_lines(s, spec, false);
    }
    return true;
}

// Waits up to ms for output and reads it; returns at once when both streams are closed.
void pump(Stream *streams, const HostProcessSpec &spec, int ms)
{
    pollfd fds[2];
    int idx[2];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
        if (streams[i].fd < 0)
            continue;
        fds[n] = {streams[i].fd, POLLIN, 0};
        idx[n++] = i;
    }
    if (n == 0)
        return;
    if (poll(fds, nfds_t(n), ms) <= 0)
        return;
    for (int k = 0; k < n; ++k)
        if (fds[k].revents & (POLLIN | POLLHUP | POLLERR))
            read_some(streams[idx[k]], spec);
}

// True once the child has ended; it stays a zombie (not reaped), so its pid, which is also its
// group's id, cannot be reused while the group is killed.
bool child_ended(pid_t pid)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return info.si_pid == pid;
}

// The signals a runtime tends to ignore or catch, which a child starts with at their default.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2};

// posix_spawn: own group (so a time-out can end everything the child started), an empty signal
// mask and the default action for kDefaultSignals. 0 or the error number.
int spawn_child(const HostProcessSpec &spec, const std::vector<char *> &argv, const std::vector<char *> &envp,
                int out_fd, int err_fd, pid_t &pid)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    if (!spec.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : kDefaultSignals)
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&pid, spec.argv[0].c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc;
}

// The same set-up by fork and execve, with the parent-death signal that posix_spawn cannot ask for.
// Between the two the child makes system calls only. 0 or the error number (of the exec too, sent
// back through a close-on-exec pipe).
int fork_child(const HostProcessSpec &spec, const std::vector<char *> &argv, const std::vector<char *> &envp,
               int out_fd, int err_fd, pid_t &pid)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno;
    const pid_t parent = getpid();
    const char *program = spec.argv[0].c_str();
    const char *cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
    sigset_t none;
    sigemptyset(&none);
    pid = fork();
    if (pid < 0) {
        const int e = errno;
        close(report[0]);
        close(report[1]);
        return e;
    }
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) // the caller died before the signal was armed
            _exit(127);
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        for (int sig : kDefaultSignals)
            sigaction(sig, &dfl, nullptr);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = open("/dev/null", O_RDONLY);
        int e = 0;
        if (in < 0 || dup2(in, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 || (cwd && chdir(cwd) != 0))
            e = errno;
        if (e == 0) {
            execve(program, argv.data(), envp.data());
            e = errno;
        }
        while (write(report[1], &e, sizeof e) < 0 && errno == EINTR) {
        }
        _exit(127);
    }
    // Either side may set the group first; a kill of the group must find it as soon as fork returns.
    setpgid(pid, pid);
    close(report[1]);
    int e = 0;
    ssize_t n;
    while ((n = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n == ssize_t(sizeof e)) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return e != 0 ? e : ENOEXEC;
    }
    return 0;
}

} // namespace

bool host_process_run(const HostProcessSpec &spec, HostProcessResult &result, std::string &err)
{
    result = HostProcessResult();
    if (spec.argv.empty() || spec.argv[0].empty()) {
        err = "(no program): nothing to run";
        return false;
    }
    const std::string &program = spec.argv[0];
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        err = program + ": " + std::strerror(errno);
        return false;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        err = program + ": " + std::strerror(errno);
        close(out_pipe[0]);
        close(out_pipe[1]);
        return false;
    }

    const std::vector<char *> argv = pointer_list(spec.argv);
    const std::vector<char *> envp = pointer_list(spec.env);
    pid_t pid = 0;
    const int rc = spec.end_with_caller ? fork_child(spec, argv, envp, out_pipe[1], err_pipe[1], pid)
                                        : spawn_child(spec, argv, envp, out_pipe[1], err_pipe[1], pid);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        err = program + ": " + std::strerror(rc);
        return false;
    }

    Stream streams[2];
    streams[0].fd = out_pipe[0];
    streams[0].keep = &result.out;
    streams[0].max = spec.max_output;
    streams[0].lines = true;
    streams[0].unterminated = &result.out_unterminated;
    streams[1].fd = err_pipe[0];
    streams[1].keep = &result.err;
    streams[1].max = spec.max_output;

    using Clock = std::chrono::steady_clock;
    const int64_t start = timeout_clock_ms();
    for (;;) {
        int wait_ms = 50;
        if (spec.timeout_ms > 0) {
            const int64_t spent = timeout_clock_ms() - start;
            if (spent >= spec.timeout_ms) {
                result.timed_out = true;
                break;
            }
            wait_ms = int(std::min<int64_t>(wait_ms, spec.timeout_ms - spent));
        }
        if (spec.cancel && spec.cancel->load()) {
            result.cancelled = true;
            break;
        }
        if (streams[0].fd < 0 && streams[1].fd < 0) {
            // Both streams closed: wait for the exit itself without spinning.
            if (child_ended(pid))
                break;
            poll(nullptr, 0, wait_ms);
            continue;
        }
        pump(streams, spec, wait_ms);
        if (child_ended(pid))
            break;
    }

    // Whatever ended the wait, nothing of the group may outlive the call. ESRCH (nobody left) is fine.
    kill(-pid, SIGKILL);
    const auto drain_start = Clock::now();
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - drain_start).count();
        if (spent >= kDrainMs)
            break;
        pump(streams, spec, int(kDrainMs - spent));
    }
    for (Stream &s : streams) {
        if (s.fd >= 0) {
            close(s.fd);
            s.fd = -1;
            emit_lines(s, spec, true);
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    // A run that was ended by us reports the kill, not a clean exit it never reached.
    if (result.timed_out || result.cancelled)
        result.exit_code = -1;
    return true;
}

void host_process_set_clock_for_test(int64_t (*now_ms)()) { s_clock.store(now_ms, std::memory_order_release); }

std::string host_process_describe(const HostProcessResult &result)
{
    if (result.timed_out)
        return "timed out";
    if (result.cancelled)
        return "cancelled";
    if (result.signal != 0)
        return "signal " + std::to_string(result.signal);
    return "exit " + std::to_string(result.exit_code);
}
