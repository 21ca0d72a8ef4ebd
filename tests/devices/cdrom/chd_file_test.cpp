// Tests of the CHD v5 reader: images made by chdman from our own cue/bin fixtures must read back
// frame for frame like chdman's extractraw/extractcd output and like the source bins, with hunks
// decoded ahead on worker threads and without; CHDs crafted here cover the map forms chdman rarely
// writes and bad hunks met ahead of the reader; damaged copies must fail with a clear message.
#include "devices/cdrom/chd_file.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <sched.h>

#include "devices/cdrom/chd_codecs.h"
#include "devices/cdrom/iso_reader.h"
#include "tests/devices/cdrom/cdrom_test_files.h"

namespace PS1 {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = VM_CHD_FIXTURES;
// The 12 bytes that open a raw CD data sector; a frame starting with them was really read and not
// zero-filled.
constexpr uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Adds a test failure naming the path when a file cannot be opened, so a missing fixture shows up
// as such and not only as a later mismatch.
std::vector<uint8_t> read_file(const fs::path &p) {
  EXPECT_TRUE(std::ifstream(p, std::ios::binary).good()) << p;
  return cdrom_test::read_file(p);
}

using cdrom_test::write_file;

// Gives each test its own directory under the build tree, so that tests running at the same time
// do not overwrite each other's files. It must be called from inside a running test, because
// current_test_info() is null otherwise.
fs::path scratch_path(const std::string &name) {
  const fs::path dir = fs::path(VM_TEST_BINARY_DIR) / "chd_scratch" /
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::create_directories(dir);
  return dir / (name + ".chd");
}

// Overwrites bytes in place, highest first, and never grows the buffer: `at + bytes` must lie
// within it. CHD headers are big-endian, so put_be(b, 12, 4, 4) stores 00 00 00 04 as the version.
void put_be(std::vector<uint8_t> &b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    b[at + size_t(i)] = uint8_t(v >> (8 * (bytes - 1 - i)));
}

uint64_t get_be(const std::vector<uint8_t> &b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v = (v << 8) | b[at + size_t(i)];
  return v;
}

// Replaces the first match only. Both texts must have the same length, since a shift would break
// the metadata length and the file offsets behind it; "FRAMES:314" therefore becomes "FRAMES:-14".
// A failed ASSERT leaves just this helper, and the calling test runs on.
void replace_text(std::vector<uint8_t> &b, const std::string &from, const std::string &to) {
  ASSERT_EQ(from.size(), to.size());
  auto it = std::search(b.begin(), b.end(), from.begin(), from.end());
  ASSERT_NE(it, b.end()) << from;
  std::copy(to.begin(), to.end(), it);
}

// Repeatable noise. Hunks made from different seeds differ, so a hunk served in place of another
// one shows up in the comparison.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = uint8_t(seed >> 16);
  }
  return v;
}

// ---------------------------------------------------------------------------------------------
// Images made by chdman

struct SourceTrack {
  const char *file;
  const char *type;
  uint32_t sector_bytes; // bytes per frame in the source file
  // Pregap length in frames, as the track metadata must report it.
  uint32_t pregap;
  // True when the pregap frames are part of the track data, which the image marks with a pregap
  // type starting with 'V'.
  bool pregap_stored;
};

const std::vector<SourceTrack> kSingle = {{"mode1.bin", "MODE1_RAW", 2352, 0, false}};
const std::vector<SourceTrack> kCooked = {{"data.iso", "MODE1", 2048, 0, false}};
const std::vector<SourceTrack> kMulti = {{"mode2.bin", "MODE2_RAW", 2352, 0, false},
                                         {"audio1.bin", "AUDIO", 2352, 0, false},
                                         {"audio2.bin", "AUDIO", 2352, 30, true},
                                         {"audio3.bin", "AUDIO", 2352, 75, false}};

struct ImageCase {
  // Base name of three fixtures: the image itself (.chd), its extractraw output (.raw) and its
  // extractcd output (_x.bin).
  const char *name;
  const std::vector<SourceTrack> *tracks;
  // Expected hunk size, a multiple of the 2448-byte frame: 19584 is 8 frames, 2448 is 1, 9792 is 4
  // and 48960 is 20.
  uint32_t hunk_bytes;
};

const ImageCase kImages[] = {
    {"single_default", &kSingle, 19584}, {"single_none", &kSingle, 19584},  {"single_cdlz", &kSingle, 19584},
    {"single_cdzl", &kSingle, 19584},    {"single_cdfl", &kSingle, 19584},  {"single_zlib", &kSingle, 19584},
    {"single_lzma", &kSingle, 19584},    {"single_huff", &kSingle, 19584},  {"single_flac", &kSingle, 19584},
    {"single_mixed", &kSingle, 19584},   {"cooked_default", &kCooked, 19584}, {"multi_default", &kMulti, 19584},
    {"multi_none", &kMulti, 19584},      {"multi_cdzl", &kMulti, 19584},    {"multi_cdfl", &kMulti, 19584},
    {"multi_hs1", &kMulti, 2448},        {"multi_hs4", &kMulti, 9792},      {"multi_hs20", &kMulti, 48960},
};

// Swaps the two bytes of each 16-bit sample in place. Only the sector part of a frame is touched,
// so a frame buffer with subcode behind it keeps that subcode. Doing it twice restores the input.
void swap_samples(uint8_t *sector) {
  for (size_t i = 0; i < kChdSectorBytes; i += 2)
    std::swap(sector[i], sector[i + 1]);
}

