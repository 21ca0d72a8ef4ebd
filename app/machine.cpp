// machine: the tables that join the guest machine core to the devices and services above it.
#include "app/machine.h"
#include "app/debug_families.h"
#include "app/disc_choice.h"
#include "app/launch_notices.h"
#include "app/overlay_debug.h"
#include "app/run_loop.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "audio/audio_trace.h"
#include "audio/sdl_audio.h"
#include "audio/spu.h"
#include "codeload/bios_module.h"
#include "codeload/overlay_abi.h"
#include "codeload/overlay_loader.h"
#include "debug/debug_server.h"
#include "debug/diag_rings.h"
#include "debug/rings.h"
#include "devices/cdrom/cdrom.h"
#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "geometry/vorn_ot.h"
#include "geometry/widescreen.h"
#include "gpu/gpu.h"
#include "host/display_cadence.h"
#include "host/fast_forward.h"
#include "host/frame_blend_hooks.h"
#include "host/host_frame.h"
#include "host/host_hooks.h"
#include "host/host_menus.h"
#include "host/host_window.h"
#include "host/mod_present.h"
#include "host/savestate_hooks.h"
#include "input/memcard.h"
#include "input/sio_snapshot.h"
#include "gpu/gr_backend.h"
#include "gpu/gpu_vram_dirty.h"
#include "host/present_ring.h"
#include "host/debug_frame_gen.h"
#include "host/debug_shots.h"
#include "input/pad_sampling.h"
#include "input/sio.h"
#include "input/sio_diag.h"
#include "mods/mod_netplay.h"
#include "mods/mod_runtime.h"
#include "movie/mdec.h"
#include "render/gl/gl_frame_blend.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "render/passes/render_pass.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/machine.h"
#include "snapshots/netplay_offline.h"
#include "snapshots/rewind.h"
#include "snapshots/savestate.h"
#include "snapshots/state_digest.h"
#include "textures/gpu_hd_textures.h"
#include "ui/host_events.h"
#include "ui/host_ui.h"
#include "ui/menu_host.h"
#include "ui/menu_values.h"
#include "ui/pause_loops.h"
#include "ui/rewind_panel.h"
#include "ui/savestate_menu.h"
#include "ui/shortcut_menu_model.h"
#include "ui/shortcut_menu.h"
#include "ui/shortcut_pages.h"
#include "ui/ui_hooks.h"
#include "xlate/text_xlate.h"

namespace {

// ---- The layers above the GPU, and what lower layers read of the host and the menus ----

void gl_draw_projected(const WsProjectedVertex tri[3], uint16_t texpage, uint16_t clut_x, uint16_t clut_y,
                       int32_t raw, int32_t semi, int32_t perspective)
{
    GlProjectedVertex v[3];
    for (int i = 0; i < 3; i++)
        v[i] = GlProjectedVertex{tri[i].xw, tri[i].yw, tri[i].w, tri[i].u, tri[i].v, tri[i].r, tri[i].g, tri[i].b};
    gl_renderer_draw_projected_triangle(v, texpage, clut_x, clut_y, raw, semi, perspective);
}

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
                                 text_xlate_vram_upload,
                                 gl_renderer_projective_supported,
                                 gl_draw_projected};

// The glyph patches of the text translation write through the current renderer, as uploads do.
const XlateVramAccess kXlateVram = {gr_vram_read, gr_vram_write};

int32_t gpu_display_width()
{
    GpuDisplayInfo di;
    gpu_get_display_info(&di);
    return di.width;
}

int host_headless() { return g_headless; }

void mod_display_size(int32_t *width, int32_t *height)
{
    GpuDisplayInfo di;
    gpu_get_display_info(&di);
    *width = di.width;
    *height = di.height;
}

