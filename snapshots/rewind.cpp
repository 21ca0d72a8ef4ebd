// rewind: the snapshot ring, the capture every few frames, the browser state and the load that
// drops newer snapshots. A load is whole or nothing: a snapshot that is rejected, or that applies but
// cannot be resumed, leaves the machine, the ring and the thumbnails as they were.
#include "snapshots/rewind.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/core/bios_backend.h"
#include "runtime/core/machine.h"
#include "snapshots/netplay.h"
#include "snapshots/savestate.h"

// ---- Snapshot ring ----

namespace {

// Lets the player step back through recent machine snapshots, each paired by its tick with a
// thumbnail. Configuring allocates both stores; after that each noted frame advances a counter and
// marks a capture as due. The browser only selects a thumbnail and leaves a load request. Captures
// and loads are both carried out by the poll, the one place that is handed the CPU state. All
// rewind state sits in one shared struct, while the ring knows only ticks and blobs and can be
// used alone.
struct RingEntry {
    uint32_t used;
    uint32_t tick;
    uint8_t *blob;
    uint64_t size;
};

} // namespace

// The count must equal the number of used entries, because the store relies on it to know whether
// a free slot exists.
struct RbeSnapRing {
    RingEntry *entries;
    uint32_t depth;
    uint32_t count;
    uint32_t cursor; // where the search for a free entry starts
};

RbeSnapRing *rbe_snap_ring_create(uint32_t depth)
{
    // A depth of 0 means 40, and larger requests are cut to 512.
    depth = depth == 0 ? 40 : std::min(depth, 512u);
    auto *r = static_cast<RbeSnapRing *>(std::calloc(1, sizeof(RbeSnapRing)));
    if (!r)
        return nullptr;
    r->entries = static_cast<RingEntry *>(std::calloc(depth, sizeof(RingEntry)));
    if (!r->entries) {
        std::free(r);
        return nullptr;
    }
    r->depth = depth;
    return r;
}

void rbe_snap_ring_clear(RbeSnapRing *r)
{
    if (!r)
        return;
    for (uint32_t i = 0; i < r->depth; ++i) {
        std::free(r->entries[i].blob);
        // Resetting the entry also nulls its blob, so clearing again or destroying the ring later
        // cannot free it twice.
        r->entries[i] = RingEntry{};
    }
    r->count = 0;
    r->cursor = 0;
}

void rbe_snap_ring_destroy(RbeSnapRing *r)
{
    if (!r)
        return;
    // The blobs must go first, as the entry array holds the only pointers to them.
    rbe_snap_ring_clear(r);
    std::free(r->entries);
    std::free(r);
}

uint32_t rbe_snap_ring_depth(const RbeSnapRing *r) { return r ? r->depth : 0; }
uint32_t rbe_snap_ring_count(const RbeSnapRing *r) { return r ? r->count : 0; }

namespace {

// Each tick occurs at most once, because a store under an existing tick replaces that entry. A
// null ring finds nothing.
RingEntry *find(const RbeSnapRing *r, uint32_t tick)
{
    for (uint32_t i = 0; r && i < r->depth; ++i) {
        if (r->entries[i].used && r->entries[i].tick == tick)
            return &r->entries[i];
    }
    return nullptr;
}

// The entry must be in use, or the count would drop below the real number.
void free_entry(RbeSnapRing *r, RingEntry &e)
{
    std::free(e.blob);
    e = RingEntry{};
    --r->count;
}

} // namespace

int rbe_snap_ring_has(const RbeSnapRing *r, uint32_t tick) { return find(r, tick) ? 1 : 0; }

