// bios_rom: the BIOS model token, the file-name test built on it, and resolve_bios_rom's search of
// a folder and its "bios" subfolder for an image of the requested model.
#include "runtime/config/bios_rom.h"

#include <string>

namespace fs = std::filesystem;

namespace VelmorathV4 {

// A BIOS folder holds a handful of images; a huge folder is not searched past this many entries.
static constexpr size_t kMaxFolderEntries = 4096;

std::string bios_model_token(const fs::path &path)
{
    std::string t = path.stem().string();
    const size_t dash = t.rfind('-');
    if (dash != std::string::npos)
        t.erase(0, dash + 1);
    for (char &c : t) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return t;
}

bool bios_name_matches(const fs::path &file, const std::string &token)
{
    if (token.empty())
        return false;
    std::string ext = file.extension().string();
    for (char &c : ext) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext != ".bin" && ext != ".rom")
        return false;
    return bios_model_token(file) == token;
}

static bool is_regular(const fs::path &path)
{
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

// The matching regular file of dir; of several, the first by name, so the choice does not depend
// on the order the file system lists them in. Empty when none.
static fs::path find_in(const fs::path &dir, const std::string &token)
{
    std::error_code ec;
    if (!fs::is_directory(fs::status(dir, ec)))
        return fs::path();
    fs::directory_iterator it(dir, ec);
    if (ec)
        return fs::path();
    fs::path best;
    size_t seen = 0;
    for (; it != fs::directory_iterator() && seen < kMaxFolderEntries; it.increment(ec), ++seen) {
        if (ec)
            break;
        const fs::path &candidate = it->path();
        if (bios_name_matches(candidate, token) && is_regular(candidate) && (best.empty() || candidate < best))
            best = candidate;
    }
    return best;
}

fs::path resolve_bios_rom(const fs::path &path)
{
    if (path.empty())
        return path;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st))
        return path;
    const std::string token = bios_model_token(path);
    const fs::path dir = path.parent_path();
    if (dir.empty())
        return path;
    for (const fs::path &where : {dir, dir / "bios"}) {
        const fs::path found = find_in(where, token);
        if (!found.empty())
            return found;
    }
    return path;
}

} // namespace VelmorathV4
