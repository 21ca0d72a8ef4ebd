// launch_notices: SDL's simple message box, and a file dialog from a desktop tool because SDL2
// has none. Children are started with posix_spawn and an argument vector (never a shell), stdin
// from /dev/null, in their own process group.
#include "app/launch_notices.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL2/SDL.h>

#include "app/startup_state.h"
#include "platform/host_paths.h"

extern char **environ;

namespace fs = std::filesystem;

static bool has_display()
{
    const char *x = std::getenv("DISPLAY");
    const char *w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

void launcher_notice(const std::string &title, const std::string &message, NoticeKind kind)
{
    std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
    std::fflush(stderr);
    if (g_headless || g_hidden_window)
        return;
    const Uint32 flags = kind == NoticeKind::information ? SDL_MESSAGEBOX_INFORMATION : SDL_MESSAGEBOX_WARNING;
    // Without a display this fails at once; the stderr line above has already told the player.
    // With one, a box that could not be shown is said, so a missing notice can be traced.
    if (SDL_ShowSimpleMessageBox(flags, title.c_str(), message.c_str(), nullptr) != 0 && has_display())
        std::fprintf(stderr, "velmorath: message box \"%s\" not shown: %s\n", title.c_str(), SDL_GetError());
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