// Takes ownership of the blob in every case, even when it returns 0, so the caller must not free
// it afterwards. The blob has to come from malloc.
int rbe_snap_ring_store(RbeSnapRing *r, uint32_t tick, uint8_t *blob, uint64_t size)
{
    if (!r || !blob || size == 0) {
        std::free(blob);
        return 0;
    }
    // The same tick replaces its blob in place, so count and cursor stay as they are.
    if (RingEntry *e = find(r, tick)) {
        std::free(e->blob);
        e->blob = blob;
        e->size = size;
        return 1;
    }
    uint32_t at = r->depth;
    // A count below the depth guarantees that the search finds a free entry, so at is a valid
    // index afterwards.
    if (r->count < r->depth) {
        for (uint32_t k = 0; k < r->depth; ++k) {
            const uint32_t i = (r->cursor + k) % r->depth;
            if (!r->entries[i].used) {
                at = i;
                break;
            }
        }
        ++r->count;
    } else {
        // Evict the oldest; among equal ticks the highest index.
        for (uint32_t i = 0; i < r->depth; ++i) {
            // The depth serves as the mark for no candidate yet, and it must be tested first
            // because it is not a valid index.
            if (at == r->depth || r->entries[i].tick <= r->entries[at].tick)
                at = i;
        }
        std::free(r->entries[at].blob);
    }
    r->entries[at] = RingEntry{1, tick, blob, size};
    r->cursor = (at + 1) % r->depth;
    return 1;
}

// The ring keeps ownership: the pointer is good only until that entry is replaced, evicted,
// dropped or cleared.
const uint8_t *rbe_snap_ring_peek(const RbeSnapRing *r, uint32_t tick, uint64_t *size)
{
    const RingEntry *e = find(r, tick);
    if (size)
        *size = e ? e->size : 0;
    return e ? e->blob : nullptr;
}

int rbe_snap_ring_save(RbeSnapRing *r, uint32_t tick, RbeSnapProvider p)
{
    if (!r || !p.save)
        return 0;
    uint8_t *blob = nullptr;
    uint64_t size = 0;
    // A provider may fail after allocating, so the blob is freed here; freeing null does nothing.
    if (!p.save(p.user, tick, &blob, &size) || !blob) {
        std::free(blob);
        return 0;
    }
    return rbe_snap_ring_store(r, tick, blob, size);
}

int rbe_snap_ring_load(const RbeSnapRing *r, uint32_t tick, RbeSnapConsumer c)
{
    const RingEntry *e = find(r, tick);
    if (!e || !c.load)
        return 0;
    return c.load(c.user, tick, e->blob, e->size);
}

int rbe_snap_ring_drop_tick(RbeSnapRing *r, uint32_t tick)
{
    RingEntry *e = find(r, tick);
    if (!e)
        return 0;
    free_entry(r, *e);
    return 1;
}

// The snapshot at the tick itself stays; only strictly newer ones go.
uint32_t rbe_snap_ring_drop_after(RbeSnapRing *r, uint32_t tick)
{
    uint32_t n = 0;
    for (uint32_t i = 0; r && i < r->depth; ++i) {
        if (r->entries[i].used && r->entries[i].tick > tick) {
            free_entry(r, r->entries[i]);
            ++n;
        }
    }
    return n;
}

// An empty ring gives 0, the same as a snapshot at tick 0; check the count to tell them apart.
uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing *r)
{
    bool any = false;
    uint32_t t = 0;
    for (uint32_t i = 0; r && i < r->depth; ++i) {
        if (r->entries[i].used && (!any || r->entries[i].tick < t)) {
            t = r->entries[i].tick;
            any = true;
        }
    }
    return t;
}

uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing *r)
{
    uint32_t t = 0;
    for (uint32_t i = 0; r && i < r->depth; ++i) {
        if (r->entries[i].used && r->entries[i].tick > t)
            t = r->entries[i].tick;
    }
    return t;
}

uint64_t rbe_snap_ring_bytes(const RbeSnapRing *r)
{
    uint64_t n = 0;
    for (uint32_t i = 0; r && i < r->depth; ++i)
        n += r->entries[i].used ? r->entries[i].size : 0;
    return n;
}

// ---- Rewind ----