TEST(ChdFile, ReadsChdmanImagesLikeTheSourceAndChdman) {
  // Both settings must give identical bytes, because decoding ahead may change the timing but not
  // the result.
  for (const bool ahead : {true, false})
  for (const ImageCase &c : kImages) {
    SCOPED_TRACE(std::string(c.name) + (ahead ? ", read-ahead on" : ", read-ahead off"));
    ChdFile chd;
    chd.set_read_ahead(ahead);
    std::string err;
    ASSERT_TRUE(chd.open(kFixtures / (std::string(c.name) + ".chd"), err)) << err;
    EXPECT_EQ(chd.hunk_bytes(), c.hunk_bytes);
    EXPECT_EQ(chd.frames_per_hunk(), c.hunk_bytes / kChdFrameBytes);

    // Track table: frames from the source sizes, first frames by the 4-frame padding rule.
    const std::vector<ChdTrack> &tracks = chd.tracks();
    ASSERT_EQ(tracks.size(), c.tracks->size());
    std::vector<std::vector<uint8_t>> sources;
    uint32_t expect_first = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
      const SourceTrack &src = (*c.tracks)[i];
      sources.push_back(read_file(kFixtures / src.file));
      const ChdTrack &t = tracks[i];
      EXPECT_EQ(t.number, i + 1);
      EXPECT_EQ(t.type, src.type);
      EXPECT_EQ(t.frames, sources.back().size() / src.sector_bytes) << "track " << i + 1;
      EXPECT_EQ(t.pregap, src.pregap) << "track " << i + 1;
      EXPECT_EQ(!t.pgtype.empty() && t.pgtype[0] == 'V', src.pregap_stored) << "track " << i + 1;
      EXPECT_EQ(t.first_frame, expect_first) << "track " << i + 1;
      // Each track is padded to a multiple of 4 frames, and the next one starts after the padding:
      // 314 frames give (0 + 314 + 3) / 4 * 4 = 316.
      expect_first = (expect_first + t.frames + 3) / 4 * 4;
    }

    // Every frame, subcode included, equals chdman's extractraw output (audio turned little-endian).
    const std::vector<uint8_t> raw = read_file(kFixtures / (std::string(c.name) + ".raw"));
    ASSERT_EQ(raw.size() % kChdFrameBytes, 0u);
    ASSERT_EQ(chd.total_frames(), raw.size() / kChdFrameBytes);
    uint8_t sector[kChdSectorBytes];
    uint8_t sub[kChdSubcodeBytes];
    size_t track = 0;
    for (uint32_t f = 0; f < chd.total_frames(); ++f) {
      // Frames are visited in rising order, so the track index only moves forward. Padding frames
      // count as part of the track before them, which decides whether they are swapped.
      while (track + 1 < tracks.size() && f >= tracks[track + 1].first_frame)
        ++track;
      ASSERT_TRUE(chd.read_frame(f, sector, sub, err)) << err;
      std::vector<uint8_t> want(raw.begin() + long(f) * kChdFrameBytes, raw.begin() + long(f + 1) * kChdFrameBytes);
      // The raw dump keeps audio big-endian as in the image, while read_frame returns it
      // little-endian. The expected copy is swapped here, so the reader's output is compared
      // unchanged.
      if (tracks[track].type == "AUDIO")
        swap_samples(want.data());
      ASSERT_EQ(0, std::memcmp(sector, want.data(), kChdSectorBytes)) << "frame " << f;
      ASSERT_EQ(0, std::memcmp(sub, want.data() + kChdSectorBytes, kChdSubcodeBytes)) << "frame " << f;
    }

    // Track data equals the source bins and chdman's extractcd bin (which is their concatenation).
    const std::vector<uint8_t> extracted = read_file(kFixtures / (std::string(c.name) + "_x.bin"));
    size_t extracted_at = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
      const uint32_t bytes = (*c.tracks)[i].sector_bytes;
      for (uint32_t k = 0; k < tracks[i].frames; ++k) {
        // Goes through the track table, so a wrong first_frame is caught here even though the loop
        // over all frames passed. The null subcode pointer asks for the sector alone.
        ASSERT_TRUE(chd.read_frame(tracks[i].first_frame + k, sector, nullptr, err)) << err;
        // Source files are packed at their own sector size: frame k of a cooked track starts at k
        // * 2048, that of a raw one at k * 2352.
        ASSERT_EQ(0, std::memcmp(sector, sources[i].data() + size_t(k) * bytes, bytes))
            << "track " << i + 1 << " frame " << k;
        ASSERT_LE(extracted_at + bytes, extracted.size());
        ASSERT_EQ(0, std::memcmp(sector, extracted.data() + extracted_at, bytes))
            << "track " << i + 1 << " frame " << k;
        extracted_at += bytes;
        // Cooked frames hold their user data at offset 0 and zeroes after it.
        for (uint32_t b = bytes; b < kChdSectorBytes; ++b)
          ASSERT_EQ(sector[b], 0) << "track " << i + 1 << " frame " << k;
      }
    }
    // The extracted file must be used up exactly. Padding frames are not in it, and the loop above
    // does not visit them either.
    EXPECT_EQ(extracted_at, extracted.size());
  }
}

TEST(ChdFile, ServesFramesInAnyOrder) {
  // The reference is chdman's extractraw output; the hops mix seeks with short forward runs, which
  // start, drop and restart the work queued ahead.
  const std::vector<uint8_t> raw = read_file(kFixtures / "multi_hs1.raw");
  // The image has one frame per hunk, so each step forward moves on to the next hunk and each hop
  // is a real seek.
  for (const bool ahead : {true, false}) {
    SCOPED_TRACE(ahead ? "read-ahead on" : "read-ahead off");
    ChdFile chd;
    chd.set_read_ahead(ahead);
    std::string err;
    ASSERT_TRUE(chd.open(kFixtures / "multi_hs1.chd", err)) << err;
    const uint32_t n = chd.total_frames();
    ASSERT_EQ(size_t(n) * kChdFrameBytes, raw.size());
    uint8_t sector[kChdSectorBytes];
    uint8_t sub[kChdSubcodeBytes];
    uint32_t f = 11;
    // Starts at 11, so the first hop goes to (11 * 37 + 11) % n = 418 % n and the next 24 reads
    // follow it in order, wrapping to 0 at the end of the image.
    for (uint32_t i = 0; i < 4 * n; ++i) {
      // Runs of 1 to 24 frames forward, then a hop across the image in either direction.
      f = (i % 25 == 0) ? (f * 37u + 11u) % n : (f + 1) % n;
      ASSERT_TRUE(chd.read_frame(f, sector, sub, err)) << err;
      std::vector<uint8_t> want(raw.begin() + long(f) * kChdFrameBytes, raw.begin() + long(f + 1) * kChdFrameBytes);
      // Works because the first track of this image is data and all the later ones are audio;
      // padding behind the data track stays below this frame and is not swapped.
      if (f >= chd.tracks()[1].first_frame) // the audio tracks, which the reader turns little-endian
        swap_samples(want.data());
      ASSERT_EQ(0, std::memcmp(sector, want.data(), kChdSectorBytes)) << "frame " << f;
      ASSERT_EQ(0, std::memcmp(sub, want.data() + kChdSectorBytes, kChdSubcodeBytes)) << "frame " << f;
    }
  }
}

