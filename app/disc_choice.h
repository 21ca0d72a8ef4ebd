// disc_choice: which disc image a launch puts in the drive: --disc, the configured or remembered
// disc (settings.toml [disc] path, "disc.cfg"), the "disc" folders near the executable or a file
// dialog; each candidate normalised to the image really mounted and checked (unopenable images are
// refused, a wrong or unreadable header only warns). Also the multi-disc roster of the launch.
// Main thread, once per launch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The serial the disc must carry: the expected game id when no per-disc serials are configured,
// else the serial listed for the disc's upper-cased stem (empty when it is not listed).
std::string expected_serial_for_disc(const std::filesystem::path &disc, const std::string &expected);

// True when the image may be booted: it opened. An image without a readable header, without the
// expected serial or shorter than its own track table and file system gives the "Disc Image
// Warning" notice and is still accepted; one that cannot be opened gives "Disc Image Not Found"
// and is refused.
bool validate_disc_for_launch(const std::filesystem::path &path, const std::string &expected);
// The name a disc gives its game: the volume label with its underscores as spaces, else the name of
// the program it boots without folder, extension and version; empty when it has neither.
std::string disc_game_name(const std::string &volume_label, const std::string &boot_path);
// The warning for an image that holds fewer sectors than its track table and file system describe.
std::string disc_cut_short_message(const std::filesystem::path &path, uint32_t holds, uint32_t described);

// The disc image to boot, first success of: --disc (cli; nothing else is tried), the configured
// disc, "disc.cfg", the disc folders (remembered in disc.cfg), the file dialog (remembered). Empty
// when nothing was found or the dialog was cancelled.
std::filesystem::path resolve_disc_for_runtime(const std::filesystem::path &configured, const char *cli,
                                               const std::string &expected, const char *argv0);

// The roster when game.toml lists no discs: the images of the first "disc" folder near the
// executable that holds any, with its log line; empty when none does.
std::vector<std::filesystem::path> disc_folder_roster(const char *argv0);

// The disc step of a launch. configured is the roster's first image or settings.toml's [disc]
// path; selected the settled 1-based number (has_selected: settings.toml set it). Returns the boot
// disc (roster choice applied), empty when none.
std::filesystem::path choose_boot_disc(const std::filesystem::path &configured, bool has_cli_disc,
                                       const std::string &cli_disc, bool has_config,
                                       const std::vector<std::filesystem::path> &roster, bool has_selected,
                                       int selected, const std::string &expected, const char *argv0);

// Hands a roster of more than one image to the drive after it mounted `mounted` (may be empty):
// each entry located on this machine (a missing one is reported and kept normalised), selected
// being the mounted image's roster position when found, else `selected`. Nothing for 0 or 1 image.
void hand_roster_to_drive(const std::vector<std::filesystem::path> &roster, const char *argv0,
                          const std::filesystem::path &mounted, int selected);

// Records disc n as settings.toml's [disc] selected; nothing for n <= 0, without a recorded
// settings path or for a settings file that does not parse. Never reports failure.
void persist_boot_disc(int n);

// The "Disc Could Not Be Mounted" notice text for the image handed to the drive.
std::string disc_mount_failure_message(const std::filesystem::path &handed);
