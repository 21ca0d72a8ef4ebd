// shortcut_actions: what a confirmed row of the shortcut menu does. Every changed setting is applied
// live where it can be and written to its file at once (video.ini with the keys settings.toml shares
// with it, tuning.ini, input.ini, keybinds.ini; the live display apply also writes settings.toml).
// Failures are notices; the menu stays on its page.
#include "ui/shortcut_pages.h"

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "devices/cdrom/cdrom.h"
#include "gpu/gpu.h"
#include "host/host_hooks.h"
#include "host/host_input.h"
#include "host/host_video.h"
#include "host/host_window.h"
#include "host/internal_res.h"
#include "host/mod_present.h"
#include "host/video_files.h"
#include "input/input_config.h"
#include "input/keybinds.h"
#include "input/local_mouse.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "movie/fmv_external.h"
#include "platform/atomic_file.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_settings.h"
#include "runtime/core/idle_skip.h"
#include "snapshots/savestate.h"
#include "ui/pause_loops.h"
#include "ui/shortcut_menu.h"
#include "ui/ui_hooks.h"

namespace {

// Turns the number of the confirmed row into work: shortcut_menu_activate either starts a key or
// gamepad capture or passes the number to run_fixed. A typical handler there computes the next
// value from the stored one, hands it to the subsystem that uses it, saves, shows a notice and
// rebuilds the page's rows from the new state. Graphics rows take one of two routes: a direct
// renderer setter followed by video_custom_save, or shortcut_video_apply_p4_set, which sends a
// whole settings record and does its own saving. Memory card import and export wait inside
// shortcut_pick_file, where a reference-counted request carries the dialog's answer back.
constexpr uint32_t kDialogTimeoutMs = 120000;
// 128 KiB, the size of a raw memory card image. memcard_export_raw gets a buffer of this size
// without a length, so the two have to agree.
constexpr size_t kCardBytes = 131072;

uint32_t s_dialog_timeout_ms = kDialogTimeoutMs;

// One file dialog's answer. The dialog's completion holds its own reference, so an answer that
// arrives after the menu gave up writes into a request nobody reads, and frees it.
struct PickRequest {
    char path[1024] = {0};
    // Publishes path: it is stored with release after path is written and loaded with acquire
    // before path is read, so the answer may come from another thread.
    std::atomic<int> done{0};
};

// user is the heap-allocated reference made by shortcut_pick_file and is freed here, so this may
// run only once per dialog. A null or empty path means no choice: path stays empty but done is
// still set, which ends the wait.
void dialog_done(void *user, const char *path)
{
    auto *holder = static_cast<std::shared_ptr<PickRequest> *>(user);
    PickRequest &r = **holder;
    if (path && path[0])
        std::snprintf(r.path, sizeof r.path, "%s", path);
    r.done.store(1, std::memory_order_release);
    // Must stay last: r points into the request, and this may be the last reference to it.
    delete holder;
}

HostVideoState &video() { return host_video_state(); }

void rebuild(int page) { shortcut_build_rows(page); }

// The video tail: a single change makes the mode CUSTOM and is written at once.
void video_custom_save()
{
    // Set before the save, so that the file records the new mode along with the changed value.
    video().video_mode = 0;
    psx_video_save_menu_change();
    rebuild(4);
}

// Callers start from the current settings and overwrite only some fields, so the fields they leave
// alone keep their values when the record is applied.
void fill_record(PsxHostVideoSettings &r)
{
    // psx_video_current also records the restart baseline the first time.
    psx_video_current(&r);
}

void quick_save()
{
    // Slot numbers start at 0 in the code and at 1 in the notices.
    ui_notice(savestate_request_save(0) ? "Saving to slot 1" : "Save unavailable", 1400);
}

void quick_load()
{
    if (!savestate_slot_exists(0)) {
        ui_notice("No save in slot 1", 1400);
        return;
    }
    // A refused load has already told the player why.
    if (savestate_request_load(0))
        ui_notice("Loading slot 1", 1400);
}

void change_disc()
{
    const int n = cdrom_disc_roster_count();
    // With fewer than two discs there is nothing to change to.
    if (n < 2)
        return;
    const int s = cdrom_disc_selected();
    // Discs count from 1 and wrap: with three discs the order is 1, 2, 3, 1. A selection of 0 or
    // below, or past the end, also goes to 1.
    const int next = (s >= n || s <= 0) ? 1 : s + 1;
    if (cdrom_disc_select(next)) {
        // Stores the selection read back from the drive rather than next.
        ui_app_hooks().persist_disc(cdrom_disc_selected());
        ui_notice("Disc changed", 1500);
    } else {
        const char *why = cdrom_disc_last_error();
        char text[320];
        std::snprintf(text, sizeof text, "Disc %d: %s", next, why && why[0] ? why : "cannot change disc");
        ui_notice(text, 2200);
    }
    rebuild(1);
}

void quit_to_desktop()
{
    shortcut_menu_close();
    psx_host_request_quit("menu_quit", 0);
}

void fast_load_cycle()
{
    const int c = video().perf_fastload;
    // Steps 2, 4, 8, 0 and round again; an unlisted value goes to 2. The notice below tests the
    // old value, since 8 is the only one that leads to off.
    const int next = c == 8 ? 0 : (c == 4 ? 8 : (c == 2 ? 4 : 2));
    perf_apply_fastload(next);
    video().perf_fastload = next;
    save_tuning_ini();
    ui_notice(c == 8 ? "Fast loading off" : "Fast loading on", 1200);
    rebuild(2);
}

void cd_speed_cycle()
{
    const int c = video().perf_cdspeed;
    // Steps 1, 2, 4 and back to 1; an unlisted value goes to 2.
    const int next = c == 4 ? 1 : (c == 2 ? 4 : 2);
    perf_apply_cdspeed(next);
    video().perf_cdspeed = next;
    cdrom_set_speed(next);
    save_tuning_ini();
    ui_notice(c == 4 ? "CD speed: authentic 1x" : "CD speed raised", 1300);
    rebuild(2);
}

void idle_skip_flip()
{
    video().perf_idleskip = !video().perf_idleskip;
    g_idle_skip_enabled = video().perf_idleskip;
    save_tuning_ini();
    ui_notice(video().perf_idleskip ? "Idle-loop skip on" : "Idle-loop skip off", 1200);
    rebuild(2);
}

// Steps the pair (perf_rt, perf_rt_frames) through (-1, 2), (0, 2), (1, 1), (1, 2) and back to
// (-1, 2), where -1 is auto. The frame count matters to the step only while perf_rt is 1.
void render_thread_cycle()
{
    HostVideoState &v = video();
    if (v.perf_rt < 0) {
        v.perf_rt = 0;
        v.perf_rt_frames = 2;
    } else if (v.perf_rt == 0) {
        v.perf_rt = 1;
        v.perf_rt_frames = 1;
    } else if (v.perf_rt_frames == 1) {
        v.perf_rt_frames = 2;
    } else {
        v.perf_rt = -1;
        v.perf_rt_frames = 2;
    }
    // The step to auto leaves the live pair as it was: auto is decided at the next launch.
    if (v.perf_rt >= 0) {
        v.render_thread = v.perf_rt;
        v.render_thread_frames = v.perf_rt_frames;
    }
    save_tuning_ini();
    ui_notice("Render pipeline change applies next launch", 1600);
    rebuild(2);
}

void fmv_cycle()
{
    HostVideoState &v = video();
    // Steps 0, 1, 2 and back to 0, and any other value becomes 0, which keeps the index into
    // kTexts in range. Modes 1 and 2 enable the player; only 2 adds interpolation.
    v.video_fmv_mode = v.video_fmv_mode == 0 ? 1 : (v.video_fmv_mode == 1 ? 2 : 0);
    fmv_external_set_enabled(v.video_fmv_mode != 0);
    fmv_external_set_interp(v.video_fmv_mode == 2);
    static const char *const kTexts[] = {"Enhanced FMV: off", "Enhanced FMV: native cadence", "Enhanced FMV: smooth"};
    ui_notice(kTexts[v.video_fmv_mode], 1500);
    video_custom_save();
}

void aspect_flip()
{
    HostVideoState &v = video();
    // Both numbers are compared, so any ratio other than exactly 4:3 goes to 4:3 and only 4:3 goes
    // to 16:9.
    const bool four_three = v.video_aspect_num == 4 && v.video_aspect_den == 3;
    const int num = four_three ? 16 : 4, den = four_three ? 9 : 3;
    psx_debug_display_aspect(num, den, 0);
    v.video_aspect_num = num;
    v.video_aspect_den = den;
    v.video_desired_anum = num;
    v.video_desired_aden = den;
    ui_notice("Display ratio set - restart to apply", 1600);
    video_custom_save();
}

void upscaling_cycle()
{
    const int r = video().video_internal_res;
    // Steps 720, 1080, 1440, 2160, 1 and round again; an unlisted value goes to 720. No
    // video_custom_save follows, because shortcut_video_apply_p4_set sets the mode and saves.
    const int next = r == 720 ? 1080 : (r == 1080 ? 1440 : (r == 1440 ? 2160 : (r == 2160 ? 1 : 720)));
    video().video_internal_res = next;
    shortcut_video_apply_p4_set(1, next);
    ui_notice("Upscaling set - restart to apply", 1800);
    rebuild(4);
}

void bloom_cycle()
{
    double &b = video().video_bloom;
    // Steps 0, 0.5, 1.0 and back to 0, using ranges so that a hand-set value also finds a place:
    // 0.3 goes to 1.0 and 0.8 goes to 0. b refers to the stored setting, so the save below sees
    // the new value.
    b = (b > 0.0 && b <= 0.6) ? 1.0 : (b <= 0.0 ? 0.5 : 0.0);
    gl_renderer_set_bloom(b);
    video_custom_save();
}

void aniso_cycle()
{
    int &a = video().video_aniso;
    // Steps 1, 4, 8, 16 and back to 1; values in between move up to the next step, so 2 becomes 4
    // and 6 becomes 8.
    a = a < 4 ? 4 : (a < 8 ? 8 : (a < 16 ? 16 : 1));
    gl_renderer_set_texture_lod(video().video_texture_lod, a);
    video_custom_save();
}

void restore_faithful()
{
    shortcut_video_restore_defaults();
    ui_notice("Faithful graphics restored - restart for upscaling/ratio", 2000);
    rebuild(4);
}

void graphics_mode_cycle()
{
    // Mode 1 is the optimal preset and goes to preset 2; both faithful and custom go to preset 1.
    const bool optimal = video().video_mode == 1;
    shortcut_video_apply_preset(optimal ? 2 : 1);
    ui_notice(optimal ? "Faithful graphics" : "Optimal graphics", 1500);
    rebuild(4);
}

void reset_keyboard()
{
    // Players count from 1 here, while controller_map_mut_for in reset_gamepad counts from 0.
    psx_keybinds_reset_player(1);
    psx_keybinds_save();
    ui_notice("P1 keys reset", 1400);
    // Rebuilds page 6 if that is the page being shown, otherwise page 5.
    rebuild(psx_shortcut_menu_page() == 6 ? 6 : 5);
}

void reset_gamepad()
{
    set_default_controller_mapping_into(controller_map_mut_for(0));
    std::string err;
    if (!save_input_ini(err))
        std::fprintf(stderr, "velmorath: %s\n", err.c_str());
    ui_notice("P1 pad bindings reset", 1400);
    rebuild(5);
}

// Only arms the capture: mode 1 and the button index go into the shared menu state and the prompt
// is shown. No binding changes here.
void start_key_capture(int i)
{
    ShortcutMenuShared &m = *shortcut_menu_shared();
    m.capture = 1;
    m.capture_button = i;
    const char *label = psx_keybinds_button_label(i);
    char prompt[96];
    std::snprintf(prompt, sizeof prompt, "PRESS A KEY FOR %s", label ? label : "?");
    psx_shortcut_menu_set_capturing(prompt);
}

// The same for the gamepad, with capture mode 2. The names follow the button index, so action 516
// is button 4, "cross". The range check is needed because shortcut_menu_activate sets no upper
// limit on these actions.
void start_pad_capture(int i)
{
    static const char *const kNames[16] = {"up", "down", "left", "right", "cross", "circle", "square", "triangle",
                                           "l1", "r1", "l2", "r2", "l3", "r3", "start", "select"};
    ShortcutMenuShared &m = *shortcut_menu_shared();
    m.capture = 2;
    m.capture_button = i;
    char prompt[96];
    std::snprintf(prompt, sizeof prompt, "PRESS A GAMEPAD BUTTON FOR %s", i >= 0 && i <= 15 ? kNames[i] : "?");
    psx_shortcut_menu_set_capturing(prompt);
}

// The numbers have to match the actions given to the menu rows. Numbers without a case do nothing,
// and the paired cases get the card or player index by subtracting the first number of the pair.
void run_fixed(int a)
{
    HostVideoState &v = video();
    switch (a) {
    case 1: shortcut_show_page(1); break;
    case 2: shortcut_show_page(4); break;
    case 3: shortcut_show_page(5); break;
    case 4: shortcut_menu_back(); break;
    case 5: quick_save(); break;
    case 6: quick_load(); break;
    case 7:
        // The shortcut menu closes first, so the save-state menu takes over instead of opening on
        // top of it.
        shortcut_menu_close();
        savestate_menu_toggle(0);
        break;
    case 8: shortcut_show_page(3); break;
    case 9:
        shortcut_mc_import(0, 1);
        rebuild(1);
        break;
    case 10: change_disc(); break;
    case 11: shortcut_show_page(2); break;
    case 12: quit_to_desktop(); break;
    case 13: fast_load_cycle(); break;
    case 14: cd_speed_cycle(); break;
    case 15: idle_skip_flip(); break;
    case 16: render_thread_cycle(); break;
    case 17:
    case 18:
        shortcut_mc_format(a - 17);
        rebuild(3);
        break;
    // Actions 19 to 21 belong to card 0 and 22 to 24 to card 1; within each group the order is
    // import with mode 2, import with mode 1, export.
    case 19:
    case 22:
        shortcut_mc_import(a == 19 ? 0 : 1, 2);
        rebuild(3);
        break;
    case 20:
    case 23:
        shortcut_mc_import(a == 20 ? 0 : 1, 1);
        rebuild(3);
        break;
    case 21:
    case 24:
        shortcut_mc_export(a == 21 ? 0 : 1);
        rebuild(3);
        break;
    case 25: graphics_mode_cycle(); break;
    case 26: fmv_cycle(); break;
    case 27:
        // Starts from the window's actual mode, not the stored setting, and wraps after 2.
        shortcut_video_apply_p4_set(0, (host_window_fullscreen()->mode + 1) % 3);
        rebuild(4);
        break;
    case 28: aspect_flip(); break;
    case 29: upscaling_cycle(); break;
    case 30:
        shortcut_video_apply_p4_set(2, !v.video_dynres);
        rebuild(4);
        break;
    case 31:
        // Steps 0, 1, 3 and back to 0; the value 2 is skipped and also returns to 0.
        shortcut_video_apply_p4_set(3, v.video_texfilter == 0 ? 1 : (v.video_texfilter == 1 ? 3 : 0));
        rebuild(4);
        break;
    case 32:
        v.video_post_aa = (v.video_post_aa + 1) % 3;
        gl_renderer_set_post_aa(v.video_post_aa);
        video_custom_save();
        break;
    case 33:
        shortcut_video_apply_p4_set(4, (v.video_fmv_filter + 1) % 4);
        rebuild(4);
        break;
    case 34:
        v.video_fmv_chroma = !v.video_fmv_chroma;
        gl_renderer_set_fmv_chroma_smoothing(v.video_fmv_chroma);
        video_custom_save();
        break;
    case 35: {
        // The strength is passed back with the flipped switch, so turning scanlines off and on
        // keeps it.
        float strength = v.video_scanline_strength;
        const int on = psx_video_get_scanlines(&strength);
        psx_video_set_scanlines(!on, strength);
        video_custom_save();
        break;
    }
    case 36:
        v.video_dithering = (v.video_dithering + 1) % 3;
        gl_renderer_set_dithering(v.video_dithering);
        video_custom_save();
        break;
    case 37: bloom_cycle(); break;
    case 38:
        v.video_texture_lod = !v.video_texture_lod;
        gl_renderer_set_texture_lod(v.video_texture_lod, v.video_aniso);
        video_custom_save();
        break;
    case 39: aniso_cycle(); break;
    case 41:
        shortcut_video_apply_p4_set(5, !v.frame_generation);
        rebuild(4);
        break;
    case 40:
        v.video_accurate_blending = !v.video_accurate_blending;
        gl_renderer_set_accurate_blending(v.video_accurate_blending);
        video_custom_save();
        break;
    case 47: restore_faithful(); break;
    case 48:
    case 49:
        shortcut_cycle_device(a - 48);
        rebuild(5);
        break;
    case 50:
    case 51: {
        const int p = a - 50;
        // Mode 1 asks for analog and 2 for digital, so this picks the opposite of the current
        // mode.
        shortcut_apply_pad_mode(p, input_players()[p].pad_mode == kPadModeAnalog ? 2 : 1);
        rebuild(5);
        break;
    }
    case 52: shortcut_show_page(6); break;
    case 53: reset_keyboard(); break;
    case 54: shortcut_show_page(7); break;
    case 55: reset_gamepad(); break;
    default: break;
    }
}

} // namespace

