// shortcut_pages: what each page of the shortcut menu shows, and opening, closing and going back.
// Every formatted value is written into a buffer of this file that lives until its page is built
// again, so the rows stay valid whether or not the model copies their texts.
#include "ui/shortcut_pages.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "devices/cdrom/cdrom.h"
#include "gpu/gr_backend.h"
#include "host/frame_telemetry.h"
#include "host/host_input.h"
#include "host/host_video.h"
#include "host/host_window.h"
#include "input/input_config.h"
#include "input/keybinds.h"
#include "input/local_mouse.h"
#include "input/memcard.h"
#include "movie/fmv_external.h"
#include "render/gl/gl_renderer_present.h"
#include "snapshots/rewind.h"
#include "ui/pause_loops.h"
#include "ui/shortcut_menu.h"
#include "ui/ui_hooks.h"

namespace {

// Sizes the text buffers, the label table and the row array of the gamepad page together. The loop
// in build_gamepad also indexes the controller map up to this count, so the map needs at least as
// many entries.
constexpr int kPadRows = 16;

// The value texts of the rows, rewritten when their page is built.
struct PageTexts {
    char disc[32];
    char fps[24];
    char fastload[24], cdspeed[24];
    char idleskip[16], render_thread[16];
    // card_path reads into a 1024-byte buffer and then copies here, so a longer path is cut to 511
    // characters plus the terminator.
    char card[2][512];
    char upscaling[32], fmv_filter[32];
    char texfilter[64];
    char fmv[32];
    // One buffer for each key row, because all the rows of the page point at their texts at the
    // same time. The index stays in range because shortcut_keyboard_rows caps the count two below
    // the array's size.
    char keys[kShortcutMenuMaxRows][24];
    char pads[kPadRows][48];
    char devices[2][64];
};

// Shared by all the page builders and not locked, so pages must be built on one thread. Rows hold
// pointers into it, which means rebuilding a page changes the texts that its earlier rows point
// at.
PageTexts s_text;

// Returns string literals, so the result can go straight into a row without a buffer in s_text.
const char *on_off(int v) { return v ? "ON" : "OFF"; }

// Stores the pointers as given, so label and value must outlive the row: literals or s_text, never
// a builder's local buffer. A null value marks a row without a value text.
ShortcutMenuRow row(const char *label, const char *value, int action, int selectable = 1)
{
    return ShortcutMenuRow{label, value, action, selectable};
}

// Hands a built page to the menu model. The rows array is a local of the calling builder and ends
// with it, and count is not checked against its length, so adding or removing a row means changing
// the number passed here too. A null tag or hint skips its setter instead of passing null on.
void finish(const char *title, const char *tag, const char *hint, const ShortcutMenuRow *rows, int count)
{
    psx_shortcut_menu_set_title(title);
    if (tag)
        psx_shortcut_menu_set_page_tag(tag);
    if (hint)
        psx_shortcut_menu_set_hint(hint);
    psx_shortcut_menu_set_rows(rows, count);
}

void build_root()
{
    const ShortcutMenuRow rows[] = {row("GAME  (saves, cards, disc)", nullptr, 1),
                                    row("VIDEO  (image quality)", nullptr, 2),
                                    row("CONTROLLER  (devices, keys)", nullptr, 3),
                                    row("QUIT TO DESKTOP", nullptr, 12)};
    finish("SHORTCUT MENU", nullptr, "UP/DOWN MOVE   ENTER/X SELECT   ESC/B BACK   F1 CLOSE", rows, 4);
}

void build_game()
{
    const int n = cdrom_disc_roster_count();
    const int sel = cdrom_disc_selected();
    // The selection counts from 1, so with three discs a selection of 2 gives "DISC 2/3", while 0
    // or 4 gives "NO DISC". With fewer than two discs the selection is not looked at, and the
    // CHANGE DISC row below cannot be selected.
    if (n < 2)
        std::snprintf(s_text.disc, sizeof s_text.disc, "SINGLE DISC");
    else if (sel <= 0 || sel > n)
        std::snprintf(s_text.disc, sizeof s_text.disc, "NO DISC");
    else
        std::snprintf(s_text.disc, sizeof s_text.disc, "DISC %d/%d", sel, n);
    const ShortcutMenuRow rows[] = {row("QUICK SAVE (SLOT 1)", nullptr, 5),
                                    row("QUICK LOAD (SLOT 1)", nullptr, 6),
                                    row("SAVE STATES...", nullptr, 7),
                                    row("MEMORY CARDS...", nullptr, 8),
                                    row("LOAD EXTERNAL SAVE...", nullptr, 9),
                                    row("CHANGE DISC", s_text.disc, 10, n >= 2),
                                    row("PERFORMANCE...", nullptr, 11),
                                    row("QUIT TO DESKTOP", nullptr, 12),
                                    row("RESUME GAME", nullptr, 4)};
    // The rate the game ran at before the menu opened; no badge until a second has been measured.
    const double fps = frame_rate_measured();
    // Rounded to a whole number, so 59.94 shows as "60 FPS". Without a measurement the buffer is
    // emptied rather than left alone, otherwise the rate from an earlier build would show again.
    if (fps > 0.0)
        std::snprintf(s_text.fps, sizeof s_text.fps, "%.0f FPS", fps);
    else
        s_text.fps[0] = 0;
    finish("GAME", s_text.fps, "ENTER/X SELECT   LEFT/RIGHT SECTION   ESC RESUME", rows, 9);
}

void build_performance()
{
    const HostVideoState &v = host_video_state();
    if (v.perf_fastload > 0)
        std::snprintf(s_text.fastload, sizeof s_text.fastload, "HOST %dx", v.perf_fastload);
    else
        std::snprintf(s_text.fastload, sizeof s_text.fastload, "OFF");
    std::snprintf(s_text.cdspeed, sizeof s_text.cdspeed, "%dx", v.perf_cdspeed);
    std::snprintf(s_text.idleskip, sizeof s_text.idleskip, "%s", on_off(v.perf_idleskip));
    // The sign selects the text: negative is automatic, zero is off, and a positive value shows
    // the separate frame count, as "1 FRAME" or "2 FRAMES".
    if (v.perf_rt < 0)
        std::snprintf(s_text.render_thread, sizeof s_text.render_thread, "AUTO");
    else if (v.perf_rt == 0)
        std::snprintf(s_text.render_thread, sizeof s_text.render_thread, "OFF");
    else
        std::snprintf(s_text.render_thread, sizeof s_text.render_thread, "%d FRAME%s", v.perf_rt_frames,
                      v.perf_rt_frames == 1 ? "" : "S");
    const ShortcutMenuRow rows[] = {row("FAST LOAD (HOST PACING)", s_text.fastload, 13),
                                    row("CD DRIVE SPEED", s_text.cdspeed, 14),
                                    row("IDLE-LOOP SKIP", s_text.idleskip, 15),
                                    row("RENDER THREAD (RESTART)", s_text.render_thread, 16),
                                    row("BACK", nullptr, 4)};
    finish("PERFORMANCE", "PERF", "ENTER/X CYCLE   ESC BACK   FAST LOAD IS SAFE", rows, 5);
}

void card_path(int card, char *out, size_t size)
{
    // Emptied first, so a failed query leaves an empty value and not the path from an earlier
    // build.
    out[0] = 0;
    char path[1024] = {0};
    uint8_t magic[2];
    int32_t present = 0, dirty = 0;
    // Zero means success. Only the path is used; magic, present and dirty are there because the
    // call takes them.
    if (memcard_debug_info(card, path, sizeof path, magic, &present, &dirty) != 0)
        return;
    for (char *c = path; *c; ++c) {
        if (*c == '\\')
            *c = '/';
    }
    std::snprintf(out, size, "%s", path);
}

void build_cards()
{
    card_path(0, s_text.card[0], sizeof s_text.card[0]);
    card_path(1, s_text.card[1], sizeof s_text.card[1]);
    // The first three rows only inform: they carry action 0 and cannot be selected. The action
    // numbers do not follow the row order, so check each one against its label when moving rows.
    const ShortcutMenuRow rows[] = {row("CARD 1 (SLOT 1)", s_text.card[0], 0, 0),
                                    row("CARD 2 (SLOT 2)", s_text.card[1], 0, 0),
                                    row("THE GAME LOADS SAVES ONLY FROM ITS TITLE SCREEN", nullptr, 0, 0),
                                    row("LOAD EXTERNAL SAVE -> CARD 1...", nullptr, 20),
                                    row("LOAD EXTERNAL SAVE -> CARD 2...", nullptr, 23),
                                    row("IMPORT CARD IMAGE -> CARD 1...", nullptr, 19),
                                    row("IMPORT CARD IMAGE -> CARD 2...", nullptr, 22),
                                    row("SAVE CARD 1 TO FILE...", nullptr, 21),
                                    row("SAVE CARD 2 TO FILE...", nullptr, 24),
                                    row("FORMAT CARD 1 (ERASES ALL SAVES)", nullptr, 17),
                                    row("FORMAT CARD 2 (ERASES ALL SAVES)", nullptr, 18),
                                    row("BACK", nullptr, 4)};
    finish("MEMORY CARDS", "SLOT 1/2", "IMPORT ANY TIME - THEN CONTINUE AT TITLE", rows, 12);
}

// Both 0 and 1 read as native, -1 stands for the display's own size, and a height outside the
// list, such as 900, reads "Custom".
const char *upscaling_text(int r)
{
    switch (r) {
    case 0:
    case 1:
        return "Native";
    case 720:
        return "720p";
    case 1080:
        return "1080p";
    case 1440:
        return "1440p";
    case 2160:
        return "4K";
    case -1:
        return "Display";
    default:
        return "Custom";
    }
}

// Frame generation's row: off, or on with its method, or on but idle without the render thread.
const char *smooth_motion_text(int32_t on)
{
    if (!on)
        return "OFF";
    // Tested before the method, so the row names a method only while the render thread is active.
    if (!gl_renderer_render_thread_active())
        return "ON (NO RENDER THREAD)";
    return gl_renderer_frame_generation_method() == 1 ? "ON (REPROJECTION)" : "ON (REDRAW)";
}

void build_video()
{
    PsxHostVideoSettings baseline;
    // The call is made for its side effect; the struct it fills is not read here.
    psx_video_current(&baseline); // records the restart baseline when none is recorded yet
    const HostVideoState &v = host_video_state();
    static const char *const kFilters[] = {"Nearest", "Bilinear", "Mod", "xBR"};
    static const char *const kFmvFilters[] = {"Nearest", "Bilinear", "Sharp", "Bicubic"};
    // Decides both the row's text and whether it can be selected, so without assets the stored
    // mode is hidden behind "NO ASSETS".
    const bool fmv_assets = fmv_external_available() != 0;
    std::snprintf(s_text.fmv, sizeof s_text.fmv, "%s",
                  !fmv_assets ? "NO ASSETS"
                              : (v.video_fmv_mode == 2 ? "SMOOTH" : (v.video_fmv_mode == 0 ? "OFF" : "NATIVE")));
    std::snprintf(s_text.upscaling, sizeof s_text.upscaling, "%s", upscaling_text(v.video_internal_res));
    // The range test protects the table index: a value outside 0 to 3 shows "Mod" instead of
    // reading past the array. The FMV filter below does the same but falls back to "Bilinear".
    std::snprintf(s_text.texfilter, sizeof s_text.texfilter, "%s",
                  v.video_texfilter >= 0 && v.video_texfilter <= 3 ? kFilters[v.video_texfilter] : "Mod");
    std::snprintf(s_text.fmv_filter, sizeof s_text.fmv_filter, "%s",
                  v.video_fmv_filter >= 0 && v.video_fmv_filter <= 3 ? kFmvFilters[v.video_fmv_filter] : "Bilinear");
    // Rounds to whole tenths so that the BLOOM row compares integers: 0.04 becomes 0 and reads
    // "OFF", 0.6 becomes 6 and reads "LOW", 0.9 becomes 9 and reads "HIGH".
    const int b = int(v.video_bloom * 10.0 + 0.5);
    const int window = host_window_fullscreen()->mode;
    // The chained choices end in a catch-all: any ratio but 4:3 reads as widescreen, and any
    // window mode but 0 and 1 as exclusive. ANISOTROPIC picks the highest step reached, so 12
    // shows "8x".
    const ShortcutMenuRow rows[] = {
        row("GRAPHICS MODE", v.video_mode == 1 ? "OPTIMAL" : (v.video_mode == 2 ? "FAITHFUL" : "CUSTOM"), 25),
        row("ENHANCED FMV", s_text.fmv, 26, fmv_assets),
        row("DISPLAY RATIO  (restart)",
            v.video_aspect_num == 4 && v.video_aspect_den == 3 ? "4:3 ORIGINAL" : "16:9 WIDESCREEN", 28),
        row("UPSCALING  (restart)", s_text.upscaling, 29),
        row("DYNAMIC RESOLUTION", on_off(v.video_dynres), 30),
        row("SMOOTH MOTION", smooth_motion_text(v.frame_generation), 41),
        row("FULLSCREEN", window == 0 ? "WINDOWED" : (window == 1 ? "BORDERLESS" : "EXCLUSIVE"), 27),
        row("SMOOTHING (TEXTURES)", s_text.texfilter, 31),
        row("ANTI-ALIASING", v.video_post_aa == 0 ? "OFF" : (v.video_post_aa == 1 ? "FXAA" : "FXAA HQ"), 32),
        row("FMV FILTER", s_text.fmv_filter, 33),
        row("FMV CHROMA SMOOTH", on_off(v.video_fmv_chroma), 34),
        row("SCANLINES", on_off(v.video_scanlines), 35),
        row("DITHERING", v.video_dithering == 0 ? "OFF" : (v.video_dithering == 1 ? "ON" : "FINE"), 36),
        row("BLOOM", b == 0 ? "OFF" : (b < 9 ? "LOW" : "HIGH"), 37),
        row("MIPMAPS + ANISO", on_off(v.video_texture_lod), 38),
        row("ANISOTROPIC",
            v.video_aniso >= 16 ? "16x" : (v.video_aniso >= 8 ? "8x" : (v.video_aniso >= 4 ? "4x" : "1x")), 39),
        row("ACCURATE BLENDING", on_off(v.video_accurate_blending), 40),
        row("RESTORE FAITHFUL SETTINGS", nullptr, 47),
        row("RESUME GAME", nullptr, 4)};
    // The badge names the renderer that draws the picture now.
    finish("VIDEO", gr_backend() == 1 ? "OPENGL" : "SOFTWARE", "ENTER/X TOGGLE   LEFT/RIGHT SECTION   ESC RESUME",
           rows, 19);
}

// Returns out so that the call can sit inside a row initialiser. Each player needs a separate
// buffer, since both rows keep their pointers. The player number indexes the table unchecked.
const char *device_text(int player, char *out, size_t size)
{
    const PlayerInput &p = input_players()[player];
    // An open gamepad wins over the configured source. The source is named only when no pad is
    // open, and a gamepad source then reads as none, with the keyboard in its place.
    if (p.gamepad) {
        // SDL returns null when it knows no name for the controller, so null and empty names both
        // become "Controller".
        const char *name = SDL_GameControllerName(p.gamepad);
        std::snprintf(out, size, "%s", name && name[0] ? name : "Controller");
    } else {
        std::snprintf(out, size, "%s",
                      p.source == kSourceKeyboard ? "Keyboard"
                                                  : (p.source == kSourceGamepad ? "Controller (none - keyboard)" : "None"));
    }
    return out;
}

void build_controller()
{
    const PlayerInput *players = input_players();
    const ShortcutMenuRow rows[] = {
        row("PLAYER 1 DEVICE", device_text(0, s_text.devices[0], sizeof s_text.devices[0]), 48),
        row("PLAYER 2 DEVICE", device_text(1, s_text.devices[1], sizeof s_text.devices[1]), 49),
        row("PLAYER 1 PAD MODE", players[0].pad_mode == kPadModeAnalog ? "ANALOG" : "DIGITAL", 50),
        row("PLAYER 2 PAD MODE", players[1].pad_mode == kPadModeAnalog ? "ANALOG" : "DIGITAL", 51),
        row("REMAP P1 KEYBOARD...", nullptr, 52),
        row("RESET P1 KEYBOARD", nullptr, 53),
        row("REMAP P1 GAMEPAD...", nullptr, 54),
        row("RESET P1 GAMEPAD", nullptr, 55),
        row("RESUME GAME", nullptr, 4)};
    finish("CONTROLLER", "ANALOG", "ENTER/X CYCLE   LEFT/RIGHT SECTION   ESC RESUME", rows, 9);
}

// Key 0 means unbound and shows "-", as does a key that neither lookup can name.
void key_name(uint32_t key, char *out, size_t size)
{
    // SDL gives an empty string, not null, for a scancode without a name, which is why the
    // fallback tests the first character as well.
    const char *name = key ? SDL_GetScancodeName(SDL_Scancode(key)) : nullptr;
    if (key && (!name || !name[0]))
        name = psx_keybinds_key_name(key); // mouse buttons have no scancode name
    std::snprintf(out, size, "%s", name && name[0] ? name : "-");
}

void build_keyboard()
{
    // Filled up to n. The key count leaves two places free for the closing rows, so the array
    // cannot overflow.
    ShortcutMenuRow rows[kShortcutMenuMaxRows];
    const int keys = shortcut_keyboard_rows();
    int n = 0;
    for (int i = 0; i < keys; ++i) {
        key_name(psx_keybinds_get_button(1, i), s_text.keys[i], sizeof s_text.keys[i]);
        // The action number carries the button index: button 3 gets 259. The gamepad page counts
        // from 512 in the same way, so the two ranges stay apart while there are no more than 256
        // key rows.
        rows[n++] = row(psx_keybinds_button_label(i), s_text.keys[i], 256 + i);
    }
    rows[n++] = row("RESET TO DEFAULT", nullptr, 53);
    rows[n++] = row("BACK", nullptr, 4);
    finish("REMAP KEYBOARD", "P1", "ENTER/X REBIND   ESC/B BACK", rows, n);
}

// Lists the pad inputs alone, without a BACK row, so leaving relies on the back key that the hint
// names. The label order must match the order of the controller map, because one index serves
// both.
void build_gamepad()
{
    static const char *const kLabels[kPadRows] = {"UP", "DOWN", "LEFT", "RIGHT", "CROSS (X)", "CIRCLE (O)",
                                                  "SQUARE", "TRIANGLE", "L1", "R1", "L2", "R2", "L3", "R3",
                                                  "START", "SELECT"};
    const PsxControllerMap &map = controller_map_for(input_players()[0]);
    ShortcutMenuRow rows[kPadRows];
    for (int i = 0; i < kPadRows; ++i) {
        // Copied within the same statement, so the row does not depend on how long the string
        // returned by the call lives.
        std::snprintf(s_text.pads[i], sizeof s_text.pads[i], "%s", controller_sources_name(map[size_t(i)].sources).c_str());
        rows[i] = row(kLabels[i], s_text.pads[i], 512 + i);
    }
    finish("REMAP GAMEPAD", "P1", "ENTER/X REBIND   ESC/B BACK", rows, kPadRows);
}

} // namespace

