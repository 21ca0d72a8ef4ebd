// mod_runtime_hooks: the committed plan's plugins reaching into guest execution. Guest functions
// stand in for a guest function at an address, instruction hooks run before one interpreted word,
// function-entry hooks and filters run when a RAM function is entered and may finish it. Activation
// copies what the registry holds for the plan's plugins into three arrays sorted by physical
// address and publishes their sizes, and the interpreter's copy of the hooked pages and words; the
// dispatcher and the interpreter ask only while a size is not 0, and only where a hook may fire.
// Every callback runs inside the plugin-call context, saved and restored around it. Main thread.
#include "mods/mod_runtime.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mods/mod_netplay.h"
#include "mods/mod_plugins.h"
#include "mods/mod_runtime_state.h"
#include "runtime/core/interp_sites.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"

using namespace VelmorathV4;

namespace {

struct ActiveFunctionEntryHook {
    uint32_t address; // physical
    void (*entry)(CPUState *, uint32_t);
    int (*filter)(CPUState *, uint32_t);
    const ModResolution::Plugin *plugin;
};

struct ActiveInstructionHook {
    uint32_t address; // physical
    uint32_t expected;
    void (*callback)(CPUState *, uint32_t);
    const ModResolution::Plugin *plugin;
};

// What callers outside keep across interrupts, checkpoints and thread switches (32 bytes).
struct PSXModFunctionEntryContext {
    int32_t depth;
    const ModResolution::Plugin *plugin;
    CPUState *cpu;
    uint8_t finished;
};
static_assert(sizeof(PSXModFunctionEntryContext) <= 32, "the core keeps 32 bytes per context");

std::vector<ActiveFunctionEntryHook> &entry_hooks()
{
    static std::vector<ActiveFunctionEntryHook> table;
    return table;
}

std::vector<ActiveFunctionEntryHook> &guest_functions()
{
    static std::vector<ActiveFunctionEntryHook> table;
    return table;
}

std::vector<ActiveInstructionHook> &instruction_hooks()
{
    static std::vector<ActiveInstructionHook> table;
    return table;
}

// The lowest and highest hooked addresses of the entry and instruction tables: most calls miss both.
uint32_t s_entry_lo = 1, s_entry_hi = 0, s_insn_lo = 1, s_insn_hi = 0;
int32_t s_function_entry_depth = 0; // entry or filter callbacks running now
int32_t s_host_output_depth = 0;    // nesting of host-output scopes
int (*s_local_view_scope)() = nullptr;

constexpr uint32_t kPhysical = 0x1FFFFFFF;
constexpr uint32_t kLastSegmentAddress = 0xBFFFFFFF; // KSEG2 holds no guest code

bool local_view_open() { return s_local_view_scope && s_local_view_scope() != 0; }

// Whether hooks run normally: always, except in own-view mode outside the local-view scope.
bool hooks_run_normally() { return !state().own_view_committed || local_view_open(); }

template <class T> typename std::vector<T>::const_iterator first_at(const std::vector<T> &table, uint32_t physical)
{
    return std::lower_bound(table.begin(), table.end(), physical,
                            [](const T &h, uint32_t a) { return h.address < a; });
}

struct ContextScope {
    RuntimeMods &s;
    const ModResolution::Plugin *plugin;
    CPUState *cpu;
    bool finished;
    ContextScope(const ModResolution::Plugin *p, CPUState *c)
        : s(state()), plugin(s.current_plugin), cpu(s.current_cpu), finished(s.function_finished)
    {
        s.current_plugin = p;
        s.current_cpu = c;
        s.function_finished = false;
    }
    ~ContextScope()
    {
        s.current_plugin = plugin;
        s.current_cpu = cpu;
        s.function_finished = finished;
    }
};

// The title's own netplay hooks, after the mods' hooks left the function running.
int netplay_entry_hooks(CPUState *cpu, uint32_t address)
{
    return game_netplay_hook_count() ? game_netplay_function_entry(cpu, address) : 0;
}

} // namespace