TEST(ChdFile, RefusesReadsPastTheEndAndWhenClosed) {
  ChdFile chd;
  std::string err;
  uint8_t sector[kChdSectorBytes];
  EXPECT_FALSE(chd.read_frame(0, sector, nullptr, err));
  EXPECT_EQ(err, "CHD image is not open");
  // Before any open the object must answer as an empty image, not fail in some other way.
  EXPECT_TRUE(chd.tracks().empty());
  EXPECT_EQ(chd.total_frames(), 0u);

  ASSERT_TRUE(chd.open(kFixtures / "single_default.chd", err)) << err;
  EXPECT_TRUE(chd.is_open());
  // total_frames() is the first invalid index. The image holds 316 frames, since the 314 frames of
  // its track are padded to a multiple of 4.
  EXPECT_FALSE(chd.read_frame(chd.total_frames(), sector, nullptr, err));
  EXPECT_NE(err.find("frame 316 is past the end (316 frames)"), std::string::npos) << err;
  chd.close();
  EXPECT_FALSE(chd.is_open());
  EXPECT_FALSE(chd.read_frame(0, sector, nullptr, err));
}

// ---------------------------------------------------------------------------------------------
// Damaged copies of chdman images

struct BrokenCase {
  const char *name;
  const char *base;                                 // fixture the copy starts from
  // Changes the bytes in memory before they are written out, so the fixture itself is never
  // altered.
  std::function<void(std::vector<uint8_t> &)> patch;
  // Text that must occur in the error. It also pins which check refuses the image, so moving a
  // check in the reader can change the message a row gets.
  const char *message;
};

// Reads the offset from the header of the given copy, so in a patch it has to be called while that
// header field is still intact.
uint64_t map_offset(const std::vector<uint8_t> &b) { return get_be(b, 40, 8); }
uint64_t meta_offset(const std::vector<uint8_t> &b) { return get_be(b, 48, 8); }

// Each patch damages one property. The header fields used are: length at 8, version at 12, four
// codec tags from 16, logical size at 32, map offset at 40, metadata offset at 48 and hunk size at
// 56. In a metadata entry the length is 3 bytes at 5 and the next entry's offset is at 8; pointing
// that back to its own entry makes the endless chain. The uncompressed image has 316 frames in
// hunks of 8, hence 40 hunks, and cutting its tail hits hunk 39.
const BrokenCase kBroken[] = {
    {"empty", "single_default", [](auto &b) { b.resize(10); }, "file too short for a CHD header"},
    {"half header", "single_default", [](auto &b) { b.resize(100); }, "file too short for a CHD header"},
    {"magic", "single_default", [](auto &b) { b[0] = 'X'; }, "not a CHD file"},
    {"version 4", "single_default", [](auto &b) { put_be(b, 12, 4, 4); },
     "CHD version 4 is not supported (only version 5)"},
    {"header length", "single_default", [](auto &b) { put_be(b, 8, 120, 4); }, "bad CHD header length 120"},
    {"parent", "single_default", [](auto &b) { b[110] = 0x5A; }, "CHD needs a parent image, which is not supported"},
    {"hunk size", "single_default", [](auto &b) { put_be(b, 56, 19585, 4); },
     "hunk size 19585 is not a multiple of the 2448-byte CD frame"},
    {"huge hunk", "single_default", [](auto &b) { put_be(b, 56, 2448 * 1000, 4); }, "hunk size 2448000 is too large"},
    {"codec", "single_default", [](auto &b) { put_be(b, 20, chd_tag('a', 'b', 'c', 'd'), 4); },
     "unsupported CHD codec abcd"},
    {"logical size", "single_default", [](auto &b) { put_be(b, 32, uint64_t(1) << 40, 8); },
     "does not fit a CD image"},
    {"truncated", "single_default", [](auto &b) { b.resize(b.size() * 6 / 10); },
     "hunk map lies beyond the end of the file"},
    {"map length", "single_default", [](auto &b) { put_be(b, map_offset(b), 1u << 30, 4); },
     "hunk map lies beyond the end of the file"},
    {"map crc", "single_default", [](auto &b) { b[map_offset(b) + 10] ^= 0x40; }, "hunk map CRC mismatch"},
    {"map header", "single_default", [](auto &b) { b[map_offset(b) + 12] = 30; }, "bad hunk map header"},
    {"empty codec slot", "multi_default", [](auto &b) { put_be(b, 24, 0, 4); }, "uses an empty codec slot"},
    {"uncompressed hunk past end", "single_none", [](auto &b) { b.resize(b.size() - 100); },
     "hunk 39 lies beyond the end of the file"},
    {"uncompressed map past end", "single_none", [](auto &b) { put_be(b, 40, b.size() - 8, 8); },
     "hunk map lies beyond the end of the file"},
    {"metadata offset", "single_default", [](auto &b) { put_be(b, 48, b.size() + 100, 8); },
     "metadata entry lies beyond the end of the file"},
    {"metadata length", "single_default", [](auto &b) { put_be(b, meta_offset(b) + 5, 0xFFFFFF, 3); },
     "metadata entry lies beyond the end of the file"},
    {"metadata loop", "single_default", [](auto &b) { put_be(b, meta_offset(b) + 8, meta_offset(b), 8); },
     "metadata chain too long"},
    {"track number", "single_default", [](auto &b) { replace_text(b, "TRACK:1 ", "TRACK:2 "); },
     "track metadata 1 has track number 2"},
    {"track type", "single_default", [](auto &b) { replace_text(b, "MODE1_RAW", "MODEX_RAW"); },
     "track metadata 1 has unknown type MODEX_RAW"},
    {"track text", "single_default", [](auto &b) { replace_text(b, "FRAMES:", "FRAMEZ:"); },
     "track metadata 1 does not parse: \"TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMEZ:314"},
    {"track frames", "single_default", [](auto &b) { replace_text(b, "FRAMES:314", "FRAMES:-14"); },
     "track metadata 1 has a bad frame count"},
    {"track too long", "single_default", [](auto &b) { replace_text(b, "FRAMES:314", "FRAMES:914"); },
     "track metadata 1 extends past the end of the image"},
    {"second track number", "multi_default", [](auto &b) { replace_text(b, "TRACK:3 ", "TRACK:4 "); },
     "track metadata 3 has track number 4"},
    {"not a cd", "plain", [](auto &) {}, "no CD track metadata (not a CD image)"},
};