void shortcut_menu_toggle(int32_t keycode)
{
    // Runs before the checks below, so the mouse state is reset even when the request is then
    // refused.
    psx_local_mouse_reset();
    if (psx_rewind_is_open() || savestate_menu_is_open())
        return;
    ShortcutMenuShared &m = *shortcut_menu_shared();
    if (m.open) {
        shortcut_menu_close();
        return;
    }
    m.open = true;
    m.open_key = keycode;
    // The page is built before the model is told to open, so the menu does not appear with rows
    // left from its last use.
    shortcut_show_page(1);
    psx_shortcut_menu_set_open(1);
}

void shortcut_menu_close()
{
    ShortcutMenuShared &m = *shortcut_menu_shared();
    // The capture and the open flag are each kept twice, in the shared state and in the model.
    // Both copies must change together, or one side would still take the menu as capturing or
    // open.
    m.capture = 0;
    psx_shortcut_menu_set_capturing(nullptr);
    m.open = false;
    psx_shortcut_menu_set_open(0);
    ui_notice("Menu closed", 800);
}

void shortcut_menu_back()
{
    // The model holds the current page, which is why shortcut_show_page must set it for going back
    // to work.
    const int page = psx_shortcut_menu_page();
    if (page == 2 || page == 3)
        shortcut_show_page(1);
    else if (page == 6 || page == 7)
        shortcut_show_page(5);
    else
        shortcut_menu_close();
}

