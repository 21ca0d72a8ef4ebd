// gte_precision: the GTE's precision services: the geometry-correction cache (the sub-pixel
// position of every projected vertex keyed by its rounded screen position, invalidated by a
// generation number), precision checkpoints with an undo log for render passes, speculative
// sections, the frame-generation vertex sources, and the entry points through which translated code
// and the GPU reach the PGXP shadow. Main thread only.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "geometry/gte.h"
#include "geometry/gte_internal.h"
#include "geometry/pgxp.h"

namespace {

// A cache slot is live only while its generation equals s_geom_generation. Zero-filled slots are
// never live, because the counter skips 0.
struct CacheEntry {
    int32_t x, y;
    uint32_t generation;
    int32_t ambiguous;
};

struct CacheUndo {
    CacheEntry *entry;
    CacheEntry old;
};

// 2048 * 2048 slots, one for each pair of coordinates.
constexpr uint32_t kScreenPositions = 0x400000; // x and y each in -1024..1023

CacheEntry *s_geom_cache = nullptr;
bool s_geom_enabled = false;
uint32_t s_geom_generation = 1;
uint32_t s_geom_lookups = 0, s_geom_hits = 0, s_geom_miss_unrec = 0, s_geom_miss_ambig = 0;
int32_t s_speculative_depth = 0;
bool s_speculative_timeline_invalidated = false;

int32_t s_gck_depth = 0;
// One bit per cache slot, set once the slot's old contents are in s_gck_log, so that each slot is
// logged once per checkpoint.
uint8_t *s_gck_bits = nullptr;
std::vector<CacheUndo> s_gck_log;
uint32_t s_gck_generation = 0;
CacheEntry *s_gck_cache = nullptr;
int32_t s_gck_spec_depth = 0;
bool s_gck_spec_invalidated = false;
// Set when the log can no longer restore the cache; rollback then invalidates the whole cache
// instead of reviving the old generation.
bool s_gck_lossy = false;

// Frame-generation sources.
struct FgIndexEntry {
    // stamp holds the frame number plus one, doubled, with the low bit marking a position as
    // ambiguous: frame 10 gives 22, or 23 once ambiguous.
    uint32_t first, second, stamp;
};
struct FgRecord {
    uint32_t seq, key, site;
    int32_t x, y, z, hs;
};
// Must stay a power of two: sequence numbers are masked with kFgRing - 1 to find their slot.
constexpr uint32_t kFgRing = 0x20000;
FgIndexEntry *s_fgsrc = nullptr;
FgRecord *s_fgsrc_ring = nullptr;
uint32_t s_fgsrc_seq = 0;

// Makes every cached position stale without touching the cache. When the counter wraps to 0 the
// cache is cleared, since slots from long ago could otherwise match a reused number.
void generation_bump()
{
    Velmorath::GTE::gte_nclip_invalidate();
    if (++s_geom_generation == 0) {
        if (s_geom_cache)
            std::memset(static_cast<void *>(s_geom_cache), 0, sizeof(CacheEntry) * kScreenPositions);
        s_geom_generation = 1;
    }
}

// The cache index of a packed screen word, or -1 outside -1024..1023 on either axis.
inline int64_t cache_index(uint32_t xy)
{
    const int32_t x = int16_t(xy & 0xFFFFu), y = int16_t(xy >> 16);
    if (x < -1024 || x > 1023 || y < -1024 || y > 1023)
        return -1;
    return int64_t(y + 1024) * 2048 + (x + 1024);
}

// On a miss *x and *y stay unwritten. Requests refused before the slot is read, such as those in a
// speculative section, do not enter the statistics.
int lookup(uint32_t xy, int32_t *x, int32_t *y, bool count)
{
    if (!s_geom_cache || !s_geom_enabled || s_speculative_depth > 0)
        return 0;
    const int64_t i = cache_index(xy);
    if (i < 0)
        return 0;
    if (count)
        ++s_geom_lookups;
    const CacheEntry &e = s_geom_cache[i];
    if (e.generation != s_geom_generation) {
        if (count)
            ++s_geom_miss_unrec;
        return 0;
    }
    if (e.ambiguous) {
        if (count)
            ++s_geom_miss_ambig;
        return 0;
    }
    *x = e.x;
    *y = e.y;
    if (count)
        ++s_geom_hits;
    return 1;
}

// Must run before the slot is changed, as it saves the current contents.
void log_entry(CacheEntry *e)
{
    if (s_geom_cache != s_gck_cache || !s_gck_bits) {
        s_gck_lossy = true;
        return;
    }
    const uint32_t bit = uint32_t(e - s_geom_cache);
    uint8_t &b = s_gck_bits[bit >> 3];
    const uint8_t m = uint8_t(1u << (bit & 7u));
    if (b & m)
        return;
    try {
        if (s_gck_log.size() == s_gck_log.capacity())
            s_gck_log.reserve(s_gck_log.empty() ? 0x4000 : s_gck_log.capacity() * 2);
        s_gck_log.push_back(CacheUndo{e, *e});
    } catch (...) {
        s_gck_lossy = true;
        return;
    }
    // Marked only after the push succeeded, so a failed allocation cannot leave a slot marked but
    // absent from the log.
    b |= m;
}

// One FNV-1a step for each byte of the word, low byte first.
uint32_t fnv_bytes(uint32_t h, uint32_t word)
{
    for (int i = 0; i < 4; ++i) {
        h ^= (word >> (8 * i)) & 0xFFu;
        h *= 0x01000193u;
    }
    return h;
}

void fg_free()
{
    std::free(s_fgsrc);
    std::free(s_fgsrc_ring);
    s_fgsrc = nullptr;
    s_fgsrc_ring = nullptr;
}

// A record is overwritten once kFgRing newer ones have been noted; comparing the stored number
// detects that. Sequence 0 means no record.
inline bool fg_in_ring(uint32_t seq) { return seq != 0 && s_fgsrc_ring[seq & (kFgRing - 1)].seq == seq; }

inline bool fg_near(const FgRecord &a, const FgRecord &b)
{
    return std::abs(a.x - b.x) <= 2 && std::abs(a.y - b.y) <= 2 && std::abs(a.z - b.z) <= 2;
}

} // namespace