TEST(ChdFile, RefusesDamagedImagesWithAMessage) {
  for (const BrokenCase &c : kBroken) {
    std::vector<uint8_t> bytes = read_file(kFixtures / (std::string(c.base) + ".chd"));
    c.patch(bytes);
    const fs::path path = scratch_path(std::string("broken_") + c.name);
    write_file(path, bytes);
    ChdFile chd;
    std::string err;
    EXPECT_FALSE(chd.open(path, err)) << c.name;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    // rfind with position 0 tests for a prefix: the message must begin with the path of the file,
    // so that a user with several images knows which one failed.
    EXPECT_EQ(err.rfind(path.string() + ": ", 0), 0u) << c.name << ": " << err;
    // A refused image must leave nothing behind, even when the failure came late, after the header
    // and map had been accepted.
    EXPECT_FALSE(chd.is_open()) << c.name;
    EXPECT_TRUE(chd.tracks().empty()) << c.name;
  }
}

TEST(ChdFile, ReadsAnUnwrittenUncompressedHunkAsZeroes) {
  std::vector<uint8_t> bytes = read_file(kFixtures / "single_none.chd");
  // The map of an uncompressed image is a plain array of 4-byte entries, one per hunk, so hunk 1
  // is at offset 4. Zero there means that no data was stored.
  put_be(bytes, map_offset(bytes) + 4, 0, 4); // hunk 1 never written
  const fs::path path = scratch_path("unwritten_hunk");
  write_file(path, bytes);
  ChdFile chd;
  std::string err;
  ASSERT_TRUE(chd.open(path, err)) << err;
  uint8_t sector[kChdSectorBytes];
  uint8_t sub[kChdSubcodeBytes];
  // With 8 frames per hunk, hunk 1 is frames 8 to 15.
  for (uint32_t f = 8; f < 16; ++f) {
    ASSERT_TRUE(chd.read_frame(f, sector, sub, err)) << err;
    EXPECT_TRUE(std::all_of(std::begin(sector), std::end(sector), [](uint8_t v) { return v == 0; })) << f;
  }
  // The first frame of hunk 2 must come from the file again; its sync bytes show that the zero
  // fill did not spread past the unwritten hunk.
  ASSERT_TRUE(chd.read_frame(16, sector, sub, err)) << err;
  EXPECT_EQ(0, std::memcmp(sector, kSync, 12));
}

TEST(ChdFile, ReportsAMissingFile) {
  ChdFile chd;
  std::string err;
  EXPECT_FALSE(chd.open(kFixtures / "no_such.chd", err));
  // The message has to carry the system's reason for the failed open as well as the path.
  EXPECT_NE(err.find("no_such.chd: No such file or directory"), std::string::npos) << err;
}

TEST(ChdFile, AFailedOpenClosesTheImageBefore) {
  ChdFile chd;
  std::string err;
  ASSERT_TRUE(chd.open(kFixtures / "single_default.chd", err)) << err;
  // The second open fails, yet the first image must not stay readable: a caller that ignores the
  // result would otherwise go on with the wrong disc.
  EXPECT_FALSE(chd.open(kFixtures / "no_such.chd", err));
  EXPECT_FALSE(chd.is_open());
  EXPECT_EQ(chd.total_frames(), 0u);
}

// ---------------------------------------------------------------------------------------------
// CHDs crafted here: map forms (self references, runs, parent references) and bad hunks

// MSB-first bit writer.
struct BitWriter {
  std::vector<uint8_t> bytes;
  int used = 0;
  // Takes 64-bit values, as hunk references are that wide. Bits go out highest first, and the last
  // byte is filled up with zero bits.
  void put(uint64_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used == 0)
        bytes.push_back(0);
      if ((value >> i) & 1)
        bytes.back() |= uint8_t(0x80 >> used);
      used = (used + 1) & 7;
    }
  }
};

// Map symbols. 0 to 3 select one of the four codec slots and kNone is a hunk stored as it is.
// kSelf names an earlier hunk by number, while kSelf0 and kSelf1 carry no number: they repeat the
// last reference or add one to it. The two run symbols are followed by a count and appear only in
// Craft::symbols.
enum : uint8_t { kType0 = 0, kNone = 4, kSelf = 5, kParent = 6, kRleSmall = 7, kRleLarge = 8, kSelf0 = 9, kSelf1 = 10 };

// The helpers fill this struct by position, so the order of its fields matters.
struct CraftHunk {
  uint8_t type = kNone;         // as written in the map (kSelf0/kSelf1 allowed)
  std::vector<uint8_t> payload; // stored bytes for types 0-3 and kNone
  uint16_t crc = 0;             // CRC of the decompressed hunk
  uint64_t ref = 0;             // hunk referenced by kSelf
  // Zero means that the payload's own size is used, so a claim of zero bytes cannot be expressed.
  uint32_t claimed_length = 0;  // length the map states, when not the payload's
};

// Describes a small compressed CHD that build() turns into file bytes. The defaults make a valid
// image once `hunks` is filled; a test then alters just the part it is about.
struct Craft {
  // zlib_hunk relies on slot 0 being zlib and zstd_hunk on slot 1 being zstd. Slots 2 and 3 are
  // empty, so a hunk of type 2 or 3 must be refused.
  std::array<uint32_t, 4> codecs{kChdCodecZlib, kChdCodecZstd, 0, 0};
  uint32_t hunk_bytes = 2 * kChdFrameBytes;
  std::vector<CraftHunk> hunks;
  // Must expand to exactly the types in `hunks`, because the second pass and the map CRC are still
  // made from `hunks`.
  std::vector<uint32_t> symbols; // pass-1 map symbols; empty = one per hunk from its type
  // Used as a printf format with the frame count as its one argument, so it needs a single %u and
  // no other conversion.
  std::string track = "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:%u PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0";
  // Width of a length field in the map. 20 bits hold up to 1048575, far above a normal hunk here;
  // larger claims need a wider field or put() drops their top bits.
  int length_bits = 20;
  // Width of a hunk number in a kSelf entry; 8 bits reach hunk 255.
  int self_bits = 8;
  bool bad_map_crc = false;
  uint32_t map_bytes_cut = 0; // drop this many bytes off the end of the packed map

