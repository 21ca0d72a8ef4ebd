// projection_scale: the field-of-view factor of the perspective transform, read once at start-up
// from the "[video]" key "fov_scale" of a TOML file. No state; main thread.
#pragma once

#include <filesystem>

// The factor in (0, 8]; 1.0 (the console's projection) when the key is absent. Any failure (file,
// syntax, type, range) is reported on standard error and gives 1.0.
double psx_projection_scale_load_config(const std::filesystem::path &path);
