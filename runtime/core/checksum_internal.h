// checksum internals: the portable and the x86 instruction-set kernels behind checksum.h.
// Exposed to this module's tests so each kernel is checked on any machine that can run it.
#pragma once

#include <cstddef>
#include <cstdint>

// Slicing-by-8 CRC register update, the portable kernel and the tail of the fast one.
uint32_t crc32_update_tables(uint32_t crc, const uint8_t *data, size_t n);
// True when the CPU has carry-less multiply (PCLMULQDQ).
bool crc32_clmul_available();
// Folding CRC register update; any n. Only call when crc32_clmul_available().
uint32_t crc32_update_clmul(uint32_t crc, const uint8_t *data, size_t n);

// Portable SHA-256 compression of nblocks consecutive 64-byte blocks.
void sha256_blocks_portable(uint32_t state[8], const uint8_t *data, size_t nblocks);
// True when the CPU has the SHA extensions (with SSSE3 and SSE4.1).
bool sha256_shani_available();
// Same compression with the SHA extensions. Only call when sha256_shani_available().
void sha256_blocks_shani(uint32_t state[8], const uint8_t *data, size_t nblocks);
