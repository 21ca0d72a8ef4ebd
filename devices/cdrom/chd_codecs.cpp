// chd_codecs: hunk decompressors of CHD v5 over zlib (raw deflate), liblzma (raw LZMA1), libFLAC and
// libzstd, plus the CHD Huffman coder used by the compressed map and the "huff" codec.
// No state outlives a call except the caller's scratch buffer.
#include "devices/cdrom/chd_codecs.h"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "devices/cdrom/cd_ecc.h"

namespace PS1 {

// ---------------------------------------------------------------------------------------------
// Bit reader

uint32_t ChdBitReader::peek(int bits) {
  while (avail_ < bits) {
    uint32_t byte = pos_ < len_ ? data_[pos_] : 0;
    ++pos_;
    buffer_ |= byte << (24 - avail_);
    avail_ += 8;
  }
  return bits == 0 ? 0 : buffer_ >> (32 - bits);
}

void ChdBitReader::remove(int bits) {
  buffer_ = bits >= 32 ? 0 : buffer_ << bits;
  avail_ -= bits;
}

uint32_t ChdBitReader::read(int bits) {
  if (bits > 16) {
    uint32_t high = read(bits - 16);
    return (high << 16) | read(16);
  }
  uint32_t v = peek(bits);
  remove(bits);
  return v;
}

// ---------------------------------------------------------------------------------------------
// Huffman decoder

ChdHuffman::ChdHuffman(uint32_t num_codes, int max_bits)
    : num_codes_(num_codes), max_bits_(max_bits), lengths_(num_codes, 0), lookup_(size_t(1) << max_bits, 0) {}

bool ChdHuffman::import_tree_rle(ChdBitReader &bits) {
  const int field = max_bits_ >= 16 ? 5 : max_bits_ >= 8 ? 4 : 3;
  uint32_t cur = 0;
  while (cur < num_codes_) {
    uint32_t len = bits.read(field);
    if (len != 1) {
      lengths_[cur++] = uint8_t(len);
      continue;
    }
    // A 1 escapes: "1 1" is a literal length 1, "1 n r" is r+3 codes of length n.
    len = bits.read(field);
    if (len == 1) {
      lengths_[cur++] = 1;
      continue;
    }
    uint32_t repeat = bits.read(field) + 3;
    if (repeat > num_codes_ - cur)
      return false;
    while (repeat-- > 0)
      lengths_[cur++] = uint8_t(len);
  }
  return !bits.overflow() && build();
}

bool ChdHuffman::import_tree_huffman(ChdBitReader &bits) {
  // The lengths are themselves Huffman coded by a 24-symbol tree whose 3-bit lengths come first.
  ChdHuffman small(24, 6);
  small.lengths_[0] = uint8_t(bits.read(3));
  const uint32_t start = bits.read(3) + 1;
  uint32_t count = 0;
  for (uint32_t i = 1; i < 24; ++i) {
    if (i < start || count == 7) {
      small.lengths_[i] = 0;
      continue;
    }
    count = bits.read(3);
    small.lengths_[i] = uint8_t(count == 7 ? 0 : count);
  }
  if (!small.build())
    return false;

  // Symbol 0 repeats the last length; its count needs up to this many extra bits.
  int rle_full_bits = 0;
  for (uint32_t t = num_codes_ - 9; t != 0; t >>= 1)
    ++rle_full_bits;

  uint32_t cur = 0;
  uint8_t last = 0;
  while (cur < num_codes_) {
    uint32_t v = small.decode_one(bits);
    if (v != 0) {
      last = uint8_t(v - 1);
      lengths_[cur++] = last;
      continue;
    }
    uint32_t repeat = bits.read(3) + 2;
    if (repeat == 7 + 2)
      repeat += bits.read(rle_full_bits);
    for (; repeat != 0 && cur < num_codes_; --repeat)
      lengths_[cur++] = last;
    if (bits.overflow())
      return false;
  }
  return !bits.overflow() && build();
}

// Assigns canonical codes from the longest length down and fills the lookup table; false for a
// length beyond max_bits or a set of lengths that does not form a prefix code.
bool ChdHuffman::build() {
  std::array<uint32_t, 33> histo{};
  for (uint8_t len : lengths_) {
    if (len > max_bits_)
      return false;
    histo[len]++;
  }
  uint32_t cur_start = 0;
  for (int len = 32; len > 0; --len) {
    uint32_t next_start = (cur_start + histo[len]) >> 1;
    if (len != 1 && next_start * 2 != cur_start + histo[len])
      return false;
    histo[len] = cur_start;
    cur_start = next_start;
  }
  std::fill(lookup_.begin(), lookup_.end(), 0);
  for (uint32_t sym = 0; sym < num_codes_; ++sym) {
    const int len = lengths_[sym];
    if (len == 0)
      continue;
    const uint32_t code = histo[len]++;
    const int shift = max_bits_ - len;
    const size_t first = size_t(code) << shift;
    const size_t last = (size_t(code + 1) << shift);
    if (last > lookup_.size())
      return false;
    for (size_t i = first; i < last; ++i)
      lookup_[i] = uint16_t((sym << 5) | uint32_t(len));
  }
  return true;
}

uint32_t ChdHuffman::decode_one(ChdBitReader &bits) const {
  const uint16_t entry = lookup_[bits.peek(max_bits_)];
  bits.remove(entry & 0x1F);
  return entry >> 5;
}

// ---------------------------------------------------------------------------------------------
// CRC-16

namespace {

constexpr std::array<uint16_t, 256> make_crc16_table() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 8;
    for (int k = 0; k < 8; ++k)
      crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    t[i] = uint16_t(crc);
  }
  return t;
}

