// config_toml: small typed readers over toml11 shared by the game.toml loaders of this folder.
// Private to runtime/config. Wrong TOML types fail with toml11's own errors; hex strings go
// through parse_hex so every bad hex text reports the same message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <toml.hpp>

namespace VelmorathV4 {

// The keys of a table in file order, taken from toml11's source locations (line, then column);
// keys whose values carry no location (made by code) tie and fall back to name order.
std::vector<std::string> cfg_keys_in_file_order(const toml::value &table);

// The hex string at table.key converted with parse_hex under the field name.
std::uint32_t cfg_hex(const toml::value &table, const std::string &key, const std::string &field);

// Each hex string of the array at table.key, in file order.
std::vector<std::uint32_t> cfg_hex_list(const toml::value &table, const std::string &key,
                                        const std::string &field);

// Deepest nesting of arrays, tables, inline tables and dotted-key segments found in a TOML text
// (strings and comments skipped as TOML reads them; a guard, not a parser), or -1 when a
// multi-line string cannot be scanned (never closed, or closed by six quotes or more). toml11
// parses nesting by recursion, so the loaders refuse a deep or unscannable text before parsing
// it rather than letting a crafted file exhaust the stack.
int cfg_toml_nesting_depth(const std::string &text);

// Empty when text passes the nesting guard above within max_nesting levels; else the reason it is
// refused, without the file name.
std::string cfg_toml_nesting_refusal(const std::string &text, int max_nesting);

// Offset of the first byte of a text that is not well-formed UTF-8, or -1 when it all is. TOML
// files must be UTF-8, and toml11 reads past its buffer when it reports bad UTF-8 inside a
// '...' string, so the loaders refuse such a text before parsing it.
std::ptrdiff_t cfg_bad_utf8_offset(const std::string &text);

// The text with ASCII capitals folded to lower case (bytes above 0x7F unchanged).
std::string cfg_lower(std::string text);

// The low 32 bits of a TOML integer, as the file's "32-bit" keys keep them.
inline std::int32_t cfg_low32(std::int64_t v)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

} // namespace VelmorathV4
