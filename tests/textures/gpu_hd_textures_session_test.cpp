// The HD texture session: configure's layout decisions and refusals, reload carrying tracking, the
// draw path with the CRC-32-keyed pack (keys named with zlib's CRC-32), the residency blob, the
// diagnostics texts, the texture window query, and multi-part composition pixels worked out by hand
// from the format (base texel widening, part alpha classes, scale, cache eviction).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "texture_test_support.h"
#include "textures/gpu_hd_textures.h"
#include "textures/gpu_hd_textures_internal.h"

namespace {

namespace fs = std::filesystem;
using texturetest::fixture;
using texturetest::read_bytes;
using texturetest::scratch;
using texturetest::write_bytes;
using texturetest::write_text;

// Hashes the words as little-endian bytes whatever the host's byte order, so 0x1234 enters the CRC
// as 34 12. The tests name pack files with this result, and a draw is replaced only if the session
// computes the same value from the words in VRAM.
uint32_t zcrc(const std::vector<uint16_t> &words)
{
    std::vector<uint8_t> le;
    for (uint16_t w : words) {
        le.push_back(uint8_t(w));
        le.push_back(uint8_t(w >> 8));
    }
    return uint32_t(crc32(0, le.data(), uInt(le.size())));
}

// The texture CRC comes first and the CLUT CRC second, each as eight upper-case hex digits. A
// texture without a CLUT uses 0 for the second half, which gives a name like
// 0000ABCD-00000000.png. The name takes 21 characters and a terminator, so 32 bytes are enough.
std::string key_name(uint32_t t, uint32_t c)
{
    char b[32];
    std::snprintf(b, sizeof b, "%08X-%08X.png", t, c);
    return b;
}

// The session lives behind free functions, so state would leak from one test to the next without
// this fixture. It lends the session a zeroed 1024 x 512 word VRAM that the tests may change
// directly between calls.
class HdSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The buffer gets its full size before its address is handed over. Resizing it later could
        // move it and leave the session with a dangling pointer.
        vram.assign(1024 * 512, 0);
        gpu_hd_textures_set_renderer_port(nullptr);
        gpu_hd_textures_set_vram(vram.data());
    }
    void TearDown() override
    {
        // Shutdown comes first, while the VRAM pointer is still valid; the pointer is withdrawn
        // before the vector behind it is destroyed.
        gpu_hd_textures_shutdown();
        gpu_hd_textures_set_vram(nullptr);
    }
    // Puts words at (x, y) as an upload and notes it.
    void upload(int32_t x, int32_t y, int32_t w, int32_t h, const std::vector<uint16_t> &words)
    {
        // The order matters: begin_upload runs before the words change, and track_upload runs
        // after them. The tracking call receives only the rectangle, so the content must already
        // be in VRAM when it is made.
        gpu_hd_textures_begin_upload(x, y, w, h);
        // Rows wrap at 512 and columns at 1024, so an upload across the edge continues on the
        // opposite side. The vector must hold w * h words, row after row.
        for (int32_t j = 0; j < h; ++j)
            for (int32_t i = 0; i < w; ++i)
                vram[size_t((y + j) & 511) * 1024 + size_t((x + i) & 1023)] = words[size_t(j * w + i)];
        gpu_hd_textures_track_upload(x, y, w, h);
    }
    // Acquires until the background decode is done.
    int acquire(uint16_t texpage, uint16_t cx, uint16_t cy, std::vector<int32_t> lim, GpuHdTextureImage &img)
    {
        // The limits are u min, v min, u max, v max. An acquire returns 0 both while the image is
        // being decoded and when there is no replacement, so a draw that never matches costs the
        // full 2000 rounds, at least 4 seconds. On success the caller holds a lease and must
        // release it.
        for (int i = 0; i < 2000; ++i) {
            if (gpu_hd_textures_acquire_draw(texpage, cx, cy, lim.data(), 0, 0, &img))
                return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return 0;
    }
    std::vector<uint16_t> vram;
};

