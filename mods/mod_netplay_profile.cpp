// mod_netplay_profile: the title netplay profile (one record, registered once by title code), the
// session state it answers from, its settings fingerprint and content identity, the plan a netplay
// commit under it installs, and the title's own netplay function hooks.
#include "mods/mod_netplay.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mods/mod_package_internal.h"
#include "mods/mod_plugins.h"
#include "mods/mod_runtime_state.h"
#include "runtime/core/checksum.h"
#include "snapshots/netplay.h"

namespace {

// Both texts are fixed for every peer: they keep these digests apart from every other SHA-256.
constexpr char kContentDomain[] = "velmorath-netplay-content-id-1"; // 30 characters
constexpr char kSettingsDomain[] = "velmorath-settings-id-1";        // 23 characters
// The sizes count the terminating NUL, which sha_text hashes too, so 30 characters give 31 bytes.
static_assert(sizeof kContentDomain == 31 && sizeof kSettingsDomain == 24);

// A record made through the public functions carries one callback: the entry function leaves
// filter null and the filter function leaves on_entry null.
struct GameNetplayHook {
    uint32_t address; // guest address, low 29 bits
    void (*on_entry)(CPUState *, uint32_t);
    int (*filter)(CPUState *, uint32_t);
};

struct ProfileState {
    const PSXModNetplayProfile *profile = nullptr; // set once
    int aspect = 0;                                // imposed display aspect 0..2
    int active = 0;                                // a committed netplay session runs under the profile
    char options_identity[65] = {};                // "" or 64 lowercase hexadecimal digits
    std::vector<GameNetplayHook> hooks;            // sorted by address, registration order kept
    int offline_probe = -1;                        // PSX_GAME_FILTER_OFFLINE_PROBE, read once
};

// The static is built on the first call, so a registration made from another file's static
// initialiser still finds a constructed state.
ProfileState &ps()
{
    static ProfileState s;
    return s;
}

bool given(const char *text) { return text && *text; }
const char *or_empty(const char *text) { return text ? text : ""; }

// Lower-cases a text of hexadecimal digits; false for any other character.
bool lower_hex(const char *text, size_t n, char *out)
{
    // A refusal can leave out partly written and without a terminator, so callers decode into a
    // local buffer. out needs n + 1 bytes.
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c >= 'A' && c <= 'F')
            out[i] = char(c - 'A' + 'a');
        else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
            out[i] = c;
        else
            return false;
    }
    out[n] = '\0';
    return true;
}

bool profile_valid(const PSXModNetplayProfile &p)
{
    // A mask of at most 7 leaves three bits, one for each aspect 0 to 2.
    if (!given(p.simulation_plugin) || !given(p.version) || std::strlen(p.version) > 63 || p.aspect_mask > 7)
        return false;
    // Null means there is no renderer plugin; an empty name is refused, so later code can test the
    // pointer alone.
    if (p.renderer_plugin && !*p.renderer_plugin)
        return false;
    // Package and feature come together or not at all, and neither may be empty. Elsewhere
    // settings_package alone is tested before both are used.
    if (!p.settings_package != !p.settings_feature || (p.settings_package && (!*p.settings_package || !*p.settings_feature)))
        return false;
    if (!p.renderer_option != !p.renderer_option_value)
        return false;
    // The option can be looked up through the settings package alone, and it decides whether the
    // renderer plugin is loaded, so it needs both.
    return !p.renderer_option ||
           (*p.renderer_option && *p.renderer_option_value && p.renderer_plugin && p.settings_package);
}

// Hashing the terminator marks where each text ends: "ab","c" and "a","bc" give different input. A
// null text hashes like an empty one.
void sha_text(PsxSha256Ctx *ctx, const char *text)
{
    const char *t = or_empty(text);
    psx_sha256_update(ctx, t, std::strlen(t) + 1);
}

bool offer_present(const PsxLobbyMatchCaps *match) { return match && match->matched && match->package_count != 0; }

// A record field may fill its whole array with no NUL, so the length is bounded by N.
template <size_t N> std::string record_text(const char (&text)[N]) { return std::string(text, strnlen(text, N)); }

void set_error(std::string *error, const char *text)
{
    if (error)
        *error = text;
}

} // namespace

