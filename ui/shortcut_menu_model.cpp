// shortcut_menu_model: shortcut menu state and its cached overlay image.
#include "ui/shortcut_menu_model.h"

#include <cstdio>
#include <cstring>

#include "host/host_input.h"
#include "ui/psx_ui.h"
#include "ui/shortcut_menu_draw.h"

namespace {

constexpr int kLabelBytes = 128;
constexpr int kValueBytes = 64;
constexpr int kDefaultW = 1280; // font renderer before any viewport is given
constexpr int kDefaultH = 720;
constexpr int kLegacyW = 640;   // renderer without fonts, and the fallback when a buffer fails
constexpr int kLegacyH = 480;

// Holds the strings of one row; rows[i] points into texts[i]. A copied Model would therefore still
// point into the one it was copied from.
struct RowText {
    char label[kLabelBytes];
    char value[kValueBytes];
};

struct Model {
    int page;
    int selected;
    int row_count;
    ShortcutMenuRow rows[kShortcutMenuMaxRows];
    RowText texts[kShortcutMenuMaxRows]; // the rows' own copies of their strings
    char title[64];
    char tag[48];
    char badge_name[40];
    char badge_sub[40];
    char hint[96];
    char capturing[96];
    int view_w, view_h;  // last accepted viewport, 0 until one is given
    PsxUiImage img;      // cached image, kept when the menu closes
    uint32_t draws;
};

Model m; // zero-initialised: closed, page 0, no rows, no image

// Stores the text cut to n - 1 bytes and returns its full length: 70 bytes into the title keep 63
// and return 70. The image goes stale even if the text is the same. text must not point into dst,
// because snprintf does not allow overlap.
int store(char *dst, size_t n, const char *text)
{
    const int len = std::snprintf(dst, n, "%s", text ? text : "");
    m.img.current = false;
    return len;
}

// Brings b into 0..n-1, negative values included.
int wrap(int b, int n) { return ((b % n) + n) % n; }

} // namespace

void psx_shortcut_menu_set_open(int open)
{
    ShortcutMenuShared &shared = *shortcut_menu_shared();
    // Opening an already open menu keeps the cached image; only a real change makes it stale.
    if (shared.open != (open != 0))
        m.img.current = false;
    shared.open = open != 0;
}

int psx_shortcut_menu_is_open() { return shortcut_menu_shared()->open ? 1 : 0; }
int psx_shortcut_menu_page() { return m.page; }

void psx_shortcut_menu_set_page(int page)
{
    m.page = page;
    m.selected = 0;
    m.img.current = false;
    // Judges the rows held at this moment, so to skip a heading on the new page its rows must be
    // set before this call.
    if (m.row_count >= 1 && !m.rows[0].selectable && m.row_count >= 2)
        m.selected = 1;
}

int psx_shortcut_menu_category()
{
    if (m.page == 2 || m.page == 4)
        return 1;
    return (m.page >= 5 && m.page <= 7) ? 2 : 0;
}

int psx_shortcut_menu_selected() { return m.selected; }
int psx_shortcut_menu_count() { return m.row_count; }

// Null rows count as an empty page. The strings must not be the model's own, as they are formatted
// into its buffers row by row.
void psx_shortcut_menu_set_rows(const ShortcutMenuRow *rows, int count)
{
    int n = count < 0 ? 0 : (count > kShortcutMenuMaxRows ? kShortcutMenuMaxRows : count);
    if (!rows)
        n = 0;
    for (int i = 0; i < n; ++i) {
        RowText &t = m.texts[i];
        std::snprintf(t.label, sizeof t.label, "%s", rows[i].label ? rows[i].label : "");
        std::snprintf(t.value, sizeof t.value, "%s", rows[i].value ? rows[i].value : "");
        // A null value stays null so that a drawer can tell "no value" from an empty one.
        m.rows[i] = ShortcutMenuRow{t.label, rows[i].value ? t.value : nullptr, rows[i].action, rows[i].selectable};
    }
    m.row_count = n;
    // With row 8 selected and 5 new rows, the selection becomes 4. Whether that row is selectable
    // is not checked; if it is not, psx_shortcut_menu_action gives 0.
    if (m.selected >= n)
        m.selected = n > 0 ? n - 1 : 0;
    m.img.current = false;
}