// Goes through configure's outcomes in sequence on one global session. The order matters, because
// later checks look at what an earlier successful call installed.
TEST_F(HdSession, ConfigureChoosesThePackLayoutAndRefusesClearly)
{
    const fs::path d = scratch("session-configure");
    // Preset so that the comparison after the first call shows that configure itself wrote the
    // buffer, rather than having left it alone.
    char err[256] = "stale";
    EXPECT_EQ(gpu_hd_textures_configure("", 0, 0, err, sizeof err), 1);
    EXPECT_STREQ(err, "");
    EXPECT_EQ(gpu_hd_textures_configure(nullptr, 1, 0, err, sizeof err), 0);
    EXPECT_STREQ(err, "Select an external texture-pack directory.");

    // The folder exists but holds no numeric PNGs, so it is refused with a reason. The two checks
    // for missing subfolders make sure that a refused configure creates nothing on disk.
    fs::create_directories(d / "game-texture-replacements");
    EXPECT_EQ(gpu_hd_textures_configure((d / "game-texture-replacements").c_str(), 1, 0, err, sizeof err), 0);
    EXPECT_STREQ(err, "no numeric PNGs or Hashes.ini + replacement directory found") << "the CRC-32 pack's reason";
    EXPECT_FALSE(fs::exists(d / "game-texture-replacements/replacements"));
    EXPECT_FALSE(fs::exists(d / "game-texture-replacements/dumps"));

    // Here the path itself ends in the replacements folder, so the pack's root is its parent and
    // the dumps folder has to appear there.
    fs::create_directories(d / "duck/replacements");
    ASSERT_EQ(gpu_hd_textures_configure((d / "duck/replacements").c_str(), 1, 0, err, sizeof err), 1) << err;
    EXPECT_TRUE(fs::is_directory(d / "duck/dumps")) << "beside the replacements folder, not inside it";
    EXPECT_FALSE(fs::exists(d / "duck/replacements/dumps"));
    HdTexturesDiag diag;
    gpu_hd_textures_get_diag(&diag);
    EXPECT_EQ(diag.format, 2);
    EXPECT_EQ(diag.active, 1);
    EXPECT_TRUE(gpu_hd_textures_active());

    // The name uses short hex numbers without padding and still counts as a replacement. The pack
    // is opened and indexed although nothing is switched on, so format and count are filled in
    // while active stays 0.
    write_bytes(d / "numeric/1-2.png", read_bytes(fixture("img/px.png")));
    ASSERT_EQ(gpu_hd_textures_configure((d / "numeric").c_str(), 0, 0, err, sizeof err), 1) << err;
    gpu_hd_textures_get_diag(&diag);
    EXPECT_EQ(diag.format, 1);
    EXPECT_EQ(diag.replacement_count, 1u);
    EXPECT_EQ(diag.active, 0);
    EXPECT_FALSE(gpu_hd_textures_active()) << "both switches off";

    // A failing configure leaves the installed session.
    EXPECT_EQ(gpu_hd_textures_configure((d / "missing/x-texture-replacements").c_str(), 1, 0, err, sizeof err), 0);
    // The root must still be the numeric folder of the last successful configure, not the missing
    // one just tried.
    gpu_hd_textures_get_diag(&diag);
    EXPECT_EQ(std::string(diag.root), (d / "numeric").string());

    // After shutdown there is no remembered root to open again, so reload has to fail with its own
    // text, and the diagnostics must report no root.
    gpu_hd_textures_shutdown();
    EXPECT_EQ(gpu_hd_textures_reload(err, sizeof err), 0);
    EXPECT_STREQ(err, "No texture-pack session is active.");
    gpu_hd_textures_get_diag(&diag);
    EXPECT_STREQ(diag.root, "");
    // A null destination must be accepted without a crash; there is no result to check.
    gpu_hd_textures_get_diag(nullptr);
}