int psx_mod_register_netplay_profile(const PSXModNetplayProfile *profile)
{
    ProfileState &s = ps();
    if (!profile)
        return 0;
    // The comparison is by pointer: registering the same record again succeeds, while an equal
    // record at another address is refused.
    if (s.profile)
        return s.profile == profile ? 1 : 0;
    if (!profile_valid(*profile))
        return 0;
    // The pointer is kept and the record is not copied, so the record and its texts must stay
    // alive and unchanged while the profile is registered.
    s.profile = profile;
    const uint32_t mask = profile->aspect_mask;
    // Picks the lowest allowed aspect: mask 5 gives 0, mask 6 gives 1 and mask 4 gives 2. Mask 0
    // imposes nothing and also leaves 0.
    s.aspect = (mask == 0 || (mask & 1u)) ? 0 : (mask & 2u) ? 1 : 2;
    return 1;
}

const PSXModNetplayProfile *psx_mod_netplay_profile() { return ps().profile; }

const char *psx_mod_netplay_version(const char *fallback) { return ps().profile ? ps().profile->version : fallback; }

// Answers from the moment a profile is registered, whereas the savestate answer below restricts
// nothing until a session is active.
int psx_mod_netplay_rollback_supported() { return !ps().profile || ps().profile->supports_rollback != 0 ? 1 : 0; }

int psx_mod_netplay_savestates_supported()
{
    const ProfileState &s = ps();
    return s.active && s.profile && !s.profile->supports_savestates ? 0 : 1;
}

// Without a registered profile the flag stays 0 even when on is set, so the active state implies a
// profile.
void psx_mod_netplay_set_active(int on) { ps().active = on && ps().profile ? 1 : 0; }

int psx_mod_netplay_is_active() { return ps().active; }

uint32_t psx_mod_netplay_session_id(uint32_t base)
{
    const ProfileState &s = ps();
    if (!s.profile)
        return base;
    // FNV-1a over the version text. The uint8_t cast keeps bytes above 127 from being
    // sign-extended, which would make the result depend on the platform's char type.
    uint32_t h = 0x811C9DC5u;
    for (const char *p = s.profile->version; *p; ++p)
        h = (h ^ uint8_t(*p)) * 0x01000193u;
    // The imposed aspect enters the hash when the profile restricts aspects, so it has to be
    // settled before the id is taken; peers with different aspects then get different hash input.
    if (s.profile->aspect_mask)
        h = (h ^ uint32_t(s.aspect)) * 0x01000193u;
    return base ^ h;
}

int psx_mod_netplay_set_options_identity(const char *text)
{
    ProfileState &s = ps();
    if (!text)
        return 0;
    // An empty text clears the identity even when no profile is registered; a null text is refused
    // and changes nothing.
    if (!*text) {
        s.options_identity[0] = '\0';
        return 1;
    }
    char lowered[65];
    // The length test must come before lower_hex, which would otherwise write past the 65-byte
    // buffer. Decoding into that buffer first means a refused text leaves the stored identity as
    // it was.
    if (std::strlen(text) != 64 || !s.profile || !s.profile->settings_package || !lower_hex(text, 64, lowered))
        return 0;
    std::memcpy(s.options_identity, lowered, sizeof lowered);
    return 1;
}

const char *psx_mod_netplay_options_identity() { return ps().options_identity; }

int psx_mod_netplay_content_identity(const char *plan_fingerprint, char out[65])
{
    const char *fp = or_empty(plan_fingerprint);
    const size_t n = std::strlen(fp);
    char lowered[65];
    // The fingerprint is either empty or 64 digits, which bounds the write into lowered; out is
    // untouched on refusal.
    if (!out || (n != 0 && n != 64) || !lower_hex(fp, n, lowered))
        return 0;
    const ProfileState &s = ps();
    // With no profile the plan's own fingerprint passes through in lower case, and an empty one
    // stays empty.
    if (!s.profile) {
        std::memcpy(out, lowered, n + 1);
        return 1;
    }
    const PSXModNetplayProfile &p = *s.profile;
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    // The sequence, the widths and the empty entries below are all part of the identity. Peers
    // compute it separately, so reordering or dropping one field makes equal setups disagree.
    sha_text(&ctx, kContentDomain);
    sha_text(&ctx, lowered);
    sha_text(&ctx, p.simulation_plugin);
    sha_text(&ctx, p.version);
    const uint8_t mask = uint8_t(p.aspect_mask);
    const uint8_t flags[6] = {mask,
                              uint8_t(mask ? s.aspect : 0),
                              uint8_t(p.supports_rollback != 0),
                              uint8_t(p.supports_savestates != 0),
                              uint8_t(p.netplay_fast_boot != 0),
                              uint8_t(p.requires_texture_banks != 0)};
    psx_sha256_update(&ctx, flags, sizeof flags);
    // A null plugin and aspect 0 both hash as an empty text, so this position is present in every
    // digest.
    sha_text(&ctx, s.aspect != 0 ? p.renderer_plugin : "");
    // options_identity holds the digest of the chosen option values, so the settings must be
    // prepared and stored before this call for their choices to count.
    if (p.settings_package) {
        for (const char *t : {p.settings_package, p.settings_feature, static_cast<const char *>(s.options_identity),
                              p.renderer_plugin, p.renderer_option, p.renderer_option_value})
            sha_text(&ctx, t);
    }
    uint8_t digest[32];
    psx_sha256_final(&ctx, digest);
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    out[64] = '\0';
    return 1;
}

