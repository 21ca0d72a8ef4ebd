// mod_netplay: the mod side of a netplay session, as far as it does not need the committed runtime:
// the plan syntax of a host's offer and its application to a package manager, the portable plan
// fingerprint and its check against the session's, the title netplay profile with its settings
// fingerprint and content identity, the title's own netplay function hooks, and the choice of the
// features a player may keep for their own view. Netplay sessions are compiled out of this build, so
// only hand-made match records reach these. File-static state (the profile, the session plan
// fingerprint, the hooks); main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mods/mod_package_manager.h"
#include "mods/mod_resolution.h"
#include "runtime/core/psx_abi.h"
#include "snapshots/netplay_offline.h"

// ---- The title netplay profile (registered by title code; nothing registers one in this build) ----
struct PSXModNetplayProfile {
    const char *simulation_plugin;  // registered plugin that simulates the title's netplay
    const char *version;            // 1..63 characters
    int32_t supports_rollback;
    int32_t supports_savestates;
    int32_t netplay_fast_boot;      // a netplay launch boots with a fixed BIOS plan
    uint32_t aspect_mask;           // bit i: aspect i (0 4:3, 1 16:9, 2 21:9) may be imposed; 0 none
    const char *renderer_plugin;    // may be null
    uint32_t (*state_digest)();     // joins the netplay core digest; may be null
    int32_t requires_texture_banks;
    const char *settings_package;   // with settings_feature, or both null
    const char *settings_feature;
    const char *renderer_option;    // with renderer_option_value, or both null
    const char *renderer_option_value;
};

// 1 when registered (or this very record already is); 0 when the record breaks a rule above or
// another one is registered. The record must outlive the process's use of it.
int psx_mod_register_netplay_profile(const PSXModNetplayProfile *profile);
const PSXModNetplayProfile *psx_mod_netplay_profile();
const char *psx_mod_netplay_version(const char *fallback);
int psx_mod_netplay_rollback_supported();    // 1 without a profile
int psx_mod_netplay_savestates_supported();  // 0 only while an active profile forbids them
void psx_mod_netplay_set_active(int on);     // on only with a profile
int psx_mod_netplay_is_active();
uint32_t psx_mod_netplay_session_id(uint32_t base);
// "" clears it; else 64 hexadecimal digits (kept in lower case), only with a profile that has a
// settings package. 0 on refusal, the old value kept.
int psx_mod_netplay_set_options_identity(const char *text);
const char *psx_mod_netplay_options_identity();
// The content identity of a plan fingerprint (null or 0 or 64 hexadecimal digits) into out (65
// bytes): the fingerprint itself in lower case without a profile, else the SHA-256 of it with the
// profile's identity. 0 for a bad fingerprint or a null out.
int psx_mod_netplay_content_identity(const char *plan_fingerprint, char out[65]);
// The imposed display aspect: 0 4:3, 1 16:9, 2 21:9. Setting it needs a profile allowing it.
int psx_mod_netplay_set_aspect(uint32_t aspect);
int psx_mod_netplay_aspect();
// Whether the profile imposes a display aspect at all (its mask is not 0).
int psx_mod_netplay_aspect_fixed();
int psx_mod_netplay_has_state_digest();
uint32_t psx_mod_netplay_state_digest();
int psx_mod_netplay_requires_texture_banks();
// Whether a netplay launch may use the renderer (1 is OpenGL).
int psx_mod_netplay_renderer_allowed(int renderer);

// The title's own netplay function hooks: an entry callback, or a filter whose non-zero result
// returns from the guest function at once. Run only during netplay, or offline when
// PSX_GAME_FILTER_OFFLINE_PROBE is exactly "1". 0 for a null callback or address 0.
int psx_game_register_netplay_function_entry(uint32_t address, void (*entry)(CPUState *, uint32_t));
int psx_game_register_netplay_function_filter(uint32_t address, int (*filter)(CPUState *, uint32_t));
// For the function-entry dispatch: runs the hooks at the guest address; 1 when a filter ended the
// function (the pc is then the return address).
int game_netplay_function_entry(CPUState *cpu, uint32_t address);
// How many hooks are registered (the dispatch is asked only while some hook exists).
uint32_t game_netplay_hook_count();

