// savestate_menu: state and picture of the save-state menu.
#include "ui/savestate_menu.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "input/host_keymap.h"
#include "snapshots/savestate.h"
#include "ui/psx_ui.h"

namespace {

// Keeps an open flag, a selected slot and one cached picture, and redraws that picture only when
// it is asked for while the menu is open and something has marked it stale. The setters just clear
// img.current; the next request for the overlay image sizes the buffer, reads the thumbnails again
// and runs one of two painters. draw_fonts scales its layout to the viewport, draw_legacy paints a
// fixed layout with plain rectangles and bitmap text. Both take their rows from first_visible and
// their thumbnails from s_thumbs, so read_thumbs has to run before either.
constexpr int kSlots = 12;
// draw_legacy repeats 128 and 96 as literals in its resampling, so a new thumbnail size has to be
// changed there as well.
constexpr int kThumbW = 128, kThumbH = 96;
constexpr int kLW = 640, kLH = 480;

// view_w and view_h stay 0 until a viewport is accepted, and open is stored as 0 or 1.
struct Menu {
    int open;
    int selected;
    int view_w, view_h;
    PsxUiImage img;
    uint32_t draws;
};

Menu m;
uint32_t s_thumbs[kSlots][kThumbW * kThumbH];
// Where this is 0, the slot's row in s_thumbs may still hold pixels from an earlier read, so test
// it before using them.
int s_have_thumb[kSlots];

// Rounds halves up for the positive sizes used here. Rounding is per call: at scale 1.25, S(14) +
// S(18) is 18 + 23 = 41 but S(32) is 40, so merging terms moves the layout by a pixel.
struct Scale {
    float s;
    int operator()(int n) const { return int(float(n) * s + 0.5f); }
};

void read_thumbs()
{
    std::vector<uint32_t> px;
    std::string err;
    for (int i = 0; i < kSlots; ++i) {
        // The size test guards the copy below, which writes px.size() words into a fixed row; a
        // thumbnail of another size counts as absent.
        s_have_thumb[i] = savestate_read_thumb(i, px, err) && px.size() == size_t(kThumbW * kThumbH);
        if (s_have_thumb[i])
            std::copy(px.begin(), px.end(), s_thumbs[i]);
    }
}

// "%Y-%m-%d  %H:%M" in local time when the slot file exists and is not empty, else "EMPTY SLOT".
void slot_date(int slot, char *out, size_t n)
{
    // Written first, so every early return leaves a finished text in out.
    std::snprintf(out, n, "EMPTY SLOT");
    const std::string path = savestate_slot_path(slot);
    std::error_code ec;
    // For a missing file file_size returns the largest value, not 0, and sets ec; that is why ec
    // is tested after the size.
    if (path.empty() || std::filesystem::file_size(path, ec) == 0 || ec)
        return;
    const auto ft = std::filesystem::last_write_time(path, ec);
    if (ec)
        return;
    // The file clock has its own epoch, so the time goes through to_sys before it can become a
    // time_t.
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(ft));
    std::tm tm{};
    if (localtime_r(&t, &tm))
        std::strftime(out, n, "%Y-%m-%d  %H:%M", &tm);
}

void menu_key_text(char *out, size_t n)
{
    char label[32] = "";
    const char *l = host_keymap_label(kHostKeySaveStateMenu, label, sizeof label);
    std::snprintf(out, n, "%s MENU", l && l[0] ? l : "F7");
}

// One-based number of the top row, from 1 to 10, which keeps the selection in the middle except at
// the ends: slot index 5 gives 5 and shows indices 4 to 6, index 0 gives 1, index 11 gives 10.
int first_visible() { return std::clamp(m.selected, 1, kSlots - 2); }