int psx_mod_netplay_set_aspect(uint32_t aspect)
{
    ProfileState &s = ps();
    // The range test comes first, so the shift stays within the mask. Mask 5 accepts 0 and 2 and
    // refuses 1; mask 0 refuses every aspect.
    if (aspect >= 3 || !s.profile || !(s.profile->aspect_mask & (1u << aspect)))
        return 0;
    s.aspect = int(aspect);
    return 1;
}

int psx_mod_netplay_aspect() { return ps().aspect; }

int psx_mod_netplay_aspect_fixed() { return ps().profile && ps().profile->aspect_mask != 0 ? 1 : 0; }

int psx_mod_netplay_has_state_digest()
{
    const ProfileState &s = ps();
    return s.active && s.profile && s.profile->state_digest ? 1 : 0;
}

// Returns 0 when there is no digest to take, which a real digest could also equal;
// psx_mod_netplay_has_state_digest tells the two apart.
uint32_t psx_mod_netplay_state_digest() { return psx_mod_netplay_has_state_digest() ? ps().profile->state_digest() : 0; }

int psx_mod_netplay_requires_texture_banks() { return ps().profile && ps().profile->requires_texture_banks ? 1 : 0; }

int psx_mod_netplay_renderer_allowed(int renderer)
{
    // When the profile requires texture banks, renderer 1 is the one value accepted; otherwise any
    // value passes.
    return !ps().profile || renderer == 1 || !ps().profile->requires_texture_banks ? 1 : 0;
}

static int register_game_netplay_hook(uint32_t address, void (*entry)(CPUState *, uint32_t),
                                      int (*filter)(CPUState *, uint32_t))
{
    if (address == 0 || (!entry && !filter))
        return 0;
    std::vector<GameNetplayHook> &hooks = ps().hooks;
    // Dropping the top three bits makes mirrored addresses share hooks: 0x80010000 and 0xA0010000
    // both become 0x00010000.
    const uint32_t masked = address & 0x1FFFFFFFu;
    // Registering the same address and callback again reports success without adding a second
    // call.
    for (const GameNetplayHook &h : hooks)
        if (h.address == masked && h.on_entry == entry && h.filter == filter)
            return 1;
    hooks.push_back(GameNetplayHook{masked, entry, filter});
    // game_netplay_function_entry finds hooks by binary search, so the order must hold after every
    // insertion. The stable sort keeps hooks of one address in registration order, which is their
    // call order.
    std::stable_sort(hooks.begin(), hooks.end(),
                     [](const GameNetplayHook &a, const GameNetplayHook &b) { return a.address < b.address; });
    // The dispatcher asks the function-entry hooks while any exist, these included.
    VelmorathV4::update_function_entry_count();
    return 1;
}

int psx_game_register_netplay_function_entry(uint32_t address, void (*entry)(CPUState *, uint32_t))
{
    return entry ? register_game_netplay_hook(address, entry, nullptr) : 0;
}

int psx_game_register_netplay_function_filter(uint32_t address, int (*filter)(CPUState *, uint32_t))
{
    return filter ? register_game_netplay_hook(address, nullptr, filter) : 0;
}