  // Lays the file out as header, one metadata entry, hunk payloads, map header and packed map.
  // Offsets are written into the header just before the part they point at is appended, when
  // out.size() is its start, so the order of the steps fixes the values.
  std::vector<uint8_t> build() const {
    const uint32_t frames = uint32_t(hunks.size()) * (hunk_bytes / kChdFrameBytes);
    std::vector<uint8_t> out(124, 0);
    std::memcpy(out.data(), "MComprHD", 8);
    put_be(out, 8, 124, 4);
    put_be(out, 12, 5, 4);
    for (int i = 0; i < 4; ++i)
      put_be(out, 16 + 4 * size_t(i), codecs[size_t(i)], 4);
    put_be(out, 32, uint64_t(frames) * kChdFrameBytes, 8);
    put_be(out, 56, hunk_bytes, 4);
    put_be(out, 60, kChdFrameBytes, 4);

    // One CHT2 entry.
    char text[256];
    std::snprintf(text, sizeof text, track.c_str(), frames);
    // The stored length includes the terminating zero.
    const size_t text_len = std::strlen(text) + 1;
    put_be(out, 48, out.size(), 8);
    // The next-entry offset at byte 8 stays zero, which ends the metadata chain after this entry.
    std::vector<uint8_t> meta(16, 0);
    put_be(meta, 0, chd_tag('C', 'H', 'T', '2'), 4);
    meta[4] = 0x01;
    put_be(meta, 5, text_len, 3);
    out.insert(out.end(), meta.begin(), meta.end());
    out.insert(out.end(), text, text + text_len);

    // Hunk payloads, back to back.
    const uint64_t first_offset = out.size();
    for (const CraftHunk &h : hunks)
      out.insert(out.end(), h.payload.begin(), h.payload.end());

    // The map: a tree giving all 16 symbols 4-bit codes (code = symbol), then the two passes.
    BitWriter w;
    // Sixteen 4-bit entries make the tree exactly 8 bytes long.
    for (int i = 0; i < 16; ++i)
      w.put(4, 4);
    // First pass: the types of all hunks, as symbols. The lengths, CRCs and references follow in a
    // second pass, hunk by hunk.
    if (symbols.empty()) {
      for (const CraftHunk &h : hunks)
        w.put(h.type, 4);
    } else {
      for (uint32_t s : symbols)
        w.put(s, 4);
    }
    // The expanded map, 12 bytes per hunk. It is never written to the file and only serves for the
    // map CRC, which covers this form and not the packed bits.
    std::vector<uint8_t> raw;
    uint64_t cur = first_offset;
    uint64_t last_self = 0;
    for (const CraftHunk &h : hunks) {
      uint8_t type = h.type;
      uint64_t length = 0;
      uint64_t offset = cur;
      uint16_t crc = 0;
      // Compressed hunks need both fields, because their stored size varies.
      if (h.type <= 3) {
        length = h.claimed_length != 0 ? h.claimed_length : h.payload.size();
        w.put(length, length_bits);
        w.put(h.crc, 16);
        crc = h.crc;
      } else if (h.type == kNone) {
        // A stored hunk always has the full hunk size, so the map holds only its CRC.
        length = hunk_bytes;
        w.put(h.crc, 16);
        crc = h.crc;
      } else if (h.type == kSelf) {
        // The reference is written out in full and remembered, as a later kSelf0 or kSelf1 counts
        // from it.
        w.put(h.ref, self_bits);
        offset = last_self = h.ref;
      } else if (h.type == kSelf0 || h.type == kSelf1) {
        // After a reference to hunk 0, kSelf1 means hunk 1, and a kSelf0 behind it means hunk 1
        // again.
        last_self += h.type == kSelf1 ? 1 : 0;
        offset = last_self;
        // The expanded entry records the plain kSelf type with the hunk number, so the short forms
        // leave no trace in the CRC.
        type = kSelf;
      } else {
        offset = 0;
      }
      // Only hunks with bytes in the file move the offset on. A claimed length counts in full, as
      // the reader can go only by what the map says.
      if (type <= kNone)
        cur += length;
      // Entry layout: type in byte 0, length in 1 to 3, offset in 4 to 9, CRC in 10 and 11, all
      // big-endian.
      std::vector<uint8_t> e(12, 0);
      e[0] = type;
      put_be(e, 1, length, 3);
      put_be(e, 4, offset, 6);
      put_be(e, 10, crc, 2);
      raw.insert(raw.end(), e.begin(), e.end());
    }
    std::vector<uint8_t> packed = w.bytes;
    // The min keeps the subtraction from wrapping when the cut is larger than the map, which then
    // becomes empty. Two stored hunks pack into 64 + 8 + 32 bits, or 13 bytes; cutting 4 leaves
    // the tree and the types but not all the CRCs.
    packed.resize(packed.size() - std::min<size_t>(packed.size(), map_bytes_cut));
    uint16_t map_crc = chd_crc16(raw.data(), raw.size());
    if (bad_map_crc)
      map_crc ^= 1;
    put_be(out, 40, out.size(), 8);
    std::vector<uint8_t> mh(16, 0);
    // Records the size after the cut, so a shortened map still fits the file and fails while it is
    // being decoded, not at the bounds check.
    put_be(mh, 0, packed.size(), 4);
    put_be(mh, 4, first_offset, 6);
    put_be(mh, 10, map_crc, 2);
    mh[12] = uint8_t(length_bits);
    mh[13] = uint8_t(self_bits);
    out.insert(out.end(), mh.begin(), mh.end());
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
  }
};

using cdrom_test::deflate_raw;

CraftHunk stored(const std::vector<uint8_t> &data) {
  return CraftHunk{kNone, data, chd_crc16(data.data(), data.size()), 0};
}

// The CRC is taken over the data before compression, since the reader checks the hunk it has
// decoded.
CraftHunk zlib_hunk(const std::vector<uint8_t> &data) {
  return CraftHunk{kType0, deflate_raw(data), chd_crc16(data.data(), data.size()), 0};
}

CraftHunk zstd_hunk(const std::vector<uint8_t> &data) {
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  // Type 1 is the second codec slot, which holds zstd in the default Craft.
  return CraftHunk{1, out, chd_crc16(data.data(), data.size()), 0};
}

// Makes any entry without a payload, so it also serves for the parent type and for unknown type
// numbers.
CraftHunk self(uint8_t type, uint64_t ref = 0) { return CraftHunk{type, {}, 0, ref}; }

// Opens a crafted image and checks every hunk against `expect` (one data block per hunk).
void expect_reads(const std::string &name, const Craft &craft, const std::vector<std::vector<uint8_t>> &expect) {
  SCOPED_TRACE(name);
  const fs::path path = scratch_path("craft_" + name);
  write_file(path, craft.build());
  ChdFile chd;
  std::string err;
  // Like any fatal assertion in a helper, this ends expect_reads only; the calling test continues
  // with its next image.
  ASSERT_TRUE(chd.open(path, err)) << err;
  ASSERT_EQ(chd.total_frames(), expect.size() * chd.frames_per_hunk());
  uint8_t sector[kChdSectorBytes];
  uint8_t sub[kChdSubcodeBytes];
  for (uint32_t f = 0; f < chd.total_frames(); ++f) {
    ASSERT_TRUE(chd.read_frame(f, sector, sub, err)) << err;
    // With two frames per hunk, frame 5 is in block 5 / 2 = 2 at frame offset 5 % 2 = 1. The
    // default track is a data track, so no bytes are swapped.
    const uint8_t *want = expect[f / chd.frames_per_hunk()].data() + (f % chd.frames_per_hunk()) * kChdFrameBytes;
    ASSERT_EQ(0, std::memcmp(sector, want, kChdSectorBytes)) << "frame " << f;
    ASSERT_EQ(0, std::memcmp(sub, want + kChdSectorBytes, kChdSubcodeBytes)) << "frame " << f;
  }
}

