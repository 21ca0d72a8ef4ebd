// texture_image: checks and decodes replacement image files (PNG, JPEG, WebP) into tight RGBA8 rows.
// Both calls bound what a file may make them allocate by the caller's RGBA budget and fixed caps, keep
// no state, and may run on any thread, several at once.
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

// Reads only the header. True with the probe filled; false with the probe zeroed and err set to one of
// the fixed texts (empty, too large, not an image, malformed header, animated WebP, side or budget).
bool texture_image_probe(const uint8_t *data, size_t size, uint64_t rgba_budget, TextureImageProbe &probe,
                         std::string &err);

// Probes with the same limits, then decodes. True with the image filled; false with the image empty
// (no storage held) and err set. Whatever the bytes, the decoder's own working memory stays bounded.
bool texture_image_decode(const uint8_t *data, size_t size, uint64_t rgba_budget, DecodedTextureImage &image,
                          std::string &err);
