// sample_plugins: the sample game's own mod plugins. Widescreen belongs to mods: the display aspect
// is widened only by a mod's plugin, and this one is the sample's.
#include "guest/sample_plugins.h"

#include "geometry/ws_session.h"
#include "host/mod_present.h"
#include "mods/mod_plugins.h"

namespace {

// Every frame of the sample is its 3D scene: the widescreen layer widens each one.
int sample_world_scene() { return 1; }

// 16:9, the world revealed at the sides and the 2D layer drawn at its own size.
void widescreen_activate()
{
    psx_mod_set_fixed_display_aspect(16, 9);
    psx_mod_set_world_scene_predicate(sample_world_scene);
    psx_mod_set_widescreen_hud_size(1);
}

} // namespace

int sample_plugins_register() { return psx_mod_register_activation_plugin("sample.widescreen", widescreen_activate); }
