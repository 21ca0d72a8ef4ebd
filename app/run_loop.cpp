// run_loop: the CPU record's set-up before the main loop, the loop itself, and what follows its return:
// the exit trace, the closing lines, shutdown_runtime and the release of the renderer, windows and SDL.
#include "app/run_loop.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/boot_internal.h"
#include "app/env_switches.h"
#include "app/exit_trace.h"
#include "app/launch_notices.h"
#include "app/netplay_glue.h"
#include "app/startup_state.h"
#include "codeload/overlay_capture.h"
#include "codeload/overlay_compiler.h"
#include "devices/cdrom/disc_identity.h"
#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "guest/bios_standin.h"
#include "host/display_cadence.h"
#include "host/host_frame.h"
#include "host/host_hooks.h"
#include "input/local_mouse.h"
#include "input/memcard.h"
#include "input/host_keymap.h"
#include "input/input_config.h"
#include "mods/mod_session.h"
#include "platform/host_paths.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_settings.h"
#include "runtime/core/bios_backend.h"
#include "runtime/core/bios_hle.h"
#include "runtime/core/icache.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/precise_slice.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/threads.h"
#include "gpu/sw_renderer.h"
#include "gpu/vk_renderer.h"
#include "snapshots/netplay.h"
#include "snapshots/parity_trace.h"
#include "snapshots/rewind.h"
#include "snapshots/savestate.h"
#include "snapshots/selfcheck.h"

