// bios_rom: resolve_bios_rom's search for a BIOS image by model token.
#include "runtime/config/bios_rom.h"

#include <algorithm>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace VelmorathV4 {

// A BIOS folder holds a handful of images; a huge folder is not searched past this many entries.
static constexpr size_t kMaxFolderEntries = 4096;

// Letters and digits of text, lower-cased: "SCPH-1001" and "scph1001" give the same token.
static std::string model_token(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c >= 'A' && c <= 'Z')
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out.push_back(c);
    }
    return out;
}

static bool is_file(const fs::path &path)
{
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

// The first file of dir, in name order, whose stem's token contains token; empty when none.
static fs::path find_in(const fs::path &dir, const std::string &token)
{
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return fs::path();
    std::vector<fs::path> matches;
    size_t seen = 0;
    for (; it != fs::directory_iterator() && seen < kMaxFolderEntries; it.increment(ec), ++seen) {
        if (ec)
            break;
        const fs::path &candidate = it->path();
        if (model_token(candidate.stem().string()).find(token) != std::string::npos && is_file(candidate))
            matches.push_back(candidate);
    }
    if (matches.empty())
        return fs::path();
    return *std::min_element(matches.begin(), matches.end());
}

fs::path resolve_bios_rom(const fs::path &path)
{
    if (path.empty() || is_file(path))
        return path;
    const std::string token = model_token(path.stem().string());
    if (token.empty())
        return path;
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    for (const fs::path &where : {dir, dir / "bios"}) {
        const fs::path found = find_in(where, token);
        if (!found.empty())
            return found;
    }
    return path;
}

} // namespace VelmorathV4
