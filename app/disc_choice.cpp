// disc_choice: every existence test that can fail for a reason other than "not found" (a folder
// that denies access, say) becomes a notice naming the path, so a launch never ends in an
// uncaught filesystem error.
#include "app/disc_choice.h"

#include <cstdio>

#include "app/launch_notices.h"
#include "app/runtime_paths.h"
#include "app/startup_state.h"
#include "devices/cdrom/cdrom.h"
#include "devices/cdrom/cue_sheet.h"
#include "devices/cdrom/disc_identity.h"
#include "devices/cdrom/disc_roster.h"
#include "host/host_video.h"
#include "platform/host_paths.h"
#include "runtime/config/user_settings.h"

namespace fs = std::filesystem;

// Decides which disc image a launch boots and tells the drive about the rest of its roster.
// choose_boot_disc asks resolve_disc_for_runtime, which walks its sources in a fixed order and
// returns a path only after validate_disc_for_launch accepted it; a roster selection then goes
// through the same search. Images found by folder scan or dialog are remembered in disc.cfg, which
// a later launch reads before scanning. hand_roster_to_drive needs the mounted path, so it belongs
// after the mount, and persist_boot_disc stores the disc number in the user settings.
static std::string upper_c(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string expected_serial_for_disc(const fs::path &disc, const std::string &expected)
{
    if (g_disc_serials.empty())
        return expected;
    // Keys in g_disc_serials have to be upper case to be found: game1.cue is looked up as GAME1.
    // An unlisted disc gets an empty serial, which validate_disc_for_launch takes as nothing to
    // compare, so it brings no serial warning.
    const auto it = g_disc_serials.find(upper_c(disc.stem().string()));
    return it == g_disc_serials.end() ? std::string() : it->second;
}

std::string disc_game_name(const std::string &volume_label, const std::string &boot_path)
{
    std::string name = volume_label;
    for (char &c : name)
        if (c == '_')
            c = ' ';
    // The label __MY_GAME_ now starts with two spaces and ends with one; the trim starts at index
    // 2 and keeps 8 - 2 + 1 = 7 characters, MY GAME. A label that is empty or only spaces and
    // underscores falls through to the boot path.
    const size_t first = name.find_first_not_of(' ');
    if (first != std::string::npos)
        return name.substr(first, name.find_last_not_of(' ') - first + 1);
    // For cdrom:\DIR\PROG.EXE;1 the last slash of either kind leaves PROG.EXE;1, and the cut at
    // the first dot or semicolon leaves PROG.
    const size_t slash = boot_path.find_last_of("\\/");
    name = slash == std::string::npos ? boot_path : boot_path.substr(slash + 1);
    return name.substr(0, name.find_first_of(".;"));
}

std::string disc_cut_short_message(const fs::path &path, uint32_t holds, uint32_t described)
{
    return path.string() + ": the image holds " + std::to_string(holds) +
           " sectors, but its track table and file system describe " + std::to_string(described) +
           ": the file is cut short (an incomplete copy or download?), and whatever the game reads past its end is "
           "missing.\n\nThe runtime will try to run it anyway.";
}

bool validate_disc_for_launch(const fs::path &path, const std::string &expected)
{
    // A FIFO, socket or device is refused before anything opens it: a FIFO would wait for a writer.
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!ec && fs::exists(st) && !fs::is_regular_file(st) && !fs::is_directory(st)) {
        launcher_failure("Disc Image Not Found", "This is not a regular file (a FIFO, a device or a socket); a disc "
                                                 "image must be a file.\n\nSelected path:\n" +
                                                     path.string(),
                         1);
        return false;
    }
    const std::string serial = expected_serial_for_disc(path, expected);
    const VelmorathV4::DiscIdentity id = VelmorathV4::identify_disc(path, serial, 0, false, false, nullptr);
    // No expected serial counts as a match. The error text from identify_disc takes precedence;
    // the serial message is written only when that text is empty.
    bool matched = serial.empty() || id.serial_matches;
    std::string message = id.error;
    if (id.ok && id.has_iso9660 && !matched && message.empty())
        message = "The disc header is readable, but it does not contain the expected game ID " + upper_c(serial) +
                  " in the early disc metadata.";
    if (!id.ok) {
        launcher_failure("Disc Image Not Found", message + "\n\nSelected path:\n" + path.string(), 1);
        return false;
    }
    // The drive opens images with the same reader: what it cannot open would only boot an empty
    // drive, so it is refused here with the reason rather than warned about and then not mounted.
    if (!id.toc_mounted) {
        const std::string note = VelmorathV4::resolve_disc_path(path).note;
        launcher_failure("Disc Image Not Found",
                         (note.empty() ? "The CD-ROM drive cannot open this image (a track FILE of its cue sheet is "
                                         "missing or unreadable, or the image is damaged)."
                                       : note) +
                             "\n\nSelected path:\n" + path.string(),
                         1);
        return false;
    }
    // From here on the image can be opened, so findings only warn. One disc can give both this
    // warning and the cut-short one, which depends on described_sectors being nonzero.
    if (!id.has_iso9660 || !matched)
        launcher_warning("Disc Image Warning",
                         message + "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run "
                                   "it anyway.");
    if (id.described_sectors != 0)
        launcher_warning("Disc Image Warning", disc_cut_short_message(path, id.leadout_lba, id.described_sectors));
    return true;
}