namespace {

// Set by runtime_request_quit and read by boot_run_main_loop once the scheduler has returned. A
// failed BIOS boot replaces it with 1.
int s_quit_status = 0; // status a quit request asked the run to end with

const char *image_name() { return psx_bios_image.image_id ? psx_bios_image.image_id : "?"; }

// The BIOS call plan: the kernel-call tier and boot skip where the image has their anchors.
void configure_bios_calls(const StartupContext &ctx)
{
    // The start-up settings hold unless the matching environment variable is set and not empty. An
    // empty variable counts as unset and does not switch anything off.
    bool hle = ctx.bios_hle;
    bool keep_intro = ctx.bios_hle_keep_intro;
    if (const char *v = std::getenv("PSX_BIOS_HLE"); v && v[0])
        hle = env_flag("PSX_BIOS_HLE");
    if (const char *v = std::getenv("PSX_BIOS_HLE_KEEP_INTRO"); v && v[0])
        keep_intro = env_flag("PSX_BIOS_HLE_KEEP_INTRO");
    // The first three fields are what the run wants, the last three what it has. An anchor or
    // entry address of 0 means there is none, and the plan weighs the wishes against these.
    const PsxBiosHlePlan plan = {hle ? 1 : 0,
                                 keep_intro ? 1 : 0,
                                 ctx.fast_boot ? 1 : 0,
                                 psx_bios_image.deliver_event_ret != 0 ? 1 : 0,
                                 psx_bios_image.shell_entry_phys != 0 ? 1 : 0,
                                 ctx.entry_pc != 0 ? 1 : 0};
    PsxBiosHlePlanResult r = {};
    psx_bios_hle_plan(&r, &plan);
    if (r.call_tier_unavailable)
        std::printf("velmorath: bios_hle kernel-call tier unavailable on %s (no DeliverEvent anchor); kernel calls "
                    "stay LLE\n",
                    image_name());
    if (r.boot_skip_unavailable)
        std::printf("velmorath: BIOS boot-skip unavailable on %s (no shell entry anchor); playing the real intro\n",
                    image_name());
    // The plan's results are applied, not the wishes, so a tier the image cannot support stays
    // off. The line printed next asks the backend for its state and so shows what is really in
    // force.
    psx_bios_hle_configure(r.call_tier_on, r.boot_skip_on);
    std::printf("velmorath: bios_backend=%s  bios_boot=%s  image=%s\n", psx_bios_hle_backend_name(),
                psx_bios_hle_boot_skip_enabled() ? "HLE (shell skipped)" : "LLE (real intro)", image_name());
}

void configure_keymap(const StartupContext &ctx)
{
    // The config.ini beside the executable wins over one in the current folder. With neither
    // present the loader is still called, with a null path.
    const std::filesystem::path beside = exe_dir_from_argv(ctx.argv0) / "config.ini";
    if (host_is_regular(beside))
        host_keymap_load(beside.c_str());
    else if (host_is_regular("config.ini"))
        host_keymap_load("config.ini");
    else
        host_keymap_load(nullptr);
}

// The identity a run's savestates belong to: the game's entry pc, or for a disc booted without a
// game.toml the first 32 bits of its table-of-contents fingerprint (the same disc gives the same
// slots, another disc other ones); 0 when neither is known.
uint32_t state_identity(const StartupContext &ctx)
{
    // A known entry pc settles it without opening the disc. With no disc either, this returns the
    // 0 that means no identity.
    if (ctx.entry_pc != 0 || ctx.disc.empty())
        return ctx.entry_pc;
    const VelmorathV4::DiscIdentity id = VelmorathV4::identify_disc(ctx.disc, "", 0, false, false, nullptr);
    if (!id.toc_mounted || id.toc_fingerprint.size() < 8)
        return 0;
    // Eight hex digits make 32 bits: a fingerprint starting "0000001a" gives 26. Digits that are
    // all zero give 1, because the caller takes 0 as unknown and would leave saves off.
    const uint32_t v = uint32_t(std::strtoul(id.toc_fingerprint.substr(0, 8).c_str(), nullptr, 16));
    return v != 0 ? v : 1;
}

// Savestates and rewind belong to a known game or disc.
void configure_saves(const StartupContext &ctx, bool netplay, int disc_scope)
{
    // Without an identity nothing below runs: savestates and rewind stay unconfigured and
    // PSX_LOAD_SLOT is not looked at.
    const uint32_t identity = state_identity(ctx);
    if (identity == 0)
        return;
    const uint32_t checksum = memory_get_bios_checksum();
    savestate_set_disc_scope(disc_scope);
    const bool bundled = psx_bios_image.bundled != 0;
    savestate_configure(ctx.memcard_dir.c_str(), checksum, identity, bundled ? "openbios" : "scph1001",
                        bundled ? psx_bios_image.crc32 : 0);
    psx_rewind_set_enabled(g_rewind_enabled);
    psx_rewind_set_depth(g_rewind_depth);
    psx_rewind_set_interval(g_rewind_interval);
    psx_rewind_configure(checksum, identity);
    int slot = -1;
    // Slots run from 0 to 11, and a number outside that range is ignored without a message. The
    // load is only requested here, before the main loop starts, and the message appears only if
    // the request was accepted.
    if (env_number("PSX_LOAD_SLOT", slot) && slot >= 0 && slot <= 11) {
        if (netplay)
            std::printf("velmorath: PSX_LOAD_SLOT=%d ignored (use the save-state menu after netplay starts)\n", slot);
        else if (savestate_request_load(slot))
            std::printf("velmorath: PSX_LOAD_SLOT=%d staged\n", slot);
    }
}

void configure_traces()
{
    const bool parity = env_flag("PSX_PARITY_TRACE");
    if (parity) {
        const uint32_t tcb = env_u32_or("PSX_PARITY_TCB", 0xA000E35Cu);
        const uint32_t trigger = env_u32_or("PSX_PARITY_TRIGGER", 0x800CD3F8u);
        uint32_t watch[6] = {0x801FEB78u, 0x8006D9ACu, 0x800CD3F8u, 0x800CD3FCu, 0x800CD404u, 0x800200F4u};
        int count = 6;
        const char *list = std::getenv("PSX_PARITY_WATCH");
        if (list && list[0]) {
            // A list from the environment replaces all six defaults and is not added to them. The
            // end of the string is handled like a comma so that the last item is kept; empty items
            // are skipped and those after the sixth dropped. "0x80010000,,0x80020000" gives two
            // addresses.
            count = 0;
            std::string item;
            for (const char *p = list;; ++p) {
                if (*p == ',' || *p == 0) {
                    if (!item.empty() && count < 6)
                        watch[count++] = parse_u32_base0(item.c_str());
                    item.clear();
                    if (*p == 0)
                        break;
                } else {
                    item += *p;
                }
            }
        }
        parity_trace_config(tcb, trigger, 136, 0, watch, count);
        parity_trace_arm(1);
        std::printf("velmorath: parity trace ARMED tcb=0x%08X trigger=0x%08X (%d watch)\n", tcb, trigger, count);
    }
    // The parity trace brings the device-event trace with it; PSX_DEVTRACE arms the latter alone.
    if (parity || env_flag("PSX_DEVTRACE")) {
        device_trace_arm(1);
        std::printf("velmorath: device-event trace ARMED\n");
    }
}

} // namespace

