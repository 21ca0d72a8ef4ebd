// atomic_file: bounded whole-file reads; replacement by temporary file, fsync, rename(2), folder fsync.
#include "platform/atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

static std::string errno_text(const std::string &what, int saved_errno)
{
    return what + ": " + std::strerror(saved_errno);
}

static bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Replacing through a symbolic link keeps the link, as writing through it would.
static fs::path write_target(const fs::path &path)
{
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)))
        return path;
    const fs::path target = fs::weakly_canonical(path, ec);
    return ec ? path : target;
}

bool host_write_file_atomic(const fs::path &link_or_path, const std::string &text, std::string &err)
{
    const fs::path path = write_target(link_or_path);
    mode_t mode = 0644;
    struct stat old;
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        mode = old.st_mode & 07777;

    // A name of our own in the same folder, so two writers never share a temporary and the
    // rename stays within one file system.
    std::string tmp = path.native() + ".XXXXXX.tmp";
    const int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        err = errno_text(path.string() + ": cannot create a temporary file", errno);
        return false;
    }
    // mkostemps creates the file 0600; give it the old file's bits (or the usual 0644).
    if (!write_all(fd, text) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        err = errno_text(tmp, errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::close(fd) != 0) {
        err = errno_text(tmp, errno);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno_text(path.string(), errno);
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename is durable only once the folder's entry is on disk; a failure here leaves the
    // new file in place, so it is not reported.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool host_read_file_bounded(const fs::path &path, std::uintmax_t max_bytes, std::string &text, std::string &err)
{
    const std::string shown = path.string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno_text(shown, errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        err = errno_text(shown, errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        err = shown + ": not a regular file";
        ::close(fd);
        return false;
    }
    const std::string too_big = shown + ": file is larger than " + std::to_string(max_bytes) + " bytes";
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        err = too_big;
        ::close(fd);
        return false;
    }
    // The size is only a hint: read until end of file, but never past the cap.
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno_text(shown, errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
            err = too_big;
            ::close(fd);
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    text = std::move(out);
    return true;
}