int game_netplay_function_entry(CPUState *cpu, uint32_t address)
{
    ProfileState &s = ps();
    if (s.hooks.empty())
        return 0;
    // Outside netplay the hooks stay silent unless the variable is exactly "1". The answer is
    // cached, so later changes to the environment are not seen.
    if (!psx_netplay_active()) {
        if (s.offline_probe < 0) {
            const char *v = std::getenv("PSX_GAME_FILTER_OFFLINE_PROBE");
            s.offline_probe = v && std::strcmp(v, "1") == 0 ? 1 : 0;
        }
        if (!s.offline_probe)
            return 0;
    }
    const uint32_t masked = address & 0x1FFFFFFFu;
    auto it = std::lower_bound(s.hooks.begin(), s.hooks.end(), masked,
                               [](const GameNetplayHook &h, uint32_t a) { return h.address < a; });
    // The callbacks get the address as the caller passed it, not the masked one. They must not
    // register hooks, because growing or sorting the vector would invalidate this iterator.
    for (; it != s.hooks.end() && it->address == masked; ++it) {
        if (it->on_entry)
            it->on_entry(cpu, address);
        if (it->filter && it->filter(cpu, address)) {
            // Register 31 is the MIPS return address, so a filter that returns nonzero makes the
            // guest function appear to have returned already. Remaining hooks at this address are
            // not called.
            cpu->pc = cpu->gpr[31];
            return 1;
        }
    }
    return 0;
}

uint32_t game_netplay_hook_count() { return uint32_t(ps().hooks.size()); }

void psx_mod_netplay_clear_for_tests()
{
    // Also returns offline_probe to -1, so the environment is read again. The entry count is
    // refreshed afterwards because the hooks are gone.
    ps() = ProfileState{};
    VelmorathV4::update_function_entry_count();
}