void draw_fonts(uint32_t *px, int W, int H)
{
    PsxUiCanvas cv{};
    PsxUiCanvas *c = &cv;
    psx_ui_canvas(c, px, W, H);
    const Scale S{psx_ui_scale_for(W, H)};
    const int mg = S(24);
    psx_ui_clear(c, 0xE80F131C);
    psx_ui_card(c, mg, S(18), S(40), S(40), S(10), 0xFF262A34, 0x663B494B, 1);
    psx_ui_icon(c, mg, S(18), S(40), S(40), S(22), 0xFF7DF4FF, kUiIconSave);
    // mg is passed as the text size too, so changing the margin also changes the title.
    psx_ui_text(c, kUiFontSemiBold, mg, mg + S(14) + S(40), psx_ui_baseline_center(kUiFontSemiBold, mg, S(18) + S(40) / 2),
                0xFFDFE2EF, "SAVE STATES", 0.2f);
    char key[48];
    menu_key_text(key, sizeof key);
    psx_ui_chip(c, W - mg - psx_ui_chip_w(key, S(11)), S(26), S(26), 0xFF1C1F29, 0x663B494B, key, S(11), 0xFF7DF4FF);
    const int first = first_visible();
    char buf[64];
    std::snprintf(buf, sizeof buf, "SLOTS %02d-%02d OF %02d", first, first + 2, kSlots);
    psx_ui_text(c, kUiFontMonoBold, S(11), mg, S(18) + S(52), 0xFF849495, buf, 2.0f);

    const int y1 = S(84) + S(16);
    // Shares the height between header and footer among three rows with two gaps. At scale 1 and H
    // = 480, y1 is 100 and a row gets (480 - 32 - 64 - 10 - 100) / 3 = 91. When the S(70) floor
    // wins, the rows can reach under the footer, which is painted after them.
    const int ch = std::max(S(70), (H - 2 * S(16) - S(64) - S(10) - y1) / 3);
    const int fh = ch - S(16), fw = fh * 4 / 3;
    const int tx = mg + S(14) + fw + S(18);
    for (int k = 0; k < 3; ++k) {
        const int slot = first - 1 + k;
        const int y = y1 + k * (ch + S(16));
        const bool sel = slot == m.selected;
        if (sel) {
            psx_ui_card(c, mg, y, W - 2 * mg, ch, S(12), 0x2600F0FF, 0xFF00F0FF, S(2));
            psx_ui_ring(c, mg, y, W - 2 * mg, ch, S(12), 0x6600F0FF, S(6));
        } else {
            psx_ui_card(c, mg, y, W - 2 * mg, ch, S(12), 0xF2181B25, 0x663B494B, 1);
        }
        const int fx = mg + S(14), fy = y + S(8);
        psx_ui_card(c, fx, fy, fw, fh, S(8), 0xFF262A34, 0x663B494B, 1);
        // Picture and date are looked up separately, so a slot file whose thumbnail cannot be read
        // shows NEW beside its date.
        if (s_have_thumb[slot]) {
            psx_ui_blit(c, fx + 2, fy + 2, fw - 4, fh - 4, s_thumbs[slot], kThumbW, kThumbH);
        } else {
            const int nw = psx_ui_text_w(kUiFontMonoBold, S(11), "NEW", 1.0f);
            psx_ui_text(c, kUiFontMonoBold, S(11), fx + (fw - nw) / 2,
                        psx_ui_baseline_center(kUiFontMonoBold, S(11), fy + fh / 2), 0xFF5B6869, "NEW", 1.0f);
        }
        std::snprintf(buf, sizeof buf, "SLOT %02d", slot + 1);
        const int lf = sel ? kUiFontSemiBold : kUiFontRegular;
        psx_ui_text(c, lf, S(15), tx, psx_ui_baseline_center(lf, S(15), y + ch / 2 - S(12)), sel ? 0xFFFFFFFF : 0xFFDFE2EF,
                    buf, 0.2f);
        slot_date(slot, buf, sizeof buf);
        psx_ui_text(c, kUiFontMono, S(11), tx, psx_ui_baseline_center(kUiFontMono, S(11), y + S(14) + ch / 2),
                    s_have_thumb[slot] ? 0xFF849495 : 0xFF5B6869, buf, 1.0f);
        if (sel)
            psx_ui_chip(c, W - mg - psx_ui_chip_w("SELECTED", S(10)) - S(14), y + ch / 2 - S(13), S(26), 0x3300F0FF,
                        0xFF00F0FF, "SELECTED", S(10), 0xFF7DF4FF);
    }
    psx_ui_rect(c, 0, H - S(64), W, S(64), 0xCC0A0E17);
    int x = mg;
    const int cy = H - S(64) + (S(64) - S(26)) / 2;
    for (const char *t : {"ENTER/X  LOAD", "S/SQUARE  SAVE", "ESC/B  CLOSE"}) {
        psx_ui_chip(c, x, cy, S(26), 0xFF1C1F29, 0x663B494B, t, S(11), 0xFF849495);
        x += psx_ui_chip_w(t, S(11)) + S(10);
    }
}

