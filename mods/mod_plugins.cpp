// mod_plugins: the three registries (runtime plugins, built-in resolvers, media preparers) and the
// plugin audit. Tables are function-local statics so that registrations from other units' static
// constructors find them made; main thread (or the constructor list) only, no lock.
#include "mods/mod_plugins.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>

#include "mods/mod_package_internal.h"
#include "mods/mod_package_manager.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {
namespace {

// std::map keeps its nodes in place, so pointers that lookup hands out stay good while other ids
// register. Clearing the table ends them.
std::map<std::string, RegisteredPlugin> &registered_plugins()
{
    static std::map<std::string, RegisteredPlugin> table;
    return table;
}

std::map<std::string, ModBuiltinResolver> &builtin_resolvers()
{
    static std::map<std::string, ModBuiltinResolver> table;
    return table;
}

std::map<std::string, MediaPreparer> &media_preparers()
{
    static std::map<std::string, MediaPreparer> table;
    return table;
}

// Why the last registration was refused ("" after one that took effect). Made on first use, as the
// tables are: static constructors of other files register before this file's globals exist.
std::string &refusal()
{
    static std::string text;
    return text;
}

// The id as text a message can carry: bytes outside printable ASCII become '?'.
std::string shown(const std::string &id)
{
    // The cut at 120 bytes is longer than the 96 a valid id may have, so valid ids appear whole
    // and an oversized one cannot flood the message.
    std::string out = "\"";
    for (const char c : id.substr(0, 120))
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out + "\"";
}

// Returns false so that a registration can record its reason and leave in one statement.
bool refuse(const std::string &why)
{
    refusal() = why;
    return false;
}

// Clears the text of an earlier refusal, so that mod_plugin_refusal speaks of the latest
// registration.
bool accept()
{
    refusal().clear();
    return true;
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// The checks every registration starts with: a valid id and a callback.
bool id_and_callback(const std::string &id, bool has_callback)
{
    // The id is tested before the callback, so when both are bad the message is about the id.
    if (!valid_identifier(id))
        return refuse("plugin id " + shown(id) + ": not a valid id (1 to 96 bytes of a-z, 0-9, '-', '.', '_', "
                      "not beginning or ending with '.')");
    if (!has_callback)
        return refuse("plugin " + shown(id) + ": no callback");
    return true;
}

// Drops the segment bits of a MIPS address, so the cached and uncached views of one location
// compare equal: 0x80010000 and 0xA0010000 both become 0x00010000.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;
// Guest functions live at synthetic addresses that are no part of the console's memory map.
constexpr uint32_t kGuestFunctionFirst = 0x0F000000;
constexpr uint32_t kGuestFunctionLast = 0x0FFFFFFF;
constexpr uint32_t kMainRamLimit = 0x00800000; // 8 MiB: the largest RAM a mod may enable

// One callback slot of the id; refused when the id is bad, the callback null or the slot taken.
bool register_callback(const std::string &id, void (*callback)(), void (*RegisteredPlugin::*slot)(),
                       const char *kind)
{
    if (!id_and_callback(id, callback != nullptr))
        return false;
    // Looks the id up with find first, because table[id] would create an empty entry even for a
    // registration that is then refused. slot is a pointer to member that picks the field, so the
    // three kinds of callback share this code.
    auto &table = registered_plugins();
    const auto found = table.find(id);
    if (found != table.end() && found->second.*slot)
        return refuse("plugin " + shown(id) + ": already has " + kind + " callback");
    // Adds the id if it is new; otherwise the callback joins the slots and hooks the id already
    // has.
    table[id].*slot = callback;
    return accept();
}

// Shared by the entry and filter registrations. Both kinds go into one list, so one id may attach
// either an entry or a filter to a function, not both. Other ids are not consulted: two plugins
// may hook the same function.
bool register_entry_or_filter(const std::string &id, uint32_t address, const ModFunctionEntryHook &hook)
{
    if (!id_and_callback(id, hook.entry || hook.filter))
        return false;
    if (address == 0)
        return refuse("plugin " + shown(id) + ": a function hook needs an address");
    auto &table = registered_plugins();
    if (const auto found = table.find(id); found != table.end())
        for (const ModFunctionEntryHook &h : found->second.function_entry_hooks)
            if ((h.address & kPhysicalMask) == (address & kPhysicalMask))
                return refuse("plugin " + shown(id) + ": already hooks the function at " + hex(address));
    table[id].function_entry_hooks.push_back(hook);
    return accept();
}

// Searches without inserting, so asking about an unknown id leaves the table as it is and gives
// null.
const RegisteredPlugin *lookup(const std::string &id)
{
    const auto &table = registered_plugins();
    const auto found = table.find(id);
    return found == table.end() ? nullptr : &found->second;
}

} // namespace

// The callback is only stored here; it runs when mod_invoke_activation_plugin is called with the
// same id.
bool mod_register_activation_plugin(const std::string &id, void (*callback)())
{
    return register_callback(id, callback, &RegisteredPlugin::activation, "an activation");
}

bool mod_register_vblank_plugin(const std::string &id, void (*callback)())
{
    return register_callback(id, callback, &RegisteredPlugin::vblank, "a VBlank");
}

bool mod_register_savestate_plugin(const std::string &id, void (*callback)())
{
    return register_callback(id, callback, &RegisteredPlugin::savestate, "a savestate");
}

// Only entry is set. The shared check accepts a hook that has either member, so filter must start
// out null for a null entry to be refused.
bool mod_register_function_entry_plugin(const std::string &id, uint32_t address, void (*entry)(CPUState *, uint32_t))
{
    ModFunctionEntryHook hook;
    hook.address = address;
    hook.entry = entry;
    return register_entry_or_filter(id, address, hook);
}

// The counterpart for callbacks that return an int; here entry is the member that stays unset.
bool mod_register_function_filter_plugin(const std::string &id, uint32_t address, int (*filter)(CPUState *, uint32_t))
{
    ModFunctionEntryHook hook;
    hook.address = address;
    hook.filter = filter;
    return register_entry_or_filter(id, address, hook);
}

// Unlike function hooks, a guest function's address must be unique across the ids of the whole
// table, because a call to that address has to lead to one function. A second claim, even by the
// same id, is refused with the holder's name.
bool mod_register_guest_function_plugin(const std::string &id, uint32_t address, void (*entry)(CPUState *, uint32_t))
{
    if (!id_and_callback(id, entry != nullptr))
        return false;
    const uint32_t physical = address & kPhysicalMask;
    // The upper limit is tested on the full address, because masking would hide it: 0xCF000000
    // masks to 0x0F000000 and would look like a valid guest address. 0x8F000010 is accepted and
    // means 0x0F000010.
    if (address > 0xBFFFFFFF || address % 4 != 0 || physical < kGuestFunctionFirst || physical > kGuestFunctionLast)
        return refuse("plugin " + shown(id) + ": guest function address " + hex(address) +
                      " is not a word in 0x0F000000..0x0FFFFFFF");
    auto &table = registered_plugins();
    for (const auto &[other, plugin] : table)
        for (const ModFunctionEntryHook &h : plugin.guest_functions)
            if (h.address == physical)
                return refuse("plugin " + shown(id) + ": guest function " + hex(address) + " is taken by " +
                              shown(other));
    ModFunctionEntryHook hook;
    // Stores the masked address, which the duplicate test above relies on when it compares
    // h.address with physical directly.
    hook.address = physical;
    hook.entry = entry;
    table[id].guest_functions.push_back(hook);
    return accept();
}

// Hooks one instruction word in main RAM; expected is stored beside the address and not checked
// here. The same id cannot hook a word twice, but different ids may share one.
bool mod_register_instruction_plugin(const std::string &id, uint32_t address, uint32_t expected,
                                     void (*callback)(CPUState *, uint32_t))
{
    if (!id_and_callback(id, callback != nullptr))
        return false;
    const uint32_t physical = address & 0x1FFFFFFC;
    // Alignment is tested on the address as given, since the mask has already cleared the two low
    // bits of physical. 0x80200000 becomes 0x00200000 and passes; 0x80800000 becomes 0x00800000,
    // the first address past the limit, and is refused.
    if (address > 0xBFFFFFFF || address % 4 != 0 || physical >= kMainRamLimit)
        return refuse("plugin " + shown(id) + ": instruction address " + hex(address) +
                      " is not a word of main RAM");
    auto &table = registered_plugins();
    if (const auto found = table.find(id); found != table.end())
        for (const ModInstructionHook &h : found->second.instruction_hooks)
            if (h.address == physical)
                return refuse("plugin " + shown(id) + ": already hooks the instruction at " + hex(address));
    table[id].instruction_hooks.push_back({physical, expected, callback});
    return accept();
}

bool mod_register_builtin_resolver(const std::string &id, ModBuiltinResolver resolver)
{
    if (!id_and_callback(id, static_cast<bool>(resolver)))
        return false;
    // emplace does not overwrite, so the first resolver under an id stays in force and a second
    // one is refused.
    if (!builtin_resolvers().emplace(id, std::move(resolver)).second)
        return refuse("built-in resolver " + shown(id) + " is already registered");
    return accept();
}

bool mod_register_media_preparer(const std::string &id, ModPrepareCallback prepare, ModPrepareCallback verify)
{
    // Only prepare is required. verify may be empty, so whoever uses the entry has to test it
    // before calling.
    if (!id_and_callback(id, static_cast<bool>(prepare)))
        return false;
    if (!media_preparers().emplace(id, MediaPreparer{std::move(prepare), std::move(verify)}).second)
        return refuse("media preparer " + shown(id) + " is already registered");
    return accept();
}

// The reference leads to the one shared text, which the next registration changes; copy it to keep
// the reason.
const std::string &mod_plugin_refusal() { return refusal(); }

bool mod_plugin_registered(const std::string &id)
{
    const RegisteredPlugin *p = lookup(id);
    return p && (p->savestate || p->activation || p->vblank || !p->function_entry_hooks.empty() ||
                 !p->guest_functions.empty() || !p->instruction_hooks.empty());
}

// Ids come out in the sorted order of the table, each once.
std::vector<std::string> mod_registered_plugin_ids()
{
    std::vector<std::string> out;
    for (const auto &[id, p] : registered_plugins())
        if (p.activation || p.vblank || !p.function_entry_hooks.empty() || !p.guest_functions.empty())
            out.push_back(id);
    return out;
}

// Returns a copy, so the caller may keep it across later registrations. An unknown id and an id
// without guest functions both give an empty list.
std::vector<ModFunctionEntryHook> mod_guest_functions(const std::string &id)
{
    const RegisteredPlugin *p = lookup(id);
    return p ? p->guest_functions : std::vector<ModFunctionEntryHook>{};
}

std::vector<ModFunctionEntryHook> mod_function_entry_hooks(const std::string &id)
{
    const RegisteredPlugin *p = lookup(id);
    return p ? p->function_entry_hooks : std::vector<ModFunctionEntryHook>{};
}

std::vector<ModInstructionHook> mod_instruction_hooks(const std::string &id)
{
    const RegisteredPlugin *p = lookup(id);
    return p ? p->instruction_hooks : std::vector<ModInstructionHook>{};
}

// An unknown id, or one without this callback, is passed over silently; a caller that must know
// asks mod_plugin_registered first.
void mod_invoke_activation_plugin(const std::string &id)
{
    if (const RegisteredPlugin *p = lookup(id); p && p->activation)
        p->activation();
}

void mod_invoke_vblank_plugin(const std::string &id)
{
    if (const RegisteredPlugin *p = lookup(id); p && p->vblank)
        p->vblank();
}

void mod_invoke_savestate_plugin(const std::string &id)
{
    if (const RegisteredPlugin *p = lookup(id); p && p->savestate)
        p->savestate();
}

// Points into the table, null for an unknown id. The pointer stays usable until the resolvers are
// cleared.
const ModBuiltinResolver *mod_builtin_resolver(const std::string &id)
{
    const auto &table = builtin_resolvers();
    const auto found = table.find(id);
    return found == table.end() ? nullptr : &found->second;
}

const MediaPreparer *mod_media_preparer(const std::string &id)
{
    const auto &table = media_preparers();
    const auto found = table.find(id);
    return found == table.end() ? nullptr : &found->second;
}

// Drops the runtime plugins only; resolvers, media preparers and the last refusal text remain.
// Pointers obtained from lookup are dead afterwards.
void mod_clear_plugins_for_tests()
{
    registered_plugins().clear();
}

void mod_clear_builtin_resolvers_for_tests()
{
    builtin_resolvers().clear();
}

// Walks the folders for manifest.toml files, collects the plugin ids they declare and lists the
// registered ids that none of them names. Problems go into audit.errors and the walk moves on, so
// a result with errors may rest on an incomplete set of declarations.
ModPluginAudit mod_audit_registered_plugins(const std::vector<fs::path> &folders)
{
    ModPluginAudit audit;
    // A set, because several manifests may declare the same plugin; it also gives audit.declared
    // its sorted order.
    std::set<std::string> declared;
    for (const fs::path &folder : folders) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            audit.errors.push_back(folder.string() + ": not a directory");
            continue;
        }
        fs::recursive_directory_iterator it(folder, ec);
        const fs::recursive_directory_iterator end;
        // Advanced by hand with increment(ec), since the ++ of a range-based for would throw on a
        // folder that cannot be read. An error ends the walk of this folder and is reported after
        // the loop.
        while (!ec && it != end) {
            // Kept apart from ec so that failing to get the type of one entry skips that entry and
            // does not end the walk.
            std::error_code type_ec;
            if (it->path().filename() == "manifest.toml" && it->is_regular_file(type_ec)) {
                ModPackage p;
                std::string why;
                if (ModPackageManager::read_manifest(it->path(), p, &why)) {
                    // Counts manifests that were read successfully; a rejected one adds an error
                    // and none of its plugin ids.
                    ++audit.manifests;
                    for (const ModPlugin &g : p.plugins)
                        declared.insert(g.id);
                } else {
                    audit.errors.push_back(it->path().string() + ": " + why);
                }
            }
            it.increment(ec);
        }
        if (ec)
            audit.errors.push_back(folder.string() + ": " + ec.message());
    }
    audit.declared.assign(declared.begin(), declared.end());
    // The comparison runs one way: a declared id that nobody registered is not reported as
    // undeclared.
    for (const std::string &id : mod_registered_plugin_ids())
        if (!declared.count(id))
            audit.undeclared.push_back(id);
    return audit;
}

} // namespace VelmorathV4

namespace {

// A plugin registers from its own code, often a static constructor with nobody to read a result: a
// refusal is said on standard error with its reason.
int said(bool ok)
{
    // The reason has to be printed at once, as the next registration replaces it. The program
    // carries on without the plugin.
    if (!ok)
        std::fprintf(stderr, "velmorath: mod plugin not registered: %s\n", VelmorathV4::mod_plugin_refusal().c_str());
    return ok ? 1 : 0;
}

} // namespace

// Entry point with C types: 1 for success, 0 for refusal. A null id becomes "" because a
// std::string must not be built from null, and the empty id is then refused with a message like
// any other bad id.
int psx_mod_register_activation_plugin(const char *id, void (*callback)())
{
    return said(VelmorathV4::mod_register_activation_plugin(id ? id : "", callback));
}

int psx_mod_register_vblank_plugin(const char *id, void (*callback)())
{
    return said(VelmorathV4::mod_register_vblank_plugin(id ? id : "", callback));
}

// A null callback needs no test here; the registration refuses it, and said prints the reason.
int psx_mod_register_savestate_plugin(const char *id, void (*callback)())
{
    return said(VelmorathV4::mod_register_savestate_plugin(id ? id : "", callback));
}
