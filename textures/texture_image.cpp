// texture_image: PNG and JPEG through stb_image, WebP through libwebp. stb_image has no limit of its
// own on what a crafted file makes it reserve (a chunk's stated length, a zlib stream that inflates
// past the picture), so its allocations go through a per-call arena capped by the picture's size.
// The arena draws on a per-thread store of the blocks earlier decodes gave back, so a worker that
// decodes picture after picture reuses warm memory instead of faulting fresh pages in each time (a
// 512 x 512 JPEG faulted in 672 fresh pages a decode); one-off loads give the store back.
#include "textures/texture_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
// zeroed, fresh or reused. They are small; the picture-sized buffers, which only ever hold sample
// values, are not zeroed, which would cost a pass over every decoded picture.
constexpr size_t kStbZeroedBytes = 64 * 1024;

// Each block carries its requested size (the arena's count) and the size it was made with (what it
// can hold when it is reused).
struct alignas(16) StbBlock {
    size_t size;
    size_t capacity;
};

// Blocks given back, kept for the next requests on the same thread; freed with the thread.
constexpr size_t kKeptBytes = size_t(16) << 20;
constexpr int kKeptBlocks = 16;

struct KeptBlocks {
    StbBlock *blocks[kKeptBlocks] = {};
    int count = 0;
    size_t bytes = 0;
    ~KeptBlocks()
    {
        for (int i = 0; i < count; ++i)
            std::free(blocks[i]);
    }
};

thread_local KeptBlocks t_kept;

// The smallest kept block that holds n bytes without wasting more than it holds; null for none.
StbBlock *take_kept(size_t n)
{
    KeptBlocks &k = t_kept;
    int best = -1;
    for (int i = 0; i < k.count; ++i) {
        const size_t cap = k.blocks[i]->capacity;
        if (cap >= n && cap / 2 <= n && (best < 0 || cap < k.blocks[best]->capacity))
            best = i;
    }
    if (best < 0)
        return nullptr;
    StbBlock *b = k.blocks[best];
    for (int i = best; i + 1 < k.count; ++i)
        k.blocks[i] = k.blocks[i + 1];
    --k.count;
    k.bytes -= b->capacity;
    return b;
}

// Keeps a block for the next requests; the longest-kept make room, so the store follows what this
// thread decodes now (a PNG's blocks do not fit a JPEG's requests).
void give_back(StbBlock *b)
{
    KeptBlocks &k = t_kept;
    if (b->capacity > kKeptBytes) {
        std::free(b);
        return;
    }
    while (k.count == kKeptBlocks || k.bytes + b->capacity > kKeptBytes) {
        StbBlock *oldest = k.blocks[0];
        k.bytes -= oldest->capacity;
        std::free(oldest);
        for (int i = 0; i + 1 < k.count; ++i)
            k.blocks[i] = k.blocks[i + 1];
        --k.count;
    }
    k.blocks[k.count++] = b;
    k.bytes += b->capacity;
}

void release_kept()
{
    KeptBlocks &k = t_kept;
    for (int i = 0; i < k.count; ++i)
        std::free(k.blocks[i]);
    k.count = 0;
    k.bytes = 0;
}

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
    StbBlock *b = take_kept(n);
    if (b && n <= kStbZeroedBytes)
        std::memset(b + 1, 0, n);
    if (!b) {
        b = static_cast<StbBlock *>(n <= kStbZeroedBytes ? std::calloc(1, sizeof(StbBlock) + n)
                                                         : std::malloc(sizeof(StbBlock) + n));
        if (!b) {
            if (t_arena)
                t_arena->failed = true;
            return nullptr;
        }
        b->capacity = n;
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
    give_back(b);
}

