// app_test_support: per-test scratch folders, small files, and running a program (the real
// velmorath, copied beside its fixture files) with a chosen environment, its output captured and
// a time-out so a test can never hang on it.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/runtime/config/scratch_util.h"

namespace apptest {

using cfgtest::read_file;
using cfgtest::scratch_dir;

// Writes text to path, creating its folders first.
inline void write_file(const std::filesystem::path &path, const std::string &text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Puts the program at dir/name: a hard link (the run then sees dir as its own folder), or a copy
// where links are not possible.
inline std::filesystem::path install_program(const std::filesystem::path &program, const std::filesystem::path &dir,
                                             const std::string &name = "velmorath")
{
    std::filesystem::create_directories(dir);
    const std::filesystem::path target = dir / name;
    std::error_code ec;
    std::filesystem::remove(target, ec);
    std::filesystem::create_hard_link(program, target, ec);
    if (ec)
        std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

// Puts a BIOS image where the program looks for its bundled one: bios/openbios.bin beside it in dir.
inline void install_bios(const std::filesystem::path &image, const std::filesystem::path &dir)
{
    std::filesystem::create_directories(dir / "bios");
    std::filesystem::copy_file(image, dir / "bios" / "openbios.bin");
}

struct RunResult {
    int exit_code = -1; // -1: killed by a signal or by the time-out
    std::string out;
    std::string err;
    bool timed_out = false;
};

// The null-terminated pointer list posix_spawn takes, over strings the caller keeps alive.
inline std::vector<char *> spawn_list(std::vector<std::string> &strings)
{
    std::vector<char *> list;
    for (std::string &s : strings)
        list.push_back(s.data());
    list.push_back(nullptr);
    return list;
}

// posix_spawn's attributes for a program a test starts: a process group of its own, so that the test
// can end it together with everything it started (SDL's message box, for one, is a forked process
// that outlives a program killed alone, and would stay on the display).
struct OwnGroup {
    posix_spawnattr_t attr;
    OwnGroup()
    {
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    ~OwnGroup() { posix_spawnattr_destroy(&attr); }
};

// Whether the program pid (spawned with OwnGroup) has ended; when it has, what is left of its group is
// killed and it is reaped (status set). The group goes before the program is reaped: while the ended
// program is not reaped, its number cannot have been given to another process or group.
inline bool ended_and_reaped(pid_t pid, int &status, bool wait)
{
    siginfo_t info{};
    for (;;) {
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (wait ? 0 : WNOHANG)) == 0)
            break;
        if (errno != EINTR)
            return true; // not our child (already reaped)
    }
    if (info.si_pid != pid)
        return false;
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// Runs program with args in cwd. The environment holds only PATH, HOME and env (no DISPLAY, so no
// dialog or message box can appear). The child's whole group is killed after timeout_s seconds, and
// whatever of it outlives the child when it ends.
inline RunResult run_program(const std::filesystem::path &program, const std::vector<std::string> &args,
                             const std::filesystem::path &cwd, const std::map<std::string, std::string> &env = {},
                             int timeout_s = 20)
{
    RunResult r;
    std::vector<std::string> argv_s = {program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::map<std::string, std::string> all = {{"PATH", "/usr/bin:/bin"}, {"HOME", cwd.string()}};
    for (const auto &[k, v] : env)
        all[k] = v;
    std::vector<std::string> env_s;
    for (const auto &[k, v] : all)
        env_s.push_back(k + "=" + v);
    std::vector<char *> argv = spawn_list(argv_s), envp = spawn_list(env_s);

    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = 0;
    const OwnGroup group;
    const int rc = posix_spawn(&pid, argv[0], &fa, &group.attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(-pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    int status = 0;
    ended_and_reaped(pid, status, true);
    r.exit_code = (!r.timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return r;
}

// A DISPLAY value that names no X server, however many run on this machine: a socket path in the
// test's own folder that nothing creates (an X client takes a name that is a path as that socket,
// and finds none). A display number, even one without a server now, may get one at any moment.
inline std::string display_without_server(const std::filesystem::path &dir)
{
    return (dir / "no-x-server").string();
}

// A program left running while the test watches what it does: standard output and error go to
// out.txt and err.txt in its folder (the environment as run_program's). stop() ends it with the
// signal (SIGKILL 180 s later if it is still there) and returns its exit status, -1 when a signal
// ended it; the destructor kills a program the test left running. The program has a group of its
// own (OwnGroup), which goes with it.
struct Started {
    pid_t pid = -1;
    int status = 0;
    std::filesystem::path dir;

    bool start(const std::filesystem::path &program, const std::vector<std::string> &args,
               const std::filesystem::path &cwd, const std::map<std::string, std::string> &env = {})
    {
        dir = cwd;
        std::vector<std::string> argv_s = {program.string()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::map<std::string, std::string> all = {{"PATH", "/usr/bin:/bin"}, {"HOME", cwd.string()}};
        for (const auto &[k, v] : env)
            all[k] = v;
        std::vector<std::string> env_s;
        for (const auto &[k, v] : all)
            env_s.push_back(k + "=" + v);
        std::vector<char *> argv = spawn_list(argv_s), envp = spawn_list(env_s);
        const std::string out = (cwd / "out.txt").string(), err = (cwd / "err.txt").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        const OwnGroup group;
        const int rc = posix_spawn(&pid, argv[0], &fa, &group.attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            pid = -1;
        return rc == 0;
    }

    // Whether it still runs; reaps it (and ends what is left of its group) when it ended.
    bool running()
    {
        if (pid <= 0)
            return false;
        if (!ended_and_reaped(pid, status, false))
            return true;
        pid = -1;
        return false;
    }

    // The signal goes to the program alone (it may end its own children on its way out); its group
    // goes with it once it ended.
    int stop(int sig = SIGTERM)
    {
        if (running()) {
            kill(pid, sig);
            // Only for a run that never ends: one that ends in order is not reaped before the kernel
            // has freed its memory, which took up to 12 s beside busy loops on two cores.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
            while (running()) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(-pid, SIGKILL);
                    ended_and_reaped(pid, status, true);
                    break;
                }
                usleep(20000);
            }
            pid = -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string out() const { return cfgtest::read_file(dir / "out.txt"); }
    std::string err() const { return cfgtest::read_file(dir / "err.txt"); }

    ~Started() { stop(SIGKILL); }
};

// Asks cond every 50 ms until it holds (true) or timeout_s seconds passed (false).
template <class Cond> bool wait_for(Cond cond, int timeout_s)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        usleep(50000);
    }
    return true;
}

inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline bool has_line(const std::string &text, const std::string &line)
{
    for (const std::string &l : lines_of(text))
        if (l == line)
            return true;
    return false;
}

#ifdef VM_APP_FIXTURE_DIR
// The fixture folder the app_fixtures step fills (for the start-up tests, which define it).
inline const std::filesystem::path kFixtures = VM_APP_FIXTURE_DIR;
#endif

// The [game] and [recompiler] tables a game.toml needs; id SLUS-12345 is the fixture disc's serial.
inline std::string game_toml_head(const std::string &name)
{
    return "[game]\nname = \"" + name + "\"\nid = \"SLUS-12345\"\nexe = \"MAIN.EXE\"\nload_address = \"80010000\"\n"
           "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\n\n[recompiler]\n"
           "seeds = \"seeds.txt\"\n";
}

} // namespace apptest
