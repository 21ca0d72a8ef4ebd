// chd_file: CHD version 5 CD images: header, hunk map, CD track metadata and a one-hunk cache.
// Every size the file states is checked against the file size and against caps that fit a CD before
// anything is allocated or read, so a damaged or crafted file yields an error message only.
#include "devices/cdrom/chd_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "devices/cdrom/chd_codecs.h"
#include "devices/cdrom/chd_read_ahead.h"

namespace PS1 {
namespace {

constexpr size_t kHeaderBytes = 124;
constexpr uint32_t kMaxHunkBytes = 1u << 20;       // chdman's CD hunks are 8 frames; 428 frames is plenty
constexpr uint64_t kMaxFrames = 1u << 20;          // more than twice the longest CD
constexpr uint32_t kMaxMetadataEntries = 4096;     // the chain is walked at most this far
constexpr uint32_t kMaxTrackText = 255;            // track metadata beyond this is ignored
constexpr uint32_t kMaxTracks = 99;
constexpr int kMaxGapFrames = (99 * 60 + 59) * 75 + 74;
// Hunks decoded ahead: enough to keep the workers busy, bounded in memory for large hunks.
constexpr uint32_t kReadAheadSlots = 16;
constexpr uint32_t kReadAheadBytes = 8u << 20;

constexpr uint32_t kMetaCht2 = chd_tag('C', 'H', 'T', '2');
constexpr uint32_t kMetaChtr = chd_tag('C', 'H', 'T', 'R');

// Compression types of the compressed map: 0-3 select a header codec; the rest are the stored,
// self-reference, parent-reference and run-length forms.
enum : uint8_t {
  kMapType0 = 0,
  kMapType3 = 3,
  kMapNone = 4,
  kMapSelf = 5,
  kMapParent = 6,
  kMapRleSmall = 7,
  kMapRleLarge = 8,
  kMapSelf0 = 9,
  kMapSelf1 = 10,
  kMapParentSelf = 11,
  kMapParent0 = 12,
  kMapParent1 = 13,
};

constexpr const char *kTrackTypes[] = {"MODE1",       "MODE1_RAW",      "MODE2",     "MODE2_FORM1",
                                       "MODE2_FORM2", "MODE2_FORM_MIX", "MODE2_RAW", "AUDIO"};

struct MapEntry {
  uint8_t type = kMapNone; // kMapType0..3, kMapNone, kMapSelf, or kMapNone with offset 0 for a zero hunk
  uint32_t length = 0;     // compressed bytes
  uint64_t offset = 0;     // file offset, or the referenced hunk for kMapSelf
  uint16_t crc = 0;        // CRC-16 of the decompressed hunk
};

uint32_t be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t be48(const uint8_t *p) { return (uint64_t(be32(p)) << 16) | (uint64_t(p[4]) << 8) | p[5]; }
uint64_t be64(const uint8_t *p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

} // namespace

struct ChdFile::State {
  int fd = -1;                       // the open image, read with pread
  std::string path;                  // for messages
  uint64_t file_size = 0;
  std::array<uint32_t, 4> codecs{};  // header compressors; [0] == 0 means an uncompressed map
  uint64_t logical_bytes = 0;
  uint32_t hunk_bytes = 0;
  uint32_t hunk_count = 0;
  uint32_t frames_per_hunk = 0;
  uint32_t total_frames = 0;
  std::vector<MapEntry> map;         // one entry per hunk
  std::vector<ChdTrack> tracks;
  std::vector<uint8_t> hunk;         // the cached hunk
  int64_t cached_hunk = -1;          // number of the hunk in `hunk`, -1 for none
  std::vector<uint8_t> compressed;   // compressed bytes of the hunk being read
  std::vector<uint8_t> scratch;      // codec work space
  bool read_ahead = true;            // decode the next hunks on workers once reads go forward
  bool ahead_refused = false;        // the workers could not be started; do not try again
  int64_t last_hunk = -1;            // the hunk the previous cache miss asked for
  ChdReadAhead ahead;                // the workers and their ring, started on the first forward read