// ---- Without fonts: 640 x 480, everything stored ----

void fill(uint32_t *px, int x, int y, int w, int h, uint32_t colour)
{
    // Clips to the 640 x 480 image, so a rectangle may hang over an edge or be empty.
    for (int j = std::max(y, 0); j < std::min(y + h, kLH); ++j)
        for (int i = std::max(x, 0); i < std::min(x + w, kLW); ++i)
            px[j * kLW + i] = colour;
}

void stroke_rect(uint32_t *px, int x, int y, int w, int h, uint32_t colour)
{
    fill(px, x, y, w, 1, colour);
    fill(px, x, y + h - 1, w, 1, colour);
    fill(px, x, y, 1, h, colour);
    fill(px, x + w - 1, y, 1, h, colour);
}

void text(uint32_t *px, int x, int y, const char *t, uint32_t colour, int scale = 1)
{
    PsxUiCanvas c{};
    psx_ui_canvas(&c, px, kLW, kLH);
    psx_ui_bitmap_text(&c, x, y, t, colour, scale);
}

// Face-button sprites centred on row 425.
void draw_psx_button(uint32_t *px, int x, char glyph)
{
    const int cy = 425;
    switch (glyph) {
    case 'd':
        fill(px, x + 6, cy - 8, 5, 17, 0xFFD7DCE6);
        fill(px, x, cy - 2, 17, 5, 0xFFD7DCE6);
        break;
    case 'x':
        for (int i = 0; i < 15; ++i) {
            fill(px, x + 1 + i, cy - 7 + i, 2, 2, 0xFF5FA8FF);
            fill(px, x + 15 - i, cy - 7 + i, 2, 2, 0xFF5FA8FF);
        }
        break;
    case 's':
        stroke_rect(px, x + 1, cy - 7, 15, 15, 0xFFFF7EB6);
        stroke_rect(px, x + 2, cy - 6, 13, 13, 0xFFFF7EB6);
        break;
    default:
        // Disc of radius 8 tested by squared distance: 36 to 64 is the coloured ring, less is the
        // dark middle. The offset (6, 0) gives 36 and is ring, (5, 3) gives 34 and is middle.
        for (int j = -8; j <= 8; ++j)
            for (int i = -8; i <= 8; ++i) {
                const int d = i * i + j * j;
                if (d <= 64)
                    fill(px, x + 8 + i, cy + j, 1, 1, d >= 36 ? 0xFFFF6B6B : 0xFF171B25);
            }
        break;
    }
}