namespace {

constexpr int kThumbW = 128, kThumbH = 96;
// 128 * 96 is 12288 pixels, so with its tick a thumbnail takes 49156 bytes.
constexpr uint32_t kThumbPixels = kThumbW * kThumbH;
constexpr uint32_t kRepeatFirstMs = 280, kRepeatMs = 70;
constexpr float kSlideMs = 180.0f;

struct Thumb {
    uint32_t tick;
    uint32_t px[kThumbPixels];
};

struct Rewind {
    int32_t enabled = -1; // -1 until resolved
    // The preferences hold what was asked for; the values in force are derived from them and the
    // environment in apply_interval_depth.
    int32_t enabled_pref = 0, interval_pref = 15, depth_pref = 50;
    bool env_enabled = false; // PSX_REWIND decided the enable flag
    uint32_t interval = 15, fmv_interval = 4, depth = 50;
    bool configured = false;
    RbeSnapRing *ring = nullptr;
    uint32_t bios = 0, entry = 0; // header values of the blobs
    bool blocked = false;
    Thumb *thumbs = nullptr; // oldest first
    int32_t count = 0;
    // Serves as the tick of new snapshots and goes back when one is loaded.
    uint32_t frame = 0;
    int64_t last_capture = -1; // -1: none yet
    bool capture_due = false;
    bool open = false;
    int32_t sel = 0;
    float slide = 0.0f;
    int32_t anim_dir = 0; // 1 opening, -1 closing, 0 still
    uint32_t anim_t0 = 0;
    bool load_pending = false;
    uint32_t load_tick = 0;
    // Button states of the previous call, needed to tell a new press from a held button.
    bool left_was = false, right_was = false, acc_was = false, can_was = false;
    int32_t rep_dir = 0;
    uint32_t rep_next = 0;
    uint32_t serial = 0; // picture changes
    int last_load = 0;
    void (*observer)(uint32_t, const CPUState *) = nullptr;
    void (*notice)(const char *, uint32_t) = nullptr;
};

Rewind rw;

int no_movie() { return 0; }
int no_movie_recent(uint32_t) { return 0; }
const RewindMovieQueries kNoMovie = {no_movie, no_movie_recent, no_movie};
RewindMovieQueries s_movie = kNoMovie; // machine wiring: kept across psx_rewind_reset

void notice(const char *text, uint32_t ms)
{
    if (rw.notice)
        rw.notice(text, ms);
}

// A tie goes to the value listed first: 6 lies 2 away from both 4 and 8 and becomes 4. The list
// must not be empty.
uint32_t snap_to(uint32_t v, std::initializer_list<uint32_t> allowed)
{
    uint32_t best = *allowed.begin();
    for (uint32_t a : allowed) {
        // The larger value always comes first in the subtraction, because an unsigned difference
        // would wrap.
        const uint32_t d = a > v ? a - v : v - a, bd = best > v ? best - v : v - best;
        if (d < bd)
            best = a;
    }
    return best;
}

// A variable that is set but empty counts as not set.
const char *env(const char *name)
{
    const char *v = std::getenv(name);
    return v && v[0] ? v : nullptr;
}

void apply_interval_depth()
{
    uint32_t iv = rw.interval_pref > 0 ? uint32_t(rw.interval_pref) : 15;
    if (const char *v = env("PSX_REWIND_INTERVAL")) {
        iv = uint32_t(std::atoi(v));
        iv = iv == 0 ? 1 : (iv > 60 ? 60 : iv);
    }
    // Rounding comes after the clamp, so an interval of 60 ends up as 15, the largest step
    // offered.
    rw.interval = snap_to(iv, {1, 4, 8, 12, 15});
    rw.fmv_interval = 4;
    if (const char *v = env("PSX_REWIND_FMV_INTERVAL")) {
        uint32_t f = uint32_t(std::atoi(v));
        // The movie interval is only clamped to 1..16, not rounded to fixed steps.
        rw.fmv_interval = f == 0 ? 1 : (f > 16 ? 16 : f);
    }
    uint32_t d = rw.depth_pref > 0 ? uint32_t(rw.depth_pref) : 50;
    if (const char *v = env("PSX_REWIND_DEPTH")) {
        d = uint32_t(std::atoi(v));
        d = d < 5 ? 4 : (d > 200 ? 200 : d);
    }
    // 120 becomes 100, and anything below 50 becomes 50.
    rw.depth = snap_to(d, {50, 100, 150, 200});
}

// Resolves the settings on first use and then just answers. PSX_REWIND wins over the preference,
// and any value not starting with 0 turns rewind on.
bool wanted()
{
    if (rw.enabled < 0) {
        if (const char *v = env("PSX_REWIND")) {
            rw.enabled = v[0] != '0';
            rw.env_enabled = true;
        } else {
            rw.enabled = rw.enabled_pref > 0;
        }
        apply_interval_depth();
    }
    return rw.enabled > 0;
}

// Nulling the pointers makes a second call harmless and makes psx_rewind_enabled report 0.
void free_all()
{
    rbe_snap_ring_destroy(rw.ring);
    rw.ring = nullptr;
    std::free(rw.thumbs);
    rw.thumbs = nullptr;
}

void changed() { ++rw.serial; }

// Also covers a browser that is still sliding open. The start time of 0 lets the next present tick
// supply its own clock value.
void close_browser()
{
    if (rw.open || rw.anim_dir == 1) {
        rw.open = false;
        rw.anim_dir = -1;
        rw.anim_t0 = 0;
        changed();
    }
}

// Decides whether a loaded state can continue: the pc must be nonzero, word aligned, none of the
// three fixed addresses, and known to the dispatcher.
bool pc_resumable(uint32_t pc)
{
    return pc != 0 && (pc & 3) == 0 && pc != 0x80000000u && pc != 0x80000080u && pc != 0xBFC00180u &&
           psx_is_dispatchable(pc);
}

void capture(CPUState *state, uint32_t hint)
{
    const uint32_t pc = savestate_pick_resume_pc(state, hint);
    if (pc == 0)
        return; // stays due: tried again at the next interrupt check
    // The resume pc goes into a copy, so the running machine keeps its own pc.
    CPUState copy = *state;
    copy.pc = pc;
    std::vector<uint8_t> out;
    std::string err;
    // A failure here leaves capture_due set, so the next poll tries again.
    if (!boot_state_save_buffer(&copy, rw.bios, rw.entry, true, out, err) || out.empty())
        return;
    // The ring releases blobs with free, so the vector's bytes have to move into a malloc block.
    auto *blob = static_cast<uint8_t *>(std::malloc(out.size()));
    if (!blob)
        return;
    std::memcpy(blob, out.data(), out.size());
    // No free is needed on failure, since the store has already released the blob.
    if (!rbe_snap_ring_store(rw.ring, rw.frame, blob, out.size()))
        return;
    int at = -1;
    for (int i = 0; i < rw.count; ++i) {
        if (rw.thumbs[i].tick == rw.frame)
            at = i;
    }
    if (at < 0) {
        // When full, the oldest thumbnail is shifted out. The ring has the same depth and evicts
        // its lowest tick, so the two keep matching.
        if (uint32_t(rw.count) >= rw.depth) {
            std::memmove(&rw.thumbs[0], &rw.thumbs[1], sizeof(Thumb) * size_t(rw.count - 1));
            --rw.count;
        }
        // Appending keeps the thumbnails sorted by tick, which the trimming in load depends on.
        at = rw.count++;
        rw.sel = at;
    }
    Thumb &t = rw.thumbs[at];
    t.tick = rw.frame;
    if (savestate_devices().thumbnail)
        savestate_devices().thumbnail(t.px, kThumbW, kThumbH);
    else
        std::fill_n(t.px, kThumbPixels, 0u);
    // Forces the top byte of each pixel to 0xFF, so an empty picture is opaque black.
    for (uint32_t &p : t.px)
        p |= 0xFF000000u;
    changed();
    rw.last_capture = rw.frame;
    rw.capture_due = false;
    if (rw.observer)
        rw.observer(rw.frame, &copy);
}

void load(CPUState *state)
{
    // Cleared before anything can fail, so a refused load is not repeated at every poll.
    rw.load_pending = false;
    close_browser();
    uint64_t size = 0;
    const uint8_t *blob = rbe_snap_ring_peek(rw.ring, rw.load_tick, &size);
    std::string err;
    std::vector<uint8_t> backup;
    const CPUState before = *state;
    // The backup must exist before the snapshot is applied; if it cannot be made, the load is
    // refused with the machine untouched.
    bool ok = blob && boot_state_save_buffer(state, rw.bios, rw.entry, true, backup, err);
    if (ok)
        ok = boot_state_load_buffer(blob, size_t(size), rw.bios, rw.entry, state, err);
    if (ok && !pc_resumable(state->pc)) {
        // Applied but not resumable: put the machine back as it was rather than leave it stranded.
        err = "resume pc is not dispatchable";
        ok = false;
        std::string rerr;
        if (!boot_state_load_buffer(backup.data(), backup.size(), rw.bios, rw.entry, state, rerr))
            std::fprintf(stderr, "velmorath: rewind could not restore the machine: %s\n", rerr.c_str());
        *state = before;
    }
    if (!ok) {
        rw.last_load = -1;
        std::fprintf(stderr, "velmorath: rewind load of frame %u refused: %s\n", rw.load_tick,
                     blob ? err.c_str() : "no such snapshot");
        return;
    }
    // Newer snapshots belong to a future the player has just left, and they go only once the load
    // has succeeded.
    rbe_snap_ring_drop_after(rw.ring, rw.load_tick);
    int keep = 0;
    // With thumbnails at 15, 30, 45 and 60, loading 30 keeps two, matching the ring, which has
    // dropped 45 and 60.
    while (keep < rw.count && rw.thumbs[keep].tick <= rw.load_tick)
        ++keep;
    rw.count = keep;
    // The inner maximum keeps the selection at 0 when no thumbnail is left.
    rw.sel = std::min(rw.sel, std::max(rw.count - 1, 0));
    changed();
    // Counting resumes from the loaded tick, so new snapshots get ticks above all those kept.
    rw.frame = rw.load_tick;
    rw.last_capture = rw.load_tick;
    rw.capture_due = false;
    rw.last_load = 1;
    savestate_resync_after_load(state);
    if (savestate_devices().frontend_on_loaded)
        savestate_devices().frontend_on_loaded();
    notice("Rewind loaded", 1200);
}

// The selection stops at either end and does not wrap; the picture serial rises only when it
// really moved.
void step(int d)
{
    if (rw.count <= 0)
        return;
    const int s = std::clamp(rw.sel + d, 0, rw.count - 1);
    if (s != rw.sel) {
        rw.sel = s;
        changed();
    }
}

} // namespace

