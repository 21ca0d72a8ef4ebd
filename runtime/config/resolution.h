// resolution: internal-resolution names and "W:H" aspect texts, shared by the game.toml and
// settings.toml readers and by start-up. Line counts: 1 native, -1 the display's height,
// 2..8640 that many lines, 0 nothing chosen. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One internal-resolution preset.
struct PsxIrPreset {
    const char *name;  // lower case, as files hold it
    const char *label; // as menus show it
    int32_t lines;     // encoded line count
};

constexpr size_t k_psx_ir_preset_count = 8;
// native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, in that order.
extern const PsxIrPreset k_psx_ir_presets[k_psx_ir_preset_count];

// A preset name (ASCII case folded) or a plain decimal line count 2..8640 (leading zeros allowed;
// no sign, space, suffix or point). True and *lines written on success; false, *lines untouched,
// for anything else including a null or empty text.
bool psx_ir_parse(const char *text, int32_t *lines);

namespace VelmorathV4 {

// "W:H" with 1 <= W, H <= 99, no narrower than 4:3 and no wider than 32:9. The ratio is kept as
// written (32:18 stays 32 and 18). Each side may have leading white space and a sign. True and
// both outputs written on success; false and nothing written otherwise. Never throws.
bool parse_aspect_ratio(const std::string &text, int &width, int &height);

} // namespace VelmorathV4