// Whether p exists; a status query that fails for another reason than "not found" is reported
// as a notice naming p and reads as "not there".
static bool exists_or_notice(const fs::path &p)
{
    // The error_code overload keeps status from throwing. Not-found errors raise no notice, since
    // a missing candidate just sends the caller on to its next source.
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        launcher_failure("Disc Image Not Found", ec.message() + "\n\nSelected path:\n" + p.string(), 1);
        return false;
    }
    return fs::exists(st);
}

static const std::vector<FileFilter> kDiscFilter = {
    {"PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)", "*.cue;*.bin;*.img;*.iso;*.car;*.chd"},
    {"All Files (*.*)", "*.*"},
};

fs::path resolve_disc_for_runtime(const fs::path &configured, const char *cli, const std::string &expected,
                                  const char *argv0)
{
    if (cli && *cli) {
        const fs::path p = normalize_disc_path_for_launch(fs::path(cli));
        return validate_disc_for_launch(p, expected) ? p : fs::path();
    }
    if (!configured.empty()) {
        fs::path p = configured;
        if (!VelmorathV4::host_path_is_absolute(p)) {
            const fs::path r = resolve_existing_runtime_path(p.string(), argv0);
            if (!r.empty())
                p = r;
        }
        p = normalize_disc_path_for_launch(p);
        // The existence test comes first so that a missing image moves on to disc.cfg without the
        // failure notice validation could raise.
        if (exists_or_notice(p) && validate_disc_for_launch(p, expected))
            return p;
    }
    if (fs::path c = read_cached_path(argv0, "disc.cfg"); !c.empty()) {
        c = normalize_disc_path_for_launch(VelmorathV4::host_resolve(exe_dir_from_argv(argv0), c));
        if (exists_or_notice(c) && validate_disc_for_launch(c, expected))
            return c;
    }
    for (const fs::path &folder : disc_folder_candidates(argv0)) {
        for (const fs::path &image : scan_disc_folder(folder)) {
            if (!host_path_exists(image))
                continue;
            // The mount path, not the scanned name, is checked, remembered and returned. A refused
            // image has shown its notice by then, and the scan goes on with the next one.
            const fs::path p = VelmorathV4::resolve_disc_path(image).mount_path;
            if (!validate_disc_for_launch(p, expected))
                continue;
            write_cached_path(argv0, "disc.cfg", p);
            std::printf("velmorath: disc folder auto-detect: %s\n", p.c_str());
            return p;
        }
    }
    const std::string title = "Select " + startup_picker_game_name() +
                              " disc image (.cue / .bin / .img / .iso / .car / .chd)";
    for (;;) {
        fs::path chosen;
        if (!pick_runtime_file(title, kDiscFilter, chosen, "--disc"))
            return {};
        const fs::path p = normalize_disc_path_for_launch(chosen);
        if (validate_disc_for_launch(p, expected)) {
            write_cached_path(argv0, "disc.cfg", p);
            return p;
        }
    }
}

std::vector<fs::path> disc_folder_roster(const char *argv0)
{
    for (const fs::path &folder : disc_folder_candidates(argv0)) {
        std::vector<fs::path> images = scan_disc_folder(folder);
        if (images.empty())
            continue;
        std::printf("velmorath: disc folder roster: %d image(s) in %s\n", static_cast<int>(images.size()),
                    folder.c_str());
        return images;
    }
    return {};
}

