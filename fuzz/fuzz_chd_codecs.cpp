// CHD hunk codecs on their own: the first bytes choose the codec and the hunk size, the rest is the
// compressed hunk. Decoding never writes past the hunk and a failure has a reason.
#include <cstdint>
#include <string>
#include <vector>

#include "devices/cdrom/chd_codecs.h"
#include "fuzz/fuzz_support.h"

static int one_input(const uint8_t *data, size_t size)
{
    static const uint32_t kCodecs[] = {PS1::kChdCodecZlib,   PS1::kChdCodecLzma,   PS1::kChdCodecHuff,
                                       PS1::kChdCodecFlac,   PS1::kChdCodecZstd,   PS1::kChdCodecCdZlib,
                                       PS1::kChdCodecCdLzma, PS1::kChdCodecCdFlac, PS1::kChdCodecCdZstd};
    if (size < 2)
        return 0;
    const uint32_t codec = kCodecs[data[0] % (sizeof kCodecs / sizeof kCodecs[0])];
    // One to eight CD frames; the plain codecs take the same sizes.
    const size_t hunk = size_t(1 + (data[1] & 7)) * PS1::kChdFrameBytes;
    std::vector<uint8_t> dest(hunk + 64, 0xA5);
    std::vector<uint8_t> scratch;
    std::string err;
    const bool ok = PS1::chd_codec_decompress(codec, data + 2, size - 2, dest.data(), hunk, scratch, err);
    fuzz::require(ok || !err.empty(), "a failed hunk has a reason");
    if (ok)
        fuzz::accepted();
    for (size_t i = hunk; i < dest.size(); ++i)
        fuzz::require(dest[i] == 0xA5, "nothing written past the hunk");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
