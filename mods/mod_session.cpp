// mod_session: the netplay commits and the title netplay profile, placeholders until netplay's mod
// side lands: no session is ever negotiated, so every netplay commit succeeds with nothing to apply.
// The offline launch life cycle is mod_runtime_launch.cpp's.
#include "mods/mod_session.h"

namespace VelmorathV4 {

void mod_runtime_set_netplay_content_negotiation(bool) {}

bool mod_runtime_commit_netplay(const std::filesystem::path &, std::string &) { return true; }

bool mod_runtime_commit_for_netplay(const std::filesystem::path &, std::string &) { return true; }

bool mod_runtime_commit_for_direct_netplay(const std::filesystem::path &, std::string &) { return true; }

bool mod_runtime_commit_netplay_view(const std::filesystem::path &, std::string &) { return true; }

bool mod_runtime_netplay_view_active() { return false; }

void mod_runtime_end_netplay() {}

} // namespace VelmorathV4

const PSXModNetplayProfile *psx_mod_netplay_profile()
{
    return nullptr;
}

int psx_mod_netplay_rollback_supported()
{
    return 0;
}

int psx_mod_netplay_aspect() { return 0; }

int psx_mod_netplay_aspect_fixed() { return 0; }

bool psx_mod_netplay_set_aspect(int) { return false; }

bool psx_mod_netplay_renderer_allowed(int) { return true; }

bool psx_mod_netplay_requires_texture_banks() { return false; }
