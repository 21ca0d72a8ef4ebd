// gpu_hd_textures: the HD texture session, the one way the rest of the system uses texture
// replacement. At most one session, opened for one pack directory with two switches (replacements,
// dump); it owns the CRC-32-keyed pack and the DuckStation-format pack of that directory, receives the
// GPU core's notes of every VRAM write, fill, upload and copy, hands replacement images to the OpenGL
// renderer and offers textured draws for dumping. Control operations run on the main thread; hooks on
// the main thread, or on the render thread while it runs (never both at once).
#pragma once

#include <cstddef>
#include <cstdint>

#include "textures/hd_texture_types.h"

struct HdTexturePack;
struct DuckTexturePack;

// ---- Session control (main thread) ----
// Opens (or reopens) the session for a pack directory. 1 when installed, or for an empty directory
// with both switches off when the session was removed; 0 with the reason in err (cut to err_size; a
// null err or size 0 suppresses it), the previous session staying installed.
int gpu_hd_textures_configure(const char *directory, int replacements, int dump, char *err, size_t err_size);
// configure again with the current root and switches; 0 with a message without a session.
int gpu_hd_textures_reload(char *err, size_t err_size);
void gpu_hd_textures_shutdown();
void gpu_hd_textures_set_dump_enabled(int on);
void gpu_hd_textures_reset_tracking();
int gpu_hd_textures_replacements_enabled();

struct HdTexturesDiag {
    const char *root;       // the empty text without a session
    int32_t active, replacements, dump, format; // format 1 CRC-32-keyed pack, 2 DuckStation-format only
    uint64_t draw_queries, matched_draws, ready_draws, applied_draws;
    uint64_t dumped_textures, replacement_count;
    const char *diagnostic; // stays valid while the session lives
    uint64_t pending_dump_sources;
    uint64_t composition_hits, composition_builds, composition_pixels;
    uint64_t gl_uploads, gl_evictions;
    uint64_t decoded_images, decode_evictions, decoded_bytes;
};
void gpu_hd_textures_get_diag(HdTexturesDiag *out); // null is ignored

// Savestate companion ".hdres" ("PHDR"): the CRC-32-keyed pack's tracking with the VRAM CRC-32 and the
// pack identity it belongs to. save: 1 with a malloc'd blob (the caller frees it), else 0 and zeroed
// outputs. load: 1 when accepted (tracking replaced), else 0 with nothing changed.
int gpu_hd_textures_residency_save(uint8_t **out_blob, size_t *out_size);
int gpu_hd_textures_residency_load(const uint8_t *blob, size_t size);

// What the session needs of the renderer, filled by machine assembly (every slot may stay null).
struct GpuHdTexturesRendererPort {
    void (*set_hd_texture_mode)(int32_t on);
    void (*clear_hd_texture_cache)();
    // Non-zero with the size when the renderer holds the image of this key and generation.
    int32_t (*hd_texture_cached)(uint64_t key, uint64_t generation, uint32_t *width, uint32_t *height);
    // Waits until the render thread is idle (reason for its diagnostics).
    void (*render_thread_sync)(const char *reason);
};
void gpu_hd_textures_set_renderer_port(const GpuHdTexturesRendererPort *port); // null: inert

// ---- Hooks of the GPU core and the renderer ----
// Binds the VRAM and, with a session, resets all tracking (the GPU starts).
void gpu_hd_textures_set_vram(uint16_t *vram);
// Binds only (the renderer swapped its VRAM buffer).
void gpu_hd_textures_bind_vram(uint16_t *vram);
// A session with replacements or dump on.
bool gpu_hd_textures_active();
// Dumping on and not stopped by an error.
bool gpu_hd_textures_dump_enabled();
void gpu_hd_textures_invalidate(int32_t x, int32_t y, int32_t w, int32_t h);
void gpu_hd_textures_begin_upload(int32_t x, int32_t y, int32_t w, int32_t h);
void gpu_hd_textures_track_upload(int32_t x, int32_t y, int32_t w, int32_t h);
void gpu_hd_textures_begin_copy(int32_t src_x, int32_t src_y, int32_t dst_x, int32_t dst_y, int32_t w, int32_t h);
void gpu_hd_textures_end_copy();
// rect = {u_min, v_min, u_max, v_max}, inclusive, 0..255.
void gpu_hd_textures_observe_draw(uint32_t texpage, int32_t clut_x, int32_t clut_y, const int32_t rect[4],
                                  uint32_t texture_window, int semi);

// The query of a textured draw: texture page and mode from the texpage word, the texel bounds mapped
// through the texture window (GP0 E2h layout). False (no query) without bound VRAM, for colour mode 3,
// null or reversed bounds, or bounds outside 0..255.
bool gpu_hd_textures_draw_query(uint32_t texpage, int32_t clut_x, int32_t clut_y, const int32_t rect[4],
                                uint32_t texture_window, HdTextureDrawQuery &query);

// Packs that receive the VRAM notes, and an observer that receives each draw's query, installed by
// tests in place of a session (the packs stay the test's); null uninstalls. Installing resets both
// packs' tracking.
struct GpuHdTexturesTap {
    HdTexturePack *beetle = nullptr;
    DuckTexturePack *duck = nullptr;
    void (*on_draw)(const HdTextureDrawQuery &query, int semi, void *user) = nullptr;
    void *user = nullptr;
};
void gpu_hd_textures_install_for_test(const GpuHdTexturesTap *tap);

// ---- The OpenGL renderer's side ----
// A decoded replacement image lent to one draw.
struct GpuHdTextureImage {
    const uint8_t *pixels; // RGBA8 rows; null when the renderer already holds this key and source
    uint32_t width, height;
    uint32_t pitch;        // bytes per row
    uint64_t key;          // with source: which image this is
    uintptr_t source;      // the session generation: a new session never reuses an older image
    int32_t source_x, source_y; // origin of the replaced region in the texture page
    uint32_t source_w, source_h; // its native extent
    // 0 none; 1 CRC-32-keyed pack; 2 DuckStation part; 3 the same, semi-transparent variant;
    // 4 multi-part composition (alpha 0, 128 or 255)
    int32_t mode;
    void *lease;
};
// Non-zero with the image filled (release it) when a replacement for this draw is ready; also offers
// the draw for dumping.
int gpu_hd_textures_acquire_gl_draw(uint16_t texpage, uint16_t clut_x, uint16_t clut_y, const int32_t limits[4],
                                    uint32_t texture_window, int32_t semi, GpuHdTextureImage *image);
// Releases the lease and zeroes the record; null and empty records are fine.
void gpu_hd_textures_release_image(GpuHdTextureImage *image);
// The same without asking the renderer whether it holds the image already.
int gpu_hd_textures_acquire_draw(uint16_t texpage, uint16_t clut_x, uint16_t clut_y, const int32_t limits[4],
                                 uint32_t texture_window, int32_t semi, GpuHdTextureImage *image);
void gpu_hd_textures_note_applied();
// 1 counts an eviction, 0 an upload of the renderer's replacement texture cache.
void gpu_hd_textures_note_gl_cache(int32_t evicted);
// Rebuilds upload tracking from the restored CPU VRAM.
void gpu_hd_textures_restage();
// While set, no draw is offered for dumping (frame-generation replay).
void gpu_hd_textures_suppress_dumps(int32_t on);
