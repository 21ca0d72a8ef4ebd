// The DuckStation-format pack: opening (folders, bounded scan, conflicts, notes), config.yaml cases
// written by python and the Aliases block, upload tracking through writes and copies, and matching.
// Entry names are made from VRAM with the name hashes, whose values duck_texture_test checks against
// xxhsum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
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

// Writes the same small PNG fixture whatever name it is given, .webp included, so the tests that
// use it depend on paths and file names and not on different pixels.
void png_at(const fs::path &p) { write_bytes(p, read_bytes(fixture("img/px.png"))); }

// Builds an upload name whose region is the whole upload: c16name(1) gives
// texupload-C16-0000000000000001-16x16-0-0-16x16. The hash is padded to 16 upper-case hex digits;
// the small numbers used as hashes are made up and match no VRAM contents.
std::string c16name(uint64_t hash, int w = 16, int h = 16)
{
    char b[128];
    std::snprintf(b, sizeof b, "texupload-C16-%016llX-%dx%d-0-0-%dx%d", static_cast<unsigned long long>(hash), w, h,
                  w, h);
    return b;
}

// A failed open is recorded with EXPECT, since a function that returns a value cannot use ASSERT.
// Callers therefore check the pointer themselves, and they own the pack until they destroy it.
DuckTexturePack *open_pack(const fs::path &root)
{
    DuckTexturePack *pack = nullptr;
    char err[256];
    EXPECT_EQ(duck_texture_pack_create(root.c_str(), &pack, err, sizeof err), 1) << err;
    return pack;
}

DuckTexturePackInfo info_of(DuckTexturePack *pack)
{
    DuckTexturePackInfo info;
    duck_texture_pack_get_info(pack, &info);
    return info;
}

// One tree holds accepted names, repeated names and files that must be refused, so a single open
// has to register the good ones and still report the others.
TEST(DuckPackOpen, FoldersConflictsAndNotes)
{
    const fs::path d = scratch("duck-open");
    const fs::path r = d / "pack/Replacements";
    // Three files carry the name for hash 1, in different folders and with two extensions. They
    // count as one conflict, and the entry that stays is the one from folder a.
    png_at(r / "a" / (c16name(1) + ".png"));
    png_at(r / "b" / (c16name(1) + ".png"));
    png_at(r / (c16name(1) + ".webp"));
    png_at(r / (c16name(2) + ".PNG"));
    // substr(10) cuts off the ten characters of "texupload-", leaving the part from C16 on to
    // follow the other prefix.
    png_at(r / ("vram-write-" + c16name(3).substr(10) + ".png"));
    write_text(r / "readme.txt", "not a texture");
    write_text(r / (c16name(4) + ".txt"), "x");
    png_at(r / ("texpage-C16-0000000000000005-128x256-0-0-16x16.png"));
    fs::path deep = r;
    // Sixteen folders nested under the replacements folder are already enough to draw the note
    // that nesting exceeds 16 levels.
    for (int i = 0; i < 16; ++i)
        deep /= "d";
    png_at(deep / (c16name(6) + ".png"));
    write_text(d / "pack/config.yaml", "DumpC16Textures: on\n");

    DuckTexturePack *pack = open_pack(r);
    ASSERT_TRUE(pack);
    const DuckTexturePackInfo info = info_of(pack);
    EXPECT_EQ(std::string(info.root), (d / "pack").string()) << "a replacements folder's parent is the root";
    EXPECT_EQ(info.entries, 3u);
    EXPECT_EQ(info.conflicts, 1u);
    // Scan notes come in directory order; compare them as a sorted list.
    std::vector<std::string> notes;
    const std::string text = info.notes;
    // Splits the notes at "; ". When no separator is left, npos is clamped to the text's length,
    // so the last piece is taken and at moves past the end. With "a; b" the pieces start at 0 and
    // 3, then at becomes 6 and the loop stops; an empty text would give one empty piece.
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find("; ", at), text.size());
        notes.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(notes, (std::vector<std::string>{"invalid or unsupported replacement filename",
                                                "invalid or unsupported replacement filename",
                                                "replacement nesting exceeds 16 levels",
                                                "unsupported replacement image format"}));
    DuckTexturePackConfig config;
    duck_texture_pack_get_config(pack, &config);
    EXPECT_EQ(config.dump_c16_textures, 1) << "config.yaml beside the replacements folder";
    // Sorted by path: Replacements/a/... comes before Replacements/b/... and Replacements/texupload...
    const char *path = nullptr;
    int conflicting = 0;
    DuckTextureKey key;
    bool found = false;
    // Entry ids start at 1, and the call answers 0 past the last one, which ends the loop without
    // a count.
    for (uint64_t id = 1; duck_texture_pack_entry(pack, id, &key, &path, &conflicting); ++id)
        if (key.hash == 1) {
            found = true;
            EXPECT_EQ(fs::path(path), r / "a" / (c16name(1) + ".png"));
            EXPECT_EQ(conflicting, 1);
        }
    EXPECT_TRUE(found);
    duck_texture_pack_destroy(pack);

    // A folder with neither a config.yaml nor a replacements folder still opens, as a pack with no
    // entries and no notes.
    fs::create_directories(d / "bare");
    pack = open_pack(d / "bare");
    ASSERT_TRUE(pack);
    EXPECT_EQ(info_of(pack).entries, 0u);
    EXPECT_STREQ(info_of(pack).notes, "");
    duck_texture_pack_destroy(pack);

    char err[256];
    // The pointer starts out non-null so that the check below proves a failed create writes null
    // to it. The made-up address is only compared, not followed.
    DuckTexturePack *none = reinterpret_cast<DuckTexturePack *>(1);
    EXPECT_EQ(duck_texture_pack_create("", &none, err, sizeof err), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_STREQ(err, "texture pack root is unset");
    EXPECT_EQ(duck_texture_pack_create((d / "nowhere").c_str(), &none, err, sizeof err), 0);
    EXPECT_STREQ(err, "texture pack root is not a directory");
}

