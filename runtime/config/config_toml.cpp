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

int cfg_toml_nesting_depth(const std::string &text)
{
    int depth = 0;
    int deepest = 0;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '#') {
            while (i < n && text[i] != '\n')
                ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            // Basic strings know backslash escapes, literal strings do not; both may be tripled.
            const bool triple = i + 2 < n && text[i + 1] == c && text[i + 2] == c;
            const std::size_t quote_len = triple ? 3 : 1;
            i += quote_len;
            while (i < n) {
                if (c == '"' && text[i] == '\\') {
                    i += 2;
                    continue;
                }
                if (!triple && text[i] == '\n')
                    break; // unterminated one-line string: the parser reports it
                if (text[i] == c && (!triple || (i + 2 < n && text[i + 1] == c && text[i + 2] == c)))
                    break;
                ++i;
            }
            i += quote_len;
            continue;
        }
        if (c == '[' || c == '{') {
            ++depth;
            deepest = std::max(deepest, depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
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
