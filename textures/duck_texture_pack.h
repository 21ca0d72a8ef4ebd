// duck_texture_pack: one opened DuckStation-format texture pack: the "replacements" tree indexed by
// name, "config.yaml" (a flat YAML subset with an Aliases block), snapshots of the game's VRAM uploads
// ("sources") followed through writes and copies, matching of draws against upload and texture-page
// keys, and one worker thread per pack ("duck-texture") that decodes images into a bounded cache and
// writes dumped textures as PNG files. Opening, tracking and matching run on the GPU's thread; the
// worker's queues, cache and errors are guarded by the pack's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "textures/duck_texture.h"
#include "textures/hd_texture_types.h"

struct DuckTexturePack;

struct DuckTexturePackConfig {
    uint16_t max_vram_write_splits = 0;
    uint16_t max_vram_write_coalesce_width = 0;
    uint16_t max_vram_write_coalesce_height = 0;
    uint16_t dump_texture_width_threshold = 16;
    uint16_t dump_texture_height_threshold = 16;
    uint16_t dump_vram_write_width_threshold = 128;
    uint16_t dump_vram_write_height_threshold = 128;
    uint8_t dump_texture_pages = 0;
    uint8_t dump_full_texture_pages = 0;
    uint8_t dump_texture_force_alpha_channel = 0;
    uint8_t dump_vram_write_force_alpha_channel = 1;
    uint8_t dump_c16_textures = 0;
    uint8_t reduce_palette_range = 1;
    uint8_t convert_copies_to_writes = 0;
    uint8_t replacement_scale_linear_filter = 0;
};

struct DuckTexturePackInfo {
    const char *root = nullptr;  // owned by the pack
    const char *notes = nullptr; // owned by the pack; valid until the next call
    uint64_t entries = 0;
    uint64_t notes_recorded = 0;
    uint64_t conflicts = 0;
    uint64_t dumps_queued = 0;
    uint64_t pending_sources = 0;
    uint64_t pending_palette_records = 0;
    uint64_t snapshot_bytes = 0;
    uint64_t decoded_images = 0;
    uint64_t decode_evictions = 0;
    uint64_t decoded_bytes = 0;
};

// Decoded RGBA8 pixels lent to a borrower; they stay valid until duck_texture_pixels_release.
struct DuckTexturePixels {
    const uint8_t *pixels = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0; // width * 4
    std::shared_ptr<const void> lease;
};

// An RGBA8 picture handed to the dump writer.
struct DuckTextureImage {
    std::vector<uint8_t> rgba; // width * height * 4 bytes, top row first
    uint32_t width = 0;
    uint32_t height = 0;
};

// A tracked upload as duck_texture_pack_tracked_uploads reports it (for diagnostics and tests).
struct DuckTextureUploadView {
    int32_t x = 0, y = 0, w = 0, h = 0;                             // what the upload still covers
    int32_t source_x = 0, source_y = 0, source_w = 0, source_h = 0; // its snapshot's rectangle
    uint64_t source_hash = 0;
    uint32_t splits = 0;
    bool sampled = false;
};

// Opens the pack at root (a pack folder, or its "replacements" folder). 1 with *out set (notes may
// describe skipped files and options); 0 with *out null and the reason written to err.
int duck_texture_pack_create(const char *root, DuckTexturePack **out, char *err, size_t err_size);
// Finishes every queued dump, stops the worker and frees the pack; null is ignored.
void duck_texture_pack_destroy(DuckTexturePack *pack);
void duck_texture_pack_get_info(DuckTexturePack *pack, DuckTexturePackInfo *info);
void duck_texture_pack_get_config(const DuckTexturePack *pack, DuckTexturePackConfig *config);
int duck_texture_pack_linear_filter(const DuckTexturePack *pack);
uint64_t duck_texture_pack_revision(const DuckTexturePack *pack);
// Cache limits config.yaml set: hash cache entries, upload snapshot and decoded image budgets in bytes.
void duck_texture_pack_cache_limits(const DuckTexturePack *pack, uint64_t *hash_cache_entries,
                                    uint64_t *snapshot_budget, uint64_t *decode_budget);
// Entry table access by entry id (index + 1): 1 with the key and path, 0 for an id out of range.
int duck_texture_pack_entry(const DuckTexturePack *pack, uint64_t entry_id, DuckTextureKey *key,
                            const char **path, int *conflicting);