// The largest range is tested first because each test has only a lower bound: 516 is gamepad
// button 4, 300 is key 44. Numbers below 1 and from 56 to 255 are ignored.
void shortcut_menu_activate()
{
    const int a = psx_shortcut_menu_action();
    if (a >= 512)
        start_pad_capture(a - 512);
    else if (a >= 256)
        start_key_capture(a - 256);
    else if (a >= 1 && a <= 55)
        run_fixed(a);
}

void shortcut_mc_import(int card, int mode)
{
    char path[1024];
    // Blocks until the dialog is answered. A cancel, a timeout and a dialog that would not open
    // all return 0 and share this notice.
    if (!shortcut_pick_file(0, nullptr, path, sizeof path)) {
        ui_notice("Import cancelled", 1200);
        return;
    }
    int kind = 0;
    char label[64] = {0}, err[256] = {0};
    if (memcard_import_external(card, path, mode, &kind, label, sizeof label, err, sizeof err) < 0) {
        char text[256];
        std::snprintf(text, sizeof text, "Import failed: %s", err[0] ? err : "unknown error");
        ui_notice(text, 3200);
        return;
    }
    char text[64];
    // kind, filled in by the import, tells whether one save was added or the whole card was
    // replaced.
    std::snprintf(text, sizeof text,
                  kind == 1 ? "Save added to Card %d - CONTINUE at title" : "Card %d replaced - CONTINUE at title",
                  card + 1);
    ui_notice(text, 3000);
}

