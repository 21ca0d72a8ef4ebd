// cd_ecc: EDC and ECC (P and Q parity) of CD-ROM sectors as ECMA-130 defines them (private to
// devices/cdrom). The CHD CD codecs drop sync and parity from sectors they can rebuild; this puts them back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace PS1 {

// Writes the 172 P and 104 Q parity bytes (0x81C..0x92F) of a 2352-byte sector computed over bytes
// 0x0C..0x8C7: as they stand for Mode 1, with the 4 header bytes taken as zero when the mode byte is 2.
void cd_ecc_generate(uint8_t *sector);
// EDC (CRC-32, reflected polynomial 0xD8018001, initial 0) of `len` bytes; a Mode 1 sector stores
// the EDC of bytes 0..0x80F little-endian at 0x810.
uint32_t cd_edc_compute(const uint8_t *data, size_t len);

} // namespace PS1
