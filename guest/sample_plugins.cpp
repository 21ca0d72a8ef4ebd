// sample_plugins: the sample game's own mod plugins. Widescreen belongs to mods: the display aspect
// is widened only by a mod's plugin, and this one is the sample's.
#include "guest/sample_plugins.h"

#include "host/mod_present.h"
#include "mods/mod_plugins.h"

namespace {

// 16:9, with the 2D layer's size kept proportional by the widescreen layer.
void widescreen_activate()
{
    psx_mod_set_fixed_display_aspect(16, 9);
    psx_mod_set_widescreen_hud_size(1);
}

} // namespace

int sample_plugins_register() { return psx_mod_register_activation_plugin("sample.widescreen", widescreen_activate); }
