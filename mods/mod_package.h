// mod_package: the records of one mod package as its manifest.toml describes it (identity, targets,
// features, options, resources, constraints, requirements, patches, overlays, plugins, derived
// discs). Plain values with no behaviour; ModPackageManager::read_manifest is their only producer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace VelmorathV4 {

// Manifest texts in parentheses; matched exactly, case-sensitively.
enum class ModChannel : int32_t { stable = 0, experimental = 1, developer = 2 };
enum class ModPackageOrigin : int32_t { bundled = 0, installed = 1 };
// main_exe: guest RAM image of the main executable by guest address; disc_raw: 2352-byte sectors;
// disc_user: 2048-byte user data.
enum class ModPatchTarget : int32_t { main_exe = 0, disc_raw = 1, disc_user = 2 };
enum class ModValueEncoding : int32_t { u8 = 0, u16le = 1, u32le = 2, mips_lui_ori_u32 = 3 };
enum class ModIntegerPredicateOp : int32_t { eq = 0, ne = 1, lt = 2, le = 3, gt = 4, ge = 5 };
enum class ModOptionType : int32_t { boolean = 0, choice = 1, integer = 2 };
enum class ModConstraintKind : int32_t { ordered_integer = 0, requires_feature = 1 };
enum class ModOrderDirection : int32_t { nondecreasing = 0, nonincreasing = 1 };

// Option id -> required option value, ordered bytewise by id; empty means "always".
using ModConditions = std::map<std::string, std::string>;

struct ModAuthorLink {
    std::string name;
    std::string url;
};

struct ModTarget {
    std::string game_id;     // "*" matches every game
    std::string exe_sha256;  // as written; empty matches every executable
    std::string disc_sha256; // as written; empty matches every disc
};

// One [[dependency]].
struct ModRequirement {
    std::string id;
    std::string version = "*"; // a version requirement
};

struct ModFeature {
    std::string id;
    std::string name;
    std::string author;
    std::string description;
    std::string group = "General";
    ModChannel channel = ModChannel::stable;
    bool default_enabled = false;
    bool hidden = false;
    bool legacy = false; // the implicit feature "legacy" of a package without [[feature]] entries
};

struct ModChoice {
    std::string value;
    std::string label;
};

// Option values are text everywhere: "true"/"false", a canonical decimal integer, or a choice value.
struct ModOption {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string group = "General";
    ModOptionType type = ModOptionType::boolean;
    std::string default_value;
    int64_t min = 0;
    int64_t max = 0;
    int64_t step = 1;
    std::vector<ModChoice> choices;
    std::string disabled_by; // a boolean option of the same feature, or empty
};

struct ModResource {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string file_patterns;
    std::string file_description;
    std::string format = "file"; // file, folder, directory, psx-disc, n64-rom
    bool required = false;
    int64_t size = 0;            // verified media: 1..0x20000000, else 0
    std::string sha256;          // verified media: lowercase SHA-256, else empty
    std::string shared_source;
    bool input_only = false;
    bool hidden = false;
    std::string default_path;    // safe package-relative name, or empty
};

struct ModConstraint {
    std::string feature;
    ModConstraintKind kind = ModConstraintKind::ordered_integer;
    ModOrderDirection direction = ModOrderDirection::nondecreasing;
    std::vector<std::string> options;
    std::string requires_feature;
    std::string requires_option;
    std::string requires_value;
};

// A feature that needs a feature of another package.
struct ModFeatureRequirement {
    std::string feature;
    std::string package;
    std::string version = "*";
    std::string requires_feature;
    ModConditions conditions;
};

// One sparse field of a patch; offsets relative to the patch start. Literal (replace set) or
// dynamic (option and encoding set).
struct ModPatchField {
    int64_t offset = 0;
    std::vector<uint8_t> replace;
    std::string option;
    ModValueEncoding encoding = ModValueEncoding::u8;
    int64_t addend = 0;
};

struct ModPatch {
    std::string feature;
    ModPatchTarget target = ModPatchTarget::main_exe;
    int64_t offset = 0; // guest address (main_exe) or byte offset in the disc view
    std::vector<uint8_t> expected;
    std::vector<uint8_t> replace;
    std::string replace_from_option;
    ModValueEncoding replace_from_encoding = ModValueEncoding::u8;
    int64_t replace_from_offset = 0;
    int64_t replace_from_addend = 0;
    bool omit_when_default = false;
    std::string when_option; // the smallest key of conditions, else empty
    std::string when_value;
    ModConditions conditions;
    bool has_when_integer = false;
    std::string when_integer_option;
    ModIntegerPredicateOp when_integer_op = ModIntegerPredicateOp::eq;
    int64_t when_integer_value = 0;
    std::vector<ModPatchField> fields;
    int64_t order = 0;
};

struct ModOverlay {
    std::string feature;
    ModPatchTarget target = ModPatchTarget::disc_raw;
    int64_t offset = 0;
    std::filesystem::path file; // package directory joined with the safe relative name, or empty
    std::string resource;
    int64_t resource_offset = 0;
    std::string sha256;          // of the payload
    std::string expected_sha256; // of the stock disc bytes it covers, or empty
    int64_t size = 0;
    ModConditions conditions;
    bool has_when_feature = false;
    std::string when_feature_package;
    std::string when_feature_feature;
    bool when_feature_enabled = true;
    int64_t order = 0;
};

struct ModPlugin {
    std::string feature;
    std::string id;
    ModConditions conditions;
    int64_t order = 0;
    bool netplay_local_view = false;
    bool netplay_input = false;
    bool netplay_host_output = false;
};

// A whole disc image built from the stock one with a VCDIFF patch (legacy packages only).
struct ModDerivedDisc {
    std::string kind = "vcdiff";
    std::filesystem::path patch;
    std::string patch_sha256;
    int64_t output_size = 0;
    std::string output_sha256;
    std::string when_option;
    std::string when_value;
    ModConditions conditions;
};

struct ModPackage {
    int32_t format_version = 0;
    std::string id;
    std::string version;
    std::string name;
    std::string author;
    std::vector<ModAuthorLink> author_links;
    std::string description;
    std::string license;
    std::string source_name;
    std::string source_url;
    std::string resolver = "declarative";
    std::string prepare;
    std::string save_compatibility = "shared";
    ModChannel channel = ModChannel::stable;
    ModPackageOrigin origin = ModPackageOrigin::installed;
    bool shadows_bundled = false;
    std::filesystem::path directory;
    std::vector<ModTarget> targets;
    std::vector<ModRequirement> dependencies;
    std::vector<std::string> conflicts;
    std::vector<ModFeature> features;
    std::vector<ModOption> options;
    std::vector<ModConstraint> constraints;
    std::vector<ModFeatureRequirement> requirements;
    std::vector<ModPatch> patches;
    std::vector<ModOverlay> overlays;
    std::vector<ModPlugin> plugins;
    std::vector<ModResource> resources;
    std::vector<ModDerivedDisc> derived_discs;
};

// Every readable package version: id -> version text -> package, both ordered bytewise.
using ModCatalog = std::map<std::string, std::map<std::string, ModPackage>>;

// "experimental" for 1, "developer" for 2, "stable" for any other value.
const char *mod_channel_name(ModChannel channel);
// True and out set for exactly "stable", "experimental" or "developer"; otherwise out is untouched.
bool mod_channel_from_name(const std::string &text, ModChannel &out);

} // namespace VelmorathV4
