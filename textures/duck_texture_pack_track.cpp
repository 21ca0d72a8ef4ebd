// duck_texture_pack_track: snapshots ("sources") of the game's VRAM uploads, kept while the uploaded
// words are untouched: writes drop (or, when config.yaml allows, split) the uploads they touch, copies
// into an upload re-capture it afterwards, and sources nobody refers to are retired oldest first
// within the snapshot budget. Every change bumps the revision and drops cached matches it affects.
#include "textures/duck_texture_pack.h"

#include <algorithm>
#include <new>
#include <unordered_map>

#include "textures/duck_texture_pack_internal.h"

namespace {

// Tracking an upload and both copy calls test this before VRAM is read, because capture_source
// indexes the pointer without a check of its own.
bool has_vram(const uint16_t *vram, uint64_t words) { return vram && words >= kHdVramWords; }

bool contains(const DuckRect &outer, const DuckRect &inner)
{
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
           inner.y + inner.h <= outer.y + outer.h;
}

DuckRect unite(const DuckRect &a, const DuckRect &b)
{
    const int32_t x = std::min(a.x, b.x), y = std::min(a.y, b.y);
    return DuckRect{x, y, std::max(a.x + a.w, b.x + b.w) - x, std::max(a.y + a.h, b.y + b.h) - y};
}

// Removes the uploads and page sources that refer to s and gives back its share of the counters.
// The entry in p.sources stays, so the caller must erase it afterwards.
void drop_source(DuckTexturePack &p, const std::shared_ptr<DuckSource> &s)
{
    p.uploads.erase(std::remove_if(p.uploads.begin(), p.uploads.end(),
                                   [&](const DuckUpload &u) { return u.source == s; }),
                    p.uploads.end());
    p.page_sources.erase(std::remove_if(p.page_sources.begin(), p.page_sources.end(),
                                        [&](const DuckPageSource &ps) { return ps.source == s; }),
                         p.page_sources.end());
    const uint64_t bytes = uint64_t(s->rect.w) * uint64_t(s->rect.h) * 2;
    p.snapshot_bytes -= std::min(bytes, p.snapshot_bytes);
    p.palette_records -= std::min<uint64_t>(s->observations.size(), p.palette_records);
}

// Copies r out of VRAM into a new source at the back of the queue, evicting from the front to make
// room. r must lie inside the 1024x512 area, since rows are read without wrapping. Null means
// nothing was added.
std::shared_ptr<DuckSource> capture_source(DuckTexturePack &p, const DuckRect &r, const uint16_t *vram, uint8_t kind)
{
    const uint64_t bytes = uint64_t(r.w) * uint64_t(r.h) * 2;
    // A rectangle bigger than the whole budget could not fit even after evicting everything, so it
    // is refused before the loop throws away other snapshots.
    if (bytes > p.snapshot_budget) {
        p.dump_error = "upload snapshot exceeds bounded authoring budget";
        return nullptr;
    }
    while (p.snapshot_bytes + bytes > p.snapshot_budget || p.uploads.size() >= kDuckMaxUploads ||
           p.sources.size() >= kDuckMaxSources) {
        if (p.sources.empty())
            return nullptr;
        std::shared_ptr<DuckSource> oldest = p.sources.front();
        if (!duck_texture_pack_finalize_source(p, *oldest, false))
            return nullptr;
        drop_source(p, oldest);
        p.sources.pop_front();
        duck_texture_pack_clear_match_cache(p);
    }
    auto s = std::make_shared<DuckSource>();
    s->rect = r;
    s->owner = &p;
    s->kind = kind;
    s->snapshot.resize(size_t(r.w) * size_t(r.h));
    // VRAM lines are 1024 words apart while the snapshot is packed. For r at x 64, y 10, row 2
    // starts at VRAM word 12 * 1024 + 64 = 12352 and lands at snapshot word 2 * r.w.
    for (int32_t row = 0; row < r.h; ++row)
        std::copy_n(vram + size_t(r.y + row) * 1024 + size_t(r.x), size_t(r.w),
                    s->snapshot.begin() + ptrdiff_t(size_t(row) * size_t(r.w)));
    // Only the packed words are hashed, not the position, so the same data uploaded elsewhere in
    // VRAM gets the same hash.
    s->hash = duck_texture_hash_words_le(s->snapshot.data(), s->snapshot.size());
    p.snapshot_bytes += bytes;
    p.sources.push_back(s);
    return s;
}

// Sources no upload or page source refers to any more leave the queue (the queue's own reference
// is the only one left).
void retire_unused(DuckTexturePack &p)
{
    for (auto it = p.sources.begin(); it != p.sources.end();) {
        if (it->use_count() > 1) {
            ++it;
            continue;
        }
        if (!duck_texture_pack_finalize_source(p, **it, false)) {
            if (p.dump_error.empty())
                p.dump_error = "texture dump could not be finalized";
            ++it;
            continue;
        }
        drop_source(p, *it);
        it = p.sources.erase(it);
    }
}

// The pieces of u outside r: bands above and below at the upload's full width, then left and right.
void split_pieces(const DuckUpload &u, const DuckRect &r, std::vector<DuckUpload> &out)
{
    // The two rectangles must overlap. An upload {0,0,64,64} cut by {16,16,16,16} leaves
    // {0,0,64,16} above, {0,32,64,32} below, {0,16,16,16} left and {32,16,32,16} right.
    const DuckRect &a = u.rect;
    const int32_t iy0 = std::max(a.y, r.y), iy1 = std::min(a.y + a.h, r.y + r.h);
    auto piece = [&](int32_t x, int32_t y, int32_t w, int32_t h) {
        // Sides that the cut reaches give no area and are skipped. The pieces share one source, so
        // its snapshot lives until the last piece goes.
        if (w > 0 && h > 0)
            out.push_back(DuckUpload{u.source, DuckRect{x, y, w, h}, u.splits + 1});
    };
    piece(a.x, a.y, a.w, iy0 - a.y);
    piece(a.x, iy1, a.w, a.y + a.h - iy1);
    piece(a.x, iy0, r.x - a.x, iy1 - iy0);
    piece(r.x + r.w, iy0, a.x + a.w - (r.x + r.w), iy1 - iy0);
}

bool clut_touches(uint16_t clut_x, uint16_t clut_y, uint32_t words, const DuckRect &r)
{
    return duck_overlaps(DuckRect{clut_x, clut_y, int32_t(words), 1}, r);
}

void invalidate_rect(DuckTexturePack &p, const DuckRect &r)
{
    try {
        std::vector<DuckUpload> kept;
        kept.reserve(p.uploads.size() + 4);
        for (const DuckUpload &u : p.uploads) {
            if (!duck_overlaps(u.rect, r)) {
                if (kept.size() < kDuckMaxUploads)
                    kept.push_back(u);
                continue;
            }
            // A touched upload survives as pieces only while below the split limit and not wholly
            // covered; a limit of 0 drops it outright. With at most 8188 entries kept, the four
            // possible pieces bring the list to 8192 at most.
            if (u.splits < p.config.max_vram_write_splits && !contains(r, u.rect) && kept.size() <= 8188)
                split_pieces(u, r, kept);
        }
        p.uploads.swap(kept);
    } catch (const std::bad_alloc &) {
        duck_texture_pack_clear_match_cache(p);
        return;
    }
    p.page_sources.erase(
        std::remove_if(p.page_sources.begin(), p.page_sources.end(),
                       [&](const DuckPageSource &ps) {
                           if (duck_overlaps(ps.source->rect, r))
                               return true;
                           // A page source also depends on the palettes it was observed with,
                           // which may lie far from its pixels. Mode 2 has no palette, so its
                           // palette fields are not tested.
                           for (const DuckObservation &o : ps.source->observations)
                               if (o.mode != 2 && clut_touches(o.clut_x, o.clut_y, o.palette_words, r))
                                   return true;
                           return false;
                       }),
        p.page_sources.end());
    p.hash_cache.erase(std::remove_if(p.hash_cache.begin(), p.hash_cache.end(),
                                      [&](const DuckRectHash &h) {
                                          return duck_overlaps(DuckRect{h.x, h.y, h.w, h.h}, r);
                                      }),
                       p.hash_cache.end());
    p.match_cache.erase(
        std::remove_if(p.match_cache.begin(), p.match_cache.end(),
                       [&](const DuckMatchCacheEntry &m) {
                           const HdTextureDrawQuery &q = m.query;
                           // Page width in VRAM words: a page is 256 pixels wide, packed four to a
                           // word in mode 0, two in mode 1 and one in mode 2.
                           const int32_t page_w = q.mode == 0 ? 64 : q.mode == 1 ? 128 : 256;
                           if (duck_overlaps(DuckRect{q.page_x, q.page_y, page_w, 256}, r))
                               return true;
                           if (q.mode == 2)
                               return false;
                           // The palette row is cut at the right edge of VRAM: at clut_x 1008 a
                           // 256-entry palette counts only 1024 - 1008 = 16 words.
                           const uint32_t n = std::min<uint32_t>(q.mode == 0 ? 16 : 256, 1024u - q.clut_x);
                           return clut_touches(q.clut_x, q.clut_y, n, r);
                       }),
        p.match_cache.end());
}

} // namespace

