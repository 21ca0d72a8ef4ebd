// host_hooks: the hook state is plain values set on the main thread, except the overlay draw
// registration, which is swapped atomically and guarded by an in-flight count (see below).
#include "host/host_hooks.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kPauseDepthMax = 8;
constexpr int kFlushHooksMax = 8;

struct OverlayDraw {
    void (*cb)(int, int, void *);
    void *user;
};

struct HostHooks {
    const char *pause_reasons[kPauseDepthMax]; // stacked reasons, oldest first
    int pause_depth;                           // 0 = not paused by the host
    int (*refuse_probe)(const char *);         // refuses a pause when non-zero
    int (*input_sink)(const SDL_Event *, void *);
    void *input_context;
    int ui_capture;                            // 0 or 1
    const PsxMenuProvider *provider;
    const PsxMenuDiscOps *disc_ops;
    void (*flush_hooks[kFlushHooksMax])(void); // run before a relaunch
    int flush_hook_count;
    void (*quit_handler)(const char *origin, int status);
    const char *quit_origin; // the last quit request, null when none
    int quit_status;
};

HostHooks s_hooks;

// The draw registration: the record pointer is exchanged, the count rises before a draw loads it.
std::atomic<OverlayDraw *> s_draw{nullptr};
std::atomic<int> s_draws_in_flight{0};
thread_local bool t_in_draw = false;

} // namespace

extern "C" {

int psx_host_pause_push(const char *reason)
{
    if (s_hooks.refuse_probe && s_hooks.refuse_probe(reason))
        return 0;
    if (s_hooks.pause_depth >= kPauseDepthMax)
        return 0;
    s_hooks.pause_reasons[s_hooks.pause_depth++] = reason ? reason : "host";
    return 1;
}

void psx_host_pause_pop(void)
{
    if (s_hooks.pause_depth > 0)
        --s_hooks.pause_depth;
}

int psx_host_pause_depth(void)
{
    return s_hooks.pause_depth;
}

const char *psx_host_pause_reason(void)
{
    return s_hooks.pause_depth > 0 ? s_hooks.pause_reasons[s_hooks.pause_depth - 1] : nullptr;
}

void psx_host_pause_set_refuse_probe(int (*probe)(const char *reason))
{
    s_hooks.refuse_probe = probe;
}

void psx_host_overlay_set_draw_cb(void (*cb)(int, int, void *), void *user)
{
    OverlayDraw *fresh = nullptr;
    if (cb) {
        fresh = new (std::nothrow) OverlayDraw{cb, user};
        if (!fresh)
            return;
    }
    OverlayDraw *old = s_draw.exchange(fresh);
    // A callback that re-registers from inside a draw must not wait for itself; its old record
    // is then kept rather than freed under its own feet.
    if (t_in_draw)
        return;
    // A draw raises the count before it loads the pointer, so once the count reads 0 after the
    // exchange no draw can still hold the old record.
    while (s_draws_in_flight.load() != 0)
        std::this_thread::yield();
    delete old;
}

int psx_host_overlay_has_draw(void)
{
    return s_draw.load() != nullptr ? 1 : 0;
}

void psx_host_overlay_draw(int width, int height)
{
    if (width < 1 || height < 1)
        return;
    s_draws_in_flight.fetch_add(1);
    OverlayDraw *d = s_draw.load();
    if (d && d->cb) {
        t_in_draw = true;
        d->cb(width, height, d->user);
        t_in_draw = false;
    }
    s_draws_in_flight.fetch_sub(1);
}

void psx_host_set_input_sink(int (*sink)(const SDL_Event *, void *), void *context)
{
    s_hooks.input_sink = sink;
    s_hooks.input_context = context;
}

int psx_host_input_sink_dispatch(const SDL_Event *event)
{
    if (!s_hooks.input_sink || !event)
        return 0;
    return s_hooks.input_sink(event, s_hooks.input_context) != 0 ? 1 : 0;
}

void psx_host_set_ui_capture(int on)
{
    s_hooks.ui_capture = on != 0 ? 1 : 0;
}

int psx_host_ui_capture_active(void)
{
    return s_hooks.ui_capture;
}

// Appends c at position *len when it fits, like a bounded formatted print; always counts it.
static void put_char(char *dst, size_t cap, size_t *len, char c)
{
    if (dst && *len + 1 < cap)
        dst[*len] = c;
    ++*len;
}

static void put_backslashes(char *dst, size_t cap, size_t *len, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        put_char(dst, cap, len, '\\');
}

size_t psx_win_cmdline_quote(const char *arg, char *dst, size_t cap)
{
    const char *s = arg ? arg : "";
    size_t len = 0;
    const bool plain = *s != '\0' && std::strpbrk(s, " \t\n\v\"") == nullptr;
    if (plain) {
        for (const char *p = s; *p; ++p)
            put_char(dst, cap, &len, *p);
    } else {
        put_char(dst, cap, &len, '"');
        const char *p = s;
        while (*p) {
            size_t slashes = 0;
            while (*p == '\\') {
                ++slashes;
                ++p;
            }
            if (*p == '\0') {
                // Doubled so the closing quote is not escaped.
                put_backslashes(dst, cap, &len, slashes * 2);
                break;
            }
            if (*p == '"') {
                put_backslashes(dst, cap, &len, slashes * 2 + 1);
                put_char(dst, cap, &len, '"');
            } else {
                put_backslashes(dst, cap, &len, slashes);
                put_char(dst, cap, &len, *p);
            }
            ++p;
        }
        put_char(dst, cap, &len, '"');
    }
    if (dst && cap > 0)
        dst[len < cap - 1 ? len : cap - 1] = '\0';
    return len;
}

char *psx_win_cmdline_join(int argc, const char *const *argv)
{
    size_t total = 1;
    for (int i = 0; i < argc; ++i)
        total += psx_win_cmdline_quote(argv[i], nullptr, 0) + 1;
    char *out = static_cast<char *>(std::malloc(total));
    if (!out)
        return nullptr;
    size_t pos = 0;
    for (int i = 0; i < argc; ++i) {
        if (i > 0)
            out[pos++] = ' ';
        pos += psx_win_cmdline_quote(argv[i], out + pos, total - pos);
    }
    out[pos] = '\0';
    return out;
}

void psx_relaunch_add_flush_hook(void (*fn)(void))
{
    if (fn && s_hooks.flush_hook_count < kFlushHooksMax)
        s_hooks.flush_hooks[s_hooks.flush_hook_count++] = fn;
}

// The process's own arguments from /proc/self/cmdline (NUL-separated); empty when unreadable.
static std::vector<std::string> own_arguments()
{
    std::vector<std::string> args;
    FILE *f = std::fopen("/proc/self/cmdline", "rb");
    if (!f)
        return args;
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        all.append(buf, n);
    std::fclose(f);
    size_t start = 0;
    while (start < all.size()) {
        const size_t end = all.find('\0', start);
        const size_t stop = end == std::string::npos ? all.size() : end;
        args.push_back(all.substr(start, stop - start));
        start = stop + 1;
    }
    return args;
}

static std::string own_executable()
{
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        if (buf.size() >= 32768)
            return {};
        buf.resize(buf.size() * 2);
    }
}

