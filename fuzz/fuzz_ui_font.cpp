// The menu kit's font files through psx_ui_init, with the input as the sans face (and the symbols face,
// a copy of it) beside three small fonts of tests/ui/make_test_fonts.py (which keep each run cheap):
// every file passes the kit's own acceptance path (the shipped face by its digest, any other through
// ui_font_check), and a file it takes is drawn the way the menus draw, at sizes from small labels to
// past the glyph bitmap's 96 pixels: printable ASCII and Latin-1, the icons, a character beyond the
// BMP, and code points the input's last bytes name. The shipped face must be
// taken. Seeds: the fonts make_test_fonts.py makes (in corpus/), and the build's own faces (the smoke
// run adds their folder).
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
            fs::copy_file(fs::path(VM_FUZZ_TEST_FONT), d / name, fs::copy_options::overwrite_existing);
        return d;
    }();
    return dir;
}

void append_utf8(std::string &s, uint32_t cp)
{
    if (cp < 0x80) {
        s += char(cp);
    } else if (cp < 0x800) {
        s += char(0xC0 | (cp >> 6));
        s += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += char(0xE0 | (cp >> 12));
        s += char(0x80 | ((cp >> 6) & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    } else {
        s += char(0xF0 | (cp >> 18));
        s += char(0x80 | ((cp >> 12) & 0x3F));
        s += char(0x80 | ((cp >> 6) & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    }
}

// Every glyph the text's characters map to, drawn and measured by the kit.
void draw_all(const std::string &text, const uint8_t *data, size_t size)
{
    std::vector<uint32_t> px(size_t(200) * 160);
    PsxUiCanvas canvas;
    psx_ui_canvas(&canvas, px.data(), 200, 160);
    const uint32_t icons[] = {kUiIconDisc, kUiIconGame, kUiIconVideo, kUiIconPad,
                              kUiIconRewind, kUiIconCard, kUiIconKeys, kUiIconSave};
    const int size_pick = size ? data[0] : 0;
    for (const int px_size : {7, 24 + (size_pick & 63), 97, 250}) {
        const char *p = text.c_str();
        // One character at a time from the left edge, so each glyph lands on the canvas.
        for (const char *start = p; *p;) {
            psx_ui_next_cp(&p);
            const std::string one(start, size_t(p - start));
            start = p;
            const int pen = (size_pick & 64) ? -40 : 4;
            psx_ui_text(&canvas, kUiFontRegular, px_size, pen, 120, 0xFFFFFFFF, one.c_str(), 0.0f);
        }
        (void)psx_ui_text_w(kUiFontRegular, px_size, text.c_str(), 0.2f);
        (void)psx_ui_baseline_center(kUiFontRegular, px_size, 80);
        psx_ui_text_fitted(&canvas, kUiFontRegular, px_size, 0, 100, 0xFFFFFFFF, "Quick save", 60, 0.2f);
        for (uint32_t icon : icons)
            psx_ui_icon(&canvas, 150, 10, 40, 40, px_size, 0xFF7DF4FF, icon);
    }
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    (void)font_dir();
    fuzz::write_scratch("fonts/sans.ttf", data, size);
    fuzz::write_scratch("fonts/symbols.ttf", data, size);
    psx_ui_reset();
    const bool shipped = std::string(reinterpret_cast<const char *>(data), size) == shipped_sans();
    const int ready = psx_ui_init(font_dir().c_str());
    fuzz::require(!shipped || ready == 1, "the shipped face is read");
    if (ready) {
        fuzz::accepted();
        std::string text;
        for (uint32_t cp = 0x20; cp < 0x100; ++cp)
            if (cp < 0x7F || cp >= 0xA0)
                append_utf8(text, cp);
        append_utf8(text, 0x1F600);
        // Code points the input names in its last 24 bytes (three bytes each, below U+110000).
        for (size_t i = size >= 24 ? size - 24 : size; i + 3 <= size; i += 3) {
            const uint32_t cp = ((uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2]) % 0x110000;
            if (cp != 0)
                append_utf8(text, cp);
        }
        draw_all(text, data, size);
        fuzz::require(psx_ui_text_w(kUiFontMonoBold, 14, "Ag", 0.0f) > 0, "the build's faces measure");
    }
    psx_ui_reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
