// launch_notices: SDL's simple message box, shown by a child process of this program, and a file
// dialog from a desktop tool because SDL2 has none. Children are started with posix_spawn and an
// argument vector (never a shell), stdin from /dev/null, in their own process group.
#include "app/launch_notices.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL2/SDL.h>

#include "app/startup_state.h"
#include "debug/crash_trace.h"
#include "platform/host_paths.h"

extern char **environ;

namespace fs = std::filesystem;

static bool has_display()
{
    const char *x = std::getenv("DISPLAY");
    const char *w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

static constexpr const char *kNoticeBoxWord = "--notice-box";

// The running program answers kNoticeBoxWord (SDL_main says so); other programs that use the
// notices show the box themselves.
static bool s_box_program = false;

static Uint32 box_flags(NoticeKind kind)
{
    return kind == NoticeKind::information ? SDL_MESSAGEBOX_INFORMATION : SDL_MESSAGEBOX_WARNING;
}

static void show_box_here(Uint32 flags, const std::string &title, const std::string &message)
{
    // A box that could not be shown is said, so a missing notice can be traced.
    if (SDL_ShowSimpleMessageBox(flags, title.c_str(), message.c_str(), nullptr) != 0)
        std::fprintf(stderr, "velmorath: message box \"%s\" not shown: %s\n", title.c_str(), SDL_GetError());
}

// Shows the box in a child process of this program (launcher_notice_box_main) and waits for the
// player to close it. SDL's X11 box is itself a forked process that its caller waits for without
// ever giving up: shown from this process, a SIGTERM would wait for the player, and a killed
// program would leave its box on the screen. The child ends its box when this process ends; here
// a SIGINT, SIGTERM or SIGHUP ends the box and then takes the run's normal exit road with
// ended_status (a start that failed keeps its failure status). False when no child could be started
// (the caller shows the box itself).
static bool show_box_in_child(NoticeKind kind, const std::string &title, const std::string &message,
                              int ended_status)
{
    std::vector<std::string> args = {"velmorath", kNoticeBoxWord, std::to_string(::getpid()),
                                     kind == NoticeKind::information ? "information" : "warning", title, message};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own group, so that the box's process (SDL's fork) goes with it when it is ended.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return false;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            break;
        if (psx_crash_trace_soft_signal_pending()) {
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            psx_crash_trace_soft_exit_check(ended_status);
            return true;
        }
        ::usleep(20000);
    }
    // 127: the program could not be started again (exec failed); the box is shown here instead.
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

// Byte offsets of the code points of line, and its size at the end.
static std::vector<size_t> code_point_starts(const std::string &line)
{
    std::vector<size_t> at;
    for (size_t i = 0; i < line.size(); ++i)
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80)
            at.push_back(i);
    at.push_back(line.size());
    return at;
}

// One line of a box's text broken into lines of at most columns code points.
static void wrap_line(std::string line, size_t columns, std::string &out)
{
    for (;;) {
        const std::vector<size_t> at = code_point_starts(line);
        const size_t count = at.size() - 1;
        if (count <= columns) {
            out += line;
            return;
        }
        // A space at index columns still leaves columns code points before it.
        size_t cut = 0, skip = 0;
        for (size_t i = columns; i > 0; --i) {
            if (line[at[i]] == ' ') {
                cut = at[i];
                skip = 1;
                break;
            }
        }
        if (cut == 0) {
            for (size_t i = columns - 1; i > 0; --i) {
                if (line[at[i]] == '/') {
                    cut = at[i + 1];
                    break;
                }
            }
        }
        if (cut == 0)
            cut = at[columns];
        size_t end = cut;
        while (skip && end > 0 && line[end - 1] == ' ')
            --end;
        out += line.substr(0, end);
        out += '\n';
        line.erase(0, cut + skip);
    }
}

std::string launcher_box_text(const std::string &message, size_t columns)
{
    if (columns == 0)
        return message;
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t nl = message.find('\n', start);
        wrap_line(message.substr(start, nl == std::string::npos ? std::string::npos : nl - start), columns, out);
        if (nl == std::string::npos)
            return out;
        out += '\n';
        start = nl + 1;
    }
}

// The box of a notice; status is what a SIGINT, SIGTERM or SIGHUP during it ends the run with.
static void show_box(const std::string &title, const std::string &message, NoticeKind kind, int status)
{
    // Without a display no box can be shown; the stderr line has already told the player.
    if (g_headless || g_hidden_window || !has_display())
        return;
    // SDL's box is as wide as its longest line: an unbroken paragraph would reach past the screen.
    const std::string text = launcher_box_text(message);
    if (!s_box_program || !show_box_in_child(kind, title, text, status))
        show_box_here(box_flags(kind), title, text);
}

void launcher_notice(const std::string &title, const std::string &message, NoticeKind kind)
{
    std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
    std::fflush(stderr);
    show_box(title, message, kind, 0);
}

void launcher_failure(const std::string &title, const std::string &message, int status)
{
    std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
    std::fflush(stderr);
    show_box(title, message, NoticeKind::warning, status);
}

void launcher_failure_box(const std::string &title, const std::string &message, int status)
{
    show_box(title, message, NoticeKind::warning, status);
}

bool launcher_notice_box_requested(int argc, char **argv)
{
    s_box_program = true;
    return argc >= 2 && std::strcmp(argv[1], kNoticeBoxWord) == 0;
}