TEST(ChdFileCrafted, FollowsSelfReferences) {
  const uint32_t hb = 2 * kChdFrameBytes;
  const auto a = pattern(hb, 1);
  const auto b = pattern(hb, 2);
  Craft craft;
  // The references resolve in turn: hunk 2 to 0, hunk 3 to 0 + 1 = 1, hunk 4 to 1 again and hunk 6
  // to the zstd hunk 5. That gives the order a, b, a, b, b, a, a.
  craft.hunks = {stored(a), zlib_hunk(b), self(kSelf, 0), self(kSelf1), self(kSelf0), zstd_hunk(a), self(kSelf, 5)};
  expect_reads("self", craft, {a, b, a, b, b, a, a});
}

TEST(ChdFileCrafted, ExpandsTypeRuns) {
  const uint32_t hb = 2 * kChdFrameBytes;
  std::vector<std::vector<uint8_t>> data;
  Craft small;
  for (uint32_t i = 0; i < 5; ++i) {
    data.push_back(pattern(hb, 10 + i));
    small.hunks.push_back(stored(data.back()));
  }
  // The three symbols stand for 1 + 1 + 3 = 5 hunks. A wrong run length would misread the fields
  // of the second pass, as those start right after the symbols.
  small.symbols = {kNone, kRleSmall, 1}; // hunk 0, then hunk 1 and 2+1 more
  expect_reads("rle_small", small, data);

  Craft large;
  data.clear();
  for (uint32_t i = 0; i < 21; ++i) {
    data.push_back(pattern(hb, 100 + i));
    large.hunks.push_back(zlib_hunk(data.back()));
  }
  // The long run has its count in two symbols, high part first. In all this covers 1 + 1 + 19 = 21
  // hunks.
  large.symbols = {kType0, kRleLarge, 0, 1}; // hunk 0, then hunk 1 and 2+16+0*16+1 more
  expect_reads("rle_large", large, data);
}

TEST(ChdFileCrafted, RefusesBadMaps) {
  const uint32_t hb = 2 * kChdFrameBytes;
  const auto a = pattern(hb, 1);
  struct Row {
    const char *name;
    // Runs on a fresh Craft, so no setting carries over from one row to the next.
    std::function<void(Craft &)> make;
    const char *message;
  } rows[] = {
      {"parent", [&](Craft &c) { c.hunks = {stored(a), self(kParent)}; },
       "hunk 1 refers to a parent CHD, which is not supported"},
      {"forward self", [&](Craft &c) { c.hunks = {self(kSelf, 1), stored(a)}; },
       "hunk 0 refers to a hunk that does not precede it"},
      {"self to itself", [&](Craft &c) { c.hunks = {stored(a), self(kSelf, 1)}; },
       "hunk 1 refers to a hunk that does not precede it"},
      {"unknown type", [&](Craft &c) { c.hunks = {stored(a), self(14)}; }, "hunk 1 has unknown compression type 14"},
      {"empty slot", [&](Craft &c) { c.hunks = {stored(a), CraftHunk{2, {1, 2, 3}, 0, 0}}; },
       "hunk 1 uses an empty codec slot"},
      {"length past end",
       [&](Craft &c) {
         // Claims 16777215 bytes for a payload of three. The length needs all 24 bits, hence the
         // wider field set on the next line.
         c.hunks = {CraftHunk{kType0, {1, 2, 3}, 0, 0, 0xFFFFFF}, stored(a)};
         c.length_bits = 24;
       },
       "hunk 0 lies beyond the end of the file"},
      {"map crc", [&](Craft &c) { c.hunks = {stored(a)}; c.bad_map_crc = true; }, "hunk map CRC mismatch"},
      {"map ends early", [&](Craft &c) { c.hunks = {stored(a), stored(a)}; c.map_bytes_cut = 4; },
       "hunk map data ends early"},
      {"map tree", [&](Craft &c) { c.hunks = {stored(a)}; c.map_bytes_cut = 100; }, "bad hunk map code tree"},
  };
  for (const Row &row : rows) {
    Craft craft;
    row.make(craft);
    const fs::path path = scratch_path(std::string("craft_bad_") + row.name);
    write_file(path, craft.build());
    ChdFile chd;
    std::string err;
    // All these faults must be found by open() itself, before any frame is asked for.
    EXPECT_FALSE(chd.open(path, err)) << row.name;
    EXPECT_NE(err.find(row.message), std::string::npos) << row.name << ": " << err;
  }
}

TEST(ChdFileCrafted, ReportsBadHunksAndRetriesThem) {
  const uint32_t hb = 2 * kChdFrameBytes;
  const auto a = pattern(hb, 1);
  const auto b = pattern(hb, 2);
  Craft craft;
  CraftHunk bad_crc = stored(b);
  // The data is stored intact and only its checksum is wrong, so nothing but the CRC check can
  // notice.
  bad_crc.crc ^= 0x1234;
  CraftHunk bad_data = zlib_hunk(b);
  // Keeps the length, so the offsets in the map stay right. The first byte, 0xEE, already asks for
  // the reserved deflate block type 3, which zlib rejects.
  bad_data.payload.assign(bad_data.payload.size(), 0xEE);
  craft.hunks = {stored(a), bad_crc, bad_data, self(kSelf, 1)};
  const fs::path path = scratch_path("craft_bad_hunks");
  write_file(path, craft.build());
  ChdFile chd;
  std::string err;
  // The map is valid, so the image opens; a bad hunk is reported when one of its frames is read.
  ASSERT_TRUE(chd.open(path, err)) << err;
  uint8_t sector[kChdSectorBytes];
  struct Row {
    uint32_t frame;
    // Two frames share a hunk: frames 2 and 3 are in hunk 1, frame 4 in hunk 2 and frame 6 in hunk
    // 3. Reading frame 3 right after frame 2 failed shows that a failed hunk is not kept as if it
    // were good.
    const char *message; // nullptr: reads fine
  } rows[] = {
      {0, nullptr},
      {2, "hunk 1: CRC mismatch"},
      {1, nullptr}, // the failure forgot nothing it should keep
      {3, "hunk 1: CRC mismatch"},
      {4, "hunk 2: deflate: data does not decode to 4896 bytes"},
      {6, "hunk 3: CRC mismatch"}, // a self reference checks the hunk it points at
      {0, nullptr},
  };
  for (const Row &row : rows) {
    const bool ok = chd.read_frame(row.frame, sector, nullptr, err);
    EXPECT_EQ(ok, row.message == nullptr) << "frame " << row.frame << ": " << err;
    if (row.message != nullptr)
      EXPECT_NE(err.find(row.message), std::string::npos) << "frame " << row.frame << ": " << err;
    else
      EXPECT_EQ(0, std::memcmp(sector, a.data() + (row.frame % 2) * kChdFrameBytes, kChdSectorBytes));
  }
}

