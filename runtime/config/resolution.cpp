// resolution: the internal-resolution preset table and the resolution and aspect parsers.
#include "runtime/config/resolution.h"

#include <stdexcept>

const PsxIrPreset k_psx_ir_presets[k_psx_ir_preset_count] = {
    {"native", "Native", 1},
    {"720p", "720p", 720},
    {"1080p", "1080p", 1080},
    {"1440p", "1440p", 1440},
    {"4k", "4K", 2160},
    {"5k", "5K", 2880},
    {"8k", "8K", 4320},
    {"display", "Match display", -1},
};

namespace {

constexpr int32_t k_ir_max_lines = 8640;

bool equals_folded(const char *text, const char *lower_name)
{
    for (; *text && *lower_name; text++, lower_name++) {
        char c = *text;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != *lower_name)
            return false;
    }
    return *text == *lower_name;
}

// Whole-text base-10 int as std::stoi reads it; false where stoi throws or stops early.
bool parse_int_whole(const std::string &s, int &out)
{
    try {
        size_t used = 0;
        int v = std::stoi(s, &used, 10);
        if (used != s.size())
            return false;
        out = v;
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

bool psx_ir_parse(const char *text, int32_t *lines)
{
    if (!text || !*text)
        return false;
    for (const PsxIrPreset &p : k_psx_ir_presets) {
        if (equals_folded(text, p.name)) {
            *lines = p.lines;
            return true;
        }
    }
    // The bound is checked before every character, so the value can never overflow.
    int32_t value = 0;
    int digits = 0;
    for (const char *c = text;; c++) {
        if (value > k_ir_max_lines)
            return false;
        if (*c >= '0' && *c <= '9') {
            value = value * 10 + (*c - '0');
            digits++;
            continue;
        }
        if (*c != '\0' || digits == 0 || value < 2)
            return false;
        *lines = value;
        return true;
    }
}

namespace VelmorathV4 {

bool parse_aspect_ratio(const std::string &text, int &width, int &height)
{
    try {
        size_t colon = text.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
            return false;
        int w = 0, h = 0;
        if (!parse_int_whole(text.substr(0, colon), w) || !parse_int_whole(text.substr(colon + 1), h))
            return false;
        if (w < 1 || w > 99 || h < 1 || h > 99)
            return false;
        // Between 4:3 and 32:9 inclusive, compared without division.
        if (3 * w < 4 * h || 9 * w > 32 * h)
            return false;
        width = w;
        height = h;
        return true;
    } catch (...) {
        // Only an allocation failure of the substrings can land here; the contract is no throw.
        return false;
    }
}

} // namespace VelmorathV4
