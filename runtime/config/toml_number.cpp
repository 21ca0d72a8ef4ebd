// toml_number: integer-or-float TOML values as doubles.
#include "runtime/config/toml_number.h"

namespace VelmorathV4 {

double toml_number(const toml::value &table, const std::string &key)
{
    const toml::value &v = toml::find(table, key);
    if (v.is_integer())
        return static_cast<double>(v.as_integer());
    return v.as_floating();
}

} // namespace VelmorathV4
