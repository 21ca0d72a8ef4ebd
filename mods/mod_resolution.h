// mod_resolution: the player's stored choices for a package (ModSelection) and the mod plan of one
// launch (ModResolution), with the check of the plan's invariants. Plain values; the plan owns all
// its data except the package pointers, which point into the catalog that produced it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mods/mod_package.h"

namespace VelmorathV4 {

// The choices for one feature of a feature-style package.
struct ModFeatureSelection {
    bool enabled = false;  // meaningful only when explicit
    bool is_explicit = false; // "explicit": the state was chosen; otherwise default_enabled applies
    std::map<std::string, std::string> values;    // option id -> value text
    std::map<std::string, std::string> resources; // resource id -> path text (UTF-8)
};

// The choices for one package id.
struct ModSelection {
    bool enabled = false;  // legacy-style packages only
    std::string version;   // empty: the highest installed version
    std::map<std::string, std::string> values; // options of the feature "legacy"
    std::map<std::string, ModFeatureSelection> features;
};

using ModSelections = std::map<std::string, ModSelection>;

struct ModResolution {
    struct ImplicitFeature {
        std::string package;
        std::string feature; // switched on
        std::string required_by_package;
        std::string required_by_feature;
    };

    // A guarded write: expected must be present at offset before anything is written. A full write
    // replaces the whole range with bytes; a sparse one changes only its fields.
    struct Write {
        struct Field {
            uint64_t offset = 0; // relative to the write's offset
            std::vector<uint8_t> bytes;
        };
        ModPatchTarget target = ModPatchTarget::main_exe;
        uint64_t offset = 0;
        std::vector<uint8_t> expected;
        std::vector<uint8_t> bytes;
        std::vector<Field> fields;
        std::string package;
        std::string feature;
    };

    struct Overlay {
        ModPatchTarget target = ModPatchTarget::disc_raw;
        uint64_t offset = 0;
        std::vector<uint8_t> payload;
        std::string sha256;
        std::string expected_sha256;
        std::string package;
        std::string feature;
    };

    struct DerivedDisc {
        std::string kind;
        std::filesystem::path patch;
        std::string patch_sha256;
        uint64_t output_size = 0;
        std::string output_sha256;
        std::string package;
    };

    struct Plugin {
        std::string id;
        std::string package;
        std::string feature;
        bool netplay_local_view = false;
        bool netplay_input = false;
        bool netplay_host_output = false;
    };

    struct Resource {
        std::string package;
        std::string feature;
        std::string id;
        std::filesystem::path path;
        std::string format;
        std::string sha256;
        std::shared_ptr<const std::vector<uint8_t>> media; // verified donor media, shared, or null
    };

    // A collision or an unmet requirement; message is also in errors.
    struct Diagnostic {
        std::string message;
        std::string resource; // "plugin:<id>", "<target>:0x<a>-0x<a+1>" or "requirement:<package>/<feature>"
        std::string package;
        std::string feature;
        std::string other_package;
        std::string other_feature;
    };

    bool ok = false;
    std::string fingerprint;
    std::vector<const ModPackage *> packages; // dependencies first
    std::vector<Write> writes;
    std::vector<Overlay> overlays;
    std::vector<DerivedDisc> derived_discs;
    std::vector<Plugin> plugins;
    std::vector<Resource> resources;
    std::vector<Diagnostic> diagnostics;
    std::vector<ImplicitFeature> implicit_features;
    ModSelections selections; // the effective selections the plan was built from
    std::vector<std::string> errors;
};

// "main_exe", "disc_raw" or "disc_user".
const char *mod_patch_target_name(ModPatchTarget target);
// The name of one byte of a target: "<target>:0x<offset>-0x<offset + 1>", lowercase hex.
std::string mod_byte_resource(ModPatchTarget target, uint64_t offset);

// Whether a plan keeps the promises every consumer relies on: a failed plan carries errors and
// nothing to apply; a good one lists each package once after its dependencies in walk order, groups
// writes, overlays, plugins and resources by package in that order, holds well-formed writes with
// sorted fields, no exact duplicates, guards and owned bytes that agree where they meet, overlays
// that agree with the writes and with each other, at most one derived disc and unique plugin ids.
// False with *error (may be null) naming the first broken promise.
bool mod_resolution_check(const ModResolution &plan, std::string *error);

} // namespace VelmorathV4
