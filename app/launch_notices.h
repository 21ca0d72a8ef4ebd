// launch_notices: how start-up tells the player about a problem with the disc or the BIOS (a line
// on stderr and a message box) and asks for a file (the desktop's open-file dialog). Headless and
// hidden-window runs never block: no box, no dialog. Stateless; main thread, before any window.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ui/ui_hooks.h"

enum class NoticeKind { warning, information };

// "<title>: <message>" on stderr, then a message box of that kind unless the run is headless, keeps
// its window hidden or has no display; the box's text is wrapped to launcher_box_text's lines.
// Returns when the player dismissed the box (or at once without one); a SIGINT, SIGTERM or SIGHUP
// meanwhile closes the box and ends the run (status 0: the run would have gone on).
void launcher_notice(const std::string &title, const std::string &message, NoticeKind kind);
void launcher_warning(const std::string &title, const std::string &message);
// A warning that tells why the start fails: as launcher_warning, but a SIGINT, SIGTERM or SIGHUP
// while its box waits ends the run with status, the start's own (1, or 2 for the command line; 0
// where something else runs in place of what was refused).
void launcher_failure(const std::string &title, const std::string &message, int status);
// The same box without the stderr line, for a failure that standard error has told already.
void launcher_failure_box(const std::string &title, const std::string &message, int status);

// The widest line of a box's text, in characters: the box does not wrap its text, and this many
// fit on the narrowest screen a game runs on (640 pixels).
constexpr size_t kNoticeBoxColumns = 72;
// message with every line longer than columns characters (UTF-8 code points) broken at its last
// space that keeps it within them, else after its last '/' within them (a path), else at the
// limit; the line breaks it has stay.
std::string launcher_box_text(const std::string &message, size_t columns = kNoticeBoxColumns);

// The box process the notices start (this program again, with an internal first argument): true
// when argv asks for it, and its whole run, which returns the exit status. Asking also tells the
// notices that this program can be started as its own box process; a program that never asks (a
// tool or test linking the start-up) shows its boxes itself.
bool launcher_notice_box_requested(int argc, char **argv);
int launcher_notice_box_main(int argc, char **argv);

// One choice of a dialog's file-type list: a description and its ';'-separated patterns.
struct FileFilter {
    const char *description;
    const char *pattern; // e.g. "*.cue;*.bin"
};

// Asks for an existing file (zenity, else kdialog, started with an argument vector) and stores it
// in out. False when the player cancels, the dialog fails, or no dialog can be shown (headless,
// hidden window, no display or no dialog tool): the last case writes the line that tells the
// player which option (e.g. "--disc") supplies the file instead. out is unchanged on false.
bool pick_runtime_file(const std::string &title, const std::vector<FileFilter> &filter, std::filesystem::path &out,
                       const char *option);

// The menus' dialog (ui/ui_hooks.h): the same tools on a thread of their own, so the caller can stop
// waiting; done(user, path or null) runs on that thread when the tool ends. 0 (done never runs)
// when no dialog can be shown.
int launcher_file_dialog_start(const UiFileDialog *dialog, void (*done)(void *user, const char *path), void *user);
