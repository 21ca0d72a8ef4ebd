// texture_image: the one reader of picture files (PNG, JPEG, WebP) into tight RGBA8 rows, for texture
// replacements, the window icon and the menu's cover art. Every call bounds what a file may make it
// read and allocate by the caller's limits and fixed caps, keeps no state but a per-thread store of
// decoder memory that threads decoding one picture after another reuse, and may run on any thread,
// several at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Largest encoded file, side and pixel count that are ever probed or decoded.
constexpr size_t kTextureImageMaxEncodedBytes = 0x4000000;
constexpr int32_t kTextureImageMaxSide = 8192;
constexpr uint64_t kTextureImageMaxPixels = 0x1000000;

enum TextureImageFormat : int32_t { kTextureImagePng = 0, kTextureImageJpeg = 1, kTextureImageWebp = 2 };
// Format sets for TextureImageLimits::formats: one bit (1 << TextureImageFormat) a format.
constexpr uint32_t kTextureImagePngOnly = 1u << kTextureImagePng;
constexpr uint32_t kTextureImagePngJpeg = kTextureImagePngOnly | 1u << kTextureImageJpeg;
constexpr uint32_t kTextureImageAnyFormat = kTextureImagePngJpeg | 1u << kTextureImageWebp;

struct TextureImageProbe {
    int32_t width = 0;
    int32_t height = 0;
    int32_t format = 0; // TextureImageFormat
};

struct DecodedTextureImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgba; // width * height pixels: R, G, B, A bytes, top row first, no padding
};

// What a caller allows a picture file, within the fixed caps above.
struct TextureImageLimits {
    uint64_t max_file_bytes = kTextureImageMaxEncodedBytes; // checked on the open file before reading
    int32_t max_side = kTextureImageMaxSide;                 // pixels a side
    uint64_t rgba_budget = kTextureImageMaxPixels * 4;       // decoded RGBA bytes
    uint32_t formats = kTextureImageAnyFormat;
    bool refuse_link = false; // the file itself may not be a symbolic link (its folders may)
    // A thread that decodes picture after picture (a pack's worker) keeps up to 16 MiB of the
    // decoder's memory for its next decode instead of faulting fresh pages in each time; a one-off
    // load gives it back.
    bool keep_decoder_memory = false;
};

// Reads only the header. True with the probe filled; false with the probe zeroed and err set to one of
// the fixed texts (empty, too large, not an image, malformed header, animated WebP, side or budget).
bool texture_image_probe(const uint8_t *data, size_t size, uint64_t rgba_budget, TextureImageProbe &probe,
                         std::string &err);

// Probes with the same limits, then decodes. True with the image filled; false with the image empty
// (no storage held) and err set. Whatever the bytes, the decoder's own working memory stays bounded.
// The calling thread keeps the decoder's memory for its next decode (keep_decoder_memory).
bool texture_image_decode(const uint8_t *data, size_t size, uint64_t rgba_budget, DecodedTextureImage &image,
                          std::string &err);

// Reads the picture file at path and decodes it within limits. The file must be a regular file no
// larger than limits.max_file_bytes, which is checked on the opened file before a byte is read.
// True with the image filled; false with the image empty and err ("<path>: <reason>").
bool texture_image_load_file(const std::string &path, const TextureImageLimits &limits, DecodedTextureImage &image,
                             std::string &err);