void *stb_realloc(void *p, size_t n)
{
    if (!p)
        return stb_alloc(n);
    StbBlock *b = static_cast<StbBlock *>(p) - 1;
    const size_t old = b->size;
    if (!arena_admits(old, n))
        return nullptr;
    if (b->capacity < n) {
        auto *nb = static_cast<StbBlock *>(std::realloc(b, sizeof(StbBlock) + n));
        if (!nb) {
            if (t_arena)
                t_arena->failed = true;
            return nullptr;
        }
        b = nb;
        b->capacity = n;
    }
    if (n > old && n <= kStbZeroedBytes)
        std::memset(reinterpret_cast<uint8_t *>(b + 1) + old, 0, n - old);
    b->size = n;
    arena_note(old, n);
    return b + 1;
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

// Why a picture is refused. Texture callers get the fixed texts; file callers a text that names
// their own limits.
enum class Refusal {
    kNone,
    kEmpty,
    kTooLarge,
    kKind,
    kPngHeader,
    kJpegHeader,
    kWebpHeader,
    kAnimated,
    kSide,
    kBudget,
    kPngJpegPayload,
    kWebpPayload,
    kNoMemory,
    kChanged,
};

const char *texture_text(Refusal r)
{
    switch (r) {
    case Refusal::kNone: return "";
    case Refusal::kEmpty: return "texture image is empty";
    case Refusal::kTooLarge: return "texture image exceeds 64 MiB encoded limit";
    case Refusal::kKind: return "texture image must be PNG, JPEG, or WebP";
    case Refusal::kPngHeader: return "malformed PNG texture image header";
    case Refusal::kJpegHeader: return "malformed JPEG texture image header";
    case Refusal::kWebpHeader: return "malformed WebP texture image header";
    case Refusal::kAnimated: return "animated WebP texture images are unsupported";
    case Refusal::kSide: return "texture image dimensions exceed 8192 pixels per side";
    case Refusal::kBudget: return "texture image exceeds decoded RGBA budget (maximum 64 MiB)";
    case Refusal::kPngJpegPayload: return "malformed PNG/JPEG texture image payload";
    case Refusal::kWebpPayload: return "malformed WebP texture image payload";
    case Refusal::kNoMemory: return "texture image allocation failed";
    case Refusal::kChanged: return "texture dimensions changed during decode";
    }
    return "";
}

std::string file_text(Refusal r, const TextureImageLimits &lim)
{
    switch (r) {
    case Refusal::kEmpty: return "the file is empty";
    case Refusal::kTooLarge: return "larger than " + std::to_string(lim.max_file_bytes) + " bytes";
    case Refusal::kKind:
        return lim.formats == kTextureImagePngOnly   ? "not a PNG picture"
               : lim.formats == kTextureImagePngJpeg ? "not a PNG or JPEG picture"
                                                     : "not a PNG, JPEG or WebP picture";
    case Refusal::kPngHeader: return "malformed PNG header";
    case Refusal::kJpegHeader: return "malformed JPEG header";
    case Refusal::kWebpHeader: return "malformed WebP header";
    case Refusal::kAnimated: return "animated WebP pictures are not supported";
    case Refusal::kSide: return "wider or taller than " + std::to_string(lim.max_side) + " pixels";
    case Refusal::kBudget:
        return "needs more than " + std::to_string(lim.rgba_budget) + " bytes of decoded pixels";
    case Refusal::kPngJpegPayload: return "malformed PNG or JPEG picture data";
    case Refusal::kWebpPayload: return "malformed WebP picture data";
    case Refusal::kNoMemory: return "not enough memory to decode it";
    case Refusal::kChanged: return "its size changed while it was decoded";
    case Refusal::kNone: break;
    }
    return "";
}

// The header's size and format, checked against the fixed caps and the caller's limits.
Refusal probe_bytes(const uint8_t *data, size_t size, const TextureImageLimits &lim, TextureImageProbe &probe)
{
    probe = TextureImageProbe{};
    if (!data || size == 0)
        return Refusal::kEmpty;
    if (size > kTextureImageMaxEncodedBytes || size > lim.max_file_bytes)
        return Refusal::kTooLarge;
    int w = 0, h = 0, format = 0;
    if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0) {
        format = kTextureImagePng;
    } else if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
        format = kTextureImageJpeg;
    } else if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) {
        format = kTextureImageWebp;
    } else {
        return Refusal::kKind;
    }
    if (!(lim.formats & (1u << format)))
        return Refusal::kKind;
    int comp = 0;
    if (format == kTextureImagePng && !stbi_info_from_memory(data, int(size), &w, &h, &comp))
        return Refusal::kPngHeader;
    if (format == kTextureImageJpeg &&
        (!jpeg_huffman_counts_fit(data, size) || !stbi_info_from_memory(data, int(size), &w, &h, &comp)))
        return Refusal::kJpegHeader;
    if (format == kTextureImageWebp) {
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK)
            return Refusal::kWebpHeader;
        if (features.has_animation)
            return Refusal::kAnimated;
        w = features.width;
        h = features.height;
    }
    const int32_t side = lim.max_side < kTextureImageMaxSide ? lim.max_side : kTextureImageMaxSide;
    if (w < 1 || h < 1 || w > side || h > side)
        return Refusal::kSide;
    const uint64_t pixels = uint64_t(w) * uint64_t(h);
    if (pixels > kTextureImageMaxPixels || pixels * 4 > lim.rgba_budget)
        return Refusal::kBudget;
    probe.width = w;
    probe.height = h;
    probe.format = format;
    return Refusal::kNone;
}

