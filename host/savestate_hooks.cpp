// savestate_hooks: the host side reset after a load and the post-load probe. The probe's report
// line keeps its full field list; counters whose subsystem does not count yet (interrupt-check
// paths, the overlay loader's skips, VBlank delivery, dirty-RAM and idle-skip statistics, the
// VSync-query horizon, the overlay call-unit depth) print 0.
#include "host/savestate_hooks.h"

#include "host/dynres.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "audio/sdl_audio.h"
#include "debug/debug_history.h"
#include "devices/cdrom/cdrom.h"
#include "geometry/motion.h"
#include "gpu/gpu.h"
#include "host/frame_pacer.h"
#include "host/frame_telemetry.h"
#include "host/host_frame.h"
#include "host/present_dispatch.h"
#include "host/sdl_present.h"
#include "input/local_mouse.h"
#include "mods/mod_runtime.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "runtime/core/cycles.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"
#include "runtime/core/threads.h"

namespace {

// The armed message in probe_arm spells out 300 as text, so a change here has to be made there
// too.
constexpr int kProbeVblanks = 300;
constexpr int kListMax = 8;
constexpr int kQuietAfter = 32; // while drawing, only every 15th report after the first 32
constexpr int kQuietEvery = 15;

// Distinct program counters with hit counts; a ninth address is dropped.
struct PcList {
    uint32_t pc[kListMax];
    uint32_t hits[kListMax];
    int n;
};

// The fields fall into three groups: the countdown (left, index), the bases from which each step
// takes its deltas, and the totals for the closing line. The probe is idle whenever left is 0, so
// nothing else has to be cleared to stop it.
struct Probe {
    int enabled;         // -1 until PSX_POST_LOAD_PROBE is read
    int left;            // VBlanks still reported
    int index;           // reports made
    uint64_t gp0_base;   // GP0 count at the previous report
    uint64_t cyc_base;   // guest cycle count at the previous report
    uint64_t svc_base;   // device services counted at the previous report
    double ms_base;      // host milliseconds at the previous report
    uint64_t swap_tot, skip_tot, dirty_tot, gp0_tot;
    bool stalled;
    int stalled_vblanks;
    PcList stall_pcs, live_pcs;
};

Probe s_probe = {-1, 0, 0, 0, 0, 0, 0.0, 0, 0, 0, 0, false, 0, {}, {}};

// A steady clock never steps back when the system time is changed, so the difference between two
// readings is a true interval. A single value has no meaning as a time of day.
double host_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void list_add(PcList &l, uint32_t pc)
{
    for (int i = 0; i < l.n; ++i) {
        if (l.pc[i] == pc) {
            // The count stops at its maximum instead of wrapping to 0, which would make the
            // hottest address look like a rare one.
            if (l.hits[i] != 0xFFFFFFFFu)
                ++l.hits[i];
            return;
        }
    }
    // The search above comes first, so a full list still counts hits on the eight addresses it
    // holds; only new ones are turned away. The list therefore favours the addresses seen earliest
    // in a stall.
    if (l.n >= kListMax)
        return;
    l.pc[l.n] = pc;
    l.hits[l.n] = 1;
    ++l.n;
}

void list_dump(const char *what, const PcList &l, const char *label)
{
    if (l.n == 0)
        return;
    std::fprintf(stderr, "post_load_probe %s (%s):", what, label);
    for (int i = 0; i < l.n; ++i)
        std::fprintf(stderr, " 0x%08X\xC3\x97%u", l.pc[i], l.hits[i]);
    std::fputc('\n', stderr);
}

void dump_lists(const char *label)
{
    list_dump("stall_pcs", s_probe.stall_pcs, label);
    list_dump("live_pcs", s_probe.live_pcs, label);
}

// Runs when the probe is armed and again when drawing resumes, so each stall is reported with its
// own addresses and its own length.
void clear_stall()
{
    s_probe.stalled = false;
    s_probe.stalled_vblanks = 0;
    s_probe.stall_pcs = PcList{};
    s_probe.live_pcs = PcList{};
}

// The variable is looked up once and the answer kept; changing the environment later has no effect
// until post_load_probe_reset puts enabled back to -1.
bool probe_enabled()
{
    if (s_probe.enabled < 0) {
        const char *v = std::getenv("PSX_POST_LOAD_PROBE");
        s_probe.enabled = (v && v[0] == '1') ? 1 : 0;
    }
    return s_probe.enabled == 1;
}

// Takes fresh baselines so that the first report covers only the time since the load. Loading
// again in the middle of a run starts over with 300 VBlanks and report 1, dropping the totals and
// stall lists gathered so far.
void probe_arm()
{
    if (!probe_enabled()) {
        s_probe.left = 0;
        // Also switched off here, so that the cycle diagnostics do not stay on when the probe is
        // disabled.
        g_plp_cycle_diag = 0;
        return;
    }
    Probe &p = s_probe;
    p.gp0_base = gpu_get_gp0_count();
    p.cyc_base = psx_cycle_count;
    p.svc_base = g_plp_svc_calls;
    p.ms_base = host_ms();
    p.swap_tot = p.skip_tot = p.dirty_tot = p.gp0_tot = 0;
    clear_stall();
    p.left = kProbeVblanks;
    p.index = 0;
    gl_renderer_present_probe_reset();
    g_plp_cycle_diag = 1;
    std::fputs("savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n",
               stderr);
}

// The guest words the line shows, read without side effects.
uint32_t peek(uint32_t addr)
{
    // Starts at 0 so that a defined value is printed even if the peek leaves v untouched.
    uint32_t v = 0;
    psx_peek_word(addr, &v);
    return v;
}

} // namespace