namespace Velmorath::GTE {

void gte_geometry_correction_record(uint32_t sxy, int64_t x, int64_t y)
{
    if (s_speculative_depth > 0 || gte_sandbox_open() || !s_geom_enabled || !s_geom_cache ||
        !pgxp_position_fallback())
        return;
    const int32_t sx = int16_t(sxy & 0xFFFFu), sy = int16_t(sxy >> 16);
    if (sx < -1023 || sx > 1022 || sy < -1023 || sy > 1022)
        return; // saturated positions are never recorded
    CacheEntry *e = &s_geom_cache[int64_t(sy + 1024) * 2048 + (sx + 1024)];
    if (s_gck_depth > 0 && !s_gck_lossy) [[unlikely]]
        log_entry(e);
    const int32_t px = int32_t(x), py = int32_t(y);
    // Two different precise positions on one pixel cannot be told apart by the key, so the slot
    // answers nothing until the generation changes. Recording the same position again is harmless.
    if (e->generation == s_geom_generation) {
        if (e->x != px || e->y != py)
            e->ambiguous = 1;
        return;
    }
    *e = CacheEntry{px, py, s_geom_generation, 0};
}

// Files the vertex's view-space position under its screen pixel. A pixel holds up to two distinct
// positions per frame; a third marks it ambiguous.
void fgsrc_note(const GTEState *s, uint32_t sxy, uint32_t site, const int16_t v[3])
{
    if (!s_fgsrc)
        return;
    const int32_t sx = int16_t(sxy & 0xFFFFu), sy = int16_t(sxy >> 16);
    if (sx < -1024 || sx > 1023 || sy < -1024 || sy > 1023)
        return;
    uint32_t key = fnv_bytes(0x811C9DC5u, site);
    for (int i = 0; i < 3; ++i)
        key = fnv_bytes(key, uint16_t(v[i]));
    if (key == 0)
        key = 1;
    if (++s_fgsrc_seq == 0)
        s_fgsrc_seq = 1;
    const uint32_t seq = s_fgsrc_seq;
    FgRecord &rec = s_fgsrc_ring[seq & (kFgRing - 1)];
    const int64_t t[3] = {s->TRX, s->TRY, s->TRZ};
    int32_t view[3];
    for (int i = 0; i < 3; ++i) {
        const int16_t *row = &s->RT[3 * i];
        // Rotation elements have 12 fraction bits, so the translation is scaled by 4096 to match
        // before the shift: translation 100 with a row of 4096, 0, 0 and x = 5 gives 105.
        view[i] = int32_t((t[i] * 4096 + int64_t(row[0]) * v[0] + int64_t(row[1]) * v[1] + int64_t(row[2]) * v[2]) >>
                          12);
    }
    rec = FgRecord{seq, key, site, view[0], view[1], view[2], gte_h_scaled(s->H)};
    FgIndexEntry &e = s_fgsrc[uint32_t(sy + 1024) * 2048u + uint32_t(sx + 1024)];
    const uint32_t g = (s_frame_count + 1u) & 0x7FFFFFFFu;
    // The first vertex of a new frame on this pixel replaces whatever an earlier frame left,
    // including the ambiguous bit.
    if (e.stamp / 2 != g) {
        e = FgIndexEntry{seq, 0, g * 2};
        return;
    }
    // Nearly coincident vertices share one entry, and the lower key wins, so the choice between
    // two such vertices does not depend on their drawing order.
    if (fg_in_ring(e.first) && fg_near(s_fgsrc_ring[e.first & (kFgRing - 1)], rec)) {
        if (key < s_fgsrc_ring[e.first & (kFgRing - 1)].key)
            e.first = seq;
        return;
    }
    if (e.second != 0) {
        if (!fg_in_ring(e.second) || !fg_near(s_fgsrc_ring[e.second & (kFgRing - 1)], rec))
            e.stamp |= 1u;
        else if (key < s_fgsrc_ring[e.second & (kFgRing - 1)].key)
            e.second = seq;
        return;
    }
    e.second = seq;
}

} // namespace Velmorath::GTE

