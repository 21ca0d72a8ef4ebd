// Import of another tool's card image or save into a slot: a refused import names its reason and
// leaves the card as it was; an accepted one leaves a card whose header and written directory
// frames are valid.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "input/memcard.h"

namespace {

std::vector<uint8_t> card(int slot)
{
    std::vector<uint8_t> b(kMemcardBytes);
    if (memcard_export_raw(slot, b.data()) != 0)
        b.clear();
    return b;
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    static bool bound = false;
    if (!bound) {
        memcard_init((fuzz::scratch_dir() / "cards").string());
        bound = true;
    }
    std::vector<uint8_t> blank(kMemcardBytes);
    memcard_format(blank.data());
    memcard_import_raw(0, blank.data());
    const std::vector<uint8_t> before = card(0);
    const std::string path = fuzz::write_scratch("import.bin", data, size).string();
    // The last byte picks the mode, so that a real file's first bytes (a container's signature) stay its own.
    const int mode = size ? data[size - 1] % 3 : 0;
    int kind = -1;
    char label[32] = {}, err[160] = {};
    if (memcard_import_external(0, path.c_str(), mode, &kind, label, sizeof label, err, sizeof err) != 0) {
        fuzz::require(err[0] != '\0', "a refusal names its reason");
        fuzz::require(card(0) == before, "a refused import changes nothing");
        return 0;
    }
    fuzz::accepted();
    fuzz::require(kind == 0 || kind == 1, "an import is a card or a save");
    const std::vector<uint8_t> after = card(0);
    fuzz::require(after.size() == size_t(kMemcardBytes), "the slot holds a card");
    if (kind == 1) {
        fuzz::require(mc_header_valid(after.data()), "a save goes onto a valid card");
        for (int f = 1; f <= 15; ++f) {
            const uint8_t *d = &after[size_t(f) * 128];
            uint8_t x = 0;
            for (int i = 0; i < 127; ++i)
                x ^= d[i];
            if (std::memcmp(d, &before[size_t(f) * 128], 128) != 0)
                fuzz::require(d[127] == x, "written directory frames carry their checksum");
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
