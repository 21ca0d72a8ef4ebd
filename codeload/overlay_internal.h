// overlay_internal: the native overlay loader's tables, shared by its files (cache scan, shard
// images, loading, dispatch). Private to codeload. Fixed static tables with stated capacities: an
// overflow is counted and logged and the code concerned stays interpreted. Main thread only, except
// the warm slots (atomics) and the canonical cache root (read-only once start-up finished).
#pragma once

#include <atomic>
#include <vector>
#include <cstdint>
#include <string>

#include "codeload/overlay_abi.h"
#include "codeload/overlay_loader.h"

namespace ovl {

constexpr int kPathCap = 768;
constexpr int kMaxRanges = 16;
constexpr int kCacheIdxCap = 4096;
constexpr int kLazyCap = 65536;
constexpr int kLazyLinkCap = 524288;
constexpr int kBuckets = 65536;
constexpr int kPages = 2048;          // 4 KiB pages of the first 8 MiB
constexpr int kCandCap = 32768;
constexpr int kIdxSlots = 65536;
constexpr int kRangeLinkCap = 262144;
constexpr int kRangeCacheSize = 16384;
constexpr int kMaxLoaded = 4096;
constexpr int kOwnerCap = 4096;
constexpr int kPairCap = 4096;
constexpr int kNativeBlockCap = 64;
constexpr int kActiveCap = 64;
constexpr uint32_t kAbi = PSX_OVERLAY_ABI;
constexpr const char *kArch = "linux-x64";

using ShardFn = void (*)(CPUState *);
using FlushFn = void (*)();

inline uint32_t bucket_of(uint32_t entry) { return (entry * 31153u) & 0xFFFFu; }
inline bool word_aligned_low(uint32_t phys) { return (phys & 3u) == 0 && phys < 0x800000u; }

struct CacheIndexEntry {
    uint32_t region_base;
    uint32_t region_crc;
    uint32_t segment;        // directory segment
    uint64_t mtime;          // nanoseconds since the epoch, as the listing reported it
    int32_t manifest_funcs;
    int32_t registered_links;
    uint8_t tier_rank;
    uint8_t manifest_accepted;
    uint8_t load_failed;
    int32_t bios_resident;
    int32_t suppressed;
    int32_t loaded_seen;     // loaded-list size when already_loaded was worked out; -1 initially
    int32_t already_loaded;
    char path[kPathCap];
};

struct LazyManifestEntry {
    int32_t cache_entry;
    ManifestRecord rec;
    int32_t validated_gen;
    uint8_t match_state;     // 255 not compared, 0 match, 1 mismatch
    int32_t next_bucket;
    int32_t next_bundle;
};

struct NativeCandidate {
    uint32_t entry;          // 29-bit
    uint32_t segment;
    ShardFn fn;
    uint32_t start[kMaxRanges];
    uint32_t length[kMaxRanges];
    int32_t nranges;
    uint32_t crc;
    int32_t validated_gen;
    int32_t state;           // 0 valid, 1 stale, 2 blacklisted
    int32_t owner;
    uint8_t tier_rank;
    int32_t next;
    uint32_t diff_passes;
    int32_t device_touch;
    uint32_t rank_order;
};

struct NativeRingEntry {
    uint32_t pc;
    uint32_t crc;
    uint32_t frame;
    uint64_t seq;
    int32_t returned;
};

struct HotSlot {
    uint32_t entry;
    uint64_t count;
};

struct FpRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t addr;
    uint32_t in, out;
    int32_t native;
    uint32_t in_regs[34];
    uint32_t out_regs[34];
};

// One shadow divergence (the first difference of one comparison).
struct ShadowDiv {
    uint64_t seq;
    uint32_t addr;
    int32_t kind, index;
    uint64_t cycles_native, cycles_interp;
    uint32_t trace_ops, replay_ops;
    int32_t trace_kind;
    uint32_t trace_pc, trace_addr, trace_expected, trace_actual;
    int32_t reg;
    uint32_t reg_native, reg_interp;
    int32_t hi, lo;
};

// What a shadow run saves at its start and puts back at its end or escape.
struct ShadowSaved {
    int32_t suppress_irq, native_exec, mmio_watch, phase, call_bail;
    uint32_t debug_func, irq_callcount;
    uint64_t irq_suppressed;
};

struct LoadedPair {
    uint64_t pair_id;
    ManifestRecord *records;
    int32_t count;
    int32_t tier_rank;
    int32_t provenance;
};

struct IdxSlot {
    uint32_t key;            // 29-bit entry; 0 = empty
    int32_t first;
};

struct Link {
    int32_t item;
    int32_t next;
};

struct RangeCacheEntry {
    uint32_t key;
    uint32_t generation;
    int32_t result;
};

struct LazyMiss {
    uint32_t pc;
    uint32_t code_gen;
    uint32_t watched_gen;
    uint32_t loader_gen;
};

