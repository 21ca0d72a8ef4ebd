// Tests of the CHD codec layer: CRC-16, bit reader, Huffman trees, each hunk codec and its errors,
// and the CD sector parity that the CD codecs rebuild.
#include "devices/cdrom/chd_codecs.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "devices/cdrom/cd_ecc.h"
#include "tests/devices/cdrom/cdrom_test_files.h"

namespace PS1 {
namespace {

using cdrom_test::read_file;

// Cuts one raw sector out of a fixture bin by loading the whole file: sector 20 is bytes 20 *
// kChdSectorBytes up to 21 * kChdSectorBytes. EXPECT_GE only records the failure and the function
// carries on, so a file that is too short yields a zero-filled sector of full size and callers can
// still index it.
std::vector<uint8_t> sector_of(const char *bin, size_t index) {
  const std::vector<uint8_t> all = read_file(std::filesystem::path(VM_CHD_FIXTURES) / bin);
  EXPECT_GE(all.size(), (index + 1) * kChdSectorBytes) << bin;
  if (all.size() < (index + 1) * kChdSectorBytes)
    return std::vector<uint8_t>(kChdSectorBytes, 0);
  return std::vector<uint8_t>(all.begin() + long(index * kChdSectorBytes),
                              all.begin() + long((index + 1) * kChdSectorBytes));
}

// Repeatable pseudo-random bytes: the same seed gives the same data in each run. The byte comes
// from bits 16 to 23 because the low bits of such a generator repeat after a few steps. Seed 1
// steps to 0x41C67EA6, so the first byte is 0xC6.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = uint8_t(seed >> 16);
  }
  return v;
}

using cdrom_test::deflate_raw;

// Produces a bare LZMA1 stream. A raw stream stores none of the encoder's options, so the decoder
// has to assume matching ones, and changing the preset or the dictionary here can make good data
// undecodable.
std::vector<uint8_t> lzma1_raw(const std::vector<uint8_t> &in) {
  lzma_options_lzma opt{};
  lzma_lzma_preset(&opt, 9);
  // Overrides the much larger dictionary of preset 9. The biggest input in these tests, 27 sectors
  // of 2352 bytes or 63504 bytes, still fits in this 64 KiB window.
  opt.dict_size = 1u << 16;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_encoder(&s, filters), LZMA_OK);
  // Leaves room for input that does not compress, since the loop below never enlarges the buffer.
  // If it filled up, lzma_code would end with an error instead of LZMA_STREAM_END and the check
  // would fail.
  std::vector<uint8_t> out(in.size() * 2 + 1024);
  s.next_in = in.data();
  s.avail_in = in.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  lzma_ret rc = LZMA_OK;
  while (rc == LZMA_OK)
    rc = lzma_code(&s, LZMA_FINISH);
  EXPECT_EQ(rc, LZMA_STREAM_END);
  out.resize(out.size() - s.avail_out);
  lzma_end(&s);
  return out;
}

// ZSTD_compressBound is the worst-case output size, so one call is enough; the buffer is then cut
// to the size that was really written.
std::vector<uint8_t> zstd(const std::vector<uint8_t> &in) {
  std::vector<uint8_t> out(ZSTD_compressBound(in.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

// MSB-first bit writer for hand-made Huffman streams.
struct BitWriter {
  std::vector<uint8_t> bytes;
  // Bits already taken in the last byte, 0 to 7. Zero means that the next bit opens a new byte,
  // which also covers the empty writer.
  int used = 0;
  // Appends the low `bits` bits of value, highest first, and ignores those above. put(1, 3) and
  // then put(7, 3) give the bits 001111, so the single byte is 0x3C and `used` is 6. Unfilled bits
  // at the end stay zero.
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used == 0)
        bytes.push_back(0);
      if ((value >> i) & 1)
        bytes.back() |= uint8_t(0x80 >> used);
      used = (used + 1) & 7;
    }
  }
};

TEST(ChdCrc16, MatchesTheCcittCheckValue) {
  const char *text = "123456789";
  EXPECT_EQ(chd_crc16(reinterpret_cast<const uint8_t *>(text), 9), 0x29B1);
  // Zero bytes must return the start value, and the null pointer must not be read.
  EXPECT_EQ(chd_crc16(nullptr, 0), 0xFFFF);
}

