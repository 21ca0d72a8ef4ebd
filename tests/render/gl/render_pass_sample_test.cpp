// Render passes on the whole machine: the sample game booted in front of the OpenGL renderer on
// llvmpipe, paused at a VBlank, and a mod's transaction that re-runs the sample's own frame code
// (clearing its ordering table by DMA, building the cube's packets with the GTE, handing the list to
// the GPU by DMA) on the interpreter as guest spans. The machine must come back exactly as it was:
// the state hash before the pass equals the one after the rollback, and every byte of RAM, the
// scratchpad, the CPU record, VRAM (the GPU's copy and the renderer's) and the displayed picture are
// unchanged; a run that had a pass goes on to the same pictures as one that had none. Device reads
// and a runaway callback abort the pass the same way. Eyes rendered from equal poses give equal
// pictures, from poses apart shifted ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "geometry/gte.h"
#include "geometry/motion.h"
#include "geometry/pgxp.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_renderer.h"
#include "render/passes/render_pass.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "tests/guest/guest_machine.h"
#include "tests/render/gl/gl_test_support.h"
#include "textures/texture_image.h"

namespace {

constexpr int32_t kScale = 2;

// Every transaction proves its rollback by the state hash (the setting is read once, at the first).
[[maybe_unused]] const int kVerifyOn = setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
constexpr uint32_t kWarmFrames = 90;

// The sample's functions from its ELF symbol table (mipsel nm -S): address and size.
struct Fn {
    uint32_t addr = 0, size = 0;
};

std::map<std::string, Fn> sample_symbols()
{
    std::map<std::string, Fn> out;
    const std::string cmd = std::string(VM_MIPS_NM) + " -S " + VM_SAMPLE_ELF;
    std::FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        unsigned long long addr = 0, size = 0;
        char type = 0;
        char name[256] = {};
        // 32-bit addresses are listed sign-extended to 64 bits.
        if (std::sscanf(line, "%llx %llx %c %255s", &addr, &size, &type, name) == 4 && (type == 'T' || type == 't'))
            out[name] = Fn{uint32_t(addr), uint32_t(size)};
    }
    pclose(p);
    return out;
}

struct Sample {
    Fn begin_frame, draw_cube, end_frame, main;
    bool ok = false;
};

Sample sample_functions()
{
    static Sample s = [] {
        Sample r;
        const auto syms = sample_symbols();
        auto get = [&](const char *n, Fn &f) {
            auto it = syms.find(n);
            if (it == syms.end() || it->second.size == 0)
                return false;
            f = it->second;
            return true;
        };
        r.ok = get("gfx_begin_frame", r.begin_frame) && get("gte_draw_cube", r.draw_cube) &&
               get("gfx_end_frame", r.end_frame) && get("main", r.main);
        return r;
    }();
    return s;
}

// One guest function as a span: from its first instruction to its end, returning there.
bool run_function(CPUState *ctx, const Fn &f, uint32_t a0 = 0)
{
    ctx->gpr[4] = a0;
    ctx->gpr[31] = f.addr + f.size;
    return psx_mod_run_guest_span(ctx, f.addr, f.addr + f.size) == 1;
}

struct DrawState {
    int32_t view_x = 0;      // the eye's view offset (guest units)
    uint32_t cube_frame = 0; // the frame the cube is drawn at
    int spans_ok = 0;
};

// The sample's frame: its ordering table cleared, the cube's packets built, the list sent to the GPU.
int draw_frame(CPUState *ctx, void *user, uint32_t)
{
    DrawState *d = static_cast<DrawState *>(user);
    const Sample s = sample_functions();
    // The caller's registers stay as the pause left them; the spans only borrow a0 and ra.
    d->spans_ok += run_function(ctx, s.begin_frame);
    d->spans_ok += run_function(ctx, s.draw_cube, d->cube_frame);
    d->spans_ok += run_function(ctx, s.end_frame);
    return 1;
}

int draw_eye(CPUState *ctx, void *user, int eye)
{
    DrawState *d = static_cast<DrawState *>(user);
    psx_mod_render_view_offset(eye == 1 ? d->view_x : 0, 0, 0);
    return draw_frame(ctx, user, 0);
}

