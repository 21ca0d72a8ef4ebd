// config_toml: small typed readers over toml11 shared by the game.toml loaders of this folder.
// Private to runtime/config. Wrong TOML types fail with toml11's own errors; hex strings go
// through parse_hex so every bad hex text reports the same message.
#pragma once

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
// (strings and comments skipped; a guard, not a parser). toml11 parses nesting by recursion, so the loader refuses a
// deep text before parsing it rather than letting a crafted file exhaust the stack.
int cfg_toml_nesting_depth(const std::string &text);

// The text with ASCII capitals folded to lower case (bytes above 0x7F unchanged).
std::string cfg_lower(std::string text);

// The low 32 bits of a TOML integer, as the file's "32-bit" keys keep them.
inline std::int32_t cfg_low32(std::int64_t v)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

} // namespace VelmorathV4