using namespace Velmorath::GTE;

void gte_precision_store_word(uint32_t address, uint32_t reg)
{
    // Data registers 12 to 15 are the screen points SXY0 to SXY2 and SXYP; stores of other
    // registers are ignored here.
    if (reg >= 12 && reg <= 15 && g_pgxp_active && !gte_sandbox_open())
        pgxp_store_gte_reg(address, reg);
}

int gte_geometry_correction_enabled() { return s_geom_enabled ? 1 : 0; }

// The cache is allocated on first enabling and kept when disabled; if allocation fails the
// correction stays off. Either way the generation moves on, so positions recorded before the
// switch are not used after it.
void gte_geometry_correction_set(int on)
{
    s_geom_enabled = on != 0;
    s_geom_lookups = s_geom_hits = s_geom_miss_unrec = s_geom_miss_ambig = 0;
    if (s_geom_enabled && !s_geom_cache) {
        s_geom_cache = static_cast<CacheEntry *>(std::calloc(kScreenPositions, sizeof(CacheEntry)));
        if (!s_geom_cache)
            s_geom_enabled = false;
    }
    generation_bump();
    pgxp_rederive_enable();
}

void gte_geometry_correction_stats(uint32_t *lookups, uint32_t *hits, uint32_t *miss_unrecorded,
                                   uint32_t *miss_ambiguous)
{
    if (lookups)
        *lookups = s_geom_lookups;
    if (hits)
        *hits = s_geom_hits;
    if (miss_unrecorded)
        *miss_unrecorded = s_geom_miss_unrec;
    if (miss_ambiguous)
        *miss_ambiguous = s_geom_miss_ambig;
}

int gte_geometry_correction_lookup(uint32_t xy, int32_t *x, int32_t *y) { return lookup(xy, x, y, true); }

int gte_geometry_correction_lookup_probe(uint32_t xy, int32_t *x, int32_t *y) { return lookup(xy, x, y, false); }

uint32_t gte_geometry_generation() { return s_geom_generation; }

int gte_precision_load_word(uint32_t addr, uint32_t word, int32_t *x16, uint32_t *yrec, uint16_t *flag)
{
    if (s_speculative_depth > 0)
        return 0;
    int32_t y = 0;
    const int r = pgxp_load_precise_word(addr, word, x16, &y, flag);
    // *yrec is written only on success, so callers must test the result first.
    if (r)
        *yrec = uint32_t(y);
    return r;
}

void gte_precision_timeline_invalidate()
{
    pgxp_invalidate_all();
    // Inside a speculative section the bump is postponed to the outermost end. Until then lookups
    // and recording are off, so the stale positions cannot be read.
    if (s_speculative_depth > 0)
        s_speculative_timeline_invalidated = true;
    else
        generation_bump();
}

