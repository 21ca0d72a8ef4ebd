// gpu_hd_textures_internal: the session record and the multi-part composition cache, shared by the
// session's files (gpu_hd_textures.cpp, gpu_hd_textures_compose.cpp). Private to textures/; one
// drawing thread at a time (main thread, or the render thread while it runs).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "textures/duck_texture_pack.h"
#include "textures/gpu_hd_textures.h"
#include "textures/hd_texture_pack.h"

namespace hdsession {

// One composed RGBA image covering exactly the texels a multi-part draw samples. Alpha is 0, 128 or
// 255 (transparent, semi-transparent, opaque).
struct Composition {
    std::vector<uint64_t> signature;
    std::vector<uint8_t> pixels;
    int32_t width = 0, height = 0;
    uint64_t key = 0;       // serial with bit 63 set
    uint64_t last_use = 0;
    uint64_t part_mask = 0; // bit i: part i contributed
};

struct Session {
    std::string root;
    HdTexturePack *beetle_pack = nullptr; // may be null
    DuckTexturePack *duck_pack = nullptr;
    bool owns_packs = true; // false for the packs a test installs
    bool replacements = false;
    bool dump = false;
    bool dump_error = false;
    bool copy_pending = false;
    std::vector<std::shared_ptr<Composition>> compositions;
    uint64_t composition_bytes = 0;
    uint64_t lru_tick = 0;
    std::string message;
    std::deque<std::string> diagnostic_texts;
    std::vector<std::array<uint16_t, 4>> recent_uploads;
    uint64_t draw_queries = 0, matched_draws = 0, ready_draws = 0, applied_draws = 0, composition_hits = 0,
             composition_builds = 0, composition_pixels = 0, gl_uploads = 0, gl_evictions = 0;
    uint64_t dumped_draws = 0;
    GpuHdTexturesTap tap; // test observer of draw queries
    bool tap_installed = false;
};

// 64 decoded parts in match order (empty records for parts not decoded yet); released on destruction.
struct DecodedParts {
    DuckTexturePixels parts[64];
    ~DecodedParts()
    {
        for (DuckTexturePixels &p : parts)
            duck_texture_pixels_release(&p);
    }
};

constexpr size_t kMaxCompositions = 256;
constexpr uint64_t kMaxCompositionBytes = 0x4000000;
constexpr int32_t kMaxCompositionSide = 8192;

// The cache key material of a draw's composition; fills the palette snapshot (16, 256 or 0 words).
std::vector<uint64_t> composition_signature(const Session &s, const HdTextureDrawQuery &q,
                                            const DuckTextureMatch *matches, size_t count, uint16_t palette[256]);
std::shared_ptr<Composition> find_composition(Session &s, const std::vector<uint64_t> &signature, uint64_t mask);
// The composition of the ready parts (found or built); null when refused (outside VRAM, too large) or
// when no part is ready. Allocation failures raise.
std::shared_ptr<Composition> compose(Session &s, uint64_t &serial, const HdTextureDrawQuery &q,
                                     const DuckTextureMatch *matches, const DecodedParts &decoded, size_t count,
                                     std::vector<uint64_t> signature, const uint16_t palette[256]);

} // namespace hdsession