// Follows one replacement through a session's life: matched, kept over a reload, saved and
// restored as a blob, rebuilt by a restage, dropped by a fill and found again in a new session.
// Each step relies on the tracking state the previous one left.
TEST_F(HdSession, BeetleDrawIsReplacedAndTrackingSurvivesReloadAndResidency)
{
    // One 16-entry CLUT and a texture of 16 x 64 words, which is 64 x 64 texels in 4-bit mode.
    // Both get varied values, so that neither CRC is that of a uniform block.
    std::vector<uint16_t> clut(16), tex(16 * 64);
    for (size_t i = 0; i < clut.size(); ++i)
        clut[i] = uint16_t(0x1234 + i * 77);
    for (size_t i = 0; i < tex.size(); ++i)
        tex[i] = uint16_t(i * 2654435761u >> 7);
    const fs::path d = scratch("session-beetle");
    // The file is named from the same words that are uploaded below, so the draw can match only if
    // both CRCs are computed over exactly those words.
    write_bytes(d / key_name(zcrc(tex), zcrc(clut)), read_bytes(fixture("img/px.png")));
    char err[256];
    ASSERT_EQ(gpu_hd_textures_configure(d.c_str(), 1, 0, err, sizeof err), 1) << err;
    // The CLUT goes to (0, 480), the position the draws pass as cx and cy. The texture goes to x
    // 640, which is page 10 because pages are 64 words apart.
    upload(0, 480, 16, 1, clut);
    upload(640, 0, 16, 64, tex);

    // 4-bit page 10, u 8..39 (words 2..9), v 3..10, CLUT (0, 480).
    GpuHdTextureImage img;
    ASSERT_EQ(acquire(10, 0, 480, {8, 3, 39, 10}, img), 1);
    EXPECT_EQ(img.mode, 1);
    // These are the dimensions of the replacement PNG, and the pitch is in bytes: 13 pixels of 4
    // bytes make 52. The source fields below count native texels instead.
    EXPECT_EQ(img.width, 13u);
    EXPECT_EQ(img.height, 7u);
    EXPECT_EQ(img.pitch, 52u);
    EXPECT_EQ(img.source_w, 64u) << "four texels per word of the 16-word upload";
    EXPECT_EQ(img.source_h, 64u);
    EXPECT_EQ(img.source_x, 0);
    EXPECT_EQ(img.source_y, 0);
    // The texture CRC fills the upper 32 bits and the CLUT CRC the lower 32, the same order as in
    // the file name.
    EXPECT_EQ(img.key, uint64_t(zcrc(tex)) << 32 | zcrc(clut));
    gpu_hd_textures_release_image(&img);
    EXPECT_EQ(img.lease, nullptr);
    gpu_hd_textures_release_image(nullptr);
    // Another CLUT: no replacement.
    EXPECT_EQ(gpu_hd_textures_acquire_draw(10, 16, 480, std::vector<int32_t>{8, 3, 39, 10}.data(), 0, 0, &img), 0);

    // Reloading the same root keeps the tracked upload.
    ASSERT_EQ(gpu_hd_textures_reload(err, sizeof err), 1) << err;
    ASSERT_EQ(acquire(10, 0, 480, {0, 0, 63, 63}, img), 1);
    // Kept to compare with the value from a session configured later, which must differ even
    // though the pack and the texture are the same.
    const uint64_t generation = img.source;
    gpu_hd_textures_release_image(&img);

    // Residency: saved with this VRAM and pack, refused when either differs or the blob is damaged.
    uint8_t *blob = nullptr;
    size_t size = 0;
    ASSERT_EQ(gpu_hd_textures_residency_save(&blob, &size), 1);
    // The load below refuses fewer than 16 bytes, and 24 bytes is what an empty tracking state
    // takes in the CRC-32-keyed pack's own format.
    ASSERT_GE(size, 16u + 24u);
    EXPECT_EQ(std::memcmp(blob, "PHDR", 4), 0);
    // Tracking is cleared and shown to be gone, so a match after the load can only come from the
    // blob.
    gpu_hd_textures_reset_tracking();
    EXPECT_EQ(gpu_hd_textures_acquire_draw(10, 0, 480, std::vector<int32_t>{0, 0, 63, 63}.data(), 0, 0, &img), 0);
    // The damage is done to a copy, because the original must still load further down. Byte 4 is
    // the first one after the four-byte magic, where the version starts.
    std::vector<uint8_t> v1(blob, blob + size);
    v1[4] = 1;
    EXPECT_EQ(gpu_hd_textures_residency_load(v1.data(), v1.size()), 0) << "version 1";
    EXPECT_EQ(gpu_hd_textures_residency_load(blob, 15), 0) << "shorter than 16 bytes";
    // Word 5 of row 0 lies outside both the CLUT at row 480 and the texture at x 640, yet flipping
    // one of its bits is enough for a refusal. The blob is tied to VRAM beyond the tracked
    // rectangles. The second flip restores the word.
    vram[5] ^= 1;
    EXPECT_EQ(gpu_hd_textures_residency_load(blob, size), 0) << "another VRAM content";
    vram[5] ^= 1;
    ASSERT_EQ(gpu_hd_textures_residency_load(blob, size), 1);
    // The save hands over a buffer that the caller releases with free.
    std::free(blob);
    ASSERT_EQ(acquire(10, 0, 480, {0, 0, 63, 63}, img), 1);
    gpu_hd_textures_release_image(&img);

    // Restage after a state load rebuilds tracking from VRAM for the remembered uploads.
    gpu_hd_textures_restage();
    ASSERT_EQ(acquire(10, 0, 480, {0, 0, 63, 63}, img), 1);
    gpu_hd_textures_release_image(&img);

    // A fill over one word drops the replacement; a new session has a new generation.
    gpu_hd_textures_invalidate(650, 10, 1, 1);
    // The filled word at (650, 10) lies inside the upload's x 640..655 and y 0..63. The draw
    // samples the whole texture, so one lost word is enough to leave it without a replacement.
    EXPECT_EQ(gpu_hd_textures_acquire_draw(10, 0, 480, std::vector<int32_t>{0, 0, 63, 63}.data(), 0, 0, &img), 0);
    ASSERT_EQ(gpu_hd_textures_configure(d.c_str(), 1, 0, err, sizeof err), 1) << err;
    // Only the texture is uploaded again, since a new session starts with no tracked uploads. The
    // CLUT's words are still in VRAM at (0, 480), and that is enough for the draw to match.
    upload(640, 0, 16, 64, tex);
    ASSERT_EQ(acquire(10, 0, 480, {0, 0, 63, 63}, img), 1);
    EXPECT_NE(img.source, generation);
    gpu_hd_textures_release_image(&img);

    HdTexturesDiag diag;
    gpu_hd_textures_get_diag(&diag);
    // The counters nest: a ready draw is also a matched one, and a matched draw is also a query.
    // Only lower bounds are checked because acquire() repeats its query an unpredictable number of
    // times.
    EXPECT_GE(diag.ready_draws, 1u);
    EXPECT_GE(diag.matched_draws, diag.ready_draws);
    EXPECT_GE(diag.draw_queries, diag.matched_draws);
}

