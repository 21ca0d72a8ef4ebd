// disc_host_paths: the disc code's own text and path comparisons.
#include "devices/cdrom/disc_host_paths.h"

namespace fs = std::filesystem;

namespace disc_host {

bool same_file_path(const fs::path &a, const fs::path &b)
{
    // The filesystem check sees through links and different spellings of one file, but it needs
    // both files to exist. If it reports an error, the textual comparison below decides.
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
    // Bytes outside a to z stay as they are, so UTF-8 sequences survive and the locale has no
    // influence.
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

} // namespace disc_host
