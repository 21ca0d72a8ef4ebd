// shortcut_menu_draw: the shortcut menu's picture. With the kit's fonts, a scalable two-column panel
// (navigation left, the page's rows right) at the presenter's size; without them a fixed 640 x 480
// panel in the 8x8 bitmap font, stored without blending.
#include "ui/shortcut_menu_draw.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host_paths.h"
#include "textures/texture_image.h"
#include "ui/host_ui.h"
#include "ui/psx_ui.h"
#include "ui/shortcut_menu_model.h"

namespace {

// Palette.
constexpr uint32_t kBackdrop = 0xE80F131C;
constexpr uint32_t kNavFill = 0xFF141822;
// Stored as 0xAARRGGBB with straight alpha: 0xFF hides what lies beneath, while 0x66 (102 of 255)
// covers it by about 40 %.
constexpr uint32_t kChipFill = 0xFF1C1F29;
constexpr uint32_t kBoxFill = 0xFF262A34;
constexpr uint32_t kOutline = 0x663B494B;
constexpr uint32_t kBoxOutline = 0x667DF4FF;
constexpr uint32_t kCardFill = 0xF2181B25;
constexpr uint32_t kHighFill = 0x2600F0FF;
constexpr uint32_t kHigh = 0xFF00F0FF;
constexpr uint32_t kActiveIconBox = 0x4000F0FF;
constexpr uint32_t kSeparator = 0x9A3B494B;
constexpr uint32_t kVeil = 0x66000000;
constexpr uint32_t kAccent = 0xFF7DF4FF;
constexpr uint32_t kAccentPad = 0xFFD0BCFF;
constexpr uint32_t kText = 0xFFDFE2EF;
constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kSecondary = 0xFF849495;
constexpr uint32_t kDim = 0xFF5B6869;
constexpr uint32_t kPositive = 0xFF6FFBBE;

// A null rgba means that there is no cover, and w and h count only when it is set. The block comes
// from std::malloc in load_cover_file.
struct Cover {
    uint8_t *rgba; // R, G, B, A bytes, kept for the life of the process
    int w, h;
};

// The largest cover picture decoded: 16,777,216 pixels (8192 x 2048, 4096 x 4096).
constexpr uint64_t kCoverMaxRgbaBytes = 64ull << 20;

// While this is false, another psx_shortcut_menu_init call tries the fonts again; once true,
// further calls return at once.
bool s_fonts;  // the kit's faces loaded for the menu
Cover s_cover; // optional cover art

// Turns a design length into output pixels, rounded to nearest. Each part is rounded by itself, so
// sums can differ from a scaled sum: at 1.1, S(72) + S(14) is 79 + 15 = 94, but S(86) is 95. Use
// the same parts wherever two edges must meet.
struct Scale {
    float s;
    int operator()(int n) const { return int(float(n) * s + 0.5f); }
};

// Matches whole strings with case, so "On" does not count. v must not be null; both row drawers
// skip null and empty values before calling.
bool positive_value(const char *v)
{
    for (const char *p : {"ON", "ANALOG", "BORDERLESS", "EXCLUSIVE", "KEYBOARD"}) {
        if (std::strcmp(v, p) == 0)
            return true;
    }
    return false;
}

void card(PsxUiCanvas *c, int x, int y, int w, int h, int r, uint32_t fill, uint32_t border, bool outline)
{
    psx_ui_card(c, x, y, w, h, r, fill, border, outline ? 1 : 0);
}

int centred(int font, int size, int y) { return psx_ui_baseline_center(font, size, y); }

// The cover picture fills the box "cover" style, clipped to its rounded corners.
void draw_cover(PsxUiCanvas *c, int bx, int by, int bw, int bh, int radius)
{
    // The larger of the two ratios fills the box both ways, and the overflow is cropped evenly. A
    // 600 x 600 cover in a 46 x 52 box gives k = 52/600, so about 531 source columns show and ox
    // is about 34.6, with oy 0.
    const float k = std::max(float(bw) / float(s_cover.w), float(bh) / float(s_cover.h));
    const float ox = (float(s_cover.w) - float(bw) / k) * 0.5f, oy = (float(s_cover.h) - float(bh) / k) * 0.5f;
    PsxUiCanvas mask{};
    for (int j = 0; j < bh; ++j) {
        for (int i = 0; i < bw; ++i) {
            const int px = bx + i, py = by + j;
            // Pixels are written straight into c->px below, so the clipping to the canvas has to
            // happen here.
            if (px < 0 || py < 0 || px >= c->w || py >= c->h)
                continue;
            // Coverage of the rounded box at this pixel, through the kit's own fill on a 1-pixel canvas.
            uint32_t probe = 0;
            psx_ui_canvas(&mask, &probe, 1, 1);
            // Shifting the box by (-i, -j) puts its pixel (i, j) on the probe's only pixel; the
            // alpha left there is the coverage, partial along the rounded corners.
            psx_ui_round_rect(&mask, -i, -j, bw, bh, radius, 0xFF000000);
            const uint32_t cov = probe >> 24;
            if (!cov)
                continue;
            // Nearest source pixel, sampled at the centre of the target pixel. In the 600 x 600
            // example i = 0 gives 5.77 + 34.6, column 40. The clamp keeps float rounding from
            // reading past the picture's edge.
            const int sx = std::clamp(int((float(i) + 0.5f) / k + ox), 0, s_cover.w - 1);
            const int sy = std::clamp(int((float(j) + 0.5f) / k + oy), 0, s_cover.h - 1);
            const uint8_t *p = s_cover.rgba + (size_t(sy) * size_t(s_cover.w) + size_t(sx)) * 4;
            // The picture's own alpha is scaled by the corner coverage: 128 and 128 give 64.
            const uint32_t a = (uint32_t(p[3]) * cov) / 255;
            if (a)
                c->px[size_t(py) * size_t(c->w) + size_t(px)] =
                    psx_ui_blend(c->px[size_t(py) * size_t(c->w) + size_t(px)],
                                 (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2], a);
        }
    }
}

// Lays the model's rows out below the page header, in the column that starts at cx and is cw wide;
// m is the scaled outer margin. The same offsets as in draw_fonts are used, so a changed header
// height must be changed in both.
void draw_rows(PsxUiCanvas *c, const Scale &S, int m, int cx, int cw, int H)
{
    const int count = psx_shortcut_menu_count();
    const int y0 = m + S(72) + S(14);
    // Height left between the header and a strip of S(28) kept for the hint. At scale 1 with H =
    // 720 this is 720 - 48 - 72 - 14 - 28 = 558.
    const int avail = H - 2 * m - S(72) - S(14) - S(28);
    const int n = std::max(count, 1);
    int rh = std::max(S(52), S(36)), gap = S(8);
    // Roomy rows are tried first, then the gap is halved and the height shared out. With 558
    // pixels, 9 rows need 532 and stay at 52 with gaps of 8; 12 rows would need 712, so they
    // become (558 - 44) / 12 = 42 high with gaps of 4.
    if (n * (rh + S(8)) - S(8) > avail) {
        gap = S(4);
        rh = std::max(S(30), (avail - (n - 1) * S(4)) / n);
    }
    const int sel = psx_shortcut_menu_selected();
    for (int i = 0; i < count; ++i) {
        const int yi = y0 + i * (rh + gap);
        // The height has a floor of S(30), so many rows can outgrow the space; drawing ends before
        // a row would run into the hint strip.
        if (yi + rh > H - m - S(28))
            break;
        const ShortcutMenuRow *r = psx_shortcut_menu_row(i);
        // The selection can rest on an unselectable row when the page has no other kind, and such
        // a row is not highlighted.
        const bool high = i == sel && r->selectable;
        card(c, cx, yi, cw, rh, S(10), high ? kHighFill : kCardFill, high ? kHigh : kOutline, true);
        const int lf = high ? kUiFontSemiBold : kUiFontRegular;
        const uint32_t lc = high ? kWhite : (!r->selectable ? kDim : kText);
        const int mid = yi + rh / 2;
        psx_ui_text_fitted(c, lf, S(13), cx + S(16), centred(lf, S(13), mid), lc, r->label, cw - S(220), 0.2f);
        if (!r->value || !r->value[0])
            continue;
        // The value chip may not start left of L, which is the label's full width plus a gap. R is
        // the right limit from which the chip is placed.
        const int L = cx + S(16) + S(12) + psx_ui_text_w(lf, S(13), r->label, 0.2f);
        const int R = cx + cw - S(14);
        // A long label can leave little or even negative space, so the value keeps at least S(40)
        // to be fitted into.
        const int room = std::max(S(40), R - L - S(8));
        const int vw = std::min(psx_ui_text_w(kUiFontMono, S(11), r->value, 1.0f), room);
        // The chip is vw + S(20) wide, so its right edge comes to R + S(10), which at scale 1 is 4
        // pixels inside the row's card. If that would cover the label, L wins and the chip moves
        // right.
        const int vx = std::max(L, R - vw - S(10));
        card(c, vx, yi + (rh - m) / 2, vw + S(20), m, S(6), kChipFill, kOutline, true);
        uint32_t vc = kSecondary;
        // The highlight colour comes first, so a selected "ON" or "OFF" loses its own colour here;
        // draw_legacy_rows decides the other way round.
        if (high)
            vc = kHigh;
        else if (positive_value(r->value))
            vc = kPositive;
        else if (std::strcmp(r->value, "OFF") == 0)
            vc = kDim;
        psx_ui_text_fitted(c, kUiFontMono, S(11), vx + S(10), centred(kUiFontMono, S(11), mid), vc, r->value, room,
                           1.0f);
    }
}

// Paints from back to front: backdrop, navigation panel, page header, rows, hint, and last the
// capture prompt. px must hold W * H pixels.
void draw_fonts(uint32_t *px, int W, int H)
{
    PsxUiCanvas cv{};
    PsxUiCanvas *c = &cv;
    psx_ui_canvas(c, px, W, H);
    const Scale S{psx_ui_scale_for(W, H)};
    // Besides being the outer margin, m serves as the size of several 24-unit parts, such as the
    // value chips and the header icon, so changing it alters those too.
    const int m = S(24);
    const int page = psx_shortcut_menu_page();
    const bool pad_page = page >= 5 && page <= 7;
    const uint32_t accent = pad_page ? kAccentPad : kAccent;

    // The buffer may still hold the previous picture and the backdrop is not opaque (alpha 0xE8),
    // so the old pixels go first.
    psx_ui_clear(c, 0);
    psx_ui_rect(c, 0, 0, W, H, kBackdrop);
    card(c, m, m, S(300), H - 2 * m, S(16), kNavFill, kOutline, true);

    // Badge with cover art or the disc icon.
    const int hx = m + S(12);
    // Leaving out m = S(24) from the panel's S(300) gives the card 12 units of space on both
    // sides: 12 + 276 + 12.
    card(c, hx, hx, S(300) - m, S(64), S(12), kChipFill, kOutline, true);
    const int bx = hx + S(10);
    // A cover gets an upright 46 x 52 box, the disc icon a square of 44. by then centres either in
    // the 64-unit badge, 6 or 10 units from its top at scale 1.
    const int bw = s_cover.rgba ? S(46) : S(44), bh = s_cover.rgba ? S(52) : S(44);
    const int by = hx + (S(64) - bh) / 2;
    card(c, bx, by, bw, bh, S(9), kBoxFill, kBoxOutline, true);
    if (s_cover.rgba)
        draw_cover(c, bx, by, bw, bh, S(9));
    else
        psx_ui_icon(c, bx, by, bw, bh, m, kAccent, kUiIconDisc);
    // tlimit is an x position, not a width. The badge ends at hx + S(300) - m, where m cancels out
    // to S(300) + S(12); text stops S(10) before that.
    const int tx = bx + bw + S(12), tlimit = S(300) + S(12) - S(10);
    // The game's name and product code as start-up set them (empty: nothing drawn).
    const char *name = psx_shortcut_menu_badge_name();
    const char *sub = psx_shortcut_menu_badge_sub();
    psx_ui_text_fitted(c, kUiFontSemiBold, S(15), tx, centred(kUiFontSemiBold, S(15), hx + m), kText, name,
                       tlimit - tx, 0.2f);
    psx_ui_text_fitted(c, kUiFontMono, S(10), tx, centred(kUiFontMono, S(10), hx + S(46)), kPositive, sub,
                       tlimit - tx, 1.2f);

    psx_ui_text(c, kUiFontMonoBold, S(10), m + S(18), centred(kUiFontMonoBold, S(10), m + S(96) + S(8)), kSecondary,
                "SHORTCUTS", 2.0f);
    const int category = psx_shortcut_menu_category();
    // The order must follow psx_shortcut_menu_category, whose result 0, 1 or 2 is compared with
    // the index below.
    const struct {
        const char *label;
        uint32_t icon;
    } nav[3] = {{"GAME & SAVES", kUiIconGame}, {"VIDEO", kUiIconVideo}, {"CONTROLLER", kUiIconPad}};
    for (int k = 0; k < 3; ++k) {
        const int y = m + S(112) + k * S(66);
        const bool active = category == k;
        card(c, hx, y, S(300) - m, S(56), S(10), active ? kHighFill : kCardFill, active ? kHigh : kOutline, true);
        const int ix = hx + S(10), iy = y + (S(56) - S(34)) / 2;
        card(c, ix, iy, S(34), S(34), S(8), active ? kActiveIconBox : kBoxFill, 0, false);
        const uint32_t icon = active ? kAccent : (k == 2 ? kAccentPad : kSecondary);
        psx_ui_icon(c, ix, iy, S(34), S(34), S(20), icon, nav[k].icon);
        const int lx = ix + S(10) + S(34);
        psx_ui_text_fitted(c, kUiFontSemiBold, S(13), lx, centred(kUiFontSemiBold, S(13), y + S(56) / 2),
                           active ? kAccent : kText, nav[k].label, tlimit - lx, 0.3f);
    }

    // Follows from the three items at a pitch of S(66), so a fourth item needs the 3 here changed
    // as well. At scale 1 the last card ends at y = 324 and the separator is at 342.
    const int sy = m + S(112) + 3 * S(66) + S(8);
    // At a scale so small that both lengths round to the same value, the line would have no width.
    if (S(32) < S(300))
        psx_ui_rect(c, m + S(16), sy, S(300) - S(32), 1, kSeparator);
    psx_ui_text(c, kUiFontMonoBold, S(10), m + S(18), centred(kUiFontMonoBold, S(10), sy + S(14) + S(8)), kSecondary,
                "QUICK KEYS", 2.0f);
    const char *const keys[4][2] = {{"F1", "MENU"}, {"F7", "SAVE STATES"}, {"F6", "SCANLINES"}, {"F9", "FAST FWD"}};
    for (int k = 0; k < 4; ++k) {
        const int chx = m + S(18), chy = sy + S(14) + S(22) + S(4) + k * S(26);
        const int chw = psx_ui_text_w(kUiFontMonoBold, S(10), keys[k][0], 1.0f) + S(12);
        // S(22) + S(13) is the middle of the chip, which starts at S(22) + S(4) and is 18 units
        // high, so key and caption share one baseline.
        const int base = centred(kUiFontMonoBold, S(10), sy + S(14) + S(22) + S(13) + k * S(26));
        card(c, chx, chy, chw, S(18), S(5), kChipFill, kOutline, true);
        psx_ui_text(c, kUiFontMonoBold, S(10), chx + S(6), base, kAccent, keys[k][0], 1.0f);
        psx_ui_text(c, kUiFontMono, S(10), chx + chw + S(8), base, kSecondary, keys[k][1], 1.0f);
    }
    psx_ui_text(c, kUiFontMono, S(10), m + S(18), H - m - S(22), kDim, "F1 CLOSE", 1.0f);

    // Content header.
    const int cx = m + S(300) + S(16), cw = W - cx - m;
    card(c, cx, m, cw, S(72), S(14), kCardFill, kOutline, true);
    const int pix = cx + S(12), piy = m + (S(72) - S(44)) / 2;
    card(c, pix, piy, S(44), S(44), S(10), kBoxFill, kBoxOutline, true);
    // Indexed by page number, 0 to 7. The model stores page numbers unchecked, so the range test
    // below is needed before the lookup.
    const uint32_t page_icons[8] = {kUiIconSave, kUiIconSave, kUiIconRewind, kUiIconCard,
                                    kUiIconVideo, kUiIconPad,  kUiIconKeys,   kUiIconPad};
    psx_ui_icon(c, pix, piy, S(44), S(44), m, kAccent, page >= 0 && page < 8 ? page_icons[page] : kUiIconSave);
    const char *tag = psx_shortcut_menu_page_tag();
    // With an empty tag the width is 0, no chip is drawn and the title may use its space.
    const int tw = tag[0] ? psx_ui_text_w(kUiFontMonoBold, S(11), tag, 1.0f) : 0;
    if (tag[0]) {
        const int chx = cx + cw - (tw + S(14) + S(11)), chy = m + (S(72) - m) / 2;
        // Clearing the lowest bit makes the chip's width even: a text of 40 at scale 1 gives 51,
        // drawn as 50.
        const int chw = (tw + S(11)) & ~1;
        card(c, chx, chy, chw, m, m < 18 ? m / 2 : 8, kChipFill, kOutline, true);
        psx_ui_text(c, kUiFontMonoBold, S(11), chx + S(11) / 2, centred(kUiFontMonoBold, S(11), chy + m / 2), accent,
                    tag, 1.0f);
    }
    const int ttx = cx + S(12) + S(44) + S(14);
    const char *title = psx_shortcut_menu_title()[0] ? psx_shortcut_menu_title() : "MENU";
    // The title is fitted to end before the tag chip. At scale 1 the chip starts tw + 25 from the
    // header's right edge and the title stops at tw + 51, which leaves 26 pixels between them.
    psx_ui_text_fitted(c, kUiFontSemiBold, S(20), ttx, centred(kUiFontSemiBold, S(20), m + S(72) / 2), kText, title,
                       cx + cw - ttx - m - (tag[0] ? S(11) + S(16) + tw : 0), 0.2f);

    draw_rows(c, S, m, cx, cw, H);

    if (psx_shortcut_menu_hint()[0])
        psx_ui_text(c, kUiFontMono, S(10), cx + S(2), H - m - S(10), kSecondary, psx_shortcut_menu_hint(), 1.0f);

    const char *prompt = psx_shortcut_menu_capturing();
    // Null means that no key capture is under way. The prompt comes after everything else because
    // its veil has to dim the finished page.
    if (!prompt)
        return;
    // At scale 1 and 1280 x 720 the box is 520 wide and starts at (380, 285). On narrow outputs it
    // shrinks to keep S(40) free at both sides.
    const int bw2 = std::min(W - S(80), S(520)), bx2 = (W - bw2) / 2, by2 = (H - S(150)) / 2;
    psx_ui_rect(c, 0, 0, W, H, kVeil);
    card(c, bx2, by2, bw2, S(150), S(16), kChipFill, kHigh, true);
    // The accent strip is filled straight into px, without the kit's drawing calls. A negative
    // width turned into size_t would be huge, hence the test; the rows are clipped by the loop's
    // bounds.
    if (S(3) > 0 && bw2 - S(32) > 0) {
        for (int y = std::max(by2, 0); y < std::min(by2 + S(3), H); ++y)
            std::fill_n(px + size_t(y) * size_t(W) + std::max(bx2 + S(16), 0), size_t(bw2 - S(32)), kHigh);
    }
    psx_ui_text_fitted(c, kUiFontSemiBold, S(16), bx2 + S(22), centred(kUiFontSemiBold, S(16), by2 + S(36)), kText,
                       prompt, bw2 - S(44), 0.2f);
    psx_ui_text(c, kUiFontMono, S(11), bx2 + S(22), centred(kUiFontMono, S(11), by2 + S(78)), kSecondary,
                "PRESS A KEY OR BUTTON", 1.0f);
    psx_ui_text(c, kUiFontMono, S(11), bx2 + S(22), centred(kUiFontMono, S(11), by2 + S(102)), kDim, "ESC CANCELS",
                1.0f);
}

// ---- The 640 x 480 picture without fonts: everything stored, translucent colours stay translucent ----

constexpr int kLW = 640, kLH = 480;

// Square root rounded down, found by counting up: 15 gives 3, and zero or less gives 0. The search
// suits the small corner radii used here.
int isqrt(int v)
{
    int r = 0;
    while ((r + 1) * (r + 1) <= v)
        ++r;
    return r;
}

// Fills x0 up to but not including x1, clipped to the picture; an empty or reversed range draws
// nothing. The colour replaces the pixel, alpha included, so whatever is drawn last decides how
// see-through that spot is.
void span(uint32_t *px, int x0, int x1, int y, uint32_t colour)
{
    if (y < 0 || y >= kLH)
        return;
    for (int x = std::max(x0, 0); x < std::min(x1, kLW); ++x)
        px[y * kLW + x] = colour;
}

void fill_round(uint32_t *px, int x, int y, int w, int h, int r, uint32_t colour)
{
    // A radius above half the shorter side would make the corners cross, so it is capped.
    r = std::max(0, std::min({r, w / 2, h / 2}));
    for (int j = 0; j < h; ++j) {
        const int k = std::min(j, h - 1 - j);
        // k is the distance to the nearer horizontal edge, so the bottom mirrors the top. The
        // inset follows the circle, as r² - (r - k)² equals (2r - k) * k. For r = 8: k = 0 gives
        // 8, k = 1 gives 8 - 3 = 5, k = 4 gives 8 - 6 = 2, and from k = 8 on the row is full
        // width.
        const int inset = k < r ? r - isqrt((2 * r - k) * k) : 0;
        span(px, x + inset, x + w - inset, y + j, colour);
    }
}

// Characters are 8 * scale pixels wide, which the callers rely on when they place text by its
// length.
void ltext(uint32_t *px, int x, int y, const char *text, uint32_t colour, int scale = 1)
{
    PsxUiCanvas c{};
    psx_ui_canvas(&c, px, kLW, kLH);
    psx_ui_bitmap_text(&c, x, y, text, colour, scale);
}

void nav_item(uint32_t *px, int y, const char *label, const char *letter, bool active, uint32_t accent)
{
    if (active) {
        // The active item is a solid block of the accent colour, so its marker and label switch to
        // a dark tone to stay readable, with the letter in the accent colour on a dark box.
        fill_round(px, 16, y, 164, 34, 8, accent);
        // A marker 3 pixels wide, drawn one column at a time. Both ends of r are included, which
        // gives 18 rows, the height of the letter's box.
        for (int x = 20; x <= 22; ++x)
            for (int r = y + 8; r <= y + 25; ++r)
                span(px, x, x + 1, r, 0xFF00363A);
        fill_round(px, 28, y + 8, 18, 18, 4, 0xFF00363A);
        ltext(px, 34, y + 12, letter, accent);
        ltext(px, 52, y + 13, label, 0xFF00363A);
        return;
    }
    fill_round(px, 16, y, 164, 34, 8, 0x30181B25);
    // Keeps the accent's colour but sets its alpha to 0x40: 0xFFD0BCFF becomes 0x40D0BCFF.
    fill_round(px, 28, y + 8, 18, 18, 4, (accent & 0x00FFFFFFu) | 0x40000000u);
    ltext(px, 34, y + 12, letter, accent);
    ltext(px, 52, y + 13, label, 0xFFB9CACB);
}

// Fits the rows into the 376 pixels from y = 62 to 438, above the hint at 448, and centres them
// when they need less.
void draw_legacy_rows(uint32_t *px)
{
    const int count = psx_shortcut_menu_count();
    const int n = std::max(count, 1);
    const int g = count <= 10 ? 4 : 2;
    // n rows have n - 1 gaps between them. 10 rows give (376 - 36) / 10 = 34; 24 rows, with gaps
    // of 2, give (376 - 46) / 24 = 13.
    const int hr = (376 - (n - 1) * g) / n;
    const int rh = std::clamp(hr, 12, 38);
    const int p = rh + g;
    // One gap is added back because n * p also counts a gap after the last row. 5 rows of 38 at a
    // pitch of 42 leave 380 - 210 = 170, so the first starts at 62 + 85 = 147.
    const int slack = 376 + g - n * p;
    const int y0 = slack < -377 ? 62 : 62 + slack / 2;
    const int sel = psx_shortcut_menu_selected();
    for (int i = 0; i < count; ++i) {
        const ShortcutMenuRow *r = psx_shortcut_menu_row(i);
        const int yi = y0 + i * p;
        const bool high = i == sel && r->selectable;
        // Tested on the height before clamping: up to 13 rows (27) get the larger corners, 14 rows
        // (25) the smaller ones.
        const bool big = hr > 25;
        fill_round(px, 196, yi, 436, rh, big ? 8 : 5, high ? 0xFF00F0FF : 0xB03B494B);
        // A second shape, one pixel smaller on every side, is stored over the first, so only a
        // thin rim of the first colour remains as the outline.
        fill_round(px, 197, yi + 1, 434, rh - 2, big ? 7 : 4, high ? 0xF01E2433 : 0xE8181B25);
        if (high)
            fill_round(px, 200, yi + 4, 3, rh - 8, 2, 0xFF00F0FF);
        const int lx = high ? 212 : 210;
        ltext(px, lx, yi + (rh - 8) / 2, r->label, r->selectable ? 0xFFDFE2EF : 0xFF849495);
        const char *v = r->value;
        if (!v || !v[0])
            continue;
        const int vlen = int(std::strlen(v));
        // le is the x where the label ends, at 8 pixels per character. Values may use the space up
        // to 600, but get at least 24 pixels, which is three characters.
        const int le = lx + 8 * int(std::strlen(r->label));
        int room = 600 - le;
        if (room < 25)
            room = 24;
        const int vw = std::min(8 * vlen, room);
        // Right-aligned to 612 unless that comes closer than 12 pixels to the label. "OFF" is 24
        // wide and so starts at 588.
        const int vx = std::max(le + 12, 612 - vw);
        // From 16 rows on (a height of 21) the rows are too low for the 14-pixel chip, and the
        // value stands on the bare row.
        if (hr > 21)
            fill_round(px, vx - 4, yi + (rh - 14) / 2, vw + 12, 14, 6, 0x401C1F29);
        uint32_t vc = high ? 0xFF00F0FF : 0xFFB9CACB;
        // Unlike in draw_rows, a positive value or "OFF" keeps its own colour on the selected row;
        // only the positive shade changes with the highlight.
        if (positive_value(v))
            vc = high ? 0xFF65F2B5 : 0xFF9BE7C4;
        else if (std::strcmp(v, "OFF") == 0)
            vc = 0xFF849495;
        char buf[600];
        const int fit = room / 8;
        if (vlen <= fit) {
            std::snprintf(buf, sizeof buf, "%s", v);
        } else if (le < 569) {
            // A value too long for the space keeps its end. With fit = 10 and 20 characters, keep
            // is 7, so the result is "..." and the last 7 characters. Since le < 569 leaves room
            // for at least 4 characters, one or more of the value's own remain.
            const int keep = std::max(std::min(fit, 599) - 3, 0);
            std::snprintf(buf, sizeof buf, "...%s", v + vlen - std::min(keep, vlen));
            buf[std::min(fit, int(sizeof buf) - 1)] = 0;
        } else {
            // Here only three characters fit, which the dots alone would fill, so the last three
            // of the value are shown without them.
            std::snprintf(buf, sizeof buf, "%s", v + vlen - std::min(fit, vlen));
            buf[std::min(fit, 3)] = 0;
        }
        const int vy = yi + (rh - 8) / 2;
        ltext(px, vx + 2, vy, buf, vc);
    }
}

void draw_legacy(uint32_t *px)
{
    for (int y = 0; y < kLH; ++y) {
        // Runs from 0 in the first row to 255 in the last, so the ends get exactly the top and
        // bottom colours. Every pixel is stored here, which is why no clearing is needed first.
        const uint32_t t = uint32_t(y) * 255u / 479u;
        uint32_t colour = 0xFF000000u;
        const uint32_t top[3] = {0x0F, 0x13, 0x1C}, bottom[3] = {0x0A, 0x0E, 0x17};
        // Channels go red, green, blue; the shift of 16, 8 and 0 puts them in their places below
        // the alpha.
        for (int ch = 0; ch < 3; ++ch)
            colour |= ((top[ch] * (255 - t) + bottom[ch] * t) / 255) << (16 - 8 * ch);
        span(px, 0, kLW, y, colour);
    }
    fill_round(px, 8, 8, 180, 464, 12, 0xB03B494B);
    fill_round(px, 9, 9, 178, 462, 11, 0xEE0A0E17);
    fill_round(px, 16, 16, 164, 46, 8, 0xB03B494B);
    fill_round(px, 17, 17, 162, 44, 7, 0xE8181B25);
    fill_round(px, 22, 22, 32, 32, 7, 0x3300F0FF);
    for (int k = 0; k < 16; ++k) {
        // The disc's half width in row k, for a radius of 8: k = 7 and k = 8 both give isqrt(63) =
        // 7. The second form mirrors the first, and rows 0 and 15 come out as 0 and stay empty.
        const int q = k <= 7 ? isqrt(k * (16 - k)) : isqrt((k + 1) * (15 - k));
        span(px, 38 - q, 38 + q, 30 + k, 0xFF00F0FF);
    }
    // The hole uses the same formula with radius 4. Starting 4 rows lower centres its 8 rows in
    // the disc's 16.
    for (int k = 0; k < 8; ++k) {
        const int q = k <= 3 ? isqrt(k * (8 - k)) : isqrt((k + 1) * (7 - k));
        span(px, 38 - q, 38 + q, 34 + k, 0xFF0A0E17);
    }
    char buf[16];
    // 15 characters of 8 pixels end at x = 176, just inside the badge.
    std::snprintf(buf, sizeof buf, "%.15s", psx_shortcut_menu_badge_name());
    ltext(px, 56, 26, buf, 0xFFDFE2EF);
    std::snprintf(buf, sizeof buf, "%.15s", psx_shortcut_menu_badge_sub());
    ltext(px, 56, 42, buf, 0xFF65F2B5);
    ltext(px, 22, 74, "SHORTCUTS", 0xFF849495);
    const int category = psx_shortcut_menu_category();
    nav_item(px, 90, "GAME & SAVES", "G", category == 0, 0xFF00F0FF);
    nav_item(px, 130, "VIDEO", "V", category == 1, 0xFF00F0FF);
    nav_item(px, 170, "CONTROLLER", "C", category == 2, 0xFFD0BCFF);
    span(px, 20, 176, 222, 0x603B494B);
    ltext(px, 22, 232, "QUICK KEYS", 0xFF849495);
    ltext(px, 22, 250, "F1  MENU", 0xFFB9CACB);
    ltext(px, 22, 266, "F7  SAVE STATES", 0xFFB9CACB);
    ltext(px, 22, 282, "F6  SCANLINES", 0xFFB9CACB);
    ltext(px, 22, 298, "F9  FAST FWD", 0xFFB9CACB);
    ltext(px, 22, 446, "F1 CLOSE", 0xFF849495);
    fill_round(px, 196, 8, 436, 46, 10, 0xB03B494B);
    fill_round(px, 197, 9, 434, 44, 9, 0xE8181B25);
    ltext(px, 210, 22, psx_shortcut_menu_title()[0] ? psx_shortcut_menu_title() : "MENU", 0xFFDFE2EF, 2);
    const char *tag = psx_shortcut_menu_page_tag();
    const int page = psx_shortcut_menu_page();
    // Right-aligned to x = 618 from the text's length; a tag of 5 characters starts at 578.
    ltext(px, 618 - 8 * int(std::strlen(tag)), 26, tag, page >= 5 && page <= 7 ? 0xFFD0BCFF : 0xFF00F0FF);
    span(px, 208, 620, 48, 0x403B494B);
    draw_legacy_rows(px);
    ltext(px, 198, 448, psx_shortcut_menu_hint(), 0xFF849495);
    const char *prompt = psx_shortcut_menu_capturing();
    if (!prompt)
        return;
    // There is no veil in this picture: spans store their colour, so a translucent one would wipe
    // out the page instead of dimming it.
    fill_round(px, 140, 190, 360, 92, 15, 0xFF00F0FF);
    fill_round(px, 141, 191, 358, 90, 14, 0xF01C1F29);
    for (int y = 190; y <= 192; ++y)
        span(px, 140, 500, y, 0xFF00F0FF);
    ltext(px, 160, 212, prompt, 0xFFDFE2EF);
    ltext(px, 160, 236, "PRESS A KEY OR BUTTON", 0xFF849495);
    ltext(px, 160, 254, "ESC CANCELS", 0xFF849495);
}

// Cover art is a picture of the game, at most 64 MiB of file and of decoded pixels.
TextureImageLimits cover_limits()
{
    TextureImageLimits lim;
    lim.max_file_bytes = uint64_t(64) << 20;
    lim.rgba_budget = uint64_t(64) << 20;
    lim.formats = kTextureImagePngJpeg;
    return lim;
}

// The decoded picture in a block of its own that the caller keeps (freed with std::free).
bool load_cover_file(const char *path, uint8_t **pixels, int *w, int *h, std::string &err)
{
    DecodedTextureImage image;
    if (!texture_image_load_file(path, cover_limits(), image, err))
        return false;
    // The decoded image frees its pixels when this function ends, so they are copied into a block
    // that can outlive it.
    auto *copy = static_cast<uint8_t *>(std::malloc(image.rgba.size()));
    if (!copy) {
        err = std::string(path) + ": not enough memory to keep it";
        return false;
    }
    // The outputs are set from here on only, so a failed load leaves the caller's values as they
    // were.
    std::memcpy(copy, image.rgba.data(), image.rgba.size());
    *pixels = copy;
    *w = image.width;
    *h = image.height;
    return true;
}

bool load_cover_from(const char *dir)
{
    // The first file that loads wins. One that exists but cannot be decoded is reported, and the
    // next name is still tried.
    for (const char *name : {"cover.png", "cover.jpg", "cover.jpeg"}) {
        char path[640];
        std::snprintf(path, sizeof path, "%s/%s", dir, name);
        if (!host_path_exists(path))
            continue;
        if (psx_menu_cover_load(path, &s_cover.rgba, &s_cover.w, &s_cover.h)) {
            std::printf("velmorath: menu cover art %s (%dx%d)\n", name, s_cover.w, s_cover.h);
            return true;
        }
    }
    return false;
}

} // namespace