// Each badly named file adds a note, but the text stops growing once it is longer than 2047
// characters, while notes_recorded still reaches 100.
TEST(DuckPackOpen, NotesStopGrowingButKeepCounting)
{
    const fs::path d = scratch("duck-notes");
    for (int i = 0; i < 100; ++i)
        png_at(d / "replacements" / ("texupload-bad-" + std::to_string(i) + ".png"));
    DuckTexturePack *pack = open_pack(d);
    ASSERT_TRUE(pack);
    const DuckTexturePackInfo info = info_of(pack);
    EXPECT_EQ(info.notes_recorded, 100u);
    const std::string notes = info.notes;
    // The limit is not a hard cap on the text's length, because the last note added may run past
    // it. For example, 43-character notes with a two-character separator take 45 each, so 46 of
    // them make 2068 characters, inside the range checked here.
    EXPECT_GT(notes.size(), 2047u);
    EXPECT_LT(notes.size(), 2047u + 60u);
    duck_texture_pack_destroy(pack);
}

// Each case file contains something to refuse, yet the pack must still open: bad configuration
// becomes notes, joined in a fixed order, and not a failed create.
TEST(DuckPackConfig, OptionsDefaultsAndRefusals)
{
    struct Case {
        const char *file;
        const char *notes;
    } cases[] = {
        {"options.yaml", "invalid config.yaml integer: MaxVRAMWriteCoalesceHeight; invalid config.yaml boolean: "
                         "DumpTexturePages; unsupported config.yaml option: SomethingElse; unsupported nested "
                         "config.yaml option: DumpC16Textures; unsupported config.yaml syntax"},
        {"oversize.yaml", "config.yaml exceeds 1 MiB"},
        {"long_line.yaml", "oversized config.yaml line"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // A folder per case keeps one case's config.yaml from being read by the next.
        const fs::path d = scratch(std::string("duck-yaml-") + c.file);
        write_bytes(d / "config.yaml", read_bytes(fixture(std::string("yaml/") + c.file)));
        DuckTexturePack *pack = open_pack(d);
        ASSERT_TRUE(pack);
        EXPECT_STREQ(info_of(pack).notes, c.notes);
        DuckTexturePackConfig cfg;
        duck_texture_pack_get_config(pack, &cfg);
        uint64_t entries = 0, snapshot = 0, decode = 0;
        duck_texture_pack_cache_limits(pack, &entries, &snapshot, &decode);
        if (std::string(c.file) == "options.yaml") {
            EXPECT_EQ(cfg.reduce_palette_range, 0);
            EXPECT_EQ(cfg.dump_c16_textures, 1);
            EXPECT_EQ(cfg.max_vram_write_splits, 32);
            EXPECT_EQ(cfg.max_vram_write_coalesce_width, 32);
            // The notes refuse this option's value as no valid integer, so it reads 0;
            // dump_texture_pages below reads 0 after its refused boolean in the same way.
            EXPECT_EQ(cfg.max_vram_write_coalesce_height, 0);
            EXPECT_EQ(cfg.dump_texture_width_threshold, 2);
            EXPECT_EQ(cfg.dump_texture_pages, 0);
            EXPECT_EQ(cfg.replacement_scale_linear_filter, 1);
            EXPECT_EQ(duck_texture_pack_linear_filter(pack), 1);
            EXPECT_EQ(entries, 4096u);
            // The cache limits for snapshots and decoding are in bytes: 12u << 20 is 12 MiB, or
            // 12,582,912. The entries limit is a plain count.
            EXPECT_EQ(snapshot, 12u << 20);
            EXPECT_EQ(decode, 64u << 20);
        } else {
            // Defaults wherever the file set nothing.
            EXPECT_EQ(cfg.reduce_palette_range, 1);
            EXPECT_EQ(cfg.dump_texture_width_threshold, 16);
            EXPECT_EQ(cfg.dump_texture_height_threshold, 16);
            EXPECT_EQ(cfg.dump_vram_write_width_threshold, 128);
            EXPECT_EQ(cfg.dump_vram_write_force_alpha_channel, 1);
            EXPECT_EQ(cfg.dump_c16_textures, 0);
            // Only long_line.yaml is expected to turn this on: an oversized line is refused by
            // itself and the rest of the file still counts, whereas the oversized file leaves the
            // defaults.
            EXPECT_EQ(cfg.convert_copies_to_writes, std::string(c.file) == "long_line.yaml" ? 1 : 0);
            EXPECT_EQ(entries, 256u);
            EXPECT_EQ(snapshot, 64u << 20);
        }
        duck_texture_pack_destroy(pack);
    }
    DuckTexturePackConfig zero;
    // A non-zero start value shows that the call overwrites the struct even without a pack, and
    // with 0, not with the default of 16 that an open pack would give.
    zero.dump_texture_width_threshold = 5;
    duck_texture_pack_get_config(nullptr, &zero);
    EXPECT_EQ(zero.dump_texture_width_threshold, 0);
}

// The notes are compared in file order, so each alias can be followed to its outcome. Hashes 1 and
// 5 register; 2, 3 and 8 have unsupported paths, 4 has no target, and 6 and 10 have unsupported
// blocks. Hash 9 stands under another option, so it is treated as a nested option and not as an
// alias.
TEST(DuckPackConfig, AliasesAddEntriesInsideTheTreeOnly)
{
    const fs::path d = scratch("duck-alias");
    png_at(d / "replacements/sub/a.png");
    png_at(d / "replacements" / (c16name(7) + ".png"));
    // Hash 5 uses a literal block, whose indented next line is the path, and is accepted; the
    // folded form of hash 6 is not. The second "Aliases:" line opens the block again although a
    // value follows it, so hash 10 is read as an alias whose block has no body.
    write_text(d / "config.yaml", "Aliases:\n"
                                  "  " + c16name(1) + ": sub/a.png\n"
                                  "  " + c16name(2) + ".png: \"../x.png\"\n"
                                  "  " + c16name(3) + ": /etc/a.png\n"
                                  "  " + c16name(4) + ": missing.png\n"
                                  "  not-a-key: sub/a.png\n"
                                  "  " + c16name(5) + ": |\n"
                                  "      sub/a.png\n"
                                  "  " + c16name(6) + ": >-\n"
                                  "   sub/a.png\n"
                                  "  " + c16name(7) + ": sub/a.png\n"
                                  "  " + c16name(8) + ": sub/a.txt\n"
                                  "DumpC16Textures: on\n"
                                  "  " + c16name(9) + ": sub/a.png\n"
                                  "Aliases: x\n"
                                  "  " + c16name(10) + ": |\n");
    DuckTexturePack *pack = open_pack(d);
    ASSERT_TRUE(pack);
    const DuckTexturePackInfo info = info_of(pack);
    EXPECT_EQ(std::string(info.notes),
              "unsupported alias path; unsupported alias path; alias target missing; invalid alias key; "
              "unsupported alias block; unsupported alias path; unsupported nested config.yaml option: " +
                  c16name(9) + "; unsupported alias block");
    std::vector<uint64_t> hashes;
    DuckTextureKey key;
    const char *path = nullptr;
    // The conflict flag is optional: null is passed here because only keys and paths matter.
    for (uint64_t id = 1; duck_texture_pack_entry(pack, id, &key, &path, nullptr); ++id) {
        hashes.push_back(key.hash);
        // Hash 7 is left out because its path is its own scanned file, while the others must lead
        // to the aliased a.png.
        if (key.hash != 7) {
            EXPECT_EQ(fs::path(path), d / "replacements/sub/a.png");
        }
    }
    // Scanned entries get their ids first, then aliases in the order of the file, which is why 7
    // comes before 1 and 5.
    EXPECT_EQ(hashes, (std::vector<uint64_t>{7, 1, 5})) << "a scanned file wins over an alias of its name";
    duck_texture_pack_destroy(pack);
}

// A pack is content from elsewhere: a link in it that leads out of it (a replacement file, a folder
// on an alias's way, the replacement folder itself) registers nothing; a link to a file inside it is
// read from its target.
TEST(DuckPackOpen, LinksLeadingOutsideThePackAreRefused)
{
    const fs::path d = scratch("duck-links");
    const fs::path r = d / "pack/replacements";
    png_at(d / "outside/secret.png");
    png_at(r / "real.png");
    // Hashes 1 and 3 lead outside through an absolute and a relative link, and hash 2 stays
    // inside. A relative target is resolved from the folder holding the link, so "../../outside"
    // climbs from pack/replacements to the test's scratch folder.
    fs::create_symlink(d / "outside/secret.png", r / (c16name(1) + ".png"));
    fs::create_symlink("real.png", r / (c16name(2) + ".png"));
    fs::create_symlink("../../outside/secret.png", r / (c16name(3) + ".png"));
    // The folder link draws no note of its own during the scan. It matters for the alias of hash
    // 4, whose text has no ".." and looks harmless until the link on its way is resolved.
    fs::create_directory_symlink(d / "outside", r / "away");
    write_text(d / "pack/config.yaml", "Aliases:\n"
                                       "  " + c16name(4) + ": away/secret.png\n"
                                       "  " + c16name(5) + ": real.png\n");
    DuckTexturePack *pack = open_pack(d / "pack");
    ASSERT_TRUE(pack);
    const DuckTexturePackInfo info = info_of(pack);
    std::vector<std::string> notes;
    const std::string text = info.notes;
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find("; ", at), text.size());
        notes.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(notes, (std::vector<std::string>{"alias target leads outside the pack",
                                                "replacement link leads outside the pack",
                                                "replacement link leads outside the pack"}));
    std::vector<uint64_t> hashes;
    DuckTextureKey key;
    const char *path = nullptr;
    for (uint64_t id = 1; duck_texture_pack_entry(pack, id, &key, &path, nullptr); ++id) {
        hashes.push_back(key.hash);
        // Both the link and the alias report the resolved path of real.png, not the path through
        // which they were found.
        EXPECT_EQ(fs::path(path), fs::canonical(r / "real.png")) << key.hash;
    }
    EXPECT_EQ(hashes, (std::vector<uint64_t>{2, 5}));
    duck_texture_pack_destroy(pack);

    // The file behind this link has a well-formed entry name, so the count of 0 below comes from
    // refusing the linked folder and not from a bad name.
    png_at(d / "outside/replacements" / (c16name(6) + ".png"));
    fs::create_directories(d / "linked");
    fs::create_directory_symlink(d / "outside/replacements", d / "linked/replacements");
    pack = open_pack(d / "linked");
    ASSERT_TRUE(pack);
    EXPECT_EQ(info_of(pack).entries, 0u);
    EXPECT_STREQ(info_of(pack).notes, "replacement folder leads outside the pack");
    duck_texture_pack_destroy(pack);
}

