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

#include "platform/atomic_file.h"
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

bool cfg_write_file_replace(const fs::path &path, const std::string &text, std::string &err)
{
    return host_write_file_atomic(path, text, err);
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