// Slicing by eight: table k gives a byte's effect on the CRC when k more bytes follow it, so eight
// bytes fold in with eight independent lookups instead of a chain of eight.
using Crc16Tables = std::array<std::array<uint16_t, 256>, 8>;

constexpr Crc16Tables make_crc16_slices() {
  Crc16Tables t{};
  t[0] = make_crc16_table();
  for (int k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i)
      t[size_t(k)][i] = uint16_t((t[size_t(k - 1)][i] << 8) ^ t[0][t[size_t(k - 1)][i] >> 8]);
  return t;
}

constexpr Crc16Tables kCrc16 = make_crc16_slices();

} // namespace

uint16_t chd_crc16(const uint8_t *data, size_t len) {
  uint32_t crc = 0xFFFF;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    const uint8_t *d = data + i;
    const uint32_t a = crc ^ (uint32_t(d[0]) << 8 | d[1]);
    crc = kCrc16[7][a >> 8] ^ kCrc16[6][a & 0xFF] ^ kCrc16[5][d[2]] ^ kCrc16[4][d[3]] ^ kCrc16[3][d[4]] ^
          kCrc16[2][d[5]] ^ kCrc16[1][d[6]] ^ kCrc16[0][d[7]];
  }
  for (; i < len; ++i)
    crc = ((crc << 8) ^ kCrc16[0][((crc >> 8) ^ data[i]) & 0xFF]) & 0xFFFF;
  return uint16_t(crc);
}

// ---------------------------------------------------------------------------------------------
// Codecs

