// toml_number: a TOML integer-or-float read as a double, for keys that accept either form.
#pragma once

#include <string>

#include <toml.hpp>

namespace VelmorathV4 {

// The value of key in table as a double: a float unchanged, an integer converted. A missing key
// or any other type throws the TOML library's own error; callers check that the key exists first.
double toml_number(const toml::value &table, const std::string &key);

} // namespace VelmorathV4
