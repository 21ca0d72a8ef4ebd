// duck_texture_pack_dump: dump selection. Each textured draw offered while dumping is on records, on the
// tracked source it samples, the rectangle and palette it used; textures are cut from the source's
// snapshot, converted to RGBA8 and handed to the writer when the source retires, at checkpoints and
// on flushes, each canonical name once (the dump history). Runs on the drawing thread; the writer's
// lock is taken only to read its error, wait for room and queue a picture.
#include "textures/duck_texture_pack.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "textures/duck_texture_pack_internal.h"

namespace {

// Turns textured draws into pictures for the writer in two stages. dump_draw finds the source a
// draw samples (a captured texture page, or the uploads it overlaps) and record_usage merges the
// draw into that source's observations. Later duck_texture_pack_finalize_source has
// dump_observation cut, name, convert and queue one picture per observation; checkpoints reach it,
// and so does record_usage when it needs room. The stages share palette_records, which counts live
// observations, each source's pending flag for changes not yet handed over, and dump_error, which
// makes later recorded draws return -1 until it is cleared, as duck_texture_pack_reset_dump does.
constexpr uint64_t kMaxPaletteRecords = 8192;
constexpr size_t kMaxHistoryNames = 8192;
constexpr uint32_t kCheckpointOffers = 256;

void write_err(char *err, size_t size, const std::string &text)
{
    if (err && size)
        std::snprintf(err, size, "%s", text.c_str());
}

// Log2 of the texels in one VRAM word: 4-bit indices pack four, 8-bit two, direct colour one. A
// 64-word row in mode 0 is 64 << 2 = 256 texels.
int32_t shift_of(int32_t mode) { return mode == 0 ? 2 : mode == 1 ? 1 : 0; }

// Scales 0..31 to 0..255 rounding to nearest, so both ends are exact: 31 gives 7920 / 31 = 255 and
// 16 gives 4095 / 31 = 132.
uint8_t widen5(uint32_t k) { return uint8_t((k * 255 + 15) / 31); }

// The palette index or direct colour word of texel u of a snapshot row.
uint16_t texel_word(const uint16_t *row, int32_t word_x, int32_t u, int32_t mode)
{
    // The leftmost texel sits in a word's lowest bits. In mode 0, u = 5 reads the second word and
    // shifts by (5 & 3) * 4 = 4, taking bits 4 to 7.
    const uint16_t w = row[word_x + (u >> shift_of(mode))];
    if (mode == 0)
        return uint16_t((w >> ((u & 3) * 4)) & 0xF);
    if (mode == 1)
        return uint16_t((w >> ((u & 1) * 8)) & 0xFF);
    return w;
}

// Hands one observation to the writer; false when the writer has failed.
bool dump_observation(DuckTexturePack &p, const DuckSource &src, const DuckObservation &o)
{
    const DuckTexturePackConfig &cfg = p.config;
    // Returning true for a skipped picture lets the caller go on to the next observation; false
    // would leave the whole source pending.
    if (o.mode == 2 && !cfg.dump_c16_textures)
        return true;
    int32_t x = o.x, y = o.y, w = o.w, h = o.h;
    // With full pages on, the observed rectangle only decides that the page is dumped, not which
    // part of it.
    if (src.kind == 1 && cfg.dump_full_texture_pages) {
        x = 0;
        y = 0;
        w = src.rect.w;
        h = 256 < src.rect.h ? 256 : src.rect.h;
    }
    const int32_t s = shift_of(o.mode);
    const int32_t tw = w << s;
    // Thresholds count texels, not words: a mode 0 strip 4 words wide is 16 texels and passes a
    // width threshold of 16.
    if (tw < cfg.dump_texture_width_threshold || h < cfg.dump_texture_height_threshold)
        return true;
    const uint16_t *snap = src.snapshot.data();
    const int32_t stride = src.rect.w;

    DuckTextureKey key;
    key.kind = src.kind;
    key.mode = o.mode;
    // Units differ within the key: width and height are the whole source in words and lines, while
    // the offset and region are in texels. compute in the matcher relies on the same split.
    key.width = uint16_t(src.rect.w);
    key.height = uint16_t(src.rect.h);
    key.offset_x = uint16_t(x << s);
    key.offset_y = uint16_t(y);
    key.region_width = uint16_t(tw);
    key.region_height = uint16_t(h);
    // Forced alpha makes opaque and semi-transparent draws yield the same pixels, so they share
    // one name too.
    key.semi_transparent = cfg.dump_texture_force_alpha_channel ? 0 : o.semi;
    // An upload is named by the hash stored with its source, whichever part is cut. A page is
    // named by the cut rectangle alone, whose rows are first gathered because they lie stride
    // words apart in the snapshot.
    if (src.kind == 0) {
        key.hash = src.hash;
    } else {
        std::vector<uint16_t> words;
        words.reserve(size_t(w) * size_t(h));
        for (int32_t r = 0; r < h; ++r)
            words.insert(words.end(), snap + size_t(y + r) * stride + x, snap + size_t(y + r) * stride + x + w);
        key.hash = duck_texture_hash_words_le(words.data(), words.size());
    }
    if (o.mode != 2) {
        const int32_t full = o.mode == 0 ? 15 : 255;
        if (!cfg.reduce_palette_range) {
            key.palette_min = 0;
            key.palette_max = uint8_t(full);
            key.palette_hash = o.palette_hash;
        } else {
            // The starting values are reversed so that the first texel sets both ends; the scan
            // then leaves the lowest and highest index the picture uses.
            int32_t lo = 255, hi = 0;
            for (int32_t r = 0; r < h; ++r)
                for (int32_t u = 0; u < tw; ++u) {
                    const int32_t idx = texel_word(snap + size_t(y + r) * stride, x, u, o.mode);
                    lo = idx < lo ? idx : lo;
                    hi = idx > hi ? idx : hi;
                }
            // A palette cut off at the right edge of VRAM has fewer words than the mode can index.
            // With 16 recorded words, an index of 200 is clamped to 15.
            const int32_t last = o.palette_words > 0 ? o.palette_words - 1 : 0;
            lo = lo > last ? last : lo;
            hi = hi > last ? last : hi;
            key.palette_min = uint8_t(lo);
            key.palette_max = uint8_t(hi);
            key.palette_hash = duck_texture_hash_words_le(o.palette, uint64_t(hi - lo + 1));
        }
    }
    const std::string name = duck_texture_stem(key);
    // Checked before any pixels are converted, so a repeated texture costs only its key. Counting
    // it as done lets the source's pending flag clear.
    if (name.empty() || p.dump_history->names.count(name))
        return true;

    DuckTextureImage image;
    image.width = uint32_t(tw);
    image.height = uint32_t(h);
    image.rgba.resize(size_t(tw) * size_t(h) * 4);
    uint8_t *out = image.rgba.data();
    for (int32_t r = 0; r < h; ++r) {
        const uint16_t *row = snap + size_t(y + r) * stride;
        for (int32_t u = 0; u < tw; ++u, out += 4) {
            const uint16_t t = texel_word(row, x, u, o.mode);
            // An index beyond the recorded palette reads as colour 0, which becomes fully
            // transparent unless alpha is forced.
            const uint16_t c = o.mode == 2 ? t : (t < o.palette_words ? o.palette[t] : 0);
            out[0] = widen5(c & 31);
            out[1] = widen5((c >> 5) & 31);
            out[2] = widen5((c >> 10) & 31);
            if (cfg.dump_texture_force_alpha_channel)
                out[3] = 255;
            else
                out[3] = c == 0 ? 0 : ((c & 0x8000) && key.semi_transparent) ? 143 : 255;
        }
    }
    std::string why;
    // This can block the drawing thread while the queue is full. On failure the name stays out of
    // the history, so a later attempt is not mistaken for a duplicate.
    if (duck_texture_pack_queue_dump(&p, key, std::move(image), why) != 1) {
        p.dump_error = why;
        return false;
    }
    DuckDumpHistory &hist = *p.dump_history;
    // names and order must hold the same strings: the set answers lookups, the deque knows which
    // is oldest. A name dropped here can be dumped again.
    if (hist.order.size() >= kMaxHistoryNames) {
        hist.names.erase(hist.order.front());
        hist.order.pop_front();
    }
    hist.names.insert(name);
    hist.order.push_back(name);
    return true;
}

// Records one draw's use of a source; 1 when a record was added or widened.
int record_usage(DuckTexturePack &p, DuckSource &src, const DuckRect &r, const HdTextureDrawQuery &q, int semi)
{
    src.sampled = 1;
    DuckObservation o;
    // Stored relative to the source's corner, because the snapshot is indexed from there and not
    // from VRAM's origin.
    o.x = r.x - src.rect.x;
    o.y = r.y - src.rect.y;
    o.w = r.w;
    o.h = r.h;
    o.mode = q.mode;
    o.semi = semi ? 1 : 0;
    o.page_x = q.page_x;
    o.page_y = q.page_y;
    o.clut_x = q.clut_x;
    o.clut_y = q.clut_y;
    if (q.mode != 2) {
        if (q.clut_x % 16 != 0 || q.clut_x > 1008 || q.clut_y > 511)
            return 0;
        const uint32_t want = q.mode == 0 ? 16 : 256;
        // A 256-colour palette starting at clut_x 896 has only 128 words left on its line, so only
        // those are copied.
        o.palette_words = uint16_t(std::min<uint32_t>(want, 1024u - q.clut_x));
        std::copy_n(q.vram + size_t(q.clut_y) * 1024 + q.clut_x, o.palette_words, o.palette);
        o.palette_hash = duck_texture_hash_words_le(o.palette, o.palette_words);
    }
    for (DuckObservation &e : src.observations) {
        if (e.mode != o.mode)
            continue;
        // The words are compared as well as the hash, so two palettes with colliding hashes keep
        // separate records.
        if (o.mode != 2 && (e.palette_hash != o.palette_hash || e.palette_words != o.palette_words ||
                            e.clut_x != o.clut_x || e.clut_y != o.clut_y ||
                            !std::equal(e.palette, e.palette + e.palette_words, o.palette)))
            continue;
        DuckRect merged{o.x, o.y, o.w, o.h};
        if (e.w > 0 && e.h > 0) {
            // The union is a bounding box and can take in words no draw touched: x 0 width 4
            // joined with x 8 width 4 gives x 0 width 12.
            const int32_t x0 = std::min(e.x, o.x), y0 = std::min(e.y, o.y);
            merged = DuckRect{x0, y0, std::max(e.x + e.w, o.x + o.w) - x0, std::max(e.y + e.h, o.y + o.h) - y0};
        }
        // A first semi-transparent use counts as a change even in the same rectangle, since it can
        // alter both the name and the alpha values.
        const bool changed = merged.x != e.x || merged.y != e.y || merged.w != e.w || merged.h != e.h ||
                             (o.semi && !e.semi);
        e.x = merged.x, e.y = merged.y, e.w = merged.w, e.h = merged.h;
        e.semi |= o.semi;
        if (changed)
            src.pending = 1;
        return changed ? 1 : 0;
    }
    // Room is made by finalizing the oldest other source that has records; passing false drops its
    // observations and lowers palette_records. src is passed over because the new record is about
    // to join it.
    while (p.palette_records >= kMaxPaletteRecords) {
        DuckSource *oldest = nullptr;
        for (const std::shared_ptr<DuckSource> &c : p.sources)
            if (c.get() != &src && !c->observations.empty()) {
                oldest = c.get();
                break;
            }
        if (!oldest) {
            p.dump_error = "palette record budget exhausted";
            return 0;
        }
        if (!duck_texture_pack_finalize_source(p, *oldest, false))
            return 0;
    }
    src.observations.push_back(o);
    ++p.palette_records;
    src.pending = 1;
    return 1;
}

int dump_draw(DuckTexturePack &p, const HdTextureDrawQuery &q, int semi, char *err, size_t err_size)
{
    int32_t qr[4];
    if (!duck_texture_query_rect(q, qr))
        return 0;
    const DuckRect rect{qr[0], qr[1], qr[2], qr[3]};
    {
        // The worker's error text is read under the lock, which is released at the end of this
        // block because queueing a picture later takes the same non-recursive mutex.
        std::lock_guard<std::mutex> hold(p.lock);
        if (!p.writer_error.empty()) {
            write_err(err, err_size, p.writer_error);
            return -1;
        }
    }
    // Done before the 16-bit check, so uploads count as sampled even when the draw itself is not
    // recorded.
    for (DuckUpload &u : p.uploads)
        if (duck_overlaps(u.rect, rect))
            u.source->sampled = 1;
    int result = 0;
    if (q.mode == 2 && !p.config.dump_c16_textures)
        return 0;
    if (p.config.dump_texture_pages) {
        DuckSource *page = nullptr;
        // A paletted page is told apart by palette position too, so one page drawn with two CLUTs
        // gets two page sources.
        for (const DuckPageSource &ps : p.page_sources)
            if (ps.mode == q.mode && ps.source->rect.x == q.page_x && ps.source->rect.y == q.page_y &&
                (q.mode == 2 || (ps.clut_x == q.clut_x && ps.clut_y == q.clut_y))) {
                page = ps.source.get();
                break;
            }
        if (!page) {
            const int32_t page_w = q.mode == 0 ? 64 : q.mode == 1 ? 128 : 256;
            std::shared_ptr<DuckSource> captured =
                duck_texture_pack_capture_source(p, DuckRect{q.page_x, q.page_y, page_w, 256}, q.vram, 1);
            // A failed capture leaves result at 0; its reason, if there is one, is picked up by
            // the dump_error test below.
            if (captured) {
                p.page_sources.push_back(DuckPageSource{captured, q.mode, q.clut_x, q.clut_y});
                page = captured.get();
            }
        }
        if (page)
            result = record_usage(p, *page, rect, q, semi);
    } else {
        for (DuckUpload &u : p.uploads) {
            if (!duck_overlaps(u.rect, rect))
                continue;
            // Each upload records only its own share of the draw. An upload at x 320 width 32 and
            // a draw at x 340 width 40 overlap at x 340 for 352 - 340 = 12 words.
            const int32_t x0 = std::max(u.rect.x, rect.x), y0 = std::max(u.rect.y, rect.y);
            const DuckRect overlap{x0, y0, std::min(u.rect.x + u.rect.w, rect.x + rect.w) - x0,
                                   std::min(u.rect.y + u.rect.h, rect.y + rect.h) - y0};
            if (record_usage(p, *u.source, overlap, q, semi) == 1)
                result = 1;
        }
    }
    if (!p.dump_error.empty()) {
        write_err(err, err_size, p.dump_error);
        return -1;
    }
    // The clock is read only on multiples of 256; if the second has not passed by then, the next
    // chance is 256 offers later.
    if (++p.dump_offers % kCheckpointOffers == 0 && std::chrono::steady_clock::now() >= p.next_checkpoint) {
        if (duck_texture_pack_checkpoint_dumps(&p, err, err_size) != 1)
            return -1;
        p.next_checkpoint = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
    return result;
}

} // namespace

bool duck_texture_pack_finalize_source(DuckTexturePack &pack, DuckSource &source, bool keep_observations)
{
    // A source owned by another pack is reported as done without writing anything, so its records
    // stay as they are.
    if (source.owner != &pack)
        return true;
    if (source.observations.empty()) {
        source.pending = 0;
        return true;
    }
    // The first failure leaves pending and the observations in place. A retry walks them all
    // again, and the history skips the names already queued.
    for (const DuckObservation &o : source.observations)
        if (!dump_observation(pack, source, o))
            return false;
    source.pending = 0;
    if (!keep_observations) {
        // The minimum keeps the unsigned counter from wrapping below zero.
        pack.palette_records -= std::min<uint64_t>(source.observations.size(), pack.palette_records);
        source.observations.clear();
    }
    return true;
}

int duck_texture_pack_dump_draw(DuckTexturePack *pack, const HdTextureDrawQuery *query, int semi_transparent,
                                char *err, size_t err_size)
{
    // Cleared first, so a null pack or query returns -1 with an empty text rather than a stale
    // one.
    if (err && err_size)
        err[0] = '\0';
    if (!pack || !query)
        return -1;
    try {
        return dump_draw(*pack, *query, semi_transparent, err, err_size);
    } catch (const std::exception &e) {
        write_err(err, err_size, e.what());
    } catch (...) {
        write_err(err, err_size, "texture dump allocation failed");
    }
    return -1;
}

int duck_texture_pack_checkpoint_dumps(DuckTexturePack *pack, char *err, size_t err_size)
{
    if (!pack)
        return -1;
    try {
        bool ok = true;
        // One failing source does not stop the others from being tried. Kept observations can
        // still widen, and a source unchanged since its last success is skipped.
        for (const std::shared_ptr<DuckSource> &s : pack->sources)
            if (s->pending && !duck_texture_pack_finalize_source(*pack, *s, true))
                ok = false;
        if (ok)
            return 1;
        write_err(err, err_size, pack->dump_error.empty() ? "texture dump could not be finalized" : pack->dump_error);
    } catch (const std::exception &e) {
        write_err(err, err_size, e.what());
    } catch (...) {
        write_err(err, err_size, "texture dump checkpoint allocation failed");
    }
    return -1;
}

void duck_texture_pack_reset_dump(DuckTexturePack *pack)
{
    if (!pack)
        return;
    // Flushing comes first so that outstanding records are still judged by the old history. That
    // history is then replaced, not emptied, because another pack may share the object.
    duck_texture_pack_flush_dumps(pack, nullptr, 0);
    pack->dump_history = std::make_shared<DuckDumpHistory>();
    pack->dump_error.clear();
    // Taken only after the flush, which waits for a worker that needs this same lock.
    std::lock_guard<std::mutex> hold(pack->lock);
    pack->writer_error.clear();
}