namespace {

// The zlib and liblzma decoders of this thread, set up on first use and reset for each hunk
// rather than built again (their set-up costs more than a small hunk's decoding).
struct ReusedStreams {
  z_stream z{};
  bool z_ready = false;
  lzma_stream lz = LZMA_STREAM_INIT;
  bool lz_used = false;
  ~ReusedStreams() {
    if (z_ready)
      inflateEnd(&z);
    if (lz_used)
      lzma_end(&lz);
  }
};

ReusedStreams &streams() {
  thread_local ReusedStreams s;
  return s;
}

bool inflate_raw(const uint8_t *src, size_t src_len, uint8_t *dest, size_t dest_len, std::string &err) {
  ReusedStreams &st = streams();
  if (!st.z_ready) {
    if (inflateInit2(&st.z, -MAX_WBITS) != Z_OK) {
      err = "deflate: cannot initialise zlib";
      return false;
    }
    st.z_ready = true;
  } else if (inflateReset(&st.z) != Z_OK) {
    err = "deflate: cannot reset zlib";
    return false;
  }
  z_stream &z = st.z;
  z.next_in = const_cast<Bytef *>(src);
  z.avail_in = uInt(src_len);
  z.next_out = dest;
  z.avail_out = uInt(dest_len);
  const int rc = inflate(&z, Z_FINISH);
  const uLong out = z.total_out;
  if (rc != Z_STREAM_END || out != dest_len) {
    err = "deflate: data does not decode to " + std::to_string(dest_len) + " bytes";
    return false;
  }
  return true;
}

// chdman sizes the LZMA dictionary from the hunk: the smallest 2<<i or 3<<i (i >= 11) that holds it.
uint32_t lzma_dict_size(size_t bytes) {
  for (int i = 11; i <= 30; ++i) {
    if (bytes <= (size_t(2) << i))
      return uint32_t(2) << i;
    if (bytes <= (size_t(3) << i))
      return uint32_t(3) << i;
  }
  return uint32_t(1) << 26;
}

bool lzma_raw(const uint8_t *src, size_t src_len, uint8_t *dest, size_t dest_len, size_t dict_basis,
              std::string &err) {
  lzma_options_lzma opt{};
  if (lzma_lzma_preset(&opt, 9) != 0) {
    err = "lzma: cannot set options";
    return false;
  }
  opt.dict_size = lzma_dict_size(dict_basis);
  opt.lc = 3;
  opt.lp = 0;
  opt.pb = 2;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  // Initialising a stream that was used before keeps its memory (liblzma reuses the coder).
  ReusedStreams &st = streams();
  lzma_stream &strm = st.lz;
  st.lz_used = true;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) {
    err = "lzma: cannot initialise liblzma";
    return false;
  }
  strm.next_in = src;
  strm.avail_in = src_len;
  strm.next_out = dest;
  strm.avail_out = dest_len;
  // The stream has no end marker: it is complete when the output is full.
  lzma_ret rc = LZMA_OK;
  while (rc == LZMA_OK && strm.avail_out > 0) {
    const size_t before_in = strm.avail_in;
    const size_t before_out = strm.avail_out;
    rc = lzma_code(&strm, LZMA_RUN);
    if (strm.avail_in == before_in && strm.avail_out == before_out)
      break;
  }
  const size_t left = strm.avail_out;
  if ((rc != LZMA_OK && rc != LZMA_STREAM_END) || left != 0) {
    err = "lzma: data does not decode to " + std::to_string(dest_len) + " bytes";
    return false;
  }
  return true;
}

bool zstd_raw(const uint8_t *src, size_t src_len, uint8_t *dest, size_t dest_len, std::string &err) {
  const size_t rc = ZSTD_decompress(dest, dest_len, src, src_len);
  if (ZSTD_isError(rc) || rc != dest_len) {
    err = "zstd: data does not decode to " + std::to_string(dest_len) + " bytes";
    return false;
  }
  return true;
}

bool huff_decode(const uint8_t *src, size_t src_len, uint8_t *dest, size_t dest_len, std::string &err) {
  ChdBitReader bits(src, src_len);
  ChdHuffman huff(256, 16);
  if (!huff.import_tree_huffman(bits)) {
    err = "huff: bad code tree";
    return false;
  }
  for (size_t i = 0; i < dest_len; ++i)
    dest[i] = uint8_t(huff.decode_one(bits));
  if (bits.overflow()) {
    err = "huff: data ends early";
    return false;
  }
  return true;
}

// FLAC: the CHD keeps bare FLAC frames (2 channels, 16 bits, 44.1 kHz); a STREAMINFO block made
// here stands in front of them so libFLAC accepts the stream.
struct FlacJob {
  const uint8_t *in = nullptr;  // header + frames
  size_t in_len = 0;
  size_t in_pos = 0;
  uint8_t *out = nullptr;       // interleaved 16-bit samples
  size_t out_samples = 0;       // stereo sample pairs wanted
  size_t out_done = 0;
  bool big_endian_out = false;  // write each sample high byte first
  bool bad_format = false;
};

FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder *, FLAC__byte buffer[], size_t *bytes,
                                        void *client) {
  auto *job = static_cast<FlacJob *>(client);
  const size_t n = std::min(*bytes, job->in_len - job->in_pos);
  std::memcpy(buffer, job->in + job->in_pos, n);
  job->in_pos += n;
  *bytes = n;
  return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder *, FLAC__uint64 *offset, void *client) {
  *offset = static_cast<FlacJob *>(client)->in_pos;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder *, const FLAC__Frame *frame,
                                          const FLAC__int32 *const buffer[], void *client) {
  auto *job = static_cast<FlacJob *>(client);
  if (frame->header.channels != 2 || frame->header.bits_per_sample != 16) {
    job->bad_format = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  for (uint32_t s = 0; s < frame->header.blocksize && job->out_done < job->out_samples; ++s, ++job->out_done) {
    uint8_t *d = job->out + job->out_done * 4;
    for (int ch = 0; ch < 2; ++ch, d += 2) {
      const uint16_t v = uint16_t(buffer[ch][s]);
      d[job->big_endian_out ? 0 : 1] = uint8_t(v >> 8);
      d[job->big_endian_out ? 1 : 0] = uint8_t(v);
    }
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_error(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *) {}

constexpr size_t kFlacHeaderBytes = 42;

// Decodes dest_len bytes of samples; `consumed` gets the bytes of src the frames took, so that data
// following them (the cdfl subcode) can be found.
bool flac_decode(const uint8_t *src, size_t src_len, uint8_t *dest, size_t dest_len, uint32_t block_size,
                 bool big_endian_out, std::vector<uint8_t> &stream, size_t *consumed, std::string &err) {
  stream.resize(kFlacHeaderBytes + src_len);
  uint8_t *h = stream.data();
  std::memset(h, 0, kFlacHeaderBytes);
  std::memcpy(h, "fLaC", 4);
  h[4] = 0x80;  // last metadata block, type STREAMINFO
  h[7] = 0x22;  // 34 bytes
  h[8] = h[10] = uint8_t(block_size >> 8);
  h[9] = h[11] = uint8_t(block_size);
  // 44100 Hz (20 bits), 2 channels (stored as 1), 16 bits per sample (stored as 15), length unknown.
  h[18] = uint8_t(44100 >> 12);
  h[19] = uint8_t(44100 >> 4);
  h[20] = uint8_t(((44100 & 0xF) << 4) | (1 << 1));
  h[21] = uint8_t(15 << 4);
  if (src_len > 0)
    std::memcpy(h + kFlacHeaderBytes, src, src_len);

  FlacJob job;
  job.in = stream.data();
  job.in_len = stream.size();
  job.out = dest;
  job.out_samples = dest_len / 4;
  job.big_endian_out = big_endian_out;

  FLAC__StreamDecoder *dec = FLAC__stream_decoder_new();
  if (dec == nullptr) {
    err = "flac: cannot create decoder";
    return false;
  }
  bool ok = FLAC__stream_decoder_init_stream(dec, flac_read, nullptr, flac_tell, nullptr, nullptr, flac_write,
                                             nullptr, flac_error, &job) == FLAC__STREAM_DECODER_INIT_STATUS_OK;
  ok = ok && FLAC__stream_decoder_process_until_end_of_metadata(dec);
  while (ok && job.out_done < job.out_samples) {
    if (!FLAC__stream_decoder_process_single(dec)) {
      ok = false;
      break;
    }
    const FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(dec);
    if (st == FLAC__STREAM_DECODER_END_OF_STREAM || st == FLAC__STREAM_DECODER_ABORTED)
      break;
  }
  FLAC__uint64 position = 0;
  if (ok && !FLAC__stream_decoder_get_decode_position(dec, &position))
    ok = false;
  FLAC__stream_decoder_delete(dec);
  if (!ok || job.bad_format || job.out_done != job.out_samples || position < kFlacHeaderBytes ||
      position > stream.size()) {
    err = "flac: data does not decode to " + std::to_string(dest_len) + " bytes";
    return false;
  }
  if (consumed != nullptr)
    *consumed = size_t(position - kFlacHeaderBytes);
  return true;
}

// chdman's FLAC block size for plain hunks: a quarter of the bytes, halved down to 2048 samples.
uint32_t flac_block_size(size_t bytes) {
  size_t b = bytes / 4;
  while (b > 2048)
    b /= 2;
  return uint32_t(b);
}

// For CD hunks the target is one sector's worth of samples.
uint32_t cdfl_block_size(size_t bytes) {
  size_t b = bytes / 4;
  while (b > kChdSectorBytes)
    b /= 2;
  return uint32_t(b);
}

enum class BaseCodec { Deflate, Lzma, Zstd };

// Splits a CD hunk into its 2352-byte sectors (first) and 96-byte subcodes (after all sectors).
void interleave_cd(const uint8_t *sectors, const uint8_t *subcode, uint32_t frames, uint8_t *dest) {
  for (uint32_t f = 0; f < frames; ++f) {
    std::memcpy(dest + size_t(f) * kChdFrameBytes, sectors + size_t(f) * kChdSectorBytes, kChdSectorBytes);
    std::memcpy(dest + size_t(f) * kChdFrameBytes + kChdSectorBytes, subcode + size_t(f) * kChdSubcodeBytes,
                kChdSubcodeBytes);
  }
}

constexpr uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// cdlz / cdzl / cdzs: one bit per frame marking stripped sync+ECC, the base length (2 bytes, or 3
// for hunks of 64 KiB and more), the compressed sectors, then the compressed subcode.
bool cd_decode(BaseCodec base, bool zstd_sub, const uint8_t *src, size_t src_len, uint8_t *dest, size_t dest_len,
               std::vector<uint8_t> &scratch, std::string &err) {
  const uint32_t frames = uint32_t(dest_len / kChdFrameBytes);
  const size_t ecc_bytes = (frames + 7) / 8;
  const size_t len_bytes = dest_len < 65536 ? 2 : 3;
  const size_t header = ecc_bytes + len_bytes;
  if (src_len < header) {
    err = "CD codec: hunk shorter than its header";
    return false;
  }
  size_t base_len = (size_t(src[ecc_bytes]) << 8) | src[ecc_bytes + 1];
  if (len_bytes == 3)
    base_len = (base_len << 8) | src[ecc_bytes + 2];
  if (base_len > src_len - header) {
    err = "CD codec: sector data length beyond the hunk";
    return false;
  }
  const size_t sector_bytes = size_t(frames) * kChdSectorBytes;
  const size_t sub_bytes = size_t(frames) * kChdSubcodeBytes;
  scratch.resize(sector_bytes + sub_bytes);
  const uint8_t *base_src = src + header;
  bool ok = false;
  if (base == BaseCodec::Deflate)
    ok = inflate_raw(base_src, base_len, scratch.data(), sector_bytes, err);
  else if (base == BaseCodec::Lzma)
    ok = lzma_raw(base_src, base_len, scratch.data(), sector_bytes, sector_bytes, err);
  else
    ok = zstd_raw(base_src, base_len, scratch.data(), sector_bytes, err);
  if (!ok)
    return false;
  const uint8_t *sub_src = base_src + base_len;
  const size_t sub_len = src_len - header - base_len;
  ok = zstd_sub ? zstd_raw(sub_src, sub_len, scratch.data() + sector_bytes, sub_bytes, err)
                : inflate_raw(sub_src, sub_len, scratch.data() + sector_bytes, sub_bytes, err);
  if (!ok)
    return false;
  interleave_cd(scratch.data(), scratch.data() + sector_bytes, frames, dest);
  for (uint32_t f = 0; f < frames; ++f) {
    if ((src[f / 8] & (1u << (f % 8))) == 0)
      continue;
    uint8_t *sector = dest + size_t(f) * kChdFrameBytes;
    std::memcpy(sector, kSync, sizeof kSync);
    cd_ecc_generate(sector);
  }
  return true;
}

// cdfl: all sectors as big-endian 16-bit stereo FLAC, then the deflated subcode.
bool cdfl_decode(const uint8_t *src, size_t src_len, uint8_t *dest, size_t dest_len, std::vector<uint8_t> &scratch,
                 std::string &err) {
  const uint32_t frames = uint32_t(dest_len / kChdFrameBytes);
  const size_t sector_bytes = size_t(frames) * kChdSectorBytes;
  const size_t sub_bytes = size_t(frames) * kChdSubcodeBytes;
  std::vector<uint8_t> out(sector_bytes + sub_bytes);
  size_t consumed = 0;
  if (!flac_decode(src, src_len, out.data(), sector_bytes, cdfl_block_size(sector_bytes), true, scratch, &consumed,
                   err))
    return false;
  if (consumed > src_len) {
    err = "cdfl: sector data length beyond the hunk";
    return false;
  }
  if (!inflate_raw(src + consumed, src_len - consumed, out.data() + sector_bytes, sub_bytes, err))
    return false;
  interleave_cd(out.data(), out.data() + sector_bytes, frames, dest);
  return true;
}

bool flac_plain_decode(const uint8_t *src, size_t src_len, uint8_t *dest, size_t dest_len,
                       std::vector<uint8_t> &scratch, std::string &err) {
  if (src_len < 1 || (src[0] != 'L' && src[0] != 'B')) {
    err = "flac: missing byte-order mark";
    return false;
  }
  if (dest_len % 4 != 0) {
    err = "flac: hunk size not a multiple of 4";
    return false;
  }
  return flac_decode(src + 1, src_len - 1, dest, dest_len, flac_block_size(dest_len), src[0] == 'B', scratch,
                     nullptr, err);
}

} // namespace

bool chd_codec_known(uint32_t tag) {
  switch (tag) {
  case kChdCodecZlib:
  case kChdCodecLzma:
  case kChdCodecHuff:
  case kChdCodecFlac:
  case kChdCodecZstd:
  case kChdCodecCdZlib:
  case kChdCodecCdLzma:
  case kChdCodecCdFlac:
  case kChdCodecCdZstd:
    return true;
  default:
    return false;
  }
}

std::string chd_codec_name(uint32_t tag) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = char((tag >> shift) & 0xFF);
    if (c < 0x20 || c > 0x7E) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%08X", tag);
      return buf;
    }
    s += c;
  }
  return s;
}

