// config_paths: the path and text helpers shared by the configuration readers: find_project_root,
// parse_hex and derive_out_stem (the host's path rules are platform/host_paths.h).
#include "runtime/config/game_config.h"

#include <stdexcept>

#include <fmt/format.h>

#include "runtime/config/config_toml.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

static bool path_exists(const fs::path &path)
{
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

fs::path find_project_root(const fs::path &path)
{
    const fs::path start = (host_path_is_absolute(path) ? path : host_resolve(fs::path(), path)).parent_path();
    if (path_exists(start / "licenses" / "velmorath-LICENSE"))
        return start;
    fs::path dir = start;
    for (int visited = 0; visited < 8; ++visited) {
        for (const char *marker : {".gitignore", ".git", "CMakeLists.txt"}) {
            if (path_exists(dir / marker))
                return dir;
        }
        const fs::path parent = dir.parent_path();
        if (parent == dir)
            break;
        dir = parent;
    }
    return start;
}

static int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::uint32_t parse_hex(const std::string &text, const std::string &field)
{
    // strtoul(text, 16) with a 32-bit unsigned long: Linux's is 64-bit, so the rule is spelled out.
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // "0x" counts as a prefix only when a hex digit follows; otherwise the 0 is the number.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hex_digit_value(text[i + 2]) >= 0)
        i += 2;
    std::uint64_t value = 0;
    bool any_digit = false;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        const int d = hex_digit_value(text[i]);
        if (d < 0)
            break;
        any_digit = true;
        value = value * 16 + static_cast<std::uint64_t>(d);
        if (value > 0xFFFFFFFFull) {
            overflow = true;
            value = 0xFFFFFFFFull; // keep consuming digits without wrapping
        }
    }
    if (!any_digit)
        throw std::runtime_error(
            fmt::format("config field '{}': expected hex string, got '{}' ({})", field, text, "no hex digits"));
    if (overflow)
        throw std::runtime_error(
            fmt::format("config field '{}': expected hex string, got '{}' ({})", field, text, "out of 32-bit range"));
    const std::uint32_t v = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - v) : v;
}

std::string derive_out_stem(const std::string &name)
{
    if (name.size() < 4)
        return name;
    const std::string tail = cfg_lower(name.substr(name.size() - 4));
    if (tail == ".bin" || tail == ".exe")
        return name.substr(0, name.size() - 4);
    return name;
}

} // namespace VelmorathV4
