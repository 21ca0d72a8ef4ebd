// chd_codecs: the bit reader, Huffman decoder and hunk decompressors of CHD v5 (private to devices/cdrom).
// Every decoder bounds its reads by the input it is given and writes exactly the output size asked for,
// or fails with a reason; none allocates more than a small multiple of the hunk size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace PS1 {

constexpr uint32_t chd_tag(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) |
         uint32_t(uint8_t(d));
}

constexpr uint32_t kChdCodecNone = 0;
constexpr uint32_t kChdCodecZlib = chd_tag('z', 'l', 'i', 'b');
constexpr uint32_t kChdCodecLzma = chd_tag('l', 'z', 'm', 'a');
constexpr uint32_t kChdCodecHuff = chd_tag('h', 'u', 'f', 'f');
constexpr uint32_t kChdCodecFlac = chd_tag('f', 'l', 'a', 'c');
constexpr uint32_t kChdCodecZstd = chd_tag('z', 's', 't', 'd');
constexpr uint32_t kChdCodecCdZlib = chd_tag('c', 'd', 'z', 'l');
constexpr uint32_t kChdCodecCdLzma = chd_tag('c', 'd', 'l', 'z');
constexpr uint32_t kChdCodecCdFlac = chd_tag('c', 'd', 'f', 'l');
constexpr uint32_t kChdCodecCdZstd = chd_tag('c', 'd', 'z', 's');

constexpr uint32_t kChdFrameBytes = 2448;  // 2352 sector bytes + 96 subcode bytes
constexpr uint32_t kChdSectorBytes = 2352;
constexpr uint32_t kChdSubcodeBytes = 96;

// MSB-first bit reader over a byte buffer. Reads past the end yield zero bits and are remembered,
// so a decoder can tell a truncated stream from a complete one.
class ChdBitReader {
public:
  ChdBitReader(const uint8_t *data, size_t len) : data_(data), len_(len) {}
  uint32_t peek(int bits);  // bits <= 24
  void remove(int bits);
  uint32_t read(int bits);  // bits <= 32
  bool overflow() const { return consumed_bits() > uint64_t(len_) * 8; }
  // Whole bytes consumed so far (a partly read byte counts).
  size_t consumed_bytes() const { return size_t((consumed_bits() + 7) / 8); }

private:
  uint64_t consumed_bits() const { return uint64_t(pos_) * 8 - uint64_t(avail_); }
  const uint8_t *data_;
  size_t len_;
  size_t pos_ = 0;      // next byte to load into buffer_
  uint32_t buffer_ = 0; // loaded bits, most significant first
  int avail_ = 0;       // valid bits in buffer_
};

// Canonical Huffman decoder in the CHD flavour: lengths up to max_bits, codes assigned from the
// longest length down, decoded through a 2^max_bits lookup table.
class ChdHuffman {
public:
  ChdHuffman(uint32_t num_codes, int max_bits);
  // Code lengths as the compressed map stores them (run-length coded).
  bool import_tree_rle(ChdBitReader &bits);
  // Code lengths as the "huff" codec stores them (coded by a small Huffman tree of their own).
  bool import_tree_huffman(ChdBitReader &bits);
  uint32_t decode_one(ChdBitReader &bits) const;

private:
  bool build();
  uint32_t num_codes_;
  int max_bits_;
  std::vector<uint8_t> lengths_;
  std::vector<uint16_t> lookup_; // (symbol << 5) | length
};

// Decompresses one hunk of dest_len bytes with the codec `tag`. `scratch` is reused between calls,
// and so are the zlib and liblzma decoders (one set per thread, reset for each hunk).
// False with a reason when the codec is unknown or the data does not decode to exactly dest_len bytes.
bool chd_codec_decompress(uint32_t tag, const uint8_t *src, size_t src_len, uint8_t *dest, size_t dest_len,
                          std::vector<uint8_t> &scratch, std::string &err);
bool chd_codec_known(uint32_t tag);
// "cdlz" for a printable tag, else the number in hex.
std::string chd_codec_name(uint32_t tag);

// CRC-16/CCITT (polynomial 0x1021, initial 0xFFFF, MSB first) that CHD keeps for the map and every hunk.
uint16_t chd_crc16(const uint8_t *data, size_t len);

} // namespace PS1