// A pack whose entries are written by each test, over a VRAM image the test fills.
struct DuckFixture : ::testing::Test {
    // Prepares the folder, named after the running test, and the VRAM image, but opens no pack: a
    // test first writes its entries and then calls reopen, because the folder is scanned when the
    // pack is created.
    void SetUp() override
    {
        dir = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir / "replacements");
        vram = texturetest::patterned_vram(11);
    }
    void TearDown() override { duck_texture_pack_destroy(pack); }
    // Starts over with a new pack, so tracked uploads are lost and a test must track them again.
    // The old config.yaml is removed first; otherwise an empty yaml would keep the options of the
    // previous open instead of the defaults. On the first call the pack destroyed is null.
    void reopen(const std::string &yaml = "")
    {
        duck_texture_pack_destroy(pack);
        fs::remove(dir / "config.yaml");
        if (!yaml.empty())
            write_text(dir / "config.yaml", yaml);
        pack = open_pack(dir);
        ASSERT_TRUE(pack);
    }
    // Takes effect only at the next reopen, since an open pack does not pick up new files by
    // itself in these tests.
    void entry(const std::string &name) { png_at(dir / "replacements" / (name + ".png")); }
    // Hashes the image as it is now, with x and w in 16-bit words and not texels. Where VRAM is
    // about to change, take the hash first.
    uint64_t rect_hash(int x, int y, int w, int h) const
    {
        return duck_texture_hash_rect(vram.data(), vram.size(), x, y, w, h);
    }
    // Stands for the GPU reporting an upload whose words are already in vram. It answers 1 when
    // the rectangle is tracked and 0 when it is not, though a 0 may still have dropped older
    // uploads.
    int track(int x, int y, int w, int h) { return duck_texture_pack_track_upload(pack, x, y, w, h, vram.data(), vram.size()); }
    std::vector<DuckTextureUploadView> uploads() const
    {
        std::vector<DuckTextureUploadView> v;
        duck_texture_pack_tracked_uploads(pack, v);
        return v;
    }
    // The u and v limits are inclusive texel coordinates within the page, while the page and
    // palette positions are VRAM words and lines. In these tests mode 0 is 4-bit and mode 2 is
    // 15-bit. The query only points at vram, so the vector must not be reallocated while the query
    // is in use.
    HdTextureDrawQuery query(int page_x, int page_y, int mode, int u0, int u1, int v0, int v1, int clut_x = 0,
                             int clut_y = 480) const
    {
        HdTextureDrawQuery q;
        q.page_x = uint16_t(page_x);
        q.page_y = uint16_t(page_y);
        q.mode = uint8_t(mode);
        q.u_min = uint8_t(u0);
        q.u_max = uint8_t(u1);
        q.v_min = uint8_t(v0);
        q.v_max = uint8_t(v1);
        q.clut_x = uint16_t(clut_x);
        q.clut_y = uint16_t(clut_y);
        q.vram = vram.data();
        q.vram_words = vram.size();
        return q;
    }
    // Gives the matcher room for capacity parts, then trims out to the number it reports. The
    // answer is 1 for a match, 0 for none, 2 for a conflict and -1 when there are more parts than
    // room.
    int parts(const HdTextureDrawQuery &q, int semi, std::vector<DuckTextureMatch> &out, size_t capacity = 64)
    {
        out.assign(capacity, DuckTextureMatch{});
        size_t n = 0;
        const int r = duck_texture_pack_match_parts(pack, &q, semi, out.data(), capacity, &n);
        out.resize(n);
        return r;
    }
    fs::path dir;
    // Tests change this image directly, and the pack learns of it only through track, invalidate
    // or the copy calls.
    std::vector<uint16_t> vram;
    // Owned by the fixture: reopen replaces it and TearDown destroys it. It starts as null so that
    // the first reopen has nothing to release.
    DuckTexturePack *pack = nullptr;
};

