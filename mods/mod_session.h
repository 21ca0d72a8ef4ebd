// mod_session: the mod runtime's launch side: initialising it from the mods folder, committing the
// selected mods for a launch (resources prepared, the plan resolved, verified against the real media
// and installed, a derived disc built into mods/cache) and the disc to mount, then the netplay
// commits (the netplay plan and profile pieces are mod_netplay.h's, the plug-in audit mod_plugins.h's).
// Main thread, before the guest starts; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mods/mod_netplay.h"

namespace VelmorathV4 {

// Binds the runtime to the mods folder and the game: scans the packages (a broken manifest is
// printed and left out), loads state.toml, fingerprints the program image (none: no digest) and
// gives HD-texture packages their default pack folder. False with err only when the catalog or
// state.toml cannot be read; the runtime then stays idle and every commit succeeds doing nothing.
bool mod_runtime_initialize(const std::filesystem::path &mods_folder, const std::string &game_id, uint32_t entry,
                            const std::filesystem::path &exe_path, std::string &err);
// One launch's commit: fingerprints the disc (once per path), prepares resources, resolves the
// selections and installs the plan. save_selections is true for an ordinary launch (state.toml is
// saved) and false for the netplay commits. False with err; the committed plan then stays as it was.
bool mod_runtime_commit(const std::filesystem::path &disc, std::string &err, bool save_selections);
// Runs the media preparers of the selected packages; false with err.
bool mod_runtime_prepare_resources(const std::filesystem::path &disc, std::string &err);
// The commit with a progress report (fraction, negative when unknown, and a text) that may cancel
// by returning false ("Preparation canceled."). For a launcher front end.
bool mod_runtime_prepare_for_launcher(const std::filesystem::path &disc, std::string &err,
                                      const std::function<bool(float, const std::string &)> &progress);
// Always false: there is no cached preparation.
bool mod_runtime_try_prepare_cached(const std::filesystem::path &disc);
// The committed plan's fingerprint (64 lowercase hex digits, empty before a commit).
const std::string &mod_runtime_fingerprint();
const std::filesystem::path &mod_runtime_root();
// The derived disc of the committed plan, or empty: the caller then mounts the disc it chose.
const std::filesystem::path &mod_runtime_effective_disc_path();

// A package an offline launch left out, and why.
struct ModLaunchProblem {
    std::string package;
    std::string reason;
};
// The offline launch's commit. When the selected mods cannot be committed together, the packages
// that keep them from it (a bad manifest value, a missing donor, a failed patch, a derived disc that
// cannot be built...) are left out of this launch one by one, each named in left_out with its reason,
// and the rest is committed; a failure that is no package's own leaves every mod out. err holds the
// first commit's error whenever something was left out. False only when not even that could be
// committed; the stock disc is then what boots.
bool mod_runtime_commit_launch(const std::filesystem::path &disc, std::vector<ModLaunchProblem> &left_out,
                               std::string &err);
// The netplay commits. Each fails with err and leaves the player's selections as they were.
// Under a registered title netplay profile every one commits the profile's plan (its simulation
// plugin and settings package only). Otherwise: the host's offer of the lobby's match record
// (content negotiation on, a match), the local selections whose portable fingerprint becomes the
// session's (negotiation on, no match), or a vanilla session that keeps only the features changing
// this player's own view (negotiation off; never fails without a profile).
bool mod_runtime_commit_netplay(const std::filesystem::path &disc, std::string &err);
bool mod_runtime_commit_for_netplay(const std::filesystem::path &disc, std::string &err);
bool mod_runtime_commit_for_direct_netplay(const std::filesystem::path &disc, std::string &err);
bool mod_runtime_commit_netplay_view(const std::filesystem::path &disc, std::string &err);
// The first two with a given match record in place of the lobby's (which nothing fills in this
// build); null stands for no record.
bool mod_runtime_commit_netplay_with(const std::filesystem::path &disc, const PsxLobbyMatchCaps *match,
                                     std::string &err);
bool mod_runtime_commit_for_netplay_with(const std::filesystem::path &disc, const PsxLobbyMatchCaps *match,
                                         std::string &err);
// A vanilla runtime for a netplay session: no plan, no hooks, the title profile inactive. True.
bool mod_runtime_clear_for_netplay(std::string *error);
// Own-view mode: its plan holds plugins; one of them transforms this player's pad.
bool mod_runtime_netplay_view_active();
bool mod_runtime_netplay_input_active();
// The fingerprint of the stored selections resolved without the local disc's digest, empty when the
// runtime is idle, the plan fails or it uses media that was not verified.
std::string mod_runtime_plan_fingerprint_portable();
// The install step's check of a netplay plan: true while the session has no plan fingerprint or it
// equals the portable one; else false with "this machine resolves the session's mods differently
// from the host" (and both fingerprints' first 16 digits when this machine has one).
bool mod_runtime_verify_session_plan_fp(std::string *error);
// After a netplay session: the player's selections before it, and the plan the menus show.
void mod_runtime_end_netplay();

} // namespace VelmorathV4

