// debug_rings_table: every diagnostic ring of the debug library in one table, for the registry that
// start-up fills beside the devices' rings (PSX_DIAG_RINGS and the diag_rings request arm them by
// name). Built once on first use; main thread.
#include "debug/rings.h"

#include "debug/diag_rings.h"
#include "debug/event_ring.h"
#include "debug/recorders.h"
#include "debug/samplers.h"

namespace {

constexpr int32_t kMaxRings = 32;

struct TableState {
    DiagRing rings[kMaxRings];
    int32_t count;
};

TableState s = {};

void add(const DiagRing *rings, int32_t n)
{
    for (int32_t i = 0; i < n && s.count < kMaxRings; ++i)
        s.rings[s.count++] = rings[i];
}

} // namespace

const DiagRing *debug_diag_rings(int32_t *count)
{
    if (s.count == 0) {
        int32_t n = 0;
        const DiagRing *r = trace_diag_rings(&n);
        add(r, n);
        r = hot_diag_rings(&n);
        add(r, n);
        add(event_ring_diag_ring(), 1);
        r = rings_diag_rings(&n);
        add(r, n);
        add(present_image_diag_ring(), 1);
        r = samplers_diag_rings(&n);
        add(r, n);
    }
    *count = s.count;
    return s.rings;
}
