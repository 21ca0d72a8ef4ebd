// quality_engine: the graphics-preset decision, settings masking and recording, the live-edit
// settle, and the launcher row operations. Only the fourteen governed [video] keys below are
// acted on; other names in a preset's key list are ignored.
#include "runtime/config/quality_engine.h"

#include <cstdio>
#include <cstring>

using VelmorathV4::UserSettings;

namespace psxq {

namespace {

// One governed key and its settings.toml member (an int or a bool value).
struct GovernedKey {
    // Matched in full and case-sensitively against the names in a preset's key list.
    const char *name;
    // Says whether the setting is present at all; mask_user_settings clears this flag and leaves
    // the value behind it alone.
    bool UserSettings::*flag;
    // Exactly one of int_value and bool_value is non-null in each entry; copy_one tests int_value
    // to pick the type, so an entry with neither would dereference a null member pointer.
    int32_t UserSettings::*int_value;
    bool UserSettings::*bool_value;
};

// The first two entries must stay supersampling and internal_resolution, in that place: copy_key
// reaches the pair as kGoverned[0] and kGoverned[1]. The order of the others is free, since
// find_governed looks them up by name.
const GovernedKey kGoverned[] = {
    {"supersampling", &UserSettings::has_supersampling, &UserSettings::supersampling, nullptr},
    {"internal_resolution", &UserSettings::has_internal_resolution, &UserSettings::internal_resolution, nullptr},
    {"dynamic_resolution", &UserSettings::has_dynamic_resolution, nullptr, &UserSettings::dynamic_resolution},
    {"dynamic_resolution_min", &UserSettings::has_dynamic_resolution_min, &UserSettings::dynamic_resolution_min,
     nullptr},
    {"antialiasing", &UserSettings::has_antialiasing, nullptr, &UserSettings::antialiasing},
    {"texture_filtering", &UserSettings::has_texture_filtering, &UserSettings::texture_filtering, nullptr},
    {"fmv_filter", &UserSettings::has_fmv_filter, &UserSettings::fmv_filter, nullptr},
    {"geometry_correction", &UserSettings::has_geometry_correction, nullptr, &UserSettings::geometry_correction},
    {"perspective_texturing", &UserSettings::has_perspective_texturing, nullptr,
     &UserSettings::perspective_texturing},
    {"render_thread", &UserSettings::has_render_thread, nullptr, &UserSettings::render_thread},
    {"present_thread", &UserSettings::has_present_thread, nullptr, &UserSettings::present_thread},
    {"frame_generation", &UserSettings::has_frame_generation, nullptr, &UserSettings::frame_generation},
    {"frame_interpolation", &UserSettings::has_frame_interpolation, nullptr, &UserSettings::frame_interpolation},
    {"frame_interpolation_fps", &UserSettings::has_frame_interpolation_fps, &UserSettings::frame_interpolation_fps,
     nullptr},
};

const GovernedKey *find_governed(const std::string &key)
{
    for (const GovernedKey &g : kGoverned) {
        if (key == g.name)
            return &g;
    }
    // Callers test for null and skip the key, which is how unknown names in a preset's list come
    // to be ignored.
    return nullptr;
}

// supersampling and internal_resolution always travel together.
bool is_resolution_pair(const std::string &key)
{
    return key == "supersampling" || key == "internal_resolution";
}

// The presence flag travels with the value, so a key absent from src becomes absent in dst as
// well, even if dst had it set.
void copy_one(UserSettings &dst, const UserSettings &src, const GovernedKey &g)
{
    dst.*g.flag = src.*g.flag;
    if (g.int_value)
        dst.*g.int_value = src.*g.int_value;
    else
        dst.*g.bool_value = src.*g.bool_value;
}

// Covers the four texts that record writes. settle_save runs this before record, so fields that
// record leaves alone keep src's state.
void copy_quality_strings(UserSettings &dst, const UserSettings &src)
{
    dst.has_quality_preset = src.has_quality_preset;
    dst.quality_preset = src.quality_preset;
    dst.has_quality_base = src.has_quality_base;
    dst.quality_base = src.quality_base;
    dst.has_quality_hardware = src.has_quality_hardware;
    dst.quality_hardware = src.quality_hardware;
    dst.has_quality_detected = src.has_quality_detected;
    dst.quality_detected = src.quality_detected;
}

void copy_all(UserSettings &dst, const UserSettings &src, const std::vector<std::string> &keys)
{
    for (const std::string &key : keys)
        copy_key(dst, src, key);
}

// Indices 0 to 3 are the presets a game can offer. 4 stands for custom and negative values for no
// preset, so both fail here and cannot be used as a bit number in the mask.
bool is_named_preset(int index)
{
    return index >= 0 && index <= 3;
}

// Rows in their fixed order, for the bit masks of MenuSelection.
int32_t Rows::*const kRowMembers[] = {
    &Rows::texture_filtering,     &Rows::fmv_filter_row,      &Rows::antialiasing,
    &Rows::dynamic_resolution,    &Rows::dynamic_resolution_min, &Rows::frame_generation,
    &Rows::render_thread,         &Rows::present_thread,      &Rows::geometry_correction,
    &Rows::perspective_texturing, &Rows::frame_interpolation, &Rows::frame_interpolation_fps,
};

} // namespace

// Bit i is set when the game offers preset i: presets 0 and 2 give 1 | 4 = 5. Names that do not
// map to 0..3 add nothing, and a repeated preset sets the same bit again.
unsigned offered_mask(const VelmorathV4::GameConfig &config)
{
    unsigned mask = 0;
    for (const VelmorathV4::QualityPreset &preset : config.quality_presets) {
        const int index = psx_quality_from_name(preset.name.c_str());
        if (is_named_preset(index))
            mask |= 1u << index;
    }
    return mask;
}

// Union of the key lists of all presets in order of first appearance: {a, b} and {b, c} give {a,
// b, c}. Names are not checked against kGoverned here; the functions that take the list skip those
// they do not know.
std::vector<std::string> governed_keys(const VelmorathV4::GameConfig &config)
{
    std::vector<std::string> keys;
    for (const VelmorathV4::QualityPreset &preset : config.quality_presets) {
        for (const std::string &key : preset.keys) {
            bool seen = false;
            for (const std::string &k : keys)
                seen = seen || k == key;
            if (!seen)
                keys.push_back(key);
        }
    }
    return keys;
}

// Chooses one of four paths from the saved preset and hardware, fills the Decision, and applies
// the override text last. host is taken by value because the detection path writes the probed
// renderer name into it; the caller's record stays as it was. Nothing is stored here: settings is
// only read, and should_record tells settle_save whether to save.
Decision decide(unsigned mask, const UserSettings &settings, PsxHostInfo host, const char *override_text,
                bool redetect, const RendererProbe &probe, bool no_detection)
{
    Decision d;
    // Without any of the four named presets on offer there is nothing to decide, so the default
    // Decision goes back before a fingerprint or summary is made.
    if ((mask & 0xfu) == 0)
        return d;

    // Taken before the probe can change host.gpu_name, so the probed name cannot make the
    // fingerprint differ between runs with and without a probe.
    char fp[17];
    psx_quality_fingerprint(&host, fp);
    d.fingerprint = fp;
    const int wanted = settings.has_quality_preset ? psx_quality_from_name(settings.quality_preset.c_str()) : -1;
    // A missing stored fingerprint counts as changed hardware.
    const bool hardware_changed = !(settings.has_quality_hardware && settings.quality_hardware == d.fingerprint);

    enum Path { headless, detection, kept, custom } path;
    // Changed hardware forces a new detection for a named preset only. A saved preset 2 with
    // another fingerprint is detected again, while custom is kept and merely flagged through
    // new_hardware. redetect overrides both, custom included.
    if (redetect || wanted < 0 || (is_named_preset(wanted) && hardware_changed))
        path = no_detection ? headless : detection;
    else if (is_named_preset(wanted))
        path = kept;
    else
        path = custom;

    switch (path) {
    case headless:
        d.no_detection = true;
        // A saved named preset still applies when detection is not allowed, even on changed
        // hardware; otherwise preset and base keep their defaults.
        if (is_named_preset(wanted))
            d.preset = d.base = psx_quality_pick_offered(wanted, mask);
        break;
    case detection: {
        bool probed = false;
        if (probe) {
            // Starts empty so that a probe reporting success without writing a name is treated as
            // failed; host.gpu_name then stays as the caller gave it.
            char name[128] = "";
            if (probe(name, sizeof name) != 0 && name[0]) {
                std::snprintf(host.gpu_name, sizeof host.gpu_name, "%.127s", name);
                probed = true;
            }
        }
        char reason[192];
        // Must follow the probe, so that the verdict can use the renderer name.
        d.detected_tier = psx_quality_classify(&host, reason, sizeof reason);
        d.reason = reason;
        d.detected = true;
        // Without the renderer name the verdict rests on guesses: use it this run, do not store it.
        d.gl_probed = d.should_record = probed;
        // detected_tier keeps the raw verdict while preset and base hold the offered choice for
        // it, so the two can differ when the game does not offer that tier.
        d.preset = d.base = psx_quality_pick_offered(d.detected_tier, mask);
        break;
    }
    case kept:
        d.preset = d.base = psx_quality_pick_offered(wanted, mask);
        // A preset the game no longer offers is replaced, and the replacement saved.
        d.should_record = d.preset != wanted;
        break;
    case custom: {
        d.preset = 4;
        // The base under custom is the saved one if it is named, else the stored detected tier
        // when that is 0 to 2, else 3. With no saved base, a stored tier of 1 asks for 1, and a
        // missing tier (-1) asks for 3; each is then fitted to the mask.
        const int stored_base = settings.has_quality_base ? psx_quality_from_name(settings.quality_base.c_str()) : -1;
        if (is_named_preset(stored_base)) {
            d.base = psx_quality_pick_offered(stored_base, mask);
        } else {
            const int det =
                settings.has_quality_detected ? psx_quality_from_name(settings.quality_detected.c_str()) : -1;
            d.base = psx_quality_pick_offered(det >= 0 && det <= 2 ? det : 3, mask);
        }
        d.new_hardware = hardware_changed;
        break;
    }
    }

    // Carries the stored tier along when no detection ran, so a later record writes the same tier
    // back. A text that maps to no named tier is skipped there.
    if (!d.detected && settings.has_quality_detected)
        d.detected_tier = psx_quality_from_name(settings.quality_detected.c_str());
    char summary[256];
    psx_quality_summary(&host, summary, sizeof summary);
    d.summary = summary;

    // Comes after the switch so that it wins over every path. Text that does not map to 0..3 is
    // ignored. The fingerprint and any detection results stay in the Decision, but should_record
    // is cleared so the forced preset is not saved.
    const int forced = override_text && override_text[0] ? psx_quality_from_name(override_text) : -1;
    if (is_named_preset(forced)) {
        d.preset = d.base = psx_quality_pick_offered(forced, mask);
        d.should_record = false;
        d.from_env = true;
    }
    return d;
}

// Only the presence flags are cleared; the values remain in the struct. Naming either half of the
// resolution pair hides both, so a user's half cannot combine with a preset's other half.
void mask_user_settings(UserSettings &settings, const std::vector<std::string> &keys)
{
    for (const std::string &key : keys) {
        if (is_resolution_pair(key)) {
            settings.has_supersampling = false;
            settings.has_internal_resolution = false;
            continue;
        }
        if (const GovernedKey *g = find_governed(key))
            settings.*g->flag = false;
    }
}

// Writes each part of the decision into settings on its own terms: a preset without a name, a base
// outside 0..3 or an unknown tier leaves the stored text as it is. Custom therefore stores preset
// 4 next to the named base it started from.
void record(UserSettings &settings, const Decision &decision)
{
    if (decision.preset == -1)
        return;
    if (const char *name = psx_quality_name(decision.preset)) {
        settings.quality_preset = name;
        settings.has_quality_preset = true;
    }
    if (is_named_preset(decision.base)) {
        settings.quality_base = psx_quality_name(decision.base);
        settings.has_quality_base = true;
    }
    // The stored fingerprint moves only when a detection ran.
    if (!decision.fingerprint.empty() && (decision.detected || !settings.has_quality_hardware)) {
        // A first fingerprint is stored even without a detection. Custom on changed hardware keeps
        // the old one, so decide sets new_hardware again on the next run.
        settings.quality_hardware = decision.fingerprint;
        settings.has_quality_hardware = true;
    }
    if (is_named_preset(decision.detected_tier)) {
        settings.quality_detected = psx_quality_name(decision.detected_tier);
        settings.has_quality_detected = true;
    }
}

// Either name of the resolution pair copies both members with their flags; an ungoverned name
// copies nothing.
void copy_key(UserSettings &dst, const UserSettings &src, const std::string &key)
{
    if (is_resolution_pair(key)) {
        copy_one(dst, src, kGoverned[0]);
        copy_one(dst, src, kGoverned[1]);
        return;
    }
    if (const GovernedKey *g = find_governed(key))
        copy_one(dst, src, *g);
}

// Compares only the listed keys that have a field in PsxHostVideoSettings. For others, such as
// geometry_correction or frame_interpolation, differs stays false, so they never count as a live
// edit. Either resolution name checks both internal_res and scale.
bool live_edit(const PsxHostVideoSettings &before, const PsxHostVideoSettings &after,
               const std::vector<std::string> &keys)
{
    for (const std::string &key : keys) {
        bool differs = false;
        if (key == "texture_filtering")
            differs = before.texture_filter != after.texture_filter;
        else if (key == "fmv_filter")
            differs = before.fmv_filter != after.fmv_filter;
        else if (key == "antialiasing")
            differs = before.post_aa != after.post_aa;
        else if (key == "dynamic_resolution")
            differs = before.dynamic_resolution != after.dynamic_resolution;
        else if (key == "frame_generation")
            differs = before.frame_generation != after.frame_generation;
        else if (key == "render_thread")
            differs = before.render_thread != after.render_thread;
        else if (key == "present_thread")
            differs = before.present_thread != after.present_thread;
        else if (is_resolution_pair(key))
            differs = before.internal_res != after.internal_res || before.scale != after.scale;
        if (differs)
            return true;
    }
    return false;
}

// Settles what dst will save for the governed keys. Except under custom, their values are taken
// back from src, so values that come from the preset are not saved as the user's own. Returns true
// only when this edit moved the decision to another preset; the order of the tests matters, as
// each assumes the earlier ones failed.
bool settle_save(UserSettings &dst, const UserSettings &src, Decision &decision, int edit, int picked,
                 const std::vector<std::string> &keys)
{
    if (decision.preset == -1)
        return false;
    if (decision.from_env) {
        // A one-run override never reaches the file, nor do live changes of what it governs.
        copy_all(dst, src, keys);
        copy_quality_strings(dst, src);
        return false;
    }
    // The decision is updated before record, which writes its names, and the strings are copied
    // before record too; copied afterwards, src's old preset would overwrite the picked one.
    if (edit == edit_preset && is_named_preset(picked)) {
        const int old = decision.preset;
        decision.preset = decision.base = picked;
        copy_all(dst, src, keys);
        copy_quality_strings(dst, src);
        record(dst, decision);
        return picked != old;
    }
    // Still on a preset: also reached by edit_preset with an index outside 0..3. A decision that
    // is already custom falls through to the custom branch even without an edit.
    if (edit != edit_custom && decision.preset != 4) {
        copy_all(dst, src, keys);
        copy_quality_strings(dst, src);
        if (decision.should_record)
            record(dst, decision);
        return false;
    }
    // No copy_all here, so dst keeps its own governed values. decision.base is untouched: an edit
    // on preset 2 gives preset 4 over base 2 and returns true, and a further edit returns false.
    const int old = decision.preset;
    decision.preset = 4;
    copy_quality_strings(dst, src);
    record(dst, decision);
    return old != 4;
}

// Turns the launcher's state into the edit code settle_save expects. A current custom preset wins
// over everything, then an edited key that the player may change, and only then a different
// preset. out_preset may be null and is written only when edit_preset is returned.
int launcher_custom_edit(const std::vector<std::string> &keys, int launcher_preset, int current_preset,
                         const std::function<bool(const std::string &)> &edited, int *out_preset)
{
    if (current_preset == 4)
        return edit_custom;
    for (const std::string &key : keys) {
        if (VelmorathV4::quality_key_player_editable(key) && edited(key))
            return edit_custom;
    }
    if (launcher_preset == current_preset || !is_named_preset(launcher_preset))
        return edit_none;
    if (out_preset)
        *out_preset = launcher_preset;
    return edit_preset;
}

Rows rows_from_runtime(const VelmorathV4::RuntimeConfig &runtime, bool dynres_override, int dynres_value,
                       bool dynres_min_override, int dynres_min_value)
{
    Rows r;
    r.texture_filtering = runtime.texture_filtering;
    // This row counts from 1: filters 0 to 3 become 1 to 4, and a value outside that range becomes
    // 1.
    r.fmv_filter_row = (runtime.fmv_filter >= 0 && runtime.fmv_filter <= 3) ? runtime.fmv_filter + 1 : 1;
    r.antialiasing = runtime.antialiasing ? 1 : 0;
    // The override flag picks the source, not the value, so an override of 0 switches the row off
    // even when the runtime has it on.
    r.dynamic_resolution = (dynres_override ? dynres_value != 0 : runtime.dynamic_resolution) ? 1 : 0;
    r.dynamic_resolution_min = dynres_min_override ? dynres_min_value : runtime.dynamic_resolution_min;
    r.frame_generation = runtime.frame_generation ? 1 : 0;
    r.render_thread = runtime.render_thread ? 1 : 0;
    r.present_thread = runtime.present_thread ? 1 : 0;
    r.geometry_correction = runtime.geometry_correction ? 1 : 0;
    r.perspective_texturing = runtime.perspective_texturing ? 1 : 0;
    r.frame_interpolation = runtime.frame_interpolation ? 1 : 0;
    r.frame_interpolation_fps = runtime.frame_interpolation_fps;
    return r;
}

// Switch rows compare as on or off, so 1 and 2 are equal there, while the first four compare
// exactly. A key without a row, such as supersampling, never differs.
bool row_differs(const std::string &key, const Rows &a, const Rows &b)
{
    struct RowKey {
        const char *name;
        int32_t Rows::*member;
        bool as_truth;
    };
    static const RowKey kRowKeys[] = {
        {"texture_filtering", &Rows::texture_filtering, false},
        {"fmv_filter", &Rows::fmv_filter_row, false},
        {"dynamic_resolution_min", &Rows::dynamic_resolution_min, false},
        {"frame_interpolation_fps", &Rows::frame_interpolation_fps, false},
        {"antialiasing", &Rows::antialiasing, true},
        {"dynamic_resolution", &Rows::dynamic_resolution, true},
        {"frame_generation", &Rows::frame_generation, true},
        {"render_thread", &Rows::render_thread, true},
        {"present_thread", &Rows::present_thread, true},
        {"geometry_correction", &Rows::geometry_correction, true},
        {"perspective_texturing", &Rows::perspective_texturing, true},
        {"frame_interpolation", &Rows::frame_interpolation, true},
    };
    for (const RowKey &k : kRowKeys) {
        if (key != k.name)
            continue;
        if (k.as_truth)
            return (a.*k.member != 0) != (b.*k.member != 0);
        return a.*k.member != b.*k.member;
    }
    return false;
}

// selection counts from 1: 1 to 4 are presets 0 to 3, and 5 is custom. kind 2 asks for the preset
// in v.preset, kind 1 for custom; when nothing needs to change, kind keeps its default. Selection
// 3 with current preset 1 gives kind 2 and preset 2.
LauncherVerdict classify_launcher(int selection, int base_selection, const Rows &rows, int current_preset,
                                  int current_base, const std::vector<std::string> &keys,
                                  const std::function<bool(int, Rows &)> &provider)
{
    LauncherVerdict v;
    if (selection < 1 || selection > 5)
        return v;
    if (selection <= 4) {
        if (selection - 1 != current_preset) {
            v.kind = 2;
            v.preset = selection - 1;
        }
        return v;
    }

    // base_selection counts from 1 as well; 0 gives -1, which is not named, so the provider is not
    // called.
    const int b = base_selection - 1;
    Rows preset_rows; // all zero until the provider fills them
    bool ok = false;
    if (is_named_preset(b) && provider)
        ok = provider(b, preset_rows);

    // Custom picked while a preset is in force: the rows are compared with the base preset, and
    // the first difference in a key the player may edit makes it custom.
    if (current_preset != 4 && ok) {
        for (const std::string &key : keys) {
            if (!VelmorathV4::quality_key_player_editable(key) || !row_differs(key, rows, preset_rows))
                continue;
            v.kind = 1;
            v.has_base = true;
            v.base = b;
            v.base_changed = b != current_base;
            return v;
        }
        // The picks equal the base preset: record the preset instead of custom.
        if (b != current_preset) {
            v.kind = 2;
            v.preset = b;
        }
        return v;
    }
    // Reached when custom is already in force or the preset's rows could not be had, so no rows
    // are compared. Custom with an unchanged base leaves kind alone; without the provider's rows
    // no base is reported.
    v.base_changed = ok && b != current_base;
    if (current_preset != 4 || v.base_changed)
        v.kind = 1;
    if (ok) {
        v.has_base = true;
        v.base = b;
    }
    return v;
}

// Bit i of changed belongs to kRowMembers[i]: picking another fmv_filter_row (bit 1) and
// frame_generation (bit 5) gives 2 + 32 = 34. The comparison is exact, unlike row_differs, and
// each call replaces the previous picks and mask.
int32_t MenuSelection::record(const Rows &picked, const Rows &baseline)
{
    rows = picked;
    changed = 0;
    for (size_t i = 0; i < sizeof kRowMembers / sizeof kRowMembers[0]; ++i) {
        if (picked.*kRowMembers[i] != baseline.*kRowMembers[i])
            changed |= 1 << i;
    }
    valid = true;
    return changed;
}

// Lays only the rows marked in changed over current, so rows the player left alone follow current
// values. With changed at 34, two rows come from the picks and ten from current; before any
// record, current is returned as is.
Rows MenuSelection::seed(const Rows &current) const
{
    Rows out = current;
    if (!valid)
        return out;
    for (size_t i = 0; i < sizeof kRowMembers / sizeof kRowMembers[0]; ++i) {
        if (changed & (1 << i))
            out.*kRowMembers[i] = rows.*kRowMembers[i];
    }
    return out;
}

} // namespace psxq
