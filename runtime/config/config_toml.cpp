// config_toml: typed readers over toml11 for the game.toml loaders, and the file-order key list
// that makes "the first bad key" of a table deterministic.
#include "runtime/config/config_toml.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "runtime/config/game_config.h"

namespace VelmorathV4 {

std::vector<std::string> cfg_keys_in_file_order(const toml::value &table)
{
    struct Entry {
        std::uint_least32_t line;
        std::uint_least32_t column;
        const std::string *key;
    };
    // toml11 3.7 keeps tables in an unordered_map; its source locations still tell file order.
    std::vector<Entry> entries;
    for (const auto &kv : table.as_table()) {
        const toml::source_location loc = kv.second.location();
        entries.push_back(Entry{loc.line(), loc.column(), &kv.first});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return std::tie(a.line, a.column, *a.key) < std::tie(b.line, b.column, *b.key);
    });
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const Entry &e : entries)
        keys.push_back(*e.key);
    return keys;
}

std::uint32_t cfg_hex(const toml::value &table, const std::string &key, const std::string &field)
{
    return parse_hex(toml::find<std::string>(table, key), field);
}

std::vector<std::uint32_t> cfg_hex_list(const toml::value &table, const std::string &key,
                                        const std::string &field)
{
    std::vector<std::uint32_t> out;
    for (const toml::value &item : toml::find(table, key).as_array())
        out.push_back(parse_hex(toml::get<std::string>(item), field));
    return out;
}

// Skips the string starting at text[i] (a quote); returns the index after its closing quote, or
// npos when the string cannot be scanned as TOML reads it (a multi-line string never closed, or
// closed by a run of more than five quotes).
static std::size_t skip_toml_string(const std::string &text, std::size_t i)
{
    const std::size_t n = text.size();
    const char q = text[i];
    // Basic strings know backslash escapes, literal strings do not; both may be tripled.
    const bool triple = i + 2 < n && text[i + 1] == q && text[i + 2] == q;
    if (!triple) {
        for (++i; i < n; ++i) {
            if (q == '"' && text[i] == '\\') {
                ++i;
                continue;
            }
            if (text[i] == '\n')
                return i; // unterminated one-line string: the parser stops there with its error
            if (text[i] == q)
                return i + 1;
        }
        return n;
    }
    for (i += 3; i < n; ++i) {
        if (q == '"' && text[i] == '\\') {
            ++i;
            continue;
        }
        if (text[i] != q)
            continue;
        // A run of three to five quotes closes the string: up to two quotes of content may stand
        // right before the closing three.
        std::size_t run = 0;
        while (i + run < n && text[i + run] == q)
            ++run;
        if (run >= 3)
            return run <= 5 ? i + run : std::string::npos;
        i += run - 1;
    }
    return std::string::npos;
}

std::ptrdiff_t cfg_bad_utf8_offset(const std::string &text)
{
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Lead byte: length, and the range the second byte must fall in (no overlong forms,
        // no surrogates, nothing above U+10FFFF).
        std::size_t len = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        } else {
            return static_cast<std::ptrdiff_t>(i);
        }
        if (n - i < len)
            return static_cast<std::ptrdiff_t>(i);
        const unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
        if (c1 < lo || c1 > hi)
            return static_cast<std::ptrdiff_t>(i);
        for (std::size_t k = 2; k < len; ++k) {
            const unsigned char ck = static_cast<unsigned char>(text[i + k]);
            if (ck < 0x80 || ck > 0xBF)
                return static_cast<std::ptrdiff_t>(i);
        }
        i += len;
    }
    return -1;
}

int cfg_toml_nesting_depth(const std::string &text)
{
    // Containers open at this point: 'h' table header, '[' array, '{' inline table. A key's dots
    // nest tables as deeply as brackets do, so they count while a key is being read.
    std::string open;
    bool in_key = true;
    int key_dots = 0;
    int deepest = 0;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            i = skip_toml_string(text, i);
            if (i == std::string::npos)
                return -1;
            continue;
        }
        if (c == '#') {
            while (i < n && text[i] != '\n')
                ++i;
            continue;
        }
        if (c == '\n' && open.empty()) {
            in_key = true;
            key_dots = 0;
        } else if (c == '[') {
            const bool header = in_key && (open.empty() || (open == "h" && i > 0 && text[i - 1] == '['));
            open.push_back(header ? 'h' : '[');
            if (!header)
                in_key = false;
        } else if (c == '{') {
            open.push_back('{');
            in_key = true;
            key_dots = 0;
        } else if (c == ']' || c == '}') {
            if (!open.empty())
                open.pop_back();
            in_key = false;
        } else if (c == ',' && !open.empty() && open.back() == '{') {
            in_key = true;
            key_dots = 0;
        } else if (c == '=') {
            in_key = false;
        } else if (c == '.' && in_key) {
            ++key_dots;
        }
        deepest = std::max(deepest, static_cast<int>(open.size()) + (in_key ? key_dots : 0));
        ++i;
    }
    return deepest;
}

std::string cfg_toml_nesting_refusal(const std::string &text, int max_nesting)
{
    const int depth = cfg_toml_nesting_depth(text);
    if (depth < 0)
        return "a multi-line string is not closed as TOML allows";
    if (depth > max_nesting)
        return fmt::format("tables, arrays and dotted keys nest deeper than {} levels", max_nesting);
    return std::string();
}

std::string cfg_lower(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

} // namespace VelmorathV4