// A key named by two files of the pack is ambiguous: the start-up line counts it apart from the
// replacements, and a draw of that texture keeps the game's own while a draw of a key named once is
// replaced.
TEST_F(HdSession, AnAmbiguousKeyIsReportedAndKeepsTheGamesTexture)
{
    // Two uniform textures with different words, so their CRCs differ. Both are drawn in 15-bit
    // mode, which has no CLUT, hence the 0 in the second half of their names.
    std::vector<uint16_t> twice(16 * 16, 0x7C1F), once(16 * 16, 0x03E0);
    const fs::path d = scratch("session-ambiguous");
    const uint32_t crc_twice = zcrc(twice);
    write_bytes(d / key_name(crc_twice, 0), read_bytes(fixture("img/px.png")));
    // Lower case and without leading zeros: for a CRC of 0x00AB12CD the two files would be
    // 00AB12CD-00000000.png and ab12cd-0.png, different names on disk for one key.
    char lower[32];
    std::snprintf(lower, sizeof lower, "%x-0.png", crc_twice); // the same key, written another way
    write_bytes(d / lower, read_bytes(fixture("img/px.png")));
    write_bytes(d / key_name(zcrc(once), 0), read_bytes(fixture("img/px.png")));
    char err[256];
    // Capture starts before configure, which prints the line, and ends before the first assertion,
    // so a failed ASSERT cannot leave stdout captured.
    testing::internal::CaptureStdout();
    const int configured = gpu_hd_textures_configure(d.c_str(), 1, 0, err, sizeof err);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(configured, 1) << err;
    // Three files make two keys. The doubled key counts once as ambiguous and is not among the
    // replacements.
    EXPECT_NE(out.find("velmorath: texture pack '" + d.string() + "': 1 replacements, 1 ambiguous, 0 ignored\n"),
              std::string::npos)
        << out;

    upload(512, 0, 16, 16, twice);
    upload(512, 256, 16, 16, once);
    GpuHdTextureImage img;
    // The page word is 8 for x 512, 0x10 for the lower half at y 256, and 2 << 7 for 15-bit
    // colour. Without 0x10 the same draw samples the other texture, at y 0.
    ASSERT_EQ(acquire(8 | 0x10 | (2 << 7), 0, 0, {0, 0, 15, 15}, img), 1) << "the key named once is replaced";
    EXPECT_EQ(img.key, uint64_t(zcrc(once)) << 32);
    gpu_hd_textures_release_image(&img);
    HdTexturesDiag before, after;
    // The acquire above may have queried many times, so the next draw is judged by the difference
    // between two snapshots and not by absolute counts.
    gpu_hd_textures_get_diag(&before);
    EXPECT_EQ(gpu_hd_textures_acquire_draw(8 | (2 << 7), 0, 0, std::vector<int32_t>{0, 0, 15, 15}.data(), 0, 0, &img), 0);
    gpu_hd_textures_get_diag(&after);
    EXPECT_EQ(after.draw_queries, before.draw_queries + 1);
    EXPECT_EQ(after.matched_draws, before.matched_draws) << "the ambiguous key matches nothing";
}

