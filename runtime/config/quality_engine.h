// quality_engine: decides at every start which graphics preset of game.toml applies (the
// player's choice, a fresh detection, the player's custom set-up, or a one-run environment
// override) and keeps settings.toml consistent with it: governed keys are not stored while a
// preset is in force, and a live change of one turns the set-up custom. Also the launcher's
// row comparisons. Keeps no state; the caller holds the Decision. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/config/game_config.h"
#include "runtime/config/host_video_settings.h"
#include "runtime/config/quality_host.h"
#include "runtime/config/user_settings.h"

namespace psxq {

// The outcome of decide. Preset indexes: 0..3 low..ultra, 4 custom, -1 none.
struct Decision {
    int32_t preset = -1;        // chosen preset; -1: [video] values as configured
    int32_t base = -1;          // the preset a custom set-up builds on; else equal to preset
    int32_t detected_tier = -1; // tier classified this start, or the stored quality_detected
    bool detected = false;      // classification ran this start
    bool should_record = false; // the decision is to be written into settings.toml
    bool from_env = false;      // PSX_QUALITY chose the preset for this run only
    bool new_hardware = false;  // a custom set-up was kept though the fingerprint changed
    bool no_detection = false;  // detection was due but the run is headless or hidden
    bool gl_probed = false;     // the OpenGL renderer probe supplied the GPU name
    std::string fingerprint;    // psx_quality_fingerprint of this host
    std::string summary;        // psx_quality_summary of this host
    std::string reason;         // psx_quality_classify's text
};

// The kind of a settings edit.
enum Edit : int32_t {
    edit_none = 0,   // no governed value changed
    edit_custom = 1, // a governed value was changed
    edit_preset = 2, // a preset was picked
};

// The twelve player-editable governed values as a launcher shows them; booleans are 0 or 1.
struct Rows {
    int32_t texture_filtering = 0;
    int32_t fmv_filter_row = 0; // fmv_filter + 1, so 1..4
    int32_t antialiasing = 0;
    int32_t dynamic_resolution = 0;
    int32_t dynamic_resolution_min = 0;
    int32_t frame_generation = 0;
    int32_t render_thread = 0;
    int32_t present_thread = 0;
    int32_t geometry_correction = 0;
    int32_t perspective_texturing = 0;
    int32_t frame_interpolation = 0;
    int32_t frame_interpolation_fps = 0;
};

// The launcher's remembered selection: rows that differed from the baseline when recorded.
struct MenuSelection {
    Rows rows;
    int32_t changed = 0; // bit i: row i (in Rows order) differed from the baseline
    bool valid = false;

    // Remembers rows and which of them differ from baseline; returns that mask.
    int32_t record(const Rows &picked, const Rows &baseline);
    // rows with the remembered changed rows put back (rows unchanged when nothing is remembered).
    Rows seed(const Rows &current) const;
};

// Result of classify_launcher.
struct LauncherVerdict {
    int32_t kind = 0; // 0 unchanged, 1 custom, 2 preset
    int32_t preset = -1;
    bool has_base = false;
    int32_t base = -1;
    bool base_changed = false;
};

// Renderer probe: fills a text buffer of the given capacity, returns non-zero when it did.
using RendererProbe = std::function<int(char *buf, size_t cap)>;

// Bit i set for each preset low..ultra that game.toml offers.
unsigned offered_mask(const VelmorathV4::GameConfig &config);
// The key lists of the presets in order, each name kept at its first appearance.
std::vector<std::string> governed_keys(const VelmorathV4::GameConfig &config);

// The preset for this start; see the start-up sequence for the arguments' sources. override_text
// is PSX_QUALITY (null when unset); probe may be empty; no_detection is true for headless and
// hidden-window runs.
Decision decide(unsigned mask, const VelmorathV4::UserSettings &settings, PsxHostInfo host,
                const char *override_text, bool redetect, const RendererProbe &probe, bool no_detection);

// Clears the set flags of the governed keys (values stay), so a preset's values apply.
void mask_user_settings(VelmorathV4::UserSettings &settings, const std::vector<std::string> &keys);
// Writes the decision's quality strings into settings; nothing for preset -1.
void record(VelmorathV4::UserSettings &settings, const Decision &decision);
// Copies one governed key's flag and value (both supersampling and internal_resolution for
// either name); other names do nothing.
void copy_key(VelmorathV4::UserSettings &dst, const VelmorathV4::UserSettings &src, const std::string &key);

// True when a governed key's display field differs between before and after.
bool live_edit(const PsxHostVideoSettings &before, const PsxHostVideoSettings &after,
               const std::vector<std::string> &keys);
// Reconciles a live save: dst is the record about to be saved, src the one just loaded. Updates
// the decision; true when the recorded preset changed.
bool settle_save(VelmorathV4::UserSettings &dst, const VelmorathV4::UserSettings &src, Decision &decision, int edit,
                 int picked, const std::vector<std::string> &keys);

// The launcher's edit kind (Edit). edited is asked per player-editable governed key and must not
// be empty when one exists (std::bad_function_call). *out_preset takes the picked preset for 2.
int launcher_custom_edit(const std::vector<std::string> &keys, int launcher_preset, int current_preset,
                         const std::function<bool(const std::string &)> &edited, int *out_preset);
// Rows from the runtime block's [video] values, with the two dynamic-resolution overrides.
Rows rows_from_runtime(const VelmorathV4::RuntimeConfig &runtime, bool dynres_override, int dynres_value,
                       bool dynres_min_override, int dynres_min_value);
// Whether key's row differs between a and b (booleans by truth); false for other keys.
bool row_differs(const std::string &key, const Rows &a, const Rows &b);
// What the launcher's menu selection (1..4 low..ultra, 5 custom) with base selection (1..4)
// means against the current preset and base. provider fills a preset's rows; it may be empty.
LauncherVerdict classify_launcher(int selection, int base_selection, const Rows &rows, int current_preset,
                                  int current_base, const std::vector<std::string> &keys,
                                  const std::function<bool(int, Rows &)> &provider);

} // namespace psxq
