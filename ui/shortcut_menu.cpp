// shortcut_menu: the savestate menu's picture state and notices (placeholders: nothing is drawn).
#include "ui/shortcut_menu.h"

#include "host/host_input.h"

namespace {

struct MenuState {
    int32_t savestate_open; // savestate menu picture shown
    int32_t savestate_slot; // its slot
};

MenuState s = {0, 0};

} // namespace

void psx_savestate_menu_set_state(int open, int slot)
{
    s.savestate_open = open != 0;
    s.savestate_slot = slot;
}

int psx_savestate_menu_is_open() { return s.savestate_open; }
int psx_savestate_menu_slot() { return s.savestate_slot; }

void host_osd_push(const char *, uint32_t) {}

void shortcut_menu_reset()
{
    s = MenuState{0, 0};
    shortcut_menu_model_reset();
    *shortcut_menu_shared() = ShortcutMenuShared{false, 0, 0, 0};
}
