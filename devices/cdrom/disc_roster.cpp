// disc_roster: finds the disc images of a launch in the "disc" folders near the executable and
// locates roster entries (possibly written on another machine) on this one. No state.
#include "devices/cdrom/disc_roster.h"

#include <algorithm>

#include "devices/cdrom/cue_sheet.h"
#include "devices/cdrom/disc_host_paths.h"

namespace fs = std::filesystem;

namespace {

// The extension is compared with its leading dot and in lower case, so "GAME.CUE" and "game.cue"
// both pass.
bool accepted_image_ext(const fs::path &p)
{
    const std::string e = disc_host::lower_ascii(p.extension().string());
    if (e.size() != 4)
        return false;
    return e == ".cue" || e == ".chd" || e == ".iso" || e == ".img" || e == ".car" || e == ".bin";
}

// Bytes compare as unsigned, so non-ASCII names sort after ASCII ones whether or not char is
// signed. The order is textual, not numeric: "disc 10.cue" comes before "disc 2.cue" because '1'
// is less than '2'.
bool name_less(const fs::path &a, const fs::path &b)
{
    const std::string x = disc_host::lower_ascii(a.filename().string());
    const std::string y = disc_host::lower_ascii(b.filename().string());
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char l, char r) {
        return static_cast<unsigned char>(l) < static_cast<unsigned char>(r);
    });
}

} // namespace

std::vector<fs::path> disc_folder_candidates(const char *argv0)
{
    std::vector<fs::path> result;
    fs::path dir = disc_host::exe_dir_from_argv(argv0);
    // From /a/b the three rounds try /a/b/disc, /a/disc and /disc.
    for (int k = 0; k < 3 && !dir.empty(); ++k) {
        fs::path candidate = dir / "disc";
        if (disc_host::is_dir(candidate))
            result.push_back(candidate);
        fs::path parent = dir.parent_path();
        // A filesystem root is its own parent; without this stop its "disc" folder would be listed
        // twice.
        if (parent == dir)
            break;
        dir = parent;
    }
    return result;
}

std::vector<fs::path> scan_disc_folder(const fs::path &folder)
{
    std::vector<fs::path> kept;
    if (folder.empty() || !disc_host::is_dir(folder))
        return kept;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // The type check has its own error code, so an entry that cannot be examined is skipped
        // without ending the scan through ec.
        std::error_code tec;
        if (!it->is_regular_file(tec) || tec)
            continue;
        if (accepted_image_ext(it->path()))
            kept.push_back(it->path());
    }
    // Names that differ only in case compare equal; the stable sort leaves them in the order the
    // folder returned them.
    std::stable_sort(kept.begin(), kept.end(), name_less);
    // Fewer than two images cannot hold a cue/BIN pair, so the filter below is skipped.
    if (kept.size() < 2)
        return kept;
    std::vector<std::string> cue_stems;
    for (const fs::path &p : kept)
        if (disc_host::lower_ascii(p.extension().string()) == ".cue")
            cue_stems.push_back(disc_host::lower_ascii(p.stem().string()));
    std::vector<fs::path> result;
    for (const fs::path &p : kept) {
        const bool bin = disc_host::lower_ascii(p.extension().string()) == ".bin";
        const std::string stem = disc_host::lower_ascii(p.stem().string());
        // The whole stem must match: beside game.cue, game.bin is dropped, but "game (Track
        // 2).bin" stays.
        if (bin && std::find(cue_stems.begin(), cue_stems.end(), stem) != cue_stems.end())
            continue;
        result.push_back(p);
    }
    return result;
}

// Folder and extension play no part, so x/Game.bin matches y/GAME.cue. With repeated stems the
// first entry wins.
int roster_index_for_disc(const std::vector<fs::path> &roster, const fs::path &disc)
{
    if (disc.empty())
        return -1;
    const std::string key = disc_host::upper_ascii(disc.stem().string());
    for (size_t i = 0; i < roster.size(); ++i)
        if (disc_host::upper_ascii(roster[i].stem().string()) == key)
            return static_cast<int>(i);
    return -1;
}

fs::path normalize_disc_path_for_launch(const fs::path &path)
{
    return VelmorathV4::resolve_disc_path(path).mount_path;
}

// Tries the entry as written, then the runtime path lookup, then the WSL drive form, and last the
// anchor's folder. The first path that exists is normalised and returned, so the order decides
// which copy is used.
fs::path resolve_roster_disc(const fs::path &entry, const char *argv0, const fs::path &anchor)
{
    if (entry.empty())
        return {};
    if (disc_host::path_exists(entry))
        return normalize_disc_path_for_launch(entry);
    fs::path r = disc_host::resolve_existing_runtime_path(entry.string(), argv0);
    if (!r.empty() && disc_host::path_exists(r))
        return normalize_disc_path_for_launch(r);
    // A roster written under WSL names Windows drives as /mnt/<letter>/.
    std::string s = entry.string();
    std::replace(s.begin(), s.end(), '\\', '/');
    if (s.size() >= 7 && s.compare(0, 5, "/mnt/") == 0 && s[5] >= 'a' && s[5] <= 'z' && s[6] == '/') {
        // "/mnt/d/games/a.cue" gives 'D', ":" and the rest from index 6: "D:/games/a.cue".
        fs::path drive = std::string(1, static_cast<char>(s[5] - 'a' + 'A')) + ":" + s.substr(6);
        if (disc_host::path_exists(drive))
            return normalize_disc_path_for_launch(drive);
    }
    if (anchor.empty())
        return {};
    const fs::path folder = anchor.parent_path();
    fs::path candidate = folder / entry.filename();
    if (disc_host::path_exists(candidate))
        return normalize_disc_path_for_launch(candidate);
    // The same stem is tried with other extensions; .cue comes first so that a sheet is preferred
    // to the .bin beside it.
    for (const char *ext : {".cue", ".iso", ".bin", ".chd"}) {
        candidate = folder / (entry.stem().string() + ext);
        if (disc_host::path_exists(candidate))
            return normalize_disc_path_for_launch(candidate);
    }
    return {};
}
