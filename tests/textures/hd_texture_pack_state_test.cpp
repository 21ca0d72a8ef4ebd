// The CRC-32-keyed pack's tracking state blob (writer, strict reader, round trip; blobs built here
// byte by byte from the format, not by the code under test) and its decode cache with the worker
// thread (first request queues, the worker decodes, leases outlive eviction, failures stay failed).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "texture_test_support.h"
#include "textures/hd_texture_pack.h"

namespace {

namespace fs = std::filesystem;
using texturetest::fixture;
using texturetest::read_bytes;
using texturetest::scratch;
using texturetest::write_bytes;

// Little-endian builder of blobs, written from the format's table.
struct Blob {
    std::vector<uint8_t> b;
    // Appends the low byte first and drops whatever is above 16 bits. Returning the object lets a
    // whole blob be written as one chain.
    Blob &u16(uint32_t v)
    {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
        return *this;
    }
    Blob &u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    // Writes 24 bytes: magic, version, the 64-bit next id with its low half first, the upload
    // count and a reserved word. In memory the magic reads HDT1. Version and reserved are
    // parameters so that a test can spoil just one of them.
    Blob &header(uint64_t next, uint32_t n, uint32_t version = 1, uint32_t reserved = 0)
    {
        return u32(0x31544448u).u32(version).u32(uint32_t(next)).u32(uint32_t(next >> 32)).u32(n).u32(reserved);
    }
    // A 20-byte upload record: 64-bit id, CRC, width and height as 16 bits each, and the number of
    // fragments that must follow. The count is written as given, so it can disagree with what is
    // appended.
    Blob &upload(uint64_t id, uint32_t crc, uint32_t w, uint32_t h, uint32_t m)
    {
        return u32(uint32_t(id)).u32(uint32_t(id >> 32)).u32(crc).u16(w).u16(h).u32(m);
    }
    // A 12-byte fragment: its place and size in VRAM, then where it starts inside the upload.
    Blob &frag(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t sx, uint32_t sy)
    {
        return u16(x).u16(y).u16(w).u16(h).u16(sx).u16(sy);
    }
};

// Gives every file the same valid image, since only the names matter to the callers. A failed
// create is recorded without stopping the test, so callers check for null. They own the pack and
// must destroy it.
HdTexturePack *open_pack(const std::string &name, std::initializer_list<std::string> files)
{
    const fs::path d = scratch(name);
    for (const std::string &f : files)
        write_bytes(d / f, read_bytes(fixture("img/px.png")));
    HdTexturePack *pack = nullptr;
    char err[256];
    EXPECT_EQ(hd_texture_pack_create(d.c_str(), &pack, err, sizeof err), 1) << err;
    return pack;
}

std::vector<HdTextureUploadView> uploads_of(const HdTexturePack *pack)
{
    std::vector<HdTextureUploadView> v;
    hd_texture_pack_tracked_uploads(pack, v);
    return v;
}

// Runs the reader over blobs that mostly differ from a good one in a single respect. A few good
// ones are mixed in, so a reader that refused everything would fail too.
TEST(HdTrackingState, ReaderRefusesEveryMalformedCase)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int expect;
    };
    // Builds a valid blob of one 16 x 16 upload with a single fragment covering it, 24 + 20 + 12 =
    // 56 bytes. Only the next id and the id vary. The bytes are returned by value, so they survive
    // the temporary builder.
    const auto one = [](uint64_t next, uint64_t id) { return Blob().header(next, 1).upload(id, 7, 16, 16, 1).frag(0, 0, 16, 16, 0, 0).b; };
    std::vector<uint8_t> trailing = one(2, 1), cut = one(2, 1), short_header = Blob().header(5, 0).b;
    trailing.push_back(0);
    cut.pop_back();
    short_header.pop_back();
    Blob many;
    many.header(9000, 8193);
    // The numbers sit just past a limit: 1020 + 8 = 1028 is over 1024 columns, 510 + 4 = 514 over
    // 512 rows, and src_x 10 + width 10 = 20 over a width of 16. The overlapping pair shares
    // columns and rows 8..15, while the pair side by side only touches at column 16. The next id
    // must be greater than the ids in use, and ids may exceed 32 bits.
    const Case cases[] = {
        {"empty tracking", Blob().header(5, 0).b, 1},
        {"23 bytes", short_header, 0},
        {"bad magic", Blob().u32(0x31544449u).u32(1).u32(1).u32(0).u32(0).u32(0).b, 0},
        {"version 2", Blob().header(5, 0, 2).b, 0},
        {"reserved 1", Blob().header(5, 0, 1, 1).b, 0},
        {"next id 0", Blob().header(0, 0).b, 0},
        {"8193 uploads", many.b, 0},
        {"one upload", one(2, 1), 1},
        {"next id equals the largest id", one(1, 1), 0},
        {"next id above 32 bits", one(uint64_t(1) << 33, uint64_t(1) << 32), 1},
        {"id 0", one(2, 0), 0},
        {"trailing byte", trailing, 0},
        {"record cut short", cut, 0},
        {"no fragments", Blob().header(2, 1).upload(1, 7, 16, 16, 0).b, 0},
        {"width 0", Blob().header(2, 1).upload(1, 7, 0, 16, 1).frag(0, 0, 1, 1, 0, 0).b, 0},
        {"width 1025", Blob().header(2, 1).upload(1, 7, 1025, 16, 1).frag(0, 0, 1, 1, 0, 0).b, 0},
        {"height 513", Blob().header(2, 1).upload(1, 7, 16, 513, 1).frag(0, 0, 1, 1, 0, 0).b, 0},
        {"fragment w 0", Blob().header(2, 1).upload(1, 7, 16, 16, 1).frag(0, 0, 0, 16, 0, 0).b, 0},
        {"fragment x 1024", Blob().header(2, 1).upload(1, 7, 16, 16, 1).frag(1024, 0, 1, 1, 0, 0).b, 0},
        {"fragment past the right edge", Blob().header(2, 1).upload(1, 7, 16, 16, 1).frag(1020, 0, 8, 1, 0, 0).b, 0},
        {"fragment past the bottom", Blob().header(2, 1).upload(1, 7, 16, 16, 1).frag(0, 510, 1, 4, 0, 0).b, 0},
        {"src_x + w past the width", Blob().header(2, 1).upload(1, 7, 16, 16, 1).frag(0, 0, 10, 1, 10, 0).b, 0},
        {"src_y past the height", Blob().header(2, 1).upload(1, 7, 16, 16, 1).frag(0, 0, 1, 1, 0, 16).b, 0},
        {"overlapping fragments",
         Blob().header(2, 1).upload(1, 7, 32, 24, 2).frag(0, 0, 16, 16, 0, 0).frag(8, 8, 16, 16, 8, 8).b, 0},
        {"side by side fragments",
         Blob().header(2, 1).upload(1, 7, 32, 24, 2).frag(0, 0, 16, 16, 0, 0).frag(16, 0, 16, 16, 16, 0).b, 1},
        {"same id twice",
         Blob().header(3, 2).upload(1, 7, 1, 1, 1).frag(0, 0, 1, 1, 0, 0).upload(1, 8, 1, 1, 1).frag(5, 5, 1, 1, 0, 0).b, 0},
        {"fragment count over the total limit", Blob().header(2, 1).upload(1, 7, 16, 16, 0x40001).b, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hd_texture_pack_tracking_state_check(c.bytes.data(), c.bytes.size()), c.expect);
        // Loading with no pack must give the same verdict as the check, so a load into a null pack
        // serves as a validation too.
        EXPECT_EQ(hd_texture_pack_tracking_state_load(nullptr, c.bytes.data(), c.bytes.size()), c.expect);
    }
    // A null buffer is refused even though the stated size would fit a header.
    EXPECT_EQ(hd_texture_pack_tracking_state_check(nullptr, 24), 0);
}

