// The DuckStation pack's worker thread: decodes on its own thread into a bounded cache whose pixels
// stay with their borrowers, and dump files that pngcheck accepts, that check_dump_png.py finds made of
// stored blocks, and that ImageMagick decodes to the source texels; a dumped texture put back into a
// pack as a replacement matches the draw it came from. Also built with ThreadSanitizer (tsan.cmake).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "texture_test_support.h"
#include "textures/duck_texture_pack.h"

namespace {

namespace fs = std::filesystem;
using texturetest::fixture;
using texturetest::read_bytes;
using texturetest::scratch;
using texturetest::write_bytes;
using texturetest::write_text;

// Builds a valid 16 x 16 C16 name whose hash is zero-padded to the sixteen digits the grammar
// demands. Tests number their files through the hash and find them again with id_of.
std::string c16name(uint64_t hash)
{
    char b[128];
    std::snprintf(b, sizeof b, "texupload-C16-%016llX-16x16-0-0-16x16", static_cast<unsigned long long>(hash));
    return b;
}

// Reports a failed open with the pack's own message but does not stop the test, so callers check
// the pointer before using it. The caller destroys the pack.
DuckTexturePack *open_pack(const fs::path &root)
{
    DuckTexturePack *pack = nullptr;
    char err[256];
    EXPECT_EQ(duck_texture_pack_create(root.c_str(), &pack, err, sizeof err), 1) << err;
    return pack;
}

// Asks until the worker has an answer (a generous bound only keeps a broken worker from hanging).
int settle(DuckTexturePack *pack, uint64_t id)
{
    // With a 1 ms sleep after each try, the limit is at least 20 seconds.
    for (int i = 0; i < 20000; ++i) {
        // 1 means decoded and -1 means failed; 0 means still waiting, so only that answer is asked
        // again.
        const int r = duck_texture_pack_request_decode(pack, id);
        if (r != 0)
            return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Running out of tries returns 0, which matches neither result the tests expect and so fails
    // them.
    return 0;
}

// Walks the ids from 1 until the pack has no further entry, so tests need not assume in which
// order the pack numbered its files. A hash that is not found gives 0, which is no entry's id.
uint64_t id_of(DuckTexturePack *pack, uint64_t hash)
{
    DuckTextureKey key;
    for (uint64_t id = 1; duck_texture_pack_entry(pack, id, &key, nullptr, nullptr); ++id)
        if (key.hash == hash)
            return id;
    return 0;
}

// Linux lists each thread of the process under /proc/self/task, with its name in comm. The kernel
// keeps at most 15 characters of a name, so a longer one would never compare equal.
bool thread_named(const std::string &name)
{
    for (const fs::directory_entry &t : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(t.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name)
            return true;
    }
    return false;
}

// Files 1 to 3 decode and files 4 to 6 fail, each in its own way. The test follows one entry
// through the states: nothing before a request, queued, settled, then leased and released.
TEST(DuckWorker, DecodesOnItsThreadIntoLeasedPixels)
{
    const fs::path d = scratch("worker-decode");
    write_bytes(d / "replacements" / (c16name(1) + ".png"), read_bytes(fixture("img/px.png")));
    write_bytes(d / "replacements" / (c16name(2) + ".webp"), read_bytes(fixture("img/px.webp")));
    write_bytes(d / "replacements" / (c16name(3) + ".jpg"), read_bytes(fixture("img/px.jpg")));
    write_bytes(d / "replacements" / (c16name(4) + ".png"), {});
    write_text(d / "replacements" / (c16name(5) + ".png"), "not an image");
    write_bytes(d / "replacements" / (c16name(6) + ".png"), read_bytes(fixture("img/px.png")));
    DuckTexturePack *pack = open_pack(d);
    ASSERT_TRUE(pack);
    // Removed after the pack has been opened and before any decode is requested, so entry 6 is
    // known but its file is gone when the worker wants it.
    fs::remove(d / "replacements" / (c16name(6) + ".png"));

    const std::vector<uint8_t> ref = read_bytes(fixture("img/px.rgba"));
    DuckTexturePixels px;
    EXPECT_EQ(duck_texture_pack_acquire_decoded(pack, id_of(pack, 1), &px), 0) << "nothing before a request";
    EXPECT_EQ(duck_texture_pack_request_decode(pack, id_of(pack, 1)), 0) << "the first request queues";
    // Checked straight after the first request, so the thread has to exist and carry its name by
    // then.
    EXPECT_TRUE(thread_named("duck-texture"));
    for (uint64_t h : {1, 2, 3}) {
        SCOPED_TRACE(h);
        ASSERT_EQ(settle(pack, id_of(pack, h)), 1);
        ASSERT_EQ(duck_texture_pack_acquire_decoded(pack, id_of(pack, h), &px), 1);
        EXPECT_EQ(px.width, 13u);
        EXPECT_EQ(px.height, 7u);
        // 13 pixels of 4 bytes make 52, so rows have no padding and the pixels can be compared
        // with the reference as one block.
        EXPECT_EQ(px.stride, 52u);
        // JPEG is lossy, so for file 3 only the size is checked, not the exact bytes.
        if (h != 3) {
            EXPECT_EQ(std::vector<uint8_t>(px.pixels, px.pixels + ref.size()), ref);
        }
        duck_texture_pixels_release(&px);
        EXPECT_EQ(px.pixels, nullptr);
    }
    // A failure is remembered: acquire also answers -1, where an entry that was merely never
    // requested answers 0.
    for (uint64_t h : {4, 5, 6}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(settle(pack, id_of(pack, h)), -1) << "empty, undecodable and missing files fail";
        EXPECT_EQ(duck_texture_pack_acquire_decoded(pack, id_of(pack, h), &px), -1);
    }
    // Ids start at 1 and this pack has six files, so 0 and 99 name no entry and are refused at
    // once without queueing.
    EXPECT_EQ(duck_texture_pack_request_decode(pack, 0), -1);
    EXPECT_EQ(duck_texture_pack_request_decode(pack, 99), -1);
    DuckTexturePackInfo info;
    duck_texture_pack_get_info(pack, &info);
    EXPECT_EQ(info.decoded_images, 3u);
    // Only the three successes are charged, each 13 * 7 * 4 = 364 bytes, 1092 in all.
    EXPECT_EQ(info.decoded_bytes, 3u * 13u * 7u * 4u);
    duck_texture_pack_destroy(pack);
}

// Pack files whose names lie about their format decode by their bytes; truncated, oversized,
// inflating and corrupt files fail their own entry only, and the worker keeps serving the others.
TEST(DuckWorker, FilesDecodeByTheirBytesAndBadFilesFailOnlyTheirEntry)
{
    const fs::path d = scratch("worker-bad-files");
    std::vector<uint8_t> truncated = read_bytes(fixture("img/px.png"));
    truncated.resize(truncated.size() / 2);
    std::vector<uint8_t> truncated_jpg = read_bytes(fixture("img/px.jpg"));
    truncated_jpg.resize(20);
    // The result field is the answer expected from both the request and the acquire. Cases 1 to 3
    // are good images under another format's extension; the rest must fail, down to case 10, which
    // is nothing but a six-byte GIF signature.
    struct Case {
        uint64_t hash;
        const char *ext;
        std::vector<uint8_t> bytes;
        int result;
    } cases[] = {
        {1, ".jpg", read_bytes(fixture("img/px.png")), 1},
        {2, ".png", read_bytes(fixture("img/px.webp")), 1},
        {3, ".webp", read_bytes(fixture("img/px.png")), 1},
        {4, ".png", truncated, -1},
        {5, ".jpeg", truncated_jpg, -1},
        {6, ".png", read_bytes(fixture("img/wide_8193x1.png")), -1},
        {7, ".png", read_bytes(fixture("img/bomb.png")), -1},
        {8, ".png", read_bytes(fixture("img/liar.png")), -1},
        {9, ".webp", read_bytes(fixture("img/anim.webp")), -1},
        {10, ".png", {'G', 'I', 'F', '8', '9', 'a'}, -1},
    };
    // The files are written before the pack is opened, so that it finds them and id_of has entries
    // to look up.
    for (const Case &c : cases)
        write_bytes(d / "replacements" / (c16name(c.hash) + c.ext), c.bytes);
    DuckTexturePack *pack = open_pack(d);
    ASSERT_TRUE(pack);
    const std::vector<uint8_t> ref = read_bytes(fixture("img/px.rgba"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hash);
        // Cases run in order on one pack, so the good images are already cached when the bad files
        // arrive.
        ASSERT_EQ(settle(pack, id_of(pack, c.hash)), c.result);
        DuckTexturePixels px;
        ASSERT_EQ(duck_texture_pack_acquire_decoded(pack, id_of(pack, c.hash), &px), c.result);
        if (c.result == 1) {
            EXPECT_EQ(std::vector<uint8_t>(px.pixels, px.pixels + ref.size()), ref);
        }
        // Also runs after a failed acquire, so release has to accept a lease that holds no pixels.
        duck_texture_pixels_release(&px);
    }
    DuckTexturePackInfo info;
    duck_texture_pack_get_info(pack, &info);
    // Still three: the seven failures neither added to the cache's count nor pushed out the good
    // images.
    EXPECT_EQ(info.decoded_images, 3u);
    EXPECT_EQ(info.decoded_bytes, 3u * 13u * 7u * 4u);
    duck_texture_pack_destroy(pack);
}

// Shrinks the budget to a single small image, so that the second decode must evict the first while
// a lease on it is still held.
TEST(DuckWorker, BudgetEvictsLeastRecentlyUsedButLeasesKeepTheirPixels)
{
    const fs::path d = scratch("worker-budget");
    write_bytes(d / "replacements" / (c16name(1) + ".png"), read_bytes(fixture("img/px.png")));
    write_bytes(d / "replacements" / (c16name(2) + ".png"), read_bytes(fixture("img/px.png")));
    write_bytes(d / "replacements" / (c16name(3) + ".png"), read_bytes(fixture("img/big_8192x2048.png")));
    DuckTexturePack *pack = open_pack(d);
    ASSERT_TRUE(pack);
    // 364 bytes, exactly one 13 x 7 image. It is set before the first decode, so both images are
    // loaded under this limit.
    duck_texture_pack_set_decode_budget(pack, 13 * 7 * 4);
    ASSERT_EQ(settle(pack, id_of(pack, 1)), 1);
    DuckTexturePixels held;
    ASSERT_EQ(duck_texture_pack_acquire_decoded(pack, id_of(pack, 1), &held), 1);
    // Two images would need 728 bytes, so keeping this one within the budget means dropping image
    // 1.
    ASSERT_EQ(settle(pack, id_of(pack, 2)), 1);
    DuckTexturePackInfo info;
    duck_texture_pack_get_info(pack, &info);
    EXPECT_EQ(info.decode_evictions, 1u);
    DuckTexturePixels gone;
    // The answer is 0 and not -1: an evicted entry counts as not decoded, not as failed.
    EXPECT_EQ(duck_texture_pack_acquire_decoded(pack, id_of(pack, 1), &gone), 0) << "evicted";
    const std::vector<uint8_t> ref = read_bytes(fixture("img/px.rgba"));
    EXPECT_EQ(std::vector<uint8_t>(held.pixels, held.pixels + ref.size()), ref) << "the lease keeps its pixels";
    duck_texture_pixels_release(&held);
    // 8192 * 2048 * 4 is 67108864 bytes against a budget of 364, so no eviction could make room.
    EXPECT_EQ(settle(pack, id_of(pack, 3)), -1) << "larger than the whole budget";
    duck_texture_pack_set_decode_budget(pack, 0);
    // The refusal comes from the request itself, so there is nothing to wait for with settle.
    EXPECT_EQ(duck_texture_pack_request_decode(pack, id_of(pack, 1)), -1) << "a zero budget decodes nothing";
    duck_texture_pack_destroy(pack);

    // The same zero budget, this time from the pack's configuration; the pack is opened again so
    // that the file is read.
    write_text(d / "config.yaml", "MaxReplacementCacheVRAMUsage: 0\n");
    pack = open_pack(d);
    ASSERT_TRUE(pack);
    EXPECT_EQ(duck_texture_pack_request_decode(pack, id_of(pack, 1)), -1);
    duck_texture_pack_destroy(pack);
}

// Fills the image from a linear congruential generator, so the same size and seed give the same
// bytes and a test can rebuild its expected pixels instead of keeping them. Seed 1 steps to
// 0x41C67EA6, whose bits 16 to 23 make the first byte 0xC6.
DuckTextureImage pattern_image(uint32_t w, uint32_t h, uint32_t seed)
{
    DuckTextureImage img;
    img.width = w;
    img.height = h;
    // The cast comes first so that the product is computed in size_t and not in 32 bits.
    img.rgba.resize(size_t(w) * h * 4);
    for (uint8_t &b : img.rgba)
        b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    return img;
}

// Gives the script's own "ok ..." line when both tools accept the file; otherwise the text starts
// with the name of the tool that refused it, so a failed comparison shows the cause. A pngcheck
// failure is reported ahead of the script's.
std::string check_png(const fs::path &file)
{
    std::string out;
    const int py = texturetest::run(std::string(VM_PYTHON) + " " VM_TEST_SOURCE_DIR "/check_dump_png.py '" +
                                        file.string() + "'",
                                    &out);
    std::string pc;
    const int png = texturetest::run(std::string(VM_PNGCHECK) + " -q '" + file.string() + "' 2>&1", &pc);
    if (png != 0)
        return "pngcheck: " + pc;
    return py == 0 ? out : "check_dump_png: " + out;
}

// Writes the decoded image as bare 8-bit RGBA to standard output, the same layout as
// DuckTextureImage::rgba, so the two compare byte for byte.
std::vector<uint8_t> magick_rgba(const fs::path &file)
{
    std::string out;
    texturetest::run(std::string(VM_CONVERT) + " '" + file.string() + "' -depth 8 rgba:-", &out);
    return std::vector<uint8_t>(out.begin(), out.end());
}

// The region covers the whole texture. The fields not set here, among them the offsets and the
// palette hash, keep their defaults, and a C16 key is valid only without a palette hash.
DuckTextureKey c16key(uint64_t hash, uint16_t w, uint16_t h)
{
    DuckTextureKey k;
    k.hash = hash;
    k.mode = 2;
    k.width = w;
    k.height = h;
    k.region_width = w;
    k.region_height = h;
    return k;
}

TEST(DuckWorker, DumpsAreStoredPngsPublishedWithoutReplacing)
{
    const fs::path d = scratch("worker-dumps");
    DuckTexturePack *pack = open_pack(d);
    ASSERT_TRUE(pack);
    struct Case {
        uint32_t w, h;
        // The script's line: width, height and the number of stored blocks. Deflate limits a
        // stored block to 65535 bytes, and 200 x 100 needs 100 * (1 + 800) = 80100 with a filter
        // byte per row, hence 2.
        const char *layout;
    } cases[] = {{1, 1, "ok 1 1 1\n"}, {200, 100, "ok 200 100 2\n"}, {16, 16, "ok 16 16 1\n"}};
    std::string err;
    for (const Case &c : cases) {
        // The width serves as hash and seed too, which lets the loop after the flush rebuild both
        // the file name and the pixels.
        const DuckTextureImage img = pattern_image(c.w, c.h, c.w);
        ASSERT_EQ(duck_texture_pack_queue_dump(pack, c16key(c.w, uint16_t(c.w), uint16_t(c.h)), img, err), 1) << err;
    }
    // A file already under the final name is never replaced; a second dump of one name writes nothing.
    const std::string taken = duck_texture_stem(c16key(7, 16, 16)) + ".png";
    write_text(d / "dumps" / taken, "mine");
    ASSERT_EQ(duck_texture_pack_queue_dump(pack, c16key(7, 16, 16), pattern_image(16, 16, 1), err), 1);
    // Same key as the 16 x 16 case but other pixels. Queueing still answers 1; the comparison
    // after the flush expects seed 16, so the first dump has to win.
    ASSERT_EQ(duck_texture_pack_queue_dump(pack, c16key(16, 16, 16), pattern_image(16, 16, 99), err), 1);
    char why[256];
    // The worker writes the files, so they may be inspected only after the flush has returned.
    ASSERT_EQ(duck_texture_pack_flush_dumps(pack, why, sizeof why), 1) << why;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.w);
        const fs::path file = d / "dumps" / (duck_texture_stem(c16key(c.w, uint16_t(c.w), uint16_t(c.h))) + ".png");
        EXPECT_EQ(check_png(file), c.layout);
        EXPECT_EQ(magick_rgba(file), pattern_image(c.w, c.h, c.w).rgba);
    }
    EXPECT_EQ(read_bytes(d / "dumps" / taken), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
    size_t files = 0;
    for (const fs::directory_entry &e : fs::directory_iterator(d / "dumps")) {
        // A leftover name with .partial- would mean that a dump was never published or its
        // temporary file not removed.
        EXPECT_EQ(e.path().string().find(".partial-"), std::string::npos) << e.path();
        ++files;
    }
    // Three cases and the file that was there before; the two dumps whose names were taken add
    // none.
    EXPECT_EQ(files, 4u);
    DuckTexturePackInfo info;
    duck_texture_pack_get_info(pack, &info);
    // Counts accepted requests, not files: three cases plus the two that wrote nothing.
    EXPECT_EQ(info.dumps_queued, 5u);

    EXPECT_EQ(duck_texture_pack_queue_dump(pack, DuckTextureKey{}, pattern_image(1, 1, 1), err), -1);
    DuckTextureImage bad = pattern_image(4, 4, 1);
    // A 4 x 4 image needs 64 bytes; with 63 the size check refuses it before anything is queued.
    bad.rgba.pop_back();
    EXPECT_EQ(duck_texture_pack_queue_dump(pack, c16key(9, 4, 4), bad, err), -1);
    duck_texture_pack_destroy(pack);
}

// The first half destroys a pack right after queueing, the second makes the dump folder impossible
// to create and follows the error through flush, later requests and the pack's notes.
TEST(DuckWorker, DestroyWritesEveryQueuedDumpAndAWriterFailureStopsDumping)
{
    const fs::path d = scratch("worker-destroy");
    DuckTexturePack *pack = open_pack(d);
    ASSERT_TRUE(pack);
    std::string err;
    for (uint64_t i = 1; i <= 12; ++i)
        ASSERT_EQ(duck_texture_pack_queue_dump(pack, c16key(i, 64, 64), pattern_image(64, 64, uint32_t(i)), err), 1);
    // There is no flush before this, so destroy itself has to finish the twelve queued dumps
    // before it returns.
    duck_texture_pack_destroy(pack);
    for (uint64_t i = 1; i <= 12; ++i)
        EXPECT_TRUE(fs::exists(d / "dumps" / (duck_texture_stem(c16key(i, 64, 64)) + ".png"))) << i;

    const fs::path f = scratch("worker-fail");
    // A regular file named dumps prevents a directory of that name from being created.
    write_text(f / "dumps", "a file where the folder should be");
    pack = open_pack(f);
    ASSERT_TRUE(pack);
    // The first dump is still accepted; the error is reported by the flush that follows.
    ASSERT_EQ(duck_texture_pack_queue_dump(pack, c16key(1, 4, 4), pattern_image(4, 4, 1), err), 1);
    char why[256];
    EXPECT_EQ(duck_texture_pack_flush_dumps(pack, why, sizeof why), -1);
    // rfind with position 0 tests for a prefix only, which leaves the rest of the message open.
    EXPECT_EQ(std::string(why).rfind("cannot create texture dump directory: ", 0), 0u) << why;
    // Once writing has failed, further dumps are refused with the same message the flush gave.
    EXPECT_EQ(duck_texture_pack_queue_dump(pack, c16key(2, 4, 4), pattern_image(4, 4, 1), err), -1);
    EXPECT_EQ(err, why);
    DuckTexturePackInfo info;
    duck_texture_pack_get_info(pack, &info);
    EXPECT_NE(std::string(info.notes).find("cannot create texture dump directory: "), std::string::npos);
    duck_texture_pack_destroy(pack);
}

// Texels as a dump shows them: 5-bit channels widened, colour 0 transparent, the rest opaque.
std::vector<uint8_t> rgba_of(const std::vector<uint16_t> &words)
{
    std::vector<uint8_t> out;
    for (uint16_t c : words) {
        // Takes red from the low five bits, then green, then blue. Adding 15 before dividing by 31
        // rounds to nearest: 1 gives 270 / 31 = 8, 16 gives 132 and 31 gives 255.
        for (int s : {0, 5, 10})
            out.push_back(uint8_t((((c >> s) & 31) * 255 + 15) / 31));
        // Only the whole word 0 is transparent; 0x8000, black with the top bit set, stays opaque.
        out.push_back(c == 0 ? 0 : 255);
    }
    return out;
}

// A round trip: builds the texels by hand, dumps them under a key taken from tracked VRAM, copies
// the file into a second pack, and expects a draw from the same VRAM to find it and decode the
// same pixels.
TEST(DuckWorker, ADumpedTextureReplacesTheTextureItCameFrom)
{
    std::vector<uint16_t> vram = texturetest::patterned_vram(21);
    vram[256 * 1024 + 768] = 0;
    // With the word before it, this fixes the first four texels: palette indices 0, 0, 1 and 128.
    vram[256 * 1024 + 769] = 0x8001;
    // An 8-bit texture of 32 x 32 words at (768, 256) and its 256-word palette at (0, 481).
    std::vector<uint16_t> palette(vram.begin() + 481 * 1024, vram.begin() + 481 * 1024 + 256);
    std::vector<uint16_t> texels;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) {
            // Two texels share a word, the left one in the low byte. For x = 3 in row 0 the word
            // is at column 769, 0x8001, and a shift by 8 gives index 128.
            const uint16_t word = vram[size_t(256 + y) * 1024 + 768 + size_t(x / 2)];
            texels.push_back(palette[(word >> ((x & 1) * 8)) & 0xFF]);
        }
    DuckTextureImage img;
    img.width = 64;
    img.height = 32;
    img.rgba = rgba_of(texels);
    const std::vector<uint8_t> expect = img.rgba;

