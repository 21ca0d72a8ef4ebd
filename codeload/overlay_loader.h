// overlay_loader: native shards for code the game loads into RAM at run time. Shards are shared
// objects built by the outside toolchain into the shard cache, each with a ".ranges" manifest naming
// its guest functions and the RAM ranges they were compiled from; the loader indexes the cache,
// loads shards (checking their ABI and exports), registers their functions as candidates and runs a
// candidate natively only while the live bytes of its ranges still have the CRC it was built from.
// Main thread only, except where an entry says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/core/machine.h"

struct OverlayCallbacks;

// The overlay loader and capture store as the guest machine core reaches them. Start-up registers
// it in the core's tables (runtime/core/machine.h).
struct PsxOverlayPort;
const PsxOverlayPort *overlay_machine_port();

// g_overlay_flush_pending_cycles (machine.h) is called by the bus before every hooked write to charge
// cycles pending in shard code; g_overlay_shards_loaded is nonzero while any address is a candidate
// or a lazy manifest entry (callers on a hot path ask it first).

// ---- The core's services -----------------------------------------------------------------------
// Runs a shard matching the live code at pc: nonzero = ran (state->pc holds the next address).
int32_t overlay_loader_dispatch(CPUState *state, uint32_t pc);
// 1 when the loader is active and the word-aligned address below 8 MiB is a registered entry.
int32_t overlay_loader_is_candidate(uint32_t phys);
int32_t overlay_loader_call_native(CPUState *state, uint32_t target);
uint32_t psx_overlay_resident_crc_at(uint32_t phys, uint32_t *flag);
int32_t overlay_fp_enabled();
void overlay_regs_snap(OverlayRegsSnapshot *out, const CPUState *state);
void overlay_fp_log(uint32_t pc, const OverlayRegsSnapshot *before, const CPUState *state, int32_t ran_native);
int32_t overlay_loader_shadow_native_thread_switch_bail();
void overlay_loader_shadow_escape_fixup(uint32_t escape_epoch, uint32_t exc_setjmp_epoch);
void overlay_loader_shadow_scheduler_escape_fixup();
// Guest write into a watched code page: cached lookups are revalidated.
void overlay_loader_note_code_write();
// Guest write: a running native function whose ranges it overlaps is blacklisted for good.
void overlay_loader_active_write_check(uint32_t addr, uint32_t size);
// After RAM was replaced wholesale: every candidate is validated against RAM again before it runs.
void overlay_loader_resync_validation_after_restore();

// ---- Start-up --------------------------------------------------------------------------------
// Indexes the shard cache under cache_root/game_id (both tiers), preloads BIOS-resident shards,
// starts the image warm thread and reads the PSX_NATIVE_* and PSX_OVERLAY_* switches. Texts longer
// than 511 (root) or 63 (game id) bytes are cut. Calling it again starts from a clean loader.
void overlay_loader_init(const char *cache_root, const char *game_id, uint32_t guest_config_hash);
// The slots of OverlayCallbacks that belong to the layers above (GTE, widescreen, PGXP, mods, the
// debug server): each non-null slot of services is used, the loader's own and the core's slots
// never. Start-up sets it before overlay_loader_init; null restores the inert answers.
void overlay_loader_set_services(const OverlayCallbacks *services);
// The table handed to every shard, filled again.
const OverlayCallbacks *overlay_loader_callbacks();
// Back to the state before overlay_loader_init (tests; shards stay mapped).
void overlay_loader_reset();
// "linux-x64": the platform tag of the cache layout.
const char *overlay_loader_arch_abi();
// The tier folder "<root>/<game>/<tier>/linux-x64/cg18_<codegen>_gc<config>_f0" into out; false
// when it does not fit.
bool overlay_loader_tier_dir(const char *tier, char *out, size_t out_size);

// ---- Shard cache and manifests -----------------------------------------------------------------
// One F record of a ranges manifest.
struct ManifestRecord {
    uint32_t entry;          // guest address with its segment bits
    uint32_t crc;            // range CRC at compile time
    int32_t present;
    uint32_t start[16];
    uint32_t length[16];
    int32_t nranges;
};
// Parses a ranges manifest. Returns a malloc'd array (the caller frees it) and the count, or null
// when the manifest is invalid or unreadable (the reason goes to the last message). The optional
// outputs are zeroed first; segment starts as 0x80000000. Provenance: 0 none, 1 hosted-v1,
// 2 orphan-v1, -1 malformed or repeated.
ManifestRecord *parse_manifest(const char *path, int32_t *count, uint64_t *pair_id, int32_t *has_pair_id,
                               int32_t *provenance, uint32_t *segment);