// What mods reach of the widescreen layer and the GPU through the mod runtime's forwarders.
const PsxModDisplayPort kModDisplay = {psx_ws_x_margin,
                                       gpu_ws_configured_x_reveal,
                                       gpu_ws_tag_hud_primitive,
                                       gpu_ws_tag_hud_prim,
                                       gpu_ws_tag_screen_mask_quad,
                                       gpu_ws_tag_radial_screen_mask_quad,
                                       gpu_ws_tag_world_primitive,
                                       gpu_ws_set_adaptive_backdrop_preload,
                                       mod_display_size};

// What the mod host services and built-in plugins reach of the GPU, the host frame loop and PGXP.
const PsxModHostPort kModHost = {gpu_set_gp0_source,           gpu_write_gp0,          gpu_write_gp1,
                                 psx_mod_set_load_acceleration, psx_mod_set_disc_speed, psx_mod_set_bezel_artwork,
                                 pgxp_mod_request};

// The renderer draws mod texture banks from the mod runtime's; an active title netplay profile that
// needs banks has them under dual authority too.
int mod_bank_pixels(uint32_t bank, const uint16_t **pixels, int32_t *width, int32_t *height)
{
    *pixels = mod_texture_bank_pixels(bank, width, height);
    return *pixels && *width > 0 && *height > 0 ? 1 : 0;
}
int mod_banks_for_netplay() { return psx_mod_netplay_is_active() && psx_mod_netplay_requires_texture_banks() ? 1 : 0; }
const GlTextureBankSource kModBanks = {mod_bank_pixels, mod_banks_for_netplay, mod_texture_bank_batchable};

const InputHostQueries kInputHost = {host_headless, host_window_get, psx_host_ui_capture_active,
                                     savestate_menu_is_open, savestate_input_guard_active};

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
                             savestate_menu_set_open,
                             savestate_menu_is_open,
                             savestate_menu_slot,
                             savestate_input_guard_set,
                             savestate_input_guard_active,
                             ui_notice,
                             host_osd_draw_sdl,
                             host_volume_get,
                             psx_texture_filter_from_ui};

// The menus reach start-up's disc memory and file dialogs.
const UiAppHooks kUiApp = {persist_boot_disc, launcher_file_dialog_start};

// The devices' savestate sections as the serializer (below them) reaches them.
int ss_gpu_validate(const uint8_t *, uint32_t size) { return size == gpu_snapshot_bytes(); }
int ss_gpu_read(const uint8_t *d, uint32_t n) { return gpu_snapshot_read(d, n); }
void ss_gpu_write(uint8_t *out) { gpu_snapshot_write(out); }
int ss_spu_validate(const uint8_t *, uint32_t n) { return spu_snapshot_len_ok(n); }
int ss_spu_read(const uint8_t *d, uint32_t n) { return spu_snapshot_read(d, n); }
void ss_spu_write(uint8_t *out) { spu_snapshot_write(out); }
uint32_t ss_sio_bytes() { return uint32_t(sio_snapshot_bytes()); }
int ss_sio_validate(const uint8_t *d, uint32_t n) { return sio_snapshot_validate(d, n); }
int ss_sio_read(const uint8_t *d, uint32_t n) { return sio_snapshot_read(d, n); }
int ss_mdec_validate(const uint8_t *d, uint32_t n) { return mdec_snapshot_validate(d, n) ? 1 : 0; }
int ss_mdec_read(const uint8_t *d, uint32_t n) { return mdec_snapshot_read(d, n) ? 1 : 0; }
void ss_spu_cd_write(uint8_t *out) { spu_cd_snapshot_write(out); }
int ss_spu_cd_validate(const uint8_t *d, uint32_t n)
{
    if (n < 4 || n % 4)
        return 0;
    const uint32_t frames = uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
    return frames <= 352800u && n == 4 + 4 * frames;
}
int ss_spu_cd_read(const uint8_t *d, uint32_t n) { return spu_cd_snapshot_read(d, n); }
void ss_vram_out(uint16_t *out) { gr_vram_transfer_out(0, 0, 1024, 512, out); }
void ss_vram_in(const uint16_t *px)
{
    // CPU VRAM is the source every renderer restages from after a load.
    std::memcpy(gpu_get_vram_ptr(), px, 1024 * 512 * 2);
}
const uint16_t *ss_vram_cpu() { return gpu_get_vram_ptr(); }
void ss_after_load()
{
    // No post-load cap on the drive's delays (cdrom_accelerate_after_savestate): a read in flight
    // would deliver its next sector early, and the loaded run would leave the one that was saved.
    sio_resync_after_restore();
}
int32_t ss_vram_dirty_rows() { return gpu_vram_dirty_row_count(); }
void ss_thumbnail(uint32_t *out, int w, int h)
{
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    const int dw = d.width ? d.width : 320, dh = d.height ? d.height : 240;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            out[r * w + c] = d.disabled ? 0xFF000000u : (gpu_display_pixel_argb(&d, c * dw / w, dh * r / h) | 0xFF000000u);
}

