// ui_hooks: the start-up hooks the menus call, and the notice road.
#include "ui/ui_hooks.h"

#include <cstdio>

#include "runtime/core/machine.h"
#include "ui/shortcut_menu.h"

namespace {

void remember_nothing(int) {}
int no_dialog(const UiFileDialog *, void (*)(void *, const char *), void *) { return 0; }

const UiAppHooks kNoApp = {remember_nothing, no_dialog};

struct NoticeState {
    UiAppHooks app;     // hooks in force
    char last[160];     // text of the last notice
    uint32_t last_ms;
};

NoticeState s = {kNoApp, {0}, 0};

} // namespace

void ui_set_app_hooks(const UiAppHooks *hooks) { psx_port_set(s.app, hooks, kNoApp); }

const UiAppHooks &ui_app_hooks() { return s.app; }

void ui_notice(const char *text, uint32_t ms)
{
    std::snprintf(s.last, sizeof s.last, "%s", text ? text : "");
    s.last_ms = ms;
    host_osd_push(text, ms);
}

const char *ui_last_notice(uint32_t *ms)
{
    if (ms)
        *ms = s.last_ms;
    return s.last;
}

void ui_notice_reset()
{
    s.last[0] = 0;
    s.last_ms = 0;
}
