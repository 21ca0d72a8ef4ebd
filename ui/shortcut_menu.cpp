// shortcut_menu: notices (placeholder: nothing is drawn) and the reset of the menus' pictures.
#include "ui/shortcut_menu.h"

#include "host/host_input.h"

void host_osd_push(const char *, uint32_t) {}

void shortcut_menu_reset()
{
    shortcut_menu_model_reset();
    savestate_menu_reset();
    *shortcut_menu_shared() = ShortcutMenuShared{false, 0, 0, 0};
}