bool chd_codec_decompress(uint32_t tag, const uint8_t *src, size_t src_len, uint8_t *dest, size_t dest_len,
                          std::vector<uint8_t> &scratch, std::string &err) {
  const bool cd = tag == kChdCodecCdZlib || tag == kChdCodecCdLzma || tag == kChdCodecCdFlac ||
                  tag == kChdCodecCdZstd;
  if (cd && (dest_len == 0 || dest_len % kChdFrameBytes != 0)) {
    err = chd_codec_name(tag) + ": hunk size not a multiple of 2448";
    return false;
  }
  switch (tag) {
  case kChdCodecZlib:
    return inflate_raw(src, src_len, dest, dest_len, err);
  case kChdCodecLzma:
    return lzma_raw(src, src_len, dest, dest_len, dest_len, err);
  case kChdCodecHuff:
    return huff_decode(src, src_len, dest, dest_len, err);
  case kChdCodecFlac:
    return flac_plain_decode(src, src_len, dest, dest_len, scratch, err);
  case kChdCodecZstd:
    return zstd_raw(src, src_len, dest, dest_len, err);
  case kChdCodecCdZlib:
    return cd_decode(BaseCodec::Deflate, false, src, src_len, dest, dest_len, scratch, err);
  case kChdCodecCdLzma:
    return cd_decode(BaseCodec::Lzma, false, src, src_len, dest, dest_len, scratch, err);
  case kChdCodecCdZstd:
    return cd_decode(BaseCodec::Zstd, true, src, src_len, dest, dest_len, scratch, err);
  case kChdCodecCdFlac:
    return cdfl_decode(src, src_len, dest, dest_len, scratch, err);
  default:
    err = "unknown codec " + chd_codec_name(tag);
    return false;
  }
}

} // namespace PS1
