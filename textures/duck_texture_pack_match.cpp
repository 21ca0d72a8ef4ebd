// duck_texture_pack_match: which replacement parts cover a draw's texels: "texupload" entries through
// the tracked uploads the draw overlaps, "texpage" entries through the page regions it overlaps (their
// VRAM hashed on demand, reused through a small cache). Budgets keep a hostile pack from making one
// draw expensive; recent answers are cached until a VRAM change touches their page or palette.
#include "textures/duck_texture_pack.h"

#include <algorithm>
#include <new>

#include "textures/duck_texture_pack_internal.h"

namespace {

// Answers which entries can replace what a draw samples. duck_texture_pack_match_parts turns the
// query into a VRAM rectangle, looks for a remembered answer and otherwise runs compute, which
// gathers candidates from uploads and page regions, has offer check palettes and clip them, then
// folds duplicates and sorts. duck_texture_pack_match_draw narrows that list to one part covering
// the whole draw. match_cache and hash_cache outlive a draw and are keyed by the VRAM pointer and
// coordinates, not by contents, so they must be cleared when VRAM changes.
constexpr size_t kMatchCacheEntries = 256;
constexpr uint64_t kMaxCandidates = 4096;
constexpr uint64_t kMaxPageGroups = 4096;
constexpr uint64_t kMaxHashBytes = 4194304;
constexpr size_t kMaxCollected = 256;
constexpr size_t kMaxParts = 64;

// Counts the work of a single compute call. Once exceeded is set the loops stop and the answer is
// -1, not a partial list that might lack parts.
struct Budget {
    uint64_t candidates = 0;
    uint64_t groups = 0;
    uint64_t hash_bytes = 0;
    bool exceeded = false;
};

// Compares the VRAM pointer, not the words behind it, so an equal query means an equal answer only
// while those words stay unchanged.
bool same_query(const HdTextureDrawQuery &a, const HdTextureDrawQuery &b)
{
    return a.vram == b.vram && a.page_x == b.page_x && a.page_y == b.page_y && a.mode == b.mode &&
           a.clut_x == b.clut_x && a.clut_y == b.clut_y && a.u_min == b.u_min && a.u_max == b.u_max &&
           a.v_min == b.v_min && a.v_max == b.v_max;
}

void offer(const DuckTexturePack &p, uint32_t index, const HdTextureDrawQuery &q, int32_t region_u, int32_t region_v,
           const DuckRect &clip, std::vector<DuckTextureMatch> &found, Budget &budget)
{
    // Tested before the candidate is examined: with 256 parts already found, one more offer ends
    // the search even if it would not have matched.
    if (found.size() >= kMaxCollected) {
        budget.exceeded = true;
        return;
    }
    const DuckEntry &e = p.entries[index];
    const DuckTextureKey &k = e.key;
    if (k.mode != 2) {
        // Rejects an entry whose palette range is reversed or too high for its mode; mode 0 allows
        // indices up to 15.
        if (k.palette_min > k.palette_max || k.palette_max >= (k.mode == 0 ? 16 : 256))
            return;
        if (q.clut_x % 16 != 0 || q.clut_x > 1023 || q.clut_y > 511)
            return;
        uint64_t hash = 0;
        // The draw's palette is hashed over the entry's own index range, so colours outside that
        // range may differ without spoiling the match.
        if (!duck_texture_palette_hash(q.vram, k.mode, q.clut_x, q.clut_y, k.palette_min, k.palette_max, hash) ||
            hash != k.palette_hash)
            return;
    } else if (k.palette_hash != 0) {
        // Direct colour uses no palette, so an entry that names one cannot apply.
        return;
    }
    const int32_t tpw = duck_texture_texels_per_word(q.mode);
    // Intersects clip, entry region and draw in page texels, with exclusive ends, hence the + 1 on
    // the inclusive u_max. In mode 0 with page_x 320, a clip at x 328 width 8 spans 32 to 64; a
    // region over the same span and a draw of 40..63 leave u0 = 40, u1 = 64.
    const int32_t u0 = std::max({(clip.x - q.page_x) * tpw, region_u, int32_t(q.u_min)});
    const int32_t u1 = std::min({(clip.x + clip.w - q.page_x) * tpw, region_u + int32_t(k.region_width),
                                 int32_t(q.u_max) + 1});
    const int32_t v0 = std::max({clip.y - int32_t(q.page_y), region_v, int32_t(q.v_min)});
    const int32_t v1 = std::min({clip.y + clip.h - int32_t(q.page_y), region_v + int32_t(k.region_height),
                                 int32_t(q.v_max) + 1});
    if (u1 <= u0 || v1 <= v0)
        return;
    DuckTextureMatch m;
    m.key = k;
    // Ids start at 1; compute subtracts 1 again when it looks up the conflict flag.
    m.entry_id = uint64_t(index) + 1;
    m.path = e.path.c_str();
    m.region_u = region_u;
    m.region_v = region_v;
    m.region_width = k.region_width;
    m.region_height = k.region_height;
    m.visible_u = u0;
    m.visible_v = v0;
    m.visible_width = uint16_t(u1 - u0);
    m.visible_height = uint16_t(v1 - v0);
    found.push_back(m);
}

// Leaves out the entry id and the semi-transparency flag, so entries that differ only in those
// count as the same part and compute can choose between them.
bool same_part(const DuckTextureMatch &a, const DuckTextureMatch &b)
{
    return a.key.kind == b.key.kind && a.key.mode == b.key.mode && a.key.hash == b.key.hash &&
           a.key.palette_hash == b.key.palette_hash && a.key.palette_min == b.key.palette_min &&
           a.key.palette_max == b.key.palette_max && a.region_u == b.region_u && a.region_v == b.region_v &&
           a.region_width == b.region_width && a.region_height == b.region_height && a.visible_u == b.visible_u &&
           a.visible_v == b.visible_v && a.visible_width == b.visible_width && a.visible_height == b.visible_height;
}

// Sorts kinds in descending order, so pages (1) precede uploads (0). The later comparisons break
// ties and keep the order of parts repeatable.
bool part_before(const DuckTextureMatch &a, const DuckTextureMatch &b)
{
    if (a.key.kind != b.key.kind)
        return a.key.kind > b.key.kind; // texture pages first
    const uint32_t area_a = uint32_t(a.region_width) * a.region_height, area_b = uint32_t(b.region_width) * b.region_height;
    if (area_a != area_b)
        return area_a > area_b;
    if (a.entry_id != b.entry_id)
        return a.entry_id < b.entry_id;
    if (a.visible_v != b.visible_v)
        return a.visible_v < b.visible_v;
    return a.visible_u < b.visible_u;
}

uint64_t region_hash(DuckTexturePack &p, const HdTextureDrawQuery &q, const DuckRect &r, Budget &budget, bool &ok)
{
    ok = true;
    // A hit costs nothing from the hash budget; only regions that must be hashed afresh are
    // charged.
    for (const DuckRectHash &h : p.hash_cache)
        if (h.vram == q.vram && h.x == r.x && h.y == r.y && h.w == r.w && h.h == r.h)
            return h.hash;
    // Charged before hashing, at two bytes a word: a 64 x 256 region costs 32768 bytes. ok tells
    // the caller that the returned 0 is not a hash.
    budget.hash_bytes += uint64_t(r.w) * uint64_t(r.h) * 2;
    if (budget.hash_bytes > kMaxHashBytes) {
        budget.exceeded = true;
        ok = false;
        return 0;
    }
    const uint64_t hash = duck_texture_hash_rect(q.vram, q.vram_words, r.x, r.y, r.w, r.h);
    // A limit of 0 turns the cache off and also keeps pop_front from running on an empty deque.
    if (p.hash_cache_entries > 0) {
        if (p.hash_cache.size() >= p.hash_cache_entries)
            p.hash_cache.pop_front();
        p.hash_cache.push_back(DuckRectHash{r.x, r.y, r.w, r.h, hash, q.vram});
    }
    return hash;
}

int32_t compute(DuckTexturePack &p, const HdTextureDrawQuery &q, const DuckRect &rect, int semi,
                std::vector<DuckTextureMatch> &parts)
{
    const int32_t tpw = duck_texture_texels_per_word(q.mode);
    Budget budget;
    std::vector<DuckTextureMatch> found;
    for (const DuckUpload &u : p.uploads) {
        if (budget.exceeded)
            break;
        if (!duck_overlaps(u.rect, rect))
            continue;
        u.source->sampled = 1;
        const auto list = p.upload_index[q.mode].find(u.source->hash);
        if (list == p.upload_index[q.mode].end())
            continue;
        const DuckRect &src = u.source->rect;
        for (uint32_t index : list->second) {
            if (++budget.candidates > kMaxCandidates) {
                budget.exceeded = true;
                break;
            }
            const DuckTextureKey &k = p.entries[index].key;
            // The same words can come from rectangles of different shape, so a matching hash is
            // not enough; the dimensions must agree too.
            if (k.width != src.w || k.height != src.h)
                continue;
            // Placed from the snapshot's corner, not from u.rect, because the upload may since
            // have shrunk. What it still covers goes to offer as the clip.
            const DuckRect region{src.x + k.offset_x / tpw, src.y + k.offset_y, k.region_width / tpw, k.region_height};
            if (!duck_overlaps(region, rect))
                continue;
            // Converts the entry's position to page texels. With tpw 4, offset_x 8, source x 336
            // and page_x 320 this gives 8 + 4 * 16 = 72; it is negative when the region starts
            // left of the page.
            offer(p, index, q, k.offset_x + tpw * (src.x - q.page_x), src.y + k.offset_y - q.page_y, u.rect, found,
                  budget);
            if (budget.exceeded)
                break;
        }
    }
    // Entries with the same page geometry share a group, so one hash of that region serves them
    // all.
    for (const auto &kv : p.page_index[q.mode]) {
        if (budget.exceeded)
            break;
        const DuckPageGroup &g = kv.second;
        const DuckRect region{q.page_x + int32_t(g.offset_x) / tpw, q.page_y + int32_t(g.offset_y),
                              int32_t(g.width) / tpw, int32_t(g.height)};
        if (!duck_overlaps(region, rect))
            continue;
        if (++budget.groups > kMaxPageGroups) {
            budget.exceeded = true;
            break;
        }
        bool ok = true;
        // The whole region is hashed even when the draw touches only a corner, because the entries
        // are keyed by the hash of their full region.
        const uint64_t hash = region_hash(p, q, region, budget, ok);
        if (!ok)
            break;
        const auto list = g.by_hash.find(hash);
        if (list == g.by_hash.end())
            continue;
        for (uint32_t index : list->second) {
            if (++budget.candidates > kMaxCandidates) {
                budget.exceeded = true;
                break;
            }
            offer(p, index, q, int32_t(g.offset_x), int32_t(g.offset_y), region, found, budget);
            if (budget.exceeded)
                break;
        }
    }
    if (budget.exceeded) {
        // Noted once per pack, since an over-budget draw may be repeated every frame.
        if (!p.budget_noted) {
            duck_texture_pack_note(p, "page candidate geometry/hash budget exceeded");
            p.budget_noted = 1;
        }
        return -1;
    }
    std::vector<DuckTextureMatch> kept;
    // Among identical parts the first is kept unless a later one has the draw's semi-transparency
    // and the kept one does not. An entry with the other setting is still used when it is the only
    // one.
    for (const DuckTextureMatch &m : found) {
        auto same = std::find_if(kept.begin(), kept.end(), [&](const DuckTextureMatch &k) { return same_part(k, m); });
        if (same == kept.end()) {
            kept.push_back(m);
            continue;
        }
        if (m.key.semi_transparent == uint8_t(semi) && same->key.semi_transparent != uint8_t(semi))
            *same = m;
    }
    // Matches the size of the array in duck_texture_pack_match_draw, so a successful answer fits
    // there.
    if (kept.size() > kMaxParts)
        return -1;
    // Checked after folding, so a conflicting entry that lost to its duplicate does not block the
    // draw. One that was kept rejects all the parts.
    for (const DuckTextureMatch &m : kept)
        if (p.entries[m.entry_id - 1].conflict)
            return 2;
    if (kept.empty())
        return 0;
    std::sort(kept.begin(), kept.end(), part_before);
    parts.swap(kept);
    return 1;
}

int deliver(const std::vector<DuckTextureMatch> &parts, int32_t result, DuckTextureMatch *out, size_t capacity,
            size_t *count)
{
    if (result != 1)
        return result;
    // Too small a buffer gives -1 with the count still 0, but the answer stays cached, so a call
    // with more room need not search again.
    if (parts.size() > capacity)
        return -1;
    std::copy(parts.begin(), parts.end(), out);
    *count = parts.size();
    return 1;
}

} // namespace

