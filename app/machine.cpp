// machine: the tables that join the guest machine core to the devices and services above it.
#include "app/machine.h"

#include "audio/audio_trace.h"
#include "audio/sdl_audio.h"
#include "audio/spu.h"
#include "codeload/overlay_loader.h"
#include "debug/debug_server.h"
#include "debug/diag_rings.h"
#include "devices/cdrom/cdrom.h"
#include "geometry/gte.h"
#include "geometry/widescreen.h"
#include "gpu/gpu.h"
#include "host/host_frame.h"
#include "host/host_hooks.h"
#include "host/host_menus.h"
#include "host/host_window.h"
#include "input/pad_sampling.h"
#include "input/sio.h"
#include "input/sio_diag.h"
#include "mods/mod_runtime.h"
#include "movie/mdec.h"
#include "render/gl/gl_renderer.h"
#include "render/passes/render_pass.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/machine.h"
#include "snapshots/savestate.h"
#include "ui/host_ui.h"
#include "ui/menu_values.h"
#include "ui/shortcut_menu.h"
#include "xlate/text_xlate.h"

namespace {

// ---- The layers above the GPU, and what lower layers read of the host and the menus ----

const GpuUpperHooks kGpuUpper = {gl_backend_get,
                                 gl_renderer_pgxp_render_wanted,
                                 gl_renderer_note_wide_triangle_recovery,
                                 gl_renderer_select_texture_bank,
                                 gl_renderer_select_texture_bank_live_clut,
                                 gl_renderer_texture_banks_supported,
                                 gl_renderer_frame_generation,
                                 gl_renderer_fg_source,
                                 mod_runtime_on_vblank,
                                 mod_texture_packet_bank,
                                 mod_texture_packet_precision,
                                 text_xlate_vram_upload};

int32_t gpu_display_width()
{
    GpuDisplayInfo di;
    gpu_get_display_info(&di);
    return di.width;
}

int host_headless() { return g_headless; }

const InputHostQueries kInputHost = {host_headless, host_window_get, psx_host_ui_capture_active,
                                     psx_savestate_menu_is_open, savestate_input_guard_active};

const HostMenuPort kMenus = {drain_host_events,
                             host_pause_service,
                             savestate_menu_host_pause_loop,
                             rewind_host_pause_loop,
                             host_pause_loop,
                             rewind_pause_present,
                             hotkey_shortcut_down,
                             psx_direct_shortcut_allowed,
                             shortcut_menu_activate,
                             shortcut_build_rows,
                             psx_shortcut_menu_page,
                             psx_shortcut_menu_set_page,
                             psx_shortcut_menu_category,
                             psx_shortcut_menu_move,
                             psx_shortcut_menu_set_open,
                             psx_shortcut_menu_set_capturing,
                             psx_savestate_menu_set_state,
                             psx_savestate_menu_is_open,
                             psx_savestate_menu_slot,
                             savestate_input_guard_set,
                             savestate_input_guard_active,
                             host_osd_push,
                             host_osd_draw_sdl,
                             host_volume_get,
                             psx_texture_filter_from_ui};

// The large diagnostic rings: each records only while something arms it (PSX_DIAG_RINGS, the debug
// server, a test), so a plain run holds none of their storage.
const DiagRing kDiagRings[] = {
    {"dirty_ram", dirty_ram_logs_arm, dirty_ram_logs_disarm, dirty_ram_logs_bytes},
    {"dma", dma_debug_rings_arm, dma_debug_rings_disarm, dma_debug_rings_bytes},
    {"cdrom", cdrom_debug_rings_arm, cdrom_debug_rings_disarm, cdrom_debug_rings_bytes},
    {"gp0", gpu_gp0_ring_arm, gpu_gp0_ring_disarm, gpu_gp0_ring_bytes},
    {"gte", gte_rings_arm, gte_rings_disarm, gte_rings_bytes},
    {"sio", sio_diag_rings_arm, sio_diag_rings_disarm, sio_diag_rings_bytes},
    {"spu_events", spu_event_ring_arm, spu_event_ring_disarm, spu_event_ring_bytes},
    {"audio_trace", audio_trace_arm, audio_trace_disarm, audio_trace_bytes},
};

} // namespace

void machine_assemble()
{
    psx_machine_set_gpu(gpu_machine_port());
    psx_machine_set_cdrom(cdrom_machine_port());
    psx_machine_set_sio(sio_machine_port());
    psx_machine_set_spu(spu_machine_port());
    psx_machine_set_mdec(mdec_machine_port());
    psx_machine_set_gte(gte_machine_port());
    psx_machine_set_widescreen(widescreen_machine_port());
    psx_machine_set_overlay(overlay_machine_port());
    psx_machine_set_mods(mod_runtime_machine_port());
    psx_machine_set_snapshots(snapshot_machine_port());
    psx_machine_set_render_pass(render_pass_machine_port());
    psx_machine_set_xlate(text_xlate_machine_port());
    psx_machine_set_debug(debug_machine_port());

    gpu_set_upper_hooks(&kGpuUpper);
    gpu_ws_set_display_width_source(gpu_display_width);
    sdl_audio_set_volume_source(host_volume_get);
    input_set_host_queries(&kInputHost);
    host_set_menus(&kMenus);
    diag_rings_register(kDiagRings, int32_t(sizeof kDiagRings / sizeof kDiagRings[0]));
}
