// mod_runtime_counters: named counters that mods and the runtime add to (128 names, first come; the
// amounts of any name beyond them go to one overflow sum), read by the debug server. The names are
// the callers' texts, not copied. They only grow for the life of the process. Main thread only.
#include "mods/mod_runtime.h"

#include <algorithm>
#include <cstring>

#include "mods/mod_runtime_state.h"

namespace {

struct ModCounter {
    const char *name;
    uint64_t value;
    uint64_t last_vblank; // g_mod_vblanks at the last change
};

constexpr int kCounters = 128;

struct Counters {
    ModCounter entries[kCounters];
    uint64_t count;    // entries in use, in creation order
    uint64_t overflow; // added for names that found no free entry
};

Counters g_mod_counters = {};

} // namespace

uint64_t g_mod_vblanks = 0;

void psx_mod_counter_add(const char *name, uint32_t amount)
{
    if (!name || !*name)
        return;
    Counters &c = g_mod_counters;
    for (uint64_t i = 0; i < c.count; ++i) {
        ModCounter &e = c.entries[i];
        if (e.name == name || std::strcmp(e.name, name) == 0) {
            e.value += amount;
            e.last_vblank = g_mod_vblanks;
            return;
        }
    }
    if (c.count == kCounters) {
        c.overflow += amount;
        return;
    }
    c.entries[c.count++] = {name, amount, g_mod_vblanks};
}

int psx_mod_counters_snapshot(const char **names, uint64_t *values, uint64_t *last_vblanks, int capacity,
                              uint64_t *overflow)
{
    const Counters &c = g_mod_counters;
    const uint64_t copy = capacity > 0 ? std::min<uint64_t>(c.count, uint64_t(capacity)) : 0;
    for (uint64_t i = 0; i < copy; ++i) {
        if (names)
            names[i] = c.entries[i].name;
        if (values)
            values[i] = c.entries[i].value;
        if (last_vblanks)
            last_vblanks[i] = c.entries[i].last_vblank;
    }
    if (overflow)
        *overflow = c.overflow;
    return int(c.count);
}