// Copies the tracking of one pack into another and compares the two views field by field, then
// shows that the second pack can go on tracking from there.
TEST(HdTrackingState, RoundTripKeepsIdsCrcsSizesAndFragments)
{
    HdTexturePack *a = open_pack("hdt1-a", {"1-0.png"});
    HdTexturePack *b = open_pack("hdt1-b", {"1-0.png"});
    ASSERT_TRUE(a && b);
    std::vector<uint16_t> words = texturetest::patterned_vram(3);
    // The three uploads are placed for their fragments. This one spans 1000 + 48 = 1048 columns
    // and wraps into two pieces of 24. The next spans 500 + 16 = 516 rows and wraps into 12 and 4.
    // The third stays whole.
    ASSERT_EQ(hd_texture_pack_track_upload(a, 1000, 10, 48, 8, words.data(), words.size(), nullptr), 1);
    ASSERT_EQ(hd_texture_pack_track_upload(a, 0, 500, 16, 16, words.data() + 100, words.size(), nullptr), 1);
    ASSERT_EQ(hd_texture_pack_track_upload(a, 300, 40, 16, 16, words.data() + 200, words.size(), nullptr), 1);
    // Punches a 4 x 4 hole strictly inside the third upload, which leaves four rectangles around
    // it.
    hd_texture_pack_invalidate(a, 306, 46, 4, 4);

    uint8_t *bytes = nullptr;
    size_t size = 0;
    ASSERT_EQ(hd_texture_pack_tracking_state_save(a, &bytes, &size), 1);
    // 24 + 20 per upload + 12 per fragment: 2 + 2 + 4 fragments.
    EXPECT_EQ(size, 24u + 3 * 20u + 8 * 12u);
    ASSERT_EQ(hd_texture_pack_tracking_state_load(b, bytes, size), 1);
    const std::vector<HdTextureUploadView> va = uploads_of(a), vb = uploads_of(b);
    // Fatal on a mismatch, because the loop indexes both lists by the first one's size.
    ASSERT_EQ(va.size(), vb.size());
    for (size_t i = 0; i < va.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(va[i].id, vb[i].id);
        EXPECT_EQ(va[i].crc, vb[i].crc);
        EXPECT_EQ(va[i].width, vb[i].width);
        EXPECT_EQ(va[i].height, vb[i].height);
        ASSERT_EQ(va[i].fragments.size(), vb[i].fragments.size());
        for (size_t k = 0; k < va[i].fragments.size(); ++k) {
            const HdTextureFragment &f = va[i].fragments[k], &g = vb[i].fragments[k];
            EXPECT_EQ((std::vector<int>{f.x, f.y, f.w, f.h, f.src_x, f.src_y}),
                      (std::vector<int>{g.x, g.y, g.w, g.h, g.src_x, g.src_y}));
        }
        // The blob's size leaves no room for the grid, so the load has to rebuild it.
        EXPECT_EQ(va[i].cells, vb[i].cells) << "the grid follows from the fragments";
    }
    // Ids continue after the loaded next id.
    ASSERT_EQ(hd_texture_pack_track_upload(b, 600, 0, 4, 4, words.data(), words.size(), nullptr), 1);
    // The first pack gave out ids 1 to 3, so its saved next id is 4. Starting again at 1 would
    // give two uploads the same id.
    EXPECT_EQ(uploads_of(b).back().id, 4u);

    // A refused blob leaves the pack as it was.
    bytes[size - 1] ^= 0xFF;
    // The flipped byte and the extra one at the end make the blob invalid. The count of 4
    // afterwards includes the upload made since the good load, so nothing was cleared or replaced
    // before the refusal.
    std::vector<uint8_t> broken(bytes, bytes + size);
    broken.push_back(0);
    EXPECT_EQ(hd_texture_pack_tracking_state_load(b, broken.data(), broken.size()), 0);
    EXPECT_EQ(uploads_of(b).size(), 4u);
    std::free(bytes);

    // The empty tracking: exactly the header.
    ASSERT_EQ(hd_texture_pack_tracking_state_save(nullptr, &bytes, &size), 1);
    // A null pack saves as a valid blob with no uploads and next id 1, the first id a new pack
    // gives out.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), Blob().header(1, 0).b);
    std::free(bytes);
    EXPECT_EQ(hd_texture_pack_tracking_state_save(a, nullptr, &size), 0);
    hd_texture_pack_destroy(a);
    hd_texture_pack_destroy(b);
}

