// rewind: a ring of raw in-memory snapshots taken every few presented frames, each with a 128 x 96
// thumbnail, and the browser the player steps through them with. Capture and load happen at the
// interrupt checks, where the guest resumes cleanly; loading a snapshot drops the newer ones. The
// browser's picture is drawn in ui/ (rewind_panel) from the queries below. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/psx_abi.h"

// ---- Snapshot ring: blobs keyed by a tick (frame number); every call accepts a null ring ----
struct RbeSnapRing;
struct RbeSnapProvider {
    int (*save)(void *user, uint32_t tick, uint8_t **blob, uint64_t *size); // blob from malloc
    void *user;
};
struct RbeSnapConsumer {
    int (*load)(void *user, uint32_t tick, const uint8_t *blob, uint64_t size);
    void *user;
};
// depth 0 gives 40, above 512 gives 512; null when it cannot be allocated.
RbeSnapRing *rbe_snap_ring_create(uint32_t depth);
void rbe_snap_ring_destroy(RbeSnapRing *ring);
void rbe_snap_ring_clear(RbeSnapRing *ring);
uint32_t rbe_snap_ring_depth(const RbeSnapRing *ring);
uint32_t rbe_snap_ring_count(const RbeSnapRing *ring);
int rbe_snap_ring_has(const RbeSnapRing *ring, uint32_t tick);
// Takes ownership of a malloc'd blob (freed on failure); the same tick replaces, a full ring evicts
// the smallest tick.
int rbe_snap_ring_store(RbeSnapRing *ring, uint32_t tick, uint8_t *blob, uint64_t size);
const uint8_t *rbe_snap_ring_peek(const RbeSnapRing *ring, uint32_t tick, uint64_t *size);
int rbe_snap_ring_save(RbeSnapRing *ring, uint32_t tick, RbeSnapProvider provider);
int rbe_snap_ring_load(const RbeSnapRing *ring, uint32_t tick, RbeSnapConsumer consumer);
int rbe_snap_ring_drop_tick(RbeSnapRing *ring, uint32_t tick);
uint32_t rbe_snap_ring_drop_after(RbeSnapRing *ring, uint32_t tick);
uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing *ring);
uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing *ring);
// Bytes the ring's blobs hold.
uint64_t rbe_snap_ring_bytes(const RbeSnapRing *ring);

// ---- Settings and life ----
// Preferences from start-up; PSX_REWIND, PSX_REWIND_INTERVAL, PSX_REWIND_FMV_INTERVAL and
// PSX_REWIND_DEPTH override them when set. Intervals snap to 1, 4, 8, 12, 15 frames, depths to 50,
// 100, 150, 200 snapshots.
void psx_rewind_set_enabled(int on);
void psx_rewind_set_depth(int count);
void psx_rewind_set_interval(int frames);
// Creates the ring when rewind is wanted; 0 when not (or when it cannot be allocated).
int psx_rewind_configure(uint32_t bios_checksum, uint32_t entry_pc);
void psx_rewind_shutdown();
// Blocking cancels a due capture and closes the browser.
void psx_rewind_set_title_blocked(int on);
int32_t psx_rewind_title_blocked();
int32_t psx_rewind_enabled();
uint32_t psx_rewind_interval();
uint32_t psx_rewind_fmv_interval();
uint32_t psx_rewind_depth();
// Settings unresolved again, preferences back to their defaults, everything freed (tests).
void psx_rewind_reset();

// ---- Frames, capture and load ----
// What rewind asks of the devices above it to tell that a movie plays; start-up fills it
// (app/machine.cpp). Until then, and for a null slot, no movie is seen.
struct RewindMovieQueries {
    int (*display_depth24)();                     // the display shows 24-bit colour
    int (*mdec_recently_active)(uint32_t frames); // the MDEC decoded colour about that recently
    int (*xa_stream_active)();                    // the drive plays an XA stream
};
// Copies the table; null restores the inert one.
void psx_rewind_set_movie_queries(const RewindMovieQueries *queries);
// The interval in force now: the movie interval when that is shorter and a movie seems to play (a
// 24-bit display, the MDEC within the last 8 frames or an XA stream), else the interval.
uint32_t psx_rewind_interval_now();
// Once per presented frame: counts and makes a capture due every interval_now frames.
void psx_rewind_note_frame();
// At interrupt checks: a queued load, else a due capture.
void psx_rewind_poll(CPUState *state, uint32_t resume_pc);
int32_t psx_rewind_snap_count();
// Bytes held: the ring's blobs and the thumbnail records.
uint64_t psx_rewind_memory_bytes();
// The ring itself (tests).
RbeSnapRing *psx_rewind_ring();
// Called after each stored capture with the machine as it was captured (tests).
void psx_rewind_set_capture_observer(void (*observer)(uint32_t tick, const CPUState *state));
// Where the player's notices go (host_osd_push; nothing until set).
void psx_rewind_set_notice_sink(void (*sink)(const char *text, uint32_t ms));
// The last load's outcome: 1 loaded, 0 none yet, -1 refused (the machine left as it was).
int psx_rewind_last_load_result();

// ---- Browser ----
int32_t psx_rewind_is_open();
// Opens or closes the browser; 1 when it did.
int psx_rewind_toggle();
// Browser keys (held 0/1), acting on their press edges, with repeat while left or right stays held.
void psx_rewind_nav_held(int left, int right, int accept, int cancel, uint32_t now_ms);
void psx_rewind_move(int step);
// Queues the selected snapshot's load and closes; 0 when closed or empty.
int psx_rewind_accept();
int psx_rewind_cancel();
void psx_rewind_present_tick(uint32_t now_ms);
float psx_rewind_slide();
int psx_rewind_needs_present();

// ---- What the browser picture shows ----
int32_t psx_rewind_selected();
// Tick and 128 x 96 ARGB thumbnail of the index-th snapshot (oldest first); 0 / null out of range.
uint32_t psx_rewind_thumb_tick(int index);
const uint32_t *psx_rewind_thumb(int index);
// Changes whenever something the picture shows changed.
uint32_t psx_rewind_picture_serial();