// VRAM tracking. VRAM is 1024 x 512 words; fewer than 0x80000 words or null counts as none.
int duck_texture_pack_track_upload(DuckTexturePack *pack, int32_t x, int32_t y, int32_t w, int32_t h,
                                   const uint16_t *vram, uint64_t vram_words);
void duck_texture_pack_invalidate(DuckTexturePack *pack, int32_t x, int32_t y, int32_t w, int32_t h);
int duck_texture_pack_begin_copy(DuckTexturePack *pack, int32_t src_x, int32_t src_y, int32_t dst_x,
                                 int32_t dst_y, int32_t w, int32_t h, const uint16_t *vram, uint64_t vram_words);
int duck_texture_pack_end_copy(DuckTexturePack *pack, const uint16_t *vram, uint64_t vram_words);
void duck_texture_pack_reset_tracking(DuckTexturePack *pack);
// Carries the old pack's tracking into a freshly opened one. 1 on success or the same pack.
int duck_texture_pack_copy_tracking(DuckTexturePack *to, DuckTexturePack *from);
void duck_texture_pack_tracked_uploads(const DuckTexturePack *pack, std::vector<DuckTextureUploadView> &out);
// The most recent reason why tracking or dumping gave up on something (empty when none).
std::string duck_texture_pack_dump_error(const DuckTexturePack *pack);

// Matching. -1 invalid arguments, a budget exceeded or too many parts; 0 nothing; 1 parts sorted into
// out (texture pages first, then larger regions, lower entry ids, then visible v and u); 2 a matched
// entry is conflicting (no parts).
int duck_texture_pack_match_parts(DuckTexturePack *pack, const HdTextureDrawQuery *query, int semi_transparent,
                                  DuckTextureMatch *out, size_t capacity, size_t *count);
// The one part whose visible rectangle holds the whole draw: 1; none 0; several 2.
int duck_texture_pack_match(DuckTexturePack *pack, const HdTextureDrawQuery *query, DuckTextureMatch *out);
int duck_texture_pack_match_draw(DuckTexturePack *pack, const HdTextureDrawQuery *query, int semi_transparent,
                                 DuckTextureMatch *out);
// The draw's VRAM rectangle (x, y, w, h in words and lines); false when the query describes none.
bool duck_texture_query_rect(const HdTextureDrawQuery &query, int32_t rect[4]);

// Decoding on the worker: 1 ready, 0 queued or decoding (or no room yet), -1 unknown or conflicting
// entry, failed decode or a zero budget.
int duck_texture_pack_request_decode(DuckTexturePack *pack, uint64_t entry_id);
int duck_texture_pack_acquire_decoded(DuckTexturePack *pack, uint64_t entry_id, DuckTexturePixels *out);
void duck_texture_pixels_release(DuckTexturePixels *pixels);
void duck_texture_pack_set_decode_budget(DuckTexturePack *pack, uint64_t bytes);

// Hands a picture to the writer under the canonical name of key (dumps/<name>.png). Waits while 8
// dumps or 32 MiB are queued. 1 queued; -1 with the reason in err (invalid key or image, writer failed).
int duck_texture_pack_queue_dump(DuckTexturePack *pack, const DuckTextureKey &key, DuckTextureImage image,
                                 std::string &err);
// Hands every source's recorded draws to the writer, drops them and waits until every queued dump is
// written. 1, or -1 with the writer's (or the hand-over's) error in the buffer.
int duck_texture_pack_flush_dumps(DuckTexturePack *pack, char *err, size_t err_size);

// Dump selection. Records which rectangle of which tracked source a textured draw sampled, with which
// palette; the textures are cut and written when a source retires, at checkpoints (every 256th offer
// once a second has passed) and on flushes, each canonical name once. 1 the draw added or widened a
// record; 0 nothing new; -1 with the reason in err (a null pack or query: -1 without one).
int duck_texture_pack_dump_draw(DuckTexturePack *pack, const HdTextureDrawQuery *query, int semi_transparent,
                                char *err, size_t err_size);
// Hands every pending source's records to the writer and keeps them. 1, or -1 with the reason.
int duck_texture_pack_checkpoint_dumps(DuckTexturePack *pack, char *err, size_t err_size);
// Flushes, starts a new empty dump history and clears both dump error texts.
void duck_texture_pack_reset_dump(DuckTexturePack *pack);
