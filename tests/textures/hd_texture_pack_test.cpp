// The CRC-32-keyed pack: choosing the layout, key names, Hashes.ini, ambiguity and identity (against
// FNV-1a values worked out by python), upload fragments as VRAM writes cut them, and matching.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "texture_test_support.h"
#include "textures/hd_texture_pack.h"

namespace {

namespace fs = std::filesystem;
using texturetest::fixture;
using texturetest::read_bytes;
using texturetest::scratch;
using texturetest::write_bytes;
using texturetest::write_text;

// Puts the same fixture image at any path. The image content does not matter to the pack tests,
// which depend on names alone. Callers pass folders that do not exist yet, so write_bytes has to
// create the missing parents.
void png_at(const fs::path &p) { write_bytes(p, read_bytes(fixture("img/px.png"))); }

// Tries to open a pack and gives back either "opened" or the error text, so a layout case is one
// string comparison. A pack that does open is destroyed here, and a refused one must leave a null
// pointer.
std::string open_error(const fs::path &root)
{
    // The bogus non-null pointer and the "stale" text are sentinels: a failing create that forgets
    // to write either output shows up as a wrong value instead of passing by luck.
    HdTexturePack *pack = reinterpret_cast<HdTexturePack *>(1);
    char err[256] = "stale";
    const int ok = hd_texture_pack_create(root.c_str(), &pack, err, sizeof err);
    if (ok)
        hd_texture_pack_destroy(pack);
    else
        EXPECT_EQ(pack, nullptr);
    return ok ? std::string("opened") : std::string(err);
}

TEST(HdTexturePackOpen, LayoutChoiceAndRefusals)
{
    const fs::path d = scratch("beetle-layouts");
    // This root satisfies both layouts, a key-named PNG at the top and a replacement directory
    // beside it, so the check of replacement_dir further down can tell which one is preferred.
    png_at(d / "numeric/00001234-00000000.png");
    fs::create_directories(d / "numeric/x-texture-replacements");
    // The two directories differ in letter case as well as prefix. Both have to be recognised for
    // the "exactly one" refusal, so the suffix comparison must ignore case; the "one" root opens
    // with the upper-case spelling alone.
    write_text(d / "two/Hashes.ini", "");
    fs::create_directories(d / "two/a-texture-replacements");
    fs::create_directories(d / "two/B-TEXTURE-REPLACEMENTS");
    write_text(d / "one/Hashes.ini", "");
    png_at(d / "one/B-TEXTURE-REPLACEMENTS/1-2.png");
    // There is no Hashes.ini in this root, so the directory by itself does not make it a pack.
    fs::create_directories(d / "bare/-texture-replacements");
    // Here the layout is complete but the only PNG has no key in its name, which gives a different
    // error from a root with no recognisable layout.
    write_text(d / "empty/Hashes.ini", "");
    fs::create_directories(d / "empty/game-texture-replacements");
    png_at(d / "empty/game-texture-replacements/not-a-key.png");
    write_text(d / "file", "x");
    struct Case {
        const char *root;
        const char *expect;
    } cases[] = {
        {"numeric", "opened"},
        {"two", "pack root must contain exactly one *-texture-replacements directory"},
        {"one", "opened"},
        {"bare", "no numeric PNGs or Hashes.ini + replacement directory found"},
        {"empty", "replacement directory has no numeric PNGs"},
        {"file", "HD asset root is not a directory"},
        {"missing", "HD asset root is not a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(open_error(d / c.root), c.expect);
    }
    HdTexturePack *pack = nullptr;
    char err[256];
    ASSERT_EQ(hd_texture_pack_create((d / "numeric").c_str(), &pack, err, sizeof err), 1) << err;
    HdTexturePackInfo info;
    hd_texture_pack_get_info(pack, &info);
    EXPECT_EQ(std::string(info.replacement_dir), (d / "numeric").string()) << "the numeric layout wins";
    hd_texture_pack_destroy(pack);

    // An empty root means the environment variable is consulted. It is cleared first so that a
    // value from the developer's shell cannot change the result, and cleared again afterwards for
    // the tests that follow.
    unsetenv("VELMORATH_HD_TEXTURE_ROOT");
    EXPECT_EQ(open_error(""), "HD asset root is unset (VELMORATH_HD_TEXTURE_ROOT)");
    setenv("VELMORATH_HD_TEXTURE_ROOT", (d / "one").c_str(), 1);
    EXPECT_EQ(open_error(""), "opened");
    unsetenv("VELMORATH_HD_TEXTURE_ROOT");
    // With no place to return the pack, the call must still fail with 0 and fill in the message.
    EXPECT_EQ(hd_texture_pack_create("x", nullptr, err, sizeof err), 0);
    EXPECT_STREQ(err, "out_pack is null");
}

TEST(HdTexturePackOpen, KeyNamesAmbiguityHashesIniAndIdentity)
{
    const fs::path d = scratch("beetle-keys");
    // The first two names spell one key, 0xAB with 1, in different case and padding, and the third
    // is a key of its own. The others break one rule each: two hyphens, no hyphen, nine digits, a
    // wrong extension, an empty half, a non-hex digit.
    for (const char *name : {"00ab-1.png", "000000AB-00000001.png", "1234-0.png", "0A1B-2C3D-4.png", "0A1B2C3D.png",
                             "123456789-0.png", "12-34.txt", "-1.png", "g-1.png"})
        png_at(d / name);
    // A directory with a valid key name must not be counted as a PNG file.
    fs::create_directories(d / "5-6.png");
    // Two keys get names out of these lines. The comment, the section, the line without "=", the
    // bad key and the empty value give none; the two valid 1-2 lines, one with a carriage return
    // and one zero-padded, count once; 1234-0 needs no blanks around "=".
    write_text(d / "Hashes.ini", "# comment\n[section]\n1-2\nxyz = a.png\n1-2 =\n1-2 = a.png\r\n  0001-0002 = b.png  \n"
                                 "1234-0=first\n");
    HdTexturePack *pack = nullptr;
    char err[256];
    ASSERT_EQ(hd_texture_pack_create(d.c_str(), &pack, err, sizeof err), 1) << err;
    HdTexturePackInfo info;
    hd_texture_pack_get_info(pack, &info);
    // The three accepted files are counted before they are sorted into keys: 1234-0 becomes the
    // one replacement, and the two spellings of 0xAB-1 become one ambiguous key.
    EXPECT_EQ(info.png_files, 3u);
    EXPECT_EQ(info.replacements, 1u);
    EXPECT_EQ(info.ambiguous, 1u);
    EXPECT_EQ(info.hash_names, 2u);
    HdTextureLookup look;
    // Result 2 reports an ambiguous key, and the path stays null because neither file is picked
    // over the other.
    EXPECT_EQ(hd_texture_pack_lookup(pack, 0xAB, 1, &look), 2);
    EXPECT_EQ(look.path, nullptr);
    ASSERT_EQ(hd_texture_pack_lookup(pack, 0x1234, 0, &look), 1);
    EXPECT_EQ(fs::path(look.path).filename(), "1234-0.png");
    EXPECT_STREQ(look.name, "first");
    // Key 1-2 has a name in Hashes.ini but no PNG, so it is a plain miss (0); a null pack is an
    // error (-1).
    EXPECT_EQ(hd_texture_pack_lookup(pack, 1, 2, &look), 0);
    EXPECT_EQ(hd_texture_pack_lookup(nullptr, 1, 2, &look), -1);
    EXPECT_EQ(hd_texture_pack_has_texture(pack, 0xAB), 1) << "ambiguous entries count";
    EXPECT_EQ(hd_texture_pack_has_texture(pack, 0xAC), 0);
    // FNV-1a over the keys 0x1234_00000000 and 0xAB_00000001, lowest byte first (python).
    EXPECT_EQ(hd_texture_pack_identity(pack), 0xb7aff9b1u);
    hd_texture_pack_destroy(pack);

    // Zero in both halves is an ordinary key: the pack opens, and its identity is hashed from the
    // key's eight bytes.
    const fs::path z = scratch("beetle-zero");
    png_at(z / "0-0.png");
    ASSERT_EQ(hd_texture_pack_create(z.c_str(), &pack, err, sizeof err), 1) << err;
    EXPECT_EQ(hd_texture_pack_identity(pack), 0x9be17165u) << "FNV-1a of eight zero bytes";
    hd_texture_pack_destroy(pack);
}

// A name holding a NUL byte would reach its readers cut short, blanks and all: such a line names
// nothing, and a later clean line for the same key still does.
TEST(HdTexturePackOpen, HashesIniNameWithANulByteNamesNothing)
{
    struct Case {
        const char *what;
        // Built with an explicit length, since constructing from the literal alone would stop at
        // the first NUL. The count must match the text: "1234-0 = nine" is 13 characters, and the
        // NUL and the newline make 15.
        std::string ini;
        uint64_t names;
        const char *name; // the name the lookup gives ("" for none)
    };
    const Case cases[] = {
        {"nul inside", std::string("1234-0 = nine \0digits\n", 22), 0, ""},
        {"nul at the end", std::string("1234-0 = nine\0\n", 15), 0, ""},
        {"clean line after", std::string("1234-0 = a\0b\n1234-0 = clean\n", 28), 1, "clean"},
        {"clean line before", std::string("1234-0 = clean\n1234-0 = a\0b\n", 28), 1, "clean"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path d = scratch("beetle-nul");
        png_at(d / "1234-0.png");
        write_text(d / "Hashes.ini", c.ini);
        HdTexturePack *pack = nullptr;
        char err[256];
        ASSERT_EQ(hd_texture_pack_create(d.c_str(), &pack, err, sizeof err), 1) << err;
        HdTexturePackInfo info;
        hd_texture_pack_get_info(pack, &info);
        EXPECT_EQ(info.hash_names, c.names);
        HdTextureLookup look;
        // The replacement is found whether or not its name was accepted. Without a name the lookup
        // gives an empty string, not null, which EXPECT_STREQ would tell apart.
        ASSERT_EQ(hd_texture_pack_lookup(pack, 0x1234, 0, &look), 1);
        EXPECT_STREQ(look.name, c.name);
        hd_texture_pack_destroy(pack);
    }
}

// A pack is content from elsewhere: a key-named link leading out of it is not registered (a link to a
// file inside it is, read from its target), and a replacement folder that leads out refuses the pack.
TEST(HdTexturePackOpen, LinksLeadingOutsideThePackAreRefused)
{
    const fs::path d = scratch("beetle-links");
    png_at(d / "outside/secret.png");
    // Its name holds no key, so this file enters the pack only through the link for key 3.
    png_at(d / "pack/real.png");
    png_at(d / "pack/00000001-00000000.png");
    // Keys 2 and 4 reach the same outside file, one by the full path and one by a relative "..",
    // so both kinds of target have to be resolved before they are judged.
    fs::create_symlink(d / "outside/secret.png", d / "pack/00000002-00000000.png");
    fs::create_symlink("real.png", d / "pack/00000003-00000000.png");
    fs::create_symlink("../outside/secret.png", d / "pack/00000004-00000000.png");
    HdTexturePack *pack = nullptr;
    char err[256];
    ASSERT_EQ(hd_texture_pack_create((d / "pack").c_str(), &pack, err, sizeof err), 1) << err;
    HdTexturePackInfo info;
    hd_texture_pack_get_info(pack, &info);
    // Keys 1 and 3 are registered. The two refused links are counted in outside_links and look
    // like absent keys to a lookup.
    EXPECT_EQ(info.replacements, 2u);
    EXPECT_EQ(info.outside_links, 2u);
    HdTextureLookup look;
    EXPECT_EQ(hd_texture_pack_lookup(pack, 2, 0, &look), 0);
    EXPECT_EQ(hd_texture_pack_lookup(pack, 4, 0, &look), 0);
    ASSERT_EQ(hd_texture_pack_lookup(pack, 3, 0, &look), 1);
    EXPECT_EQ(fs::path(look.path), fs::canonical(d / "pack/real.png")) << "read from the link's target";
    hd_texture_pack_destroy(pack);

    write_text(d / "linked/Hashes.ini", "");
    png_at(d / "outside/game-texture-replacements/00000001-00000000.png");
    fs::create_directory_symlink(d / "outside/game-texture-replacements", d / "linked/game-texture-replacements");
    EXPECT_EQ(open_error(d / "linked"), "replacement directory leads outside the pack root");
}

TEST(HdTexturePackOpen, RootSpellingsOpenTheSamePack)
{
    const fs::path d = scratch("beetle-spelling");
    png_at(d / "pack/1-2.png");
    // The directory must exist for "other/../pack" to resolve on the file system.
    fs::create_directories(d / "other");
    std::vector<std::string> roots;
    for (const std::string &r : {(d / "pack").string(), (d / "pack").string() + "/", (d / "other/../pack/.").string()}) {
        HdTexturePack *pack = nullptr;
        char err[256];
        ASSERT_EQ(hd_texture_pack_create(r.c_str(), &pack, err, sizeof err), 1) << r << ": " << err;
        HdTexturePackInfo info;
        hd_texture_pack_get_info(pack, &info);
        // The root is copied into a std::string before the pack is destroyed, so the comparison
        // below does not depend on the pack's lifetime.
        roots.push_back(info.root);
        hd_texture_pack_destroy(pack);
    }
    EXPECT_EQ(roots, std::vector<std::string>(3, (d / "pack").string()));
}

// A pack with one key, for the tracking and matching tests.
struct Tracked : ::testing::Test {
    void SetUp() override
    {
        // The folder is named after the running test, so the tests of this fixture do not share
        // files.
        dir = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
        png_at(dir / "1-0.png");
        char err[256];
        ASSERT_EQ(hd_texture_pack_create(dir.c_str(), &pack, err, sizeof err), 1) << err;
    }
    void TearDown() override { hd_texture_pack_destroy(pack); }
    // Takes a fresh snapshot of the tracked uploads on each call, so a check made after a write
    // sees its effect.
    std::vector<HdTextureUploadView> uploads() const
    {
        std::vector<HdTextureUploadView> v;
        hd_texture_pack_tracked_uploads(pack, v);
        return v;
    }
    // Records an upload filled with one value, checks the reported CRC against the standalone
    // hash, and returns the new upload's id. It takes the last entry of the list, so it relies on
    // the newest upload being listed last.
    uint64_t track(int x, int y, int w, int h, uint16_t fill = 7)
    {
        std::vector<uint16_t> words(size_t(w) * size_t(h), fill);
        uint32_t crc = 0;
        EXPECT_EQ(hd_texture_pack_track_upload(pack, x, y, w, h, words.data(), words.size(), &crc), 1);
        EXPECT_EQ(crc, hd_texture_crc32_words_le(words.data(), words.size()));
        return uploads().back().id;
    }
    fs::path dir;
    HdTexturePack *pack = nullptr;
};

// Flattens each fragment to x, y, w, h, src_x, src_y for comparison. The order is kept, so the
// tests also pin the order in which fragments are produced.
std::vector<std::vector<int>> frags(const HdTextureUploadView &u)
{
    std::vector<std::vector<int>> out;
    for (const HdTextureFragment &f : u.fragments)
        out.push_back({f.x, f.y, f.w, f.h, f.src_x, f.src_y});
    return out;
}

TEST_F(Tracked, UploadsWrapAtTheVramEdges)
{
    // Only 1024 - 1000 = 24 columns fit before the right edge. The other 24 continue at x 0 with
    // src_x 24, and the bounds then span the full width because they enclose both pieces.
    track(1000, 40, 48, 8);
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(frags(uploads()[0]), (std::vector<std::vector<int>>{{1000, 40, 24, 8, 0, 0}, {0, 40, 24, 8, 24, 0}}));
    EXPECT_EQ(uploads()[0].bounds.x, 0);
    EXPECT_EQ(uploads()[0].bounds.w, 1024);
    hd_texture_pack_reset_tracking(pack);
    // The same wrap downwards: 512 - 500 = 12 rows fit, and the last 4 land at y 0 with src_y 12.
    track(0, 500, 16, 16);
    EXPECT_EQ(frags(uploads()[0]), (std::vector<std::vector<int>>{{0, 500, 16, 12, 0, 0}, {0, 0, 16, 4, 0, 12}}));
}

TEST_F(Tracked, WritesCutFragmentsAndRemoveCoveredUploads)
{
    track(100, 100, 16, 16);
    // The 4 x 4 hole covers columns and rows 106 to 109. What remains is full-width strips above
    // and below, then the left and right pieces of the middle rows; each source offset is the
    // distance from the upload's corner, such as 110 - 100 = 10.
    hd_texture_pack_invalidate(pack, 106, 106, 4, 4);
    EXPECT_EQ(frags(uploads()[0]), (std::vector<std::vector<int>>{{100, 100, 16, 6, 0, 0},
                                                                  {100, 110, 16, 6, 0, 10},
                                                                  {100, 106, 6, 4, 0, 6},
                                                                  {110, 106, 6, 4, 10, 6}}));
    // Covering the whole rectangle removes the last fragments, and the upload goes with them
    // instead of staying as an empty entry.
    hd_texture_pack_invalidate(pack, 100, 100, 16, 16);
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(pack), 0u);

    const uint64_t first = track(200, 200, 8, 8);
    const uint64_t second = track(200, 200, 8, 8);
    ASSERT_EQ(uploads().size(), 1u) << "the same upload again replaces the first";
    EXPECT_GT(second, first);
    hd_texture_pack_reset_tracking(pack);
    EXPECT_EQ(track(0, 0, 4, 4), second + 1) << "ids keep counting after a reset";

    // The tracked 4 x 4 upload at (0, 0) lies in the path of the 1025-wide write, so it would be
    // cut if that size were clamped instead of ignored.
    hd_texture_pack_invalidate(pack, 0, 0, 0, 4);
    hd_texture_pack_invalidate(pack, 0, 0, 1025, 4);
    EXPECT_EQ(uploads().size(), 1u) << "sizes outside 1..1024 x 1..512 are ignored";
    // Three words cannot fill a 2 x 2 upload, so the call returns 0.
    std::vector<uint16_t> few(3);
    EXPECT_EQ(hd_texture_pack_track_upload(pack, 0, 0, 2, 2, few.data(), few.size(), nullptr), 0);
}

TEST_F(Tracked, GridCellsAtTheEdges)
{
    track(990, 496, 34, 16);
    const HdTextureUploadView u = uploads()[0];
    EXPECT_EQ(u.cells, (std::vector<uint16_t>{30 + 15 * 32, 31 + 15 * 32}));
}

TEST_F(Tracked, MatchingFollowsCoverageKeysAndPalette)
{
    std::vector<uint16_t> vram = texturetest::patterned_vram(9);
    // 16 x 64 words of 4-bit texels at (640, 0) and the same words again at (704, 0).
    auto put = [&](int x, int y, int w, int h, uint32_t seed) {
        // The words come from a small generator started at the seed, so an equal seed gives equal
        // words and an equal CRC. They are copied into the VRAM image as well as tracked, which
        // keeps the two in agreement.
        std::vector<uint16_t> words(size_t(w) * size_t(h));
        uint32_t s = seed;
        for (uint16_t &v : words)
            v = uint16_t((s = s * 69069u + 1u) >> 16);
        for (int r = 0; r < h; ++r)
            std::copy_n(words.begin() + r * w, w, vram.begin() + (y + r) * 1024 + x);
        uint32_t crc = 0;
        EXPECT_EQ(hd_texture_pack_track_upload(pack, x, y, w, h, words.data(), words.size(), &crc), 1);
        return crc;
    };
    const uint32_t tex = put(640, 0, 16, 64, 5);
    // The hash depends on the words and not on where they are placed, so both positions share one
    // key.
    EXPECT_EQ(put(704, 0, 16, 64, 5), tex);
    const uint32_t other = put(656, 0, 16, 64, 6);
    // The palette half of the key is hashed from the patterned VRAM at (0, 480), the position the
    // matching draws below name.
    const uint32_t clut = hd_texture_hash_clut(vram.data(), vram.size(), 0, 480, 0);
    // The file names need hashes known only now, and the new PNGs are picked up by opening the
    // pack again. The pointer is nulled so that TearDown does not destroy the old pack a second
    // time if the test ends early.
    hd_texture_pack_destroy(pack);
    pack = nullptr;
    char name[64];
    std::snprintf(name, sizeof name, "%08X-%08X.png", tex, clut);
    png_at(dir / name);
    std::snprintf(name, sizeof name, "%08X-%08X.png", other, clut);
    png_at(dir / name);
    char err[256];
    ASSERT_EQ(hd_texture_pack_create(dir.c_str(), &pack, err, sizeof err), 1) << err;
    // The reopened pack has no tracked uploads, so the three are recorded again; the same seeds
    // leave the VRAM image as it was.
    put(640, 0, 16, 64, 5);
    put(704, 0, 16, 64, 5);
    put(656, 0, 16, 64, 6);

    HdTextureMatch m;
    // Page 10 (x 640), 4-bit: u 0..63 samples words 640..655.
    EXPECT_EQ(hd_texture_pack_match_draw(pack, 10, 0, 480, 0, 63, 0, 63, vram.data(), vram.size(), &m), 1);
    EXPECT_EQ(m.texture_hash, tex);
    EXPECT_EQ(m.clut_hash, clut);
    EXPECT_EQ(m.upload_width, 16);
    EXPECT_EQ(m.upload_height, 64);
    EXPECT_EQ(m.offset_x, 0);
    const uint64_t left = m.upload_id;
    // The identical upload on page 11 matches on its own.
    EXPECT_EQ(hd_texture_pack_match_draw(pack, 11, 0, 480, 8, 20, 4, 9, vram.data(), vram.size(), &m), 1);
    // Offsets count VRAM words from the upload's corner: u 8 at four texels per word is word 2,
    // and v 4 is row 4.
    EXPECT_NE(m.upload_id, left);
    EXPECT_EQ(m.offset_x, 2);
    EXPECT_EQ(m.offset_y, 4);
    // Words of two uploads: neither covers the draw.
    EXPECT_EQ(hd_texture_pack_match_draw(pack, 10, 0, 480, 0, 127, 0, 63, vram.data(), vram.size(), &m), 0);
    // The draw spans words 640 to 671, half from each upload. A miss must also clear the id left
    // in m by the match before it.
    EXPECT_EQ(m.upload_id, 0u);
    // Another palette gives another key.
    EXPECT_EQ(hd_texture_pack_match_draw(pack, 10, 16, 480, 0, 63, 0, 63, vram.data(), vram.size(), &m), 0);
    // A write into the upload: draws on what survives still match, draws over it do not.
    hd_texture_pack_invalidate(pack, 644, 10, 2, 2);
    // The write took words 644 and 645 in rows 10 and 11, which is u 16 to 23. This draw stays
    // above it, the next falls exactly on it, and the third lies below. The vram array is
    // unchanged, so the miss comes from the tracking alone.
    EXPECT_EQ(hd_texture_pack_match_draw(pack, 10, 0, 480, 0, 15, 0, 9, vram.data(), vram.size(), &m), 1);
    EXPECT_EQ(hd_texture_pack_match_draw(pack, 10, 0, 480, 16, 23, 10, 11, vram.data(), vram.size(), &m), 0);
    EXPECT_EQ(hd_texture_pack_match_draw(pack, 10, 0, 480, 0, 63, 12, 20, vram.data(), vram.size(), &m), 1);
    // Measured from the top of the original upload, not from the surviving fragment.
    EXPECT_EQ(m.offset_y, 12);
    // Invalid queries.
    EXPECT_EQ(hd_texture_pack_match_draw(pack, 10 | (3 << 7), 0, 480, 0, 63, 0, 63, vram.data(), vram.size(), &m), -1);
    EXPECT_EQ(hd_texture_pack_match_draw(pack, 10, 0, 480, 0, 63, 0, 63, nullptr, vram.size(), &m), -1);
    // One word short of the full 1024 x 512 = 0x80000.
    EXPECT_EQ(hd_texture_pack_match_draw(pack, 10, 0, 480, 0, 63, 0, 63, vram.data(), 0x7FFFF, &m), -1);
}

TEST_F(Tracked, FifteenBitKeysHaveNoPaletteAndAmbiguityGivesTwo)
{
    std::vector<uint16_t> vram = texturetest::patterned_vram(4);
    std::vector<uint16_t> words(32 * 32, 0x1234);
    for (int r = 0; r < 32; ++r)
        std::copy_n(words.begin() + r * 32, 32, vram.begin() + (256 + r) * 1024 + 512);
    // The CRC is computed directly, so the PNG can be named before the pack is opened and no trial
    // upload is needed.
    const uint32_t crc = hd_texture_crc32_words_le(words.data(), words.size());
    hd_texture_pack_destroy(pack);
    char name[64], err[256];
    std::snprintf(name, sizeof name, "%08X-0.png", crc);
    png_at(dir / name);
    // A second spelling of the same key, only prepared here; the file is written after the first
    // match, so the pack is first opened with one candidate.
    std::snprintf(name, sizeof name, "%X-00000000.png", crc);
    ASSERT_EQ(hd_texture_pack_create(dir.c_str(), &pack, err, sizeof err), 1) << err;
    ASSERT_EQ(hd_texture_pack_track_upload(pack, 512, 256, 32, 32, words.data(), words.size(), nullptr), 1);
    HdTextureMatch m;
    // Page 8 at y 256, 15-bit: texpage bits 0-3 = 8, bit 4 = 1, mode 2.
    const uint32_t texpage = 8 | 0x10 | (2 << 7);
    EXPECT_EQ(hd_texture_pack_match_draw(pack, texpage, 123, 45, 0, 31, 0, 31, vram.data(), vram.size(), &m), 1);
    // The draw names a palette at (123, 45), yet the hash is 0 because direct-colour texels use
    // none. That is why the file's second half is 0.
    EXPECT_EQ(m.clut_hash, 0u);
    hd_texture_pack_destroy(pack);
    // Now two files claim one key. After reopening and tracking again, the draw reports 2, the
    // same code a lookup gives for an ambiguous key.
    png_at(dir / name);
    ASSERT_EQ(hd_texture_pack_create(dir.c_str(), &pack, err, sizeof err), 1) << err;
    ASSERT_EQ(hd_texture_pack_track_upload(pack, 512, 256, 32, 32, words.data(), words.size(), nullptr), 1);
    EXPECT_EQ(hd_texture_pack_match_draw(pack, texpage, 0, 0, 0, 31, 0, 31, vram.data(), vram.size(), &m), 2);
}

} // namespace