// Returns 1 and hands the pixel block to the caller, or returns 0 with the outputs untouched. A
// missing file is silent, since a cover is optional; one that fails to load is reported on stderr.
int psx_menu_cover_load(const char *path, uint8_t **pixels, int *w, int *h)
{
    if (!path || !pixels || !w || !h)
        return 0;
    if (!host_path_exists(path))
        return 0;
    std::string err;
    if (load_cover_file(path, pixels, w, h, err))
        return 1;
    std::fprintf(stderr, "velmorath: menu cover art %s; not shown\n", err.c_str());
    return 0;
}

void psx_shortcut_menu_init(const char *dir)
{
    if (s_fonts || !dir || !dir[0])
        return;
    s_fonts = psx_ui_init(dir) != 0;
    if (!s_fonts)
        std::fprintf(stderr, "velmorath: menu fonts missing under %s; using the legacy menu renderer\n", dir);
    // The search runs even when the fonts failed, though only the font renderer draws a cover. A
    // cover already held is kept, so a repeated call does not load a second block over it.
    if (!s_cover.rgba)
        load_cover_from(dir);
    // An image cached before this call was drawn without these fonts and this cover, so it must
    // not be reused.
    psx_shortcut_menu_refresh();
}

bool shortcut_menu_draw_has_fonts() { return s_fonts; }

// The legacy renderer ignores w and h and writes 640 x 480 pixels, so a caller passing fonts =
// false must supply a buffer of that size.
void shortcut_menu_draw_image(uint32_t *px, int w, int h, bool fonts)
{
    if (fonts)
        draw_fonts(px, w, h);
    else
        draw_legacy(px);
}