void shortcut_mc_format(int card)
{
    char path[1024] = {0};
    uint8_t magic[2];
    int32_t present = 0, dirty = 0;
    // Used here for the card's file path; the magic, present and dirty outputs are passed but not
    // read afterwards.
    if (memcard_debug_info(card, path, sizeof path, magic, &present, &dirty) != 0 || !path[0]) {
        ui_notice("No card path", 1500);
        return;
    }
    if (memcard_format_file(path) != 0) {
        ui_notice("Format failed", 1500);
        return;
    }
    // Formatting changes the file by its path, so the bound cards are reloaded from their files
    // afterwards.
    memcard_reload_bound();
    ui_notice("Card formatted", 1500);
}

void shortcut_mc_export(int card)
{
    // The image is taken before the dialog opens, so the export holds the card as it was when the
    // row was confirmed, and an empty slot is reported without asking for a file name.
    std::vector<uint8_t> image(kCardBytes);
    if (memcard_export_raw(card, image.data()) != 0) {
        ui_notice("No card in slot", 1500);
        return;
    }
    char path[1024];
    if (!shortcut_pick_file(1, "card.mcd", path, sizeof path)) {
        ui_notice("Export cancelled", 1200);
        return;
    }
    // Written whole beside the chosen file and renamed over it: a failed export keeps the file (often
    // an earlier backup) that was there.
    std::string err;
    if (!host_write_file_atomic(path, std::string(image.begin(), image.end()), err)) {
        std::fprintf(stderr, "velmorath: memory card export failed: %s\n", err.c_str());
        ui_notice("Export failed", 1500);
        return;
    }
    ui_notice("Card exported", 1500);
}

