// host_paths: the Linux forms of start-up's path helpers used by the configuration readers.
// Paths are UTF-8 byte strings; absolute means a leading '/', with no drive-letter rules.
#include "runtime/config/game_config.h"

namespace VelmorathV4 {

bool host_path_is_absolute(const std::filesystem::path &path)
{
    const std::string &text = path.native();
    return !text.empty() && text[0] == '/';
}

std::filesystem::path host_resolve(const std::filesystem::path &base, const std::filesystem::path &path)
{
    if (host_path_is_absolute(path))
        return path;
    std::filesystem::path joined = base / path;
    if (host_path_is_absolute(joined))
        return joined;
    // std::filesystem::absolute only fails when the current directory is gone; keep the join then.
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(joined, ec);
    return ec ? joined : abs;
}

} // namespace VelmorathV4