TEST(ChdFileCrafted, SwapsAudioAndReadsChtrMetadata) {
  const uint32_t hb = 2 * kChdFrameBytes;
  const auto a = pattern(hb, 1);
  Craft craft;
  craft.hunks = {stored(a)};
  // This form of the text has no gap fields, so the pregap must come out as 0.
  craft.track = "TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:%u";
  // Rebuild with the older CHTR tag by patching the tag in place.
  std::vector<uint8_t> bytes = craft.build();
  // The first match is the tag of the metadata entry, as it comes before the hunk data in the
  // file.
  replace_text(bytes, "CHT2", "CHTR");
  const fs::path path = scratch_path("craft_chtr");
  write_file(path, bytes);
  ChdFile chd;
  std::string err;
  ASSERT_TRUE(chd.open(path, err)) << err;
  ASSERT_EQ(chd.tracks().size(), 1u);
  EXPECT_EQ(chd.tracks()[0].type, "AUDIO");
  EXPECT_EQ(chd.tracks()[0].frames, 2u);
  EXPECT_EQ(chd.tracks()[0].pregap, 0u);
  uint8_t sector[kChdSectorBytes];
  ASSERT_TRUE(chd.read_frame(1, sector, nullptr, err)) << err;
  // Frame 1 of the hunk without its subcode, turned little-endian as the reader does for audio.
  std::vector<uint8_t> want(a.begin() + kChdFrameBytes, a.begin() + kChdFrameBytes + kChdSectorBytes);
  swap_samples(want.data());
  EXPECT_EQ(0, std::memcmp(sector, want.data(), kChdSectorBytes));
}

