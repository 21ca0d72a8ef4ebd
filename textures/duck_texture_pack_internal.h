// duck_texture_pack_internal: the pack record shared by the pack's own files (opening, tracking,
// matching, worker). Fields under "worker" are guarded by `lock`; the rest belong to the GPU's thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "textures/duck_texture_pack.h"

constexpr uint64_t kDuckMiB = 1u << 20;
constexpr size_t kDuckMaxUploads = 8192;
constexpr size_t kDuckMaxSources = 8192;

struct DuckRect {
    int32_t x = 0, y = 0, w = 0, h = 0;
};

inline bool duck_overlaps(const DuckRect &a, const DuckRect &b)
{
    return a.w > 0 && a.h > 0 && b.w > 0 && b.h > 0 && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h &&
           b.y < a.y + a.h;
}

// What one draw sampled from a source, and with which palette (recorded by dump selection).
struct DuckObservation {
    int32_t x = 0, y = 0, w = 0, h = 0; // words and lines from the source's corner
    uint16_t palette[256] = {};
    uint64_t palette_hash = 0;
    uint16_t palette_words = 0;
    uint16_t clut_x = 0, clut_y = 0;
    uint16_t page_x = 0, page_y = 0;
    uint8_t mode = 0;
    uint8_t semi = 0;
};

struct DuckTexturePack;

// A snapshot of a VRAM rectangle, shared by the uploads and page sources that refer to it.
struct DuckSource {
    DuckRect rect;
    uint64_t hash = 0;
    std::vector<uint16_t> snapshot; // rect.w words a row
    std::vector<DuckObservation> observations;
    const DuckTexturePack *owner = nullptr;
    uint8_t kind = 0; // 0 upload, 1 whole texture page
    uint8_t sampled = 0;
    uint8_t pending = 0;
};

struct DuckUpload {
    std::shared_ptr<DuckSource> source;
    DuckRect rect; // what the upload still covers
    uint32_t splits = 0;
};

struct DuckPageSource {
    std::shared_ptr<DuckSource> source;
    uint8_t mode = 0;
    uint16_t clut_x = 0, clut_y = 0;
};

struct DuckCopyUpdate {
    DuckRect source_rect;
    DuckRect upload_rect;
    uint32_t splits = 0;
};

struct DuckEntry {
    DuckTextureKey key;
    std::string path;
    uint8_t conflict = 0;
};

struct DuckPageGroup {
    uint32_t offset_x = 0, offset_y = 0, width = 0, height = 0; // texels and lines of the page
    std::unordered_map<uint64_t, std::vector<uint32_t>> by_hash;
};

struct DuckMatchCacheEntry {
    HdTextureDrawQuery query;
    uint32_t semi = 0;
    int32_t result = 0;
    std::vector<DuckTextureMatch> parts;
};

struct DuckRectHash {
    int32_t x = 0, y = 0, w = 0, h = 0;
    uint64_t hash = 0;
    const uint16_t *vram = nullptr;
};

struct DuckImage {
    std::vector<uint8_t> rgba;
    uint32_t width = 0, height = 0;
};

struct DuckDecode {
    int32_t state = 0; // 0 queued, 1 decoding, 2 ready, 3 failed
    std::string path;
    std::shared_ptr<const DuckImage> image;
    uint64_t last_use = 0;
};

struct DuckDump {
    std::string path;
    std::shared_ptr<const DuckImage> image;
};

// Canonical names already handed to the writer (at most 8192, oldest dropped first); shared between a
// pack and the pack that replaces it on a reload of the same root, so nothing is dumped twice.
struct DuckDumpHistory {
    std::unordered_set<std::string> names;
    std::deque<std::string> order;
};

struct DuckTexturePack {
    // Opening and indexes (fixed once opened).
    std::string root;
    std::string real_root;  // root with its links resolved: every file the pack reads lies inside it
    std::string notes;
    std::string notes_view; // notes with the dump and writer errors, as get_info hands it out
    std::string replacement_dir;
    std::string dump_dir;
    std::vector<DuckEntry> entries;
    std::unordered_map<std::string, uint32_t> names;                            // canonical name -> index
    std::array<std::unordered_map<uint64_t, std::vector<uint32_t>>, 3> upload_index; // per mode: hash -> indices
    std::array<std::unordered_map<uint64_t, DuckPageGroup>, 3> page_index;      // per mode: region key -> group
    DuckTexturePackConfig config;
    uint64_t notes_recorded = 0;
    uint64_t conflicts = 0;
    uint64_t hash_cache_entries = 256;
    uint64_t snapshot_budget = 64 * kDuckMiB;
    uint64_t revision = 1;

    // Tracking.
    std::vector<DuckUpload> uploads;             // arrival order, most recent last
    std::vector<DuckPageSource> page_sources;
    std::deque<std::shared_ptr<DuckSource>> sources; // oldest first
    std::vector<DuckCopyUpdate> copy_updates;
    uint32_t copy_dst[4] = {};
    uint8_t copy_pending = 0;
    uint64_t snapshot_bytes = 0;
    uint64_t palette_records = 0;
    std::string dump_error;
    uint64_t dumps_queued = 0;
    std::shared_ptr<DuckDumpHistory> dump_history = std::make_shared<DuckDumpHistory>();
    uint32_t dump_offers = 0;
    std::chrono::steady_clock::time_point next_checkpoint = std::chrono::steady_clock::now() + std::chrono::seconds(1);

    // Matching.
    std::deque<DuckMatchCacheEntry> match_cache; // oldest first, at most 256
    std::deque<DuckRectHash> hash_cache;         // oldest first, at most hash_cache_entries
    uint8_t budget_noted = 0;

    // Worker (guarded by lock).
    mutable std::mutex lock;
    std::condition_variable wake;
    std::unordered_map<uint64_t, DuckDecode> decodes;
    std::deque<uint64_t> requests;
    std::deque<DuckDump> dumps;
    std::thread worker;
    bool worker_started = false;
    uint64_t decode_budget = 64 * kDuckMiB;
    uint64_t decoded_bytes = 0;
    uint64_t use_counter = 0;
    uint64_t decoded_images = 0;
    uint64_t decode_evictions = 0;
    uint64_t queued_dump_bytes = 0;
    bool stop = false;
    bool busy = false;
    std::string writer_error;
};

// Adds a note (kept while the notes text is at most 2047 characters; always counted).
void duck_texture_pack_note(DuckTexturePack &pack, const std::string &text);
// Hands a source's recorded draws to the writer; one without any succeeds at once.
bool duck_texture_pack_finalize_source(DuckTexturePack &pack, DuckSource &source, bool keep_observations);
void duck_texture_pack_clear_match_cache(DuckTexturePack &pack);
// Snapshots a VRAM rectangle as a new source (kind 0 upload, 1 texture page), retiring the oldest
// sources to make room; null when it cannot (the reason, if any, in dump_error).
std::shared_ptr<DuckSource> duck_texture_pack_capture_source(DuckTexturePack &pack, const DuckRect &r,
                                                             const uint16_t *vram, uint8_t kind);
// Starts the worker thread if it is not running; the caller holds pack.lock.
void duck_texture_pack_start_worker_locked(DuckTexturePack &pack);
// Asks the worker to stop after the queued dumps and joins it.
void duck_texture_pack_stop_worker(DuckTexturePack &pack);
