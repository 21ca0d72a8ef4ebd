// png_writer: stored-deflate PNG output. Screenshots favour a writer with no compressor state over
// file size; the zlib stream carries the raw rows in stored blocks of at most 65,535 bytes.
#include "debug/png_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/atomic_file.h"
#include "runtime/core/checksum.h"

namespace {

constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr uint32_t kStoredMax = 65535;
// The largest prime below 65536, so after the modulo each sum fits 16 bits and the two can be
// packed into one 32-bit word.
constexpr uint32_t kAdlerMod = 65521;
// The largest run of bytes whose sums cannot overflow 32 bits before the modulo.
constexpr size_t kAdlerRun = 5552;

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t adler32(const uint8_t *data, size_t n)
{
    uint32_t a = 1, b = 0;
    while (n > 0) {
        const size_t run = n < kAdlerRun ? n : kAdlerRun;
        for (size_t i = 0; i < run; ++i) {
            a += data[i];
            b += a;
        }
        a %= kAdlerMod;
        b %= kAdlerMod;
        data += run;
        n -= run;
    }
    return (b << 16) | a;
}

} // namespace

// The CRC runs over type and data but not the length, carried across two crc32_update calls from
// all ones and inverted at the end. Write errors are not checked here; they stay in the stream's
// error flag, which png_write_rgb reads last.
void png_chunk(FILE *file, const char *type, const uint8_t *data, uint32_t length)
{
    uint8_t head[8];
    put_be32(head, length);
    std::memcpy(head + 4, type, 4);
    std::fwrite(head, 1, 8, file);
    uint32_t crc = crc32_update(0xFFFFFFFFu, head + 4, 4);
    if (length > 0) {
        std::fwrite(data, 1, length, file);
        crc = crc32_update(crc, data, length);
    }
    uint8_t tail[4];
    put_be32(tail, crc ^ 0xFFFFFFFFu);
    std::fwrite(tail, 1, 4, file);
}

int png_write_rgb(FILE *file, const uint8_t *rgb, uint32_t width, uint32_t height)
{
    if (!file || !rgb || width == 0 || height == 0)
        return 0;
    std::fwrite(kSignature, 1, sizeof kSignature, file);
    uint8_t ihdr[13];
    put_be32(ihdr, width);
    put_be32(ihdr + 4, height);
    ihdr[8] = 8;  // bit depth
    ihdr[9] = 2;  // colour type RGB
    ihdr[10] = 0; // deflate
    ihdr[11] = 0; // adaptive filtering, every row filter 0
    ihdr[12] = 0; // no interlace
    png_chunk(file, "IHDR", ihdr, sizeof ihdr);

    const size_t row = size_t(width) * 3;
    const size_t raw_size = (row + 1) * height;
    // An upper bound: 65,536 raw bytes give 2 blocks and use 2, but exactly 65,535 also give 2 and
    // use 1. The IDAT length is therefore taken from the final write position, not from
    // stream_size.
    const size_t blocks = raw_size / kStoredMax + 1;
    const size_t stream_size = 2 + raw_size + blocks * 5 + 4;
    if (stream_size > 0xFFFFFFFFu)
        return 0;
    std::vector<uint8_t> raw, stream;
    try {
        raw.resize(raw_size);
        stream.resize(stream_size);
    } catch (const std::bad_alloc &) {
        // By now the signature and IHDR are already in the stream, so a caller that gets 0 must
        // discard what was written.
        return 0;
    }
    // Every row gains a leading filter byte, so a picture 2 pixels wide has rows 7 bytes apart in
    // raw and 6 in rgb.
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t *dst = raw.data() + (row + 1) * y;
        dst[0] = 0;
        std::memcpy(dst + 1, rgb + row * y, row);
    }

    uint8_t *out = stream.data();
    *out++ = 0x78;
    *out++ = 0x01;
    size_t done = 0;
    // The first byte of a block is 1 only on the last one: 70,000 raw bytes become a block of
    // 65,535 with 0 and one of 4,465 with 1.
    do {
        const size_t left = raw_size - done;
        const uint32_t len = uint32_t(left < kStoredMax ? left : kStoredMax);
        *out++ = (done + len == raw_size) ? 1 : 0;
        // Stored-block lengths are little-endian and followed by their complement, unlike the
        // big-endian fields elsewhere in the file.
        out[0] = uint8_t(len);
        out[1] = uint8_t(len >> 8);
        out[2] = uint8_t(~len);
        out[3] = uint8_t(~len >> 8);
        out += 4;
        std::memcpy(out, raw.data() + done, len);
        out += len;
        done += len;
    } while (done < raw_size);
    put_be32(out, adler32(raw.data(), raw_size));
    out += 4;

    png_chunk(file, "IDAT", stream.data(), uint32_t(out - stream.data()));
    png_chunk(file, "IEND", nullptr, 0);
    return std::ferror(file) ? 0 : 1;
}

bool png_encode_rgb(const uint8_t *rgb, uint32_t width, uint32_t height, std::string &png)
{
    char *bytes = nullptr;
    size_t size = 0;
    // The stream's buffer and size are dependable only after a flush or close, so fclose comes
    // before the copy into png. The buffer belongs to this function and is freed on success and
    // failure alike.
    FILE *file = open_memstream(&bytes, &size);
    if (!file)
        return false;
    const bool drawn = png_write_rgb(file, rgb, width, height) == 1;
    const bool closed = std::fclose(file) == 0;
    bool ok = drawn && closed && bytes;
    if (ok) {
        try {
            png.assign(bytes, size);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    std::free(bytes);
    return ok;
}

bool png_save_rgb(const char *path, const uint8_t *rgb, uint32_t width, uint32_t height, std::string &err)
{
    if (!path || !*path) {
        err = "(empty path): no file name";
        return false;
    }
    std::string data;
    // The picture is encoded completely in memory first, so an encoding failure never touches the
    // file at path.
    if (!png_encode_rgb(rgb, width, height, data)) {
        err = std::string(path) + ": cannot write the picture";
        return false;
    }
    return host_write_file_atomic(path, data, err);
}