namespace VelmorathV4 {

// ---- The plan syntax of an offered package's features text ----
// A text is tokens separated by "," (an empty text: every feature); a token is a feature id with
// an optional "=" and option list; an option list is settings separated by "+", each an option id,
// "~" and a value (which may be empty and hold further "~"). A trailing separator ends a list.

// Splits a token at its first "=": name before it, rest after it (empty without "=").
void feat_token_split(const std::string &token, std::string &name, std::string &rest);
// Whether the text wants the feature: it is empty, or a token names the feature exactly.
bool feat_csv_wants(const std::string &features, const std::string &feature);
// Sets the options of the first token for the feature that has an option list. False with *error
// for a malformed setting ("<package>/<feature>: malformed option in netplay mod plan") or a value
// the manager refuses (its text, else "...: unsupported netplay option <id>"); settings before the
// failing one stay set.
bool feat_csv_apply_options(ModPackageManager &manager, const std::string &package, const std::string &feature,
                            const std::string &features, std::string *error);

// ---- The host's offer ----
// Makes the manager's selections the offer's: the offered versions selected, every feature
// switched on or off as the offer wants (repeated while switching cascades, at most 8 passes; a
// package not offered ends with its features off), and the offered option values set. At most 12
// entries are read, each text at most its array. False with *error at the first refusal; the
// manager may then be half changed (the caller works on a copy).
bool mod_netplay_apply_offer(ModPackageManager &manager, const PsxLobbyMatchCaps &offer, std::string *error);

// ---- Plan fingerprints ----
// The fingerprint of the manager's selections resolved with an empty disc digest (so the local
// disc image's file does not enter it), or empty when the plan fails or uses a resource whose media
// was not verified (no loaded media, or a digest that is not 64 digits).
std::string mod_netplay_portable_fingerprint(const ModPackageManager &manager, const std::string &game_id,
                                             const std::string &exe_sha256);
// Accepts when the session's fingerprint is empty or equals the local portable one; else false
// with *error "this machine resolves the session's mods differently from the host", followed by
// " (host <16 digits>, here <16 digits>)" when the local one is not empty.
bool mod_netplay_check_plan_fp(const std::string &session_fp, const std::string &local_fp, std::string *error);
// The session plan fingerprint the peers compare: empty outside a negotiated session. Stored as
// given.
void mod_runtime_set_session_plan_fp(const std::string &fingerprint);
const std::string &mod_runtime_session_plan_fp();
// Whether content negotiation is on for this launch (set once by start-up).
void mod_runtime_set_netplay_content_negotiation(bool on);
bool mod_runtime_netplay_content_negotiation();

// ---- Own-view features ----
// The feature keys ("<package>/<feature>", ascending) of a plan that may stay on for a player's own
// view: features whose plugins all carry a netplay role, that write no guest memory, overlay no
// disc bytes and belong to no package that derives a disc.
std::vector<std::string> mod_runtime_netplay_view_features(const ModResolution &plan);
// The manager's selections with every non-legacy feature of an installed package switched off
// (explicitly) unless its key is kept; kept features keep their stored or default state.
ModSelections mod_netplay_view_selections(const ModPackageManager &manager, const std::vector<std::string> &keep);
// The own-view mode's questions over a committed plan: any plugin at all, and an input plugin.
bool mod_netplay_view_plan_active(const ModResolution &plan, bool own_view_committed);
bool mod_netplay_input_plan_active(const ModResolution &plan, bool own_view_committed);

// ---- The title netplay profile's settings ----
// The settings plan of a profile (the settings package's selection, read back from a copy of
// manager with the settings feature on; with a host offer in match, its defaults overlaid with the
// offered values, else the local player's values) and its settings fingerprint (64 digits; empty
// without a settings package). A null manager stands for a runtime that was not initialised.
bool prepare_profile_settings(const PSXModNetplayProfile &profile, const PsxLobbyMatchCaps *match,
                              const ModPackageManager *manager, ModResolution &plan, std::string &fingerprint,
                              std::string *error);
// The settings fingerprint of a host's offer for the registered profile; false with "Title
// netplay settings offer is missing" unless it has a settings package and the offer one package.
bool mod_netplay_settings_fingerprint(const ModPackageManager *manager, const PsxLobbyMatchCaps &match,
                                      std::string &fingerprint, std::string *error);
// The plan a netplay commit under the registered profile installs (no writes, no disc changes):
// the simulation plugin, the renderer plugin when called for, the settings selection; it also sets
// the options identity. True with an empty plan when no profile is registered. False with *error
// for an uninitialised runtime (null manager), plugins that are not registered, refused settings or
// an offer the profile does not accept.
bool mod_netplay_profile_plan(const ModPackageManager *manager, const PsxLobbyMatchCaps *match, ModResolution &plan,
                              std::string *error);

} // namespace VelmorathV4

// Tests: forget the registered profile, its state and the hooks.
void psx_mod_netplay_clear_for_tests();
