// config_file: bounded whole-file reads, replace-by-rename writes and TOML basic-string quoting.
#include "runtime/config/config_file.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "runtime/config/config_toml.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

bool cfg_read_file(const fs::path &path, std::uintmax_t max_bytes, std::string &text, std::string &err)
{
    return host_read_file_bounded(path, max_bytes, text, err);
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