// The box process's end: its whole group (itself and SDL's box process) goes at once.
static void end_box_group(int) { ::kill(0, SIGKILL); }

int launcher_notice_box_main(int argc, char **argv)
{
    if (argc != 6)
        return 2;
    struct sigaction end{};
    end.sa_handler = end_box_group;
    sigemptyset(&end.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &end, nullptr);
    // The box goes when the program that asked for it goes, however it ended.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != static_cast<pid_t>(std::strtol(argv[2], nullptr, 10)))
        return 1;
    const NoticeKind kind = std::strcmp(argv[3], "information") == 0 ? NoticeKind::information : NoticeKind::warning;
    show_box_here(box_flags(kind), argv[4], argv[5]);
    return 0;
}

void launcher_warning(const std::string &title, const std::string &message)
{
    launcher_notice(title, message, NoticeKind::warning);
}

// The executable file called name in a folder of $PATH; empty when none.
static std::string find_on_path(const char *name)
{
    const char *path = std::getenv("PATH");
    if (!path || !*path)
        return {};
    std::string all(path);
    size_t start = 0;
    while (start <= all.size()) {
        const size_t end = all.find(':', start);
        const std::string dir = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            const fs::path candidate = fs::path(dir) / name;
            if (host_is_regular(candidate) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate.string();
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

static std::string patterns_with_spaces(const char *pattern)
{
    std::string s(pattern);
    for (char &c : s)
        if (c == ';')
            c = ' ';
    return s;
}

// Runs args[0] with its stdout captured; true with the trimmed output when it exits 0 and
// printed something.
static bool run_dialog(const std::vector<std::string> &args, std::string &chosen)
{
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        return false;
    }
    // A path is short; anything beyond 64 KiB is not a path the dialog chose.
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (out.size() < 65536)
            out.append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    if (out.empty() || out.size() >= 65536)
        return false;
    chosen = out;
    return true;
}

bool pick_runtime_file(const std::string &title, const std::vector<FileFilter> &filter, fs::path &out,
                       const char *option)
{
    std::string zenity, kdialog;
    if (!g_headless && !g_hidden_window && has_display()) {
        zenity = find_on_path("zenity");
        if (zenity.empty())
            kdialog = find_on_path("kdialog");
    }
    if (zenity.empty() && kdialog.empty()) {
        std::fprintf(stderr,
                     "velmorath: headless \xE2\x80\x94 cannot prompt for '%s'.\n"
                     "  Supply it on the command line:  %s <path>   (or set it in game.toml).\n",
                     title.c_str(), option);
        std::fflush(stderr);
        return false;
    }
    std::vector<std::string> args;
    if (!zenity.empty()) {
        args = {zenity, "--file-selection", "--title=" + title};
        for (const FileFilter &f : filter)
            args.push_back(std::string("--file-filter=") + f.description + " | " + patterns_with_spaces(f.pattern));
    } else {
        std::string types;
        for (const FileFilter &f : filter) {
            if (!types.empty())
                types += "\n";
            types += patterns_with_spaces(f.pattern) + "|" + f.description;
        }
        args = {kdialog, "--title", title, "--getopenfilename", ".", types};
    }
    std::string chosen;
    if (!run_dialog(args, chosen))
        return false;
    out = fs::path(chosen);
    return true;
}

// A ';'-separated extension list as the tools' glob list ("mcd;mcr" -> "*.mcd *.mcr").
static std::string extension_globs(const char *patterns)
{
    std::string out, item;
    for (const char *p = patterns ? patterns : "";; ++p) {
        if (*p == ';' || *p == 0) {
            if (!item.empty())
                out += (out.empty() ? "" : " ") + (item == "*" ? item : "*." + item);
            item.clear();
            if (*p == 0)
                break;
        } else {
            item += *p;
        }
    }
    return out;
}

int launcher_file_dialog_start(const UiFileDialog *dialog, void (*done)(void *user, const char *path), void *user)
{
    if (!dialog || !done || g_headless || g_hidden_window || !has_display())
        return 0;
    const std::string zenity = find_on_path("zenity");
    const std::string kdialog = zenity.empty() ? find_on_path("kdialog") : std::string();
    if (zenity.empty() && kdialog.empty())
        return 0;
    const std::string title = dialog->save ? "Save memory card" : "Open save or memory card";
    const std::string name = dialog->default_name ? dialog->default_name : "";
    std::vector<std::string> args;
    if (!zenity.empty()) {
        args = {zenity, "--file-selection", "--title=" + title};
        if (dialog->save) {
            args.push_back("--save");
            args.push_back("--confirm-overwrite");
            if (!name.empty())
                args.push_back("--filename=" + name);
        }
        for (int i = 0; i < dialog->filter_count; ++i)
            args.push_back(std::string("--file-filter=") + dialog->filters[i].name + " | " +
                           extension_globs(dialog->filters[i].patterns));
    } else {
        std::string types;
        for (int i = 0; i < dialog->filter_count; ++i)
            types += (types.empty() ? "" : "\n") + extension_globs(dialog->filters[i].patterns) + "|" +
                     dialog->filters[i].name;
        args = {kdialog, "--title", title, dialog->save ? "--getsavefilename" : "--getopenfilename",
                name.empty() ? "." : name, types};
    }
    std::thread([args, done, user] {
        std::string chosen;
        const bool ok = run_dialog(args, chosen);
        done(user, ok ? chosen.c_str() : nullptr);
    }).detach();
    return 1;
}