void psx_rewind_set_enabled(int on)
{
    rw.enabled_pref = on;
    // Before the settings are resolved only the preference is stored; afterwards the change acts
    // at once, unless the environment decided.
    if (rw.enabled >= 0 && !rw.env_enabled)
        rw.enabled = on > 0;
}

void psx_rewind_set_depth(int count)
{
    rw.depth_pref = count;
    // With a ring in place, the new depth waits for the next psx_rewind_configure.
    if (rw.enabled >= 0 && !rw.ring)
        apply_interval_depth();
}

void psx_rewind_set_interval(int frames)
{
    rw.interval_pref = frames;
    if (rw.enabled >= 0) {
        // The thumbnail array was allocated for this depth, and capture uses it as the limit; a
        // larger value without a new array would let it write past the end.
        const uint32_t depth = rw.depth;
        apply_interval_depth();
        if (rw.ring)
            rw.depth = depth; // an existing ring keeps its depth until the next configuration
    }
}

int psx_rewind_configure(uint32_t bios_checksum, uint32_t entry_pc)
{
    if (!wanted())
        return 0;
    // Configuring again discards all earlier snapshots, which belong to the previous checksum and
    // entry values.
    free_all();
    apply_interval_depth();
    rw.configured = false;
    rw.bios = bios_checksum;
    rw.entry = entry_pc;
    rw.ring = rbe_snap_ring_create(rw.depth);
    rw.thumbs = static_cast<Thumb *>(std::calloc(rw.depth, sizeof(Thumb)));
    // One without the other is useless, so a single failed allocation releases both and switches
    // rewind off.
    if (!rw.ring || !rw.thumbs) {
        free_all();
        std::fprintf(stderr, "velmorath: rewind alloc failed — disabled\n");
        rw.enabled = 0;
        return 0;
    }
    rw.configured = true;
    rw.frame = 0;
    rw.last_capture = -1;
    rw.capture_due = false;
    rw.count = 0;
    rw.sel = 0;
    rw.open = false;
    rw.slide = 0.0f;
    rw.anim_dir = 0;
    rw.load_pending = false;
    changed();
    // The printed time assumes 60 frames per second: 50 snapshots 15 frames apart cover 12.5
    // seconds.
    std::printf("velmorath: rewind on (interval=%u fmv=%u depth=%u ~%.1fs) — F8 / View / L3\n", rw.interval,
                rw.fmv_interval, rw.depth, double(rw.depth) * rw.interval / 60.0);
    return 1;
}

