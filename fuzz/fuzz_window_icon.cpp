// The window icon's PNG loader over a file made of the input: a decoded icon has positive
// dimensions and exactly four bytes per pixel; anything else is refused without a crash.
#include <cstdint>
#include <string>
#include <vector>

#include "app/window_icon.h"
#include "fuzz/fuzz_support.h"

static int one_input(const uint8_t *data, size_t size)
{
    const std::string path = fuzz::write_scratch("velmorath.png", data, size).string();
    std::vector<uint8_t> rgba;
    int w = -1, h = -1;
    if (!window_icon_load(path, rgba, w, h))
        return 0;
    fuzz::accepted();
    fuzz::require(w > 0 && h > 0, "an icon has a size");
    fuzz::require(rgba.size() == size_t(w) * size_t(h) * 4, "an icon has four bytes per pixel");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
