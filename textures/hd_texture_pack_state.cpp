// hd_texture_pack_state: the "HDT1" tracking state blob of the CRC-32-keyed pack, its writer and its
// strict reader. A savestate restores VRAM but not which words came from which upload, so the
// tracking travels beside it; the reader bounds every count and size before it allocates.
#include "textures/hd_texture_pack.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <unordered_set>

#include "textures/hd_texture_pack_internal.h"

using namespace hdpack;

namespace {

// Turns a pack's tracked uploads into a little-endian byte blob and restores them from one. Saving
// checks each upload first, works out the exact size, then writes a header followed by each upload
// record with its fragments. Checking and loading share one parser, which builds a separate list
// and hands it over only once the whole blob has passed, so a blob it rejects leaves the pack as
// it was. Bounds, grid and id map are not stored: the parser recomputes each upload's bounds, and
// loading rebuilds the index.
constexpr uint32_t kMagic = 0x31544448u; // "HDT1"
constexpr uint32_t kVersion = 1;
// Magic, version, 64-bit next id (low half first), upload count and a word that must be zero: 4 +
// 4 + 8 + 4 + 4.
constexpr size_t kHeaderBytes = 24;
// Id 8, crc 4, width 2, height 2, fragment count 4; the upload's fragments follow directly.
constexpr size_t kUploadBytes = 20;
constexpr size_t kFragmentBytes = 12;
// With both counts at their maximum a blob takes 24 + 8192 * 20 + 262144 * 12 = 3309592 bytes, so
// the count limits bind before this one.
constexpr size_t kMaxBlobBytes = 0x800000;
constexpr uint32_t kMaxUploads = 8192;
// Shared by all uploads of a blob, not granted to each.
constexpr uint64_t kMaxFragments = 0x40000;

void append_u32_le(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

void append_u16_le(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

uint32_t read_u32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t read_u16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// The target must lie inside the 1024 x 512 VRAM without wrapping, and the source inside the
// upload: x = 1000 with w = 24 ends at 1024 and passes, w = 25 does not.
bool fragment_ok(const HdTextureFragment &f, uint32_t width, uint32_t height)
{
    return f.w > 0 && f.h > 0 && f.x <= 1023 && f.y <= 511 && f.x + f.w <= 1024 && f.y + f.h <= 512 &&
           uint32_t(f.src_x) < width && uint32_t(f.src_y) < height && uint32_t(f.src_x + f.w) <= width &&
           uint32_t(f.src_y + f.h) <= height;
}

bool upload_ok(const Upload &u, uint64_t next_id)
{
    if (u.id == 0 || u.id >= next_id || u.width < 1 || u.width > 1024 || u.height < 1 || u.height > 512 ||
        u.fragments.empty())
        return false;
    // Negative values are ruled out here because fragment_ok has only upper limits for x and y;
    // the parser needs no such test, as it reads unsigned 16-bit values.
    for (const HdTextureFragment &f : u.fragments)
        if (f.x < 0 || f.y < 0 || f.src_x < 0 || f.src_y < 0 || !fragment_ok(f, u.width, u.height))
            return false;
    return true;
}

bool intersects(const HdTextureFragment &a, const HdTextureFragment &b)
{
    // Edges are half-open, so a fragment at x = 0 with w = 16 does not meet one starting at x =
    // 16.
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// The strict reader: every limit, unique ids, fragments of one upload apart, nothing after the last
// record. uploads may be null (validation only).
bool parse_tracking_state(const uint8_t *bytes, size_t size, uint64_t &next_id, std::vector<Upload> *uploads)
{
    if (!bytes || size < kHeaderBytes || size > kMaxBlobBytes)
        return false;
    if (read_u32(bytes) != kMagic || read_u32(bytes + 4) != kVersion)
        return false;
    const uint64_t next = uint64_t(read_u32(bytes + 8)) | uint64_t(read_u32(bytes + 12)) << 32;
    const uint32_t n = read_u32(bytes + 16);
    if (next == 0 || read_u32(bytes + 20) != 0 || n > kMaxUploads)
        return false;
    std::vector<Upload> out;
    out.reserve(n);
    std::unordered_set<uint64_t> ids;
    ids.reserve(n);
    uint64_t total = 0, max_id = 0;
    size_t at = kHeaderBytes;
    for (uint32_t i = 0; i < n; ++i) {
        // The offset never passes size, so this subtraction cannot wrap.
        if (size - at < kUploadBytes)
            return false;
        Upload u;
        u.id = uint64_t(read_u32(bytes + at)) | uint64_t(read_u32(bytes + at + 4)) << 32;
        u.crc = read_u32(bytes + at + 8);
        const uint16_t width = read_u16(bytes + at + 12), height = read_u16(bytes + at + 14);
        const uint32_t m = read_u32(bytes + at + 16);
        at += kUploadBytes;
        // Comparing with what is left of the shared limit avoids an overflowing sum: after 262140
        // fragments, m = 5 is refused because 4 remain.
        if (u.id == 0 || width == 0 || height == 0 || width > 1024 || height > 512 || m == 0 ||
            m > kMaxFragments - total)
            return false;
        total += m;
        u.width = width;
        u.height = height;
        u.fragments.reserve(m);
        for (uint32_t k = 0; k < m; ++k) {
            if (size - at < kFragmentBytes)
                return false;
            const uint8_t *p = bytes + at;
            HdTextureFragment f{read_u16(p), read_u16(p + 2), read_u16(p + 4), read_u16(p + 6), read_u16(p + 8),
                                read_u16(p + 10)};
            at += kFragmentBytes;
            if (!fragment_ok(f, width, height))
                return false;
            for (const HdTextureFragment &g : u.fragments)
                if (intersects(f, g))
                    return false;
            u.fragments.push_back(f);
        }
        if (!ids.insert(u.id).second)
            return false;
        max_id = u.id > max_id ? u.id : max_id;
        for (const HdTextureFragment &f : u.fragments)
            unite(u.bounds, Rect{f.x, f.y, f.w, f.h});
        out.push_back(std::move(u));
    }
    // The next id must exceed every stored id, or a later upload could repeat one. With no uploads
    // max_id stays 0, so a next id of 1 passes.
    if (at != size || next <= max_id)
        return false;
    next_id = next;
    if (uploads)
        uploads->swap(out);
    return true;
}

} // namespace

// On success the caller owns a malloc'd buffer; on failure the outputs, if both were given, are
// null and 0. A null pack gives a valid 24-byte blob with no uploads and next id 1.
int hd_texture_pack_tracking_state_save(const HdTexturePack *pack, uint8_t **out_bytes, size_t *out_size)
{
    if (!out_bytes || !out_size)
        return 0;
    *out_bytes = nullptr;
    *out_size = 0;
    try {
        const uint64_t next = pack ? pack->next_upload_id : 1;
        const size_t n = pack ? pack->uploads.size() : 0;
        if (next == 0 || n > kMaxUploads)
            return 0;
        uint64_t total = 0;
        for (size_t i = 0; i < n; ++i) {
            const Upload &u = pack->uploads[i];
            if (!upload_ok(u, next) || u.fragments.size() > kMaxFragments - total)
                return 0;
            total += u.fragments.size();
        }
        // One upload with two fragments takes 24 + 20 + 2 * 12 = 68 bytes.
        const uint64_t size = kHeaderBytes + kUploadBytes * uint64_t(n) + kFragmentBytes * total;
        if (size > kMaxBlobBytes)
            return 0;
        std::vector<uint8_t> out;
        out.reserve(size_t(size));
        append_u32_le(out, kMagic);
        append_u32_le(out, kVersion);
        append_u32_le(out, uint32_t(next));
        append_u32_le(out, uint32_t(next >> 32));
        append_u32_le(out, uint32_t(n));
        append_u32_le(out, 0);
        for (size_t i = 0; i < n; ++i) {
            const Upload &u = pack->uploads[i];
            append_u32_le(out, uint32_t(u.id));
            append_u32_le(out, uint32_t(u.id >> 32));
            append_u32_le(out, u.crc);
            append_u16_le(out, u.width);
            append_u16_le(out, u.height);
            append_u32_le(out, uint32_t(u.fragments.size()));
            for (const HdTextureFragment &f : u.fragments) {
                append_u16_le(out, uint16_t(f.x));
                append_u16_le(out, uint16_t(f.y));
                append_u16_le(out, uint16_t(f.w));
                append_u16_le(out, uint16_t(f.h));
                append_u16_le(out, uint16_t(f.src_x));
                append_u16_le(out, uint16_t(f.src_y));
            }
        }
        // Allocated only after the vector is complete, so an exception while writing cannot leak
        // it.
        uint8_t *buffer = static_cast<uint8_t *>(std::malloc(out.size()));
        if (!buffer)
            return 0;
        std::memcpy(buffer, out.data(), out.size());
        *out_bytes = buffer;
        *out_size = out.size();
        return 1;
    } catch (const std::exception &) {
        return 0;
    }
}

int hd_texture_pack_tracking_state_check(const uint8_t *bytes, size_t size)
{
    try {
        uint64_t next = 0;
        // A null list makes the parser run the same checks and drop what it built.
        return parse_tracking_state(bytes, size, next, nullptr) ? 1 : 0;
    } catch (const std::exception &) {
        return 0;
    }
}

int hd_texture_pack_tracking_state_load(HdTexturePack *pack, const uint8_t *bytes, size_t size)
{
    try {
        uint64_t next = 0;
        std::vector<Upload> uploads;
        if (!parse_tracking_state(bytes, size, next, pack ? &uploads : nullptr))
            return 0;
        // Without a pack the call only validates, and a good blob still returns 1.
        if (!pack)
            return 1;
        pack->next_upload_id = next;
        pack->uploads.swap(uploads);
        // Has to follow the swap: the grid and id map still describe the previous uploads, and the
        // map holds indices into that list.
        upload_index_rebuild(*pack);
        return 1;
    } catch (const std::exception &) {
        return 0;
    }
}