// The first byte, 0xA5, is 1 010 0101 in bits, which gives 1, 2 and 5. The 32-bit read then takes
// the other four bytes in one call. Reaching the exact end is no overflow; only the read after it
// is, and that one returns 0.
TEST(ChdBitReader, ReadsMostSignificantBitFirstAndNoticesTheEnd) {
  const uint8_t data[] = {0xA5, 0x0F, 0x12, 0x34, 0x56};
  ChdBitReader r(data, sizeof data);
  EXPECT_EQ(r.read(1), 1u);
  EXPECT_EQ(r.read(3), 2u);
  EXPECT_EQ(r.read(4), 5u);
  EXPECT_EQ(r.read(32), 0x0F123456u);
  EXPECT_FALSE(r.overflow());
  EXPECT_EQ(r.consumed_bytes(), 5u);
  EXPECT_EQ(r.read(8), 0u);
  EXPECT_TRUE(r.overflow());
}

// A "huff" stream whose 256 byte codes all have length 8 (so code n is byte n), given as a small
// tree {0: length 1, 9: length 1} that codes "length 8" once and then repeats it.
std::vector<uint8_t> huff_identity_stream(const std::vector<uint8_t> &payload) {
  BitWriter w;
  w.put(1, 3);       // small tree: symbol 0 has length 1
  w.put(7, 3);       // lengths start at symbol 8
  w.put(0, 3);       // symbol 8: none
  w.put(1, 3);       // symbol 9: length 1
  for (int i = 10; i < 24; ++i)
    w.put(0, 3);
  w.put(1, 1);       // symbol 9: code length 8 for byte 0
  w.put(0, 1);       // symbol 0: repeat it...
  w.put(7, 3);       // ...9 + extra times
  // The run amounts to 9 + 255 = 264, more than the 255 lengths left to fill, so the stream counts
  // on the decoder stopping at the last symbol.
  w.put(255, 8);     // for the other 255 bytes
  // The tree takes 54 + 13 = 67 bits, so the payload starts 3 bits into the ninth byte with no
  // alignment. An empty payload leaves a valid tree with no data behind it, which ReportsBadData
  // uses.
  for (uint8_t b : payload)
    w.put(b, 8);
  return w.bytes;
}

TEST(ChdHuff, DecodesAHandMadeStream) {
  const std::vector<uint8_t> payload = pattern(300, 5);
  const std::vector<uint8_t> src = huff_identity_stream(payload);
  std::vector<uint8_t> out(payload.size());
  std::vector<uint8_t> scratch;
  std::string err;
  ASSERT_TRUE(chd_codec_decompress(kChdCodecHuff, src.data(), src.size(), out.data(), out.size(), scratch, err))
      << err;
  EXPECT_EQ(out, payload);
}

TEST(ChdCodecs, RoundTripsThroughTheLibraries) {
  const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d = pattern(4 * kChdFrameBytes, 9);
    std::memset(d.data() + 1000, 0x55, 3000);  // something to compress
    return d;
  }();
  // Pairs each codec tag with a stream made by the compression library itself, so the decoder is
  // checked against an independent encoder.
  struct Row {
    const char *name;
    uint32_t tag;
    std::vector<uint8_t> src;
  } rows[] = {
      {"zlib", kChdCodecZlib, deflate_raw(data)},
      {"lzma", kChdCodecLzma, lzma1_raw(data)},
      {"zstd", kChdCodecZstd, zstd(data)},
  };
  for (const Row &row : rows) {
    std::vector<uint8_t> out(data.size());
    std::vector<uint8_t> scratch;
    std::string err;
    EXPECT_TRUE(chd_codec_decompress(row.tag, row.src.data(), row.src.size(), out.data(), out.size(), scratch, err))
        << row.name << ": " << err;
    EXPECT_EQ(out, data) << row.name;
  }
}

// A CD hunk in the cdlz/cdzl/cdzs layout: ECC bitmap, base length, base data, subcode data.
std::vector<uint8_t> cd_hunk(uint32_t tag, const std::vector<std::vector<uint8_t>> &sectors,
                             const std::vector<bool> &strip, const std::vector<uint8_t> &subcode) {
  const size_t frames = sectors.size();
  std::vector<uint8_t> base;
  // One bit per frame, lowest bit first: frame 9 is bit 1 of byte 1. A set bit tells the decoder
  // to rebuild the sync and parity of that sector.
  std::vector<uint8_t> bitmap((frames + 7) / 8, 0);
  for (size_t f = 0; f < frames; ++f) {
    // Works on a copy, because the caller compares the decoded hunk with the untouched sectors.
    std::vector<uint8_t> s = sectors[f];
    if (strip[f]) {
      bitmap[f / 8] |= uint8_t(1u << (f % 8));
      std::memset(s.data(), 0, 12);
      // Clears the 276 bytes of P and Q parity from 0x81C to the end of the sector. The EDC before
      // them stays, as it is not rebuilt from the bitmap flag in this layout.
      std::memset(s.data() + 0x81C, 0, 0x930 - 0x81C);
    }
    base.insert(base.end(), s.begin(), s.end());
  }
  std::vector<uint8_t> base_c = tag == kChdCodecCdLzma ? lzma1_raw(base)
                                : tag == kChdCodecCdZstd ? zstd(base)
                                                         : deflate_raw(base);
  // Only the zstd variant packs its subcode with zstd; the LZMA and zlib variants both use deflate
  // for it.
  std::vector<uint8_t> sub_c = tag == kChdCodecCdZstd ? zstd(subcode) : deflate_raw(subcode);
  std::vector<uint8_t> out = bitmap;
  // The width depends on the unpacked hunk size with subcode, not on the packed length: 26 frames
  // are 63648 bytes and take two bytes, 27 frames are 66096 and take three. No subcode length is
  // stored, as that data runs to the end of the hunk.
  if (frames * kChdFrameBytes >= 65536)
    out.push_back(uint8_t(base_c.size() >> 16));
  out.push_back(uint8_t(base_c.size() >> 8));
  out.push_back(uint8_t(base_c.size()));
  out.insert(out.end(), base_c.begin(), base_c.end());
  out.insert(out.end(), sub_c.begin(), sub_c.end());
  return out;
}

