// test_temp: scratch folders that a test, benchmark or seed writer provably made itself. A fixed
// name under a machine-wide folder, even one holding the process id, may already be another's (a
// process of another container sharing /tmp, an earlier run killed whose id came round again), and
// a run using it would read or delete what it did not make. mkdtemp makes a new folder or fails.
// Header-only and without the test framework, so that benchmarks and fuzz programs use it too.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <stdlib.h>
#include <unistd.h>

namespace vmtest {

// A new, empty folder <prefix>XXXXXX made by this call under parent (the system's temporary folder
// when empty; parent is made when missing). Throws std::runtime_error naming the folder and why.
inline std::filesystem::path make_temp_dir(const std::string &prefix, const std::filesystem::path &parent = {})
{
    const std::filesystem::path base = parent.empty() ? std::filesystem::temp_directory_path() : parent;
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    std::string pattern = (base / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error(pattern + ": cannot make a folder: " + std::strerror(errno));
    return pattern;
}

// A folder of make_temp_dir's, removed with all it holds when the object goes.
class OwnedDir {
public:
    explicit OwnedDir(const std::string &prefix, const std::filesystem::path &parent = {})
        : path_(make_temp_dir(prefix, parent))
    {
    }
    ~OwnedDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    OwnedDir(const OwnedDir &) = delete;
    OwnedDir &operator=(const OwnedDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path &p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// The one folder of this process for the functions that share it: made by the first call (whose
// prefix and parent name it), removed when the process exits normally. Only the process that made it
// removes it, so a forked child's exit leaves it to its parent; a crash leaves it for the finding.
inline const std::filesystem::path &process_temp_dir(const std::string &prefix = "velmorath-",
                                                     const std::filesystem::path &parent = {})
{
    static pid_t owner = 0;
    // Never destroyed, so that the exit handler still has it.
    static const std::filesystem::path *const dir = [&] {
        auto *d = new std::filesystem::path(make_temp_dir(prefix, parent));
        owner = ::getpid();
        std::atexit([] {
            if (::getpid() != owner)
                return;
            std::error_code ec;
            std::filesystem::remove_all(process_temp_dir(), ec);
        });
        return d;
    }();
    return *dir;
}

} // namespace vmtest
