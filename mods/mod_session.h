// mod_session: the mod runtime's launch-side services: initialising it from the mods folder,
// committing the session for a launch and its effective disc (the netplay profile and plan pieces
// are mod_netplay.h's, the plug-in audit mod_plugins.h's). Placeholder: the mod runtime is not
// built yet, so no mod is installed and every commit succeeds with nothing to apply. Main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mods/mod_netplay.h"

namespace VelmorathV4 {

// Binds the mod runtime to the mods folder and the game; false with err when it cannot be used.
bool mod_runtime_initialize(const std::filesystem::path &mods_folder, const std::string &game_id, uint32_t entry,
                            const std::filesystem::path &exe_path, std::string &err);
// Resolves and installs the selected mods for an offline launch; false with err.
bool mod_runtime_commit(const std::filesystem::path &disc, std::string &err, bool offline);
// A derived or private disc image of the committed mods, or empty.
std::filesystem::path mod_runtime_effective_disc_path();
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

// Activates the committed plan's plugins; enables its disc-side hooks once the disc is mounted.
void mod_runtime_activate_plugins();
void mod_runtime_enable_disc_patches();