void boot_prepare_cpu(StartupContext &ctx, CPUState *cpu, bool netplay, int disc_scope)
{
    // The reset comes first so that it cannot undo the start address and status value stored
    // below.
    memory_reset_cpu_record(cpu);
    psx_icache_reset();
    configure_bios_calls(ctx);
    cpu->pc = 0xBFC00000u;
    cpu->cop0[12] = 0x00400000u;
    configure_keymap(ctx);
    configure_saves(ctx, netplay, disc_scope);
    psx_netplay_bind_guest_saves();
    // These calls hand out addresses inside the caller's record, so cpu must stay in place for as
    // long as the runtime uses them.
    memory_set_sr_ptr(&cpu->cop0[12]);
    psx_irq_set_cause_ptr(&cpu->cop0[13]);
    debug_server_set_cpu(cpu);
    psx_netplay_bind_cpu(cpu);
    psx_selfcheck_init(cpu, memory_get_bios_checksum(), ctx.entry_pc);
    std::printf("velmorath runtime: executing from PC=0x%08X\n", cpu->pc);
    std::printf("velmorath: thread scheduler = %s (PSX_HLE_SCHEDULER)\n", psx_hle_scheduler_name());
    std::fflush(stdout);
    configure_traces();
}

int boot_run_main_loop(const StartupContext &ctx, CPUState *cpu)
{
    if (psx_netplay_active())
        netplay_barrier_admit(-1);
    // A return to the lobby may already have been requested before the loop, for instance during
    // the barrier, and then the guest does not run at all. The test is repeated afterwards because
    // the request can also arrive while the scheduler runs.
    const bool lobby_return = psx_return_to_lobby_requested() && netplay_from_lobby();
    if (!lobby_return)
        psx_scheduler_run(cpu);
    // Only a process the lobby started leaves here, with status 0 and without the exit trace or
    // shutdown_runtime. In any other process the same request merely ended the loop, and the
    // normal ending follows.
    if (psx_return_to_lobby_requested() && netplay_from_lobby()) {
        teardown_game_session_keep_lobby();
        VelmorathV4::mod_runtime_end_netplay();
        psx_lobby_disconnect();
        SDL_Quit();
        return 0;
    }
    // The trace is diagnostic: a file that cannot be written is skipped. It goes beside the
    // executable with the run's other files, never into whatever folder the run was started from.
    std::string err;
    write_exit_trace((exe_dir_from_argv(ctx.argv0) / "psx_cps_exit_trace.json").c_str(), cpu, err);
    if (env_flag("PSX_EXIT_HALT"))
        psx_fatal_halt("top-level dispatch returned PC=0 (abnormal boot exit \xE2\x80\x94 inspect live)");
    std::printf("velmorath runtime: execution completed, PC=0x%08X\n", cpu->pc);
    std::printf("velmorath runtime: [slice diag] slice_fired=%llu slice_irq_taken=%llu dirty_insns=%llu exit_pc=0x%08X "
                "reason=%u iter=%u dispatchable=%u dirty=%u in_text=%u want=%u\n",
                (unsigned long long)g_slice_fired, (unsigned long long)g_slice_irq_taken,
                (unsigned long long)g_dirty_ram_insns_run, g_slice_exit_pc, g_slice_exit_reason, g_slice_exit_iter,
                g_slice_exit_dispatchable, g_slice_exit_dirty, g_slice_exit_in_text, g_slice_exit_want);
    std::fflush(stdout);
    // The stand-in BIOS ends the run the same way when it could start no program; that is a failed
    // boot, told to the player (in a box while the window is still up) and to the caller.
    int code = s_quit_status;
    // A reported boot failure overrides the quit status. The message comes before shutdown_runtime
    // and boot_host_release because its box needs the window.
    if (std::string why; bios_standin_boot_failure(why)) {
        launcher_failure("Game Could Not Be Started",
                         "The BIOS reports: " + why + ".\n\nDisc:\n" +
                             (ctx.disc.empty() ? std::string("(none: the drive is empty)") : ctx.disc.string()),
                         1);
        code = 1;
    }
    shutdown_runtime();
    boot_host_release();
    return code;
}

