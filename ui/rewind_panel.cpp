// rewind_panel: the rewind browser's picture: a strip of thumbnails with the selected one raised.
#include "ui/rewind_panel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <SDL.h>

#include <cctype>
#include <string>

#include "input/host_keymap.h"
#include "input/input_config.h"
#include "input/keybinds.h"
#include "snapshots/rewind.h"
#include "ui/psx_ui.h"

namespace {

// Size of the picture drawn without fonts, and the fallback size when no viewport was given. fill
// and draw_legacy step rows by kLW and stop at kLH, so they may only be handed a buffer of exactly
// this size.
constexpr int kLW = 640, kLH = 176;
// psx_rewind_thumb has to deliver rows of this width and height, since both drawing paths index
// its pixels with them.
constexpr int kThumbW = 128, kThumbH = 96;

// The kept picture and what it was drawn from. It is reused only while img.current is set and both
// serial and fonts still match.
struct Panel {
    int view_w, view_h;
    PsxUiImage img;   // current: it holds a picture of serial
    uint32_t serial;  // the rewind picture serial it shows
    bool fonts;       // drawn with fonts
    uint32_t draws;
};

Panel p;

// Writes the rewind hotkey's label followed by MENU, with F8 standing in when the lookup gives
// null or an empty label. Text longer than n is cut by snprintf.
void menu_key(char *out, size_t n)
{
    char label[32] = "";
    const char *l = host_keymap_label(kHostKeyRewind, label, sizeof label);
    std::snprintf(out, n, "%s MENU", l && l[0] ? l : "F8");
}

// The key-binds inputs the browser follows besides its own keys.
constexpr int kBindLeft = 2, kBindRight = 3, kBindCross = 4, kBindCircle = 5;

// A key's name in capitals ("" for none); mouse buttons by their keybinds.ini names.
std::string key_caps(uint32_t key)
{
    // SDL scancodes end below 512, so larger key values skip SDL and take their name from
    // psx_keybinds_key_name, as do scancodes for which SDL has no name.
    const char *name = key && key < 512 ? SDL_GetScancodeName(SDL_Scancode(key)) : nullptr;
    if (key && (!name || !name[0]))
        name = psx_keybinds_key_name(key);
    std::string out = name ? name : "";
    for (char &c : out)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// "A/B": the player's key for a pad input, then the browser's own key when it is another.
std::string keys_text(int input, const char *own)
{
    const std::string bound = key_caps(psx_keybinds_get_button(1, input));
    // own must be passed in capitals to match key_caps. With Cross on the X key the result is
    // "X/RETURN"; with Cross on Return, or unbound, it is just "RETURN".
    if (bound.empty() || bound == own)
        return own;
    return bound + "/" + own;
}

// The three hints. A keyboard player is shown the keys: those bound to the pad's Left and Right,
// Cross and Circle, and the browser's own (the arrows, Return, Escape); a gamepad player the pad's
// buttons.
struct Hints {
    std::string seek, load, close;
};

Hints hints()
{
    const PlayerInput &p1 = input_players()[0];
    if (p1.source == kSourceGamepad && p1.gamepad)
        return Hints{"DPAD", "X", "O"};
    const std::string left = key_caps(psx_keybinds_get_button(1, kBindLeft));
    const std::string right = key_caps(psx_keybinds_get_button(1, kBindRight));
    std::string seek = "LEFT/RIGHT";
    // The bound pair is put in front only when both directions have a key and they are not simply
    // the arrows: A and D give "A/D, LEFT/RIGHT".
    if (!left.empty() && !right.empty() && (left != "LEFT" || right != "RIGHT"))
        seek = left + "/" + right + ", " + seek;
    return Hints{seek, keys_text(kBindCross, "RETURN"), keys_text(kBindCircle, "ESCAPE")};
}

// Draws the scaled picture with the font kit. The layout is designed in units of a 640 x 176 panel
// and S turns them into pixels: H = 352 gives s = 2 and a content width of 1280, which at W = 1920
// starts at L = 320.
void draw_fonts(uint32_t *px, int W, int H)
{
    PsxUiCanvas cv{};
    PsxUiCanvas *c = &cv;
    psx_ui_canvas(c, px, W, H);
    const float s = std::max(0.75f, float(H) / 176.0f);
    auto S = [s](int n) { return int(std::lround(float(n) * s)); };
    const int content = S(640);
    const int L = std::max(0, (W - content) / 2);
    // The buffer still holds the previous picture and the shapes that follow blend, so without
    // this clear the translucent card would build up over old pixels.
    psx_ui_clear(c, 0);
    psx_ui_card(c, 0, 0, W, H, S(16), 0xE80F131C, 0x9A3B494B, 1);
    psx_ui_card(c, L + S(12), S(10), S(30), S(30), S(8), 0xFF262A34, 0x663B494B, 1);
    psx_ui_icon(c, L + S(12), S(10), S(30), S(30), S(18), 0xFF7DF4FF, kUiIconRewind);
    psx_ui_text(c, kUiFontSemiBold, S(18), L + S(12) + S(30) + S(10),
                psx_ui_baseline_center(kUiFontSemiBold, S(18), S(10) + S(15)), 0xFFDFE2EF, "REWIND", 0.2f);
    const int count = psx_rewind_snap_count(), sel = psx_rewind_selected();
    char buf[64];
    if (count > 0) {
        std::snprintf(buf, sizeof buf, "%d / %d", sel + 1, count);
        psx_ui_chip(c, L + S(132), S(12), S(26), 0xFF1C1F29, 0x663B494B, buf, S(11), 0xFF7DF4FF);
        // Must be worked out before buf is reused, because the second chip's position depends on
        // the width of the first chip's text.
        const int x2 = L + S(132) + psx_ui_chip_w(buf, S(11)) + S(12);
        std::snprintf(buf, sizeof buf, "F%u", psx_rewind_thumb_tick(sel));
        psx_ui_chip(c, x2, S(12), S(26), 0xFF1C1F29, 0x663B494B, buf, S(11), 0xFF849495);
    } else {
        psx_ui_text(c, kUiFontMonoBold, S(11), L + S(132), psx_ui_baseline_center(kUiFontMonoBold, S(11), S(12) + S(13)),
                    0xFF5B6869, "NO SNAPSHOTS YET", 1.0f);
    }
    menu_key(buf, sizeof buf);
    psx_ui_chip(c, L + content - S(12) - psx_ui_chip_w(buf, S(11)), S(12), S(26), 0xFF1C1F29, 0x663B494B, buf, S(11),
                0xFF849495);
    // Thumbnail strip: the selected item centred and raised, later items shifted by its extra width.
    const int iw = S(96), ih = S(72), sw = S(120), sh = S(90), pitch = S(96) + S(10);
    // At scale 1 the selected item starts at 260 and ends at 380. The next one lands on 260 + 106
    // + 24 = 390 and the previous one ends at 250, so the gap is 10 on both sides.
    const int sx = L + (content - sw) / 2;
    for (int i = 0; i < count; ++i) {
        const bool selected = i == sel;
        int x = sx + (i - sel) * pitch;
        if (i > sel)
            x += sw - iw;
        const int w = selected ? sw : iw, h = selected ? sh : ih;
        const int y = S(44) + (selected ? -S(8) : 0);
        // An item that would cross the content edge, its 2 pixel border included, is left out
        // whole rather than clipped. At scale 1 that leaves at most two neighbours on each side.
        if (x - 2 < L || x + w + 2 > L + content)
            continue;
        psx_ui_card(c, x - 2, y - 2, w + 4, h + 4, S(8), 0xF2181B25, selected ? 0xFF00F0FF : 0x663B494B,
                    selected ? 2 : 1);
        psx_ui_blit(c, x, y, w, h, psx_rewind_thumb(i), kThumbW, kThumbH);
        // The ring comes after the blit, which stores opaque pixels and would cover it: 5 pixels
        // inside a box that starts 2 pixels outside puts it over the thumbnail.
        if (selected)
            psx_ui_ring(c, x - 2, y - 2, w + 4, h + 4, S(8), 0x8800F0FF, 5);
    }
    const Hints h = hints();
    int hx = L + S(12);
    // Each chip starts where the last one ended plus a gap, so the width must be measured with the
    // same text and size as the drawing.
    for (const std::string &t : {h.seek + "  SEEK", h.load + "  LOAD", h.close + "  CLOSE"}) {
        psx_ui_chip(c, hx, H - S(30), S(22), 0xFF1C1F29, 0x663B494B, t.c_str(), S(10), 0xFF849495);
        hx += psx_ui_chip_w(t.c_str(), S(10)) + S(8);
    }
}

void fill(uint32_t *px, int x, int y, int w, int h, uint32_t colour)
{
    // Clipping to the fixed picture lets callers pass boxes that stick out, such as a frame
    // starting at x = -1. The colour is stored with its alpha, not blended.
    for (int j = std::max(y, 0); j < std::min(y + h, kLH); ++j)
        for (int i = std::max(x, 0); i < std::min(x + w, kLW); ++i)
            px[j * kLW + i] = colour;
}

void text(uint32_t *px, int x, int y, const char *t, uint32_t colour)
{
    PsxUiCanvas c{};
    psx_ui_canvas(&c, px, kLW, kLH);
    psx_ui_bitmap_text(&c, x, y, t, colour, 1);
}

// Button glyphs for the hints, centred on row 163.
void button(uint32_t *px, int x, char glyph)
{
    const int cy = 163;
    if (glyph == 'd') {
        fill(px, x + 6, cy - 8, 5, 17, 0xFFD7DCE6);
        fill(px, x, cy - 2, 17, 5, 0xFFD7DCE6);
    } else if (glyph == 'x') {
        for (int i = 0; i < 15; ++i) {
            fill(px, x + 1 + i, cy - 7 + i, 2, 2, 0xFF5FA8FF);
            fill(px, x + 15 - i, cy - 7 + i, 2, 2, 0xFF5FA8FF);
        }
    } else {
        for (int j = -8; j <= 8; ++j)
            for (int i = -8; i <= 8; ++i) {
                // Squared distances from 36 to 64 keep the pixels between radius 6 and 8, which
                // forms the circle. Any glyph other than 'd' and 'x' ends up here.
                const int d = i * i + j * j;
                if (d <= 64 && d >= 36)
                    fill(px, x + 8 + i, cy + j, 1, 1, 0xFFFF6B6B);
            }
    }
}

// The fixed-size picture for when no fonts are loaded. Its first fill overwrites every pixel, so
// nothing of an earlier picture remains.
void draw_legacy(uint32_t *px)
{
    fill(px, 0, 0, kLW, kLH, 0xE0101218);
    text(px, 12, 8, "REWIND", 0xFFFFD24D);
    const int count = psx_rewind_snap_count(), sel = psx_rewind_selected();
    char buf[64];
    if (count > 0) {
        std::snprintf(buf, sizeof buf, "%d / %d   F%u", sel + 1, count, psx_rewind_thumb_tick(sel));
        text(px, 120, 8, buf, 0xFFE8E8E8);
    } else {
        text(px, 120, 8, "NO SNAPSHOTS YET", 0xFF888888);
    }
    for (int i = 0; i < count; ++i) {
        const bool selected = i == sel;
        // Same arrangement as the scaled strip: 260 = (640 - 120) / 2, 106 is the 96 pixel width
        // plus a gap of 10, and 24 is the extra width of the selected item.
        int x = 260 + (i - sel) * 106;
        if (i > sel)
            x += 24;
        const int w = selected ? 120 : 96, h = selected ? 90 : 72, y = selected ? 20 : 28;
        // The copy loop below writes without clipping, so this test is what keeps it inside the
        // row.
        if (x < 0 || x + w > kLW)
            continue;
        const uint32_t frame = selected ? 0xFFFFD24D : 0xFF3A3A3A;
        fill(px, x - 1, y - 1, w + 2, h + 2, frame);
        const uint32_t *t = psx_rewind_thumb(i);
        // Nearest-neighbour scaling, multiplying before dividing. For the selected item the last
        // row reads 89 * 96 / 90 = 94 and the last column 119 * 128 / 120 = 126, both within the
        // thumbnail. The OR makes every pixel opaque.
        for (int r = 0; r < h; ++r)
            for (int cc = 0; cc < w; ++cc)
                px[(y + r) * kLW + x + cc] = t[(r * kThumbH / h) * kThumbW + cc * kThumbW / w] | 0xFF000000u;
    }
    const PlayerInput &p1 = input_players()[0];
    if (p1.source == kSourceGamepad && p1.gamepad) {
        button(px, 12, 'd');
        text(px, 36, 159, "SEEK", 0xFFE2E5EB);
        button(px, 116, 'x');
        text(px, 140, 159, "LOAD", 0xFFE2E5EB);
        button(px, 216, 'o');
        text(px, 240, 159, "CLOSE", 0xFFE2E5EB);
    } else {
        const Hints h = hints();
        const std::string line = h.seek + " SEEK  " + h.load + " LOAD  " + h.close + " CLOSE";
        text(px, 12, 159, line.c_str(), 0xFFE2E5EB);
    }
    menu_key(buf, sizeof buf);
    text(px, 512, 159, buf, 0xFFAAAAAA);
}

} // namespace

// Sizes below 320 x 64 are ignored and the earlier viewport stays. An accepted change only marks
// the picture stale; the buffer is resized and redrawn by the next psx_rewind_overlay_image that
// finds the panel showing.
void psx_rewind_set_viewport(int w, int h)
{
    if (w < 320 || h < 64 || (w == p.view_w && h == p.view_h))
        return;
    p.view_w = w;
    p.view_h = h;
    p.img.current = false;
}

// Returns 1 with the picture, or 0 with null and zero outputs while the panel is slid away or
// memory is short. The pixels stay owned by the panel, so a caller must not keep the pointer
// across a size change or a reset.
int psx_rewind_overlay_image(const uint32_t **pixels, int *w, int *h)
{
    psx_ui_image_out(nullptr, 0, 0, pixels, w, h);
    if (psx_rewind_slide() <= 0.01f)
        return 0;
    const bool fonts = psx_ui_ready() != 0;
    // The viewport counts only with fonts, because draw_legacy can fill nothing but a kLW x kLH
    // buffer.
    const int ww = fonts && p.view_w ? p.view_w : kLW, wh = fonts && p.view_h ? p.view_h : kLH;
    if (!psx_ui_image_ensure(&p.img, ww, wh))
        return 0;
    if (!p.img.current || p.serial != psx_rewind_picture_serial() || p.fonts != fonts) {
        if (fonts)
            draw_fonts(p.img.px, p.img.w, p.img.h);
        else
            draw_legacy(p.img.px);
        p.img.current = true;
        p.fonts = fonts;
        p.serial = psx_rewind_picture_serial();
        ++p.draws;
    }
    psx_ui_image_out(p.img.px, p.img.w, p.img.h, pixels, w, h);
    return 1;
}

// Counts actual redraws; calls answered from the kept picture do not raise it.
uint32_t psx_rewind_panel_draw_count() { return p.draws; }

void rewind_panel_reset()
{
    // The pixels are freed first, since the assignment below overwrites the only pointer to them.
    // The viewport is forgotten too, so pictures fall back to 640 x 176 until it is set again.
    psx_ui_image_free(&p.img);
    p = Panel{};
}
