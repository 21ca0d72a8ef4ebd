// mod_netplay_plan: a host's offer in the plan syntax applied to a package manager, the portable
// plan fingerprint and its check, and the own-view feature choice. The offer comes from another
// machine: its texts are read only within their arrays and every value goes through the manager's
// own checks.
#include "mods/mod_netplay.h"

#include <cstring>
#include <map>
#include <set>

namespace VelmorathV4 {

namespace {

// Caps how far offer.packages is indexed, since package_count comes from the other machine: a
// count of 40 is read as 12.
constexpr int kMaxOfferPackages = 12;
// Bounds the switching loop, so features that keep switching each other back and forth cannot hold
// it forever.
constexpr int kMaxReconcilePasses = 8;

// Process-wide and unlocked; the accessors near the end of the file reach it through plan_state().
struct NetplayPlanState {
    bool content_negotiation = false;
    std::string session_plan_fp; // empty, or the fingerprint the session agreed on
};

NetplayPlanState &plan_state()
{
    static NetplayPlanState s;
    return s;
}

// A text of the match record, never past its array.
template <size_t N> std::string record_text(const char (&text)[N]) { return std::string(text, strnlen(text, N)); }

// The list's items separated by sep; the empty item after a final separator is not one.
std::vector<std::string> split_list(const std::string &text, char sep)
{
    std::vector<std::string> items;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = text.find(sep, at);
        if (end == std::string::npos) {
            // A non-empty last item has no separator after it and is added here. An empty text
            // still gives one empty item, while "a," gives just "a" and "a,,b" keeps the empty
            // item in the middle.
            if (at < text.size() || items.empty())
                items.push_back(text.substr(at));
            break;
        }
        items.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return items;
}

// Callers may pass a null error when they need no text, so failures are reported through here
// instead of by writing *error directly.
void set_error(std::string *error, const std::string &text)
{
    if (error)
        *error = text;
}

// A package of a single legacy feature is switched as a whole.
bool legacy_style(const ModPackage &p) { return p.features.size() == 1 && p.features[0].legacy; }

// The count must already be limited to kMaxOfferPackages, as it is the sole bound on the index.
// The first entry with the id wins, and null means the package is not offered. The result points
// into the offer, so it lives no longer than that.
const PsxLobbyMatchPackage *offer_entry(const PsxLobbyMatchCaps &offer, int count, const std::string &id)
{
    for (int i = 0; i < count; ++i)
        if (record_text(offer.packages[i].id) == id)
            return &offer.packages[i];
    return nullptr;
}

// One pass over the catalog switching features to what the offer wants; *changed when a switch
// took effect (a switch can cascade into others through requirements, so passes repeat).
bool reconcile_pass(ModPackageManager &m, const PsxLobbyMatchCaps &offer, int count, bool *changed, std::string *error)
{
    for (const auto &[id, versions] : m.catalog) {
        // The features come from the currently selected version, which is why the offered versions
        // have to be selected before the first pass.
        const ModPackage *p = m.selected_package(id);
        if (!p)
            continue;
        const PsxLobbyMatchPackage *entry = offer_entry(offer, count, id);
        const std::string features = entry ? record_text(entry->features) : std::string();
        // For a legacy-style package being listed at all is what counts; the entry's features text
        // is not looked at.
        if (legacy_style(*p)) {
            const bool on = m.feature_enabled(id, p->features[0].id);
            if (on == (entry != nullptr))
                continue;
            std::string why;
            // A refused switch-on ends the whole application, but a refused switch-off is passed
            // over and does not count as a change. It is tried again if something else in this
            // pass makes another pass run.
            if (m.set_enabled(id, entry != nullptr, &why)) {
                *changed = true;
            } else if (entry) {
                set_error(error, why);
                return false;
            }
            continue;
        }
        for (const ModFeature &f : p->features) {
            // The entry test must come first: a package that is not offered has an empty features
            // text here, which feat_csv_wants would read as a wish for every feature.
            const bool wanted = entry && feat_csv_wants(features, f.id);
            // The state is asked afresh for each feature, because an earlier switch in this same
            // pass may already have cascaded into this one.
            if (wanted == m.feature_enabled(id, f.id))
                continue;
            std::string why;
            if (m.set_feature_enabled(id, f.id, wanted, &why)) {
                *changed = true;
            } else if (wanted) {
                set_error(error, why);
                return false;
            }
        }
    }
    return true;
}

// Runs after the passes have settled the switches. It rejects names the selected version does not
// have, switches the features once more and sets their option values.
bool apply_entry(ModPackageManager &m, const PsxLobbyMatchPackage &entry, std::string *error)
{
    const std::string id = record_text(entry.id);
    const ModPackage *p = m.selected_package(id);
    if (!p) {
        set_error(error, id + " is not installed");
        return false;
    }
    std::string why;
    if (legacy_style(*p)) {
        // The whole package: an offer cannot carry option values of a legacy-style package.
        if (m.set_enabled(id, true, &why))
            return true;
        set_error(error, why);
        return false;
    }
    const std::string features = record_text(entry.features);
    // An empty text wants every feature and carries no options, so the switching done by the
    // passes is relied on as it stands.
    if (features.empty())
        return true;
    // All names are checked before anything is switched for this entry, so an unknown name leaves
    // the package as the passes left it. An empty token, as in "a,,b", has an empty name and is
    // refused too unless a feature has that id.
    for (const std::string &token : split_list(features, ',')) {
        std::string name, rest;
        feat_token_split(token, name, rest);
        bool known = false;
        for (const ModFeature &f : p->features)
            known = known || f.id == name;
        if (!known) {
            set_error(error, id + ": unknown netplay feature " + name);
            return false;
        }
    }
    for (const ModFeature &f : p->features) {
        const bool wanted = feat_csv_wants(features, f.id);
        // Asked without comparing the current state first, so a wanted feature that cannot be on
        // is reported here even when the passes ran out before settling.
        if (!m.set_feature_enabled(id, f.id, wanted, &why) && wanted) {
            set_error(error, why);
            return false;
        }
        if (wanted && !feat_csv_apply_options(m, id, f.id, features, error))
            return false;
    }
    return true;
}

std::string first16(const std::string &s) { return s.substr(0, 16); }

} // namespace

// Without "=", eq is npos and substr takes the whole token as the name. Later "=" signs stay in
// the rest: "hud=title~a=b" gives "hud" and "title~a=b". Neither output may be the token itself,
// which is still read after name is written.
void feat_token_split(const std::string &token, std::string &name, std::string &rest)
{
    const size_t eq = token.find('=');
    name = token.substr(0, eq);
    rest = eq == std::string::npos ? std::string() : token.substr(eq + 1);
}

bool feat_csv_wants(const std::string &features, const std::string &feature)
{
    if (features.empty())
        return true;
    // Whole names are compared, so "hud2=size~1" does not switch on "hud". A text of "," is not
    // empty: it yields one empty token and so wants no feature with a real id.
    for (const std::string &token : split_list(features, ',')) {
        std::string name, rest;
        feat_token_split(token, name, rest);
        if (name == feature)
            return true;
    }
    return false;
}

bool feat_csv_apply_options(ModPackageManager &manager, const std::string &package, const std::string &feature,
                            const std::string &features, std::string *error)
{
    if (features.empty())
        return true;
    std::string options;
    for (const std::string &token : split_list(features, ',')) {
        std::string name, rest;
        feat_token_split(token, name, rest);
        // A bare token does not end the search: in "hud,hud=size~2" the second token supplies the
        // options. Once a list is found, later tokens for the same feature are ignored.
        if (name == feature && !rest.empty()) {
            options = rest;
            break;
        }
    }
    if (options.empty())
        return true;
    for (const std::string &setting : split_list(options, '+')) {
        const size_t tilde = setting.find('~');
        // Both a missing "~" and an empty option id are malformed, such as "size" or "~2". In
        // "size~2+label~a~b" the first "~" of each setting divides it, giving size the value "2"
        // and label the value "a~b".
        if (tilde == std::string::npos || tilde == 0) {
            set_error(error, package + "/" + feature + ": malformed option in netplay mod plan");
            return false;
        }
        const std::string option = setting.substr(0, tilde);
        std::string why;
        if (!manager.set_feature_option(package, feature, option, setting.substr(tilde + 1), &why)) {
            set_error(error, !why.empty() ? why : package + "/" + feature + ": unsupported netplay option " + option);
            return false;
        }
    }
    return true;
}

// The order matters: versions decide which features exist, the passes then bring the switches in
// line, and options come last, on features already switched on.
bool mod_netplay_apply_offer(ModPackageManager &manager, const PsxLobbyMatchCaps &offer, std::string *error)
{
    const int count = offer.package_count < kMaxOfferPackages ? offer.package_count : kMaxOfferPackages;
    for (int i = 0; i < count; ++i) {
        const std::string id = record_text(offer.packages[i].id);
        const std::string version = record_text(offer.packages[i].version);
        // An entry without a version keeps the version selected locally, yet still takes part in
        // the switching and option steps below.
        if (id.empty() || version.empty())
            continue;
        std::string why;
        if (!manager.select_version(id, version, &why)) {
            set_error(error, !why.empty() ? why : id + " " + version + " is not installed");
            return false;
        }
    }
    // Stops at the first pass that changes nothing. Using up all passes is not an error in itself;
    // apply_entry then asks again for the wanted features named in a non-empty text.
    for (int pass = 0; pass < kMaxReconcilePasses; ++pass) {
        bool changed = false;
        if (!reconcile_pass(manager, offer, count, &changed, error))
            return false;
        if (!changed)
            break;
    }
    for (int i = 0; i < count; ++i) {
        if (record_text(offer.packages[i].id).empty())
            continue;
        if (!apply_entry(manager, offer.packages[i], error))
            return false;
    }
    return true;
}

std::string mod_netplay_portable_fingerprint(const ModPackageManager &manager, const std::string &game_id,
                                             const std::string &exe_sha256)
{
    const ModResolution plan = manager.resolve(game_id, exe_sha256, "", false);
    if (!plan.ok)
        return {};
    // One unverified resource voids the whole fingerprint, since it would otherwise vouch for
    // bytes this machine has not checked. For the digest just the length is tested here.
    for (const ModResolution::Resource &r : plan.resources)
        if (!r.media || r.sha256.size() != 64)
            return {};
    return plan.fingerprint;
}

// An empty session fingerprint accepts any local plan, even one that failed to resolve. With a
// session fingerprint set, an empty local one is refused, and the message then omits the two
// prefixes. The comparison is exact, including letter case.
bool mod_netplay_check_plan_fp(const std::string &session_fp, const std::string &local_fp, std::string *error)
{
    if (session_fp.empty() || (!local_fp.empty() && local_fp == session_fp))
        return true;
    std::string text = "this machine resolves the session's mods differently from the host";
    if (!local_fp.empty())
        text += " (host " + first16(session_fp) + ", here " + first16(local_fp) + ")";
    set_error(error, text);
    return false;
}

void mod_runtime_set_session_plan_fp(const std::string &fingerprint) { plan_state().session_plan_fp = fingerprint; }

// Returns the live string, not a copy, so a reference held across a later set shows the new value.
const std::string &mod_runtime_session_plan_fp() { return plan_state().session_plan_fp; }

void mod_runtime_set_netplay_content_negotiation(bool on) { plan_state().content_negotiation = on; }

bool mod_runtime_netplay_content_negotiation() { return plan_state().content_negotiation; }

std::vector<std::string> mod_runtime_netplay_view_features(const ModResolution &plan)
{
    std::map<std::string, bool> keep;
    for (const ModResolution::Plugin &p : plan.plugins) {
        const bool role = p.netplay_local_view || p.netplay_input || p.netplay_host_output;
        const std::string key = p.package + "/" + p.feature;
        const auto it = keep.find(key);
        // A feature stays true while every plugin seen for it has a role; one without a role makes
        // it false for good. A feature that has no plugin gets no true entry and so is not offered
        // as own-view.
        keep[key] = it == keep.end() ? role : it->second && role;
    }
    for (const ModResolution::Write &w : plan.writes)
        keep[w.package + "/" + w.feature] = false;
    for (const ModResolution::Overlay &o : plan.overlays)
        keep[o.package + "/" + o.feature] = false;
    for (const ModResolution::DerivedDisc &d : plan.derived_discs)
        keep[d.package + "/*"] = false;
    std::vector<std::string> out;
    // The map's order gives the ascending result. With role plugins in p/fx and p/hud and a write
    // in p/fx, the result is p/hud alone; a derived disc in p would leave nothing.
    for (const auto &[key, kept] : keep) {
        if (!kept)
            continue;
        const std::string package = key.substr(0, key.find('/'));
        if (keep.count(package + "/*"))
            continue;
        out.push_back(key);
    }
    return out;
}

ModSelections mod_netplay_view_selections(const ModPackageManager &manager, const std::vector<std::string> &keep)
{
    const std::set<std::string> kept(keep.begin(), keep.end());
    // Works on a copy, so the manager keeps the player's own selections. Packages without a
    // selected version are carried over unchanged.
    ModSelections out = manager.selections;
    for (const auto &[id, versions] : manager.catalog) {
        const ModPackage *p = manager.selected_package(id);
        if (!p)
            continue;
        for (const ModFeature &f : p->features) {
            if (f.legacy)
                continue; // a legacy-style package keeps its own switch
            // Creates the entry when there was none, for kept features too; those are then left as
            // stored or as default-constructed.
            ModFeatureSelection &fs = out[id].features[f.id];
            if (kept.count(id + "/" + f.id))
                continue;
            fs.enabled = false;
            fs.is_explicit = true;
        }
    }
    return out;
}

// A plan that failed to resolve counts as inactive even if it lists plugins.
bool mod_netplay_view_plan_active(const ModResolution &plan, bool own_view_committed)
{
    return plan.ok && own_view_committed && !plan.plugins.empty();
}

bool mod_netplay_input_plan_active(const ModResolution &plan, bool own_view_committed)
{
    if (!own_view_committed || !plan.ok)
        return false;
    for (const ModResolution::Plugin &p : plan.plugins)
        if (p.netplay_input)
            return true;
    return false;
}

} // namespace VelmorathV4