void draw_legacy(uint32_t *px)
{
    fill(px, 0, 0, kLW, kLH, 0xFF0F1118);
    fill(px, 0, 0, kLW, 46, 0xFF171B25);
    text(px, 24, 14, "SAVE STATES", 0xFFFFD24D, 2);
    char key[48];
    menu_key_text(key, sizeof key);
    text(px, 432, 18, key, 0xFFB8BDC8);
    const int first = first_visible();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d-%02d / %02d", first, first + 2, kSlots);
    text(px, 24, 42, buf, 0xFF7F8796);
    for (int k = 0; k < 3; ++k) {
        const int slot = first - 1 + k;
        // Rows are 108 high with 6 between them; the last covers 286 to 393 and stays above the
        // footer at 410.
        const int y = 58 + 114 * k;
        const bool sel = slot == m.selected;
        fill(px, 28, y, 584, 108, sel ? 0xFF2B2830 : 0xFF191D27);
        stroke_rect(px, 28, y, 584, 108, sel ? 0xFFFFD24D : 0xFF303746);
        std::snprintf(buf, sizeof buf, "SLOT %02d", slot + 1);
        text(px, 46, y + 18, buf, sel ? 0xFFFFD24D : 0xFFE2E5EB);
        if (s_have_thumb[slot]) {
            // Nearest-pixel enlargement: row 101 reads source row 95 and column 135 reads column
            // 127, the last ones. These writes bypass the clipping in fill, so the frame must stay
            // inside the image.
            for (int r = 0; r < 102; ++r)
                for (int cc = 0; cc < 136; ++cc)
                    px[(y + 3 + r) * kLW + 146 + cc] = s_thumbs[slot][(r * 96 / 102) * kThumbW + cc * 128 / 136] | 0xFF000000u;
        } else {
            fill(px, 146, y + 3, 136, 102, 0xFF242A35);
            stroke_rect(px, 146, y + 3, 136, 102, 0xFF3A4352);
            text(px, 197, y + 46, "NEW", 0xFF707887);
        }
        slot_date(slot, buf, sizeof buf);
        text(px, 306, y + 42, buf, sel ? 0xFFFFFFFF : 0xFFB2B8C2);
        if (sel)
            text(px, 524, y + 82, "SELECT", 0xFFFFD24D);
    }
    fill(px, 0, 410, kLW, 70, 0xFF171B25);
    draw_psx_button(px, 32, 'd');
    text(px, 56, 428, "SLOT", 0xFFE2E5EB);
    draw_psx_button(px, 132, 'x');
    text(px, 156, 428, "LOAD", 0xFFE2E5EB);
    draw_psx_button(px, 230, 's');
    text(px, 254, 428, "SAVE", 0xFFE2E5EB);
    draw_psx_button(px, 328, 'o');
    text(px, 352, 428, "BACK", 0xFFE2E5EB);
    text(px, 32, 454, "KEYS: ARROWS SLOT  ENTER/L LOAD  SHIFT+ENTER/S SAVE  ESC BACK", 0xFFB8BDC8);
}

} // namespace

void psx_savestate_menu_set_state(int open, int slot)
{
    const int s = std::clamp(slot, 0, kSlots - 1);
    // Compared after clamping, so an out-of-range slot that lands on the current one causes no
    // redraw.
    if ((open != 0) != (m.open != 0) || s != m.selected)
        m.img.current = false;
    m.open = open != 0;
    m.selected = s;
}

int psx_savestate_menu_is_open() { return m.open; }
int psx_savestate_menu_slot() { return m.selected; }
void psx_savestate_menu_note_slots_changed() { m.img.current = false; }
// Follows the open flag, not staleness, so it stays 1 while an unchanged picture is shown.
int psx_savestate_menu_needs_present() { return m.open; }

void psx_savestate_menu_set_viewport(int w, int h)
{
    if (w < 320 || h < 240 || (w == m.view_w && h == m.view_h))
        return;
    m.view_w = w;
    m.view_h = h;
    m.img.current = false;
}

int psx_savestate_menu_overlay_image(const uint32_t **pixels, int *w, int *h)
{
    // Clears the outputs first, so both failure returns leave null and zeros.
    psx_ui_image_out(nullptr, 0, 0, pixels, w, h);
    if (!m.open)
        return 0;
    const bool fonts = psx_ui_ready() != 0;
    // The viewport counts only with fonts, because draw_legacy writes 640 x 480 pixels whatever
    // the buffer's size.
    const int ww = fonts && m.view_w ? m.view_w : kLW, wh = fonts && m.view_h ? m.view_h : kLH;
    if (!psx_ui_image_ensure(&m.img, ww, wh))
        return 0;
    if (!m.img.current) {
        read_thumbs();
        if (fonts)
            draw_fonts(m.img.px, m.img.w, m.img.h);
        else
            draw_legacy(m.img.px);
        m.img.current = true;
        ++m.draws;
    }
    psx_ui_image_out(m.img.px, m.img.w, m.img.h, pixels, w, h);
    return 1;
}

uint32_t psx_savestate_menu_draw_count() { return m.draws; }

void savestate_menu_reset()
{
    // Has to come before the assignment, which would overwrite the record of the buffer.
    psx_ui_image_free(&m.img);
    m = Menu{};
}