// Polls the request until the worker has finished with the entry.
int settle(HdTexturePack *pack, uint32_t t, uint32_t c)
{
    for (int i = 0; i < 2000; ++i) {
        // A 0 means queued or still decoding, 1 ready and -1 failed; the last two end the wait. A
        // 0 from settle itself means that the worker did not finish within 2000 rounds, at least 4
        // seconds.
        const int r = hd_texture_pack_request_decode(pack, t, c);
        if (r != 0)
            return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

TEST(HdDecodeCache, WorkerDecodesAndLeasesOutliveEviction)
{
    const fs::path d = scratch("hd-decode");
    write_bytes(d / "1-0.png", read_bytes(fixture("img/px.png")));
    write_bytes(d / "2-0.png", read_bytes(fixture("img/two.png")));
    // An empty file and one that is not a PNG: the names are valid, so both are indexed, and the
    // failure shows only when the worker decodes them.
    write_bytes(d / "3-0.png", {});
    write_bytes(d / "4-0.png", {'n', 'o', 't'});
    // Both names spell the key 6-0, which makes it ambiguous, so a request for it fails although
    // each file holds a good image.
    write_bytes(d / "6-0.png", read_bytes(fixture("img/px.png")));
    write_bytes(d / "6-000.png", read_bytes(fixture("img/px.png")));
    write_bytes(d / "7-0.png", read_bytes(fixture("img/px.png")));
    HdTexturePack *pack = nullptr;
    char err[256];
    ASSERT_EQ(hd_texture_pack_create(d.c_str(), &pack, err, sizeof err), 1) << err;

    HdTexturePixels lease;
    EXPECT_EQ(hd_texture_pack_request_decode(pack, 1, 0), 0) << "the first request queues";
    // Acquiring does not start a decode; it only reports what an earlier request has produced.
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, 9, 9, &lease), 0) << "never requested";
    ASSERT_EQ(settle(pack, 1, 0), 1);
    ASSERT_EQ(hd_texture_pack_acquire_decoded(pack, 1, 0, &lease), 1);
    EXPECT_EQ(lease.width, 13);
    EXPECT_EQ(lease.height, 7);
    // The stride is 13 * 4 with no padding, so the pixels can be compared below as one continuous
    // run.
    EXPECT_EQ(lease.stride, 52);
    const std::vector<uint8_t> want = read_bytes(fixture("img/px.rgba"));
    EXPECT_EQ(std::vector<uint8_t>(lease.pixels, lease.pixels + want.size()), want) << "ImageMagick's pixels";

    struct Case {
        uint32_t t, c;
        int expect;
    } cases[] = {{3, 0, -1}, {4, 0, -1}, {9, 9, -1}, {6, 0, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(settle(pack, c.t, c.c), c.expect);
    }
    EXPECT_EQ(hd_texture_pack_request_decode(nullptr, 1, 0), -1);
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, 1, 0, nullptr), -1);

    // A budget of one 13 x 7 image: decoding the 2 x 1 image evicts it; the lease still reads it.
    hd_texture_pack_set_decode_budget(pack, 13 * 7 * 4);
    ASSERT_EQ(settle(pack, 2, 0), 1);
    uint64_t pending = 0, ready = 0, failed = 0, bytes = 0;
    hd_texture_pack_decode_stats(pack, &pending, &ready, &failed, &bytes);
    // Only the 2 x 1 image is counted, 2 * 4 = 8 bytes. The evicted picture's 364 bytes no longer
    // count against the budget, even though the lease keeps them in memory.
    EXPECT_EQ(ready, 1u);
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(std::vector<uint8_t>(lease.pixels, lease.pixels + want.size()), want);
    hd_texture_pixels_release(&lease);
    EXPECT_EQ(lease.pixels, nullptr);
    hd_texture_pixels_release(nullptr);
    // An image larger than the whole budget fails and stays failed.
    hd_texture_pack_set_decode_budget(pack, 4);
    // The image was evicted above, so this request has to decode it again, and 364 bytes cannot
    // fit into 4.
    EXPECT_EQ(settle(pack, 1, 0), -1);
    hd_texture_pack_set_decode_budget(pack, 0);
    // Key 7 was never requested before, so the refusal comes from the budget and not from an
    // earlier failure. It comes at once, without waiting for the worker.
    EXPECT_EQ(hd_texture_pack_request_decode(pack, 7, 0), -1) << "no decode with a zero budget";
    hd_texture_pack_destroy(pack);
}