    const fs::path a = scratch("reimport-a");
    DuckTexturePack *pack = open_pack(a);
    ASSERT_TRUE(pack);
    ASSERT_EQ(duck_texture_pack_track_upload(pack, 768, 256, 32, 32, vram.data(), vram.size()), 1);
    std::vector<DuckTextureUploadView> up;
    duck_texture_pack_tracked_uploads(pack, up);
    ASSERT_EQ(up.size(), 1u);
    DuckTextureKey key;
    // The hash comes from the pack's own upload tracking, so the dump's name carries the value
    // that the second pack will compute for the same upload.
    key.hash = up[0].source_hash;
    ASSERT_TRUE(duck_texture_palette_hash(vram.data(), 1, 0, 481, 0, 255, key.palette_hash));
    key.mode = 1;
    // Width is in words and region_width in texels: 32 words hold 64 eight-bit texels.
    key.width = 32;
    key.height = 32;
    key.region_width = 64;
    key.region_height = 32;
    key.palette_max = 255;
    std::string err;
    ASSERT_EQ(duck_texture_pack_queue_dump(pack, key, img, err), 1) << err;
    // Destroying the pack completes the dump, so the file can be read below.
    duck_texture_pack_destroy(pack);
    const fs::path dumped = a / "dumps" / (duck_texture_stem(key) + ".png");
    ASSERT_EQ(check_png(dumped), "ok 64 32 1\n");
    EXPECT_EQ(magick_rgba(dumped), expect);

