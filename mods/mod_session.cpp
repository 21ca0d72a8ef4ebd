// mod_session: the netplay commits of the mod runtime. Each decides, before the guest boots, which
// plan a netplay session commits: the title's netplay profile; the host's offer (content
// negotiation with a lobby match); the local selections proved by their portable fingerprint
// (negotiation without a match); or a vanilla session keeping only what changes this player's own
// view. The offer comes from another machine: it is applied to the runtime's own manager, whose
// selections are put back when the commit fails, and the player's selections before the session
// come back when it ends. Netplay is compiled out of this build, so only tests hand these a match
// record. Main thread, before the guest starts; no lock.
#include "mods/mod_session.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"

namespace VelmorathV4 {
namespace {

// The player's manager as it was before the first netplay commit that succeeded; empty outside
// netplay.
std::optional<ModPackageManager> &offline_manager_before_netplay()
{
    static std::optional<ModPackageManager> kept;
    return kept;
}

void set_error(std::string &err, const std::string &text) { err = text; }

// Puts back what an offer may have changed. The catalog is never edited by a netplay commit, so it
// stays in place and the plans that point into it stay valid.
void restore_choices(RuntimeMods &s, const ModPackageManager &kept, const std::string &kept_fp)
{
    s.manager.selections = kept.selections;
    s.manager.excluded_package_ids = kept.excluded_package_ids;
    s.manager.shared_sources = kept.shared_sources;
    mod_runtime_set_session_plan_fp(kept_fp);
}

void keep_offline_manager(const ModPackageManager &copy)
{
    if (!offline_manager_before_netplay())
        offline_manager_before_netplay() = copy;
}

} // namespace

void mod_runtime_drop_netplay_state()
{
    offline_manager_before_netplay().reset();
    mod_runtime_set_session_plan_fp("");
}

std::string mod_runtime_plan_fingerprint_portable()
{
    const RuntimeMods &s = state();
    if (!s.initialized)
        return {};
    return mod_netplay_portable_fingerprint(s.manager, s.game_id, s.exe_sha256);
}

bool mod_runtime_verify_session_plan_fp(std::string *error)
{
    const std::string &session = mod_runtime_session_plan_fp();
    if (session.empty())
        return true;
    return mod_netplay_check_plan_fp(session, mod_runtime_plan_fingerprint_portable(), error);
}

bool mod_runtime_clear_for_netplay(std::string *error)
{
    psx_mod_netplay_set_active(0);
    psx_mod_netplay_set_options_identity("");
    RuntimeMods &s = state();
    if (error)
        error->clear();
    if (!s.initialized)
        return true;
    mod_runtime_drop_committed_plan();
    std::printf("velmorath: mods cleared for netplay (vanilla session)\n");
    return true;
}

bool mod_runtime_commit_netplay_with(const std::filesystem::path &disc, const PsxLobbyMatchCaps *match,
                                     std::string &err)
{
    mod_runtime_clear_for_netplay(&err);
    const PSXModNetplayProfile *profile = psx_mod_netplay_profile();
    if (!profile)
        return true;
    RuntimeMods &s = state();
    ModResolution plan;
    if (!mod_netplay_profile_plan(s.initialized ? &s.manager : nullptr, match, plan, &err))
        return false;
    // The session's disc is fingerprinted like a commit's, so that disc_sha256 always belongs to
    // disc_path and a later commit for the same disc does not resolve with another disc's digest.
    mod_runtime_fingerprint_disc(disc);
    s.plan = std::move(plan);
    reset_live_option_overrides();
    mod_runtime_set_session_plan_fp("");
    psx_mod_netplay_set_active(1);
    std::printf("velmorath: title netplay profile %s (%s)\n", profile->version, profile->simulation_plugin);
    return true;
}

bool mod_runtime_commit_netplay(const std::filesystem::path &disc, std::string &err)
{
    return mod_runtime_commit_netplay_with(disc, psx_lobby_match_caps(), err);
}

bool mod_runtime_commit_for_netplay_with(const std::filesystem::path &disc, const PsxLobbyMatchCaps *match,
                                         std::string &err)
{
    if (psx_mod_netplay_profile())
        return mod_runtime_commit_netplay_with(disc, match, err);
    if (!match || !match->matched)
        return mod_runtime_commit_for_direct_netplay(disc, err);
    if (match->package_count <= 0) {
        // The host runs no mods: a vanilla session.
        mod_runtime_set_session_plan_fp("");
        return mod_runtime_clear_for_netplay(&err);
    }
    const std::string offer_fp(match->offer_fingerprint, strnlen(match->offer_fingerprint,
                                                                  sizeof match->offer_fingerprint));
    if (offer_fp.empty()) {
        set_error(err, "Netplay mod plan is missing its fingerprint.");
        return false;
    }
    RuntimeMods &s = state();
    const ModPackageManager kept = s.manager;
    const std::string kept_fp = mod_runtime_session_plan_fp();
    mod_runtime_set_session_plan_fp(offer_fp);
    if (s.initialized && !mod_netplay_apply_offer(s.manager, *match, &err)) {
        restore_choices(s, kept, kept_fp);
        return false;
    }
    // The install step checks every resource's media and the plan against the host's fingerprint.
    if (!mod_runtime_commit(disc, err, false)) {
        restore_choices(s, kept, kept_fp);
        return false;
    }
    keep_offline_manager(kept);
    return true;
}

bool mod_runtime_commit_for_netplay(const std::filesystem::path &disc, std::string &err)
{
    return mod_runtime_commit_for_netplay_with(disc, psx_lobby_match_caps(), err);
}

bool mod_runtime_commit_for_direct_netplay(const std::filesystem::path &disc, std::string &err)
{
    if (psx_mod_netplay_profile())
        return mod_runtime_commit_netplay(disc, err);
    RuntimeMods &s = state();
    if (!s.initialized) {
        mod_runtime_set_session_plan_fp("");
        return true;
    }
    const ModPackageManager kept = s.manager;
    const std::string kept_fp = mod_runtime_session_plan_fp();
    mod_runtime_set_session_plan_fp(""); // the install step accepts the local plan
    if (!mod_runtime_commit(disc, err, false)) {
        restore_choices(s, kept, kept_fp);
        return false;
    }
    const std::string portable = mod_runtime_plan_fingerprint_portable();
    if (portable.size() != 64) {
        // The plan stays committed; the peers have nothing to compare it by.
        set_error(err, "LAN mods did not produce a verified content fingerprint.");
        restore_choices(s, kept, kept_fp);
        return false;
    }
    mod_runtime_set_session_plan_fp(portable);
    keep_offline_manager(kept);
    return true;
}

bool mod_runtime_commit_netplay_view(const std::filesystem::path &disc, std::string &err)
{
    if (psx_mod_netplay_profile())
        return mod_runtime_commit_netplay(disc, err);
    std::string own;
    mod_runtime_clear_for_netplay(&own);
    RuntimeMods &s = state();
    if (!s.initialized)
        return true;
    mod_runtime_fingerprint_disc(disc);
    const ModResolution full = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, false);
    if (!full.ok)
        return true;
    const std::vector<std::string> keep = mod_runtime_netplay_view_features(full);
    if (keep.empty())
        return true;
    // The reduced plan comes from a copy of the selections; the player's stored ones never change.
    ModSelections players = s.manager.selections;
    s.manager.selections = mod_netplay_view_selections(s.manager, keep);
    ModResolution reduced = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, false);
    s.manager.selections = std::move(players);
    if (!install_plan(std::move(reduced), false, false, &own)) {
        std::fprintf(stderr, "velmorath: netplay own-view mods unavailable (%s)\n", own.c_str());
        return mod_runtime_clear_for_netplay(&err);
    }
    s.own_view_committed = true;
    for (const std::string &key : keep)
        std::printf("velmorath: netplay keeps %s for this player's own view only\n", key.c_str());
    err.clear();
    return true;
}

bool mod_runtime_netplay_view_active()
{
    const RuntimeMods &s = state();
    return mod_netplay_view_plan_active(s.plan, s.own_view_committed);
}

bool mod_runtime_netplay_input_active()
{
    const RuntimeMods &s = state();
    return mod_netplay_input_plan_active(s.plan, s.own_view_committed);
}

void mod_runtime_end_netplay()
{
    if (psx_mod_netplay_is_active())
        mod_runtime_clear_for_netplay(nullptr);
    std::optional<ModPackageManager> &kept = offline_manager_before_netplay();
    if (!kept)
        return;
    mod_runtime_clear_for_netplay(nullptr);
    RuntimeMods &s = state();
    // The plans were emptied above, so nothing points into the catalog that goes.
    s.manager = std::move(*kept);
    kept.reset();
    mod_runtime_set_session_plan_fp("");
    s.last_plan = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, true);
}

} // namespace VelmorathV4