  ~State() {
    // The workers read the file and the map: they stop before either goes.
    ahead.stop();
    if (fd >= 0)
      ::close(fd);
  }

  bool fail(std::string &err, const std::string &why) const {
    err = path + ": " + why;
    return false;
  }

  bool read_at(uint64_t offset, void *dest, size_t len) const {
    if (offset > file_size || len > file_size - offset)
      return false;
    auto *d = static_cast<uint8_t *>(dest);
    while (len > 0) {
      const ssize_t n = ::pread(fd, d, len, off_t(offset));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      d += n;
      len -= size_t(n);
      offset += uint64_t(n);
    }
    return true;
  }

  bool parse_header(std::string &err);
  bool read_uncompressed_map(uint64_t map_offset, std::string &err);
  bool read_compressed_map(uint64_t map_offset, std::string &err);
  bool read_tracks(uint64_t meta_offset, std::string &err);
  bool decode_hunk(uint32_t hunk, uint8_t *dest, std::vector<uint8_t> &compressed_buf,
                   std::vector<uint8_t> &scratch_buf, std::string &err) const;
  static bool decode_for_worker(const void *ctx, uint32_t hunk, uint8_t *dest,
                                std::vector<uint8_t> &compressed_buf, std::vector<uint8_t> &scratch_buf);
  bool load_hunk(uint32_t hunk, std::string &err);
};

// ---------------------------------------------------------------------------------------------
// Header

bool ChdFile::State::parse_header(std::string &err) {
  uint8_t h[kHeaderBytes];
  if (file_size < 16 || !read_at(0, h, 16))
    return fail(err, "file too short for a CHD header");
  if (std::memcmp(h, "MComprHD", 8) != 0)
    return fail(err, "not a CHD file (no MComprHD signature)");
  const uint32_t version = be32(h + 12);
  if (version != 5)
    return fail(err, "CHD version " + std::to_string(version) + " is not supported (only version 5)");
  if (be32(h + 8) != kHeaderBytes)
    return fail(err, "bad CHD header length " + std::to_string(be32(h + 8)));
  if (!read_at(0, h, kHeaderBytes))
    return fail(err, "file too short for a CHD header");

  for (int i = 0; i < 4; ++i) {
    codecs[size_t(i)] = be32(h + 16 + 4 * i);
    if (codecs[size_t(i)] != kChdCodecNone && !chd_codec_known(codecs[size_t(i)]))
      return fail(err, "unsupported CHD codec " + chd_codec_name(codecs[size_t(i)]));
  }
  logical_bytes = be64(h + 32);
  const uint64_t map_offset = be64(h + 40);
  const uint64_t meta_offset = be64(h + 48);
  hunk_bytes = be32(h + 56);
  if (std::any_of(h + 104, h + 124, [](uint8_t b) { return b != 0; }))
    return fail(err, "CHD needs a parent image, which is not supported");
  if (hunk_bytes == 0 || hunk_bytes % kChdFrameBytes != 0)
    return fail(err, "hunk size " + std::to_string(hunk_bytes) + " is not a multiple of the 2448-byte CD frame");
  if (hunk_bytes > kMaxHunkBytes)
    return fail(err, "hunk size " + std::to_string(hunk_bytes) + " is too large");
  if (logical_bytes == 0 || logical_bytes / kChdFrameBytes > kMaxFrames)
    return fail(err, "logical size " + std::to_string(logical_bytes) + " does not fit a CD image");
  frames_per_hunk = hunk_bytes / kChdFrameBytes;
  total_frames = uint32_t(logical_bytes / kChdFrameBytes);
  hunk_count = uint32_t((logical_bytes + hunk_bytes - 1) / hunk_bytes);

  const bool ok = codecs[0] == kChdCodecNone ? read_uncompressed_map(map_offset, err)
                                             : read_compressed_map(map_offset, err);
  if (!ok)
    return false;
  return read_tracks(meta_offset, err);
}

// ---------------------------------------------------------------------------------------------
// Hunk map

bool ChdFile::State::read_uncompressed_map(uint64_t map_offset, std::string &err) {
  const size_t bytes = size_t(hunk_count) * 4;
  if (map_offset > file_size || bytes > file_size - map_offset)
    return fail(err, "hunk map lies beyond the end of the file");
  std::vector<uint8_t> raw(bytes);
  if (!read_at(map_offset, raw.data(), bytes))
    return fail(err, "cannot read the hunk map");
  map.assign(hunk_count, MapEntry{});
  for (uint32_t i = 0; i < hunk_count; ++i) {
    // Offsets count in hunks; 0 marks a hunk that was never written and reads as zeroes.
    const uint64_t offset = uint64_t(be32(raw.data() + 4 * size_t(i))) * hunk_bytes;
    if (offset != 0 && (offset > file_size || hunk_bytes > file_size - offset))
      return fail(err, "hunk " + std::to_string(i) + " lies beyond the end of the file");
    map[i].type = kMapNone;
    map[i].offset = offset;
    map[i].length = offset == 0 ? 0 : hunk_bytes;
  }
  return true;
}

bool ChdFile::State::read_compressed_map(uint64_t map_offset, std::string &err) {
  uint8_t mh[16];
  if (map_offset > file_size || file_size - map_offset < 16 || !read_at(map_offset, mh, 16))
    return fail(err, "hunk map lies beyond the end of the file");
  const uint32_t map_bytes = be32(mh);
  const uint64_t first_offset = be48(mh + 4);
  const uint16_t map_crc = uint16_t((mh[10] << 8) | mh[11]);
  const int length_bits = mh[12];
  const int self_bits = mh[13];
  const int parent_bits = mh[14];
  if (map_bytes > file_size - map_offset - 16)
    return fail(err, "hunk map lies beyond the end of the file");
  if (length_bits > 24 || self_bits > 32 || parent_bits > 32)
    return fail(err, "bad hunk map header");
  std::vector<uint8_t> packed(map_bytes);
  if (!read_at(map_offset + 16, packed.data(), map_bytes))
    return fail(err, "cannot read the hunk map");

  ChdBitReader bits(packed.data(), packed.size());
  ChdHuffman huff(16, 8);
  if (!huff.import_tree_rle(bits))
    return fail(err, "bad hunk map code tree");

  // Pass 1: the compression type of every hunk, with runs of the previous type.
  map.assign(hunk_count, MapEntry{});
  uint8_t last_type = 0;
  uint32_t repeat = 0;
  for (uint32_t i = 0; i < hunk_count; ++i) {
    if (repeat > 0) {
      map[i].type = last_type;
      --repeat;
      continue;
    }
    const uint32_t v = huff.decode_one(bits);
    if (v == kMapRleSmall) {
      map[i].type = last_type;
      repeat = 2 + huff.decode_one(bits);
    } else if (v == kMapRleLarge) {
      map[i].type = last_type;
      repeat = 2 + 16 + (huff.decode_one(bits) << 4);
      repeat += huff.decode_one(bits);
    } else {
      map[i].type = last_type = uint8_t(v);
    }
    if (bits.overflow())
      return fail(err, "hunk map data ends early");
  }

  // Pass 2: lengths, offsets and CRCs; stored hunks follow each other from first_offset.
  uint64_t cur_offset = first_offset;
  uint64_t last_self = 0;
  std::vector<uint8_t> raw(size_t(hunk_count) * 12);
  for (uint32_t i = 0; i < hunk_count; ++i) {
    MapEntry &e = map[i];
    switch (e.type) {
    case kMapType0:
    case kMapType0 + 1:
    case kMapType0 + 2:
    case kMapType3:
      e.offset = cur_offset;
      e.length = bits.read(length_bits);
      e.crc = uint16_t(bits.read(16));
      cur_offset += e.length;
      break;
    case kMapNone:
      e.offset = cur_offset;
      e.length = hunk_bytes;
      e.crc = uint16_t(bits.read(16));
      cur_offset += e.length;
      break;
    case kMapSelf:
      e.offset = last_self = bits.read(self_bits);
      break;
    case kMapSelf1:
      ++last_self;
      [[fallthrough]];
    case kMapSelf0:
      e.type = kMapSelf;
      e.offset = last_self;
      break;
    case kMapParent:
    case kMapParentSelf:
    case kMapParent0:
    case kMapParent1:
      return fail(err, "hunk " + std::to_string(i) + " refers to a parent CHD, which is not supported");
    default:
      return fail(err, "hunk " + std::to_string(i) + " has unknown compression type " + std::to_string(e.type));
    }
    if (bits.overflow())
      return fail(err, "hunk map data ends early");
    uint8_t *r = raw.data() + size_t(i) * 12;
    r[0] = e.type;
    r[1] = uint8_t(e.length >> 16);
    r[2] = uint8_t(e.length >> 8);
    r[3] = uint8_t(e.length);
    for (int b = 0; b < 6; ++b)
      r[4 + b] = uint8_t(e.offset >> (40 - 8 * b));
    r[10] = uint8_t(e.crc >> 8);
    r[11] = uint8_t(e.crc);
  }
  if (chd_crc16(raw.data(), raw.size()) != map_crc)
    return fail(err, "hunk map CRC mismatch");

  for (uint32_t i = 0; i < hunk_count; ++i) {
    const MapEntry &e = map[i];
    if (e.type <= kMapType3 && codecs[e.type] == kChdCodecNone)
      return fail(err, "hunk " + std::to_string(i) + " uses an empty codec slot");
    if (e.type == kMapSelf && e.offset >= i)
      return fail(err, "hunk " + std::to_string(i) + " refers to a hunk that does not precede it");
    if (e.type != kMapSelf && (e.offset > file_size || e.length > file_size - e.offset))
      return fail(err, "hunk " + std::to_string(i) + " lies beyond the end of the file");
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Track metadata

bool ChdFile::State::read_tracks(uint64_t meta_offset, std::string &err) {
  // Collect the chain's track entries by tag, in chain order (the n-th entry of a tag has index n).
  std::vector<std::string> cht2;
  std::vector<std::string> chtr;
  uint64_t offset = meta_offset;
  for (uint32_t n = 0; offset != 0; ++n) {
    if (n == kMaxMetadataEntries)
      return fail(err, "metadata chain too long");
    uint8_t mh[16];
    if (offset > file_size || file_size - offset < 16 || !read_at(offset, mh, 16))
      return fail(err, "metadata entry lies beyond the end of the file");
    const uint32_t tag = be32(mh);
    const uint32_t length = (uint32_t(mh[5]) << 16) | (uint32_t(mh[6]) << 8) | mh[7];
    if (length > file_size - offset - 16)
      return fail(err, "metadata entry lies beyond the end of the file");
    if (tag == kMetaCht2 || tag == kMetaChtr) {
      std::string text(std::min(length, kMaxTrackText), '\0');
      if (!read_at(offset + 16, text.data(), text.size()))
        return fail(err, "cannot read track metadata");
      text.resize(std::strlen(text.c_str()));
      (tag == kMetaCht2 ? cht2 : chtr).push_back(std::move(text));
    }
    offset = be64(mh + 8);
  }

  uint64_t chd_offset = 0;
  for (uint32_t m = 0; m < kMaxTracks; ++m) {
    const bool v2 = m < cht2.size();
    if (!v2 && m >= chtr.size())
      break;
    int number = 0;
    int frames = 0;
    int pregap = 0;
    int postgap = 0;
    char type[64] = {};
    char subtype[64] = {};
    char pgtype[64] = {};
    char pgsub[64] = {};
    const std::string &text = v2 ? cht2[m] : chtr[m];
    const bool parsed =
        v2 ? std::sscanf(text.c_str(),
                         "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d PREGAP:%d PGTYPE:%63s PGSUB:%63s POSTGAP:%d",
                         &number, type, subtype, &frames, &pregap, pgtype, pgsub, &postgap) == 8
           : std::sscanf(text.c_str(), "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d", &number, type, subtype,
                         &frames) == 4;
    const std::string which = "track metadata " + std::to_string(m + 1);
    if (!parsed)
      return fail(err, which + " does not parse: \"" + text + "\"");
    if (number != int(m + 1))
      return fail(err, which + " has track number " + std::to_string(number));
    if (frames <= 0 || pregap < 0 || postgap < 0)
      return fail(err, which + " has a bad frame count");
    // A gap is an MSF time, as on a cue sheet: 99:59:74 at most.
    if (pregap > kMaxGapFrames || postgap > kMaxGapFrames)
      return fail(err, which + " has a pregap or postgap longer than 99:59:74");
    if (std::find_if(std::begin(kTrackTypes), std::end(kTrackTypes),
                     [&](const char *t) { return std::strcmp(t, type) == 0; }) == std::end(kTrackTypes))
      return fail(err, which + " has unknown type " + type);
    if (chd_offset + uint64_t(frames) > total_frames)
      return fail(err, which + " extends past the end of the image");
    ChdTrack t;
    t.number = uint32_t(number);
    t.type = type;
    t.subtype = subtype;
    t.frames = uint32_t(frames);
    t.pregap = uint32_t(pregap);
    t.pgtype = pgtype;
    t.pgsub = pgsub;
    t.postgap = uint32_t(postgap);
    t.first_frame = uint32_t(chd_offset);
    tracks.push_back(std::move(t));
    // Each track occupies a multiple of 4 frames in the CHD.
    chd_offset = (chd_offset + uint64_t(frames) + 3) & ~uint64_t(3);
  }
  if (tracks.empty())
    return fail(err, "no CD track metadata (not a CD image)");
  return true;
}

// ---------------------------------------------------------------------------------------------
// Hunks

// Uses only what open() fixed, and the caller's buffers, so workers may decode other hunks at once.
bool ChdFile::State::decode_hunk(uint32_t number, uint8_t *dest, std::vector<uint8_t> &compressed_buf,
                                 std::vector<uint8_t> &scratch_buf, std::string &err) const {
  const auto hunk_fail = [&](const std::string &why) {
    return fail(err, "hunk " + std::to_string(number) + ": " + why);
  };
  // Self references point at an earlier hunk (checked at open), so this walk ends.
  uint32_t h = number;
  while (map[h].type == kMapSelf)
    h = uint32_t(map[h].offset);
  const MapEntry &e = map[h];

  if (codecs[0] == kChdCodecNone) {
    if (e.offset == 0) {
      std::fill(dest, dest + hunk_bytes, 0);
      return true;
    }
    if (!read_at(e.offset, dest, hunk_bytes))
      return hunk_fail("cannot read");
    return true;
  }

  if (e.type == kMapNone) {
    if (!read_at(e.offset, dest, hunk_bytes))
      return hunk_fail("cannot read");
  } else {
    compressed_buf.resize(e.length);
    if (!read_at(e.offset, compressed_buf.data(), e.length))
      return hunk_fail("cannot read");
    std::string why;
    if (!chd_codec_decompress(codecs[e.type], compressed_buf.data(), compressed_buf.size(), dest, hunk_bytes,
                              scratch_buf, why))
      return hunk_fail(why);
  }
  if (chd_crc16(dest, hunk_bytes) != e.crc)
    return hunk_fail("CRC mismatch");
  return true;
}

bool ChdFile::State::decode_for_worker(const void *ctx, uint32_t hunk, uint8_t *dest,
                                       std::vector<uint8_t> &compressed_buf, std::vector<uint8_t> &scratch_buf) {
  // A worker's failure is not reported: the reader decodes that hunk again and words the error.
  std::string ignored;
  return static_cast<const State *>(ctx)->decode_hunk(hunk, dest, compressed_buf, scratch_buf, ignored);
}

// Fills `hunk` with hunk h: from the workers' ring when reads go forward one hunk after another,
// else (and whenever the ring does not have it decoded) on this thread.
bool ChdFile::State::load_hunk(uint32_t h, std::string &err) {
  // The same hunk again is a retry after a failure: it keeps the work queued ahead.
  const bool forward = last_hunk >= 0 && (int64_t(h) == last_hunk + 1 || int64_t(h) == last_hunk);
  last_hunk = h;
  if (read_ahead && forward && !ahead.running() && !ahead_refused) {
    const unsigned slots = std::min(kReadAheadSlots, std::max(2u, kReadAheadBytes / hunk_bytes));
    ahead_refused = !ahead.start(decode_for_worker, this, hunk_bytes, hunk_count, chd_read_ahead_workers(), slots);
  }
  if (ahead.running() && ahead.take(h, forward, hunk, compressed, scratch))
    return true;
  return decode_hunk(h, hunk.data(), compressed, scratch, err);
}

// ---------------------------------------------------------------------------------------------
// Public interface

ChdFile::ChdFile() = default;
ChdFile::~ChdFile() = default;

bool ChdFile::open(const std::filesystem::path &path, std::string &err) {
  close();
  auto s = std::make_unique<State>();
  s->path = path.string();
  // O_NONBLOCK so that a FIFO does not wait for a writer; it is refused just below.
  s->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (s->fd < 0)
    return s->fail(err, std::strerror(errno));
  struct stat st;
  if (::fstat(s->fd, &st) != 0 || !S_ISREG(st.st_mode))
    return s->fail(err, "not a regular file");
  const off_t size = ::lseek(s->fd, 0, SEEK_END);
  if (size < 0)
    return s->fail(err, std::strerror(errno));
  s->file_size = uint64_t(size);
  if (!s->parse_header(err))
    return false;
  s->hunk.assign(s->hunk_bytes, 0);
  s->read_ahead = read_ahead_;
  s_ = std::move(s);
  return true;
}

void ChdFile::close() { s_.reset(); }

void ChdFile::set_read_ahead(bool on) {
  read_ahead_ = on;
  if (!s_)
    return;
  s_->read_ahead = on;
  if (!on)
    s_->ahead.stop();
}

void ChdFile::settle_read_ahead_for_test() {
  if (s_ && s_->ahead.running())
    s_->ahead.settle();
}

bool ChdFile::is_open() const { return s_ != nullptr; }

const std::vector<ChdTrack> &ChdFile::tracks() const {
  static const std::vector<ChdTrack> kNone;
  return s_ ? s_->tracks : kNone;
}

uint32_t ChdFile::total_frames() const { return s_ ? s_->total_frames : 0; }
uint32_t ChdFile::hunk_bytes() const { return s_ ? s_->hunk_bytes : 0; }
uint32_t ChdFile::frames_per_hunk() const { return s_ ? s_->frames_per_hunk : 0; }

bool ChdFile::read_frame(uint32_t frame, uint8_t *sector2352, uint8_t *sub96, std::string &err) {
  if (!s_) {
    err = "CHD image is not open";
    return false;
  }
  State &s = *s_;
  if (frame >= s.total_frames)
    return s.fail(err, "frame " + std::to_string(frame) + " is past the end (" + std::to_string(s.total_frames) +
                           " frames)");
  const uint32_t h = frame / s.frames_per_hunk;
  if (int64_t(h) != s.cached_hunk) {
    s.cached_hunk = -1;
    if (!s.load_hunk(h, err))
      return false;
    s.cached_hunk = h;
  }
  const uint8_t *src = s.hunk.data() + size_t(frame % s.frames_per_hunk) * kChdFrameBytes;
  std::memcpy(sector2352, src, kChdSectorBytes);
  if (sub96 != nullptr)
    std::memcpy(sub96, src + kChdSectorBytes, kChdSubcodeBytes);

  // The track holding the frame is the last one starting at or before it; padding frames belong to
  // the track they follow.
  auto it = std::upper_bound(s.tracks.begin(), s.tracks.end(), frame,
                             [](uint32_t f, const ChdTrack &t) { return f < t.first_frame; });
  if (it != s.tracks.begin() && std::prev(it)->type == "AUDIO") {
    for (uint32_t i = 0; i < kChdSectorBytes; i += 2)
      std::swap(sector2352[i], sector2352[i + 1]);
  }
  return true;
}

} // namespace PS1
