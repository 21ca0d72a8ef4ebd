// config_toml: typed readers over toml11 for the game.toml loaders, and the file-order key list
// that makes "the first bad key" of a table deterministic.
#include "runtime/config/config_toml.h"

#include <algorithm>
#include <tuple>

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

// Skips the string starting at text[i] (a quote); returns the index after its closing quote.
static std::size_t skip_toml_string(const std::string &text, std::size_t i)
{
    const std::size_t n = text.size();
    const char q = text[i];
    // Basic strings know backslash escapes, literal strings do not; both may be tripled.
    const bool triple = i + 2 < n && text[i + 1] == q && text[i + 2] == q;
    const std::size_t quote_len = triple ? 3 : 1;
    i += quote_len;
    while (i < n) {
        if (q == '"' && text[i] == '\\') {
            i += 2;
            continue;
        }
        if (!triple && text[i] == '\n')
            return i; // unterminated one-line string: the parser reports it
        if (text[i] == q && (!triple || (i + 2 < n && text[i + 1] == q && text[i + 2] == q)))
            return i + quote_len;
        ++i;
    }
    return n;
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

std::string cfg_lower(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

} // namespace VelmorathV4