// Every descriptor above 2 is closed by the exec, so the new instance inherits no socket, card
// file or pipe of this one.
static void mark_descriptors_cloexec()
{
    DIR *d = ::opendir("/proc/self/fd");
    if (!d)
        return;
    const int own = ::dirfd(d);
    while (dirent *e = ::readdir(d)) {
        char *end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own)
            continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0)
            ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(d);
}

void psx_relaunch_self(int argc, const char *const *argv)
{
    std::vector<std::string> args = own_arguments();
    if (args.empty()) {
        for (int i = 0; i < argc; ++i)
            args.emplace_back(argv[i] ? argv[i] : "");
    }
    if (args.empty())
        return;
    const std::string exe = own_executable();
    if (exe.empty())
        return;
    std::vector<char *> vec;
    for (std::string &a : args)
        vec.push_back(a.data());
    vec.push_back(nullptr);

    std::fflush(nullptr);
    for (int i = 0; i < s_hooks.flush_hook_count; ++i)
        s_hooks.flush_hooks[i]();
    std::fflush(nullptr);
    mark_descriptors_cloexec();
    ::execv(exe.c_str(), vec.data());
    // The exec failed: this process goes on as it was.
}

int psx_menu_set_provider(const PsxMenuProvider *provider)
{
    if (provider && provider->version != 1)
        return 0;
    s_hooks.provider = provider;
    return 1;
}

const PsxMenuProvider *psx_menu_provider(void)
{
    return s_hooks.provider;
}

void psx_menu_set_disc_ops(const PsxMenuDiscOps *ops)
{
    s_hooks.disc_ops = ops;
}

const PsxMenuDiscOps *psx_menu_disc_ops(void)
{
    return s_hooks.disc_ops;
}

} // extern "C"

void psx_host_set_quit_handler(void (*handler)(const char *origin, int status)) { s_hooks.quit_handler = handler; }

void psx_host_request_quit(const char *origin, int status)
{
    s_hooks.quit_origin = origin ? origin : "quit";
    s_hooks.quit_status = status;
    if (s_hooks.quit_handler)
        s_hooks.quit_handler(s_hooks.quit_origin, status);
}

const char *psx_host_quit_origin() { return s_hooks.quit_origin; }

int psx_host_quit_status() { return s_hooks.quit_status; }

void psx_host_hooks_reset()
{
    s_hooks = HostHooks{};
    psx_host_overlay_set_draw_cb(nullptr, nullptr);
}
