// The menu's cover art (cover.png, cover.jpg) over a file made of the input: a decoded picture has
// positive sides and four bytes for each of its pixels, all readable; a refusal hands back nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "ui/host_ui.h"

static int one_input(const uint8_t *data, size_t size)
{
    const std::string path = fuzz::write_scratch("cover.png", data, size).string();
    uint8_t *rgba = nullptr;
    int w = -1, h = -1;
    if (!psx_menu_cover_load(path.c_str(), &rgba, &w, &h)) {
        fuzz::require(rgba == nullptr && w == -1 && h == -1, "a refusal hands back nothing");
        return 0;
    }
    fuzz::accepted();
    fuzz::require(rgba != nullptr && w > 0 && h > 0, "a cover has pixels and a size");
    // Every byte is read, so the sanitizer sees a buffer shorter than four bytes a pixel.
    uint32_t sum = 0;
    const size_t bytes = size_t(w) * size_t(h) * 4;
    for (size_t i = 0; i < bytes; ++i)
        sum += rgba[i];
    fuzz::require(sum <= bytes * 255, "pixels are bytes");
    // The menu keeps its cover for the life of the process; here each one is released.
    std::free(rgba);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
