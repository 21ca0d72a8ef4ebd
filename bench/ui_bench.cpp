// ui_bench: a full redraw of each menu picture at 1920 x 1080 (the shortcut menu with seven rows,
// the save-state menu over empty slots, the rewind panel at 1920 x 396 with the snapshots taken
// below), with fonts and with the 8x8 font; and one rewind capture on the sample game (raw
// snapshot, thumbnail, ring store), whose cost per frame is the capture's divided by the interval
// (15 by default: the "per_frame_at_15" counter).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "runtime/core/memory.h"
#include "snapshots/rewind.h"
#include "tests/guest/guest_machine.h"
#include "ui/host_ui.h"
#include "ui/psx_ui.h"
#include "ui/rewind_panel.h"
#include "ui/savestate_menu.h"
#include "ui/shortcut_menu.h"

namespace {

constexpr uint32_t kEntry = 0x80010000u;

bool booted()
{
    static bool ok = [] {
        std::string err;
        if (!guest_machine_power_on(err, VM_SAMPLE_CUE)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return false;
        }
        if (const GuestRunEnd end = guest_machine_run(120); end != GuestRunEnd::frame_limit) {
            std::fprintf(stderr, "the sample's first 120 frames: %s\n", guest_run_end_name(end));
            return false;
        }
        psx_rewind_reset();
        psx_rewind_set_enabled(1);
        psx_rewind_set_interval(1);
        psx_rewind_set_depth(50);
        return psx_rewind_configure(memory_get_bios_checksum(), kEntry) == 1;
    }();
    return ok;
}

void fonts(bool on)
{
    if (on)
        psx_shortcut_menu_init(VM_MENU_ASSETS);
}

void BM_RewindCapture(benchmark::State &st)
{
    if (!booted()) {
        st.SkipWithError("the sample does not boot");
        return;
    }
    for (auto _ : st) {
        psx_rewind_note_frame();
        psx_rewind_poll(&g_guest_machine.cpu, g_guest_machine.cpu.pc);
    }
    // Seconds per frame when one frame in 15 captures.
    st.counters["per_frame_at_15"] = benchmark::Counter(double(st.iterations()) * 15.0,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    st.counters["snapshots"] = double(psx_rewind_snap_count());
}
BENCHMARK(BM_RewindCapture)->Unit(benchmark::kMicrosecond);

void BM_ShortcutMenu(benchmark::State &st)
{
    fonts(st.range(0) != 0);
    static const ShortcutMenuRow rows[] = {
        {"Internal resolution", "4x (1280x960)", 101, 1}, {"Widescreen", "OFF", 102, 1},
        {"Texture filter", "BILINEAR", 103, 1},          {"Scanlines", "ON", 104, 1},
        {"Post effects", nullptr, 0, 0},                 {"FXAA", "ON", 105, 1},
        {"Back", nullptr, 1, 1},
    };
    psx_shortcut_menu_set_rows(rows, 7);
    psx_shortcut_menu_set_page(4);
    psx_shortcut_menu_set_title("VIDEO");
    psx_shortcut_menu_set_open(1);
    psx_shortcut_menu_set_viewport(1920, 1080);
    int w = 0, h = 0;
    for (auto _ : st) {
        psx_shortcut_menu_refresh();
        const uint32_t *px = nullptr;
        psx_shortcut_menu_overlay_image(&px, &w, &h);
        benchmark::DoNotOptimize(px);
    }
    psx_shortcut_menu_set_open(0);
    st.SetLabel(std::to_string(w) + "x" + std::to_string(h) + (psx_ui_ready() ? " fonts" : " 8x8 font"));
}

void BM_SaveStateMenu(benchmark::State &st)
{
    fonts(st.range(0) != 0);
    psx_savestate_menu_set_state(1, 4);
    psx_savestate_menu_set_viewport(1920, 1080);
    int w = 0, h = 0;
    for (auto _ : st) {
        psx_savestate_menu_note_slots_changed();
        const uint32_t *px = nullptr;
        psx_savestate_menu_overlay_image(&px, &w, &h);
        benchmark::DoNotOptimize(px);
    }
    psx_savestate_menu_set_state(0, 4);
    st.SetLabel(std::to_string(w) + "x" + std::to_string(h) + (psx_ui_ready() ? " fonts" : " 8x8 font"));
}

void BM_RewindPanel(benchmark::State &st)
{
    if (!booted()) {
        st.SkipWithError("the sample does not boot");
        return;
    }
    fonts(st.range(0) != 0);
    psx_rewind_toggle();
    psx_rewind_present_tick(100);
    psx_rewind_present_tick(400);
    psx_rewind_set_viewport(1920, 1080 * 176 / 480);
    int w = 0, h = 0;
    for (auto _ : st) {
        rewind_panel_reset();
        psx_rewind_set_viewport(1920, 1080 * 176 / 480);
        const uint32_t *px = nullptr;
        psx_rewind_overlay_image(&px, &w, &h);
        benchmark::DoNotOptimize(px);
    }
    psx_rewind_cancel();
    st.SetLabel(std::to_string(w) + "x" + std::to_string(h) + (psx_ui_ready() ? " fonts" : " 8x8 font"));
}

// The 8x8-font pictures first: fonts, once loaded, stay for the process.
BENCHMARK(BM_ShortcutMenu)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveStateMenu)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewindPanel)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortcutMenu)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveStateMenu)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewindPanel)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