bool duck_texture_query_rect(const HdTextureDrawQuery &q, int32_t rect[4])
{
    if (!q.vram || q.vram_words < kHdVramWords || q.mode > 2 || q.u_min > q.u_max || q.v_min > q.v_max)
        return false;
    const int32_t page_w = q.mode == 0 ? 64 : q.mode == 1 ? 128 : 256;
    // Pages start on 64-word steps and must fit VRAM's width: a direct-colour page at 832 would
    // end at 1088 and is refused.
    if (q.page_x % 64 != 0 || q.page_x >= 1024 || q.page_x + page_w > 1024 || (q.page_y != 0 && q.page_y != 256))
        return false;
    const int32_t s = q.mode == 0 ? 2 : q.mode == 1 ? 1 : 0;
    // Rounds outwards to whole words: mode 0 texels 5..18 lie in words 1..4, so w is 4.
    const int32_t x = q.page_x + (q.u_min >> s), y = q.page_y + q.v_min;
    const int32_t w = (q.u_max >> s) - (q.u_min >> s) + 1, h = q.v_max - q.v_min + 1;
    if (w <= 0 || h <= 0 || x + w - 1 >= 1024 || y + h > 512)
        return false;
    rect[0] = x;
    rect[1] = y;
    rect[2] = w;
    rect[3] = h;
    return true;
}

