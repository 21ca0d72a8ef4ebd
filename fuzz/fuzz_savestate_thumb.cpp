// Savestate slot thumbnails (".thumb": "PSTH", width 128, height 96, then 128 x 96 ARGB words, all
// little-endian) as the save-state menu reads them. Byte 0 shapes the file: 0 the input as it
// stands, 1 a valid header with the input as its pixels (cut or padded with zeros to the exact
// size), 2 a valid header with the input after it (any length); byte 1 picks the slot. A thumbnail
// is taken exactly when the file has the header and the size, and then holds the file's words; a
// refusal names the file and hands back nothing. A taken thumbnail is drawn in the menu.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "snapshots/savestate.h"
#include "ui/psx_ui.h"
#include "ui/savestate_menu.h"

namespace {

constexpr size_t kHeader = 12, kPixels = 128 * 96, kFileBytes = kHeader + 4 * kPixels;

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    savestate_configure((fuzz::scratch_dir() / "states").c_str(), 0x1234ABCDu, 0x80010000u, "bios", 0);
#ifdef VM_FUZZ_MENU_FONTS
    // The menu draws its slot cards with the kit's faces when the build copied them.
    if (std::filesystem::is_directory(VM_FUZZ_MENU_FONTS))
        psx_ui_init(VM_FUZZ_MENU_FONTS);
#endif
    return 0;
}

static int one_input(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t mode = data[0] % 3;
    const int slot = data[1] % kSavestateSlots;
    data += 2;
    size -= 2;
    std::vector<uint8_t> file;
    if (mode == 0) {
        file.assign(data, data + size);
    } else {
        const uint8_t header[kHeader] = {'P', 'S', 'T', 'H', 128, 0, 0, 0, 96, 0, 0, 0};
        file.assign(header, header + kHeader);
        file.insert(file.end(), data, data + size);
        if (mode == 1)
            file.resize(kFileBytes);
    }
    const std::string path = savestate_slot_path(slot, ".thumb");
    fuzz::require(!path.empty(), "a configured slot has a thumbnail path");
    const std::filesystem::path rel = std::filesystem::path(path).lexically_relative(fuzz::scratch_dir());
    fuzz::write_scratch(rel.string(), file.data(), file.size());

    const bool well_formed = file.size() == kFileBytes && std::memcmp(file.data(), "PSTH", 4) == 0 &&
                             le32(file.data() + 4) == 128 && le32(file.data() + 8) == 96;
    std::vector<uint32_t> pixels{0xDEADBEEFu};
    std::string err;
    const bool taken = savestate_read_thumb(slot, pixels, err);
    fuzz::require(taken == well_formed, "a thumbnail is taken exactly when it has the header and the size");
    if (!taken) {
        fuzz::require(err.rfind(path, 0) == 0, "a refusal names the file");
        fuzz::require(pixels.size() == 1 && pixels[0] == 0xDEADBEEFu, "a refusal hands back nothing");
        return 0;
    }
    fuzz::accepted();
    fuzz::require(pixels.size() == kPixels, "128 x 96 pixels");
    for (size_t i = 0; i < kPixels; ++i)
        fuzz::require(pixels[i] == le32(file.data() + kHeader + 4 * i), "the pixels are the file's words");

    psx_savestate_menu_set_state(1, slot);
    psx_savestate_menu_set_viewport(640, 480);
    psx_savestate_menu_note_slots_changed();
    const uint32_t *img = nullptr;
    int w = 0, h = 0;
    fuzz::require(psx_savestate_menu_overlay_image(&img, &w, &h) == 1 && img && w >= 320 && h >= 240,
                  "the menu draws the slot");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