// Turns the dialog's callback into a plain call by waiting for it. Returns 1 with the path in out,
// or 0 with out untouched.
int shortcut_pick_file(int save, const char *default_name, char *out, size_t size)
{
    static const UiFileFilter kOpen[] = {{"PS1 save or memory card", "mcd;mcr;mc;srm;gme;vgs;mem;psx;vm1;vmc;bin;mcs;raw"},
                                         {"All files", "*"}};
    static const UiFileFilter kSave[] = {{"Memory card (.mcd)", "mcd"}};
    // The last number is the count of filters and has to match the array chosen beside it.
    const UiFileDialog dialog = {save ? 1 : 0, save ? default_name : nullptr, save ? kSave : kOpen, save ? 1 : 2};
    auto request = std::make_shared<PickRequest>();
    auto *holder = new std::shared_ptr<PickRequest>(request);
    if (!ui_app_hooks().file_dialog(&dialog, dialog_done, holder)) {
        // A refused dialog will not call dialog_done, so its reference is freed here.
        delete holder;
        return 0;
    }
    const uint32_t start = SDL_GetTicks();
    while (!request->done.load(std::memory_order_acquire)) {
        // Events are drained during the wait so that the window keeps responding. They go only to
        // the local mouse, so keys pressed meanwhile never reach the menu.
        SDL_Event e;
        while (SDL_PollEvent(&e))
            psx_local_mouse_event(&e);
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is
        // 32 ms.
        if (SDL_GetTicks() - start >= s_dialog_timeout_ms)
            return 0;
        SDL_Delay(10);
    }
    if (!request->path[0] || !out || size == 0)
        return 0;
    std::snprintf(out, size, "%s", request->path);
    return 1;
}