fs::path choose_boot_disc(const fs::path &configured, bool has_cli_disc, const std::string &cli_disc, bool has_config,
                          const std::vector<fs::path> &roster, bool has_selected, int selected,
                          const std::string &expected, const char *argv0)
{
    fs::path disc;
    // With no command-line disc, no config and no configured path this search is skipped, so it
    // opens no dialog and disc stays empty unless a roster choice fills it.
    if (has_config || has_cli_disc || !configured.empty())
        disc = resolve_disc_for_runtime(configured, has_cli_disc ? cli_disc.c_str() : nullptr, expected, argv0);
    if (!has_cli_disc && roster.size() >= 2 && has_selected) {
        const int n = selected;
        // selected is 1-based, so 2 reads roster[1]; the caller must pass a number from 1 to
        // roster.size().
        const fs::path &entry = roster[static_cast<size_t>(n - 1)];
        // When the disc already resolved has the entry's stem, ignoring case, its path is used, as
        // it has been located and validated.
        const bool same = !disc.empty() && upper_c(disc.stem().string()) == upper_c(entry.stem().string());
        const fs::path candidate = same ? disc : entry;
        const fs::path r = resolve_roster_disc(candidate, argv0, disc);
        if (!r.empty()) {
            // The choice passes as a configured disc, so if it is refused the search goes on to
            // disc.cfg, the folders and the dialog. An empty result keeps the disc found earlier.
            const fs::path d = resolve_disc_for_runtime(r, nullptr, expected, argv0);
            if (!d.empty())
                disc = d;
        }
        std::printf("velmorath: boot disc selected=%d (%s)\n", n, disc.c_str());
    }
    return disc;
}

void hand_roster_to_drive(const std::vector<fs::path> &roster, const char *argv0, const fs::path &mounted,
                          int selected)
{
    if (roster.size() <= 1)
        return;
    std::vector<std::string> paths;
    for (size_t i = 0; i < roster.size(); ++i) {
        fs::path p = resolve_roster_disc(roster[i], argv0, mounted);
        // A missing image stays in the list: dropping it would shift the later ones, and disc 3
        // would become number 2.
        if (p.empty()) {
            p = normalize_disc_path_for_launch(roster[i]);
            std::fprintf(stderr, "velmorath: disc %d roster image not found: %s\n", static_cast<int>(i + 1),
                         p.c_str());
        }
        paths.push_back(p.string());
    }
    // Pointers are taken only once paths is complete, since its growth can move the strings and
    // leave earlier pointers dangling.
    std::vector<const char *> texts;
    for (const std::string &p : paths)
        texts.push_back(p.c_str());
    // The index found is 0-based while the drive gets a 1-based number: index 1 becomes 2, and a
    // negative result falls back to selected.
    const int found = roster_index_for_disc(roster, mounted);
    cdrom_disc_roster_set(texts.data(), static_cast<int>(texts.size()), found >= 0 ? found + 1 : selected);
}

void persist_boot_disc(int n)
{
    const std::string &path = host_video_state().settings_path;
    if (n <= 0 || path.empty())
        return;
    try {
        // The settings are loaded, changed and saved whole, so the others carry over. Saving after
        // a failed parse would replace the user's text with whatever was loaded.
        VelmorathV4::UserSettings s = VelmorathV4::load_user_settings(path);
        if (s.parse_failed)
            return;
        s.has_disc_selected = true;
        s.disc_selected = n;
        VelmorathV4::save_user_settings(path, s);
    } catch (const std::exception &) {
        // The choice is only a convenience for the next start.
    }
}

std::string disc_mount_failure_message(const fs::path &handed)
{
    std::string text = "The disc image was found and verified, but the CD-ROM drive could not mount it, so the game "
                       "would boot with an empty drive.\n\nSelected:\n" +
                       handed.string();
    const VelmorathV4::DiscPathResolution res = VelmorathV4::resolve_disc_path(handed);
    // Added only when resolving leads to another path, so the same one is not printed twice.
    if (res.mount_path != handed)
        text += "\nMounted as:\n" + res.mount_path.string();
    if (!res.note.empty())
        text += "\n\n" + res.note;
    text += "\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting the .bin "
            "directly also works.";
    return text;
}