TEST_F(DuckFixture, UploadsPastTheEdgeOrEmptyAreNotTrackedButStillInvalidate)
{
    reopen();
    ASSERT_EQ(track(0, 10, 8, 8), 1);
    // Columns 1020 to 1024 pass the last column, 1023, by one, so the upload is refused, but its
    // words still land in VRAM. Invalidation therefore happens even for a refused upload, and the
    // part wrapped to column 0 drops the one tracked there.
    EXPECT_EQ(track(1020, 10, 5, 8), 0);
    EXPECT_TRUE(uploads().empty()) << "the wrapped part covered column 0";
    ASSERT_EQ(track(0, 10, 8, 8), 1);
    const uint64_t rev = duck_texture_pack_revision(pack);
    // A width of 0 writes nothing, so neither the tracked upload nor the revision may change.
    EXPECT_EQ(track(0, 10, 0, 8), 0);
    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_EQ(duck_texture_pack_revision(pack), rev);
    EXPECT_EQ(uploads()[0].source_hash, rect_hash(0, 10, 8, 8));
}

TEST_F(DuckFixture, WritesDropOrSplitUploadsAndWrapAround)
{
    reopen();
    ASSERT_EQ(track(100, 100, 16, 16), 1);
    duck_texture_pack_invalidate(pack, 108, 108, 1, 1);
    EXPECT_TRUE(uploads().empty()) << "no splits by default";
    reopen("MaxVRAMWriteSplits: 1\n");
    ASSERT_EQ(track(100, 100, 16, 16), 1);
    const uint64_t hash = rect_hash(100, 100, 16, 16);
    duck_texture_pack_invalidate(pack, 108, 108, 1, 1);
    const std::vector<DuckTextureUploadView> split = uploads();
    ASSERT_EQ(split.size(), 4u);
    const int expect[4][4] = {{100, 100, 16, 8}, {100, 109, 16, 7}, {100, 108, 8, 1}, {109, 108, 7, 1}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ((std::vector<int>{split[size_t(i)].x, split[size_t(i)].y, split[size_t(i)].w, split[size_t(i)].h}),
                  (std::vector<int>(expect[i], expect[i] + 4)));
        EXPECT_EQ(split[size_t(i)].splits, 1u);
        // A piece keeps the hash of the whole upload, not one of its own remaining words, so it
        // can still be matched by the original name.
        EXPECT_EQ(split[size_t(i)].source_hash, hash);
    }
    // This lands in the top piece, which has already used the one split allowed, so it is dropped
    // whole and three remain.
    duck_texture_pack_invalidate(pack, 100, 100, 1, 1);
    EXPECT_EQ(uploads().size(), 3u) << "a second write into a piece drops that piece";

    reopen();
    ASSERT_EQ(track(10, 2, 4, 4), 1);
    ASSERT_EQ(track(50, 2, 4, 4), 1);
    duck_texture_pack_invalidate(pack, 1000, 500, 64, 16);
    ASSERT_EQ(uploads().size(), 1u) << "64 x 16 at (1000, 500) also covers columns 0..39 of lines 0..3";
    EXPECT_EQ(uploads()[0].x, 50);
    duck_texture_pack_invalidate(pack, 0, 0, 1025, 1);
    EXPECT_TRUE(uploads().empty()) << "a write wider than VRAM resets tracking";
}