// Use this to move to another page. To refresh the values of the current one, shortcut_build_rows
// alone is enough and leaves the page number untouched.
void shortcut_show_page(int page)
{
    psx_shortcut_menu_set_page(page);
    shortcut_build_rows(page);
}

int shortcut_keyboard_rows()
{
    const int count = psx_keybinds_button_count();
    // The 2 stands for the RESET TO DEFAULT and BACK rows that build_keyboard appends, so the two
    // places must change together. If the limit were 20, 25 buttons would give 18 key rows, and
    // the last seven would not be listed.
    const int room = kShortcutMenuMaxRows - 2;
    return count <= 0 ? 0 : (count < room ? count : room);
}

// Each builder reads the live settings, formats what needs formatting into s_text and passes its
// rows to the model through finish. Nothing is cached, so a changed setting shows only after the
// page is built again.
void shortcut_build_rows(int page)
{
    switch (page) {
    case 0:
        build_root();
        return;
    case 1:
        build_game();
        return;
    case 2:
        build_performance();
        return;
    case 3:
        build_cards();
        return;
    case 4:
        build_video();
        return;
    case 5:
        build_controller();
        return;
    case 6:
        build_keyboard();
        return;
    case 7:
        build_gamepad();
        return;
    default: {
        // An unknown page number still gets one selectable row, so the menu is not left empty.
        const ShortcutMenuRow back = row("BACK", nullptr, 4);
        psx_shortcut_menu_set_title("MENU");
        psx_shortcut_menu_set_rows(&back, 1);
        return;
    }
    }
}

// Requests that match the current state do nothing, so repeating one is harmless: the toggle is
// called only when the menu is closed. Request 2 with a negative page is ignored.
extern "C" int psx_debug_shortcut_menu(int request, int page)
{
    ShortcutMenuShared &m = *shortcut_menu_shared();
    if (request == 0 && m.open) {
        shortcut_menu_close();
    } else if (request == 1 && !m.open) {
        shortcut_menu_toggle(0);
    } else if (request == 2 && page >= 0) {
        if (!m.open)
            shortcut_menu_toggle(0);
        shortcut_show_page(page);
    }
    // Read again after the calls, since m refers to the shared state they change. It is 0 when
    // rewind or the save-state menu kept the toggle from opening.
    return m.open ? 1 : 0;
}
