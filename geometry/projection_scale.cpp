// projection_scale: the [video] fov_scale reader.
#include "geometry/projection_scale.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "runtime/config/config_file.h"

namespace {

// The key lives in the player's settings file, which is small; these bound what a broken or
// hostile file can cost.
constexpr std::uintmax_t kMaxFileBytes = 4u << 20;
constexpr int kMaxNesting = 64;

// A missing [video] table or key quietly gives 1.0, while a read failure, a wrong type or a value
// out of range throws, so the caller has one place to report it.
double read_fov_scale(const std::filesystem::path &path)
{
    std::string text, err;
    if (!VelmorathV4::cfg_read_file(path, kMaxFileBytes, text, err))
        throw std::runtime_error(err);
    const toml::value doc = VelmorathV4::cfg_parse_toml_text(text, path.string(), kMaxNesting);
    if (!doc.is_table())
        throw std::runtime_error("the document is not a table");
    if (!doc.contains("video"))
        return 1.0;
    const toml::value &video = doc.at("video");
    if (!video.is_table())
        throw std::runtime_error("[video] is not a table");
    if (!video.contains("fov_scale"))
        return 1.0;
    const toml::value &v = video.at("fov_scale");
    double scale;
    // TOML keeps integers and floats apart, so both are accepted: "2" and "2.0" give the same
    // factor, and a string or a boolean throws.
    if (v.is_integer())
        scale = double(v.as_integer());
    else if (v.is_floating())
        scale = v.as_floating();
    else
        throw std::runtime_error("must be a number");
    // TOML can spell nan, which compares false with both bounds and would pass without the
    // isfinite test. 8.0 itself is accepted.
    if (!std::isfinite(scale) || scale <= 0.0 || scale > 8.0)
        throw std::runtime_error("must be > 0 and <= 8");
    return scale;
}

} // namespace

double psx_projection_scale_load_config(const std::filesystem::path &path)
{
    try {
        return read_fov_scale(path);
    } catch (const std::exception &e) {
        // The bracketed text is the message of whichever throw ended read_fov_scale.
        std::fprintf(stderr, "velmorath: [video] fov_scale ignored (%s); using 1.0 (faithful)\n", e.what());
        return 1.0;
    }
}
