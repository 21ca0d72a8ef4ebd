// The menu kit's font files through psx_ui_init, with the input as the sans face (and the symbols face,
// a copy of it) beside the build's other three: the kit takes only the face the build ships, so it is
// ready exactly when the input is that file's bytes, and then draws text and an icon; any other bytes
// are refused without a crash. Seeds: the build's own faces (the smoke run adds their folder).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ui/psx_ui.h"

namespace {

namespace fs = std::filesystem;

const std::string &shipped_sans()
{
    static const std::string bytes = fuzz::read_back(fs::path(VM_FUZZ_MENU_FONTS) / "sans.ttf");
    return bytes;
}

const fs::path &font_dir()
{
    static const fs::path dir = [] {
        const fs::path d = fuzz::scratch_dir() / "fonts";
        fs::create_directories(d);
        for (const char *name : {"sans-bold.ttf", "mono.ttf", "mono-bold.ttf"})
            fs::copy_file(fs::path(VM_FUZZ_MENU_FONTS) / name, d / name, fs::copy_options::overwrite_existing);
        return d;
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)font_dir();
    fuzz::write_scratch("fonts/sans.ttf", data, size);
    fuzz::write_scratch("fonts/symbols.ttf", data, size);
    psx_ui_reset();
    const bool shipped = std::string(reinterpret_cast<const char *>(data), size) == shipped_sans();
    fuzz::require(psx_ui_init(font_dir().c_str()) == (shipped ? 1 : 0), "only the shipped face is read");
    if (shipped) {
        std::vector<uint32_t> px(64 * 32);
        PsxUiCanvas canvas;
        psx_ui_canvas(&canvas, px.data(), 64, 32);
        psx_ui_text(&canvas, kUiFontRegular, 14, 2, 20, 0xFFFFFFFF, "Ag\xC3\xA9", 0.0f);
        psx_ui_icon(&canvas, 40, 4, 20, 20, 14, 0xFFFFFFFF, kUiIconSave);
        fuzz::require(psx_ui_text_w(kUiFontRegular, 14, "Ag", 0.0f) > 0, "text has a width");
    }
    psx_ui_reset();
    return 0;
}
