// host_paths: every filesystem query here uses error codes, so an unreadable entry reads as
// missing and nothing throws.
#include "platform/host_paths.h"

#include <cstdlib>
#include <unistd.h>

namespace fs = std::filesystem;

namespace VelmorathV4 {

// Only the first byte is looked at, so "./a" and an empty path both count as relative, and nothing
// on disk is consulted.
bool host_path_is_absolute(const fs::path &path)
{
    const std::string &text = path.native();
    return !text.empty() && text[0] == '/';
}

fs::path host_resolve(const fs::path &base, const fs::path &path)
{
    if (host_path_is_absolute(path))
        return path;
    // An empty path joined here yields base with a trailing slash. The join is relative only when
    // base is relative too.
    const fs::path joined = base / path;
    if (host_path_is_absolute(joined))
        return joined;
    // std::filesystem::absolute only fails when the current folder is gone; keep the join then.
    std::error_code ec;
    fs::path abs = fs::absolute(joined, ec);
    return ec ? joined : abs;
}

} // namespace VelmorathV4

// The status query follows links, so a link whose target is gone counts as missing. A failed query
// gives file_type::none, which is why both types are tested.
bool host_path_exists(const fs::path &p)
{
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    return st.type() != fs::file_type::none && st.type() != fs::file_type::not_found;
}

// Both sides are compared as resolved paths, part by part: with root /a/b, /a/b/c gives "c" and
// passes, /a/b itself gives "." and passes, while /a/bc gives "../bc" and is refused. A plain
// string prefix test would let /a/bc through. Since canonical fails on a path that does not exist,
// p must already be there.
bool host_resolves_inside(const fs::path &real_root, const fs::path &p, fs::path &real)
{
    std::error_code ec;
    const fs::path resolved = fs::canonical(p, ec);
    if (ec)
        return false;
    const fs::path rel = resolved.lexically_relative(real_root);
    if (rel.empty() || *rel.begin() == "..")
        return false;
    real = resolved;
    return true;
}

bool host_is_dir(const fs::path &p)
{
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool host_is_regular(const fs::path &p)
{
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

fs::path host_absolute_or_self(const fs::path &p)
{
    if (p.empty() || VelmorathV4::host_path_is_absolute(p))
        return p;
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}

// A bare name such as "game" has an empty parent, so it is anchored to the current folder before
// its last part is dropped. Empty tells the caller to try its next source.
static fs::path parent_of_absolute(const char *text)
{
    fs::path path(text);
    if (!VelmorathV4::host_path_is_absolute(path)) {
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
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // A link text that fills the buffer may have been cut short.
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

fs::path find_upward(const fs::path &from, const fs::path &rel)
{
    fs::path start = from;
    if (!VelmorathV4::host_path_is_absolute(start)) {
        std::error_code ec;
        start = fs::absolute(start, ec);
        if (ec)
            start = fs::current_path(ec);
    }
    // A starting path that is a file, or does not exist, is replaced by its parent once; the loop
    // then climbs from there.
    if (!host_is_dir(start))
        start = start.parent_path();
    for (;;) {
        if (host_path_exists(start / rel))
            return start;
        const fs::path parent = start.parent_path();
        // The parent of "/" is "/" itself, so without this comparison the climb would never end.
        if (parent.empty() || parent == start)
            return {};
        start = parent;
    }
}

fs::path resolve_existing_runtime_path(const std::string &name, const char *argv0)
{
    if (name.empty())
        return {};
    const fs::path p(name);
    if (host_path_exists(p))
        return host_absolute_or_self(p);
    // Joining an absolute path to a folder just gives that path back, so searching further could
    // find nothing new.
    if (VelmorathV4::host_path_is_absolute(p))
        return {};
    const fs::path dir = exe_dir_from_argv(argv0);
    if (host_path_exists(dir / p))
        return host_absolute_or_self(dir / p);
    const fs::path found = find_upward(dir, p);
    if (!found.empty())
        return host_absolute_or_self(found / p);
    return {};
}