TEST(ChdCdCodecs, RestoreStrippedSyncAndParity) {
  // Mode 1 and Mode 2 Form 1 sectors with their parity stripped, a Form 2 and an audio-like sector
  // kept whole; 27 frames make a hunk of 64 KiB and more, which takes a 3-byte base length.
  std::vector<std::vector<uint8_t>> sectors;
  std::vector<bool> strip;
  for (size_t i = 0; i < 27; ++i) {
    switch (i % 4) {
    case 0: sectors.push_back(sector_of("mode1.bin", 20 + i)); strip.push_back(true); break;
    case 1: sectors.push_back(sector_of("mode2.bin", 20 + i)); strip.push_back(true); break;
    // Form 2 sectors hold user data where Form 1 has its parity, so stripping them would lose data
    // for good.
    case 2: sectors.push_back(sector_of("mode2.bin", 316 + i % 10)); strip.push_back(false); break;
    default: sectors.push_back(sector_of("audio1.bin", i)); strip.push_back(false); break;
    }
  }
  for (uint32_t tag : {kChdCodecCdZlib, kChdCodecCdLzma, kChdCodecCdZstd}) {
    // Three frames cover the 2-byte length and a 1-byte bitmap, 27 cover the 3-byte length and a
    // 4-byte bitmap.
    for (size_t frames : {size_t(3), size_t(27)}) {
      std::vector<std::vector<uint8_t>> some(sectors.begin(), sectors.begin() + long(frames));
      const std::vector<uint8_t> sub = pattern(frames * kChdSubcodeBytes, uint32_t(frames));
      const std::vector<uint8_t> src = cd_hunk(tag, some, strip, sub);
      std::vector<uint8_t> out(frames * kChdFrameBytes);
      std::vector<uint8_t> scratch;
      std::string err;
      ASSERT_TRUE(chd_codec_decompress(tag, src.data(), src.size(), out.data(), out.size(), scratch, err))
          << chd_codec_name(tag) << " " << frames << ": " << err;
      for (size_t f = 0; f < frames; ++f) {
        // Sectors and subcode are packed as two separate blocks, but the output must interleave
        // them frame by frame: 2352 sector bytes, then 96 subcode bytes.
        EXPECT_EQ(0, std::memcmp(out.data() + f * kChdFrameBytes, some[f].data(), kChdSectorBytes))
            << chd_codec_name(tag) << " frame " << f;
        EXPECT_EQ(0, std::memcmp(out.data() + f * kChdFrameBytes + kChdSectorBytes, sub.data() + f * kChdSubcodeBytes,
                                 kChdSubcodeBytes))
            << chd_codec_name(tag) << " subcode " << f;
      }
    }
  }
}

TEST(CdEcc, RebuildsParityAndMatchesTheStoredEdc) {
  for (const char *bin : {"mode1.bin", "mode2.bin"}) {
    for (size_t index : {size_t(0), size_t(17), size_t(200)}) {
      const std::vector<uint8_t> sector = sector_of(bin, index);
      std::vector<uint8_t> rebuilt = sector;
      std::memset(rebuilt.data() + 0x81C, 0, 0x930 - 0x81C);
      cd_ecc_generate(rebuilt.data());
      // Comparing the whole sector also proves that cd_ecc_generate leaves the bytes outside the
      // parity as they were.
      EXPECT_EQ(rebuilt, sector) << bin << " sector " << index;
      const bool mode1 = sector[15] == 1;
      // In Mode 1 the EDC covers everything from the sync to the end of the user data. In Mode 2
      // Form 1 it starts after the 16 bytes of sync and header, and 16 + 0x808 = 0x818 is where it
      // is stored, low byte first.
      const uint32_t edc = mode1 ? cd_edc_compute(sector.data(), 0x810) : cd_edc_compute(sector.data() + 16, 0x808);
      const uint8_t *stored = sector.data() + (mode1 ? 0x810 : 0x818);
      EXPECT_EQ(edc, uint32_t(stored[0]) | uint32_t(stored[1]) << 8 | uint32_t(stored[2]) << 16 |
                         uint32_t(stored[3]) << 24)
          << bin << " sector " << index;
    }
  }
}