// Everything of the machine a pass could touch and a reader can see.
struct MachineImage {
    CPUState cpu{};
    std::vector<uint8_t> ram, scratch;
    std::vector<uint16_t> vram, gl_vram;
    std::vector<uint32_t> picture;
    uint64_t cycles = 0, stores = 0;
    uint32_t istat = 0, imask = 0, since_vblank = 0;
};

std::vector<uint32_t> displayed_picture()
{
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    const int32_t W = info.width * kScale, H = info.height * kScale;
    std::vector<uint32_t> px(size_t(W) * size_t(H));
    int32_t got_w = 0, got_h = 0;
    if (!gl_renderer_read_display_hires(info.display_x, info.display_y, info.width, info.height, px.data(), W * H,
                                        &got_w, &got_h) ||
        got_w != W || got_h != H)
        return {};
    return px;
}

MachineImage machine_image()
{
    MachineImage m;
    m.cpu = g_guest_machine.cpu;
    const uint8_t *ram = memory_get_ram_ptr();
    m.ram.assign(ram, ram + g_psx_ram_size);
    const uint8_t *sp = memory_get_scratchpad_ptr();
    m.scratch.assign(sp, sp + 1024);
    // VRAM as the GPU hands it out (a VRAM-to-CPU transfer), which first brings the GPU's copy up to
    // date with what the renderer drew; then the renderer's own words and the displayed picture.
    m.vram.resize(1024 * 512);
    gr_vram_transfer_out(0, 0, 1024, 512, m.vram.data());
    m.gl_vram.resize(1024 * 512);
    if (!gl_renderer_fbo_peek(0, 0, 1024, 512, m.gl_vram.data()))
        m.gl_vram.clear();
    m.picture = displayed_picture();
    m.cycles = psx_cycle_count;
    m.stores = g_guest_store_count;
    m.istat = i_stat;
    m.imask = i_mask;
    m.since_vblank = interrupts_get_cycles_since_vblank();
    return m;
}

// The first difference, or "" when the two images are equal. The guest store counter runs on across
// boots, so only images of one run compare it.
std::string difference(const MachineImage &a, const MachineImage &b, bool same_run = true)
{
    if (same_run && a.stores != b.stores)
        return "guest store counter";
    if (std::memcmp(&a.cpu, &b.cpu, sizeof a.cpu) != 0)
        return "CPU record";
    if (a.ram.size() != b.ram.size())
        return "RAM size";
    for (size_t i = 0; i < a.ram.size(); ++i)
        if (a.ram[i] != b.ram[i])
            return "RAM byte 0x" + std::to_string(i);
    if (a.scratch != b.scratch)
        return "scratchpad";
    for (size_t i = 0; i < a.vram.size(); ++i)
        if (a.vram[i] != b.vram[i])
            return "CPU VRAM word " + std::to_string(i % 1024) + "," + std::to_string(i / 1024);
    if (a.gl_vram.empty() || b.gl_vram.empty())
        return "no GL VRAM";
    {
        size_t n = 0, x0 = 9999, y0 = 9999, x1 = 0, y1 = 0;
        for (size_t i = 0; i < a.gl_vram.size(); ++i)
            if (a.gl_vram[i] != b.gl_vram[i]) {
                ++n;
                x0 = std::min(x0, i % 1024);
                x1 = std::max(x1, i % 1024);
                y0 = std::min(y0, i / 1024);
                y1 = std::max(y1, i / 1024);
            }
        if (n)
            return "GL VRAM words " + std::to_string(n) + " in " + std::to_string(x0) + "," + std::to_string(y0) +
                   ".." + std::to_string(x1) + "," + std::to_string(y1);
    }
    if (a.picture.empty() || a.picture != b.picture)
        return "displayed picture";
    if (a.cycles != b.cycles)
        return "guest cycle counter";

    if (a.istat != b.istat || a.imask != b.imask || a.since_vblank != b.since_vblank)
        return "interrupt registers";
    return "";
}

struct SampleRun {
    gltest::Headless gl;
    bool up = false;

    void boot(bool ram_8mb)
    {
        psx_mod_set_main_ram_8mb(ram_8mb ? 1 : 0);
        // The GPU draws through the OpenGL renderer, as the program does with it chosen.
        gr_install_backend_for_test(&GL_BACKEND, 1);
        std::string err;
        ASSERT_TRUE(guest_machine_power_on(err, VM_SAMPLE_CUE)) << err;
        ASSERT_EQ(g_psx_ram_size, ram_8mb ? 0x800000u : 0x200000u);
        render_pass_reset_session();
        ASSERT_TRUE(gl.start(gpu_get_vram_ptr(), kScale, err)) << err;
        up = true;
        ASSERT_FALSE(guest_machine_run(kWarmFrames)) << "the sample ended\n" << guest_tty_text();
    }