// Zero restores the default of two minutes.
void shortcut_set_dialog_timeout_ms(uint32_t ms) { s_dialog_timeout_ms = ms ? ms : kDialogTimeoutMs; }

void shortcut_video_apply_preset(int preset)
{
    HostVideoState &v = video();
    // The same preset a first start writes to video.ini.
    video_ini_store_preset(preset == 1 ? 1 : 2);
    PsxHostVideoSettings r;
    fill_record(r);
    r.texture_filter = v.video_texfilter;
    r.fmv_filter = v.video_fmv_filter;
    r.dynamic_resolution = v.video_dynres;
    r.internal_res = v.video_internal_res;
    r.scanlines = 0;
    r.fullscreen = v.fullscreen;
    psx_video_apply_live(&r);
    // Without a window the fullscreen step is left out and the rest still applies.
    if (SDL_Window *w = host_window_get())
        psx_window_fullscreen_set(w, host_window_fullscreen(), v.fullscreen);
    psx_debug_display_aspect(4, 3, 0);
    apply_internal_resolution(psx_sdl_display_pixel_height(nullptr));
    // Settings that were not copied into the record go to the renderer one by one.
    gl_renderer_set_post_aa(v.video_post_aa);
    gl_renderer_set_bloom(v.video_bloom);
    gl_renderer_set_dithering(v.video_dithering);
    gl_renderer_set_texture_lod(v.video_texture_lod, v.video_aniso);
    gl_renderer_set_fmv_chroma_smoothing(v.video_fmv_chroma);
    gl_renderer_set_accurate_blending(v.video_accurate_blending);
    gl_renderer_set_pgxp_depth(v.video_pgxp_depth_buffer);
    gl_renderer_set_scanlines(v.video_scanlines, v.video_scanline_strength);
    psx_video_save_menu_change();
}