int32_t man_structurally_valid(const ManifestRecord *record);
// 1 when every branch's delay slot lies inside the ranges and is no branch itself.
int32_t ranges_delay_slots_hashed(const uint32_t *starts, const uint32_t *lengths, int32_t count);
// Checks a shard file name (21 or 30 characters, ".dll") and returns its region base and CRC.
int32_t psx_overlay_cache_name_parse(const char *name, uint32_t *region_base, uint32_t *region_crc);
int32_t parse_hex8(const char *text, uint32_t *value);
int32_t cache_path_is_bios_resident(const char *path);
int32_t overlay_loader_has_cached_crc(uint32_t region_base, uint32_t region_crc);
// Rescans the cache for new shards (not while loading is frozen).
void overlay_loader_rescan();
void overlay_loader_check_cache();
int32_t overlay_loader_cache_index_count();

// ---- Loading -----------------------------------------------------------------------------------
// Loads one shard: > 0 candidates registered, 0 refused (reason in the last message), -1 an
// identical duplicate of a loaded pair. A given module (from overlay_loader_prepare_published) is
// consumed: freed on every refusal.
int32_t load_one_dll(const char *path, void *module);
// Loads the cache's best DLL for the function at the 29-bit address phys in segment whose manifest
// ranges match live RAM; 1 when one was loaded.
int32_t try_load_region(uint32_t segment, uint32_t phys);
// Bumps the lazy-load generation so known misses are looked up again.
void overlay_loader_clear_lazy_miss();

// Published shards: the background compiler's new files. Prepare may run on another thread; commit
// runs on the main thread; a prepared shard not committed must be discarded.
struct PreparedShard;
// 1 when path lies inside the canonical cache root, reached without symbolic links, and ends in an
// exact shard file name; canonical receives the path as the system resolves it (768 bytes).
int32_t published_path_valid(const char *path, char *canonical);
PreparedShard *overlay_loader_prepare_published(const char *path);
int32_t overlay_loader_commit_published(PreparedShard *prepared);
void overlay_loader_discard_prepared(PreparedShard *prepared);
// The absolute path without ".", ".." or repeated separators, refused (0) when a component on the
// way is a symbolic link or the result does not fit.
int32_t overlay_path_canonicalize(const char *path, char *out, size_t capacity);
// The path an open descriptor refers to.
int32_t overlay_path_canonicalize_handle(int fd, char *out, size_t capacity);

// ---- Switches and block list -------------------------------------------------------------------
void overlay_loader_set_native_exec(int32_t on);
int32_t overlay_loader_get_native_exec();
// The new length, the old one when present, -1 when 64 entries exist.
int32_t overlay_loader_native_block_add(uint32_t address);
void overlay_loader_native_block_clear();
int32_t overlay_loader_native_block_list(uint32_t *out, int32_t capacity);
uint64_t overlay_loader_native_block_hits();
// The call-site probe: arming it for pc (kept as a physical address) clears its results; each later
// dispatch of that address counts and records the chosen candidate's entry (0 none), its index (-1
// none, -2 candidates but none valid; -2 before the first dispatch), its number of ranges (-1 none),
// whether its range CRC matched live RAM (1 yes, 0 candidates but none matched, -1 none), the
// outcome (-1 not reached, 0 interpreted, 1 native, 2 shadow run, 3 held back by a switch, the block
// list or the rank limit, 4 touches devices) and the candidates registered at that entry. Outputs may be null.
void overlay_loader_cps_probe_set(uint32_t pc);
void overlay_loader_cps_probe_get(uint32_t *pc, uint64_t *count, uint32_t *chosen, int32_t *ci, int32_t *nranges,
                                  int32_t *matched, int32_t *outcome, int32_t *cands_in_range);
void overlay_loader_set_irq_suppress(int32_t on, uint32_t rate_limit);
void overlay_loader_get_irq_suppress(int32_t *on, uint32_t *rate_limit, uint64_t *suppressed);
int32_t overlay_loader_set_diff_mode(int32_t on);
// The layers above the loader that a shadow run's native leg needs (the GTE's side-effect sandbox);
// any member may be null. Start-up sets it; null clears it.
struct OverlayShadowHooks {
    int (*gte_replay_begin)();
    void (*gte_replay_end)();
    void (*gte_speculative_end)();
};
void overlay_loader_set_shadow_hooks(const OverlayShadowHooks *hooks);
// Shadow runs: whether one is in progress; calls, divergences and the first divergence's entry.
int32_t psx_overlay_shadow_diff_active();
void overlay_loader_get_shadow_summary(uint64_t *calls, uint64_t *divergences, uint32_t *first_addr);
size_t overlay_loader_dump_shadow(char *buf, size_t size);
size_t overlay_loader_dump_shadow_detail(char *buf, size_t size);