    ~SampleRun()
    {
        if (up)
            gl.stop();
        gr_install_backend_for_test(nullptr, 0);
        psx_mod_set_main_ram_8mb(0);
    }
};

// The rectangle the sample's next list draws into. Its frame end shows the buffer the last list drew
// and then sends the next list to the other one; paused in its wait for the VBlank, the buffer the
// frame being built goes to is the one the display shows now.
RenderPassRequest back_buffer_request()
{
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    return RenderPassRequest{16, 0, 0, uint16_t(info.display_y), 320, 240};
}

class RenderPassSample : public ::testing::TestWithParam<bool> {};

TEST_P(RenderPassSample, EyeRollbackLeavesTheMachineAsItWas)
{
    ASSERT_TRUE(sample_functions().ok) << "the sample's ELF lacks its frame functions";
    SampleRun run;
    run.boot(GetParam());
    const MachineImage before = machine_image();
    ASSERT_FALSE(before.picture.empty());
    ASSERT_FALSE(before.gl_vram.empty());

    const RenderPassRequest req = back_buffer_request();
    DrawState d;
    d.cube_frame = 500;
    std::vector<uint8_t> rgba(size_t(req.w) * req.h * 4);
    RenderPassStats st0{};
    render_pass_get_stats(&st0);
    ASSERT_EQ(psx_mod_render_capture_rgba(&g_guest_machine.cpu, &req, draw_frame, &d, rgba.data(), rgba.size()), 1);
    RenderPassStats st{};
    render_pass_get_stats(&st);
    EXPECT_EQ(d.spans_ok, 3) << "the frame code ran to its end on the interpreter";
    EXPECT_EQ(st.spans - st0.spans, 3u);
    EXPECT_EQ(st.span_failures, 0u);
    EXPECT_GT(st.guest_cycles_last, 1000u) << "guest time ran inside the pass";
    EXPECT_EQ(st.verify_checks - st0.verify_checks, 1u) << "PSX_RENDER_PASS_VERIFY is on for this test";
    EXPECT_EQ(st.verify_mismatch, 0u) << "the state hash after the rollback equals the one before";
    EXPECT_EQ(st.aborted, 0u);
    EXPECT_EQ(gl_renderer_pass_verify_vram(), 1) << "the renderer read back what it had before";
    // The GPU display-area command of the frame's end is one the pass may not send.
    EXPECT_GT(st.dropped[4], 0u);

    const MachineImage after = machine_image();
    EXPECT_EQ(difference(before, after), "");

    // The capture holds the frame the pass drew: the backdrop and the cube, not one flat colour.
    uint32_t distinct = 0;
    std::map<uint32_t, int> colours;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4 * 7)
        colours[uint32_t(rgba[i]) | uint32_t(rgba[i + 1]) << 8 | uint32_t(rgba[i + 2]) << 16]++;
    distinct = uint32_t(colours.size());
    EXPECT_GT(distinct, 50u) << "the pass drew the sample's picture";

    // And the machine goes on as before.
    EXPECT_FALSE(guest_machine_run(5));
}

INSTANTIATE_TEST_SUITE_P(Ram, RenderPassSample, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? std::string("8MiB") : std::string("2MiB"); });

// A run with a pass reaches the same pictures and VRAM as a run without it.
TEST(RenderPassSampleRun, AfterAPassTheRunShowsWhatARunWithoutItShows)
{
    ASSERT_TRUE(sample_functions().ok);
    MachineImage with_pass, without;
    {
        SampleRun run;
        run.boot(false);
        const RenderPassRequest req = back_buffer_request();
        DrawState d;
        d.cube_frame = 77;
        std::vector<uint8_t> rgba(size_t(req.w) * req.h * 4);
        ASSERT_EQ(psx_mod_render_capture_rgba(&g_guest_machine.cpu, &req, draw_frame, &d, rgba.data(), rgba.size()),
                  1);
        ASSERT_FALSE(guest_machine_run(20));
        with_pass = machine_image();
    }
    {
        SampleRun run;
        run.boot(false);
        ASSERT_FALSE(guest_machine_run(20));
        without = machine_image();
    }
    EXPECT_EQ(difference(with_pass, without, false), "");
}