    const fs::path b = scratch("reimport-b");
    fs::create_directories(b / "replacements");
    // The file name has to stay as it was, since it holds the key by which the second pack
    // recognises the texture.
    fs::copy_file(dumped, b / "replacements" / dumped.filename());
    pack = open_pack(b);
    ASSERT_TRUE(pack);
    // The second pack has seen no uploads yet, so the same one is tracked again before a draw is
    // matched.
    ASSERT_EQ(duck_texture_pack_track_upload(pack, 768, 256, 32, 32, vram.data(), vram.size()), 1);
    HdTextureDrawQuery q;
    q.page_x = 768;
    q.page_y = 256;
    q.mode = 1;
    q.u_min = 0;
    // Both ends of the ranges are inclusive: 0 to 63 and 0 to 31 cover the full 64 x 32 texels.
    q.u_max = 63;
    q.v_min = 0;
    q.v_max = 31;
    q.clut_x = 0;
    q.clut_y = 481;
    // The query points at the caller's VRAM, which must stay alive and unchanged until the match
    // is done.
    q.vram = vram.data();
    q.vram_words = vram.size();
    DuckTextureMatch m;
    ASSERT_EQ(duck_texture_pack_match(pack, &q, &m), 1);
    EXPECT_EQ(fs::path(m.path).filename(), dumped.filename());
    ASSERT_EQ(settle(pack, m.entry_id), 1);
    DuckTexturePixels px;
    ASSERT_EQ(duck_texture_pack_acquire_decoded(pack, m.entry_id, &px), 1);
    EXPECT_EQ(std::vector<uint8_t>(px.pixels, px.pixels + expect.size()), expect);
    duck_texture_pixels_release(&px);
    duck_texture_pack_destroy(pack);
}