// Gaps are MSF times (99:59:74 at most) and a whole layout fits 100 minutes: a 2 KB image whose
// metadata claims a 2-billion-frame postgap is refused, not opened as a disc that the CRC pass of
// identification would read for terabytes.
TEST(ChdFileCrafted, RefusesGapsAndLayoutsNoDiscCanHold) {
  const uint32_t hb = 2 * kChdFrameBytes;
  const auto a = pattern(hb, 1);
  struct Row {
    const char *name;
    // Appended to the track text. 99:59:74 is (99 * 60 + 59) * 75 + 74 = 449999 frames, the
    // longest single gap. The image has 2 frames of its own, so a postgap of 449998 fills 450000
    // frames exactly, while two gaps of 449999 each pass alone but add up to far more.
    const char *gaps;
    const char *message; // "" when the image opens
  } rows[] = {
      {"postgap of 2 billion", "PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:2000000000", "longer than 99:59:74"},
      {"pregap of 2 billion", "PREGAP:2000000000 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0", "longer than 99:59:74"},
      {"a layout of exactly 100 minutes", "PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:449998", ""},
      {"both gaps at 99:59:74: more than a disc", "PREGAP:449999 PGTYPE:MODE1 PGSUB:NONE POSTGAP:449999",
       "longer than a disc can hold"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Craft craft;
    craft.hunks = {stored(a)};
    craft.track = std::string("TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:%u ") + row.gaps;
    const fs::path path = scratch_path(std::string("craft_gap"));
    write_file(path, craft.build());
    // Opened through ISOReader and not ChdFile, because the sector count of the whole layout, gaps
    // included, is what the limit is about.
    ISOReader r;
    std::string err;
    const bool opened = r.Open(path.string(), err);
    if (*row.message == 0) {
      EXPECT_TRUE(opened) << err;
      // 2 stored frames and 449998 of postgap.
      EXPECT_EQ(r.GetSectorCount(), 450000u);
      continue;
    }
    EXPECT_FALSE(opened);
    EXPECT_NE(err.find(path.string()), std::string::npos) << err;
    EXPECT_NE(err.find(row.message), std::string::npos) << err;
  }
}

// ---------------------------------------------------------------------------------------------
// Hunks decoded ahead on worker threads

// Threads of this process that carry the read-ahead workers' name.
int read_ahead_threads() {
  int n = 0;
  for (const auto &task : fs::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and this open. Its name then stays empty and it is not
    // counted.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // The name has 14 characters and Linux keeps up to 15 of a thread name, so it can be compared
    // in full.
    n += name == "chd-read-ahead" ? 1 : 0;
  }
  return n;
}

// A joined thread leaves /proc/self/task a moment after the join returns.
int read_ahead_threads_after_join() {
  // Polls for up to 200 * 5 ms, about one second, and then counts once more, so that a worker left
  // running shows as a number in the failed check.
  for (int i = 0; i < 200 && read_ahead_threads() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return read_ahead_threads();
}

bool several_cpus() {
  cpu_set_t set;
  // Counts the CPUs this process may run on, not those of the machine. A failed call counts as one
  // CPU, so the test is skipped.
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

TEST(ChdFileReadAhead, WorkersStartOnForwardReadsOnlyAndStopOnClose) {
  if (!several_cpus())
    GTEST_SKIP() << "one CPU: read-ahead starts no workers";
  uint8_t sector[kChdSectorBytes];
  std::string err;
  ChdFile chd;
  ASSERT_TRUE(chd.open(kFixtures / "multi_hs1.chd", err)) << err; // one frame per hunk
  // No frame in this list follows the one before it, so none of the reads looks like forward
  // reading.
  for (uint32_t f : {40u, 10u, 200u, 5u, 100u}) // seeks only
    ASSERT_TRUE(chd.read_frame(f, sector, nullptr, err)) << err;
  EXPECT_EQ(read_ahead_threads(), 0);
  ASSERT_TRUE(chd.read_frame(101, sector, nullptr, err)) << err; // the hunk after the previous one
  const int started = read_ahead_threads();
  // The number of workers may depend on the machine, so only its range is checked.
  EXPECT_GE(started, 1);
  EXPECT_LE(started, 4);
  chd.close();
  EXPECT_EQ(read_ahead_threads_after_join(), 0);

  // The same object is opened again, which shows that stopped workers can be started anew.
  ASSERT_TRUE(chd.open(kFixtures / "multi_hs1.chd", err)) << err;
  for (uint32_t f = 0; f < 3; ++f)
    ASSERT_TRUE(chd.read_frame(f, sector, nullptr, err)) << err;
  EXPECT_GE(read_ahead_threads(), 1);
  // Has to take effect at once on an open image; the reads after it must then work without
  // starting any worker.
  chd.set_read_ahead(false); // stops the workers of the open image
  EXPECT_EQ(read_ahead_threads_after_join(), 0);
  for (uint32_t f = 3; f < 50; ++f)
    ASSERT_TRUE(chd.read_frame(f, sector, nullptr, err)) << err;
  EXPECT_EQ(read_ahead_threads(), 0);
  ASSERT_TRUE(chd.open(kFixtures / "multi_hs1.chd", err)) << err; // off stays off for the next image
  for (uint32_t f = 0; f < 50; ++f)
    ASSERT_TRUE(chd.read_frame(f, sector, nullptr, err)) << err;
  EXPECT_EQ(read_ahead_threads(), 0);
}

// Closing, destroying or reopening right after a forward read has queued hunks joins every
// worker, and the image opened next reads like chdman's extraction.
TEST(ChdFileReadAhead, ClosingWhileWorkersDecodeIsClean) {
  const std::vector<uint8_t> raw = read_file(kFixtures / "single_cdlz.raw");
  uint8_t sector[kChdSectorBytes];
  // The rounds rotate through close, destruction and reopening, ten times each, so that the
  // workers are stopped at varying points of their work.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto chd = std::make_unique<ChdFile>();
    std::string err;
    ASSERT_TRUE(chd->open(kFixtures / "multi_hs20.chd", err)) << err;
    ASSERT_TRUE(chd->read_frame(0, sector, nullptr, err)) << err;
    // The first frame of hunk 1, right after hunk 0: this is the step forward that makes the
    // reader queue work.
    ASSERT_TRUE(chd->read_frame(chd->frames_per_hunk(), sector, nullptr, err)) << err;
    if (round % 3 == 0) {
      chd->close();
      EXPECT_FALSE(chd->is_open());
    } else if (round % 3 == 1) {
      chd.reset();
    } else {
      // Opens over the image still in use. No hunk of the old image may show up in the new one, so
      // each of its frames is compared.
      ASSERT_TRUE(chd->open(kFixtures / "single_cdlz.chd", err)) << err;
      for (uint32_t f = 0; f < chd->total_frames(); ++f) {
        ASSERT_TRUE(chd->read_frame(f, sector, nullptr, err)) << err;
        ASSERT_EQ(0, std::memcmp(sector, raw.data() + size_t(f) * kChdFrameBytes, kChdSectorBytes)) << "frame " << f;
      }
    }
  }
  EXPECT_EQ(read_ahead_threads_after_join(), 0);
}

// Bad hunks that the workers meet ahead of the reader are not reported by them: the reader decodes
// them itself, so every read gives the same result and message as without read-ahead, and the
// good hunks after them still come from the ring.
TEST(ChdFileReadAhead, AFailingHunkAheadGivesTheSameErrorAsWithout) {
  const uint32_t hb = 2 * kChdFrameBytes;
  Craft craft;
  std::vector<std::vector<uint8_t>> data;
  for (uint32_t i = 0; i < 40; ++i) {
    data.push_back(pattern(hb, 500 + i));
    // Even hunks are stored and odd ones deflated. The damage below depends on it: hunk 12 is a
    // stored one and hunk 21 a compressed one.
    craft.hunks.push_back(i % 2 ? zlib_hunk(data.back()) : stored(data.back()));
  }
  craft.hunks[12].crc ^= 0x0101;                                         // stored, CRC differs
  craft.hunks[21].payload.assign(craft.hunks[21].payload.size(), 0xEE);  // deflate data that does not decode
  craft.hunks[30] = self(kSelf, 12);                                     // refers to the bad hunk 12
  const fs::path path = scratch_path("craft_bad_ahead");
  write_file(path, craft.build());

  struct Row {
    uint32_t hunk;
    const char *message;
  } bad[] = {
      {12, "hunk 12: CRC mismatch"},
      {21, "hunk 21: deflate: data does not decode to 4896 bytes"},
      {30, "hunk 30: CRC mismatch"},
  };
  // One log per setting, with an entry for each frame: index 0 with read-ahead, index 1 without.
  std::vector<std::string> results[2];
  for (const bool ahead : {true, false}) {
    SCOPED_TRACE(ahead ? "read-ahead on" : "read-ahead off");
    ChdFile chd;
    chd.set_read_ahead(ahead);
    std::string err;
    ASSERT_TRUE(chd.open(path, err)) << err;
    uint8_t sector[kChdSectorBytes];
    for (uint32_t f = 0; f < chd.total_frames(); ++f) {
      const uint32_t h = f / 2;
      // At each hunk boundary the workers finish what they were given, so they meet the bad hunks
      // before the reader does.
      if (f % 2 == 0 && h > 1)
        chd.settle_read_ahead_for_test();
      const bool ok = chd.read_frame(f, sector, nullptr, err);
      const Row *row = std::find_if(std::begin(bad), std::end(bad), [&](const Row &r) { return r.hunk == h; });
      if (row != std::end(bad)) {
        EXPECT_FALSE(ok) << "frame " << f;
        // Compares the whole message, path included. Both frames of a bad hunk must give it, so
        // the second read has to fail afresh.
        EXPECT_EQ(err, path.string() + ": " + row->message) << "frame " << f;
        results[ahead ? 0 : 1].push_back(err);
        continue;
      }
      ASSERT_TRUE(ok) << "frame " << f << ": " << err;
      ASSERT_EQ(0, std::memcmp(sector, data[h].data() + (f % 2) * kChdFrameBytes, kChdSectorBytes)) << "frame " << f;
      results[ahead ? 0 : 1].push_back("frame " + std::to_string(f) + " read");
    }
  }
  // Equal logs mean that each frame had the same outcome and the same message in both runs.
  EXPECT_EQ(results[0], results[1]);
}

} // namespace
} // namespace PS1