// Drops the snapshots and browser state but keeps the settings, the notice sink and the observer,
// so psx_rewind_configure can start again.
void psx_rewind_shutdown()
{
    free_all();
    const Rewind keep = rw;
    rw = Rewind{};
    rw.enabled = keep.enabled;
    rw.enabled_pref = keep.enabled_pref;
    rw.interval_pref = keep.interval_pref;
    rw.depth_pref = keep.depth_pref;
    rw.env_enabled = keep.env_enabled;
    rw.interval = keep.interval;
    rw.fmv_interval = keep.fmv_interval;
    rw.depth = keep.depth;
    rw.last_capture = -1;
    rw.notice = keep.notice;
    rw.observer = keep.observer;
    // Keeps rising across a shutdown, so anyone comparing serials sees that the pictures changed.
    rw.serial = keep.serial + 1;
}

// Unlike a shutdown this forgets the settings and callbacks too, so the environment is read again
// on next use.
void psx_rewind_reset()
{
    free_all();
    rw = Rewind{};
}

// Blocking stops new captures and closes the browser, but snapshots already taken are kept.
void psx_rewind_set_title_blocked(int on)
{
    rw.blocked = on != 0;
    if (rw.blocked) {
        rw.capture_due = false;
        close_browser();
    }
}

int32_t psx_rewind_title_blocked() { return rw.blocked ? 1 : 0; }
int32_t psx_rewind_enabled() { return wanted() && rw.configured && rw.ring ? 1 : 0; }
// The comma runs wanted first for its side effect, so these getters never report values that are
// not resolved yet.
uint32_t psx_rewind_interval() { return wanted(), rw.interval; }
uint32_t psx_rewind_fmv_interval() { return wanted(), rw.fmv_interval; }
uint32_t psx_rewind_depth() { return wanted(), rw.depth; }