namespace VelmorathV4 {

bool prepare_profile_settings(const PSXModNetplayProfile &profile, const PsxLobbyMatchCaps *match,
                              const ModPackageManager *manager, ModResolution &plan, std::string &fingerprint,
                              std::string *error)
{
    if (!manager) {
        set_error(error, "Title netplay settings catalog is not initialized");
        return false;
    }
    // An empty fingerprint with a true result means the profile has no settings package; plan is
    // then left alone.
    fingerprint.clear();
    if (!profile.settings_package)
        return true;
    const std::string package = profile.settings_package, feature = profile.settings_feature;
    const ModPackage *p = manager->selected_package(package);
    const bool has_feature =
        p && std::any_of(p->features.begin(), p->features.end(), [&](const ModFeature &f) { return f.id == feature; });
    if (!has_feature) {
        set_error(error, "Title netplay settings feature is not installed");
        return false;
    }
    // A copy: the player's own selections never change here.
    ModPackageManager copy = *manager;
    // The feature is switched on in the copy whatever the player chose, since the profile depends
    // on it.
    if (!copy.set_feature_enabled(package, feature, true, error))
        return false;
    const bool offer = offer_present(match);
    std::string features;
    if (offer) {
        const PsxLobbyMatchPackage &entry = match->packages[0];
        // The offer must name one package with the same id and byte-equal version as the locally
        // selected one; a merely compatible version is refused.
        if (match->package_count != 1 || record_text(entry.id) != package || record_text(entry.version) != p->version) {
            set_error(error, "Title netplay profile accepts only its declared settings package");
            return false;
        }
        features = record_text(entry.features);
        std::string name, rest;
        feat_token_split(features, name, rest);
        // A comma would introduce a second feature, so it is refused even when the first name
        // matches.
        if (name != feature || features.find(',') != std::string::npos) {
            set_error(error, "Title netplay profile accepts only its declared settings feature");
            return false;
        }
    }
    // An offer starts from the defaults, so the host's choices alone decide; else the local ones.
    for (const ModOption &o : p->options) {
        if (o.feature != feature)
            continue;
        const std::string value = offer ? o.default_value : manager->feature_option_value(package, feature, o.id);
        if (!copy.set_feature_option(package, feature, o.id, value, error))
            return false;
    }
    // Must run after the loop above, which would otherwise overwrite the offered values with
    // defaults. Options the offer leaves out keep their defaults.
    if (offer && !feat_csv_apply_options(copy, package, feature, features, error))
        return false;
    ModSelection selection;
    selection.version = p->version;
    // fs refers into selection, so its values have to be filled before selection is copied into
    // the plan further down.
    ModFeatureSelection &fs = selection.features[feature];
    fs.enabled = true;
    fs.is_explicit = true;
    for (const ModOption &o : p->options)
        if (o.feature == feature)
            fs.values[o.id] = copy.feature_option_value(package, feature, o.id);
    // Values are read back from the copy, and the map orders them by id, so declaration order does
    // not affect the digest. Options a=true and b=3 add the lines "a=true" and "b=3" after the
    // four header lines.
    std::string text = std::string(kSettingsDomain) + "\n" + package + "\n" + p->version + "\n" + feature + "\n";
    for (const auto &[id, value] : fs.values) // ascending byte order
        text += id + "=" + value + "\n";
    plan.selections[package] = selection;
    fingerprint = fingerprint_text(text);
    return true;
}

bool mod_netplay_settings_fingerprint(const ModPackageManager *manager, const PsxLobbyMatchCaps &match,
                                      std::string &fingerprint, std::string *error)
{
    fingerprint.clear();
    const PSXModNetplayProfile *profile = psx_mod_netplay_profile();
    if (!profile || !profile->settings_package || !match.matched || match.package_count != 1) {
        set_error(error, "Title netplay settings offer is missing");
        return false;
    }
    // prepare_profile_settings also writes a selection; it goes into a throwaway plan, so this
    // query changes neither a real plan nor the stored options identity.
    ModResolution scratch;
    return prepare_profile_settings(*profile, &match, manager, scratch, fingerprint, error);
}

bool mod_netplay_profile_plan(const ModPackageManager *manager, const PsxLobbyMatchCaps *match, ModResolution &plan,
                              std::string *error)
{
    const PSXModNetplayProfile *profile = psx_mod_netplay_profile();
    if (!profile)
        return true;
    if (!manager || !mod_plugin_registered(profile->simulation_plugin)) {
        set_error(error, "Title netplay simulation plugin is not registered");
        return false;
    }
    // The result is built aside and moved into plan at the end, so a refusal leaves the caller's
    // plan as it was.
    ModResolution next;
    std::string settings_fp;
    if (!prepare_profile_settings(*profile, match, manager, next, settings_fp, error))
        return false;
    const bool offer = offer_present(match);
    // Both sides derive the fingerprint from their own manifest and the offered choices, so a
    // differing default or option list shows up here. Without an offer there is nothing to
    // compare.
    if (profile->settings_package && offer && record_text(match->offer_fingerprint) != settings_fp) {
        set_error(error, "Title netplay settings fingerprint does not match the host offer");
        return false;
    }
    bool renderer = psx_mod_netplay_aspect() != 0;
    // The value is read through next, which holds the selection just prepared, so an offer's
    // choice counts and not the player's local one. A nonzero aspect asks for the renderer by
    // itself.
    if (profile->renderer_option)
        renderer = renderer || manager->feature_option_value(next, profile->settings_package, profile->settings_feature,
                                                             profile->renderer_option) == profile->renderer_option_value;
    if (renderer && profile->renderer_plugin && !mod_plugin_registered(profile->renderer_plugin)) {
        set_error(error, "Title netplay renderer plugin is not registered");
        return false;
    }
    if (!profile->settings_package && offer) {
        set_error(error, "Title netplay profile does not accept package mod plans");
        return false;
    }
    // Shared state is written after the other checks, so a refused plan leaves the previous
    // identity in place. An empty fingerprint clears it.
    if (!psx_mod_netplay_set_options_identity(settings_fp.c_str())) {
        set_error(error, "Title netplay settings identity is invalid");
        return false;
    }
    next.ok = true;
    if (settings_fp.empty()) {
        next.fingerprint = profile->version;
    } else {
        char identity[65];
        // Depends on the options identity stored just above. The empty plan fingerprint is valid
        // input, and the result is 64 digits.
        psx_mod_netplay_content_identity("", identity);
        next.fingerprint = identity;
    }
    ModResolution::Plugin simulation;
    simulation.id = profile->simulation_plugin;
    simulation.package = or_empty(profile->settings_package);
    simulation.feature = or_empty(profile->settings_feature);
    next.plugins.push_back(simulation);
    // The simulation plugin is listed first; the renderer follows when it is wanted and declared,
    // with no package or feature attached.
    if (renderer && profile->renderer_plugin) {
        ModResolution::Plugin r;
        r.id = profile->renderer_plugin;
        next.plugins.push_back(r);
    }
    plan = std::move(next);
    return true;
}

} // namespace VelmorathV4
