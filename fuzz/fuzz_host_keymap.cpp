// The [KeyMap] hotkey section of config.ini: any text loads without a crash, every action's label
// stays inside its buffer, and loading the same file twice gives the same chords. A file is taken
// when its chords are not the defaults.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "input/host_keymap.h"

namespace {

std::string labels()
{
    std::string all;
    for (int a = 0; a < kHostKeyActions; ++a) {
        char buf[24];
        std::memset(buf, 0x5A, sizeof buf);
        const char *l = host_keymap_label(a, buf, 16);
        fuzz::require(l == buf, "the label is written into the buffer");
        fuzz::require(std::memchr(buf, 0, 16) != nullptr, "the label is terminated inside its size");
        fuzz::require(buf[16] == 0x5A, "the label stays inside its size");
        all += buf;
        all += '\n';
    }
    return all;
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    static const std::string defaults = [] {
        host_keymap_load(nullptr);
        return labels();
    }();
    const std::filesystem::path p = fuzz::write_scratch("config.ini", data, size);
    host_keymap_load(p.c_str());
    const std::string first = labels();
    if (first != defaults)
        fuzz::accepted();
    (void)host_keymap_match(kHostKeyTurbo, 0x40000049, 0);
    host_keymap_load(p.c_str());
    fuzz::require(labels() == first, "a second load gives the same chords");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