struct WarmSlot {
    std::atomic<int32_t> state; // 0 idle, 1 claimed by the warm thread, 2 loaded, 3 taken, -1 failed
    std::atomic<void *> module;
};

// Everything the loader keeps; zero-initialised, reset by overlay_loader_init and overlay_loader_reset.
struct Loader {
    // start-up
    char cache_dir[512];
    char game_id[64];
    uint32_t config_hash;
    char cache_root_canon[kPathCap];
    int32_t cache_root_canon_ok;
    int32_t active;
    OverlayCallbacks callbacks;
    OverlayCallbacks services;   // slots of the layers above, from overlay_loader_set_services

    // cache index and lazy manifest entries (scan)
    CacheIndexEntry cache_idx[kCacheIdxCap];
    int32_t cache_idx_count;
    LazyManifestEntry lazy_man[kLazyCap];
    int32_t lazy_man_n;
    int32_t lazy_man_overflow;
    int32_t lazy_entry_head[kBuckets];
    int32_t lazy_entry_tail[kBuckets];
    int32_t lazy_bundle_head[kCacheIdxCap];
    Link lazy_range_links[kLazyLinkCap];
    int32_t lazy_range_link_n;
    int32_t lazy_page_head[kPages];
    int32_t lazy_page_tail[kPages];
    uint32_t exact_entry_bitmap[65536];

    // candidates
    NativeCandidate cand[kCandCap];
    int32_t cand_n;
    IdxSlot idx[kIdxSlots];
    Link range_links[kRangeLinkCap];
    int32_t range_link_n;
    int32_t range_page_head[kPages];
    int32_t range_page_tail[kPages];
    int32_t range_index_overflow;
    uint32_t range_candidate_generation;
    RangeCacheEntry range_pc_cache[kRangeCacheSize];

    // DLLs
    FlushFn dll_flush[kOwnerCap];
    void *dll_handle[kOwnerCap];
    char loaded_paths[kMaxLoaded][kPathCap];
    int32_t nloaded_paths;
    int32_t owner_path[kOwnerCap]; // a DLL owner's index in loaded_paths
    LoadedPair loaded_pairs[kPairCap];
    int32_t loaded_pair_n;
    WarmSlot image_warm[kCacheIdxCap];
    int64_t warm_deadline_ms;    // steady-clock time at which the warm thread may load
    int32_t capacity_warm_dropped;

    // generations and the dispatcher's caches
    LazyMiss lazy_miss_cache[16384];
    uint32_t lazy_loader_gen;
    uint32_t lazy_watched_code_gen;
    int32_t nchecked;

    // native block list and switches read at start-up
    uint32_t native_block[kNativeBlockCap];
    int32_t native_block_n;
    uint64_t native_block_hits;
    uint32_t native_rank_limit;  // 0xFFFFFFFF = off
    uint32_t native_rank_next;
    uint64_t native_rank_blocked;
    int32_t native_exec;
    int32_t native_hot_enabled;
    int32_t suppress_irq;
    uint32_t irq_ratelimit;
    uint32_t irq_callcount;
    uint64_t irq_suppressed;
    uint32_t irq_budget_cycles;
    int64_t irq_last_check_cycle; // -1 = none yet
    int32_t irq_suppress_cdrom_only;
    int32_t irq_defer_cdrom;
    int32_t irq_post_dispatch_pump;
    int32_t unit_defer;           // interpreter calls into native code form one unit (PSX_OVERLAY_UNIT_DEFER)
    int32_t diff_mode;
    uint32_t diff_addr;

    // native calls in progress
    uint32_t native_inprogress;
    int32_t active_stack[kActiveCap];
    int32_t active_depth;
    int32_t native_bad_entry;
    uint32_t bad_entry_owner;
    uint32_t bad_entry_pc;
    uint64_t bad_entry_count;

