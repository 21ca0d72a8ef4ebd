// vsync_query: placeholder; the acceleration is not armed in this build.
#include "runtime/core/vsync_query.h"

int psx_vsync_query_hle_try(CPUState *, uint32_t) { return 0; }

namespace {

struct SiteList {
    uint32_t pcs[48];
    uint32_t count;
};

SiteList s_horizon;
SiteList s_extra;

void add_site(SiteList &list, uint32_t pc)
{
    if (pc == 0 || list.count >= 48)
        return;
    for (uint32_t i = 0; i < list.count; ++i)
        if (list.pcs[i] == pc)
            return;
    list.pcs[list.count++] = pc;
}

} // namespace

void psx_vsync_query_hle_add_event_horizon_site(uint32_t pc) { add_site(s_horizon, pc); }

void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t pc) { add_site(s_extra, pc); }
