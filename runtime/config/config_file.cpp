// config_file: bounded whole-file reads, replace-by-rename writes and TOML basic-string quoting.
#include "runtime/config/config_file.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "runtime/config/config_toml.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

// Gives the configuration code its file access, string quoting and checked TOML parsing. Reads and
// writes pass straight to the host layer, which reports failure by false and err, while the parser
// throws. Parsing runs in stages: the raw text is checked for nesting and UTF-8, the library
// parses it, and the finished tree is walked to compare integers with their source literals.
// Nothing is kept between calls.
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
    // Room for the two quotes; escapes make the text longer and let the string grow.
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char ch : text) {
        // Taken as unsigned because char may be signed: a UTF-8 byte such as 0xC3 would otherwise
        // be negative and pass the c < 0x20 test below.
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

// Whether a TOML integer literal (sign, '_' separators, 0x/0o/0b) names a signed 64-bit value.
static bool integer_literal_fits(std::string literal)
{
    // std::from_chars knows neither separators, a plus sign nor a base prefix, so all three are
    // taken off first: "0xFF_FF" is read as "FFFF" in base 16.
    std::erase(literal, '_');
    bool negative = false;
    if (!literal.empty() && (literal[0] == '+' || literal[0] == '-')) {
        negative = literal[0] == '-';
        literal.erase(0, 1);
    }
    int base = 10;
    if (literal.size() > 2 && literal[0] == '0' && (literal[1] == 'x' || literal[1] == 'o' || literal[1] == 'b')) {
        base = literal[1] == 'x' ? 16 : (literal[1] == 'o' ? 8 : 2);
        literal.erase(0, 2);
    }
    uint64_t magnitude = 0;
    const char *end = literal.data() + literal.size();
    const std::from_chars_result r = std::from_chars(literal.data(), end, magnitude, base);
    // Digits too many for 64 bits set ec, and a character left over stops ptr before the end; both
    // count as not fitting.
    if (r.ec != std::errc() || r.ptr != end)
        return false;
    // The negative side reaches one further: -9223372036854775808 has magnitude 2^63 and passes,
    // the same digits without the sign do not.
    return magnitude <= (negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1);
}

// toml11 3.7 saturates an integer beyond the signed 64-bit range (99999999999999999999 reads as
// 9223372036854775807) where TOML asks for an error, so every integer's literal is checked again.
// Recursion is bounded by the nesting guard the text passed before parsing.
static void refuse_lossy_integers(const toml::value &v, const std::string &name)
{
    if (v.is_integer()) {
        const toml::detail::region_base *where = toml::detail::get_region(v);
        // An integer without a usable source region has no literal to compare and is let through.
        if (where && where->is_ok() && !integer_literal_fits(where->str()))
            throw std::runtime_error(fmt::format("{}: integer {} at line {} is outside the 64-bit range", name,
                                                 where->str(), v.location().line()));
    } else if (v.is_array()) {
        for (const toml::value &e : v.as_array())
            refuse_lossy_integers(e, name);
    } else if (v.is_table()) {
        for (const auto &[key, e] : v.as_table())
            refuse_lossy_integers(e, name);
    }
}

toml::value cfg_parse_toml_text(const std::string &text, const std::string &name, int max_nesting)
{
    // Both text checks must come before toml::parse, because they guard the parser itself. The
    // integer check has to wait for the tree.
    if (const std::string why = cfg_toml_nesting_refusal(text, max_nesting); !why.empty())
        throw std::runtime_error(fmt::format("{}: {}", name, why));
    if (const std::ptrdiff_t bad = cfg_bad_utf8_offset(text); bad >= 0)
        throw std::runtime_error(fmt::format("{}: invalid UTF-8 at byte {}", name, bad));
    std::istringstream stream(text);
    toml::value doc = toml::parse(stream, name);
    refuse_lossy_integers(doc, name);
    return doc;
}

} // namespace VelmorathV4
