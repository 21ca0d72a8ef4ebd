// gpu_hd_textures: the HD texture session (configure, reload, shutdown, dump switch, diagnostics, the
// savestate residency blob) and its hooks: VRAM notes forwarded to both packs' tracking (coordinates
// wrapped into VRAM; anything too large to track resets all tracking), textured draws turned into
// queries, matched, decoded in the background and handed to the renderer, and offered for dumping.
// Owns the one session, the bound VRAM pointer and the renderer port; one thread at a time: the main
// thread, or the render thread while it runs (the main-thread entry points park it first).
#include "textures/gpu_hd_textures.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <vector>

#include "textures/duck_texture_pack.h"
#include "textures/gpu_hd_textures_internal.h"
#include "textures/hd_texture_pack.h"

namespace fs = std::filesystem;
using hdsession::Composition;
using hdsession::Session;

namespace {

constexpr uint32_t kResidencyMagic = 0x52444850u; // "PHDR"
// Written as the second header word and compared on load, so a blob with another version is
// refused whole instead of being partly read.
constexpr uint32_t kResidencyVersion = 2;
// Four 32-bit words: magic, version, CRC-32 of VRAM and pack identity. The tracking state follows
// directly after them.
constexpr size_t kResidencyHeader = 16;
constexpr size_t kMaxRecentUploads = 256;

struct SessionState {
    Session *session = nullptr;      // the current session; null when none
    uint16_t *native_vram = nullptr; // bound VRAM, 1024 x 512 words
    // Atomic because the setter stores it without parking the render thread, while offer_dump may
    // be reading it there.
    std::atomic<bool> dumps_suppressed{false};
    // Lives here and not in Session, so installing or removing a session does not restart it.
    uint64_t composition_serial = 0;
    // Goes into each ready image as its source and into the renderer's cache lookup, so an entry
    // id from a later session is not taken for the same id in an earlier one.
    uint64_t generation = 1; // changes on every install and removal
    GpuHdTexturesRendererPort port{};
};

SessionState s;

// One handed-out image's references: decoded pixels of either pack, or a composition.
struct Lease {
    HdTexturePixels beetle;
    DuckTexturePixels duck;
    // Shared ownership: a full tracking reset can drop the session's list of compositions while
    // the pixels stay alive until this lease goes.
    std::shared_ptr<Composition> composition;
    // Runs whichever route filled the lease, and also when an acquire gives up halfway. The
    // composition reference is dropped by its own destructor.
    ~Lease()
    {
        hd_texture_pixels_release(&beetle);
        duck_texture_pixels_release(&duck);
    }
};

// Accepts a null buffer or a zero size and cuts longer text to fit, always leaving a terminator,
// so callers pass their arguments on unchecked.
void write_err(char *err, size_t size, const std::string &text)
{
    if (err && size)
        std::snprintf(err, size, "%s", text.c_str());
}

// This and the next two wrappers test their callback first, because the port starts out empty and
// may be set back to empty at any time.
void renderer_mode(int32_t on)
{
    if (s.port.set_hd_texture_mode)
        s.port.set_hd_texture_mode(on);
}

void renderer_clear_cache()
{
    if (s.port.clear_hd_texture_cache)
        s.port.clear_hd_texture_cache();
}

void renderer_sync(const char *reason)
{
    if (s.port.render_thread_sync)
        s.port.render_thread_sync(reason);
}

void destroy_session(Session *session)
{
    if (!session)
        return;
    // A session installed for a test borrows its packs from the caller, so only the Session object
    // is freed for it.
    if (session->owns_packs) {
        hd_texture_pack_destroy(session->beetle_pack);
        duck_texture_pack_destroy(session->duck_pack);
    }
    delete session;
}

bool session_active(const Session *session)
{
    return session && (session->replacements || session->dump || session->tap_installed);
}

// Replacements disappear until the textures are uploaded again.
void full_tracking_reset(Session &session)
{
    // The renderer's cached images go first, before the tracking they were matched through. The
    // recent_uploads list is deliberately not touched here: gpu_hd_textures_restage calls this
    // function and then replays that list.
    renderer_clear_cache();
    session.compositions.clear();
    session.composition_bytes = 0;
    session.copy_pending = false;
    hd_texture_pack_reset_tracking(session.beetle_pack);
    duck_texture_pack_reset_tracking(session.duck_pack);
}

// Decides whether a failure to open the directory as a CRC-32-keyed pack is fatal. It is when
// Hashes.ini lies in the directory or its parent, or when the name ends in the 21-character suffix
// below; otherwise configure carries on without such a pack.
bool must_be_beetle(const fs::path &dir)
{
    std::error_code ec;
    if (fs::exists(dir / "Hashes.ini", ec))
        return true;
    if (fs::exists(dir.parent_path() / "Hashes.ini", ec))
        return true;
    const std::string last = dir.filename().string();
    const std::string suffix = "-texture-replacements";
    // The length test comes first because the subtraction would wrap around for a name shorter
    // than the suffix.
    return last.size() >= 21 && last.compare(last.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A path's last component, also for a text ending in a separator.
fs::path without_trailing_separator(const std::string &text)
{
    fs::path p(text);
    // For "packs/foo/" the filename is empty and the parent is "packs/foo", so the later tests on
    // the last component see "foo".
    if (!p.has_filename() && p.has_parent_path())
        p = p.parent_path();
    return p;
}

// Returns 1 on success, or 0 with a text in err. The new session is built completely beside the
// old one and swapped in only after the last step that can fail, so a failed call leaves the old
// session installed.
int configure(const char *directory, int replacements, int dump, char *err, size_t err_size)
{
    if (err && err_size)
        err[0] = '\0';
    // No directory is valid only as a request to switch everything off, which becomes a shutdown.
    // With either feature wanted it is an error and the current session stays.
    if (!directory || !*directory) {
        if (!replacements && !dump) {
            gpu_hd_textures_shutdown();
            return 1;
        }
        write_err(err, err_size, "Select an external texture-pack directory.");
        return 0;
    }
    // The render thread draws with the current session; it parks before the old one is read or replaced.
    if (s.session)
        renderer_sync("hd_configure");
    Session *fresh = nullptr;
    try {
        fresh = new Session;
        fresh->root = directory;
        fresh->replacements = replacements != 0;
        fresh->dump = dump != 0;
        const fs::path dir = without_trailing_separator(fresh->root);
        if (must_be_beetle(dir)) {
            if (hd_texture_pack_create(directory, &fresh->beetle_pack, err, err_size) != 1) {
                destroy_session(fresh);
                return 0;
            }
        } else {
            // The directory may simply be a DuckStation pack, so this failure is tolerated and its
            // text goes to a scratch buffer. Writing it to err would leave an error message behind
            // a successful configure.
            char ignored[256];
            if (hd_texture_pack_create(directory, &fresh->beetle_pack, ignored, sizeof ignored) != 1)
                fresh->beetle_pack = nullptr;
        }
        // Dumps go to dumps/ and, moved into replacements/ under their own names, replace what they show:
        // also in a pack that holds CRC-32-keyed images, which are matched first.
        const fs::path duck_root = !fresh->beetle_pack && dir.filename() == "replacements" ? dir.parent_path() : dir;
        // With "packs/foo/replacements" selected and no CRC-32-keyed pack, the root is
        // "packs/foo", so dumps/ becomes a sibling of replacements/ and not a folder inside it. A
        // failure to create either throws and is reported by the handler below.
        fs::create_directories(duck_root / "replacements");
        fs::create_directories(duck_root / "dumps");
        if (duck_texture_pack_create(directory, &fresh->duck_pack, err, err_size) != 1) {
            destroy_session(fresh);
            return 0;
        }
        Session *old = s.session;
        if (old) {
            renderer_clear_cache();
            char flush[256] = "";
            // Dumps still queued in the old pack must be written before that pack is destroyed. If
            // that fails, the whole reconfigure is abandoned, and the old session keeps the text
            // for the diagnostics.
            if (duck_texture_pack_flush_dumps(old->duck_pack, flush, sizeof flush) < 0) {
                old->message = flush;
                write_err(err, err_size, flush);
                destroy_session(fresh);
                return 0;
            }
        }
        // Reloading the same directory keeps the upload tracking, so textures already in VRAM go
        // on matching without a new upload. The roots are compared as text: "foo" and "foo/" count
        // as different, and the new session then starts with empty tracking.
        if (old && (old->replacements || old->dump) && old->root == fresh->root) {
            if (duck_texture_pack_copy_tracking(fresh->duck_pack, old->duck_pack) != 1) {
                write_err(err, err_size, "Could not preserve texture-upload tracking during reload.");
                destroy_session(fresh);
                return 0;
            }
            if (old->beetle_pack && fresh->beetle_pack) {
                uint8_t *bytes = nullptr;
                size_t size = 0;
                // The state passes through a serialized buffer which this function owns. It is
                // freed right after the load, before the result is tested, so both outcomes
                // release it.
                if (hd_texture_pack_tracking_state_save(old->beetle_pack, &bytes, &size) != 1) {
                    write_err(err, err_size, "Could not save Beetle texture-upload tracking during reload.");
                    destroy_session(fresh);
                    return 0;
                }
                const int loaded = hd_texture_pack_tracking_state_load(fresh->beetle_pack, bytes, size);
                std::free(bytes);
                if (loaded != 1) {
                    write_err(err, err_size, "Could not restore Beetle texture-upload tracking during reload.");
                    destroy_session(fresh);
                    return 0;
                }
                // Carried over with the tracking so that a later restage still knows which
                // rectangles to read again.
                fresh->recent_uploads = old->recent_uploads;
            }
        }
    } catch (const std::exception &e) {
        // Reached by filesystem errors and failed allocations alike. fresh may still be null here
        // if creating the Session itself threw, which destroy_session accepts.
        write_err(err, err_size, e.what());
        destroy_session(fresh);
        return 0;
    }
    // From here on nothing returns failure. Dumping alone also needs the renderer's HD mode. The
    // cache is cleared before the old packs are destroyed, and the generation moves on once the
    // new session is in place.
    renderer_mode(fresh->replacements ? 1 : fresh->dump ? 1 : 0);
    renderer_clear_cache();
    destroy_session(s.session);
    s.session = fresh;
    ++s.generation;

    DuckTexturePackInfo duck{};
    duck_texture_pack_get_info(fresh->duck_pack, &duck);
    // The first printed count adds up both packs. The second is the ambiguous count of the
    // CRC-32-keyed pack if there is one, otherwise the number of notes the DuckStation pack
    // recorded.
    size_t replaced = size_t(duck.entries), second = size_t(duck.notes_recorded);
    if (fresh->beetle_pack) {
        HdTexturePackInfo info{};
        hd_texture_pack_get_info(fresh->beetle_pack, &info);
        replaced += size_t(info.replacements);
        second = size_t(info.ambiguous);
    }
    std::printf("velmorath: texture pack '%s': %zu replacements, %zu ambiguous, %zu ignored\n", fresh->root.c_str(),
                replaced, second, size_t(duck.conflicts));
    if (duck.notes && *duck.notes)
        std::fprintf(stderr, "velmorath: texture pack: %s\n", duck.notes);
    return 1;
}

// The dump offer of one draw; stops dumping on a failure.
void offer_dump(Session &session, const HdTextureDrawQuery &q, int semi)
{
    // A failed dump sets dump_error, which holds off further offers until dumping is switched off
    // and on again or a new session is configured. Suppression only skips offers while it lasts
    // and leaves the session's own switch alone.
    if (!session.dump || session.dump_error || s.dumps_suppressed.load(std::memory_order_acquire))
        return;
    char msg[256] = "";
    const int r = duck_texture_pack_dump_draw(session.duck_pack, &q, semi, msg, sizeof msg);
    if (r == 1)
        ++session.dumped_draws;
    if (r < 0) {
        session.dump_error = true;
        session.message = msg;
    }
}

// Reads a wrapped rectangle of VRAM words, row after row.
bool copy_words(int32_t x, int32_t y, int32_t w, int32_t h, std::vector<uint16_t> &words)
{
    try {
        // Callers keep w within 1 to 1024 and h within 1 to 512. The width limit matters below: a
        // row may wrap at most once, or the second copy would run past the end of its VRAM row.
        words.resize(size_t(w) * size_t(h));
    } catch (const std::bad_alloc &) {
        return false;
    }
    // Whole row pieces: up to the right edge, then the columns that wrapped to the left one.
    const int32_t x0 = x & 0x3FF, first = w < 1024 - x0 ? w : 1024 - x0;
    // With x = 1000 and w = 100, first is 24: columns 1000 to 1023 are copied, then columns 0 to
    // 75. Rows wrap in the same way, so y = 510 with h = 4 reads rows 510, 511, 0 and 1.
    for (int32_t j = 0; j < h; ++j) {
        const uint16_t *row = s.native_vram + size_t((y + j) & 0x1FF) * 1024;
        uint16_t *out = words.data() + size_t(j) * size_t(w);
        std::memcpy(out, row + x0, size_t(first) * 2);
        if (first < w)
            std::memcpy(out + first, row, size_t(w - first) * 2);
    }
    return true;
}

// Keeps a list of distinct rectangles, oldest first. A rectangle already listed keeps its place
// and is not moved to the end. Only position and size are stored, since restage reads the words
// from VRAM again.
void remember_upload(Session &session, int32_t x, int32_t y, int32_t w, int32_t h)
{
    const std::array<uint16_t, 4> r{uint16_t(x), uint16_t(y), uint16_t(w), uint16_t(h)};
    for (const auto &e : session.recent_uploads)
        if (e == r)
            return;
    session.recent_uploads.push_back(r);
    // Bounded so that a restage stays cheap.
    for (;;) {
        // Summed afresh on each pass, in 64 bits, because the previous pass may have erased the
        // oldest entry. The loop ends once count and total area are both within bounds, or when
        // only the newest entry is left.
        uint64_t area = 0;
        for (const auto &e : session.recent_uploads)
            area += uint64_t(e[2]) * e[3];
        if (session.recent_uploads.size() <= 1 ||
            (session.recent_uploads.size() <= kMaxRecentUploads && area <= kHdVramWords))
            break;
        session.recent_uploads.erase(session.recent_uploads.begin());
    }
}

// The DuckStation-named replacements the session's pack holds.
uint64_t duck_entries(const Session &session)
{
    DuckTexturePackInfo info{};
    duck_texture_pack_get_info(session.duck_pack, &info);
    return info.entries;
}

// An acquire with a CRC-32-keyed pack: its replacement of the upload the draw samples.
bool acquire_beetle(Session &session, const HdTextureDrawQuery &q, Lease &lease, GpuHdTextureImage &img)
{
    // Returns false both when nothing matches and when the match is not decoded yet. Asking for
    // the decode on each matching draw lets a later draw find the pixels ready; until then this
    // route supplies no image.
    HdTextureMatch m;
    if (hd_texture_pack_match(session.beetle_pack, &q, &m) != 1)
        return false;
    ++session.matched_draws;
    hd_texture_pack_request_decode(session.beetle_pack, m.texture_hash, m.clut_hash);
    if (hd_texture_pack_acquire_decoded(session.beetle_pack, m.texture_hash, m.clut_hash, &lease.beetle) != 1)
        return false;
    // Texels per VRAM word: 4 in mode 0 (4-bit), 2 in mode 1 (8-bit) and 1 in mode 2 (16-bit).
    // Mode 3 cannot arrive, as gpu_hd_textures_draw_query rejects it.
    const int32_t t = 4 >> q.mode;
    img.pixels = lease.beetle.pixels;
    img.width = uint32_t(lease.beetle.width);
    img.height = uint32_t(lease.beetle.height);
    img.pitch = uint32_t(lease.beetle.stride);
    // The image covers the whole tracked upload, placed so that the draw's first sampled word lands at
    // its offset inside that upload.
    img.source_w = uint32_t(t * m.upload_width);
    img.source_h = m.upload_height;
    // u_min is first rounded down to a whole word, then moved back by the word offset converted to
    // texels. In mode 0, u_min = 130 gives 128, and an offset_x of 8 words puts the image's left
    // edge at 128 - 32 = 96.
    img.source_x = (q.u_min / t) * t - t * m.offset_x;
    img.source_y = q.v_min - m.offset_y;
    // The same texture with another palette is a different image, so both hashes form the key:
    // texture in the upper 32 bits, palette in the lower.
    img.key = uint64_t(m.texture_hash) << 32 | m.clut_hash;
    // Tells which route filled the image: 1 here, 2 or 3 for a single DuckStation part (3 if its
    // key is semi-transparent), 4 for a composition.
    img.mode = 1;
    return true;
}

// An acquire without one: DuckStation-format parts, one whole part or a composition.
bool acquire_duck(Session &session, const HdTextureDrawQuery &q, int semi, bool gl, Lease &lease,
                  GpuHdTextureImage &img)
{
    // The limit of 64 matches the 64-bit mask further down, which has one bit for each part.
    DuckTextureMatch parts[64];
    size_t count = 0;
    if (duck_texture_pack_match_parts(session.duck_pack, &q, semi, parts, 64, &count) != 1 || count == 0)
        return false;
    ++session.matched_draws;
    const DuckTextureMatch &p0 = parts[0];
    // A lone part is used directly only if its visible area contains the whole sampled rectangle.
    // The query's maxima are inclusive and the part's end is exclusive: with visible_u 0 and width
    // 64, u_max 63 passes and 64 does not. A partly covering part goes through composition.
    if (count == 1 && q.u_min >= p0.visible_u && q.v_min >= p0.visible_v && q.u_max < p0.visible_u + p0.visible_width &&
        q.v_max < p0.visible_v + p0.visible_height) {
        uint32_t w = 0, h = 0;
        // When the GL renderer already holds this entry, its size is enough: pixels stay null and
        // no decode is requested. A GL caller must therefore accept null pixels in a ready image;
        // the non-GL route never takes this branch.
        if (gl && s.port.hd_texture_cached && s.port.hd_texture_cached(p0.entry_id, s.generation, &w, &h)) {
            img.pixels = nullptr;
            img.width = w;
            img.height = h;
            img.pitch = w * 4;
        } else {
            duck_texture_pack_request_decode(session.duck_pack, p0.entry_id);
            if (duck_texture_pack_acquire_decoded(session.duck_pack, p0.entry_id, &lease.duck) != 1)
                return false;
            img.pixels = lease.duck.pixels;
            img.width = lease.duck.width;
            img.height = lease.duck.height;
            img.pitch = lease.duck.stride;
        }
        img.source_x = p0.region_u;
        img.source_y = p0.region_v;
        img.source_w = p0.region_width;
        img.source_h = p0.region_height;
        img.key = p0.entry_id;
        img.mode = p0.key.semi_transparent ? 3 : 2;
        return true;
    }
    try {
        uint16_t palette[256] = {};
        std::vector<uint64_t> sig = hdsession::composition_signature(session, q, parts, count, palette);
        // One bit per part, so 3 parts give 7. A count of 64 is handled apart because shifting a
        // 64-bit value by 64 is undefined.
        const uint64_t all = count >= 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
        std::shared_ptr<Composition> c = hdsession::find_composition(session, sig, all);
        if (!c) {
            hdsession::DecodedParts decoded;
            bool any = false;
            for (size_t i = 0; i < count; ++i) {
                duck_texture_pack_request_decode(session.duck_pack, parts[i].entry_id);
                // The call stands on the right of |=, which does not short-circuit, so each part
                // is asked for even after one has succeeded. A single decoded part is enough to go
                // on to compose.
                any |= duck_texture_pack_acquire_decoded(session.duck_pack, parts[i].entry_id, &decoded.parts[i]) == 1;
            }
            if (any)
                c = hdsession::compose(session, s.composition_serial, q, parts, decoded, count, std::move(sig), palette);
        }
        if (!c)
            return false;
        // The lease shares the composition, so img.pixels stays valid until the image is released,
        // even if the session drops the composition earlier.
        lease.composition = c;
        img.pixels = c->pixels.data();
        img.width = uint32_t(c->width);
        img.height = uint32_t(c->height);
        img.pitch = uint32_t(c->width) * 4;
        img.source_x = q.u_min;
        img.source_y = q.v_min;
        // Both ends of the query are inclusive, hence the + 1: texels 0 to 255 make a width of
        // 256.
        img.source_w = uint32_t(q.u_max - q.u_min + 1);
        img.source_h = uint32_t(q.v_max - q.v_min + 1);
        img.key = c->key;
        img.mode = 4;
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// Returns 1 with an image whose lease the caller must give back through
// gpu_hd_textures_release_image. On 0 a non-null image is left cleared and there is nothing to
// release.
int acquire(uint16_t texpage, uint16_t clut_x, uint16_t clut_y, const int32_t limits[4], uint32_t window,
            int32_t semi, GpuHdTextureImage *image, bool gl)
{
    if (!image)
        return 0;
    *image = GpuHdTextureImage{};
    Session *session = s.session;
    if (!session)
        return 0;
    // Counted before the query is built, so draws whose parameters are rejected are included.
    ++session->draw_queries;
    HdTextureDrawQuery q;
    if (!gpu_hd_textures_draw_query(texpage, clut_x, clut_y, limits, window, q))
        return 0;
    // Dumping and the tap come before the test for replacements, so they also work in a session
    // that only dumps.
    offer_dump(*session, q, semi);
    if (session->tap_installed && session->tap.on_draw)
        session->tap.on_draw(q, semi, session->tap.user);
    if (!session->replacements)
        return 0;
    Lease *lease = new (std::nothrow) Lease;
    if (!lease)
        return 0;
    // Filled locally and copied out only on success, so a route that gives up halfway leaves the
    // caller's image cleared.
    GpuHdTextureImage img{};
    // A CRC-32-keyed image first; the DuckStation-named ones of replacements/ (dumps moved there) next.
    bool ready = session->beetle_pack && acquire_beetle(*session, q, *lease, img);
    if (!ready && duck_entries(*session) > 0) {
        // The first route may have failed after touching these, so both are emptied before the
        // second one fills them.
        hd_texture_pixels_release(&lease->beetle);
        img = GpuHdTextureImage{};
        ready = acquire_duck(*session, q, semi, gl, *lease, img);
    }
    if (!ready) {
        delete lease;
        return 0;
    }
    img.source = uintptr_t(s.generation);
    img.lease = lease;
    *image = img;
    ++session->ready_draws;
    return 1;
}

} // namespace

int gpu_hd_textures_configure(const char *directory, int replacements, int dump, char *err, size_t err_size)
{
    return configure(directory, replacements, dump, err, err_size);
}

int gpu_hd_textures_reload(char *err, size_t err_size)
{
    if (!s.session || s.session->tap_installed) {
        write_err(err, err_size, "No texture-pack session is active.");
        return 0;
    }
    // A copy is needed: configure destroys the session that owns this string and still uses the
    // path afterwards.
    const std::string root = s.session->root;
    return configure(root.c_str(), s.session->replacements, s.session->dump, err, err_size);
}

// Takes the images away from the renderer before destroying the packs behind them. Calling it
// without a session is harmless here: the mode is set to off again and only the generation
// changes.
void gpu_hd_textures_shutdown()
{
    renderer_mode(0);
    renderer_clear_cache();
    destroy_session(s.session);
    s.session = nullptr;
    ++s.generation;
}

void gpu_hd_textures_set_dump_enabled(int on)
{
    Session *session = s.session;
    const bool want = on != 0;
    if (!session || session->dump == want)
        return;
    // Placed after the early return, so repeating the current setting does not stall the render
    // thread. The pack and the flags below are then changed while it is parked.
    renderer_sync("hd_set_dump");
    if (!want) {
        char msg[256] = "";
        // Queued dumps are written before the switch goes off. On failure dump stays set with
        // dump_error raised: no more offers are made, and another call to switch off tries the
        // flush again.
        if (duck_texture_pack_flush_dumps(session->duck_pack, msg, sizeof msg) < 0) {
            session->message = msg;
            session->dump_error = true;
            return;
        }
    } else if (!session->replacements) {
        // Only uploads seen from now on are dumped.
        full_tracking_reset(*session);
    }
    // HD mode must remain on while replacements are active, even when dumping ends.
    renderer_mode(want || session->replacements ? 1 : 0);
    session->dump = want;
    session->dump_error = false;
}

void gpu_hd_textures_reset_tracking()
{
    if (s.session)
        full_tracking_reset(*s.session);
}

int gpu_hd_textures_replacements_enabled() { return s.session && s.session->replacements ? 1 : 0; }

bool gpu_hd_textures_active() { return session_active(s.session); }

bool gpu_hd_textures_dump_enabled()
{
    const Session *session = s.session;
    if (!session)
        return false;
    // In a test session the tap stands in for the dump switch. gpu_hd_textures_observe_draw relies
    // on this check: a true result means there is a session and, if a tap is installed, that its
    // on_draw is not null.
    if (session->tap_installed)
        return session->tap.on_draw != nullptr;
    return session->dump && !session->dump_error;
}

void gpu_hd_textures_get_diag(HdTexturesDiag *out)
{
    if (!out)
        return;
    *out = HdTexturesDiag{};
    out->root = "";
    out->diagnostic = "";
    Session *session = s.session;
    if (!session)
        return;
    // The render thread updates these counters and packs, so it is parked before they are read.
    renderer_sync("hd_diag");
    // Borrowed from the session: the pointer ends with it, so a caller must not keep it across a
    // configure or shutdown.
    out->root = session->root.c_str();
    out->active = session->replacements || session->dump ? 1 : 0;
    out->replacements = session->replacements ? 1 : 0;
    out->dump = session->dump && !session->dump_error ? 1 : 0;
    out->format = session->beetle_pack ? 1 : 2;
    out->draw_queries = session->draw_queries;
    out->matched_draws = session->matched_draws;
    out->ready_draws = session->ready_draws;
    out->applied_draws = session->applied_draws;
    out->composition_hits = session->composition_hits;
    out->composition_builds = session->composition_builds;
    out->composition_pixels = session->composition_pixels;
    out->gl_uploads = session->gl_uploads;
    out->gl_evictions = session->gl_evictions;
    DuckTexturePackInfo duck{};
    duck_texture_pack_get_info(session->duck_pack, &duck);
    out->dumped_textures = duck.dumps_queued;
    out->pending_dump_sources = duck.pending_sources;
    out->decoded_images = duck.decoded_images;
    out->decode_evictions = duck.decode_evictions;
    out->decoded_bytes = duck.decoded_bytes;
    out->replacement_count = duck.entries;
    if (session->beetle_pack) {
        HdTexturePackInfo info{};
        hd_texture_pack_get_info(session->beetle_pack, &info);
        out->replacement_count += info.replacements;
    }
    // Pack notes come first, then the session's own message, joined by "; " only when both are
    // present.
    std::string text = duck.notes ? duck.notes : "";
    if (!session->message.empty())
        text += (text.empty() ? "" : "; ") + session->message;
    // Earlier texts stay alive so that pointers handed out before remain valid.
    if (session->diagnostic_texts.empty() || session->diagnostic_texts.back() != text)
        session->diagnostic_texts.push_back(text);
    out->diagnostic = session->diagnostic_texts.back().c_str();
}

// Only the CRC-32-keyed pack's tracking is saved. Both outputs are cleared first, so a return of 0
// leaves a null blob; on 1 the caller owns a block obtained from malloc.
int gpu_hd_textures_residency_save(uint8_t **out_blob, size_t *out_size)
{
    if (!out_blob || !out_size)
        return 0;
    *out_blob = nullptr;
    *out_size = 0;
    Session *session = s.session;
    if (!session || !session->beetle_pack || !s.native_vram)
        return 0;
    renderer_sync("hd_residency_save");
    uint8_t *state = nullptr;
    size_t size = 0;
    if (hd_texture_pack_tracking_state_save(session->beetle_pack, &state, &size) != 1)
        return 0;
    uint8_t *blob = static_cast<uint8_t *>(std::malloc(kResidencyHeader + size));
    if (!blob) {
        std::free(state);
        return 0;
    }
    // The VRAM checksum and the pack identity tie the blob to the exact contents it describes,
    // since the tracking is meaningless for other VRAM or another pack.
    const uint32_t head[4] = {kResidencyMagic, kResidencyVersion, hd_texture_crc32_words_le(s.native_vram, kHdVramWords),
                              hd_texture_pack_identity(session->beetle_pack)};
    // Each word is stored lowest byte first whatever the host's byte order: the magic becomes 50
    // 48 44 52, which reads "PHDR".
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b)
            blob[i * 4 + b] = uint8_t(head[i] >> (8 * b));
    std::memcpy(blob + kResidencyHeader, state, size);
    std::free(state);
    *out_blob = blob;
    *out_size = kResidencyHeader + size;
    return 1;
}

// VRAM has to be restored before this call, because the stored checksum is compared with the bound
// VRAM as it is now.
int gpu_hd_textures_residency_load(const uint8_t *blob, size_t size)
{
    Session *session = s.session;
    if (!blob || size < kResidencyHeader || !session || !session->beetle_pack || !s.native_vram)
        return 0;
    renderer_sync("hd_residency_load");
    auto u32 = [&](size_t at) {
        return uint32_t(blob[at]) | uint32_t(blob[at + 1]) << 8 | uint32_t(blob[at + 2]) << 16 | uint32_t(blob[at + 3]) << 24;
    };
    // Each mismatch returns before the tracking is touched. The checksum over all of VRAM stands
    // last, so the cheap comparisons can rule a blob out first.
    if (u32(0) != kResidencyMagic || u32(4) != kResidencyVersion ||
        u32(12) != hd_texture_pack_identity(session->beetle_pack) ||
        u32(8) != hd_texture_crc32_words_le(s.native_vram, kHdVramWords))
        return 0;
    const uint8_t *state = blob + kResidencyHeader;
    const size_t state_size = size - kResidencyHeader;
    // The state is checked as a whole before loading, so a malformed one is refused while the
    // current tracking is still intact.
    if (hd_texture_pack_tracking_state_check(state, state_size) != 1)
        return 0;
    return hd_texture_pack_tracking_state_load(session->beetle_pack, state, state_size);
}

void gpu_hd_textures_set_renderer_port(const GpuHdTexturesRendererPort *port)
{
    s.port = port ? *port : GpuHdTexturesRendererPort{};
}

// Another buffer may hold other contents, so whatever was tracked for the old one is forgotten.
void gpu_hd_textures_set_vram(uint16_t *vram)
{
    s.native_vram = vram;
    if (s.session)
        full_tracking_reset(*s.session);
}

// Swaps only the pointer and keeps the tracking, which still describes the contents seen before;
// gpu_hd_textures_set_vram is the variant that starts over.
void gpu_hd_textures_bind_vram(uint16_t *vram) { s.native_vram = vram; }

void gpu_hd_textures_invalidate(int32_t x, int32_t y, int32_t w, int32_t h)
{
    Session *session = s.session;
    if (w <= 0 || h <= 0 || !session)
        return;
    if (w > kHdVramWidth || h > kHdVramHeight) {
        full_tracking_reset(*session);
        return;
    }
    // The masks wrap the start into VRAM, also for negative values: x = -1 becomes 1023. The size
    // is passed on unchanged, so a rectangle may still cross the right or bottom edge.
    hd_texture_pack_invalidate(session->beetle_pack, x & 0x3FF, y & 0x1FF, w, h);
    duck_texture_pack_invalidate(session->duck_pack, x & 0x3FF, y & 0x1FF, w, h);
}

void gpu_hd_textures_begin_upload(int32_t x, int32_t y, int32_t w, int32_t h) { gpu_hd_textures_invalidate(x, y, w, h); }

// Reads the uploaded words back from the bound VRAM, so it must be called after they have been
// written there, whereas gpu_hd_textures_begin_upload only drops what was tracked in the
// rectangle.
void gpu_hd_textures_track_upload(int32_t x, int32_t y, int32_t w, int32_t h)
{
    Session *session = s.session;
    if (h < 1 || h > kHdVramHeight || w < 1 || w > kHdVramWidth || !session || !s.native_vram)
        return;
    // An upload that covers all of VRAM leaves nothing of the earlier contents, so it is handled
    // as a reset and is not itself tracked.
    if (w == kHdVramWidth && h == kHdVramHeight) {
        full_tracking_reset(*session);
        return;
    }
    std::vector<uint16_t> words;
    if (!copy_words(x, y, w, h, words)) {
        full_tracking_reset(*session);
        return;
    }
    uint32_t crc = 0;
    try {
        // This pack is given the rectangle as a linear copy with the wrapping already undone and
        // reports its checksum; the DuckStation pack is given the whole VRAM and the coordinates.
        hd_texture_pack_track_upload(session->beetle_pack, x & 0x3FF, y & 0x1FF, w, h, words.data(), words.size(), &crc);
        duck_texture_pack_track_upload(session->duck_pack, x & 0x3FF, y & 0x1FF, w, h, s.native_vram, kHdVramWords);
        if (session->beetle_pack && hd_texture_pack_has_texture(session->beetle_pack, crc))
            remember_upload(*session, x & 0x3FF, y & 0x1FF, w, h);
    } catch (const std::exception &) {
        // An exception may leave one pack knowing of the upload and the other not; resetting both
        // brings them back in step.
        full_tracking_reset(*session);
    }
}

// Call before the words move in VRAM, and gpu_hd_textures_end_copy after. copy_pending links the
// two: it is set only when the DuckStation pack has something to carry over, and any full reset in
// between cancels it.
void gpu_hd_textures_begin_copy(int32_t src_x, int32_t src_y, int32_t dst_x, int32_t dst_y, int32_t w, int32_t h)
{
    Session *session = s.session;
    if (!session || !s.native_vram)
        return;
    session->copy_pending = false;
    if (w < 1 || w > kHdVramWidth || h < 1 || h > kHdVramHeight) {
        full_tracking_reset(*session);
        return;
    }
    try {
        // Copies are not followed for the CRC-32-keyed pack; the destination simply loses its
        // tracking. The DuckStation pack either carries tracking across or has the destination
        // invalidated too.
        hd_texture_pack_invalidate(session->beetle_pack, dst_x & 0x3FF, dst_y & 0x1FF, w, h);
        if (duck_texture_pack_begin_copy(session->duck_pack, src_x & 0x3FF, src_y & 0x1FF, dst_x & 0x3FF, dst_y & 0x1FF,
                                         w, h, s.native_vram, kHdVramWords) > 0)
            session->copy_pending = true;
        else
            duck_texture_pack_invalidate(session->duck_pack, dst_x & 0x3FF, dst_y & 0x1FF, w, h);
    } catch (const std::exception &) {
        full_tracking_reset(*session);
    }
}

void gpu_hd_textures_end_copy()
{
    Session *session = s.session;
    if (!session || !session->copy_pending)
        return;
    session->copy_pending = false;
    duck_texture_pack_end_copy(session->duck_pack, s.native_vram, kHdVramWords);
}

// Turns raw draw state into a query and returns false, with the query cleared, if it cannot be
// used. rect holds the lowest u and v, then the highest u and v, all inclusive and within 0 to
// 255.
bool gpu_hd_textures_draw_query(uint32_t texpage, int32_t clut_x, int32_t clut_y, const int32_t rect[4],
                                uint32_t texture_window, HdTextureDrawQuery &query)
{
    query = HdTextureDrawQuery{};
    if (!s.native_vram || !rect || ((texpage >> 7) & 3) == 3)
        return false;
    const int32_t u_lo = rect[0], v_lo = rect[1], u_hi = rect[2], v_hi = rect[3];
    if (u_lo < 0 || v_lo < 0 || u_hi > 255 || v_hi > 255 || u_hi < u_lo || v_hi < v_lo)
        return false;
    // Four 5-bit fields, mask x, mask y, offset x and offset y, each counting in steps of 8
    // texels.
    const uint32_t mask_x = texture_window & 0x1F, mask_y = (texture_window >> 5) & 0x1F;
    const uint32_t off_x = (texture_window >> 10) & 0x1F, off_y = (texture_window >> 15) & 0x1F;
    // A window can make the mapped set non-contiguous; only its bounds are kept.
    auto bounds = [](int32_t lo, int32_t hi, uint32_t mask, uint32_t offset, uint8_t &min, uint8_t &max) {
        uint32_t a = 255, b = 0;
        for (int32_t t = lo; t <= hi; ++t) {
            // Masked bits of the coordinate are replaced by those of the offset. With mask 4 and
            // offset 4, the 32 bit is forced on, so coordinates 0 to 63 map to 32 to 63 and the
            // bounds become 32 and 63.
            const uint32_t m = (uint32_t(t) & ~(mask * 8)) | ((offset & mask) * 8);
            a = m < a ? m : a;
            b = m > b ? m : b;
        }
        min = uint8_t(a);
        max = uint8_t(b);
    };
    bounds(u_lo, u_hi, mask_x, off_x, query.u_min, query.u_max);
    bounds(v_lo, v_hi, mask_y, off_y, query.v_min, query.v_max);
    // For texpage 0x95 the low four bits give 5, so page_x is 320; bit 4 puts page_y at 256; bits
    // 7 and 8 give mode 1.
    query.page_x = uint16_t((texpage & 0xF) * 64);
    query.page_y = (texpage & 0x10) ? 256 : 0;
    query.mode = uint8_t((texpage >> 7) & 3);
    query.clut_x = uint16_t(clut_x);
    query.clut_y = uint16_t(clut_y);
    // Borrowed, not copied: the query refers to live VRAM and is meant for use before the contents
    // change.
    query.vram = s.native_vram;
    query.vram_words = kHdVramWords;
    return true;
}

// The observing counterpart of an acquire: it offers the draw to the tap or for dumping and hands
// out no image. With a tap installed, only the tap sees the draw.
void gpu_hd_textures_observe_draw(uint32_t texpage, int32_t clut_x, int32_t clut_y, const int32_t rect[4],
                                  uint32_t texture_window, int semi)
{
    Session *session = s.session;
    if (!gpu_hd_textures_dump_enabled())
        return;
    HdTextureDrawQuery q;
    if (!gpu_hd_textures_draw_query(texpage, clut_x, clut_y, rect, texture_window, q))
        return;
    ++session->draw_queries;
    if (session->tap_installed) {
        session->tap.on_draw(q, semi, session->tap.user);
        return;
    }
    offer_dump(*session, q, semi);
}

// Replaces the session with one built on the caller's packs, which must outlive it. A null tap
// just removes the current session. The tap struct is copied, and the supplied packs have their
// tracking reset.
void gpu_hd_textures_install_for_test(const GpuHdTexturesTap *tap)
{
    destroy_session(s.session);
    s.session = nullptr;
    ++s.generation;
    if (!tap)
        return;
    Session *session = new Session;
    session->owns_packs = false;
    session->beetle_pack = tap->beetle;
    session->duck_pack = tap->duck;
    session->tap = *tap;
    session->tap_installed = true;
    s.session = session;
    full_tracking_reset(*session);
}

int gpu_hd_textures_acquire_gl_draw(uint16_t texpage, uint16_t clut_x, uint16_t clut_y, const int32_t limits[4],
                                    uint32_t texture_window, int32_t semi, GpuHdTextureImage *image)
{
    return acquire(texpage, clut_x, clut_y, limits, texture_window, semi, image, true);
}

int gpu_hd_textures_acquire_draw(uint16_t texpage, uint16_t clut_x, uint16_t clut_y, const int32_t limits[4],
                                 uint32_t texture_window, int32_t semi, GpuHdTextureImage *image)
{
    return acquire(texpage, clut_x, clut_y, limits, texture_window, semi, image, false);
}

void gpu_hd_textures_release_image(GpuHdTextureImage *image)
{
    if (!image)
        return;
    // Deleting the lease lets go of the pixels, so img.pixels must not be used after this.
    // Clearing the image makes a second release of the same struct harmless, since it then deletes
    // null.
    delete static_cast<Lease *>(image->lease);
    *image = GpuHdTextureImage{};
}

void gpu_hd_textures_note_applied()
{
    if (s.session)
        ++s.session->applied_draws;
}

void gpu_hd_textures_note_gl_cache(int32_t evicted)
{
    if (!s.session)
        return;
    if (evicted)
        ++s.session->gl_evictions;
    else
        ++s.session->gl_uploads;
}

// Rebuilds tracking from what VRAM holds now, without waiting for new uploads. Only the
// CRC-32-keyed pack is restaged; the DuckStation pack stays empty until textures are uploaded
// again.
void gpu_hd_textures_restage()
{
    Session *session = s.session;
    if (!session)
        return;
    full_tracking_reset(*session);
    if (!session->beetle_pack || !s.native_vram)
        return;
    for (const auto &r : session->recent_uploads) {
        std::vector<uint16_t> words;
        if (!copy_words(r[0], r[1], r[2], r[3], words))
            return;
        // The rectangle may have been overwritten since it was remembered, so its current contents
        // are hashed again and tracked only if the pack still has a texture for them.
        const uint32_t crc = hd_texture_crc32_words_le(words.data(), words.size());
        if (hd_texture_pack_has_texture(session->beetle_pack, crc))
            hd_texture_pack_track_upload(session->beetle_pack, r[0], r[1], r[2], r[3], words.data(), words.size(), nullptr);
    }
}

// The release store pairs with the acquire load in offer_dump. Only dump offers are held back;
// replacements and an installed tap carry on as before.
void gpu_hd_textures_suppress_dumps(int32_t on) { s.dumps_suppressed.store(on != 0, std::memory_order_release); }