void duck_texture_pack_clear_match_cache(DuckTexturePack &pack) { pack.match_cache.clear(); }

// Checks neither vram nor r, so the caller must. The new source has no upload yet: unless
// something keeps the returned pointer, the next retire_unused removes it.
std::shared_ptr<DuckSource> duck_texture_pack_capture_source(DuckTexturePack &pack, const DuckRect &r,
                                                             const uint16_t *vram, uint8_t kind)
{
    return capture_source(pack, r, vram, kind);
}


// A write that runs past the right or bottom edge continues at the opposite one, so it is handled
// as up to four plain rectangles.
void duck_texture_pack_invalidate(DuckTexturePack *pack, int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (!pack)
        return;
    x = uint16_t(x);
    y = uint16_t(y);
    w = uint16_t(w);
    h = uint16_t(h);
    if (w == 0 || h == 0)
        return;
    if (w > 1024 || h > 512) {
        duck_texture_pack_reset_tracking(pack);
        return;
    }
    x %= 1024;
    y %= 512;
    // For x = 1000 and w = 48, w1 is 24 and the other 24 columns start at x = 0; rows wrap in the
    // same way at 512.
    const int32_t w1 = std::min(w, 1024 - x), h1 = std::min(h, 512 - y);
    const DuckRect rects[4] = {{x, y, w1, h1}, {0, y, w - w1, h1}, {x, 0, w1, h - h1}, {0, 0, w - w1, h - h1}};
    ++pack->revision;
    for (const DuckRect &r : rects)
        if (r.w > 0 && r.h > 0)
            invalidate_rect(*pack, r);
    retire_unused(*pack);
}