int duck_texture_pack_match_parts(DuckTexturePack *pack, const HdTextureDrawQuery *query, int semi_transparent,
                                  DuckTextureMatch *out, size_t capacity, size_t *count)
{
    // The count is zeroed before the remaining checks, so it is nonzero only when 1 is returned.
    if (!count)
        return -1;
    *count = 0;
    if (!pack || !query || (!out && capacity != 0))
        return -1;
    int32_t r[4];
    if (!duck_texture_query_rect(*query, r))
        return 0;
    const uint32_t semi = semi_transparent ? 1 : 0;
    // Failures and conflicts are remembered like matches, which spares a repeated draw from
    // running into the same budget again.
    for (const DuckMatchCacheEntry &c : pack->match_cache)
        if (c.semi == semi && same_query(c.query, *query))
            return deliver(c.parts, c.result, out, capacity, count);
    try {
        DuckMatchCacheEntry entry;
        entry.query = *query;
        entry.semi = semi;
        entry.result = compute(*pack, *query, DuckRect{r[0], r[1], r[2], r[3]}, int(semi), entry.parts);
        // The oldest answer makes room, whether or not it was used recently.
        if (pack->match_cache.size() >= kMatchCacheEntries)
            pack->match_cache.pop_front();
        pack->match_cache.push_back(entry);
        return deliver(pack->match_cache.back().parts, entry.result, out, capacity, count);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int duck_texture_pack_match_draw(DuckTexturePack *pack, const HdTextureDrawQuery *query, int semi_transparent,
                                 DuckTextureMatch *out)
{
    if (!out)
        return -1;
    *out = DuckTextureMatch{};
    DuckTextureMatch parts[kMaxParts];
    size_t n = 0;
    const int result = duck_texture_pack_match_parts(pack, query, semi_transparent, parts, kMaxParts, &n);
    if (result != 1)
        return result;
    const DuckTextureMatch *whole = nullptr;
    for (size_t i = 0; i < n; ++i) {
        const DuckTextureMatch &m = parts[i];
        // u_max is inclusive and the visible end exclusive: a part at 0 with width 64 covers a
        // draw up to 63 but not 64.
        if (m.visible_u <= query->u_min && m.visible_v <= query->v_min &&
            query->u_max < m.visible_u + m.visible_width && query->v_max < m.visible_v + m.visible_height) {
            // Two covering parts are ambiguous and give the same code as a conflict; out keeps its
            // default value.
            if (whole)
                return 2;
            whole = &m;
        }
    }
    if (!whole)
        return 0;
    *out = *whole;
    return 1;
}

int duck_texture_pack_match(DuckTexturePack *pack, const HdTextureDrawQuery *query, DuckTextureMatch *out)
{
    // Asks as an opaque draw, which prefers opaque entries but does not rule out semi-transparent
    // ones.
    return duck_texture_pack_match_draw(pack, query, 0, out);
}