// Changes one field of the current settings, applies the whole record, marks the mode custom and
// saves. Fields are 0 fullscreen, 1 internal resolution, 2 dynamic resolution, 3 texture filter, 4
// movie filter and 5 frame generation; another number changes no field but still marks and saves.
void shortcut_video_apply_p4_set(int field, int value)
{
    PsxHostVideoSettings r;
    fill_record(r);
    switch (field) {
    case 0: r.fullscreen = value; break;
    case 1: r.internal_res = value; break;
    case 2: r.dynamic_resolution = value; break;
    case 3: r.texture_filter = value; break;
    case 4: r.fmv_filter = value; break;
    case 5: r.frame_generation = value; break;
    default: break;
    }
    psx_video_apply_live(&r);
    video().video_mode = 0;
    psx_video_save_menu_change();
}

void shortcut_video_restore_defaults()
{
    HostVideoState &v = video();
    PsxHostVideoSettings r;
    fill_record(r);
    r.internal_res = 1;
    v.video_internal_res = 1;
    r.texture_filter = 0;
    r.fmv_filter = 0;
    r.scanlines = 0;
    r.scanline_strength = 50;
    r.post_aa = 1;
    r.dynamic_resolution = 0;
    r.frame_generation = 0;
    psx_video_apply_live(&r);
    // These assignments come after the live apply, so they have the last word on what the stored
    // state holds when it is saved.
    v.video_aspect_num = 4;
    v.video_aspect_den = 3;
    psx_debug_display_aspect(4, 3, 0);
    v.video_post_aa = 0;
    v.video_bloom = 0.0;
    v.video_dithering = 1;
    v.video_texture_lod = 0;
    v.video_aniso = 1;
    v.video_fmv_chroma = 0;
    v.video_accurate_blending = 1;
    gl_renderer_set_post_aa(0);
    gl_renderer_set_bloom(0.0);
    gl_renderer_set_dithering(1);
    gl_renderer_set_texture_lod(0, 1);
    gl_renderer_set_fmv_chroma_smoothing(0);
    gl_renderer_set_accurate_blending(1);
    // Off in the renderer only: the stored perspective and PGXP choices stay for the next launch.
    gpu_texture_correction_set(0);
    gl_renderer_set_pgxp_depth(0);
    gl_renderer_set_pgxp_seam(0);
    gl_renderer_set_post_shader("");
    // Mode 2 is the faithful preset; it is set just before the save so that the file records it
    // instead of custom.
    v.video_mode = 2;
    psx_video_save_menu_change();
}