// Files of the pack replaced or removed while the session runs: the draw keeps the game's texture and
// nothing breaks; a reload sees the pack as it is now.
TEST_F(HdSession, PackChangedWhileRunning)
{
    std::vector<uint16_t> tex(16 * 16, 0x7FFF);
    const fs::path d = scratch("session-changed");
    const std::string name = key_name(zcrc(tex), 0);
    write_bytes(d / name, read_bytes(fixture("img/px.png")));
    // This second numeric file, which no draw uses, keeps the folder recognisable as a
    // CRC-32-keyed pack once the first file has been removed.
    write_bytes(d / "00000001-00000000.png", read_bytes(fixture("img/px.png")));
    char err[256];
    ASSERT_EQ(gpu_hd_textures_configure(d.c_str(), 1, 0, err, sizeof err), 1) << err;
    // The file is overwritten after configure has indexed its name and before the first draw asks
    // for it, so the decoder is the one to meet the bad content.
    write_text(d / name, "no longer a PNG");
    upload(512, 0, 16, 16, tex);
    GpuHdTextureImage img;
    // Polls through all the rounds on purpose: a single 0 would only show that the decode had not
    // finished.
    EXPECT_EQ(acquire(8 | (2 << 7), 0, 0, {0, 0, 15, 15}, img), 0) << "a damaged file keeps the game's texture";
    fs::remove(d / name);
    ASSERT_EQ(gpu_hd_textures_reload(err, sizeof err), 1) << err;
    // One call is enough here, because the reloaded index no longer has the key and there is no
    // decode to wait for.
    EXPECT_EQ(gpu_hd_textures_acquire_draw(8 | (2 << 7), 0, 0, std::vector<int32_t>{0, 0, 15, 15}.data(), 0, 0, &img), 0);
    fs::remove(d / "00000001-00000000.png");
    EXPECT_EQ(gpu_hd_textures_reload(err, sizeof err), 1) << "the directory still opens as a DuckStation-format pack";
    HdTexturesDiag diag;
    gpu_hd_textures_get_diag(&diag);
    // The session was opened as format 1, so the reload chose the layout afresh from what the
    // folder now holds.
    EXPECT_EQ(diag.format, 2);
}

// Compares the addresses and not the characters. Callers receive a borrowed pointer, so fetching
// the diagnostics again must not move the text.
TEST_F(HdSession, DiagnosticTextPointersStayValid)
{
    const fs::path d = scratch("session-diag");
    fs::create_directories(d / "replacements");
    char err[256];
    ASSERT_EQ(gpu_hd_textures_configure(d.c_str(), 1, 0, err, sizeof err), 1) << err;
    HdTexturesDiag a, b;
    gpu_hd_textures_get_diag(&a);
    gpu_hd_textures_get_diag(&b);
    EXPECT_EQ(a.diagnostic, b.diagnostic) << "the same text, the same pointer";
}

