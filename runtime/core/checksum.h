// checksum: the three hash families the whole runtime agrees on.
// CRC-32 (zlib/PNG polynomial) for blocks of guest and file data, SHA-256 for file and content
// identity, FNV-1a 64 for quick fingerprints of in-memory state. Values end up in stored files
// and netplay exchanges, so every contract here is fixed. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 register as stored: reflected polynomial 0xEDB88320, no inversion on either side.
// Start from 0xFFFFFFFF, chain calls over consecutive pieces, invert the final value.
// n = 0 returns crc unchanged.
uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t n);

// The standard CRC-32 (zlib, PNG, IEEE 802.3): NOT crc32_update(0xFFFFFFFF, data, n).
uint32_t crc32_compute(const uint8_t *data, size_t n);

// Running SHA-256 state; the caller owns it. Fields in this order.
struct PsxSha256Ctx {
    uint32_t state[8];  // hash words H0..H7
    uint64_t total;     // bytes fed so far
    uint8_t buf[64];    // partial block waiting for more input
    uint64_t buf_len;   // bytes held in buf, 0..63 between calls
};

void psx_sha256_init(PsxSha256Ctx *ctx);
// Feeds n bytes; any n, including 0.
void psx_sha256_update(PsxSha256Ctx *ctx, const void *data, size_t n);
// Pads and writes the digest. The context is spent: init it again before reuse.
void psx_sha256_final(PsxSha256Ctx *ctx, uint8_t out[32]);
// One-shot digest of a buffer.
void psx_sha256_compute(const void *data, size_t n, uint8_t out[32]);

// Results of psx_sha256_file.
enum : int {
    PSX_SHA256_FILE_OK = 0,          // digest written to out
    PSX_SHA256_FILE_OPEN_FAILED = 1, // out untouched
    PSX_SHA256_FILE_READ_FAILED = 2, // out untouched
};

// SHA-256 of a whole file, streamed in 1 MiB chunks. Writes out only on success.
int psx_sha256_file(const char *path, uint8_t out[32]);

// The program's FNV-1a 64 start value. Not the published basis, but stored files and
// fingerprints depend on it, so it stays.
constexpr uint64_t FNV1A64_BASIS = 0x14650fb0739d0383ull;
// The published FNV-1a 64 offset basis, for the users that are documented to start from it
// (the host hardware fingerprint).
constexpr uint64_t FNV1A64_STANDARD_BASIS = 0xcbf29ce484222325ull;
constexpr uint64_t FNV1A64_PRIME = 0x100000001b3ull;

// FNV-1a 64 step over n bytes: h = (h XOR b) * prime, per byte in order. Integers are fed as
// their little-endian bytes unless the user says otherwise.
uint64_t fnv1a64_update(uint64_t h, const uint8_t *data, size_t n);
