// texture_image: PNG and JPEG through stb_image, WebP through libwebp. stb_image has no limit of its
// own on what a crafted file makes it reserve (a chunk's stated length, a zlib stream that inflates
// past the picture), so its allocations go through a per-call arena capped by the picture's size.
#include "textures/texture_image.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <webp/decode.h>

namespace {

// What one decode on this thread may hold at once in stb_image's working memory.
struct StbArena {
    size_t limit = 0;    // bytes that may be live at once
    size_t live = 0;     // bytes live now
    bool refused = false; // a request passed the limit: the file asks for more than its picture needs
    bool failed = false;  // the system refused memory below the limit
};

thread_local StbArena *t_arena = nullptr;

// stb_image reads state a file never set (a JPEG scan may name a Huffman table the file never
// defined, and the decoder then indexes with whatever the table held): its records and tables come
// zeroed. They are small; the picture-sized buffers, which only ever hold sample values, are not
// zeroed, which would cost a pass over every decoded picture.
constexpr size_t kStbZeroedBytes = 64 * 1024;

// Each block carries its size so that frees and reallocations keep the arena's count.
struct alignas(16) StbBlock {
    size_t size;
};

bool arena_admits(size_t old_size, size_t new_size)
{
    StbArena *a = t_arena;
    if (!a)
        return true;
    const size_t base = a->live - (old_size < a->live ? old_size : a->live);
    if (new_size > a->limit || base > a->limit - new_size) {
        a->refused = true;
        return false;
    }
    return true;
}

void arena_note(size_t old_size, size_t new_size)
{
    if (StbArena *a = t_arena)
        a->live = a->live - (old_size < a->live ? old_size : a->live) + new_size;
}

void *stb_alloc(size_t n)
{
    if (!arena_admits(0, n))
        return nullptr;
    auto *b = static_cast<StbBlock *>(n <= kStbZeroedBytes ? std::calloc(1, sizeof(StbBlock) + n)
                                                           : std::malloc(sizeof(StbBlock) + n));
    if (!b) {
        if (t_arena)
            t_arena->failed = true;
        return nullptr;
    }
    b->size = n;
    arena_note(0, n);
    return b + 1;
}

void stb_free(void *p)
{
    if (!p)
        return;
    StbBlock *b = static_cast<StbBlock *>(p) - 1;
    arena_note(b->size, 0);
    std::free(b);
}

void *stb_realloc(void *p, size_t n)
{
    if (!p)
        return stb_alloc(n);
    StbBlock *b = static_cast<StbBlock *>(p) - 1;
    const size_t old = b->size;
    if (!arena_admits(old, n))
        return nullptr;
    auto *nb = static_cast<StbBlock *>(std::realloc(b, sizeof(StbBlock) + n));
    if (!nb) {
        if (t_arena)
            t_arena->failed = true;
        return nullptr;
    }
    if (n > old && n <= kStbZeroedBytes)
        std::memset(reinterpret_cast<uint8_t *>(nb + 1) + old, 0, n - old);
    nb->size = n;
    arena_note(old, n);
    return nb + 1;
}

// Installs an arena for the current thread for the lifetime of the guard.
struct ArenaScope {
    explicit ArenaScope(StbArena &a) { t_arena = &a; }
    ~ArenaScope() { t_arena = nullptr; }
    ArenaScope(const ArenaScope &) = delete;
    ArenaScope &operator=(const ArenaScope &) = delete;
};

} // namespace

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_FAILURE_STRINGS
#define STBI_MALLOC(n) stb_alloc(n)
#define STBI_REALLOC(p, n) stb_realloc(p, n)
#define STBI_FREE(p) stb_free(p)
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool fail(std::string &err, const char *text)
{
    err = text;
    return false;
}

// True when the PNG has an empty IDAT chunk before any with data. stb_image copies such a chunk
// through its not yet allocated buffer (a null pointer), so those chunks are left out for it. A chunk
// counts from its 8-byte header on: stb_image copies before it reads the chunk's CRC, so an empty
// IDAT cut off after its type is the same case.
bool png_has_leading_empty_idat(const uint8_t *d, size_t n)
{
    size_t at = 8;
    while (n - at >= 8) {
        const uint32_t len = be32(d + at);
        if (std::memcmp(d + at + 4, "IDAT", 4) == 0)
            return len == 0;
        if (n - at < 12 || len > n - at - 12)
            return false;
        at += 12 + size_t(len);
    }
    return false;
}

// The PNG without its empty IDAT chunks (they carry nothing); a chunk cut off by the end of the data
// runs to the end.
std::vector<uint8_t> png_without_empty_idat(const uint8_t *d, size_t n)
{
    std::vector<uint8_t> out(d, d + 8);
    out.reserve(n);
    size_t at = 8;
    while (n - at >= 8) {
        const uint32_t len = be32(d + at);
        const size_t avail = n - at;
        const size_t end = (avail >= 12 && len <= avail - 12) ? at + 12 + size_t(len) : n;
        if (len != 0 || std::memcmp(d + at + 4, "IDAT", 4) != 0)
            out.insert(out.end(), d + at, d + end);
        at = end;
    }
    out.insert(out.end(), d + at, d + n);
    return out;
}