namespace VelmorathV4 {

template <class T> void bounds_of(const std::vector<T> &table, uint32_t &lo, uint32_t &hi)
{
    lo = table.empty() ? 1 : table.front().address;
    hi = table.empty() ? 0 : table.back().address;
}

// Where the interpreter asks: the entry hooks' pages (the title's netplay hooks are asked
// everywhere) and the instruction hooks' words.
void publish_hook_sites()
{
    std::vector<uint32_t> at;
    for (const ActiveFunctionEntryHook &h : entry_hooks())
        at.push_back(h.address);
    psx_interp_set_mod_entry_sites(at.data(), int32_t(at.size()), game_netplay_hook_count() != 0);
    at.clear();
    for (const ActiveInstructionHook &h : instruction_hooks())
        at.push_back(h.address);
    psx_interp_set_mod_instruction_sites(at.data(), int32_t(at.size()));
}

void update_function_entry_count()
{
    bounds_of(entry_hooks(), s_entry_lo, s_entry_hi);
    bounds_of(instruction_hooks(), s_insn_lo, s_insn_hi);
    publish_hook_sites();
    g_psx_mod_function_entry_hooks = int32_t(entry_hooks().size() + game_netplay_hook_count());
}

void clear_function_entry_hooks()
{
    entry_hooks().clear();
    guest_functions().clear();
    instruction_hooks().clear();
    g_psx_mod_guest_functions = 0;
    g_psx_mod_instruction_hooks = 0;
    update_function_entry_count();
}

void build_hook_tables()
{
    clear_function_entry_hooks();
    const RuntimeMods &s = state();
    if (!s.initialized || !s.plan.ok)
        return;
    const auto by_address = [](const auto &a, const auto &b) { return a.address < b.address; };
    for (const ModResolution::Plugin &p : s.plan.plugins)
        for (const ModFunctionEntryHook &h : mod_function_entry_hooks(p.id))
            entry_hooks().push_back({h.address & kPhysical, h.entry, h.filter, &p});
    std::stable_sort(entry_hooks().begin(), entry_hooks().end(), by_address);
    update_function_entry_count();
    for (const ModResolution::Plugin &p : s.plan.plugins)
        for (const ModFunctionEntryHook &h : mod_guest_functions(p.id))
            guest_functions().push_back({h.address, h.entry, nullptr, &p});
    std::stable_sort(guest_functions().begin(), guest_functions().end(), by_address);
    g_psx_mod_guest_functions = int32_t(guest_functions().size());
    for (const ModResolution::Plugin &p : s.plan.plugins)
        for (const ModInstructionHook &h : mod_instruction_hooks(p.id))
            instruction_hooks().push_back({h.address, h.expected, h.callback, &p});
    std::stable_sort(instruction_hooks().begin(), instruction_hooks().end(), by_address);
    g_psx_mod_instruction_hooks = int32_t(instruction_hooks().size());
    update_function_entry_count();
}

int mod_runtime_host_output_depth() { return s_host_output_depth; }

} // namespace VelmorathV4

int32_t psx_mod_dispatch_guest_function(CPUState *cpu, uint32_t address)
{
    if (address > kLastSegmentAddress || !cpu || g_psx_mod_guest_functions == 0 || !hooks_run_normally())
        return 0;
    const auto &table = guest_functions();
    const auto it = first_at(table, address & kPhysical);
    if (it == table.end() || it->address != (address & kPhysical))
        return 0;
    {
        ContextScope scope(it->plugin, cpu);
        it->entry(cpu, address);
        cpu->pc = cpu->gpr[31]; // the callback stood in for the call: back to its caller
    }
    return 1;
}

void psx_mod_instruction(CPUState *cpu, uint32_t address, uint32_t insn)
{
    const uint32_t physical = address & kPhysical;
    if (physical < s_insn_lo || physical > s_insn_hi) [[likely]]
        return;
    if (address > kLastSegmentAddress || !cpu || g_psx_mod_instruction_hooks == 0 || !hooks_run_normally())
        return;
    const auto &table = instruction_hooks();
    for (auto it = first_at(table, physical); it != table.end() && it->address == physical; ++it) {
        // The word must still be the one the mod hooked, in memory as well as fetched.
        if (it->expected != insn || psx_mod_read_word(address) != insn)
            continue;
        ContextScope scope(it->plugin, nullptr);
        const uint32_t pc = cpu->pc;
        it->callback(cpu, address);
        if (cpu->pc != pc) {
            std::fprintf(stderr, "velmorath: mod plugin %s changed pc in an instruction hook at 0x%08X\n",
                         it->plugin->id.c_str(), address);
            std::abort();
        }
        cpu->gpr[0] = 0;
    }
}

