// hd_texture_pack_internal: the CRC-32-keyed pack's record, shared by its files (opening, tracking and
// matching in hd_texture_pack.cpp, the tracking state blob and the decode cache beside it). Private
// to textures/: the entry table is fixed once opened; tracking belongs to the GPU's thread; the decode
// cache is guarded by its own lock.
#pragma once

#include <array>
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

#include "textures/hd_texture_pack.h"

namespace hdpack {

constexpr int kGridColumns = 32;
constexpr int kGridCells = 512;

struct Rect {
    int32_t x = 0, y = 0, w = 0, h = 0;
};

struct Upload {
    uint64_t id = 0;
    uint32_t crc = 0;
    uint16_t width = 0, height = 0;
    Rect bounds;
    std::vector<HdTextureFragment> fragments;
    std::vector<uint16_t> cells;
};

struct EntryRecord {
    uint32_t texture_hash = 0;
    uint32_t clut_hash = 0;
    std::string path;
    std::string name;
    uint8_t ambiguous = 0;
};

struct DecodedImage {
    std::vector<uint8_t> rgba; // width * height * 4, top row first
    int32_t width = 0;
    int32_t height = 0;
};

enum : int32_t { kItemQueued = 0, kItemDecoding = 1, kItemReady = 2, kItemFailed = 3 };

struct DecodeItem {
    int32_t state = kItemQueued;
    std::string path;
    std::shared_ptr<const DecodedImage> image; // null until ready
    uint64_t size = 0;                         // the image's pixel bytes
    uint64_t last_use = 0;
};

// Decoded replacement images, least recently used evicted first. The mutex guards every field; the
// worker holds it only to take a key and to store a result, never while reading or decoding.
struct DecodeCache {
    std::mutex lock;
    std::condition_variable wake;
    std::unordered_map<uint64_t, DecodeItem> items;
    std::deque<uint64_t> queue; // keys waiting for the worker, oldest first
    std::thread worker;
    uint64_t budget = 0x4000000;
    uint64_t bytes = 0; // pixel bytes of the ready items
    uint64_t tick = 0;
    bool started = false;
    bool stop = false;
};

// Rectangle union: an empty accumulator takes the new rectangle whole.
void unite(Rect &acc, const Rect &r);
// Lists every upload in the grid and the id map again and recomputes the tracked bounds.
void upload_index_rebuild(HdTexturePack &p);
// Stops and joins the worker; queued requests are dropped.
void decode_cache_stop(DecodeCache &cache);

} // namespace hdpack

struct HdTexturePack {
    std::string root;
    std::string replacement_dir;
    std::unordered_map<uint64_t, hdpack::EntryRecord> entries;
    std::unordered_set<uint32_t> textures;
    uint32_t identity = 0;
    uint64_t png_files = 0;
    uint64_t ambiguous = 0;
    uint64_t hash_names = 0;
    uint64_t outside_links = 0;

    uint64_t next_upload_id = 1;
    std::vector<hdpack::Upload> uploads;                         // in the order they were tracked
    std::array<std::vector<uint64_t>, hdpack::kGridCells> grid; // upload ids listed per cell
    std::unordered_map<uint64_t, size_t> upload_map;             // id -> index in uploads
    hdpack::Rect tracked_bounds;                                 // union of every upload's bounds

    hdpack::DecodeCache cache;
};