TEST_F(DuckFixture, CoalescingJoinsUnsampledNeighbours)
{
    reopen("MaxVRAMWriteCoalesceWidth: 64\n");
    ASSERT_EQ(track(512, 0, 64, 32), 1);
    // The second upload starts at 512 + 64 = 576, right where the first ends, with the same lines,
    // so the two become one rectangle hashed afresh over all 128 columns.
    ASSERT_EQ(track(576, 0, 64, 32), 1);
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(uploads()[0].w, 128);
    EXPECT_EQ(uploads()[0].source_hash, rect_hash(512, 0, 128, 32));
    // The joined snapshot takes 8,192 bytes. Had the first one's 4,096 been kept as well, the
    // total would be 12,288.
    EXPECT_EQ(info_of(pack).snapshot_bytes, 128u * 32u * 2u) << "the first snapshot was retired";

    reopen("MaxVRAMWriteCoalesceWidth: 64\n");
    ASSERT_EQ(track(512, 0, 64, 32), 1);
    std::vector<DuckTextureMatch> out;
    // The answer is ignored, as there is no entry to find: merely looking up a draw over the
    // upload marks it as sampled.
    parts(query(512, 0, 2, 0, 15, 0, 15), 0, out);
    ASSERT_EQ(track(576, 0, 64, 32), 1);
    EXPECT_EQ(uploads().size(), 2u) << "a sampled upload is not coalesced";
}