void psx_shortcut_menu_move(int delta)
{
    const int n = m.row_count;
    if (n <= 0)
        return;
    int b = m.selected;
    // Each step goes a full delta, so rows jumped over are not looked at: with 6 rows and delta 2
    // from row 1, rows 3, 5 and 1 are tried. With delta 1 from the last of 4 rows and a heading at
    // row 0, the selection goes to row 1. The limit ends the loop when nothing is selectable.
    for (int step = 0; step < n + 1; ++step) {
        b = wrap(b + delta, n);
        if (m.rows[b].selectable)
            break;
    }
    m.selected = b;
    m.img.current = false;
}

int psx_shortcut_menu_action_at(int index)
{
    if (index < 0 || index >= m.row_count || !m.rows[index].selectable)
        return 0;
    return m.rows[index].action;
}

int psx_shortcut_menu_action() { return psx_shortcut_menu_action_at(m.selected); }

const ShortcutMenuRow *psx_shortcut_menu_row(int index)
{
    if (index < 0 || index >= m.row_count)
        return nullptr;
    return &m.rows[index];
}

int psx_shortcut_menu_set_title(const char *text) { return store(m.title, sizeof m.title, text); }
int psx_shortcut_menu_set_page_tag(const char *text) { return store(m.tag, sizeof m.tag, text); }
int psx_shortcut_menu_set_hint(const char *text) { return store(m.hint, sizeof m.hint, text); }
void psx_shortcut_menu_set_capturing(const char *text) { store(m.capturing, sizeof m.capturing, text); }

void psx_shortcut_menu_set_game_badge(const char *name, const char *sub)
{
    store(m.badge_name, sizeof m.badge_name, name);
    store(m.badge_sub, sizeof m.badge_sub, sub);
}

// An empty prompt is the sign that no capture is running, so setting null or "" takes the prompt
// off the picture.
const char *psx_shortcut_menu_capturing() { return m.capturing[0] ? m.capturing : nullptr; }
const char *psx_shortcut_menu_title() { return m.title; }
const char *psx_shortcut_menu_page_tag() { return m.tag; }
const char *psx_shortcut_menu_hint() { return m.hint; }
const char *psx_shortcut_menu_badge_name() { return m.badge_name; }
const char *psx_shortcut_menu_badge_sub() { return m.badge_sub; }

void psx_shortcut_menu_set_viewport(int w, int h)
{
    // A rejected size leaves the last accepted one in use, and an unchanged size keeps the cached
    // image, so this may be called each frame.
    if (w < 320 || h < 240 || (w == m.view_w && h == m.view_h))
        return;
    m.view_w = w;
    m.view_h = h;
    m.img.current = false;
}

int psx_shortcut_menu_needs_present() { return psx_shortcut_menu_is_open(); }

// Picks the size, makes sure of a buffer, then draws only if the image is stale. The setters
// merely mark it stale, so several changes between two calls cost one drawing.
int psx_shortcut_menu_overlay_image(const uint32_t **pixels, int *w, int *h)
{
    // The buffer is kept while closed, so reopening can use it again.
    if (!psx_shortcut_menu_is_open()) {
        psx_ui_image_out(nullptr, 0, 0, pixels, w, h);
        return 0;
    }
    bool fonts = shortcut_menu_draw_has_fonts();
    int ww = kLegacyW, wh = kLegacyH;
    if (fonts) {
        ww = m.view_w ? m.view_w : kDefaultW;
        wh = m.view_h ? m.view_h : kDefaultH;
    }
    // A viewport too large to allocate falls back to the small picture rather than to none.
    if (!psx_ui_image_ensure(&m.img, ww, wh)) {
        // The small buffer suits only the fixed picture, so the renderer must change along with
        // the size.
        fonts = false;
        if (!psx_ui_image_ensure(&m.img, kLegacyW, kLegacyH)) {
            psx_ui_image_out(nullptr, 0, 0, pixels, w, h);
            return 0;
        }
    }
    if (!m.img.current) {
        shortcut_menu_draw_image(m.img.px, m.img.w, m.img.h, fonts);
        // Set after drawing; until a setter or psx_shortcut_menu_refresh clears it, further calls
        // hand out the same pixels.
        m.img.current = true;
        ++m.draws;
    }
    psx_ui_image_out(m.img.px, m.img.w, m.img.h, pixels, w, h);
    return 1;
}

void psx_shortcut_menu_refresh() { m.img.current = false; }
uint32_t psx_shortcut_menu_draw_count() { return m.draws; }

void shortcut_menu_model_reset()
{
    // Must come before the model is overwritten, which would lose the only pointer to the buffer.
    psx_ui_image_free(&m.img);
    m = Model{};
    // The open flag lives in the host's shared state, outside m, so it needs its own reset.
    shortcut_menu_shared()->open = false;
}