int32_t psx_mod_function_entry(CPUState *cpu, uint32_t address)
{
    if (!cpu || g_psx_mod_function_entry_hooks == 0)
        return 0;
    const uint32_t physical = address & kPhysical;
    if ((physical < s_entry_lo || physical > s_entry_hi) && game_netplay_hook_count() == 0) [[likely]]
        return 0;
    const auto &table = entry_hooks();
    RuntimeMods &s = state();
    if (!hooks_run_normally()) {
        // A host-output hook sees a private copy of the CPU whose bus peeks and drops: the guest
        // state of a netplay session stays exactly what the peer computes.
        for (auto it = first_at(table, physical); it != table.end() && it->address == physical; ++it) {
            if (!it->plugin->netplay_host_output || !it->entry)
                continue;
            CPUState copy = *cpu;
            mod_runtime_host_output_bus(&copy);
            ContextScope scope(it->plugin, &copy);
            ++s_host_output_depth;
            it->entry(&copy, address);
            --s_host_output_depth;
        }
        return netplay_entry_hooks(cpu, address);
    }
    for (auto it = first_at(table, physical); it != table.end() && it->address == physical; ++it) {
        bool finish = false;
        {
            ContextScope scope(it->plugin, cpu);
            ++s_function_entry_depth;
            if (it->entry) {
                it->entry(cpu, address);
                finish = s.function_finished;
            } else if (it->filter) {
                finish = it->filter(cpu, address) != 0;
            }
            --s_function_entry_depth;
        }
        if (finish) {
            cpu->pc = cpu->gpr[31];
            return 1;
        }
    }
    return netplay_entry_hooks(cpu, address);
}

int psx_mod_finish_function(CPUState *cpu)
{
    RuntimeMods &s = state();
    if (s_host_output_depth > 0 && s.own_view_committed)
        return 0;
    if (!cpu || cpu != s.current_cpu || !s.current_plugin)
        return 0;
    s.function_finished = true;
    return 1;
}

int32_t psx_mod_function_entry_active() { return s_function_entry_depth != 0 ? 1 : 0; }

void mod_runtime_function_entry_context_save(void *record32)
{
    if (!record32)
        return;
    const RuntimeMods &s = state();
    // Field by field over a zeroed record: callers compare records bytewise, padding included.
    PSXModFunctionEntryContext c;
    std::memset(&c, 0, sizeof c);
    c.depth = s_function_entry_depth;
    c.plugin = s.current_plugin;
    c.cpu = s.current_cpu;
    c.finished = uint8_t(s.function_finished);
    std::memset(record32, 0, 32);
    std::memcpy(record32, &c, sizeof c);
}

void mod_runtime_function_entry_context_restore(const void *record32)
{
    if (!record32)
        return;
    PSXModFunctionEntryContext c;
    std::memcpy(&c, record32, sizeof c);
    RuntimeMods &s = state();
    s_function_entry_depth = c.depth;
    s.current_plugin = c.plugin;
    s.current_cpu = c.cpu;
    s.function_finished = c.finished != 0;
}

int psx_mod_host_output_scope() { return s_host_output_depth > 0 && state().own_view_committed ? 1 : 0; }

void mod_runtime_set_local_view_scope_query(int (*query)()) { s_local_view_scope = query; }


int psx_mod_register_function_entry_plugin(const char *id, uint32_t address, void (*entry)(CPUState *, uint32_t))
{
    if (!id || address == 0 || !entry)
        return 0;
    return mod_register_function_entry_plugin(id, address, entry) ? 1 : 0;
}

int psx_mod_register_function_filter_plugin(const char *id, uint32_t address, int (*filter)(CPUState *, uint32_t))
{
    if (!id || address == 0 || !filter)
        return 0;
    return mod_register_function_filter_plugin(id, address, filter) ? 1 : 0;
}

int psx_mod_register_guest_function_plugin(const char *id, uint32_t address, void (*entry)(CPUState *, uint32_t))
{
    return id && mod_register_guest_function_plugin(id, address, entry) ? 1 : 0;
}

int psx_mod_register_instruction_plugin(const char *id, uint32_t address, uint32_t expected,
                                        void (*callback)(CPUState *, uint32_t))
{
    return id && mod_register_instruction_plugin(id, address, expected, callback) ? 1 : 0;
}