// ---- Diagnostics -------------------------------------------------------------------------------
// Fingerprint log (PSX_OVERLAY_FP_LOG): register CRC over r1..r31, HI and LO; records of calls.
uint32_t overlay_regs_crc(const OverlayRegsSnapshot *snap);
// The last (at most 65,536) fingerprint records, oldest first, as JSON into out; their number.
int32_t overlay_loader_fp_json(std::string &out);
// The same text written to path (never through a symbolic link): the number of records, or -1 when
// the file cannot be written. The debug server writes it into its output folder instead.
int32_t overlay_loader_write_fp_file(const char *path);
// Every output may be null. The region bases are those lazy loads worked out.
void overlay_loader_get_status(int32_t *active, int32_t *valid, int32_t *region_bases, char *cache_root,
                               size_t cache_root_size, char *game_id, size_t game_id_size, uint32_t *bases,
                               int32_t bases_capacity, int32_t *copied, uint32_t *last_crc, int32_t *lazy_tried);
// The hottest native entry since the last take (only with PSX_RUNTIME_PERF_DIAG); zeroes every count.
int32_t overlay_loader_take_hot_native(uint32_t *entry, uint64_t *count);
void overlay_loader_get_reload_debug(int32_t *valid, int32_t *selfmod, int32_t *candidates, int32_t *dlls,
                                     uint32_t *last_crc, int32_t *rehashes, int32_t *rehash_miss, uint32_t *last_crc2);
uint64_t overlay_loader_gen_fastpath();
uint64_t overlay_loader_segment_alias_interp();
uint64_t overlay_loader_segment_native();
void overlay_loader_bad_entry_stats(uint32_t *owner, uint32_t *pc, uint64_t *count);
// Interrupt check points from shard code: skipped in a call unit, suppressed, nothing pending, status
// register closed, no delivery needed; and entered.
void overlay_loader_get_ci_skip_diag(uint64_t *unit, uint64_t *supp, uint64_t *none, uint64_t *sr, uint64_t *deliv,
                                     uint64_t *enter);
// JSON dumps into buf (cut to size, always terminated when size > 0). Records are added only while
// room for a whole one is left; each returns the length of the text it formatted, which exceeds
// size when even the fixed parts were cut.
size_t overlay_loader_dump_native_ring(char *buf, size_t size);
size_t overlay_loader_dump_candidates(char *buf, size_t size);
size_t overlay_loader_dump_candidates_at(uint32_t address, char *buf, size_t size);
size_t overlay_loader_dump_lazy_at(uint32_t address, char *buf, size_t size);
// Interpreter calls into native code count as one unit whose interrupt checks are skipped
// (PSX_OVERLAY_UNIT_DEFER set, not "0"/"n"; read by overlay_loader_init; off by default).
int32_t overlay_unit_defer_enabled();
// The loader's last logged message (it logs nothing else).
const char *overlay_loader_last_msg();
void overlay_loader_get_counters(int32_t *dlls, int32_t *invalidations, int32_t *no_manifest, uint64_t *native,
                                 uint64_t *interp, uint64_t *stale, uint32_t *last_write_pc,
                                 uint32_t *last_write_addr, uint32_t *last_write_size, int32_t *dlls_again,
                                 int32_t *revalidations);
void overlay_loader_get_load_timing(uint64_t *total_us, uint64_t *max_us, uint64_t *last_us);
int32_t overlay_loader_registered_count();
int32_t overlay_loader_candidate_count();
int32_t overlay_loader_range_link_count();
int32_t overlay_loader_range_index_overflow();
int32_t overlay_loader_lazy_manifest_count();
int32_t overlay_loader_lazy_manifest_overflow();
uint64_t overlay_loader_candidate_overflow();
uint64_t overlay_loader_pair_aliases();
int32_t overlay_loader_loaded_count();
// The image warm thread's shards loaded ahead of their first call, and those it still has to load.
void overlay_loader_image_warm_counts(int32_t *loaded, int32_t *pending);
// While set, lazy loads, rescans and published commits do nothing; returns the flag.
int32_t overlay_loader_set_load_freeze(int32_t on);
int32_t overlay_loader_load_frozen();

// ---- Code provider -----------------------------------------------------------------------------
// The code provider that compiles captured overlay code in the background; any member may be null.
struct CodeProviderOps {
    const char *name;
    int (*configured)(); // a compile command is configured
    int (*request)();    // start a compile run now; 1 when one started
    int (*busy)();       // a run is running or not yet drained
    void (*poll)();      // the main thread's per-frame step
};
// The active code provider (never null).
const CodeProviderOps *code_provider_active();