// Reads of devices the checkpoint does not hold abort the pass; so does a callback that never stops.
TEST(RenderPassSampleRun, DeviceReadsAndRunawayPassesRollBack)
{
    ASSERT_TRUE(sample_functions().ok);
    SampleRun run;
    run.boot(false);
    const MachineImage before = machine_image();
    const RenderPassRequest req = back_buffer_request();
    std::vector<uint8_t> rgba(size_t(req.w) * req.h * 4);

    struct Row {
        const char *device;
        uint32_t addr;
    };
    static const Row rows[] = {{"SIO", 0x1F801044}, {"CD-ROM", 0x1F801800}, {"MDEC", 0x1F801824}, {"SPU", 0x1F801DAE}};
    struct Reader {
        uint32_t addr;
        DrawState d;
        bool returned;
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.device);
        Reader rd{r.addr, {}, false};
        auto draw = [](CPUState *ctx, void *user, uint32_t) -> int {
            Reader *x = static_cast<Reader *>(user);
            draw_frame(ctx, &x->d, 0);
            // The guest's load of the register, through the bus as its own load instructions go.
            (void)ctx->read_half(x->addr);
            x->returned = true;
            return 1;
        };
        RenderPassStats st0{};
        render_pass_get_stats(&st0);
        EXPECT_EQ(psx_mod_render_capture_rgba(&g_guest_machine.cpu, &req, draw, &rd, rgba.data(), rgba.size()), 0);
        RenderPassStats st{};
        render_pass_get_stats(&st);
        EXPECT_FALSE(rd.returned) << "the read left the callback";
        EXPECT_EQ(rd.d.spans_ok, 3);
        EXPECT_EQ(st.device_reads - st0.device_reads, 1u);
        EXPECT_EQ(st.last_device_read, r.addr);
        EXPECT_EQ(st.last_device_read_width, 2u);
        EXPECT_EQ(st.aborted - st0.aborted, 1u);
        ASSERT_NE(st.last_failure.reason, nullptr);
        EXPECT_STREQ(st.last_failure.reason, "device_read");
        EXPECT_EQ(st.verify_mismatch, 0u);
        EXPECT_EQ(difference(before, machine_image()), "");
    }

    // A callback that keeps running the frame code: the guest-cycle watchdog ends it.
    struct Runaway {
        DrawState d;
        uint64_t loops;
    };
    Runaway ra{{}, 0};
    auto forever = [](CPUState *ctx, void *user, uint32_t) -> int {
        Runaway *x = static_cast<Runaway *>(user);
        for (;;) {
            draw_frame(ctx, &x->d, 0);
            ++x->loops;
        }
        return 1;
    };
    RenderPassStats st0{};
    render_pass_get_stats(&st0);
    EXPECT_EQ(psx_mod_render_capture_rgba(&g_guest_machine.cpu, &req, forever, &ra, rgba.data(), rgba.size()), 0);
    RenderPassStats st{};
    render_pass_get_stats(&st);
    EXPECT_EQ(st.watchdog - st0.watchdog, 1u);
    EXPECT_GT(ra.loops, 10u);
    EXPECT_GE(st.guest_cycles_last, 8000000u) << "the watchdog's 8M guest cycles";
    EXPECT_EQ(st.disabled, 0) << "5 faults are fewer than 8";
    EXPECT_EQ(difference(before, machine_image()), "");
    EXPECT_EQ(psx_mod_render_stereo_status(), kPassMayRun);
    EXPECT_FALSE(guest_machine_run(3));
}