TEST(ChdCodecs, ReportsBadData) {
  const std::vector<uint8_t> garbage = pattern(200, 77);
  const std::vector<uint8_t> huff_short = huff_identity_stream({});
  const std::vector<uint8_t> all_ones(40, 0xFF);
  // The leading 'L' passes the byte-order check, so the FLAC rows using this data get as far as
  // the size check and the decoder.
  const std::vector<uint8_t> lflac = [&] {
    std::vector<uint8_t> v = garbage;
    v[0] = 'L';
    return v;
  }();
  // A bitmap byte for two frames, then a base length of 0xFFFF with only three bytes following it.
  const std::vector<uint8_t> cd_long_base = {0x00, 0xFF, 0xFF, 1, 2, 3};
  struct Row {
    const char *name;
    uint32_t tag;
    std::vector<uint8_t> src;
    size_t dest_len;
    // Only a part of the expected text. The sizes in it follow from dest_len: 4896 is two frames,
    // of which the CD codecs decode 2 * 2352 = 4704 bytes as sector data.
    const char *message;
  } rows[] = {
      {"deflate garbage", kChdCodecZlib, garbage, 4896, "deflate: data does not decode to 4896 bytes"},
      {"deflate short", kChdCodecZlib, deflate_raw(pattern(100, 1)), 4896, "deflate: data does not decode"},
      {"lzma garbage", kChdCodecLzma, garbage, 4896, "lzma: data does not decode to 4896 bytes"},
      {"zstd garbage", kChdCodecZstd, garbage, 4896, "zstd: data does not decode to 4896 bytes"},
      {"huff bad tree", kChdCodecHuff, all_ones, 4896, "huff: bad code tree"},
      {"huff short", kChdCodecHuff, huff_short, 4896, "huff: data ends early"},
      {"flac no mark", kChdCodecFlac, garbage, 4896, "flac: missing byte-order mark"},
      {"flac odd size", kChdCodecFlac, lflac, 4898, "flac: hunk size not a multiple of 4"},
      {"flac garbage", kChdCodecFlac, lflac, 4896, "flac: data does not decode to 4896 bytes"},
      {"cdfl garbage", kChdCodecCdFlac, garbage, 4896, "flac: data does not decode to 4704 bytes"},
      {"cd header", kChdCodecCdZlib, {0x01}, 4896, "CD codec: hunk shorter than its header"},
      {"cd base length", kChdCodecCdLzma, cd_long_base, 4896, "CD codec: sector data length beyond the hunk"},
      {"cd base garbage", kChdCodecCdZstd, {0x00, 0x00, 0x02, 0xAA, 0xBB}, 4896, "zstd: data does not decode"},
      {"cd size", kChdCodecCdZlib, garbage, 4000, "cdzl: hunk size not a multiple of 2448"},
      {"unknown", chd_tag('a', 'b', 'c', 'd'), garbage, 4896, "unknown codec abcd"},
      {"unknown binary", 0x01020304, garbage, 4896, "unknown codec 0x01020304"},
  };
  for (const Row &row : rows) {
    std::vector<uint8_t> out(row.dest_len);
    std::vector<uint8_t> scratch;
    std::string err;
    EXPECT_FALSE(chd_codec_decompress(row.tag, row.src.data(), row.src.size(), out.data(), out.size(), scratch, err))
        << row.name;
    EXPECT_NE(err.find(row.message), std::string::npos) << row.name << ": " << err;
  }
}

TEST(ChdCodecs, KnowsTheirTags) {
  for (uint32_t tag : {kChdCodecZlib, kChdCodecLzma, kChdCodecHuff, kChdCodecFlac, kChdCodecZstd, kChdCodecCdZlib,
                       kChdCodecCdLzma, kChdCodecCdFlac, kChdCodecCdZstd})
    EXPECT_TRUE(chd_codec_known(tag)) << chd_codec_name(tag);
  // An empty slot and a CHD codec that this layer does not decode must both count as unknown.
  EXPECT_FALSE(chd_codec_known(kChdCodecNone));
  EXPECT_FALSE(chd_codec_known(chd_tag('a', 'v', 'h', 'u')));
}

} // namespace
} // namespace PS1