TEST_F(DuckFixture, SnapshotBudgetAndCopies)
{
    reopen("MaxHashCacheVRAMUsageMB: 0\n");
    // With a budget of 0 even a single word is too much; the upload is refused and the reason can
    // be read afterwards.
    EXPECT_EQ(track(0, 0, 1, 1), 0);
    EXPECT_EQ(duck_texture_pack_dump_error(pack), "upload snapshot exceeds bounded authoring budget");

    reopen();
    // Ending a copy that was never begun answers 0, and so does ending the same copy twice further
    // down.
    EXPECT_EQ(duck_texture_pack_end_copy(pack, vram.data(), vram.size()), 0);
    ASSERT_EQ(track(100, 100, 32, 32), 1);
    // The destination, 104 to 111 both ways, lies wholly inside the upload at 100 to 131, so the
    // upload is kept and hashed again. The words must move between begin and end, since end reads
    // the new contents.
    ASSERT_EQ(duck_texture_pack_begin_copy(pack, 300, 300, 104, 104, 8, 8, vram.data(), vram.size()), 1);
    for (int r = 0; r < 8; ++r)
        std::copy_n(vram.begin() + (300 + r) * 1024 + 300, 8, vram.begin() + (104 + r) * 1024 + 104);
    const uint64_t rev = duck_texture_pack_revision(pack);
    ASSERT_EQ(duck_texture_pack_end_copy(pack, vram.data(), vram.size()), 1);
    EXPECT_GT(duck_texture_pack_revision(pack), rev);
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(uploads()[0].source_hash, rect_hash(100, 100, 32, 32)) << "captured again after the copy";
    EXPECT_EQ(duck_texture_pack_end_copy(pack, vram.data(), vram.size()), 0);
    // A copy that only touches the upload drops it.
    ASSERT_EQ(duck_texture_pack_begin_copy(pack, 300, 300, 96, 96, 8, 8, vram.data(), vram.size()), 1);
    ASSERT_EQ(duck_texture_pack_end_copy(pack, vram.data(), vram.size()), 1);
    EXPECT_TRUE(uploads().empty());
    // A source that runs past column 1023 is refused at the start.
    EXPECT_EQ(duck_texture_pack_begin_copy(pack, 1020, 0, 0, 0, 8, 8, vram.data(), vram.size()), 0);
}

