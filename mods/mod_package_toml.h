// mod_package_toml: the manifest reader's helpers that take toml11 values, apart from
// mod_package_internal.h so that the package manager's other files do not parse toml11. Private to mods/.
#pragma once

#include <string>
#include <vector>

#include <toml.hpp>

#include "mods/mod_package.h"

namespace VelmorathV4 {

// Reads "when_option"/"when_value"/"when" of one manifest entry into conditions and checks every
// condition against the options of feature. Throws std::runtime_error with kind ("patch",
// "overlay", "plugin", "derived_disc", "requirement") + the reason, or the TOML library's error.
void read_conditions(const toml::value &entry, const std::vector<ModOption> &options, const std::string &feature,
                     ModConditions &conditions, const std::string &kind);

} // namespace VelmorathV4