const StateDigestModSource kStateDigestMods = {psx_mod_netplay_has_state_digest, psx_mod_netplay_state_digest};

const PsxNetplayPadPort kNetplayPads = {sio_netplay_canonicalize_session_pads};

const SavestateDevicePort kSavestateDevices = {
    gpu_snapshot_bytes, ss_gpu_write, ss_gpu_validate, ss_gpu_read,
    spu_snapshot_bytes, ss_spu_write, ss_spu_validate, ss_spu_read,
    cdrom_snapshot_bytes, cdrom_snapshot_write, cdrom_snapshot_validate, cdrom_snapshot_read,
    ss_sio_bytes, sio_snapshot_write, ss_sio_validate, ss_sio_read,
    mdec_snapshot_bytes, mdec_snapshot_write, ss_mdec_validate, ss_mdec_read,
    spu_cd_snapshot_bytes, ss_spu_cd_write, ss_spu_cd_validate, ss_spu_cd_read,
    sio_snapshot_section_ends, spu_get_ram_ptr, spu_get_ram_bytes,
    ss_vram_out, ss_vram_in, ss_vram_cpu, spu_catch_up, gte_canonicalize_cpu_state,
    ss_after_load, psx_frontend_on_savestate_loaded, ss_thumbnail,
    gpu_vram_dirty_tracking, ss_vram_dirty_rows, gpu_vram_dirty_mask, gpu_vram_dirty_clear,
    gpu_vram_dirty_verify_enabled, psx_frontend_on_savestate_notify, psx_frontend_on_savestate_refused,
};

// The GL presents reach the host's screenshot hand-over and cadence, and draw the menus' pictures.
const GlPresentHostHooks kGlPresentHost = {present_shot_wanted, present_shot_take, present_shot_done,
                                           psx_present_vsync_owns_cadence, host_osd_needs_present,
                                           psx_host_overlay_draw, host_osd_present_done,
                                           host_osd_gl_overlays};

// ---- What the debug server's recorders read of the devices ----

void debug_display_info(DebugDisplayInfo *out)
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    *out = DebugDisplayInfo{d.display_x,  d.display_y,   d.width,           d.height,  d.frame_height,
                            d.top_offset, d.source_skip, d.screen_offset_y, d.depth24, d.disabled};
}

// A 24-bit picture is read from CPU VRAM, where the renderer's 24-bit display policy keeps it; a
// 15-bit one from the OpenGL surface when that renderer draws, since CPU VRAM may lag it.
int debug_copy_vram(uint16_t *dst, int32_t depth24)
{
    if (!depth24 && gl_renderer_fbo_peek_deferred(0, 0, 1024, 512, dst))
        return 1;
    const uint16_t *vram = gpu_get_vram_ptr();
    if (!vram)
        return 0;
    std::memcpy(dst, vram, size_t(1024) * 512 * sizeof(uint16_t));
    return 1;
}

