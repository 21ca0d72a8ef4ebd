// config_file: bounded whole-file reads, replace-by-rename writes and TOML basic-string quoting.
#include "runtime/config/config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/config/config_toml.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

static std::string errno_text(const std::string &what, int saved_errno)
{
    return fmt::format("{}: {}", what, std::strerror(saved_errno));
}

bool cfg_read_file(const fs::path &path, std::uintmax_t max_bytes, std::string &text, std::string &err)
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
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        err = fmt::format("{}: file is larger than {} bytes", shown, max_bytes);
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
            err = fmt::format("{}: file is larger than {} bytes", shown, max_bytes);
            ::close(fd);
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    text = std::move(out);
    return true;
}

static bool write_all(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The file a write to path lands on: a symbolic link is followed, so that replacing the file
// keeps the link (as writing through it would) instead of putting a plain file in its place.
static fs::path write_target(const fs::path &path)
{
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)))
        return path;
    const fs::path target = fs::weakly_canonical(path, ec);
    return ec ? path : target;
}

bool cfg_write_file_replace(const fs::path &link_or_path, const std::string &text, std::string &err)
{
    const fs::path path = write_target(link_or_path);
    mode_t mode = 0644;
    struct stat old;
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        mode = old.st_mode & 07777;

    // A name of our own in the same folder (created exclusively), so two writers of one file
    // never share a temporary and the rename stays within one file system.
    std::string tmp_name = path.native() + ".XXXXXX.tmp";
    const int fd = ::mkostemps(tmp_name.data(), 4, O_CLOEXEC);
    const fs::path tmp(tmp_name);
    if (fd < 0) {
        err = errno_text(path.string() + ": cannot create a temporary file", errno);
        return false;
    }
    // The umask narrowed the bits at creation; give the new file the old one's bits.
    if (!write_all(fd, text) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        err = errno_text(tmp.string(), errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::close(fd) != 0) {
        err = errno_text(tmp.string(), errno);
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

std::string cfg_toml_quote(const std::string &text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
            else
                out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

toml::value cfg_parse_toml_text(const std::string &text, const std::string &name, int max_nesting)
{
    if (const std::string why = cfg_toml_nesting_refusal(text, max_nesting); !why.empty())
        throw std::runtime_error(fmt::format("{}: {}", name, why));
    if (const std::ptrdiff_t bad = cfg_bad_utf8_offset(text); bad >= 0)
        throw std::runtime_error(fmt::format("{}: invalid UTF-8 at byte {}", name, bad));
    std::istringstream stream(text);
    return toml::parse(stream, name);
}

} // namespace VelmorathV4
