// mod_package_manager: the mod packages below the mods folder. Reads and checks manifest.toml
// files into ModPackage records. No state of its own yet; launch side, one thread at a time.
#pragma once

#include <filesystem>
#include <string>

#include "mods/mod_package.h"

namespace VelmorathV4 {

class ModPackageManager {
public:
    // Reads and validates the manifest at path into out (replaced by a fresh record once the TOML
    // parses). False with *error = "<path>: <reason>" (error may be null); out must then be
    // discarded. Touches only its arguments, the manifest and the overlay and patch files it names.
    static bool read_manifest(const std::filesystem::path &path, ModPackage &out, std::string *error);
};

} // namespace VelmorathV4
