// mod_plugins: the registry of host code that mods may run, all compiled into the program: runtime
// plugins (activation, VBlank and savestate-loaded callbacks and guest hooks), built-in resolvers a
// package selects with resolver = "builtin:<id>", and media preparers a package names in prepare.
// Three tables keyed by checked id, function-local statics made on first use; registrations run
// before start-up or on the main thread, lookups on the main thread, no lock. Also the plugin
// audit, which compares the registered ids with the ids manifests declare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_package.h"
#include "mods/mod_resolution.h"
#include "runtime/core/psx_abi.h"

namespace VelmorathV4 {

// A function-entry or filter hook, or a guest function. Exactly one of entry and filter is set.
struct ModFunctionEntryHook {
    uint32_t address = 0; // as registered; guest functions keep the physical address
    void (*entry)(CPUState *, uint32_t) = nullptr;
    int (*filter)(CPUState *, uint32_t) = nullptr;
};

// A hook on one instruction in main RAM.
struct ModInstructionHook {
    uint32_t address = 0;  // physical, word-aligned, below 0x00800000
    uint32_t expected = 0; // the instruction word the mod expects there
    void (*callback)(CPUState *, uint32_t) = nullptr;
};

struct RegisteredPlugin {
    void (*savestate)() = nullptr;
    void (*activation)() = nullptr;
    void (*vblank)() = nullptr;
    std::vector<ModFunctionEntryHook> function_entry_hooks; // entry and filter hooks, registration order
    std::vector<ModFunctionEntryHook> guest_functions;
    std::vector<ModInstructionHook> instruction_hooks;
};

// What every built-in resolver of one resolution sees: the packages taking part and the effective
// selections.
struct ModBuiltinResolverContext {
    const std::map<std::string, const ModPackage *> &packages;
    const ModSelections &selections;
};

// Appends the package's writes and error texts; false on failure.
using ModBuiltinResolver =
    std::function<bool(const ModPackage &, const ModSelection &, const ModBuiltinResolverContext &,
                       std::vector<ModResolution::Write> &, std::vector<std::string> &)>;

// A progress report: a fraction (negative: unknown) and a text; false asks the work to stop.
using ModProgress = std::function<bool(float, const std::string &)>;

struct ModPrepareContext {
    const ModPackage *package = nullptr;
    std::string feature;
    std::filesystem::path disc_image;
    std::filesystem::path import_root; // for imported and prepared content
    std::filesystem::path mods_parent; // the folder that holds the mods root
    std::map<std::string, std::filesystem::path> inputs; // input resource id -> bound path (empty: not bound)
    ModProgress progress;
};

// Fills outputs (output resource id -> produced file), or sets the error text and returns false.
using ModPrepareCallback = std::function<bool(const ModPrepareContext &, std::map<std::string, std::filesystem::path> &,
                                              std::string &)>;

struct MediaPreparer {
    ModPrepareCallback prepare;
    ModPrepareCallback verify; // may be empty
};

struct ModPluginAudit {
    std::vector<std::string> undeclared; // registered ids no manifest declares, in id order
    std::vector<std::string> declared;   // ids the manifests declare, sorted, unique
    std::vector<std::string> errors;     // one line per failure, in the order met
    size_t manifests = 0;                // manifests read successfully
};

// Registrations: true when it took effect; a refused one changes nothing. An id is 1 to 96 bytes of
// a-z, 0-9, '-', '.', '_', not beginning or ending with '.'; callbacks must not be null or empty.
bool mod_register_activation_plugin(const std::string &id, void (*callback)());
bool mod_register_vblank_plugin(const std::string &id, void (*callback)());
bool mod_register_savestate_plugin(const std::string &id, void (*callback)());
// Refused a second hook of the same id at the same physical address (address & 0x1FFFFFFF), entry and
// filter hooks alike; address 0 is refused.
bool mod_register_function_entry_plugin(const std::string &id, uint32_t address, void (*entry)(CPUState *, uint32_t));
bool mod_register_function_filter_plugin(const std::string &id, uint32_t address, int (*filter)(CPUState *, uint32_t));
// A host function in the guest-function window (physical 0x0F000000..0x0FFFFFFF, word-aligned, at
// most 0xBFFFFFFF as given); one per physical address across every id.
bool mod_register_guest_function_plugin(const std::string &id, uint32_t address, void (*entry)(CPUState *, uint32_t));
// A hook on a word of main RAM (physical address & 0x1FFFFFFC below 0x00800000; aligned, at most
// 0xBFFFFFFF as given); one per id and address.
bool mod_register_instruction_plugin(const std::string &id, uint32_t address, uint32_t expected,
                                     void (*callback)(CPUState *, uint32_t));
// The first registration of an id stays.
bool mod_register_builtin_resolver(const std::string &id, ModBuiltinResolver resolver);
bool mod_register_media_preparer(const std::string &id, ModPrepareCallback prepare, ModPrepareCallback verify);

// Why the last registration was refused, naming the id and the rule ("" after one that took effect).
const std::string &mod_plugin_refusal();

// Any callback or hook under the id.
bool mod_plugin_registered(const std::string &id);
// Ids with an activation or VBlank callback, an entry or filter hook, or a guest function; ascending.
std::vector<std::string> mod_registered_plugin_ids();
// Copies in registration order; empty for an unknown id.
std::vector<ModFunctionEntryHook> mod_guest_functions(const std::string &id);
std::vector<ModFunctionEntryHook> mod_function_entry_hooks(const std::string &id);
std::vector<ModInstructionHook> mod_instruction_hooks(const std::string &id);
// Call the id's callback of that kind once; nothing when there is none.
void mod_invoke_activation_plugin(const std::string &id);
void mod_invoke_vblank_plugin(const std::string &id);
void mod_invoke_savestate_plugin(const std::string &id);
// The registered built-in resolver or media preparer, or null.
const ModBuiltinResolver *mod_builtin_resolver(const std::string &id);
const MediaPreparer *mod_media_preparer(const std::string &id);
void mod_clear_plugins_for_tests();
void mod_clear_builtin_resolvers_for_tests();

// Reads every manifest.toml below the folders (recursively, links to folders not followed) and
// compares the plugin ids they declare with the registered ones.
ModPluginAudit mod_audit_registered_plugins(const std::vector<std::filesystem::path> &folders);

} // namespace VelmorathV4

// Plain entry points for code with a C-style interface: 1 on success, 0 on refusal (a null id too).
int psx_mod_register_activation_plugin(const char *id, void (*callback)());
int psx_mod_register_vblank_plugin(const char *id, void (*callback)());
int psx_mod_register_savestate_plugin(const char *id, void (*callback)());