TEST_F(DuckFixture, QueryRectangles)
{
    reopen();
    int32_t r[4];
    // Four 4-bit texels share a word, so u 0 to 63 spans 16 words, and the inclusive v 0 to 9
    // spans 10 lines.
    ASSERT_TRUE(duck_texture_query_rect(query(512, 0, 0, 0, 63, 0, 9), r));
    EXPECT_EQ((std::vector<int>(r, r + 4)), (std::vector<int>{512, 0, 16, 10}));
    EXPECT_FALSE(duck_texture_query_rect(query(512, 0, 0, 10, 9, 0, 9), r));
    EXPECT_FALSE(duck_texture_query_rect(query(512, 128, 0, 0, 9, 0, 9), r));
    EXPECT_FALSE(duck_texture_query_rect(query(512, 0, 3, 0, 9, 0, 9), r));
    // The texels asked for end at column 905, so it is the full 256-word page from 896 that
    // decides, not the rectangle drawn.
    EXPECT_FALSE(duck_texture_query_rect(query(896, 0, 2, 0, 9, 0, 9), r)) << "a 15-bit page past column 1023";
    std::vector<DuckTextureMatch> out;
    // A query with no valid rectangle simply matches nothing; it is not reported as an error.
    EXPECT_EQ(parts(query(512, 128, 0, 0, 9, 0, 9), 0, out), 0);
}