// Upper-case hex without padding, since the pack reads its file names as hex: 10 gives A and 40
// gives 28.
std::string hex(int i)
{
    char b[16];
    std::snprintf(b, sizeof b, "%X", i);
    return b;
}

// Each image decodes to 8192 * 2048 * 4 bytes, 64 MiB. That keeps the worker busy while the 40
// quick requests arrive, so the queue really fills up.
TEST(HdDecodeCache, AtMostThirtyTwoQueued)
{
    const fs::path d = scratch("hd-decode-queue");
    for (int i = 1; i <= 40; ++i)
        write_bytes(d / (hex(i) + "-0.png"), read_bytes(fixture("img/big_8192x2048.png")));
    HdTexturePack *pack = nullptr;
    char err[256];
    ASSERT_EQ(hd_texture_pack_create(d.c_str(), &pack, err, sizeof err), 1) << err;
    // A request that finds the queue full also returns 0, just like one that was queued, so the
    // caller simply asks again later.
    for (int i = 1; i <= 40; ++i)
        EXPECT_EQ(hd_texture_pack_request_decode(pack, uint32_t(i), 0), 0);
    uint64_t pending = 0, ready = 0, failed = 0;
    // The byte count is not needed here, and a null pointer for it is accepted.
    hd_texture_pack_decode_stats(pack, &pending, &ready, &failed, nullptr);
    // The worker may have taken a few off the queue meanwhile; never more than 32 wait at once.
    EXPECT_LE(pending + ready + failed, 34u);
    // At least 32 of the 40 requests were taken in, so the limit is reached and not merely
    // respected.
    EXPECT_GE(pending + ready + failed, 32u);
    hd_texture_pack_destroy(pack) /* waits for the file being decoded */;
}

} // namespace