int32_t gte_precision_speculative_begin()
{
    if (s_speculative_depth++ == 0)
        s_speculative_timeline_invalidated = false;
    return pgxp_suppress_begin();
}

void gte_precision_speculative_end()
{
    // An end without a matching begin is ignored, which keeps the depth from going negative.
    if (s_speculative_depth == 0)
        return;
    pgxp_suppress_end();
    if (--s_speculative_depth == 0 && s_speculative_timeline_invalidated) {
        s_speculative_timeline_invalidated = false;
        generation_bump();
    }
}

int32_t gte_precision_speculative() { return s_speculative_depth > 0 ? 1 : 0; }

void gte_precision_checkpoint_begin()
{
    pgxp_checkpoint_begin();
    // Nested checkpoints share the outermost snapshot; only the PGXP side is told of each level.
    if (s_gck_depth++ > 0)
        return;
    // If this allocation fails, the first log_entry marks the checkpoint lossy and rollback falls
    // back to invalidation.
    if (s_geom_cache && !s_gck_bits)
        s_gck_bits = static_cast<uint8_t *>(std::calloc(kScreenPositions / 8, 1));
    s_gck_log.clear();
    s_gck_generation = s_geom_generation;
    s_gck_cache = s_geom_cache;
    s_gck_spec_depth = s_speculative_depth;
    s_gck_spec_invalidated = s_speculative_timeline_invalidated;
}

void gte_precision_checkpoint_rollback()
{
    if (s_gck_depth == 0) {
        pgxp_checkpoint_rollback();
        return;
    }
    if (--s_gck_depth == 0) {
        for (size_t i = s_gck_log.size(); i-- > 0;) {
            const CacheUndo &u = s_gck_log[i];
            *u.entry = u.old;
            const uint32_t bit = uint32_t(u.entry - s_gck_cache);
            s_gck_bits[bit >> 3] &= uint8_t(~(1u << (bit & 7u)));
        }
        s_gck_log.clear();
        s_speculative_depth = s_gck_spec_depth;
        s_speculative_timeline_invalidated = s_gck_spec_invalidated;
        // With generation 7 at the start and 9 now, going back to 7 revives the old positions,
        // because slots written in between were just restored from the log. A lower number than at
        // the start means the counter wrapped and the cache was cleared, so nothing can be
        // revived.
        if (!s_gck_lossy && s_geom_cache == s_gck_cache && s_geom_generation >= s_gck_generation) {
            s_geom_generation = s_gck_generation;
        } else {
            s_gck_lossy = false;
            if (s_gck_bits)
                std::memset(s_gck_bits, 0, kScreenPositions / 8);
            generation_bump();
        }
    }
    pgxp_checkpoint_rollback();
}

int gte_fg_source_enabled() { return s_fgsrc ? 1 : 0; }

void gte_fg_source_set(int on)
{
    if (!on) {
        fg_free();
        return;
    }
    if (s_fgsrc)
        return;
    s_fgsrc = static_cast<FgIndexEntry *>(std::calloc(kScreenPositions, sizeof(FgIndexEntry)));
    s_fgsrc_ring = static_cast<FgRecord *>(std::calloc(kFgRing, sizeof(FgRecord)));
    // Index and ring exist together or not at all; the other functions test only s_fgsrc before
    // using both.
    if (!s_fgsrc || !s_fgsrc_ring)
        fg_free();
}

// Returns how many entries of out were filled, 0 to 2, packed from the front even when the pixel's
// first record has left the ring.
int gte_fg_source_lookup(uint32_t xy, GteFgSource out[2])
{
    if (!s_fgsrc)
        return 0;
    const int64_t i = cache_index(xy);
    if (i < 0)
        return 0;
    const FgIndexEntry &e = s_fgsrc[i];
    // The sum is the age in frames: a position noted in frame 10 is still served in frame 14 and
    // refused in frame 15. The mask keeps this right when the frame counter wraps.
    if (e.first == 0 || (e.stamp & 1u) || ((s_frame_count - e.stamp / 2 + 1u) & 0x7FFFFFFFu) > 4)
        return 0;
    int n = 0;
    for (uint32_t seq : {e.first, e.second}) {
        if (!fg_in_ring(seq))
            continue;
        const FgRecord &r = s_fgsrc_ring[seq & (kFgRing - 1)];
        out[n++] = GteFgSource{{int32_t(r.seq), int32_t(r.key), r.x, r.y, r.z, r.hs}};
    }
    return n;
}
