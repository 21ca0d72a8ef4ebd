// gte_nclip: NCLIP with the PGXP shadow: the sign correction of MAC0 from the sub-pixel screen
// points, the precise evaluation kept for the guest's next culling decision (widescreen predicates
// and shards ask for it, also beyond the console's screen limits), and per-function and per-site
// statistics for the debug server. Main thread only.
#include <cstdlib>

#include "geometry/gte.h"
#include "geometry/gte_internal.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen.h"

namespace {

// One NCLIP result kept for a later sign query. native is the MAC0 value left in the register,
// which the query must present again to be matched; precise_sign and generation mean something
// only while valid is set.
struct Evaluation {
    int32_t native;
    int8_t precise_sign;
    bool valid;
    bool horizontal_saturated;
    uint32_t generation;
};

Evaluation s_last{}, s_previous{};
uint64_t s_nclip_precise_hits = 0, s_nclip_fallbacks = 0, s_nclip_disagreements = 0;
NclipStat s_nclip_func[256], s_nclip_site[256];
uint32_t s_nclip_func_dropped = 0, s_nclip_site_dropped = 0;
bool s_nclip_exact_enabled = true;

int32_t sign_of(int64_t v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

// Linear probing over 256 slots, started from the top eight bits of the product: key 1 starts at
// slot 0x9E. Key 0 marks a free slot, which is why callers pass 1 in its place. A full table
// returns null and counts the miss in dropped.
NclipStat *stat_slot(NclipStat *table, uint32_t key, uint32_t &dropped)
{
    uint32_t slot = (key * 0x9E3779B1u) >> 24;
    for (int i = 0; i < 256; ++i, slot = (slot + 1) & 0xFFu) {
        NclipStat &e = table[slot];
        if (e.key == key)
            return &e;
        if (e.key == 0) {
            e.key = key;
            return &e;
        }
    }
    ++dropped;
    return nullptr;
}

bool closed() { return !Velmorath::GTE::gte_sandbox_open() && !gte_precision_speculative(); }

// Answers 1 only for a consistent, horizontally clamped evaluation of this same MAC0 in the
// current geometry generation; otherwise it returns 0 and leaves *sign unwritten.
int32_t wide_sign(const Evaluation &e, int32_t mac0, int32_t *sign)
{
    if (!g_pgxp_active || !e.valid || !e.horizontal_saturated || e.native != mac0 ||
        e.generation != gte_geometry_generation() || !closed())
        return 0;
    *sign = e.precise_sign;
    return 1;
}

int32_t copy_stats(const NclipStat *table, NclipStat *out, int32_t cap)
{
    int32_t n = 0;
    for (int i = 0; i < 256 && n < cap; ++i)
        if (table[i].key != 0)
            out[n++] = table[i];
    return n;
}

} // namespace

namespace Velmorath::GTE {

// gte_nclip_exact_sign does not compare generations, so it depends on this clearing when the
// geometry generation moves on.
void gte_nclip_invalidate()
{
    s_last.valid = false;
    s_previous.valid = false;
}

void gte_nclip_precise(GTEState *s)
{
    const uint32_t sxy[3] = {s->SXY[0], s->SXY[1], s->SXY[2]};
    const bool open = !closed();
    if (gte_geometry_correction_enabled() && !open) {
        int64_t value = 0;
        if (pgxp_gte_nclip_precise(sxy, &value) && value != 0 && sign_of(value) != sign_of(s->MAC[0])) {
            if (pgxp_culling()) {
                // The value carries 32 fraction bits, so this rounds its magnitude to a whole
                // number: -0x180000000 (-1.5) gives MAC0 = -2. A magnitude that rounds to 0 is
                // raised to 1, otherwise the corrected sign would be lost.
                const uint64_t mag = (uint64_t(std::llabs(value)) + 0x80000000ull) >> 32;
                const int64_t m = mag < 1 ? 1 : mag > 0x7FFFFFFF ? 0x7FFFFFFF : int64_t(mag);
                s->MAC[0] = int32_t(value < 0 ? -m : m);
            }
            pgxp_note_nclip(1, pgxp_culling());
        }
    }
    // The shift happens before any early return, so s_previous is always one NCLIP back. A command
    // run in a sandbox or speculative section leaves both evaluations invalid.
    s_previous = s_last;
    s_previous.valid = s_last.valid && !open;
    s_last.valid = false;
    s_last.horizontal_saturated = false;
    // Taken after the correction above, because later queries are matched against the MAC0 the
    // register now holds.
    s_last.native = s->MAC[0];
    if (!ws_precise_nclip_cfg || open)
        return;
    int64_t x[3], y[3];
    for (int i = 0; i < 3; ++i) {
        int32_t px, py;
        if (!pgxp_get_gte_sxy_checked(uint32_t(i), sxy[i], 1, &px, &py)) {
            ++s_nclip_fallbacks;
            return;
        }
        x[i] = px, y[i] = py;
    }
    ++s_nclip_precise_hits;
    // Twice the signed area of the 16.16 triangle; only its sign is kept. Points (0,0), (2,0),
    // (0,3) give a positive result.
    const int64_t w = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
    s_last.precise_sign = int8_t(sign_of(w));
    s_last.valid = true;
    s_last.generation = gte_geometry_generation();
    const int32_t hs = gte_h_scaled(s->H) / 2;
    bool consistent = true, saturated = false, at_limit = false;
    for (int i = 0; i < 3; ++i) {
        const int32_t nx = int16_t(sxy[i] & 0xFFFFu), ny = int16_t(sxy[i] >> 16);
        const int64_t px = x[i] >> 16, py = y[i] >> 16;
        const int32_t sz = s->SZ[i + 1];
        // Clamped means the register sits on the limit while the precise point lies beyond it:
        // 1023 against 1024 or more. A point truly at 1023 does not count.
        const bool sat = (nx == 1023 && px >= 1024) || (nx == -1024 && px <= -1025);
        saturated |= sat;
        at_limit |= nx == -1024 || nx == 1023 || ny == -1024 || ny == 1023;
        // One bad point disqualifies the triangle for wide_sign. Horizontal mismatch is excused
        // only by clamping, while y must match exactly, so a vertically clamped point fails too.
        if (sz < hs || sz == 0 || px < -4095 || px > 4095 || py != ny || (!sat && px != nx))
            consistent = false;
    }
    s_last.horizontal_saturated = consistent && saturated;
    const int32_t mac0 = s->MAC[0];
    // A zero on the precise side never counts as disagreement, but a zero MAC0 against a nonzero
    // precise area does.
    const bool disagree = (mac0 >= 0 && w < 0) || (mac0 <= 0 && w > 0);
    if (disagree)
        ++s_nclip_disagreements;
    const uint32_t key = g_debug_last_store_pc ? g_debug_last_store_pc : 1u;
    if (NclipStat *e = stat_slot(s_nclip_func, key, s_nclip_func_dropped)) {
        ++e->total;
        e->changed += disagree ? 1u : 0u;
        e->third += at_limit ? 1u : 0u;
        e->last_frame = s_frame_count;
    }
}

} // namespace Velmorath::GTE

int32_t gte_nclip_exact_sign(int32_t mac0, uint32_t site)
{
    const int32_t s = sign_of(mac0);
    if (!s_nclip_exact_enabled || !s_last.valid || !g_pgxp_active)
        return s;
    // A MAC0 other than the last one recorded belongs to some other computation, so its own sign
    // is returned.
    const bool matched = mac0 == s_last.native;
    const int32_t result = matched ? s_last.precise_sign : s;
    if (closed()) {
        if (NclipStat *e = stat_slot(s_nclip_site, site ? site : 1u, s_nclip_site_dropped)) {
            ++e->total;
            // In the site table third counts unmatched queries; in the function table it counts
            // triangles touching a screen limit.
            e->third += matched ? 0u : 1u;
            e->changed += (matched && result != s) ? 1u : 0u;
            e->last_frame = s_frame_count;
        }
    }
    return result;
}

int32_t gte_nclip_native_wide_sign(int32_t mac0, int32_t *sign) { return wide_sign(s_last, mac0, sign); }

int32_t gte_nclip_native_wide_previous_sign(int32_t mac0, int32_t *sign) { return wide_sign(s_previous, mac0, sign); }

void gte_nclip_exact_set_enabled(int32_t on) { s_nclip_exact_enabled = on != 0; }

int32_t gte_nclip_exact_enabled() { return s_nclip_exact_enabled ? 1 : 0; }

void gte_nclip_precise_stats(uint64_t *hits, uint64_t *fallbacks, uint64_t *disagreements)
{
    if (hits)
        *hits = s_nclip_precise_hits;
    if (fallbacks)
        *fallbacks = s_nclip_fallbacks;
    if (disagreements)
        *disagreements = s_nclip_disagreements;
}

int32_t gte_nclip_func_stats(NclipStat *out, int32_t cap) { return copy_stats(s_nclip_func, out, cap); }

int32_t gte_nclip_site_stats(NclipStat *out, int32_t cap) { return copy_stats(s_nclip_site, out, cap); }

void gte_nclip_stats_reset()
{
    for (NclipStat &e : s_nclip_func)
        e = NclipStat{};
    for (NclipStat &e : s_nclip_site)
        e = NclipStat{};
    s_nclip_func_dropped = s_nclip_site_dropped = 0;
}