int debug_mdec_recently_active(uint32_t frames) { return mdec_recently_active(frames) ? 1 : 0; }

void debug_pad_slot(int port, DebugPadSlot *out)
{
    *out = DebugPadSlot{uint16_t(sio_get_pad_buttons_slot(port)), uint8_t(sio_get_pad_connected(port) ? 1 : 0),
                        uint8_t(sio_get_pad_analog(port)), {}, {}, uint8_t(sio_get_pad_mode_locked(port) ? 1 : 0)};
    sio_get_pad_sticks(port, out->sticks);
    sio_get_pad_negcon(port, out->negcon);
}

uint32_t debug_sio_irq_total() { return sio_get_irq_ring(nullptr, nullptr); }

WsMachineHooks ws_machine_hooks()
{
    WsMachineHooks h = gpu_ws_machine_hooks();
    h.movie_recent = debug_mdec_recently_active;
    return h;
}

const WsMachineHooks kWsHooks = ws_machine_hooks();

// Rewind steps more finely through movies: 24-bit pictures, MDEC decodes, XA streams.
int rewind_mdec_recent(uint32_t frames) { return mdec_recently_active(frames) ? 1 : 0; }
const RewindMovieQueries kRewindMovie = {gpu_display_is_depth24, rewind_mdec_recent, cdrom_xa_stream_active};

const DebugMachineSources kDebugSources = {debug_display_info,
                                           debug_copy_vram,
                                           sio_get_pad_buttons,
                                           sio_peek_stat,
                                           sio_peek_ctrl,
                                           sio_get_freeze_diag,
                                           sio_get_mc_max_state,
                                           sio_get_tx_writes,
                                           debug_mdec_recently_active,
                                           sio_get_seq,
                                           runtime_request_quit,
                                           psx_vorn_note_wood_batch_ot,
                                           psx_vorn_note_wood_batch_ot_tagged,
                                           psx_vorn_note_sibling_ot_hint,
                                           psx_vorn_wood_batch_ot,
                                           debug_pad_slot,
                                           debug_sio_irq_total,
                                           sio_get_mc_abort_count,
                                           sio_get_mc_read_done};

// The debug server's command families above the debug library, one line each.
const DebugCommandFamily *(*const kDebugFamilies[])() = {
    debug_shots_family,
    text_xlate_debug_family,
    overlay_debug_family,
    debug_profiling_family,
    debug_status_family,
    debug_irq_cdrom_family,
    debug_card_family,
    debug_sio_trace_family,
    debug_audio_family,
    debug_movie_timing_family,
    debug_savestate_family,
    debug_loading_family,
    debug_frame_gen_family,
    debug_gpu_family,
    debug_host_family,
    debug_widescreen_family,
    debug_peek_family,
    debug_renderer_family,
    debug_passes_family,
    debug_video_family,
};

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
    {"pgxp", pgxp_rings_arm, pgxp_rings_disarm, pgxp_rings_bytes},
};

} // namespace

// Geometry correction asks the GPU, which knows every user of the shadow, whether PGXP runs.
void pgxp_rederive() { gpu_pgxp_rederive_enable(); }
const PgxpUpperHooks kPgxpUpper = {pgxp_rederive};

// The texture session reaches the renderer's HD cache and authority switch; the render thread's
// guard joins when that thread exists.
const GpuHdTexturesRendererPort kHdTexturesRenderer = {gl_renderer_set_hd_texture_mode,
                                                       gl_renderer_clear_hd_texture_cache,
                                                       gl_renderer_hd_texture_cached,
                                                       gl_renderer_render_thread_sync};

const SavestateResidencyPort kHdResidency = {gpu_hd_textures_residency_save, gpu_hd_textures_residency_load};