void psx_frontend_on_savestate_loaded()
{
    // The loaded moment has its own projections, mouse steering and RAM: the mods' are laid again.
    psx_projection_reset_session();
    psx_local_mouse_reset();
    mod_runtime_on_savestate_loaded();
    debug_server_note_savestate_loaded();
    // The old deadline belongs to a moment that no longer exists: pace from now.
    host_frame_pacer()->deadline = 0;
    present_force_after_load();
    smooth_60_reset();
    frame_report_rebase();
    // The frames around a load measure the load, not the game: the governors wait 2 s.
    dynres_note_savestate_hold(2.0);
    // The pump re-bases on the restored cycle count instead of stretching to catch up.
    sdl_audio_request_cycle_resync();
    depth24_cutover_on_savestate_loaded();
    gpu_depth24_on_savestate_loaded();
    gl_renderer_restage_vram_after_savestate();
    gl_renderer_invalidate_present();
    // Armed last, so that the baselines are taken after all the resets above have run.
    probe_arm();
}

// The countdown drops before anything is reported, so the last report runs with left at 0. That
// value forces its line out and then prints the DONE summary.
void post_load_probe_step(bool turbo, bool reached)
{
    Probe &p = s_probe;
    if (p.left <= 0)
        return;
    ++p.index;
    --p.left;
    uint64_t skips = 0, swaps = 0, marks = 0;
    int32_t force = 0;
    gl_renderer_present_probe_take(&skips, &swaps, &marks, &force);
    p.swap_tot += swaps;
    p.skip_tot += skips;
    p.dirty_tot += marks;
    const uint64_t gp0 = gpu_get_gp0_count();
    // Each base moves to the current reading straight after its delta is taken, even when this
    // step prints nothing. A printed line thus covers one step, not the whole gap since the last
    // printed line; only the totals span the run.
    const uint64_t gp0_delta = gp0 - p.gp0_base;
    p.gp0_base = gp0;
    p.gp0_tot += gp0_delta;
    const uint64_t cyc_delta = psx_cycle_count - p.cyc_base;
    p.cyc_base = psx_cycle_count;
    const uint64_t svc_delta = g_plp_svc_calls - p.svc_base;
    p.svc_base = g_plp_svc_calls;
    const double now_ms = host_ms();
    const double ms = now_ms - p.ms_base;
    p.ms_base = now_ms;

    CPUState *cpu = debug_cpu_ptr;
    // Without a CPU pointer all the register fields read 0, and the two guest words are not peeked
    // at all.
    const uint32_t live = cpu ? cpu->pc : 0, ra = cpu ? cpu->gpr[31] : 0;
    const uint32_t sr = cpu ? cpu->cop0[12] : 0, cause = cpu ? cpu->cop0[13] : 0;
    const uint32_t tcb = cpu ? psx_sched_current_tcb(cpu) : 0;
    const uint32_t gp = cpu ? cpu->gpr[28] : 0;
    const int32_t gp9f8 = cpu ? int32_t(peek(gp + 0x9F8)) : 0, gpa48 = cpu ? int32_t(peek(gp + 0xA48)) : 0;
    const uint32_t irq_pc = psx_last_irq_check_pc(), resume = psx_compiled_irq_resume_pc();
    const uint32_t func = g_debug_current_func_addr, store = g_debug_last_store_pc;
    uint64_t checks = 0, cool = 0, entries = 0, blocks = 0;
    int32_t disp = 0, exc = 0;
    psx_get_freeze_diag(&checks, &disp, &exc, &cool, &entries, &blocks);
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    const int rect_dirty = (d.width > 0 && d.height > 0)
                               ? gl_renderer_present_rect_dirty(d.display_x, d.display_y, d.width, d.height)
                               : 0;
    CdromDebugSnapshot cd{};
    cdrom_debug_snapshot(&cd);

    // No GP0 traffic since the previous step counts as a stall. Example: steps 5, 6 and 7 add
    // nothing and step 8 does, so step 8 prints STALL_END at #8 after 3 vblanks.
    if (gp0_delta == 0) {
        ++p.stalled_vblanks;
        p.stalled = true;
        // The resume address stands in when no interrupt check has left an address. This list gets
        // two entries a step, this one and the current function, and both share its eight slots.
        list_add(p.stall_pcs, irq_pc ? irq_pc : resume);
        list_add(p.stall_pcs, func);
        list_add(p.live_pcs, live);
    } else if (p.stalled) {
        std::fprintf(stderr,
                     "post_load_probe STALL_END at #%d after %d vblanks (irq_pc=0x%08X resume=0x%08X func=0x%08X "
                     "live=0x%08X ra=0x%08X unit=%d disp=%d)\n",
                     p.index, p.stalled_vblanks, irq_pc, resume, func, live, ra, 0, disp);
        dump_lists("end");
        clear_stall();
    }
    // Stalled steps and the last one get past this test. While drawing, reports 1 to 32 are
    // printed, 33 to 44 are silent and 45 is the next one out.
    if (gp0_delta != 0 && p.index > kQuietAfter && p.index % kQuietEvery != 0 && p.left > 0)
        return;
    // Arguments match the format by position and by type, so a placeholder 0ull can only give way
    // to another 64-bit value. iec is bit 0 of sr and im2 is bit 10: sr=0x00000401 prints both as
    // 1. The cool count is clamped to 0x7FFFFFFF because its field is a signed int.
    std::fprintf(
        stderr,
        "post_load_probe #%d: live=0x%08X ra=0x%08X irq_pc=0x%08X resume=0x%08X func=0x%08X store=0x%08X "
        "idle=0x%08X unit=%d disp=%d turbo=%d reached=%d swap=%llu skip=%llu dirty_marks=%llu force=%d "
        "rect_dirty=%d fb=%ux%u@(%u,%u) dis=%d d24=%d gp0=%llu cd(pend=%d cmd=0x%02X dly=%d read=%d rdly=%d xa=%d "
        "wait=%d boost=%d) exc=%d cool=%d istat=0x%X imask=0x%X vb(r=%llu d=%llu a=%llu) tcb=0x%08X gp9f8=%d "
        "gpA48=%d dirty_blks=%llu dins=%llu dpump=%llu stores=%llu sr=0x%08X iec=%d im2=%d cause=0x%08X cyc=%llu "
        "host_ms=%.2f chk(e=%llu fsr=%llu fn=%llu mid=%llu eval=%llu irq=%llu) ci(unit=%llu supp=%llu none=%llu "
        "sr=%llu deliv=%llu enter=%llu) adv(n=%llu sum=%llu max=%u svc=%llu) idle_skip(n=%llu cyc=%llu) "
        "hz(n=%llu cyc=%llu)\n",
        p.index, live, ra, irq_pc, resume, func, store, 0u, 0, disp, turbo ? 1 : 0, reached ? 1 : 0,
        (unsigned long long)swaps, (unsigned long long)skips, (unsigned long long)marks, force, rect_dirty,
        unsigned(d.width), unsigned(d.height), unsigned(d.display_x), unsigned(d.display_y), d.disabled, d.depth24,
        (unsigned long long)gp0_delta, cd.pending_active, unsigned(cd.pending_cmd), cd.pending_cycles, cd.reading,
        cd.read_delay, cdrom_xa_stream_active(), cdrom_savestate_cd_wait_active(),
        cdrom_savestate_boost_vblanks_remaining(), exc, int(cool > 0x7FFFFFFF ? 0x7FFFFFFF : cool), i_stat, i_mask,
        0ull, 0ull, 0ull, tcb, gp9f8, gpa48, 0ull, 0ull, 0ull, 0ull, sr, int(sr & 1u), int((sr >> 10) & 1u), cause,
        (unsigned long long)cyc_delta, ms, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull,
        0ull, 0ull, 0u, (unsigned long long)svc_delta, 0ull, 0ull, 0ull, 0ull);
    if (p.left > 0)
        return;
    // A stall that outlasts the run never reaches the STALL_END branch, so its addresses are
    // printed here or not at all.
    if (p.stalled)
        dump_lists("done-still-stalled");
    g_plp_cycle_diag = 0;
    std::fprintf(stderr, "post_load_probe DONE: n=%d swap_tot=%llu skip_tot=%llu dirty_tot=%llu gp0_tot=%llu\n",
                 p.index, (unsigned long long)p.swap_tot, (unsigned long long)p.skip_tot,
                 (unsigned long long)p.dirty_tot, (unsigned long long)p.gp0_tot);
}

int post_load_probe_vblanks_left() { return s_probe.left; }

// With left at 0 a step returns at once, and with enabled at -1 the next load reads the
// environment again.
void post_load_probe_reset()
{
    s_probe = Probe{-1, 0, 0, 0, 0, 0, 0.0, 0, 0, 0, 0, false, 0, {}, {}};
    g_plp_cycle_diag = 0;
}
