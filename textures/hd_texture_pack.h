// hd_texture_pack: the CRC-32-keyed replacement pack (Beetle layout). Opens a pack directory
// ("TTTTTTTT-CCCCCCCC.png" files, or Hashes.ini beside one *-texture-replacements folder), follows
// which VRAM words still hold each texture upload, and matches draws against the pack's keys.
// The entry table is fixed once opened and may be read from any thread; tracking and matching run on
// the one thread that drives the GPU. Results: 1 found or done, 0 nothing, -1 invalid, 2 ambiguous.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "textures/hd_texture_types.h"

struct HdTexturePack;

struct HdTexturePackInfo {
    const char *root = nullptr;            // owned by the pack
    const char *replacement_dir = nullptr; // owned by the pack
    uint64_t png_files = 0;                // files with a key name, duplicates included
    uint64_t replacements = 0;             // entries that are not ambiguous
    uint64_t ambiguous = 0;                // keys with two or more files
    uint64_t hash_names = 0;               // distinct keys named by Hashes.ini
    uint64_t outside_links = 0;            // key-named links that lead outside the pack (refused)
};

struct HdTextureLookup {
    uint32_t texture_hash = 0;
    uint32_t clut_hash = 0;
    const char *path = nullptr; // owned by the pack
    const char *name = nullptr; // Hashes.ini name or empty; owned by the pack
};

struct HdTextureMatch {
    uint32_t texture_hash = 0;
    uint32_t clut_hash = 0;
    const char *path = nullptr;
    const char *name = nullptr;
    uint64_t upload_id = 0;     // the upload the draw samples
    uint16_t upload_width = 0;  // that upload's size as sent, in words and lines
    uint16_t upload_height = 0;
    uint16_t offset_x = 0;      // the draw's first sampled word inside that upload
    uint16_t offset_y = 0;
};

// One piece of an upload still present in VRAM: where it lies and where it sat in the upload as sent.
struct HdTextureFragment {
    int32_t x = 0, y = 0, w = 0, h = 0;
    int32_t src_x = 0, src_y = 0;
};

// A tracked upload as hd_texture_pack_tracked_uploads reports it (for diagnostics and tests).
struct HdTextureUploadView {
    uint64_t id = 0;
    uint32_t crc = 0;
    uint16_t width = 0, height = 0;
    HdTextureFragment bounds; // src fields unused
    std::vector<HdTextureFragment> fragments;
    std::vector<uint16_t> cells; // grid cells (32 x 32 words each) the upload is listed in
};

// Opens the pack at root (null or empty: $VELMORATH_HD_TEXTURE_ROOT). 1 with *out set; 0 with *out
// null and the reason written to err (cut to err_size; a null err or size 0 suppresses it).
int hd_texture_pack_create(const char *root, HdTexturePack **out, char *err, size_t err_size);
void hd_texture_pack_destroy(HdTexturePack *pack); // null is ignored
void hd_texture_pack_get_info(const HdTexturePack *pack, HdTexturePackInfo *info);
// -1 null pack; 0 no such key; 2 ambiguous (nothing filled); 1 found (out filled when given).
int hd_texture_pack_lookup(const HdTexturePack *pack, uint32_t texture_hash, uint32_t clut_hash,
                           HdTextureLookup *out);
// FNV-1a over the sorted keys: changes when the set of keys changes, never 0 for a pack.
uint32_t hd_texture_pack_identity(const HdTexturePack *pack);
int hd_texture_pack_has_texture(const HdTexturePack *pack, uint32_t crc);

// Tracks one upload of width x height words (row after row) placed at x, y (wrapping at the VRAM
// edges). 1 with *out_crc set; 0 (and *out_crc 0) for a null pack or words, a size outside
// 1..1024 x 1..512, or fewer than width * height words.
int hd_texture_pack_track_upload(HdTexturePack *pack, int32_t x, int32_t y, int32_t width, int32_t height,
                                 const uint16_t *words, uint64_t count, uint32_t *out_crc);