// The counter stands still while the browser is open, during netplay and while blocked, so ticks
// count only frames that were played for rewind.
void psx_rewind_note_frame()
{
    if (!psx_rewind_enabled() || rw.open || psx_netplay_active() || rw.blocked)
        return;
    ++rw.frame;
    // The first capture is due at once. After one at 30 with interval 15 the next is due at 45,
    // and it stays due until a poll completes it.
    if (rw.last_capture < 0 || int64_t(rw.frame) - rw.last_capture >= int64_t(psx_rewind_interval_now()))
        rw.capture_due = true;
}

void psx_rewind_set_movie_queries(const RewindMovieQueries *queries) { psx_port_set(s_movie, queries, kNoMovie); }

// The movie interval applies only when it is the shorter one: with an interval of 1, a movie does
// not slow captures down to every 4 frames.
uint32_t psx_rewind_interval_now()
{
    wanted();
    // A movie changes every picture, so a step back by the plain interval would skip most of a scene.
    if (rw.fmv_interval < rw.interval &&
        (s_movie.display_depth24() || s_movie.mdec_recently_active(8) || s_movie.xa_stream_active()))
        return rw.fmv_interval;
    return rw.interval;
}

void psx_rewind_poll(CPUState *state, uint32_t resume_pc)
{
    if (!state || !rw.ring)
        return;
    // A load comes before a due capture and ends the poll, so the two never happen in the same
    // call.
    if (rw.load_pending) {
        load(state);
        return;
    }
    if (rw.capture_due && !rw.open && !psx_netplay_active() && !rw.blocked)
        capture(state, resume_pc);
}

int32_t psx_rewind_snap_count() { return rw.count; }

uint64_t psx_rewind_memory_bytes()
{
    // Thumbnails count at full depth because their array is allocated whole; blobs count only as
    // far as they are held.
    return rbe_snap_ring_bytes(rw.ring) + (rw.thumbs ? uint64_t(rw.depth) * sizeof(Thumb) : 0);
}

RbeSnapRing *psx_rewind_ring() { return rw.ring; }
void psx_rewind_set_capture_observer(void (*observer)(uint32_t, const CPUState *)) { rw.observer = observer; }
void psx_rewind_set_notice_sink(void (*sink)(const char *, uint32_t)) { rw.notice = sink; }
int psx_rewind_last_load_result() { return rw.last_load; }

int32_t psx_rewind_is_open() { return rw.open ? 1 : 0; }