// The window's low five bits are the u mask and bits 10..14 the u offset, both in units of 8
// texels. Masked bits of u are replaced by the offset's bits. Mask 4 with offset 4 forces bit 5
// on, so 0..31 becomes 32..63; mask 31 with offset 0 clears bits 3 to 7, so 0..255 folds into
// 0..7.
TEST_F(HdSession, TextureWindowMapsEveryCoordinate)
{
    struct Case {
        int32_t lo, hi;
        uint32_t window;
        int u_min, u_max;
    } cases[] = {
        {0, 15, 1u | (1u << 10), 8, 15},
        {0, 31, 0, 0, 31},
        {0, 31, 4u | (4u << 10), 32, 63},
        {0, 255, 31u, 0, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.window);
        HdTextureDrawQuery q;
        const int32_t rect[4] = {c.lo, 0, c.hi, 0};
        ASSERT_TRUE(gpu_hd_textures_draw_query(0, 0, 0, rect, c.window, q));
        EXPECT_EQ(q.u_min, c.u_min);
        EXPECT_EQ(q.u_max, c.u_max);
    }
    HdTextureDrawQuery q;
    // The first rectangle ends before it starts, and the second reaches 256, one past the last
    // texel coordinate. The query using 3 << 7 has a valid rectangle and is refused for its colour
    // mode.
    const int32_t reversed[4] = {5, 0, 4, 0}, out_of_range[4] = {0, 0, 256, 0};
    EXPECT_FALSE(gpu_hd_textures_draw_query(3 << 7, 0, 0, std::vector<int32_t>{0, 0, 1, 1}.data(), 0, q));
    EXPECT_FALSE(gpu_hd_textures_draw_query(0, 0, 0, reversed, 0, q));
    EXPECT_FALSE(gpu_hd_textures_draw_query(0, 0, 0, out_of_range, 0, q));
}

// ---- Composition ----

using hdsession::Composition;
using hdsession::DecodedParts;
using hdsession::Session;

struct Picture {
    std::vector<uint8_t> rgba;
    int w, h;
};

// The visible rectangle equals the whole region, so nothing is clipped. The id goes into the
// match, and different ids give otherwise equal parts different signatures.
DuckTextureMatch part(int32_t u, int32_t v, uint16_t w, uint16_t h, uint64_t id, bool semi = false)
{
    DuckTextureMatch m;
    m.entry_id = id;
    m.region_u = m.visible_u = u;
    m.region_v = m.visible_v = v;
    m.region_width = m.visible_width = w;
    m.region_height = m.visible_height = h;
    m.key.semi_transparent = semi ? 1 : 0;
    return m;
}

// Lends the pixels without a lease or a copy, so the Picture must outlive every use of the parts.
// The stride is in bytes: 32 for an image 8 pixels wide.
void lend(DecodedParts &d, size_t i, const Picture &p)
{
    d.parts[i].pixels = p.rgba.data();
    d.parts[i].width = uint32_t(p.w);
    d.parts[i].height = uint32_t(p.h);
    d.parts[i].stride = uint32_t(p.w * 4);
}