// Cuts the rectangle (wrapping) out of every tracked upload; a size outside 1..1024 x 1..512 is ignored.
void hd_texture_pack_invalidate(HdTexturePack *pack, int32_t x, int32_t y, int32_t width, int32_t height);
// Forgets every upload; upload ids keep counting.
void hd_texture_pack_reset_tracking(HdTexturePack *pack);
uint64_t hd_texture_pack_tracking_upload_count(const HdTexturePack *pack);
void hd_texture_pack_tracked_uploads(const HdTexturePack *pack, std::vector<HdTextureUploadView> &out);

// ---- Tracking state blob "HDT1" (savestates and reloads carry tracking through it) ----
// 1 with a new malloc'd buffer (the caller frees it) holding the tracking; 0 with null and 0 when an
// out pointer is null, the tracking breaks the format's limits or memory runs out. A null pack gives
// an empty tracking.
int hd_texture_pack_tracking_state_save(const HdTexturePack *pack, uint8_t **out_bytes, size_t *out_size);
// 1 when the strict reader accepts the blob; changes nothing.
int hd_texture_pack_tracking_state_check(const uint8_t *bytes, size_t size);
// 1 with the pack's tracking replaced by the blob's (a null pack only validates); 0 with the pack
// unchanged when the blob is refused.
int hd_texture_pack_tracking_state_load(HdTexturePack *pack, const uint8_t *bytes, size_t size);

// ---- Decode cache (one worker thread per pack, below normal priority, started on first need) ----
// Decoded pixels lent to a drawer; valid until hd_texture_pixels_release, also after eviction.
struct HdTexturePixels {
    const uint8_t *pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0; // width * 4
    void *holder = nullptr;
};
// 1 ready; 0 queued, decoding, just queued or the queue is full; -1 null pack, no such entry, an
// ambiguous entry, a failed decode or a zero budget. Never blocks on decoding.
int hd_texture_pack_request_decode(HdTexturePack *pack, uint32_t texture_hash, uint32_t clut_hash);
// 1 with the lease filled; 0 missing or not ready; -1 null pack or lease, failed item, no memory.
int hd_texture_pack_acquire_decoded(HdTexturePack *pack, uint32_t texture_hash, uint32_t clut_hash,
                                    HdTexturePixels *out);
void hd_texture_pixels_release(HdTexturePixels *pixels); // null is ignored
// Sets the byte budget of decoded pixels and evicts to fit; null is ignored.
void hd_texture_pack_set_decode_budget(HdTexturePack *pack, uint64_t budget);
// Items by state (queued or decoding, ready, failed) and the ready pixel bytes; for tests and diagnostics.
void hd_texture_pack_decode_stats(HdTexturePack *pack, uint64_t *pending, uint64_t *ready, uint64_t *failed,
                                  uint64_t *bytes);

// CRC-32 (reflected 0xEDB88320, pre- and post-inverted) of 16-bit words fed low byte first; 0 for null
// words or a count of 0.
uint32_t hd_texture_crc32_words_le(const uint16_t *words, uint64_t count);
// The palette's CRC-32: 16 (mode 0) or 256 (mode 1) words of row clut_y from column clut_x, wrapping
// within the row; 0 for mode 2, mode 3, null VRAM or fewer than 0x80000 words.
uint32_t hd_texture_hash_clut(const uint16_t *vram, uint64_t vram_words, int32_t clut_x, int32_t clut_y,
                              int32_t mode);
// -1 invalid query; 0 no replacement; 1 one replacement (out filled); 2 several candidates or an
// ambiguous entry. The draw matches when every word it samples lies in one live upload whose
// (CRC-32, palette CRC-32) is a key of the pack.
int hd_texture_pack_match(const HdTexturePack *pack, const HdTextureDrawQuery *query, HdTextureMatch *out);
// The same for a draw given by texpage word and texel bounds (no texture window).
int hd_texture_pack_match_draw(const HdTexturePack *pack, uint32_t texpage, int32_t clut_x, int32_t clut_y,
                               int32_t u_min, int32_t u_max, int32_t v_min, int32_t v_max, const uint16_t *vram,
                               uint64_t vram_words, HdTextureMatch *out);
