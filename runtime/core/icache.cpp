// icache: tag model and refill costs of the instruction cache. A hit is one load and one compare;
// translated code checks once per 16-byte line. Main thread only.
#include "runtime/core/icache.h"

#include <cstdlib>
#include <cstring>

uint32_t g_psx_icache_tv[kIcacheEntries];
int32_t g_psx_icache_active = -1;

namespace {

struct IcacheState {
    int32_t enabled = -1;                 // PSX_ICACHE switch; -1 = not read
    int32_t shadow_state = 0;             // 0 none, 1 recorded, 2 replaying with recorded tags
    uint32_t shadow_entry[kIcacheEntries] = {}; // tags recorded at the start of a first run
    uint32_t shadow_live[kIcacheEntries] = {};  // live tags saved during a replay
};

IcacheState s;

bool active()
{
    if (g_psx_icache_active < 0)
        g_psx_icache_active = psx_icache_enabled();
    return g_psx_icache_active != 0;
}

} // namespace

int psx_icache_enabled()
{
    if (s.enabled < 0) {
        const char *v = std::getenv("PSX_ICACHE");
        s.enabled = (v && v[0] == '0') ? 0 : 1;
    }
    return s.enabled;
}

void psx_icache_fetch_miss(CPUState *ctx, uint32_t a)
{
    if (g_ls_replay_active && s.shadow_state != 2)
        return;
    if (!active())
        return;
    uint32_t &entry = g_psx_icache_tv[(a & 0xFFCu) >> 2];
    if (entry == a)
        return;
    uint8_t *st = ctx->stall;
    st[st[PSX_STALL_CONSULT]] = 0;
    st[PSX_STALL_CONSULT] = 0;
    uint32_t cost = 4;
    if (a < 0xA0000000u) {
        // Refill from the fetched word to the end of the line: three cycles plus one per word.
        const uint32_t base = a & 0xFFFFFFF0u;
        uint32_t *line = &g_psx_icache_tv[(a & 0xFF0u) >> 2];
        const uint32_t w = (a >> 2) & 3u;
        for (uint32_t k = 0; k < 4; ++k)
            line[k] = (base | (4 * k + 2)) & (k >= w ? ~2u : ~0u);
        cost = 7 - w;
    }
    if (g_psx_gcs_recip_q16 != 0x10000u) {
        cost = psx_cyc__scale(cost);
        if (cost == 0)
            return;
    }
    psx_advance_cycles(cost);
}

void psx_icache_fetch(CPUState *ctx, uint32_t pc)
{
    // The hit test inline; only a miss pays for the call.
    if (g_psx_icache_active > 0 && !g_ls_replay_active && g_psx_icache_tv[(pc & 0xFFCu) >> 2] == pc)
        return;
    psx_icache_fetch_miss(ctx, pc);
}

void psx_icache_fetch_fn(CPUState *ctx, uint32_t pc) { psx_icache_fetch(ctx, pc); }

void psx_icache_isc_store(uint32_t c, uint32_t a, uint32_t v)
{
    if (g_ls_replay_active && s.shadow_state != 2)
        return;
    if (!(c & 7u) || !(c & 0x800u) || !active())
        return;
    const uint32_t t = (c & 4u) ? v << (8 * (a & 3u)) : 0;
    const uint32_t base = a & 0xFFFFFFF0u;
    uint32_t *line = &g_psx_icache_tv[(a & 0xFF0u) >> 2];
    for (uint32_t k = 0; k < 4; ++k)
        line[k] = (t >> k) & 1u ? base + 4 * k : base + 4 * k + 2;
}

void psx_icache_reset()
{
    g_psx_icache_active = psx_icache_enabled();
    for (uint32_t &e : g_psx_icache_tv)
        e = 1;
}

int psx_icache_shadow_record_begin()
{
    if (s.shadow_state != 0)
        return 0;
    std::memcpy(s.shadow_entry, g_psx_icache_tv, sizeof g_psx_icache_tv);
    s.shadow_state = 1;
    return 1;
}

int psx_icache_shadow_replay_begin()
{
    if (s.shadow_state != 1)
        return 0;
    std::memcpy(s.shadow_live, g_psx_icache_tv, sizeof g_psx_icache_tv);
    std::memcpy(g_psx_icache_tv, s.shadow_entry, sizeof g_psx_icache_tv);
    s.shadow_state = 2;
    return 1;
}

void psx_icache_shadow_replay_end()
{
    if (s.shadow_state != 2)
        return;
    std::memcpy(g_psx_icache_tv, s.shadow_live, sizeof g_psx_icache_tv);
    s.shadow_state = 0;
}

void psx_icache_shadow_abort()
{
    if (s.shadow_state == 2)
        std::memcpy(g_psx_icache_tv, s.shadow_live, sizeof g_psx_icache_tv);
    s.shadow_state = 0;
}
