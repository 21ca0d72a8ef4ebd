// mod_runtime_apply: the committed plan's guarded writes into the game's code and data in RAM.
// They are laid down at the first dispatch of the game's entry, once the boot has loaded the game,
// all or nothing after every guard byte was checked; after a savestate load, which replaced RAM,
// they are laid down again and the plan's plugins are told. Main thread only.
#include "mods/mod_runtime.h"

#include <cstdio>
#include <map>

#include "mods/mod_plugins.h"
#include "mods/mod_runtime_state.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/memory.h"

using namespace VelmorathV4;

namespace {

// The plan was rejected by its guard at the first dispatch: the game runs unmodified, and a later
// savestate load must not lay the writes over it unchecked.
bool s_rejected = false;

bool ram_write(const ModResolution::Write &w) { return w.target == ModPatchTarget::main_exe; }

uint32_t address_of(const ModResolution::Write &w, uint64_t at) { return uint32_t(w.offset) + uint32_t(at); }

void apply_main_write(const ModResolution::Write &w)
{
    if (w.fields.empty()) {
        for (size_t i = 0; i < w.bytes.size(); ++i)
            psx_host_write_byte(address_of(w, i), w.bytes[i]);
        dirty_ram_mark_executable_range(uint32_t(w.offset) & 0x1FFFFFFF, uint32_t(w.bytes.size()));
        return;
    }
    for (const ModResolution::Write::Field &f : w.fields) {
        for (size_t j = 0; j < f.bytes.size(); ++j)
            psx_host_write_byte(address_of(w, f.offset + j), f.bytes[j]);
        dirty_ram_mark_executable_range(address_of(w, f.offset) & 0x1FFFFFFF, uint32_t(f.bytes.size()));
    }
}

// The first guard byte that differs (tolerating the plan's own bytes when asked); false when all hold.
bool guard_fails(const ModResolution &plan, bool tolerate_own, uint32_t &where)
{
    std::map<uint32_t, uint8_t> own;
    if (tolerate_own) {
        for (const ModResolution::Write &w : plan.writes) {
            if (!ram_write(w))
                continue;
            if (w.fields.empty())
                for (size_t i = 0; i < w.bytes.size(); ++i)
                    own[address_of(w, i)] = w.bytes[i];
            for (const ModResolution::Write::Field &f : w.fields)
                for (size_t j = 0; j < f.bytes.size(); ++j)
                    own[address_of(w, f.offset + j)] = f.bytes[j];
        }
    }
    for (const ModResolution::Write &w : plan.writes) {
        if (!ram_write(w))
            continue;
        for (size_t i = 0; i < w.expected.size(); ++i) {
            const uint32_t a = address_of(w, i);
            const uint8_t b = uint8_t(psx_read_byte(a));
            if (b == w.expected[i])
                continue;
            if (const auto mine = own.find(a); mine != own.end() && mine->second == b)
                continue;
            where = a;
            return true;
        }
    }
    return false;
}

} // namespace

void mod_runtime_on_dispatch(uint32_t pc)
{
    RuntimeMods &s = state();
    // Without a known entry (0) nothing is applied: a dispatch of address 0 is no game's start.
    if (!s.initialized || s.first_dispatch_done || (pc & 0x1FFFFFFF) != s.game_entry || s.game_entry == 0) [[likely]]
        return;
    s.first_dispatch_done = true;
    uint32_t where = 0;
    if (guard_fails(s.plan, false, where)) {
        s_rejected = true;
        std::fprintf(stderr, "velmorath: mod plan %s rejected at 0x%08X (expected-byte guard failed; booting unmodified)\n",
                     s.plan.fingerprint.c_str(), where);
        return;
    }
    s_rejected = false;
    for (const ModResolution::Write &w : s.plan.writes)
        if (ram_write(w))
            apply_main_write(w);
    if (!s.plan.writes.empty())
        std::printf("velmorath: applied mod plan %s\n", s.plan.fingerprint.c_str());
}

void mod_runtime_on_savestate_loaded()
{
    RuntimeMods &s = state();
    if (!s.initialized || !s.plan.ok || s.own_view_committed)
        return;
    // A plan its guard rejected at the first dispatch stays off: the player was told the game runs
    // unmodified, and a state saved from that run holds the same unmodified bytes.
    if (s.first_dispatch_done && s_rejected)
        return;
    if (!s.first_dispatch_done) {
        uint32_t where = 0;
        if (guard_fails(s.plan, true, where)) {
            std::fprintf(stderr, "velmorath: mod plan %s rejected after savestate restore at 0x%08X (expected-byte guard "
                                 "failed)\n",
                         s.plan.fingerprint.c_str(), where);
            return;
        }
    }
    bool applied = false;
    for (const ModResolution::Write &w : s.plan.writes) {
        if (!ram_write(w))
            continue;
        apply_main_write(w);
        applied = true;
    }
    s.first_dispatch_done = true;
    for (const ModResolution::Plugin &p : s.plan.plugins) {
        s.current_plugin = &p;
        mod_invoke_savestate_plugin(p.id);
        s.current_plugin = nullptr;
    }
    if (applied)
        std::printf("velmorath: reapplied mod plan %s after savestate restore\n", s.plan.fingerprint.c_str());
}

void mod_runtime_set_game_entry(uint32_t entry)
{
    RuntimeMods &s = state();
    if (s.game_entry == 0)
        s.game_entry = entry & 0x1FFFFFFF;
}

namespace VelmorathV4 {

void mod_runtime_reset_rejection() { s_rejected = false; }

} // namespace VelmorathV4