// Projection capture and replay inside a pass, with geometry correction (PGXP) on: two real frames
// are captured and matched; a pass replays the cube's projections with the matrices blended half way
// between them, and the machine, the precision shadow included, comes back as it was: a run that
// had the pass shows the same VRAM and picture 10 frames later as one that had none.
TEST(RenderPassSampleRun, ReplayedProjectionsInsideAPassLeaveTheMachineAsItWas)
{
    ASSERT_TRUE(sample_functions().ok);
    MachineImage images[2];
    for (int with_pass = 1; with_pass >= 0; --with_pass) {
        SCOPED_TRACE(with_pass ? "with the pass" : "without");
        SampleRun run;
        run.boot(false);
        pgxp_set_cpu_mode(1);
        gte_geometry_correction_set(1);
        ASSERT_FALSE(guest_machine_run(10));
        ProjectionHistory *h = psx_projection_create(4096);
        ASSERT_NE(h, nullptr);
        // Each capture spans 3 VBlanks: the sample draws a frame every one or two.
        for (int f = 0; f < 2; ++f) {
            psx_projection_capture_begin(h);
            ASSERT_FALSE(guest_machine_run(3));
            psx_projection_capture_end(h, 1, 4096.0);
        }
        ProjectionStats ps{};
        psx_projection_stats(h, &ps);
        EXPECT_GT(ps.captured, 0u) << "the cube's projections were recorded";
        EXPECT_GT(ps.blended + ps.identical, 0u) << "and matched with the frame before";

        if (with_pass) {
            const MachineImage before = machine_image();
            struct Replay {
                ProjectionHistory *h;
                uint32_t site;
                int spans_ok;
                uint32_t replayed;
            } rp{h, 0, 0, 0};
            // The main loop's own call of the cube (found in guest RAM: jal to gte_draw_cube), run as
            // a span of the call and its delay slot: the cube is drawn for the loop's frame number
            // from the loop's call site, as the captured projections were.
            const Sample smp = sample_functions();
            const uint32_t jal = 0x0C000000u | ((smp.draw_cube.addr >> 2) & 0x03FFFFFFu);
            for (uint32_t a = smp.main.addr; a < smp.main.addr + smp.main.size && !rp.site; a += 4) {
                uint32_t w = 0;
                if (psx_peek_word(a, &w) && w == jal)
                    rp.site = a;
            }
            ASSERT_NE(rp.site, 0u) << "main calls gte_draw_cube";
            auto replay = [](CPUState *ctx, void *user, uint32_t) -> int {
                Replay *r = static_cast<Replay *>(user);
                psx_projection_replay_begin(r->h, 0x8000);
                r->spans_ok = psx_mod_run_guest_span(ctx, r->site, r->site + 8);
                ProjectionStats st{};
                psx_projection_stats(r->h, &st);
                r->replayed = st.replayed;
                psx_projection_replay_end(r->h);
                return 1;
            };
            const RenderPassRequest req = back_buffer_request();
            std::vector<uint8_t> rgba(size_t(req.w) * req.h * 4);
            ASSERT_EQ(psx_mod_render_capture_rgba(&g_guest_machine.cpu, &req, replay, &rp, rgba.data(), rgba.size()),
                      1);
            EXPECT_EQ(rp.spans_ok, 1);
            EXPECT_GT(rp.replayed, 0u) << "projections got the blended matrix inside the pass";
            RenderPassStats st{};
            render_pass_get_stats(&st);
            EXPECT_EQ(st.verify_mismatch, 0u);
            EXPECT_EQ(difference(before, machine_image()), "");
            psx_projection_stats(h, &ps);
            EXPECT_EQ(ps.replayed, rp.replayed);
        }
        psx_projection_destroy(h);
        ASSERT_FALSE(guest_machine_run(10));
        images[with_pass] = machine_image();
        gte_geometry_correction_set(0);
        pgxp_set_cpu_mode(0);
    }
    EXPECT_EQ(difference(images[1], images[0], false), "");
}

