// duck_texture: names and hashes of the DuckStation-format replacement pack. A name carries the
// XXH3-64 (seed 0) of the hashed VRAM texels and of the palette, the hashed rectangle's size, the
// replaced region inside it, the colour mode, the semi-transparency variant and the palette range.
// Pure functions: no state, any thread, never throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct DuckTextureKey {
    uint64_t hash = 0;         // XXH3-64 of the source texels
    uint64_t palette_hash = 0; // XXH3-64 of the palette words (P4, P8); 0 for C16
    uint16_t width = 0;        // hashed VRAM rectangle in words, 1..1024
    uint16_t height = 0;       // and in lines, 1..512
    uint16_t offset_x = 0;     // texel column of the replaced region inside that rectangle
    uint16_t offset_y = 0;
    uint16_t region_width = 0; // replaced region in texels and lines, non-zero
    uint16_t region_height = 0;
    uint8_t kind = 0;          // 0 "texupload", 1 "texpage"
    uint8_t mode = 0;          // 0 P4, 1 P8, 2 C16
    uint8_t semi_transparent = 0;
    uint8_t palette_min = 0;
    uint8_t palette_max = 0;
};

bool operator==(const DuckTextureKey &a, const DuckTextureKey &b);

// One replacement part covering some of a draw's texels.
struct DuckTextureMatch {
    DuckTextureKey key;
    uint64_t entry_id = 0;      // entry index + 1
    const char *path = nullptr; // owned by the pack entry
    int32_t region_u = 0;       // region origin relative to the draw's texture page, in texels
    int32_t region_v = 0;
    uint16_t region_width = 0;
    uint16_t region_height = 0;
    int32_t visible_u = 0;      // first page-relative texel of the region that the draw can sample
    int32_t visible_v = 0;
    uint16_t visible_width = 0;
    uint16_t visible_height = 0;
};

// Texels per VRAM word of a mode: 4, 2, 1.
inline int32_t duck_texture_texels_per_word(int32_t mode) { return mode == 0 ? 4 : mode == 1 ? 2 : 1; }

// 1 and the key filled for a valid replacement name (a file name, extension optional), else 0 with
// the key unchanged.
int duck_texture_parse_name(const char *name, DuckTextureKey *key);
// 1 when the key is valid and its canonical name (no extension) fits in size bytes with its NUL.
int duck_texture_format_name(const DuckTextureKey *key, char *buffer, size_t size);
// The canonical name, or empty for an invalid key.
std::string duck_texture_stem(const DuckTextureKey &key);
bool duck_texture_valid_key(const DuckTextureKey &key);
// ".png", ".jpg", ".jpeg" or ".webp", letters in any case.
bool duck_texture_image_extension(const std::string &path);
// Decimal u16 token (leading zeros allowed, nothing else); false for anything else.
bool duck_texture_number_u16(const std::string &text, uint16_t &value);
bool duck_texture_number_u32(const std::string &text, uint32_t &value);

// XXH3-64 of words taken low byte first; 0 for more than 0x80000 words or null words with a count.
uint64_t duck_texture_hash_words_le(const uint16_t *words, uint64_t count);
// XXH3-64 of a w x h rectangle of 1024-word VRAM rows read as one stream; 0 for null VRAM, fewer than
// 0x80000 words, an empty rectangle or one past the right or bottom edge (values taken as 16-bit).
uint64_t duck_texture_hash_rect(const uint16_t *vram, uint64_t vram_words, int32_t x, int32_t y, int32_t w,
                                int32_t h);
// The palette hash a P4 or P8 key with this range must carry for a CLUT at (clut_x, clut_y); false
// when the range cannot match there.
bool duck_texture_palette_hash(const uint16_t *vram, int32_t mode, int32_t clut_x, int32_t clut_y,
                               int32_t palette_min, int32_t palette_max, uint64_t &hash);