namespace {

// Render passes reach the GPU's register checkpoint, the GTE's render pose and precision checkpoints,
// the widescreen layer's local-view scope, fast-forward and the presentation setters through here.
// The pose records of both sides are the same 76 bytes in the same order.
void pass_pose_get(RenderPassPose *out)
{
    GTERenderPose p{};
    gte_render_pose_get(&p);
    static_assert(sizeof p == sizeof *out, "render pose records differ");
    std::memcpy(out, &p, sizeof p);
}
void pass_pose_set(const RenderPassPose *pose)
{
    GTERenderPose p{};
    std::memcpy(&p, pose, sizeof p);
    gte_render_pose_set(&p);
}
void pass_view_get(int32_t out[3])
{
    GTERenderView v{};
    gte_render_view_get(&v);
    out[0] = v.view_x;
    out[1] = v.view_y;
    out[2] = v.view_z;
}
void pass_view_set(const int32_t view[3])
{
    const GTERenderView v{view[0], view[1], view[2]};
    gte_render_view_set(&v);
}
const RenderPassHooks kPassHooks = {gpu_pass_checkpoint_save,
                                    gpu_pass_checkpoint_restore,
                                    gpu_pass_state_hash,
                                    pass_pose_get,
                                    pass_pose_set,
                                    pass_view_get,
                                    pass_view_set,
                                    gte_precision_checkpoint_begin,
                                    gte_precision_checkpoint_rollback,
                                    gpu_ws_set_local_view_scope,
                                    psx_presentation_fast_forward,
                                    psx_mod_set_frame_interpolation,
                                    psx_mod_set_frame_interpolation_blend,
                                    psx_mod_set_frame_interpolation_source,
                                    psx_mod_option_value};

} // namespace

// The slots of the shards' callback table that the layers above the loader serve; the loader fills
// its own and the core's.
const OverlayPgxpHooks kOverlayPgxp = {psx_pgxp_load, psx_pgxp_store, psx_pgxp_alu, psx_pgxp_muldiv, psx_pgxp_cop2};

// A shadow run's native leg keeps the GTE's side effects in its sandbox.
const OverlayShadowHooks kOverlayShadow = {gte_replay_side_effects_begin, gte_replay_side_effects_end,
                                           gte_precision_speculative_end};

OverlayCallbacks overlay_services()
{
    OverlayCallbacks c = {};
    c.gte_execute = gte_execute;
    c.log_call_entry = debug_server_log_call_entry;
    c.ws_backdrop_x = psx_ws_backdrop_x;
    c.ws_x_margin = psx_ws_x_margin;
    c.ws_backdrop_value = psx_ws_backdrop_value;
    c.gte_read_data = gte_read_data;
    c.gte_read_ctrl = gte_read_ctrl;
    c.gte_write_data = gte_write_data;
    c.gte_write_ctrl = gte_write_ctrl;
    c.ws_player_x_bound = psx_ws_player_x_bound;
    c.gte_precision_store_word = gte_precision_store_word;
    c.ws_depth_bound = psx_ws_depth_bound;
    c.ws_plane_nx = psx_ws_plane_nx;
    c.ws_xclip_bound = psx_ws_xclip_bound;
    c.ws_cull_keep = psx_ws_cull_keep_site;
    c.ws_aspect_cone = psx_ws_aspect_cone_site;
    c.ws_angle = psx_ws_angle_site;
    c.pgxp = &kOverlayPgxp;
    c.ws_screen_x_bound = psx_ws_screen_x_bound;
    c.mod_function_entry = psx_mod_function_entry;
    c.ws_masked_reject = psx_ws_masked_reject_site;
    c.ws_nclip_branch = psx_ws_nclip_branch;
    c.ws_cull_scale = psx_ws_cull_scale_site;
    c.gte_nclip_exact_sign = gte_nclip_exact_sign;
    c.mod_instruction = psx_mod_instruction;
    return c;
}