void shortcut_cycle_device(int player)
{
    PlayerInput &p = input_players()[player];
    // Steps keyboard, gamepad, none and back to keyboard.
    const uint32_t next = p.source == kSourceKeyboard ? kSourceGamepad
                                                      : (p.source == kSourceGamepad ? kSourceNone : kSourceKeyboard);
    // Closes the old device before the source changes, whichever source comes next.
    close_player(p);
    if (next == kSourceGamepad) {
        p.source = kSourceGamepad;
        p.guid[0] = 0;
        open_player(p, player);
        // If no controller could be opened, the player falls back to none, so the next press goes
        // on to the keyboard instead of trying the gamepad again.
        if (!p.gamepad) {
            p.source = kSourceNone;
            ui_notice("No controller connected", 1400);
        } else {
            ui_notice("Pad: Controller", 1200);
        }
    } else if (next == kSourceKeyboard) {
        p.source = kSourceKeyboard;
        p.gamepad = nullptr;
        p.instance_id = -1;
        ui_notice("Pad: Keyboard", 1200);
    } else {
        p.source = kSourceNone;
        ui_notice("Pad: disabled", 1200);
    }
    // Reads the source after that fallback, so a gamepad that did not open leaves the port
    // disconnected.
    sio_set_pad_connected(player, p.source != kSourceNone);
}

// Mode 1 is analog and any other value asks for digital. The mode is stored as well as requested,
// because run_fixed reads the stored one to choose the next.
void shortcut_apply_pad_mode(int player, int mode)
{
    input_players()[player].pad_mode = uint32_t(mode);
    sio_request_pad_type(player, mode == 1 ? kPadAnalog : kPadDigital);
    ui_notice(mode == 1 ? "Pad mode: Analog (DualShock)" : "Pad mode: Digital", 1400);
}

void shortcut_pages_reset()
{
    ShortcutMenuShared &m = *shortcut_menu_shared();
    // Clearing the shared state also drops a capture that was still waiting.
    m = ShortcutMenuShared{false, 0, 0, 0};
    s_dialog_timeout_ms = kDialogTimeoutMs;
}