// stb_image builds each Huffman table into a 257-entry array without checking that its 16 code
// counts sum to at most 256, so a crafted table writes past the array. Every place stb_image could
// take for a table definition (an 0xFF 0xC4 pair: it finds markers by scanning) is read the way
// stb_image reads it, missing bytes as 0; a file with more such places than any real JPEG carries
// (embedded thumbnails included) is refused rather than walked at length.
bool jpeg_huffman_counts_fit(const uint8_t *d, size_t n)
{
    auto byte = [&](size_t i) -> uint32_t { return i < n ? d[i] : 0; };
    size_t tables_seen = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (d[i] != 0xFF || d[i + 1] != 0xC4)
            continue;
        if (++tables_seen > 4096)
            return false;
        size_t p = i + 2;
        int64_t left = int64_t(byte(p) << 8 | byte(p + 1)) - 2;
        p += 2;
        // Past the end every count reads as 0, which cannot overflow.
        while (left > 0 && p < n) {
            const uint32_t q = byte(p++);
            if ((q >> 4) > 1 || (q & 15) > 3)
                break; // stb_image refuses such a table before building it
            uint32_t codes = 0;
            for (int k = 0; k < 16; ++k)
                codes += byte(p++);
            if (codes > 256)
                return false;
            p += codes;
            left -= 17 + int64_t(codes);
        }
    }
    return true;
}

} // namespace

bool texture_image_probe(const uint8_t *data, size_t size, uint64_t rgba_budget, TextureImageProbe &probe,
                         std::string &err)
{
    probe = TextureImageProbe{};
    err.clear();
    if (!data || size == 0)
        return fail(err, "texture image is empty");
    if (size > kTextureImageMaxEncodedBytes)
        return fail(err, "texture image exceeds 64 MiB encoded limit");
    int w = 0, h = 0, format = 0;
    if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0) {
        int comp = 0;
        if (!stbi_info_from_memory(data, int(size), &w, &h, &comp))
            return fail(err, "malformed PNG texture image header");
        format = kTextureImagePng;
    } else if (size < 2) {
        return fail(err, "texture image must be PNG, JPEG, or WebP");
    } else if (data[0] == 0xFF && data[1] == 0xD8) {
        int comp = 0;
        if (!jpeg_huffman_counts_fit(data, size) || !stbi_info_from_memory(data, int(size), &w, &h, &comp))
            return fail(err, "malformed JPEG texture image header");
        format = kTextureImageJpeg;
    } else if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) {
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK)
            return fail(err, "malformed WebP texture image header");
        if (features.has_animation)
            return fail(err, "animated WebP texture images are unsupported");
        w = features.width;
        h = features.height;
        format = kTextureImageWebp;
    } else {
        return fail(err, "texture image must be PNG, JPEG, or WebP");
    }
    if (w < 1 || h < 1 || w > kTextureImageMaxSide || h > kTextureImageMaxSide)
        return fail(err, "texture image dimensions exceed 8192 pixels per side");
    const uint64_t pixels = uint64_t(w) * uint64_t(h);
    if (pixels > kTextureImageMaxPixels || pixels * 4 > rgba_budget)
        return fail(err, "texture image exceeds decoded RGBA budget (maximum 64 MiB)");
    probe.width = w;
    probe.height = h;
    probe.format = format;
    return true;
}

bool texture_image_decode(const uint8_t *data, size_t size, uint64_t rgba_budget, DecodedTextureImage &image,
                          std::string &err)
{
    image.width = 0;
    image.height = 0;
    std::vector<uint8_t>().swap(image.rgba);
    err.clear();
    TextureImageProbe probe;
    if (!texture_image_probe(data, size, rgba_budget, probe, err))
        return false;
    const size_t bytes = size_t(probe.width) * size_t(probe.height) * 4;
    try {
        std::vector<uint8_t> pixels;
        if (probe.format == kTextureImageWebp) {
            pixels.resize(bytes);
            if (!WebPDecodeRGBAInto(data, size, pixels.data(), bytes, probe.width * 4))
                return fail(err, "malformed WebP texture image payload");
        } else {
            std::vector<uint8_t> scrubbed;
            const uint8_t *src = data;
            size_t src_size = size;
            if (probe.format == kTextureImagePng && png_has_leading_empty_idat(data, size)) {
                scrubbed = png_without_empty_idat(data, size);
                src = scrubbed.data();
                src_size = scrubbed.size();
            }
            // Room for the compressed data gathered twice over, the inflated rows at 16 bits a sample
            // with a doubling reallocation beside them, and the four-channel result.
            StbArena arena;
            arena.limit = 2 * src_size + 32 * size_t(probe.width) * size_t(probe.height) + (16u << 20);
            int w = 0, h = 0, comp = 0;
            stbi_uc *out = nullptr;
            {
                ArenaScope scope(arena);
                out = stbi_load_from_memory(src, int(src_size), &w, &h, &comp, 4);
            }
            if (!out) {
                if (arena.failed && !arena.refused)
                    return fail(err, "texture image allocation failed");
                return fail(err, "malformed PNG/JPEG texture image payload");
            }
            if (w != probe.width || h != probe.height) {
                stb_free(out);
                return fail(err, "texture dimensions changed during decode");
            }
            try {
                pixels.assign(out, out + bytes);
            } catch (...) {
                stb_free(out);
                throw;
            }
            stb_free(out);
        }
        image.width = probe.width;
        image.height = probe.height;
        image.rgba.swap(pixels);
        return true;
    } catch (const std::bad_alloc &) {
        return fail(err, "texture image allocation failed");
    }
}
