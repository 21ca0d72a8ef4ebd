// disc_host_paths: host-path rules shared by the cue, identity and roster code of the drive.
// Every filesystem query uses error codes so that a failing query reads as "not there".
#include "devices/cdrom/disc_host_paths.h"

#include <cstdlib>
#include <unistd.h>

namespace fs = std::filesystem;

namespace disc_host {

bool path_is_absolute(const fs::path &p)
{
    const std::string &s = p.native();
    return !s.empty() && s[0] == '/';
}

fs::path absolute_or_self(const fs::path &p)
{
    if (path_is_absolute(p) || p.empty())
        return p;
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}

bool path_exists(const fs::path &p)
{
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    return st.type() != fs::file_type::none && st.type() != fs::file_type::not_found;
}

bool is_dir(const fs::path &p)
{
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_regular(const fs::path &p)
{
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool same_file_path(const fs::path &a, const fs::path &b)
{
    if (path_exists(a) && path_exists(b)) {
        std::error_code ec;
        bool eq = fs::equivalent(a, b, ec);
        if (!ec)
            return eq;
    }
    return a.lexically_normal() == b.lexically_normal();
}

std::string upper_ascii(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string lower_ascii(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

static fs::path parent_of_absolute(const char *p)
{
    fs::path path(p);
    if (!path_is_absolute(path)) {
        std::error_code ec;
        path = fs::absolute(path, ec);
        if (ec)
            return {};
    }
    return path.parent_path();
}

fs::path exe_dir_from_argv(const char *argv0)
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // A result that fills the buffer may be truncated; treat it as a failure.
    if (n > 0 && static_cast<size_t>(n) < sizeof buf)
        return fs::path(std::string(buf, static_cast<size_t>(n))).parent_path();
    const char *appimage = std::getenv("APPIMAGE");
    if (appimage && *appimage) {
        fs::path d = parent_of_absolute(appimage);
        if (!d.empty())
            return d;
    }
    if (argv0 && *argv0) {
        fs::path d = parent_of_absolute(argv0);
        if (!d.empty())
            return d;
    }
    return ".";
}

static fs::path find_upward(fs::path start, const fs::path &rel)
{
    start = absolute_or_self(start);
    if (!is_dir(start))
        start = start.parent_path();
    for (;;) {
        if (path_exists(start / rel))
            return start;
        fs::path parent = start.parent_path();
        if (parent.empty() || parent == start)
            return {};
        start = parent;
    }
}

fs::path resolve_existing_runtime_path(const std::string &name, const char *argv0)
{
    if (name.empty())
        return {};
    fs::path p(name);
    if (path_exists(p))
        return absolute_or_self(p);
    if (path_is_absolute(p))
        return {};
    fs::path dir = exe_dir_from_argv(argv0);
    if (path_exists(dir / p))
        return absolute_or_self(dir / p);
    fs::path found = find_upward(dir, p);
    if (!found.empty())
        return absolute_or_self(found / p);
    return {};
}

} // namespace disc_host
