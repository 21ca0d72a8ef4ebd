// cd_ecc: EDC and ECC (P and Q parity) of CD-ROM sectors.
// Tables are built at compile time so nothing runs at load.
#include "devices/cdrom/cd_ecc.h"

#include <array>
#include <cstring>

namespace PS1 {
namespace {

// Multiplication by x in GF(2^8) with the CD polynomial x^8+x^4+x^3+x^2+1, and its companion table
// that divides by (1 + x), which turns the two running sums into the P/Q parity pair.
struct EccTables {
  std::array<uint8_t, 256> forward{};
  std::array<uint8_t, 256> backward{};
};

constexpr EccTables make_ecc_tables() {
  EccTables t;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t f = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
    t.forward[i] = uint8_t(f);
    t.backward[i ^ f] = uint8_t(i);
  }
  return t;
}

constexpr std::array<uint32_t, 256> make_edc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t edc = i;
    for (int k = 0; k < 8; ++k)
      edc = (edc >> 1) ^ ((edc & 1) ? 0xD8018001u : 0);
    t[i] = edc;
  }
  return t;
}

constexpr EccTables kEcc = make_ecc_tables();
constexpr std::array<uint32_t, 256> kEdc = make_edc_table();

// Multiplication by x in GF(2^8), on each byte of a lane array: written without tables so the
// compiler runs it across all code words at once.
inline uint8_t mul_x(uint8_t a) { return uint8_t((a << 1) ^ ((a >> 7) * 0x1D)); }

// One parity block: `major_count` code words of `minor_count` bytes each, walked through the
// 0x0C-based sector area with the ECMA-130 interleave (P: columns, Q: diagonals). The code words
// are independent, so each step of the walk runs over all of them together: the bytes of one
// step are gathered into a lane array first (P's are contiguous).
template <uint32_t MajorCount, uint32_t MinorCount, uint32_t MajorMult, uint32_t MinorInc>
void ecc_block(const uint8_t *src, uint8_t *dest) {
  constexpr uint32_t size = MajorCount * MinorCount;
  uint8_t a[MajorCount] = {};
  uint8_t b[MajorCount] = {};
  uint8_t v[MajorCount];
  for (uint32_t minor = 0; minor < MinorCount; ++minor) {
    for (uint32_t major = 0; major < MajorCount; ++major) {
      uint32_t index = (major >> 1) * MajorMult + (major & 1) + minor * MinorInc;
      index %= size;
      v[major] = src[index];
    }
    for (uint32_t major = 0; major < MajorCount; ++major) {
      a[major] = mul_x(uint8_t(a[major] ^ v[major]));
      b[major] ^= v[major];
    }
  }
  for (uint32_t major = 0; major < MajorCount; ++major) {
    const uint8_t p = kEcc.backward[kEcc.forward[a[major]] ^ b[major]];
    dest[major] = p;
    dest[major + MajorCount] = uint8_t(p ^ b[major]);
  }
}

} // namespace

void cd_ecc_generate(uint8_t *sector) {
  // Mode 2 Form 1 parity leaves the header out (it is computed as if the header were zero), so
  // that a sector's parity does not depend on where it sits on the disc.
  uint8_t header[4] = {};
  const bool mode2 = sector[0x0F] == 2;
  if (mode2) {
    std::memcpy(header, sector + 0x0C, 4);
    std::memset(sector + 0x0C, 0, 4);
  }
  ecc_block<86, 24, 2, 86>(sector + 0x0C, sector + 0x81C);
  ecc_block<52, 43, 86, 88>(sector + 0x0C, sector + 0x8C8);
  if (mode2)
    std::memcpy(sector + 0x0C, header, 4);
}

uint32_t cd_edc_compute(const uint8_t *data, size_t len) {
  uint32_t edc = 0;
  for (size_t i = 0; i < len; ++i)
    edc = (edc >> 8) ^ kEdc[(edc ^ data[i]) & 0xFF];
  return edc;
}

} // namespace PS1