// The order matters near the end: the compiler and automatic capture are shut down and pending
// capture writes waited for before the store is written a last time. The debug server goes last,
// after everything its commands report on.
void shutdown_runtime()
{
    psx_local_mouse_clear();
    psx_netplay_shutdown();
    psx_rewind_shutdown();
    memcard_flush_all();
    autocompile_shutdown();
    overlay_autocapture_shutdown();
    overlay_capture_wait_pending();
    overlay_capture_write_json();
    boot_audio_close();
    input_close_players();
    debug_server_shutdown();
}

// Borrows the return-to-lobby request as the signal that ends the main loop. The status is stored
// first, so it is in place when the loop returns; a lobby-started process takes the lobby path
// instead and returns 0.
void runtime_request_quit(const char *origin, int status)
{
    psx_crash_trace_set_exit_origin(origin);
    s_quit_status = status;
    psx_request_return_to_lobby();
}

// Ends the game but not the process-wide services: unlike shutdown_runtime it leaves the debug
// server, compiler and capture store alone. The lobby connection is left too, and
// boot_run_main_loop closes it afterwards.
void teardown_game_session_keep_lobby()
{
    psx_netplay_shutdown();
    psx_rewind_shutdown();
    memcard_flush_all();
    boot_audio_close();
    input_close_players();
    if (g_vk_active)
        vk_renderer_shutdown();
    if (g_gl_active) {
        // The render thread is stopped before the menu's draw callback is removed and the renderer
        // shut down, so it cannot be drawing with either while they go away.
        gl_renderer_render_thread_stop();
        if (const PsxMenuProvider *provider = psx_menu_provider()) {
            // The menu's hooks are taken out before its session_end runs, so no draw or input call
            // reaches a provider that has already ended. session_end is optional.
            psx_host_overlay_set_draw_cb(nullptr, nullptr);
            psx_host_set_input_sink(nullptr, nullptr);
            psx_host_set_ui_capture(0);
            psx_host_pause_pop();
            if (provider->session_end)
                provider->session_end(provider->user_data);
            psx_menu_set_provider(nullptr);
        }
        gl_renderer_shutdown();
        g_gl_active = 0;
    }
    boot_window_close();
    netplay_present_modes_clear();
    gl_renderer_set_cpu_auth_dual(0);
    sw_set_faithful_authority(0);
    psx_lobby_set_ready(0);
    psx_lobby_clear_launch_pending();
    // Clears the very request that led here, so a caller must test it before this function, as
    // boot_run_main_loop does.
    psx_clear_return_to_lobby();
}
