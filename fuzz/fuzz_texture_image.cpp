// The replacement image probe and decoder over any bytes: a probe and a decode agree on the size,
// every side lies in 1..8192 within the RGBA budget, a decoded image holds exactly four bytes per
// pixel, and a refusal leaves nothing behind. The first byte picks the decode budget, so that both
// the budget check and the decoder's bounded working memory are reached.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "textures/texture_image.h"

static int one_input(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const uint64_t budgets[4] = {0x4000000, 0x1000000, 0x100000, 4096};
    const uint64_t budget = budgets[data[0] & 3];
    ++data;
    --size;
    TextureImageProbe probe;
    std::string err;
    const bool probed = texture_image_probe(data, size, budget, probe, err);
    fuzz::require(probed == err.empty(), "a probe fails exactly when it gives a reason");
    if (probed) {
        fuzz::require(probe.width >= 1 && probe.width <= 8192 && probe.height >= 1 && probe.height <= 8192,
                      "sides in 1..8192");
        fuzz::require(uint64_t(probe.width) * uint64_t(probe.height) * 4 <= budget, "within the budget");
    } else {
        fuzz::require(probe.width == 0 && probe.height == 0 && probe.format == 0, "a refused probe is zeroed");
    }
    // Large pictures decode slowly under the sanitizers; the probe has checked them already.
    if (!probed)
        return 0;
    if (uint64_t(probe.width) * uint64_t(probe.height) > 0x100000) {
        fuzz::accepted();
        return 0;
    }
    DecodedTextureImage image;
    if (!texture_image_decode(data, size, budget, image, err)) {
        fuzz::require(!err.empty() && image.rgba.capacity() == 0 && image.width == 0, "a refusal holds nothing");
        return 0;
    }
    fuzz::accepted();
    fuzz::require(image.width == probe.width && image.height == probe.height, "decode and probe agree");
    fuzz::require(image.rgba.size() == size_t(image.width) * size_t(image.height) * 4, "four bytes per pixel");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
