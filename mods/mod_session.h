// mod_session: the mod runtime's launch-side services: initialising it from the mods folder,
// committing the session for a launch and its effective disc, and the netplay profile queries (the
// plug-in audit is mod_plugins.h's). Placeholder: the mod runtime is not built yet, so no mod is
// installed and every commit succeeds with nothing to apply. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace VelmorathV4 {

// Binds the mod runtime to the mods folder and the game; false with err when it cannot be used.
bool mod_runtime_initialize(const std::filesystem::path &mods_folder, const std::string &game_id, uint32_t entry,
                            const std::filesystem::path &exe_path, std::string &err);
// Resolves and installs the selected mods for an offline launch; false with err.
bool mod_runtime_commit(const std::filesystem::path &disc, std::string &err, bool offline);
// A derived or private disc image of the committed mods, or empty.
std::filesystem::path mod_runtime_effective_disc_path();
void mod_runtime_set_netplay_content_negotiation(bool on);
// The netplay variants of the commit (the title's netplay profile; matching or direct content
// negotiation; the netplay view only); false with err.
bool mod_runtime_commit_netplay(const std::filesystem::path &disc, std::string &err);
bool mod_runtime_commit_for_netplay(const std::filesystem::path &disc, std::string &err);
bool mod_runtime_commit_for_direct_netplay(const std::filesystem::path &disc, std::string &err);
bool mod_runtime_commit_netplay_view(const std::filesystem::path &disc, std::string &err);
bool mod_runtime_netplay_view_active();
// Restores the selections active before a netplay session.
void mod_runtime_end_netplay();

} // namespace VelmorathV4

// The registered title netplay profile; none in this build.
struct PSXModNetplayProfile {
    const char *options_identity_key;   // with the value below: the options-identity text pair
    const char *options_identity_value;
};
const PSXModNetplayProfile *psx_mod_netplay_profile();
// Whether the mod runtime supports rollback netplay.
int psx_mod_netplay_rollback_supported();

// Activates the committed plan's plugins; enables its disc-side hooks once the disc is mounted.
void mod_runtime_activate_plugins();
void mod_runtime_enable_disc_patches();
// The profile's display aspect code (1 16:9, 2 21:9, other 4:3) and whether it fixes the aspect.
int psx_mod_netplay_aspect();
int psx_mod_netplay_aspect_fixed();
// Stores the aspect code derived for a netplay session; false when refused.
bool psx_mod_netplay_set_aspect(int code);
// Whether the profile allows the renderer (0 software, 1 OpenGL, 2 Vulkan), and needs texture banks.
bool psx_mod_netplay_renderer_allowed(int renderer);
bool psx_mod_netplay_requires_texture_banks();