// stb_image's PNG or JPEG decode within its arena, its result copied into pixels (bytes long).
Refusal decode_stb(const uint8_t *data, size_t size, const TextureImageProbe &probe, size_t bytes,
                   std::vector<uint8_t> &pixels)
{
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
    if (!out)
        return arena.failed && !arena.refused ? Refusal::kNoMemory : Refusal::kPngJpegPayload;
    if (w != probe.width || h != probe.height) {
        stb_free(out);
        return Refusal::kChanged;
    }
    try {
        pixels.assign(out, out + bytes);
    } catch (...) {
        stb_free(out);
        throw;
    }
    stb_free(out);
    return Refusal::kNone;
}

// Probes within lim, then decodes into image (left empty on a refusal).
Refusal decode_within(const uint8_t *data, size_t size, const TextureImageLimits &lim, DecodedTextureImage &image)
{
    image.width = 0;
    image.height = 0;
    std::vector<uint8_t>().swap(image.rgba);
    TextureImageProbe probe;
    const Refusal probed = probe_bytes(data, size, lim, probe);
    if (probed != Refusal::kNone)
        return probed;
    const size_t bytes = size_t(probe.width) * size_t(probe.height) * 4;
    try {
        std::vector<uint8_t> pixels;
        if (probe.format == kTextureImageWebp) {
            pixels.resize(bytes);
            if (!WebPDecodeRGBAInto(data, size, pixels.data(), bytes, probe.width * 4))
                return Refusal::kWebpPayload;
        } else if (const Refusal r = decode_stb(data, size, probe, bytes, pixels); r != Refusal::kNone) {
            return r;
        }
        image.width = probe.width;
        image.height = probe.height;
        image.rgba.swap(pixels);
        return Refusal::kNone;
    } catch (const std::bad_alloc &) {
        return Refusal::kNoMemory;
    }
}

// decode_within, then the thread's kept decoder memory given back unless the caller keeps it.
Refusal decode_bytes(const uint8_t *data, size_t size, const TextureImageLimits &lim, DecodedTextureImage &image)
{
    const Refusal r = decode_within(data, size, lim, image);
    if (!lim.keep_decoder_memory)
        release_kept();
    return r;
}

TextureImageLimits texture_limits(uint64_t rgba_budget)
{
    TextureImageLimits lim;
    lim.rgba_budget = rgba_budget;
    lim.keep_decoder_memory = true;
    return lim;
}

// The whole regular file at path, its size checked on the open file before anything is read.
bool read_bounded(const std::string &path, const TextureImageLimits &lim, std::vector<uint8_t> &bytes,
                  std::string &err)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (lim.refuse_link ? O_NOFOLLOW : 0));
    if (fd < 0) {
        err = path + ": " + (errno == ELOOP && lim.refuse_link ? "is a symbolic link" : std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = path + ": not a regular file";
        ::close(fd);
        return false;
    }
    const uint64_t cap = lim.max_file_bytes < kTextureImageMaxEncodedBytes ? lim.max_file_bytes
                                                                           : kTextureImageMaxEncodedBytes;
    if (uint64_t(st.st_size) > cap) {
        err = path + ": " + file_text(Refusal::kTooLarge, lim);
        ::close(fd);
        return false;
    }
    try {
        bytes.resize(size_t(st.st_size));
    } catch (const std::bad_alloc &) {
        err = path + ": " + file_text(Refusal::kNoMemory, lim);
        ::close(fd);
        return false;
    }
    // A file that grows meanwhile is read up to the size checked; one that shrinks, to its end.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    ::close(fd);
    bytes.resize(done);
    return true;
}

} // namespace

bool texture_image_probe(const uint8_t *data, size_t size, uint64_t rgba_budget, TextureImageProbe &probe,
                         std::string &err)
{
    const Refusal r = probe_bytes(data, size, texture_limits(rgba_budget), probe);
    err = texture_text(r);
    return r == Refusal::kNone;
}

bool texture_image_decode(const uint8_t *data, size_t size, uint64_t rgba_budget, DecodedTextureImage &image,
                          std::string &err)
{
    const Refusal r = decode_bytes(data, size, texture_limits(rgba_budget), image);
    err = texture_text(r);
    return r == Refusal::kNone;
}

bool texture_image_load_file(const std::string &path, const TextureImageLimits &limits, DecodedTextureImage &image,
                             std::string &err)
{
    image.width = 0;
    image.height = 0;
    std::vector<uint8_t>().swap(image.rgba);
    std::vector<uint8_t> bytes;
    if (!read_bounded(path, limits, bytes, err))
        return false;
    const Refusal r = decode_bytes(bytes.data(), bytes.size(), limits, image);
    if (r == Refusal::kNone)
        return true;
    err = path + ": " + file_text(r, limits);
    return false;
}