TEST_F(DuckFixture, VariantsOrderCacheAndConflicts)
{
    // A 4-bit texture of 16 x 64 words at (512, 0) with its palette at (0, 480).
    const uint64_t tex = rect_hash(512, 0, 16, 64);
    uint64_t pal = 0;
    ASSERT_TRUE(duck_texture_palette_hash(vram.data(), 0, 0, 480, 0, 15, pal));
    // The upload size in a name is in words and lines, the region in texels: 16x64 words of 4-bit
    // data give a 64x64 region. Both hashes come from the current image, so the names fit only
    // while the texture and palette stay unchanged.
    char base[160], st[160], small[160], page[160];
    std::snprintf(base, sizeof base, "texupload-P4-%016llX-%016llX-16x64-0-0-64x64-P0-15",
                  static_cast<unsigned long long>(tex), static_cast<unsigned long long>(pal));
    std::snprintf(st, sizeof st, "texupload-STP4-%016llX-%016llX-16x64-0-0-64x64-P0-15",
                  static_cast<unsigned long long>(tex), static_cast<unsigned long long>(pal));
    std::snprintf(small, sizeof small, "texupload-P4-%016llX-%016llX-16x64-16-8-32x16-P0-15",
                  static_cast<unsigned long long>(tex), static_cast<unsigned long long>(pal));
    // The page's region 32..63 x 40..55 hashed where it lies on page (512, 0).
    std::snprintf(page, sizeof page, "texpage-P4-%016llX-%016llX-64x256-32-40-32x16-P0-15",
                  static_cast<unsigned long long>(rect_hash(520, 40, 8, 16)), static_cast<unsigned long long>(pal));
    entry(base);
    entry(st);
    entry(small);
    entry(page);
    reopen();
    ASSERT_EQ(track(512, 0, 16, 64), 1);
    std::vector<DuckTextureMatch> out;
    ASSERT_EQ(parts(query(512, 0, 0, 0, 63, 0, 63), 1, out), 1);
    // Four entries fit but three parts come back, because the plain and semi-transparent entries
    // cover the same region and only the one suiting the draw is used. The smaller region has no
    // semi-transparent variant, and its plain entry serves here too.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].key.kind, 1) << "texture pages first";
    EXPECT_EQ((std::vector<int>{out[0].visible_u, out[0].visible_v, out[0].visible_width, out[0].visible_height}),
              (std::vector<int>{32, 40, 32, 16}));
    EXPECT_EQ(out[1].key.semi_transparent, 1) << "the semi-transparent variant for a semi-transparent draw";
    EXPECT_EQ(out[1].region_width, 64);
    EXPECT_EQ(out[2].region_width, 32) << "then the smaller region";
    EXPECT_EQ((std::vector<int>{out[2].region_u, out[2].region_v, out[2].visible_u, out[2].visible_v}),
              (std::vector<int>{16, 8, 16, 8}));
    ASSERT_EQ(parts(query(512, 0, 0, 0, 63, 0, 63), 0, out), 1);
    EXPECT_EQ(out[1].key.semi_transparent, 0) << "and the plain one for an opaque draw";
    // Three parts are due and there is room for two; the matcher answers -1 instead of passing off
    // a shortened list as a match.
    EXPECT_EQ(parts(query(512, 0, 0, 0, 63, 0, 63), 0, out, 2), -1) << "more parts than room";

    DuckTextureMatch one;
    const HdTextureDrawQuery whole = query(512, 0, 0, 0, 63, 0, 63);
    // The single-entry lookup needs one texture for the whole draw, so the 64 x 64 region wins
    // over the page entry and the small region, which cover only 32 x 16 texels each.
    EXPECT_EQ(duck_texture_pack_match(pack, &whole, &one), 1);
    EXPECT_EQ(one.region_width, 64);

    // A palette change is only seen once VRAM reports the write.
    vram[480 * 1024 + 3] ^= 0x7FFF;
    ASSERT_EQ(parts(query(512, 0, 0, 0, 63, 0, 63), 0, out), 1) << "cached";
    // The write touches only the palette line, so the upload stays tracked; what goes is the
    // cached answer, and the new palette hash then matches no name.
    duck_texture_pack_invalidate(pack, 3, 480, 1, 1);
    EXPECT_EQ(parts(query(512, 0, 0, 0, 63, 0, 63), 0, out), 0);

    // The same name twice: conflicting, so the draw keeps its own texture.
    vram[480 * 1024 + 3] ^= 0x7FFF;
    // The second flip of the same bits has restored the palette, so the names fit again and the
    // result of 2 comes from the duplicate alone. That one conflict empties the whole list,
    // although other entries also match the draw.
    png_at(dir / "replacements/again" / (std::string(base) + ".webp"));
    reopen();
    ASSERT_EQ(track(512, 0, 16, 64), 1);
    EXPECT_EQ(parts(query(512, 0, 0, 0, 63, 0, 63), 0, out), 2);
    EXPECT_TRUE(out.empty());
}

TEST_F(DuckFixture, TooManyPartsAndTwoWholeParts)
{
    // 65 distinct 16 x 16 C16 regions of one 256 x 96 upload.
    const uint64_t tex = rect_hash(0, 0, 256, 96);
    // Sixteen regions fill a row of 256 texels, so indexes 0 to 63 take four rows and index 64
    // lands at (0, 64), still inside the 96 lines. That makes one part more than the 64 the helper
    // has room for by default.
    for (int i = 0; i < 65; ++i) {
        char name[160];
        std::snprintf(name, sizeof name, "texupload-C16-%016llX-256x96-%d-%d-16x16", static_cast<unsigned long long>(tex),
                      (i % 16) * 16, (i / 16) * 16);
        entry(name);
    }
    reopen();
    ASSERT_EQ(track(0, 0, 256, 96), 1);
    std::vector<DuckTextureMatch> out;
    EXPECT_EQ(parts(query(0, 0, 2, 0, 255, 0, 95), 0, out), -1);
    // The same entries are fine for a smaller draw: only the region at (0, 0) meets it.
    EXPECT_EQ(parts(query(0, 0, 2, 0, 15, 0, 15), 0, out), 1);
    EXPECT_EQ(out.size(), 1u);

    // Two entries that both cover a whole 8 x 8 draw.
    char a[160];
    // The names differ in region size, so this is no duplicate. Yet this 32 x 32 region and the 16
    // x 16 one at the same corner both cover the 8 x 8 draw, and the single lookup answers 2
    // instead of picking one.
    std::snprintf(a, sizeof a, "texupload-C16-%016llX-256x96-0-0-32x32", static_cast<unsigned long long>(tex));
    entry(a);
    reopen();
    ASSERT_EQ(track(0, 0, 256, 96), 1);
    DuckTextureMatch one;
    const HdTextureDrawQuery q = query(0, 0, 2, 0, 7, 0, 7);
    EXPECT_EQ(duck_texture_pack_match(pack, &q, &one), 2);
}

} // namespace