// What a transaction answers before anything runs, against the real GL side: arguments, the status
// of each class, and the begin's own refusals, each recorded as the last failure with nothing drawn.
TEST(RenderPassSampleRun, RefusalsBeforeTheGuestRuns)
{
    ASSERT_TRUE(sample_functions().ok);
    SampleRun run;
    run.boot(false);
    const MachineImage before = machine_image();
    DrawState d;
    auto last = [] {
        RenderPassStats st{};
        render_pass_get_stats(&st);
        return st;
    };
    // Passes need temporal blending fed by the guest's flips, which this run does not have: the GL
    // side is not ready for them (status 1), while eyes may run (0).
    EXPECT_EQ(psx_mod_render_pass_status(), kPassGlNotReady);
    EXPECT_EQ(psx_mod_render_stereo_status(), kPassMayRun);
    const RenderPassRequest pass{16, 0x8000, 0, 0, 320, 240};
    EXPECT_EQ(psx_mod_render_pass(&g_guest_machine.cpu, &pass, draw_frame, &d), 0);
    RenderPassStats st = last();
    EXPECT_EQ(st.status_refused, 1u);
    ASSERT_NE(st.last_failure.reason, nullptr);
    EXPECT_STREQ(st.last_failure.reason, "status");
    EXPECT_EQ(st.last_failure.status, uint32_t(kPassGlNotReady));
    EXPECT_EQ(st.last_failure.alpha_q16, 0x8000u);

    struct Row {
        const char *what;
        RenderPassRequest req;
    };
    const Row bad[] = {
        {"alpha 0", {16, 0, 0, 0, 320, 240}},
        {"alpha 65536 does not fit", {16, 65535 + 1, 0, 0, 320, 240}},
        {"short record", {15, 0x8000, 0, 0, 320, 240}},
        {"empty width", {16, 0x8000, 0, 0, 0, 240}},
    };
    for (const Row &r : bad) {
        SCOPED_TRACE(r.what);
        const uint64_t refused = last().argument_refused;
        EXPECT_EQ(psx_mod_render_pass(&g_guest_machine.cpu, &r.req, draw_frame, &d), 0);
        st = last();
        EXPECT_EQ(st.argument_refused, refused + 1);
        EXPECT_STREQ(st.last_failure.reason, "arguments");
    }
    EXPECT_EQ(psx_mod_render_pass(nullptr, &pass, draw_frame, &d), 0);
    EXPECT_EQ(psx_mod_render_pass(&g_guest_machine.cpu, &pass, nullptr, &d), 0);

    // Local views exist only in a netplay session, which this build does not have.
    EXPECT_EQ(psx_mod_render_local_view_status(), kPassBlocked);
    const RenderPassRequest view{16, 0, 0, 0, 320, 240};
    EXPECT_EQ(psx_mod_render_local_view(&g_guest_machine.cpu, &view, draw_frame, &d), 0);
    st = last();
    EXPECT_EQ(st.local_attempts, 1u);
    EXPECT_EQ(st.last_failure.status, uint32_t(kPassBlocked));
    const RenderPassRequest off_vram{16, 0, 1000, 0, 32, 16};
    EXPECT_EQ(psx_mod_render_local_view(&g_guest_machine.cpu, &off_vram, draw_frame, &d), 0);
    EXPECT_STREQ(last().last_failure.reason, "arguments");

    // An eye whose rectangle leaves VRAM is refused by the GL begin itself.
    EXPECT_EQ(psx_mod_render_capture_rgba(&g_guest_machine.cpu, &off_vram, draw_frame, &d, nullptr, 0), 0);
    std::vector<uint8_t> rgba(32 * 16 * 4);
    EXPECT_EQ(psx_mod_render_capture_rgba(&g_guest_machine.cpu, &off_vram, draw_frame, &d, rgba.data(), rgba.size()),
              0) << "x + w beyond 1024";
    // The backend's forced refusal (the debug switch) answers 2 for every class it covers.
    EXPECT_EQ(gl_renderer_pass_force_refuse(1), 1);
    EXPECT_EQ(psx_mod_render_stereo_status(), kPassRefused);
    const RenderPassRequest eye{16, 0, 0, 0, 320, 240};
    EXPECT_EQ(psx_mod_render_capture_rgba(&g_guest_machine.cpu, &eye, draw_frame, &d, rgba.data(), rgba.size()), 0);
    EXPECT_EQ(gl_renderer_pass_force_refuse(0), 0);
    EXPECT_EQ(psx_mod_render_stereo_status(), kPassMayRun);

    EXPECT_EQ(d.spans_ok, 0) << "no guest code ran";
    EXPECT_EQ(last().passes, 0u);
    EXPECT_EQ(difference(before, machine_image()), "");
}

