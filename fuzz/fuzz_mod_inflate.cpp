// The package installer's DEFLATE decoder beside zlib: the first two bytes give the expected
// length, the rest is a raw stream. An accepted stream gives exactly that length, and when zlib
// decodes the stream too, both give the same bytes. (The two differ on which code sets they take:
// ours accepts incomplete codes and refuses an empty distance code, zlib the other way round.)
#include <cstdint>
#include <vector>

#include <zlib.h>

#include "fuzz/fuzz_support.h"
#include "mods/mod_package_internal.h"

namespace {

// zlib's raw inflate into at most limit + 1 bytes; false when zlib refuses the stream or it does
// not end.
bool zlib_inflate(const uint8_t *in, size_t size, size_t limit, std::vector<uint8_t> &out)
{
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return false;
    out.assign(limit + 1, 0);
    z.next_in = const_cast<Bytef *>(in);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return r == Z_STREAM_END;
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t expected = static_cast<size_t>(data[0] | data[1] << 8);
    const uint8_t *stream = data + 2;
    const size_t stream_size = size - 2;
    std::vector<uint8_t> ours;
    const bool ok = VelmorathV4::inflate_deflate(stream, stream_size, expected, ours);
    std::vector<uint8_t> reference;
    const bool zlib_ok = zlib_inflate(stream, stream_size, expected, reference);
    if (ok) {
        fuzz::accepted();
        fuzz::require(ours.size() == expected, "an accepted stream gives exactly the expected length");
        fuzz::require(!zlib_ok || reference == ours, "what both decode, they decode to the same bytes");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