// Keeps forty images in demand under a budget for eight, so requests, leases and evictions overlap
// with the worker's decoding.
TEST(DuckWorker, ManyBorrowersWhileTheWorkerDecodes)
{
    const fs::path d = scratch("worker-borrowers");
    for (uint64_t i = 1; i <= 40; ++i)
        write_bytes(d / "replacements" / (c16name(i) + ".png"), read_bytes(fixture("img/px.png")));
    DuckTexturePack *pack = open_pack(d);
    ASSERT_TRUE(pack);
    // 364 * 8 = 2912 bytes.
    duck_texture_pack_set_decode_budget(pack, 13 * 7 * 4 * 8);
    // At least 200 rounds of borrowing while the worker decodes, and on until it has decoded eight
    // images however slowly it is given the processor (a generous bound keeps a broken worker from
    // hanging the suite).
    auto decoded = [pack] {
        DuckTexturePackInfo info;
        duck_texture_pack_get_info(pack, &info);
        return info.decoded_images;
    };
    int ready = 0;
    for (int round = 0; round < 60000 && ready < 40 && (round < 200 || decoded() < 8); ++round) {
        // Starts again each round, so it counts the images borrowed in one pass, not over the
        // whole test.
        ready = 0;
        for (uint64_t id = 1; id <= 40; ++id) {
            // Anything but 1 has no pixels yet; asking again in each round also brings back images
            // that were evicted.
            if (duck_texture_pack_request_decode(pack, id) != 1)
                continue;
            DuckTexturePixels px;
            // May fail even though the request just answered 1, because the worker can evict the
            // image between the two calls. That is allowed and simply not counted.
            if (duck_texture_pack_acquire_decoded(pack, id, &px) == 1) {
                ++ready;
                // Byte 3 is the alpha of the first pixel, which is 0 in this fixture.
                EXPECT_EQ(px.pixels[3], 0);
                duck_texture_pixels_release(&px);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    DuckTexturePackInfo info;
    duck_texture_pack_get_info(pack, &info);
    // The bound is checked while the worker may still be running, so the cache has to respect its
    // budget at any moment and not only when idle.
    EXPECT_LE(info.decoded_bytes, 13u * 7u * 4u * 8u);
    EXPECT_GE(info.decoded_images, 8u);
    duck_texture_pack_destroy(pack);
}

} // namespace