    // diagnostics (counters of the loader's decisions)
    char last_msg[1024];      // the last logged message (wider than one path, so none is cut)
    char manifest_reason[320]; // why the last manifest was refused, without its path
    int32_t ndlls;
    int32_t invalidations;
    int32_t no_manifest;
    uint64_t disp_native;
    uint64_t disp_interp;
    uint64_t stale_blocked;
    int32_t revalidations;
    int32_t valid_count;
    int32_t selfmod;
    int32_t rehashes;
    int32_t rehash_miss;
    uint64_t gen_fastpath;
    uint64_t pair_aliases;
    uint64_t cand_overflow;
    uint64_t segment_native;
    uint64_t segment_alias_interp;
    uint64_t native_calls_total;
    uint64_t would_run_native;
    uint32_t last_crc;
    int32_t last_file_found;
    uint64_t load_total_us;
    uint64_t load_max_us;
    uint64_t load_last_us;
    uint32_t last_write_pc, last_write_addr, last_write_size;
    int32_t load_freeze;
    // interrupt check points from shard code
    uint64_t ci_skip_unit, ci_skip_supp, ci_skip_none, ci_skip_sr, ci_skip_deliv, ci_enter;
    // native call ring, hot-entry table, fingerprint ring (allocated on the first record)
    NativeRingEntry nring[16384];
    uint64_t nring_pos;
    HotSlot native_hot[256];
    std::vector<FpRecord> fp;
    uint64_t fp_seq;
    // shadow diff runs
    int32_t in_shadow;
    int32_t shadow_in_leg;     // the native leg of shadow_cand is running
    int32_t shadow_cand;
    uint64_t shadow_epoch;
    int32_t shadow_scheduler_bail;
    ShadowSaved shadow_saved;
    uint64_t shadow_calls, shadow_divs, shadow_skipped_dev, diffgate_interp;
    uint32_t shadow_escapes, shadow_escapes_native;
    std::vector<ShadowDiv> sdiv;
    int32_t detail_captured;
    uint32_t detail_addr;
    uint32_t detail_native[34], detail_interp[34];
    // lazy loads: the region bases worked out so far
    uint32_t checked[256];
    // the call-site probe: one physical pc whose dispatches record what the loader decided
    int32_t cps_armed;
    uint32_t cps_pc;
    uint64_t cps_count;
    uint32_t cps_chosen;
    int32_t cps_ci, cps_nranges, cps_matched, cps_outcome, cps_cands;
};

// What the dispatcher did at the probed call site (overlay_loader_cps_probe_get's outcome).
enum CpsOutcome : int32_t {
    kCpsNone = -1,       // not reached since the probe was armed
    kCpsInterp = 0,      // no valid candidate: the interpreter runs it
    kCpsNative = 1,      // the chosen shard ran
    kCpsShadow = 2,      // a shadow comparison run
    kCpsRefused = 3,     // a valid candidate held back (native execution off, block list, rank limit)
    kCpsDeviceTouch = 4, // a valid candidate that touches devices, left to the interpreter
};

extern Loader g;

// ---- log (the last-message buffer) ----
void loader_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- cache (overlay_cache.cpp) ----
uint32_t dir_segment_of(const char *path);
// The range CRC of a record's or candidate's ranges over live RAM; false when a range is unusable.
bool live_range_crc(const uint32_t *starts, const uint32_t *lengths, int32_t count, uint32_t *crc);
uint32_t ranges_pagegen_sum(const uint32_t *starts, const uint32_t *lengths, int32_t count);
// Index of the cache entry with this path (case-insensitive, '/' equal to '\'), or -1.
int32_t cache_find_path(const char *path);
bool paths_equal_loose(const char *a, const char *b);
void scan_cache_dir();
void reset_lazy_indexes();

// ---- images (overlay_image.cpp) ----
// Opens a shard image that the runtime placed in its cache: the path must lie inside the cache root
// with no symbolic link on the way, owned by this user and writable by no one else; the bytes read
// and checked are the bytes loaded (a sealed in-memory copy). Null with a reason in err otherwise.
void *image_open(const char *path, char *err, size_t err_size);
// The same rules below another root (the BIOS module cache): root must exist and canonicalize.
void *image_open_under(const char *root, const char *path, char *err, size_t err_size);
void image_close(void *module);
void *image_symbol(void *module, const char *name);
// Calls fn for each exported (defined, global) symbol name of the loaded image, in symbol-table
// order; false when the image has no dynamic symbol table.
bool image_for_each_export(void *module, void (*fn)(void *user, const char *name, void *address), void *user);
// Reads a small file that lies inside the cache root under the same rules (manifests, tag files).
bool cache_file_read(const char *path, size_t max_bytes, std::string &bytes, char *err, size_t err_size);
// The canonical cache root, worked out once; false when it cannot be formed.
bool cache_root_canonical();

// ---- loading (overlay_loader.cpp) ----
void warm_cancel(int32_t entry);
bool path_in_loaded_list(const char *path);
// Loads of a cache entry's DLL that no later call needs to repeat: 1 when the path is loaded.
int32_t cache_entry_loaded(int32_t entry);
// Bumps one of the loader's own generations (never 0; a wrap clears the lazy miss cache).
void bump_lazy_gen(uint32_t &gen);
// Runs the validity test of a candidate (exact path counts revalidations); true when it may run.
bool candidate_valid(int32_t ci, bool exact);

// ---- shadow diff run (overlay_shadow.cpp) ----
// A shadow run of candidate ci is due at this dispatch (diff mode on).
bool shadow_due(int32_t ci);
// Runs the function at pc in the interpreter for real and the candidate on a CPU copy, compares them.
int32_t shadow_run(CPUState *ctx, int32_t ci, uint32_t pc);

// ---- diagnostics (overlay_diag.cpp) ----
// Records a native call in the ring; returns its slot for the returned flag.
NativeRingEntry *nring_record(uint32_t pc, uint32_t crc);
void hot_count(uint32_t entry);
// The region base a lazy load at phys works out (dispatch).
uint32_t region_base_of(uint32_t phys);

} // namespace ovl
