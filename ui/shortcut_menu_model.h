// shortcut_menu_model: the state of the shortcut menu (page, up to 24 rows, selection, caption texts,
// key-capture prompt) and the overlay image protocol through which every host menu hands its
// software-drawn ARGB picture to whichever presenter shows the frame. The menu logic writes the state,
// the drawing reads it. Main thread only: the render thread takes copies of recorded images.
#pragma once

#include <cstdint>

// One row of a page, copied by value. The model copies the label and value strings too (labels cut
// at 127 bytes, values at 63), so a caller may reuse its buffers at once.
struct ShortcutMenuRow {
    const char *label; // caption; null or empty draws nothing
    const char *value; // setting shown at the right ("ON", a number, a key name); null or empty hides it
    int32_t action;    // action code the menu logic runs; 0 for none
    int32_t selectable; // non-zero when the row can take the selection
};

constexpr int kShortcutMenuMaxRows = 24;

// ---- Open state and pages ----
// Pages: 0 root, 1 GAME, 2 PERFORMANCE, 3 MEMORY CARDS, 4 VIDEO, 5 CONTROLLER, 6 REMAP KEYBOARD,
// 7 REMAP GAMEPAD. The open flag is the host frame's (shortcut_menu_shared()->open), so the host's
// modal loop and the model never disagree.
void psx_shortcut_menu_set_open(int open);
int psx_shortcut_menu_is_open();
int psx_shortcut_menu_page();
// Selection to 0, or to row 1 when the rows held now start with an unselectable one.
void psx_shortcut_menu_set_page(int page);
// Navigation group: pages 2 and 4 give 1 (video), 5..7 give 2 (controller), others 0 (game).
int psx_shortcut_menu_category();

// ---- Rows and selection ----
int psx_shortcut_menu_selected();
int psx_shortcut_menu_count();
// Keeps count clamped to 0..24 rows; a selection past the end moves to the last row.
void psx_shortcut_menu_set_rows(const ShortcutMenuRow *rows, int count);
// Moves the selection by delta rows with wrap-around, skipping unselectable rows (at most count+1
// steps, so a page without selectable rows leaves the selection where the last step put it).
void psx_shortcut_menu_move(int delta);
// The action of a selectable row in range, else 0.
int psx_shortcut_menu_action_at(int index);
int psx_shortcut_menu_action();
// The row at index (null out of range); its strings are the model's copies.
const ShortcutMenuRow *psx_shortcut_menu_row(int index);

// ---- Texts (each cut to its buffer: title 63, tag 47, badge lines 39, hint 95, prompt 95 bytes;
// null stores the empty string). The setters return the untruncated formatted length. ----
int psx_shortcut_menu_set_title(const char *text);
int psx_shortcut_menu_set_page_tag(const char *text);
int psx_shortcut_menu_set_hint(const char *text);
void psx_shortcut_menu_set_capturing(const char *text);
void psx_shortcut_menu_set_game_badge(const char *name, const char *sub);
// The capture prompt when one is under way, else null.
const char *psx_shortcut_menu_capturing();
const char *psx_shortcut_menu_title();
const char *psx_shortcut_menu_page_tag();
const char *psx_shortcut_menu_hint();
const char *psx_shortcut_menu_badge_name();
const char *psx_shortcut_menu_badge_sub();

// ---- Overlay image protocol ----
// Presenter's output size; ignored below 320 x 240 or when unchanged, else the image goes stale.
void psx_shortcut_menu_set_viewport(int w, int h);
// Non-zero while the menu is open: presenters keep presenting (also while the guest is paused).
int psx_shortcut_menu_needs_present();
// Closed: null, 0, 0 and returns 0. Open: 1 with the ARGB picture (straight alpha in the top byte, rows
// top to bottom, no padding) owned by the menu and valid until the next call; redrawn only when the
// state changed. Any output pointer may be null. Returns 0 with null outputs when no buffer can be had.
int psx_shortcut_menu_overlay_image(const uint32_t **pixels, int *w, int *h);
// Makes the next image be drawn anew.
void psx_shortcut_menu_refresh();
// How many times the image was drawn (tests: a cached image is not drawn again).
uint32_t psx_shortcut_menu_draw_count();

// Start state: closed, page 0, no rows, empty texts, no viewport; the image buffer is freed (tests).
void shortcut_menu_model_reset();