// Returns ints so that a failed comparison prints numbers and not characters. The position is not
// checked against the size.
std::vector<int> px(const Composition &c, int x, int y)
{
    const uint8_t *p = c.pixels.data() + (size_t(y) * size_t(c.width) + size_t(x)) * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(HdComposition, BaseTexelsPartsAlphaClassesAndScale)
{
    std::vector<uint16_t> vram(1024 * 512, 0);
    // A 15-bit page at (512, 0): row 0 holds 0x0000, 0x8000, 0x7FFF, 0x0421 (1, 1, 1).
    vram[512] = 0x0000;
    vram[513] = 0x8000;
    vram[514] = 0x7FFF;
    vram[515] = 0x0421;
    HdTextureDrawQuery q;
    q.page_x = 512;
    q.mode = 2;
    q.u_min = 0;
    q.u_max = 7;
    q.v_min = 0;
    q.v_max = 3;
    q.vram = vram.data();
    q.vram_words = 0x80000;
    Session s;
    uint64_t serial = 0;
    uint16_t palette[256];

    // The first part covers u 0..3 (not decoded); the second covers u 4..7 with a 8 x 8 image: twice the region.
    DuckTextureMatch parts[2] = {part(0, 0, 4, 4, 1), part(4, 0, 4, 4, 2, true)};
    Picture img{std::vector<uint8_t>(8 * 8 * 4), 8, 8};
    // One texel per alpha case. The loop below repeats each over two columns, so with two image
    // pixels per native texel each case fills exactly one native column.
    const uint8_t texels[4][4] = {{10, 20, 30, 200}, {10, 20, 30, 250}, {0, 0, 0, 250}, {0, 0, 0, 0}};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            std::memcpy(&img.rgba[size_t(y * 8 + x) * 4], texels[(x / 2) % 4], 4);
    // Only index 1 is lent pixels. Part 0 stays empty, which is how compose sees a part whose
    // image is not ready.
    DecodedParts decoded;
    lend(decoded, 1, img);
    std::vector<uint64_t> sig = hdsession::composition_signature(s, q, parts, 2, palette);
    // Five leading words, the last of them being the filter option, and twenty for the two parts.
    ASSERT_EQ(sig.size(), 5u + 20u);
    std::shared_ptr<Composition> c = hdsession::compose(s, serial, q, parts, decoded, 2, sig, palette);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->part_mask, 0b10u) << "only the second part was ready";
    // Eight image pixels over a four-texel region give a scale of 2, so the draw's 8 x 4 texels
    // become 16 x 8 pixels.
    EXPECT_EQ(c->width, 16) << "the scale comes from the ready part alone";
    EXPECT_EQ(c->height, 8);
    EXPECT_EQ(c->key, (uint64_t(1) << 63) | 1);
    // Base layer (each native texel is 2 x 2 output pixels): widened colours and the three alphas.
    EXPECT_EQ(px(*c, 0, 0), (std::vector<int>{0, 0, 0, 0}));
    // Output x 2 belongs to native texel 1, which holds 0x8000: black with the top bit set gives
    // alpha 128, while plain 0x0000 gives 0.
    EXPECT_EQ(px(*c, 2, 0), (std::vector<int>{0, 0, 0, 128}));
    EXPECT_EQ(px(*c, 4, 1), (std::vector<int>{255, 255, 255, 255}));
    // Five-bit channels are widened by repeating their top bits: 1 becomes 8, and 31 becomes 248 +
    // 7 = 255.
    EXPECT_EQ(px(*c, 6, 0), (std::vector<int>{8, 8, 8, 255}));
    // The semi-transparent part: (10,20,30,200) semi, (10,20,30,250) opaque, (0,0,0,250) and (0,0,0,0) gone.
    EXPECT_EQ(px(*c, 8, 0), (std::vector<int>{10, 20, 30, 128}));
    EXPECT_EQ(px(*c, 10, 0), (std::vector<int>{10, 20, 30, 255}));
    EXPECT_EQ(px(*c, 12, 0), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(px(*c, 14, 0), (std::vector<int>{0, 0, 0, 0}));
    // Found again by the same signature and mask.
    EXPECT_EQ(hdsession::find_composition(s, sig, 0b10), c);
    EXPECT_EQ(s.composition_hits, 1u);
    // The signature alone is not enough. When the first part becomes ready the mask changes to
    // 0b11, so the partial picture is not reused and a fuller one has to be composed.
    EXPECT_EQ(hdsession::find_composition(s, sig, 0b11), nullptr);

    // Outside VRAM: refused.
    HdTextureDrawQuery far = q;
    // The draw needs u 0..7, which from word 1020 would reach word 1027, past the last column at
    // 1023. The composition is refused and does not wrap around.
    far.page_x = 1024 - 4;
    EXPECT_EQ(hdsession::compose(s, serial, far, parts, decoded, 2, sig, palette), nullptr);
}

// Composes 257 pictures with different ids, one more than the cache holds. Each is 4 x 4 pixels of
// 4 bytes, so 256 of them account for 256 * 64 = 16384 bytes.
TEST(HdComposition, CacheHoldsAtMost256)
{
    std::vector<uint16_t> vram(1024 * 512, 0x1234);
    HdTextureDrawQuery q;
    q.mode = 2;
    q.u_max = 3;
    q.v_max = 3;
    q.vram = vram.data();
    q.vram_words = 0x80000;
    Session s;
    uint64_t serial = 0;
    uint16_t palette[256];
    Picture img{std::vector<uint8_t>(4 * 4 * 4, 255), 4, 4};
    DecodedParts decoded;
    lend(decoded, 0, img);
    std::shared_ptr<Composition> first;
    for (uint64_t i = 0; i < 257; ++i) {
        DuckTextureMatch m = part(0, 0, 4, 4, i + 1);
        auto c = hdsession::compose(s, serial, q, &m, decoded, 1, hdsession::composition_signature(s, q, &m, 1, palette), palette);
        ASSERT_TRUE(c);
        // Holding this pointer leaves the first picture readable after the cache has dropped its
        // own reference.
        if (i == 0)
            first = c;
    }
    EXPECT_EQ(s.compositions.size(), 256u);
    EXPECT_EQ(s.composition_bytes, 256u * 64u);
    EXPECT_EQ(std::count(s.compositions.begin(), s.compositions.end(), first), 0) << "the oldest was evicted";
    EXPECT_EQ(first->pixels.size(), 64u) << "a lease keeps an evicted composition alive";
}

// With the pack's linear filter on, a part's colour is the weighted mean of the four texels around
// the sample point that share the output pixel's class; worked out by hand for a 2 x 1 image over a
// 4-texel region: weights 3/4 and 1/4 at the second pixel, 1/4 and 3/4 at the third.
TEST(HdComposition, LinearFilterBlendsTexelsOfTheSameClass)
{
    const fs::path d = scratch("compose-linear");
    fs::create_directories(d / "replacements");
    write_text(d / "config.yaml", "ReplacementScaleLinearFilter: true\n");
    DuckTexturePack *pack = nullptr;
    char err[256];
    ASSERT_EQ(duck_texture_pack_create(d.c_str(), &pack, err, sizeof err), 1) << err;
    ASSERT_EQ(duck_texture_pack_linear_filter(pack), 1);
    std::vector<uint16_t> vram(1024 * 512, 0x7FFF);
    HdTextureDrawQuery q;
    q.mode = 2;
    q.u_max = 3;
    q.vram = vram.data();
    q.vram_words = 0x80000;
    // The second pixel's sample point is at 1.5 / 2 - 0.5 = 0.25, so red is 100 * 3/4 + 200 * 1/4
    // = 125 and green 40 * 1/4 = 10. With alpha 0 the second texel is of another class: it drops
    // out of that mean, leaving plain 100, and the third pixel, nearer to it, becomes transparent.
    struct Case {
        uint8_t second_alpha;
        std::vector<int> x1, x2;
    } cases[] = {
        {255, {125, 10, 0, 255}, {175, 30, 0, 255}},
        {0, {100, 0, 0, 255}, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.second_alpha));
        // Both cases have the same query and part, and so the same signature; a new session for
        // each keeps their cached pictures apart. The session only borrows the pack, which is
        // destroyed after the loop.
        Session s;
        s.duck_pack = pack;
        uint64_t serial = 0;
        uint16_t palette[256];
        Picture img{{100, 0, 0, 255, 200, 40, 0, c.second_alpha}, 2, 1};
        DecodedParts decoded;
        lend(decoded, 0, img);
        DuckTextureMatch m = part(0, 0, 4, 1, 1);
        std::vector<uint64_t> sig = hdsession::composition_signature(s, q, &m, 1, palette);
        EXPECT_EQ(sig[4], 1u) << "the filter option is part of the signature";
        auto comp = hdsession::compose(s, serial, q, &m, decoded, 1, sig, palette);
        ASSERT_TRUE(comp);
        // Two image pixels over four texels would be half scale, but the output still has one
        // pixel per native texel.
        ASSERT_EQ(comp->width, 4);
        EXPECT_EQ(px(*comp, 0, 0), (std::vector<int>{100, 0, 0, 255}));
        EXPECT_EQ(px(*comp, 1, 0), c.x1);
        EXPECT_EQ(px(*comp, 2, 0), c.x2);
    }
    duck_texture_pack_destroy(pack);
}

} // namespace