void machine_assemble_mods()
{
    // Render-pass set-up (a plugin's in-between frames choose their presentation and the generations'
    // flip at activation).
    render_pass_set_hooks(&kPassHooks);
    render_pass_set_gl(gl_renderer_pass_port());
    mod_runtime_set_display_port(&kModDisplay);
    mod_runtime_set_host_port(&kModHost);
    gl_renderer_set_texture_bank_source(&kModBanks);
    // A texture pack a plugin opens at activation switches the renderer's HD mode through this port.
    gpu_hd_textures_set_renderer_port(&kHdTexturesRenderer);
}

void machine_assemble()
{
    render_pass_set_hooks(&kPassHooks);
    render_pass_set_gl(gl_renderer_pass_port());
    psx_machine_set_gpu(gpu_machine_port());
    psx_machine_set_cdrom(cdrom_machine_port());
    psx_machine_set_sio(sio_machine_port());
    psx_machine_set_spu(spu_machine_port());
    psx_machine_set_mdec(mdec_machine_port());
    psx_machine_set_gte(gte_machine_port());
    psx_machine_set_widescreen(widescreen_machine_port());
    psx_machine_set_overlay(overlay_machine_port());
    const OverlayCallbacks services = overlay_services();
    overlay_loader_set_services(&services);
    overlay_loader_set_shadow_hooks(&kOverlayShadow);
    BiosModuleCallbacks bios_services = {};
    bios_services.trace_dispatch = debug_server_trace_dispatch;
    bios_services.log_probe = debug_server_log_probe;
    bios_services.mod_dispatch_guest_function = psx_mod_dispatch_guest_function;
    psx_bios_module_set_services(&bios_services);
    psx_machine_set_mods(mod_runtime_machine_port());
    machine_assemble_mods();
    psx_machine_set_snapshots(snapshot_machine_port());
    savestate_set_devices(&kSavestateDevices);
    state_digest_set_mod_source(&kStateDigestMods);
    savestate_set_residency_port(&kHdResidency);
    psx_netplay_set_pad_port(&kNetplayPads);
    psx_machine_set_render_pass(render_pass_machine_port());
    psx_machine_set_xlate(text_xlate_machine_port());
    text_xlate_set_vram_access(&kXlateVram);
    psx_machine_set_debug(debug_machine_port());

    gpu_set_upper_hooks(&kGpuUpper);
    gpu_hd_textures_set_renderer_port(&kHdTexturesRenderer);
    pgxp_set_upper_hooks(&kPgxpUpper);
    // The store ring stamps each record with the storing pc and the debug server's frame.
    pgxp_set_trace_sources(&g_debug_last_store_pc, &s_frame_count);
    psx_rewind_set_notice_sink(ui_notice);
    memcard_set_notice_sink(ui_notice);
    psx_rewind_set_movie_queries(&kRewindMovie);
    gl_present_set_host_hooks(&kGlPresentHost);
    gl_frame_blend_set_hooks(frame_blend_hooks_get());
    gpu_ws_set_display_width_source(gpu_display_width);
    gpu_ws_set_machine_hooks(&kWsHooks);
    sdl_audio_set_volume_source(host_volume_get);
    input_set_host_queries(&kInputHost);
    host_set_menus(&kMenus);
    psx_host_set_quit_handler(runtime_request_quit);
    ui_set_app_hooks(&kUiApp);
    debug_set_machine_sources(&kDebugSources);
    std::string err;
    for (const auto family : kDebugFamilies)
        if (!debug_server_register_family(family(), err))
            std::fprintf(stderr, "velmorath: %s\n", err.c_str());
    // The devices' rings and the debug library's own, in one table the registry keeps.
    static DiagRing all_rings[64];
    int32_t n = 0;
    for (const DiagRing &r : kDiagRings)
        all_rings[n++] = r;
    int32_t own = 0;
    const DiagRing *debug_rings = debug_diag_rings(&own);
    for (int32_t i = 0; i < own && n < int32_t(sizeof all_rings / sizeof all_rings[0]); ++i)
        all_rings[n++] = debug_rings[i];
    diag_rings_register(all_rings, n);
}