int psx_rewind_toggle()
{
    if (!psx_rewind_enabled()) {
        notice("Rewind is off — enable it in Settings", 1800);
        return 0;
    }
    if (psx_netplay_active()) {
        notice("Rewind off during netplay", 1500);
        return 0;
    }
    // An open browser is closed before the blocked test, so toggling can always close it.
    if (rw.open) {
        close_browser();
        return 1;
    }
    if (rw.blocked) {
        notice("Rewind is off in this mode", 1500);
        return 0;
    }
    rw.open = true;
    rw.anim_dir = 1;
    rw.anim_t0 = 0;
    // Marking every button as already held means that one pressed while opening must be released
    // before it acts.
    rw.left_was = rw.right_was = rw.acc_was = rw.can_was = true;
    rw.rep_dir = 0;
    if (rw.count > 0) {
        rw.sel = rw.count - 1;
        notice("Rewind", 1200);
    } else {
        notice("Rewind (no snaps yet)", 1200);
    }
    changed();
    return 1;
}

void psx_rewind_nav_held(int left, int right, int accept, int cancel, uint32_t now)
{
    if (!rw.open)
        return;
    // Presses are found by comparing with the previous call, so this must run before the old
    // states are overwritten below.
    const bool lp = left && !rw.left_was, rp = right && !rw.right_was;
    const bool ap = accept && !rw.acc_was, cp = cancel && !rw.can_was;
    rw.left_was = left != 0;
    rw.right_was = right != 0;
    rw.acc_was = accept != 0;
    rw.can_was = cancel != 0;
    // Cancel wins over accept, and accept over moving, when several are pressed in the same call.
    if (cp) {
        close_browser();
    } else if (ap) {
        psx_rewind_accept();
    } else if (lp || rp) {
        rw.rep_dir = lp ? -1 : 1;
        step(rw.rep_dir);
        // A press at 1000 ms steps at once, repeats from 1280 ms and then about every 70 ms while
        // held.
        rw.rep_next = now + kRepeatFirstMs;
    } else {
        // Only the direction whose press was last taken repeats; with both held, left is looked at
        // first.
        const int held = left ? -1 : (right ? 1 : 0);
        if (held == 0)
            rw.rep_dir = 0;
        else if (held == rw.rep_dir && now >= rw.rep_next) {
            step(held);
            rw.rep_next = now + kRepeatMs;
        }
    }
}

void psx_rewind_move(int s) { step(s); }

int psx_rewind_accept()
{
    if (!rw.open || rw.count <= 0)
        return 0;
    rw.load_pending = true;
    // Only the tick is noted here, as no CPU state is at hand; the next psx_rewind_poll does the
    // load.
    rw.load_tick = rw.thumbs[rw.sel].tick;
    close_browser();
    return 1;
}

int psx_rewind_cancel()
{
    if (!rw.open)
        return 0;
    close_browser();
    return 1;
}

void psx_rewind_present_tick(uint32_t now)
{
    if (rw.anim_dir == 0)
        return;
    // 0 means the animation has not started, so a clock reading of 0 is stored as 1.
    if (rw.anim_t0 == 0)
        rw.anim_t0 = now ? now : 1;
    const float t = std::min(float(now - rw.anim_t0) / kSlideMs, 1.0f);
    if (rw.anim_dir > 0) {
        // Fast at first, then slowing: after 90 of the 180 ms the slide is at 0.75 when opening
        // and 0.25 when closing.
        rw.slide = 1.0f - (1.0f - t) * (1.0f - t);
        if (rw.slide >= 0.999f) {
            rw.slide = 1.0f;
            rw.anim_dir = 0;
        }
    } else {
        rw.slide = (1.0f - t) * (1.0f - t);
        if (rw.slide <= 0.001f) {
            rw.slide = 0.0f;
            rw.anim_dir = 0;
        }
    }
}

float psx_rewind_slide() { return rw.slide; }
// Stays 1 through the closing slide, when open is already false, so the animation can finish.
int psx_rewind_needs_present() { return rw.anim_dir != 0 || rw.slide > 0.01f || rw.open ? 1 : 0; }
int32_t psx_rewind_selected() { return rw.sel; }

uint32_t psx_rewind_thumb_tick(int i) { return i >= 0 && i < rw.count ? rw.thumbs[i].tick : 0; }
// The pointer goes into the shared array, whose contents shift when a capture drops the oldest
// thumbnail.
const uint32_t *psx_rewind_thumb(int i) { return i >= 0 && i < rw.count ? rw.thumbs[i].px : nullptr; }
uint32_t psx_rewind_picture_serial() { return rw.serial; }
