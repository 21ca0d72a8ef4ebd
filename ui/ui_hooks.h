// ui_hooks: what the menus need of start-up, which sits above them (remembering the chosen disc, the
// desktop's file dialog), and the menus' one road for on-screen notices. app/machine.cpp fills the
// table; until then no disc is remembered and every dialog answers as cancelled. Main thread, except
// a dialog's completion, which may come from any thread.
#pragma once

#include <cstdint>

// One choice of a dialog's type list: its name and ';'-separated extensions ("mcd;mcr"; "*" for all).
struct UiFileFilter {
    const char *name;
    const char *patterns;
};

struct UiFileDialog {
    int32_t save;              // 1 asks for a file to write, 0 for an existing one
    const char *default_name;  // suggested file name of a save dialog, may be null
    const UiFileFilter *filters;
    int32_t filter_count;
};

struct UiAppHooks {
    // Remembers disc n (1-based) as the one to boot next time.
    void (*persist_disc)(int n);
    // Starts a dialog and returns 1; done(user, path) then runs exactly once, from any thread, with
    // the chosen path or null (cancel, failure). 0 when no dialog can be shown (done never runs).
    int (*file_dialog)(const UiFileDialog *dialog, void (*done)(void *user, const char *path), void *user);
};

// Installs the table (null restores the inert one).
void ui_set_app_hooks(const UiAppHooks *hooks);
const UiAppHooks &ui_app_hooks();

// A notice on screen for ms milliseconds; the last one is remembered for tests.
void ui_notice(const char *text, uint32_t ms);
// The last notice ("" when none since the reset) and, when ms is not null, its time.
const char *ui_last_notice(uint32_t *ms);
void ui_notice_reset();