// Call it after the words have reached VRAM, because the snapshot is read from there. Returns 1
// when the upload is tracked, 0 when it is not.
int duck_texture_pack_track_upload(DuckTexturePack *pack, int32_t x, int32_t y, int32_t w, int32_t h,
                                   const uint16_t *vram, uint64_t vram_words)
{
    if (!pack)
        return 0;
    x = uint16_t(x);
    y = uint16_t(y);
    w = uint16_t(w);
    h = uint16_t(h);
    // Comes before the checks: even an upload that cannot be tracked, such as one wrapping an
    // edge, has overwritten older ones.
    duck_texture_pack_invalidate(pack, x, y, w, h);
    if (!has_vram(vram, vram_words) || w == 0 || h == 0 || x + w > 1024 || y + h > 512)
        return 0;
    try {
        const DuckRect rect{x, y, w, h};
        if (!pack->uploads.empty()) {
            const DuckUpload &last = pack->uploads.back();
            const DuckRect l = last.rect;
            const DuckTexturePackConfig &c = pack->config;
            const bool horizontal = y == l.y && h == l.h && x == l.x + l.w && w <= c.max_vram_write_coalesce_width;
            const bool vertical = x == l.x && w == l.w && y == l.y + l.h && h <= c.max_vram_write_coalesce_height;
            // Joins strips written one after another: 64x1 at y 0, then 64x1 at y 1, become one
            // 64x2 source. The last upload survived the invalidation above, so its words are still
            // in VRAM and can be read again.
            if (last.splits == 0 && !last.source->sampled && (horizontal || vertical)) {
                // Dropping the last upload leaves its source unreferenced, so it retires first.
                pack->uploads.pop_back();
                retire_unused(*pack);
                const DuckRect both = unite(l, rect);
                if (!capture_source(*pack, both, vram, 0))
                    return 0;
                pack->uploads.push_back(DuckUpload{pack->sources.back(), both, 0});
                duck_texture_pack_clear_match_cache(*pack);
                return 1;
            }
        }
        std::shared_ptr<DuckSource> s = capture_source(*pack, rect, vram, 0);
        if (!s)
            return 0;
        pack->uploads.push_back(DuckUpload{std::move(s), rect, 0});
        duck_texture_pack_clear_match_cache(*pack);
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

// Call before the copy changes VRAM, and follow a return of 1 with duck_texture_pack_end_copy once
// it has. Uploads that wholly contain the destination are set aside for re-capture; ones that
// merely overlap it are treated as overwritten.
int duck_texture_pack_begin_copy(DuckTexturePack *pack, int32_t src_x, int32_t src_y, int32_t dst_x, int32_t dst_y,
                                 int32_t w, int32_t h, const uint16_t *vram, uint64_t vram_words)
{
    if (!pack || !has_vram(vram, vram_words))
        return 0;
    src_x = uint16_t(src_x);
    src_y = uint16_t(src_y);
    dst_x = uint16_t(dst_x);
    dst_y = uint16_t(dst_y);
    w = uint16_t(w);
    h = uint16_t(h);
    pack->copy_updates.clear();
    pack->copy_pending = 0;
    if (w == 0 || h == 0 || src_x + w > 1024 || dst_x + w > 1024 || src_y + h > 512 || dst_y + h > 512) {
        duck_texture_pack_invalidate(pack, dst_x, dst_y, w, h);
        return 0;
    }
    const DuckRect dst{dst_x, dst_y, w, h};
    try {
        if (pack->config.convert_copies_to_writes)
            for (const DuckUpload &u : pack->uploads)
                if (duck_overlaps(u.rect, dst) && !duck_texture_pack_finalize_source(*pack, *u.source, false))
                    return 0;
        // Uploads to re-capture leave the list before the invalidation below, which would
        // otherwise split or drop them. Only their rectangles and split counts are kept, so the
        // old snapshots can be retired.
        std::vector<DuckUpload> kept;
        for (const DuckUpload &u : pack->uploads) {
            if (contains(u.rect, dst))
                pack->copy_updates.push_back(DuckCopyUpdate{u.source->rect, u.rect, u.splits});
            else
                kept.push_back(u);
        }
        pack->uploads.swap(kept);
    } catch (const std::bad_alloc &) {
        pack->copy_updates.clear();
        return 0;
    }
    duck_texture_pack_invalidate(pack, dst_x, dst_y, w, h);
    pack->copy_dst[0] = uint32_t(dst_x);
    pack->copy_dst[1] = uint32_t(dst_y);
    pack->copy_dst[2] = uint32_t(w);
    pack->copy_dst[3] = uint32_t(h);
    pack->copy_pending = 1;
    return 1;
}

// Reads the changed words back and puts the set-aside uploads at the end of the list with their
// former rectangles and split counts. Without a pending copy it returns 0.
int duck_texture_pack_end_copy(DuckTexturePack *pack, const uint16_t *vram, uint64_t vram_words)
{
    if (!pack || !pack->copy_pending || !has_vram(vram, vram_words))
        return 0;
    pack->copy_pending = 0;
    std::vector<DuckCopyUpdate> updates;
    updates.swap(pack->copy_updates);
    try {
        for (const DuckCopyUpdate &c : updates) {
            // The whole source rectangle is read again, not just the upload's piece, so the piece
            // keeps its offset within the source.
            std::shared_ptr<DuckSource> s = capture_source(*pack, c.source_rect, vram, 0);
            if (!s)
                return 0;
            pack->uploads.push_back(DuckUpload{std::move(s), c.upload_rect, c.splits});
        }
    } catch (const std::bad_alloc &) {
        return 0;
    }
    duck_texture_pack_clear_match_cache(*pack);
    ++pack->revision;
    return 1;
}

void duck_texture_pack_reset_tracking(DuckTexturePack *pack)
{
    if (!pack)
        return;
    // The flush finalizes the sources, so it must run before they are cleared. If it fails, the
    // sources and both counters stay together and the accounting still matches.
    const bool flushed = duck_texture_pack_flush_dumps(pack, nullptr, 0) == 1;
    pack->uploads.clear();
    pack->page_sources.clear();
    pack->copy_updates.clear();
    pack->copy_pending = 0;
    if (flushed) {
        pack->sources.clear();
        pack->snapshot_bytes = 0;
        pack->palette_records = 0;
    }
    pack->hash_cache.clear();
    pack->match_cache.clear();
    ++pack->revision;
}

// Replaces the tracking state of to with a deep copy of that of from; the two packs share no
// source afterwards. The copy is built in locals first, so running out of memory while cloning
// leaves to unchanged.
int duck_texture_pack_copy_tracking(DuckTexturePack *to, DuckTexturePack *from)
{
    if (!to || !from)
        return 0;
    if (to == from)
        return 1;
    try {
        std::unordered_map<const DuckSource *, std::shared_ptr<DuckSource>> clones;
        std::deque<std::shared_ptr<DuckSource>> queue;
        uint64_t bytes = 0, records = 0;
        // Each source is cloned once, so that two pieces of a split upload still share one
        // snapshot, as drop_source and retire_unused expect.
        auto clone_of = [&](const std::shared_ptr<DuckSource> &s) {
            auto found = clones.find(s.get());
            if (found != clones.end())
                return found->second;
            auto c = std::make_shared<DuckSource>(*s);
            c->owner = to;
            if (to->root != from->root && !c->observations.empty())
                c->pending = 1;
            clones.emplace(s.get(), c);
            return c;
        };
        for (const std::shared_ptr<DuckSource> &s : from->sources) {
            queue.push_back(clone_of(s));
            bytes += uint64_t(s->rect.w) * uint64_t(s->rect.h) * 2;
            records += s->observations.size();
        }
        std::vector<DuckUpload> uploads;
        for (const DuckUpload &u : from->uploads)
            uploads.push_back(DuckUpload{clone_of(u.source), u.rect, u.splits});
        std::vector<DuckPageSource> pages;
        for (const DuckPageSource &ps : from->page_sources)
            pages.push_back(DuckPageSource{clone_of(ps.source), ps.mode, ps.clut_x, ps.clut_y});
        // The sources of to are about to be replaced, so their dumps are flushed first; a failure
        // returns before anything is swapped.
        if (bytes > to->snapshot_budget || duck_texture_pack_flush_dumps(to, nullptr, 0) != 1)
            return 0;
        to->uploads.swap(uploads);
        to->page_sources.swap(pages);
        if (to->root == from->root)
            to->dump_history = from->dump_history;
        to->sources.swap(queue);
        to->snapshot_bytes = bytes;
        to->palette_records = records;
        to->copy_updates.clear();
        to->copy_pending = 0;
        to->hash_cache.clear();
        to->match_cache.clear();
        ++to->revision;
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

// For a split piece the hash and source rectangle describe the full snapshot; subtracting source_x
// and source_y from x and y gives the piece's offset in it.
void duck_texture_pack_tracked_uploads(const DuckTexturePack *pack, std::vector<DuckTextureUploadView> &out)
{
    out.clear();
    if (!pack)
        return;
    for (const DuckUpload &u : pack->uploads) {
        DuckTextureUploadView v;
        v.x = u.rect.x;
        v.y = u.rect.y;
        v.w = u.rect.w;
        v.h = u.rect.h;
        v.source_x = u.source->rect.x;
        v.source_y = u.source->rect.y;
        v.source_w = u.source->rect.w;
        v.source_h = u.source->rect.h;
        v.source_hash = u.source->hash;
        v.splits = u.splits;
        v.sampled = u.source->sampled != 0;
        out.push_back(v);
    }
}

std::string duck_texture_pack_dump_error(const DuckTexturePack *pack) { return pack ? pack->dump_error : std::string(); }