// Stereo eyes: each a transaction from the identical state. Equal poses give equal pictures; a view
// offset on the right eye moves the cube in its picture. The pair goes out as PNGs into a folder
// inside the debug output folder; a folder outside it is refused.
TEST(RenderPassSampleRun, EyePairsFromEqualAndSeparatedPoses)
{
    ASSERT_TRUE(sample_functions().ok);
    SampleRun run;
    run.boot(false);
    const MachineImage before = machine_image();
    const RenderPassRequest one = back_buffer_request();
    RenderPassRequest req = one;
    req.param = 8; // frames per pair

    const std::filesystem::path out = std::filesystem::path(VM_TEST_BINARY_DIR) / "render_pass_sample_out";
    std::filesystem::remove_all(out);
    debug_server_set_output_folder(out);
    EXPECT_EQ(gl_renderer_stereo_dump_arm("../outside", 1), 0);
    EXPECT_EQ(gl_renderer_stereo_dump_arm("/tmp/abs", 1), 0);

    auto pair_pngs = [&](const char *folder, int32_t view_x, std::vector<uint8_t> &left, std::vector<uint8_t> &right,
                         uint32_t &w, uint32_t &h) {
        ASSERT_EQ(gl_renderer_stereo_dump_arm(folder, 1), 1);
        DrawState d;
        d.view_x = view_x;
        d.cube_frame = 300;
        // A pair that costs more than 80% of its frames is shed, every 30th rendered anyway: llvmpipe
        // on a busy machine may be that slow.
        int got = 0;
        for (int attempt = 0; attempt < 31 && !got; ++attempt)
            got = psx_mod_render_stereo(&g_guest_machine.cpu, &req, draw_eye, &d);
        RenderStereoStats fs{};
        render_stereo_get_stats(&fs);
        ASSERT_EQ(got, 1) << (fs.last_failure ? fs.last_failure : "shed");
        EXPECT_EQ(d.spans_ok, 6);
        RenderStereoStats ss{};
        render_stereo_get_stats(&ss);
        EXPECT_EQ(ss.eye_cycles[0], ss.eye_cycles[1]) << "both eyes from the same guest state";
        EXPECT_EQ(ss.eye_hashes[0], ss.eye_hashes[1]);
        EXPECT_NE(ss.eye_hashes[0], 0u);
        EXPECT_EQ(ss.eye_view[1][0], view_x);
        std::vector<std::filesystem::path> files;
        for (const auto &e : std::filesystem::directory_iterator(out / folder))
            files.push_back(e.path());
        std::sort(files.begin(), files.end());
        ASSERT_EQ(files.size(), 3u) << "left, right and side by side";
        const TextureImageLimits lim{};
        std::string err;
        DecodedTextureImage L, R, S;
        for (auto &[name, img] : {std::pair{std::string("_left.png"), &L}, {std::string("_right.png"), &R},
                                  {std::string("_sbs.png"), &S}}) {
            bool found = false;
            for (const auto &f : files)
                if (f.string().size() > name.size() && f.string().compare(f.string().size() - name.size(), name.size(), name) == 0) {
                    ASSERT_TRUE(texture_image_load_file(f.string(), lim, *img, err)) << err;
                    found = true;
                }
            ASSERT_TRUE(found) << name;
        }
        EXPECT_EQ(S.width, L.width * 2);
        EXPECT_EQ(R.width, L.width);
        left = L.rgba;
        right = R.rgba;
        w = uint32_t(L.width);
        h = uint32_t(L.height);
    };

    std::vector<uint8_t> l0, r0, l1, r1;
    uint32_t w = 0, h = 0;
    pair_pngs("pairs_same", 0, l0, r0, w, h);
    EXPECT_EQ(w, uint32_t(req.w * kScale));
    EXPECT_EQ(h, uint32_t(req.h * kScale));
    ASSERT_EQ(l0.size(), r0.size());
    EXPECT_TRUE(l0 == r0) << "equal poses give equal pictures";

    pair_pngs("pairs_apart", 600, l1, r1, w, h);
    EXPECT_TRUE(l1 == l0) << "the left eye is drawn as before";
    ASSERT_EQ(l1.size(), r1.size());
    EXPECT_FALSE(l1 == r1) << "the right eye's view is moved";

    // The right eye's picture is the left one moved sideways: the columns where the two differ are
    // the cube's old and new places, and the cube's colours reappear shifted to one side.
    auto differing_columns = [&](const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int32_t &lo,
                                 int32_t &hi) {
        lo = int32_t(w);
        hi = -1;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                if (std::memcmp(&a[(size_t(y) * w + x) * 4], &b[(size_t(y) * w + x) * 4], 3) != 0) {
                    lo = std::min(lo, int32_t(x));
                    hi = std::max(hi, int32_t(x));
                }
    };
    int32_t lo = 0, hi = 0;
    differing_columns(l1, r1, lo, hi);
    EXPECT_GT(hi - lo, 10) << "a shifted object, not a stray pixel";

    EXPECT_EQ(difference(before, machine_image()), "");
    std::filesystem::remove_all(out);
}

} // namespace
