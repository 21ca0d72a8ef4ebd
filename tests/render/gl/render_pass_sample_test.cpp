// Render passes on the whole machine: the sample game booted in front of the OpenGL renderer on
// llvmpipe, paused at a VBlank, and a mod's transaction that re-runs the sample's own frame code
// (clearing its ordering table by DMA, building the cube's packets with the GTE, handing the list to
// the GPU by DMA) on the interpreter as guest spans. The machine must come back exactly as it was:
// the state hash before the pass equals the one after the rollback, and every byte of RAM, the
// scratchpad, the CPU record, VRAM (the GPU's copy and the renderer's) and the displayed picture are
// unchanged; a run that had a pass goes on to the same pictures as one that had none. Device reads
// and a runaway callback abort the pass the same way. Eyes rendered from equal poses give equal
// pictures, from poses apart shifted ones. A mod's stereo pairs, captures and camera pose through the
// entry points a plugin calls: their refusals, the shedding of costly pairs, a failed eye leaving the
// last pair on screen, and a pass drawn from the pose it sets, against the test's own projection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
#include "host/frame_blend_hooks.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "render/gl/gl_frame_blend.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "audio/spu.h"
#include "devices/cdrom/cdrom.h"
#include "input/sio.h"
#include "movie/mdec.h"
#include "render/passes/render_pass.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "snapshots/savestate.h"
#include "tests/guest/guest_machine.h"
#include "tests/render/gl/gl_test_support.h"
#include "textures/texture_image.h"

namespace {

constexpr int32_t kScale = 2;
// The scale of the run in progress (the pictures read back are this many times the VRAM size).
int32_t g_scale = kScale;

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
    const int32_t W = info.width * g_scale, H = info.height * g_scale;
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

    // The window (a pbuffer) is w x h; the renderer draws at scale.
    void boot(bool ram_8mb, int32_t scale = kScale, int32_t w = 64, int32_t h = 64)
    {
        g_scale = scale;
        psx_mod_set_main_ram_8mb(ram_8mb ? 1 : 0);
        // The GPU draws through the OpenGL renderer, as the program does with it chosen.
        gr_install_backend_for_test(&GL_BACKEND, 1);
        std::string err;
        ASSERT_TRUE(guest_machine_power_on(err, VM_SAMPLE_CUE)) << err;
        ASSERT_EQ(g_psx_ram_size, ram_8mb ? 0x800000u : 0x200000u);
        render_pass_reset_session();
        ASSERT_TRUE(gl.start(gpu_get_vram_ptr(), scale, err, w, h)) << err;
        up = true;
        ASSERT_EQ(guest_machine_run(kWarmFrames), GuestRunEnd::frame_limit) << guest_tty_text();
    }

    ~SampleRun()
    {
        if (up)
            gl.stop();
        gr_install_backend_for_test(nullptr, 0);
        psx_mod_set_main_ram_8mb(0);
        g_scale = kScale;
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
    EXPECT_EQ(guest_machine_run(5), GuestRunEnd::frame_limit);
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
        ASSERT_EQ(guest_machine_run(20), GuestRunEnd::frame_limit);
        with_pass = machine_image();
    }
    {
        SampleRun run;
        run.boot(false);
        ASSERT_EQ(guest_machine_run(20), GuestRunEnd::frame_limit);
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
    EXPECT_EQ(guest_machine_run(3), GuestRunEnd::frame_limit);
}

// A pass that fills the whole scratchpad through the guest's own stores: the rollback gives every
// byte of it back, and the state hash agrees.
TEST(RenderPassSampleRun, APassThatFillsTheScratchpadLeavesItAsItWas)
{
    ASSERT_TRUE(sample_functions().ok);
    SampleRun run;
    run.boot(false);
    const MachineImage before = machine_image();
    ASSERT_EQ(before.scratch.size(), 1024u);
    const RenderPassRequest req = back_buffer_request();
    std::vector<uint8_t> rgba(size_t(req.w) * req.h * 4);
    struct Filler {
        DrawState d;
        std::vector<uint8_t> seen; // the scratchpad as the pass left it
    } fill;
    auto draw = [](CPUState *ctx, void *user, uint32_t) -> int {
        Filler *f = static_cast<Filler *>(user);
        draw_frame(ctx, &f->d, 0);
        for (uint32_t off = 0; off < 1024; off += 4)
            ctx->write_word(0x1F800000u + off, 0xA5000000u | off);
        const uint8_t *sp = memory_get_scratchpad_ptr();
        f->seen.assign(sp, sp + 1024);
        return 1;
    };
    RenderPassStats st0{};
    render_pass_get_stats(&st0);
    ASSERT_EQ(psx_mod_render_capture_rgba(&g_guest_machine.cpu, &req, draw, &fill, rgba.data(), rgba.size()), 1);
    RenderPassStats st{};
    render_pass_get_stats(&st);
    ASSERT_EQ(fill.seen.size(), 1024u);
    for (uint32_t off = 0; off < 1024; off += 4) {
        uint32_t w = 0;
        std::memcpy(&w, fill.seen.data() + off, 4);
        ASSERT_EQ(w, 0xA5000000u | off) << "the pass's store reached scratchpad offset " << off;
    }
    EXPECT_EQ(st.verify_checks - st0.verify_checks, 1u);
    EXPECT_EQ(st.verify_mismatch - st0.verify_mismatch, 0u);
    EXPECT_EQ(difference(before, machine_image()), "");
    EXPECT_EQ(guest_machine_run(3), GuestRunEnd::frame_limit);
}

// What the checkpoint does not hold must not change in a pass: a device the guards keep the guest
// from (changed here by host code behind their back) shows in the state hash, host nesting left
// unbalanced fails the nesting check. Each makes the verification count one mismatch and refuses the
// captured eye; the rows that change a device put it back from its own snapshot afterwards.
TEST(RenderPassSampleRun, VerificationSeesWhatTheCheckpointDoesNotHold)
{
    ASSERT_TRUE(sample_functions().ok);
    SampleRun run;
    run.boot(false);
    const SavestateDevicePort &port = savestate_devices();
    struct Device {
        uint32_t (*bytes)();
        void (*write)(uint8_t *);
        int (*read)(const uint8_t *, uint32_t);
    };
    struct Row {
        const char *name;
        Device device; // all null for the nesting rows
        void (*change)();
        void (*undo)();
    };
    static int32_t saved_depth;
    static uint32_t saved_host_calls;
    const Row rows[] = {
        {"CD-ROM drive", {port.cdrom_bytes, port.cdrom_write, port.cdrom_read}, [] {
             cdrom_write(0x1F801800, 0); // index 0: the next byte joins the parameter queue
             cdrom_write(0x1F801802, 0x42);
         },
         nullptr},
        {"SPU", {port.spu_bytes, port.spu_write, port.spu_read}, [] { spu_write(0x1F801C00, 0x1234); }, nullptr},
        {"SIO", {port.sio_bytes, port.sio_write, port.sio_read}, [] { sio_write(0x1F80104E, 0x0055); }, nullptr},
        {"MDEC", {port.mdec_bytes, port.mdec_write, port.mdec_read}, [] { mdec_write(0x1F801820, 0x60000000); },
         nullptr},
        {"host call depth", {}, [] {
             saved_host_calls = psx_snapshot_host_call_depth();
             psx_snapshot_host_call_restore(saved_host_calls + 1);
         },
         [] { psx_snapshot_host_call_restore(saved_host_calls); }},
        {"call unit depth", {}, [] {
             saved_depth = g_call_unit_depth;
             ++g_call_unit_depth;
         },
         [] { g_call_unit_depth = saved_depth; }},
        {"DMA depth", {}, [] {
             saved_depth = g_dma_exec_depth;
             ++g_dma_exec_depth;
         },
         [] { g_dma_exec_depth = saved_depth; }},
        {"host store depth", {}, [] {
             saved_depth = g_host_store_depth;
             ++g_host_store_depth;
         },
         [] { g_host_store_depth = saved_depth; }},
    };
    const auto snapshot = [](const Device &d) {
        std::vector<uint8_t> out(d.bytes ? d.bytes() : 0);
        if (!out.empty())
            d.write(out.data());
        return out;
    };
    const RenderPassRequest req = back_buffer_request();
    std::vector<uint8_t> rgba(size_t(req.w) * req.h * 4);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const MachineImage before = machine_image();
        const std::vector<uint8_t> device_before = snapshot(row.device);
        struct Changer {
            DrawState d;
            const Row *row;
            bool changed;
        } ch{{}, &row, false};
        static Device current;
        current = row.device;
        auto draw = [](CPUState *ctx, void *user, uint32_t) -> int {
            Changer *c = static_cast<Changer *>(user);
            draw_frame(ctx, &c->d, 0);
            std::vector<uint8_t> a(current.bytes ? current.bytes() : 0), b(a.size());
            if (!a.empty())
                current.write(a.data());
            c->row->change();
            if (!b.empty())
                current.write(b.data());
            c->changed = a.empty() || a != b;
            return 1;
        };
        RenderPassStats st0{};
        render_pass_get_stats(&st0);
        EXPECT_EQ(psx_mod_render_capture_rgba(&g_guest_machine.cpu, &req, draw, &ch, rgba.data(), rgba.size()), 0)
            << "an eye whose verification failed is refused";
        RenderPassStats st{};
        render_pass_get_stats(&st);
        ASSERT_TRUE(ch.changed) << "the change reached the device's state";
        EXPECT_EQ(st.verify_checks - st0.verify_checks, 1u);
        EXPECT_EQ(st.verify_mismatch - st0.verify_mismatch, 1u) << "the verification saw it";
        if (!device_before.empty()) {
            EXPECT_NE(snapshot(row.device), device_before) << "not checkpointed: the change outlived the pass";
            ASSERT_EQ(row.device.read(device_before.data(), uint32_t(device_before.size())), 1);
        } else {
            // The checkpoint's nesting block put the depth back; the row's own undo then changes nothing.
            row.undo();
        }
        EXPECT_EQ(difference(before, machine_image()), "");
    }
    EXPECT_EQ(guest_machine_run(3), GuestRunEnd::frame_limit);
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
        ASSERT_EQ(guest_machine_run(10), GuestRunEnd::frame_limit);
        ProjectionHistory *h = psx_projection_create(4096);
        ASSERT_NE(h, nullptr);
        // Each capture spans 3 VBlanks: the sample draws a frame every one or two.
        for (int f = 0; f < 2; ++f) {
            psx_projection_capture_begin(h);
            ASSERT_EQ(guest_machine_run(3), GuestRunEnd::frame_limit);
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
        ASSERT_EQ(guest_machine_run(10), GuestRunEnd::frame_limit);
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
    // An absolute path, beside the output folder (the test's own) should the refusal fail.
    EXPECT_EQ(gl_renderer_stereo_dump_arm((out.parent_path() / "render_pass_sample_absolute").c_str(), 1), 0);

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

// ---- Committed passes: temporal blending fed by the guest's flips ----

// The clock of temporal blending in these runs: microsecond ticks that move on by one at every read and
// by the time asked for at every sleep, so the blended presents land on their slots whatever the
// machine's load and a guest frame costs no wall time. The passes' costs are read from it too.
uint64_t g_clock = 1000000;
uint64_t clock_now() { return g_clock++; }
uint64_t clock_frequency() { return 1000000; }
void clock_sleep(uint32_t us) { g_clock += us; }

// The window pictures of the presents while kept, as GL reads the window back (bottom row first).
struct Swaps {
    bool keep = false;
    std::vector<std::vector<uint8_t>> pictures;
};
Swaps g_swaps;

void keep_swap(int32_t w, int32_t h)
{
    if (!g_swaps.keep)
        return;
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    g_swaps.pictures.push_back(std::move(px));
}

// The host frame's present of the displayed area at every VBlank, as the program's present dispatch
// makes it for the OpenGL renderer; then the run's frame count.
void present_at_vblank()
{
    GpuDisplayInfo di{};
    gpu_get_display_info(&di);
    if (!di.disabled && di.width > 0 && di.height > 0)
        gl_renderer_present_vram(di.display_x, di.display_y, di.width, di.height, 0, 0);
    guest_machine_vblank();
}

GlBlendHooks g_blend_hooks;
const GlPresentHostHooks kKeepSwaps = {nullptr, nullptr, nullptr, nullptr, nullptr, keep_swap, nullptr, nullptr};

constexpr double kSourceHz = 30.0, kPresentHz = 120.0; // four presents a guest VBlank
constexpr int32_t kWinW = 320, kWinH = 240;

// A booted sample at scale 1 in a 320x240 window whose VBlanks present through temporal blending: the
// host's own schedule and flip tracker on the fake clock, following the guest's flips. A mod's set-up
// of render passes (flip-shown generations, hold blending) is made through its entry point.
struct BlendedSample {
    SampleRun run;

    void boot()
    {
        run.boot(false, 1, kWinW, kWinH);
        if (::testing::Test::HasFatalFailure())
            return;
        g_blend_hooks = *frame_blend_hooks_get();
        g_blend_hooks.now = clock_now;
        g_blend_hooks.frequency = clock_frequency;
        g_blend_hooks.sleep_us = clock_sleep;
        gl_frame_blend_set_hooks(&g_blend_hooks);
        gl_present_set_host_hooks(&kKeepSwaps);
        gl_renderer_set_display_aspect(4, 3);
        testing::internal::CaptureStdout();
        gl_renderer_set_interpolation(1, 60.0, kPresentHz, kSourceHz, 0);
        gl_renderer_set_interpolation_source(1);
        // The sample's passes draw into the buffer on screen: their generation belongs to the next flip.
        const int activated = psx_mod_activate_render_pass_rate(nullptr, nullptr, nullptr, 1);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(activated, 1);
        gpu_set_vblank_callback(present_at_vblank);
        ASSERT_EQ(guest_machine_run(4), GuestRunEnd::frame_limit);
    }

    ~BlendedSample()
    {
        testing::internal::CaptureStdout();
        gl_renderer_set_interpolation(0, 60.0, 0.0, 60.0, 0);
        gl_renderer_set_interpolation_source(0);
        testing::internal::GetCapturedStdout();
        gpu_set_vblank_callback(guest_machine_vblank);
        gl_frame_blend_set_hooks(frame_blend_hooks_get());
        g_swaps = Swaps{};
    }
};

// The in-between picture of phase alpha: the sample's frame code with the cube at a frame of its own.
struct PhaseDraw {
    std::vector<uint32_t> alphas; // in the order the passes ran
    int spans_ok = 0;
};

uint32_t cube_frame_of(uint32_t alpha) { return 4000 + alpha / 0x1000; }

int draw_phase(CPUState *ctx, void *user, uint32_t alpha)
{
    PhaseDraw *p = static_cast<PhaseDraw *>(user);
    p->alphas.push_back(alpha);
    DrawState d;
    d.cube_frame = cube_frame_of(alpha);
    draw_frame(ctx, &d, 0);
    p->spans_ok += d.spans_ok;
    return 1;
}

// The picture a pass at alpha draws from the state at hand, as an eye's RGBA capture reads it (top row
// first); the capture is itself a transaction, so the state stays.
std::vector<uint8_t> capture_phase(const RenderPassRequest &rect, uint32_t alpha)
{
    struct One {
        uint32_t alpha;
    } one{alpha};
    auto draw = [](CPUState *ctx, void *user, uint32_t) -> int {
        DrawState d;
        d.cube_frame = cube_frame_of(static_cast<One *>(user)->alpha);
        return draw_frame(ctx, &d, 0);
    };
    std::vector<uint8_t> rgba(size_t(rect.w) * rect.h * 4);
    if (psx_mod_render_capture_rgba(&g_guest_machine.cpu, &rect, draw, &one, rgba.data(), rgba.size()) != 1)
        return {};
    return rgba;
}

struct DumpedImage {
    uint32_t serial = 0, index = 0, alpha = 0;
    DecodedTextureImage rgba;
};

// The images of the generations dumped into folder ("g<serial>_<index>_a<alpha>.png"), keyed by
// index and alpha ("01_a32768").
std::map<std::string, DumpedImage> dumped_images(const std::filesystem::path &folder)
{
    std::map<std::string, DumpedImage> out;
    if (!std::filesystem::is_directory(folder))
        return out;
    for (const auto &e : std::filesystem::directory_iterator(folder)) {
        DumpedImage d;
        const std::string name = e.path().filename().string();
        if (std::sscanf(name.c_str(), "g%3u_%2u_a%5u.png", &d.serial, &d.index, &d.alpha) != 3)
            continue;
        std::string err;
        if (!texture_image_load_file(e.path().string(), TextureImageLimits{}, d.rgba, err))
            continue;
        char key[32];
        std::snprintf(key, sizeof key, "%02u_a%05u", d.index, d.alpha);
        out[key] = std::move(d);
    }
    return out;
}

// Pixels whose RGB differ by more than 1 in any channel; rows of b counted from the bottom when
// b_bottom_up (a window read back by GL).
size_t rgb_differences(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int32_t w, int32_t h,
                       bool b_bottom_up)
{
    if (a.size() < size_t(w) * h * 4 || b.size() < size_t(w) * h * 4)
        return size_t(w) * size_t(h);
    size_t n = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t *p = &a[(size_t(y) * w + x) * 4];
            const uint8_t *q = &b[(size_t(b_bottom_up ? h - 1 - y : y) * w + x) * 4];
            for (int c = 0; c < 3; ++c)
                if (std::abs(int(p[c]) - int(q[c])) > 1) {
                    ++n;
                    break;
                }
        }
    return n;
}

RenderPassGlDiag pass_diag()
{
    RenderPassGlDiag d{};
    gl_renderer_pass_diag(&d);
    return d;
}

RenderPassStats pass_stats()
{
    RenderPassStats st{};
    render_pass_get_stats(&st);
    return st;
}

// A mod's in-between frames, committed: each guest frame's plan picks phases from the present schedule
// of temporal blending, each pass re-runs the sample's frame code and leaves the machine as it was, its
// picture joins the frame's generation in phase order, and when the game flips to the next frame the
// generation is promoted and the blended presents show its images at their times. A run with the
// passes goes on to the same VRAM and pictures as a run without them.
TEST(RenderPassSampleRun, CommittedPassesBecomeTheBlendedPresentsOfTheNextFrame)
{
    ASSERT_TRUE(sample_functions().ok);
    const std::filesystem::path out = std::filesystem::path(VM_TEST_BINARY_DIR) / "render_pass_generations";
    std::filesystem::remove_all(out);
    MachineImage images[2];
    uint32_t vblanks = 0; // run after the boot, with passes; the run without them runs as many
    for (int with_passes = 1; with_passes >= 0; --with_passes) {
        SCOPED_TRACE(with_passes ? "with passes" : "without");
        BlendedSample bs;
        bs.boot();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        if (!with_passes) {
            // Paused at the same VBlanks as the run with passes.
            for (uint32_t v = 0; v < vblanks; ++v)
                ASSERT_EQ(guest_machine_run(1), GuestRunEnd::frame_limit);
            images[0] = machine_image();
            break;
        }
        auto run_vblank = [&] {
            ++vblanks;
            return guest_machine_run(1);
        };
        debug_server_set_output_folder(out);
        EXPECT_EQ(psx_mod_render_pass_status(), kPassMayRun) << "blending follows the flips and holds a capture";
        // The buffer on screen changes at every flip: each frame's passes draw into the one shown then.
        RenderPassRequest shown = back_buffer_request();
        auto frame_request = [&] {
            shown = back_buffer_request();
            return RenderPassFrameRequest{20, 1, 0, shown.x, shown.y, shown.w, shown.h};
        };
        RenderPassFrameRequest frame = frame_request();

        // Frame 1, blended linearly: the cost of a pass is not known yet, so the plan affords one pass,
        // the middle one of the three presents the window holds before the next frame.
        gl_renderer_set_interpolation_blend(0);
        const MachineImage before = machine_image();
        const std::vector<uint8_t> expected_mid = capture_phase(shown, 0x8000);
        ASSERT_FALSE(expected_mid.empty());
        RenderPassStats st0 = pass_stats();
        PhaseDraw pd;
        EXPECT_EQ(psx_mod_render_pass_frame(&g_guest_machine.cpu, &frame, draw_phase, &pd), 1);
        EXPECT_EQ(pd.alphas, std::vector<uint32_t>{0x8000});
        EXPECT_EQ(pd.spans_ok, 3);
        RenderPassStats st = pass_stats();
        EXPECT_EQ(st.plans - st0.plans, 1u);
        EXPECT_EQ(st.planned - st0.planned, 1u);
        EXPECT_EQ(st.wanted - st0.wanted, 3u) << "presents at a quarter, a half and three quarters of the frame";
        EXPECT_EQ(st.passes - st0.passes, 1u);
        EXPECT_EQ(st.aborted, 0u);
        EXPECT_EQ(st.verify_mismatch, 0u);
        EXPECT_EQ(difference(before, machine_image()), "") << "a committed pass leaves the machine as it was";
        RenderPassPlanDiag plan{};
        gl_renderer_pass_plan_diag(&plan);
        EXPECT_EQ(plan.planned, 1u);
        EXPECT_GT(plan.budget_ms, 0.0);

        // The game flips: the generation is promoted and dumped, and the next frame's four presents show
        // it: a quarter of the way half the real frame and half the pass, then the pass's picture.
        ASSERT_EQ(gl_renderer_pass_dump_arm("gen_linear", 1), 1);
        g_swaps = Swaps{true, {}};
        ASSERT_EQ(run_vblank(), GuestRunEnd::frame_limit);
        g_swaps.keep = false;
        RenderPassGlDiag gd = pass_diag();
        EXPECT_EQ(gd.promotions, 1u);
        EXPECT_EQ(gd.pass_presents, 4u);
        EXPECT_EQ(gd.blended_presents, 1u);
        EXPECT_EQ(gd.frame_images, 2u);
        auto dumped = dumped_images(out / "gen_linear");
        ASSERT_EQ(dumped.size(), 2u);
        ASSERT_TRUE(dumped.count("00_a00000") && dumped.count("01_a32768"));
        const DumpedImage &real = dumped.at("00_a00000");
        const DumpedImage &mid = dumped.at("01_a32768");
        ASSERT_EQ(real.rgba.width, shown.w);
        ASSERT_EQ(real.rgba.height, shown.h);
        // Image 0 is the picture on screen when the passes ran; image 1 is what the pass drew.
        std::vector<uint8_t> before_rgba(before.picture.size() * 4);
        for (size_t i = 0; i < before.picture.size(); ++i) {
            before_rgba[i * 4] = uint8_t(before.picture[i] >> 16);
            before_rgba[i * 4 + 1] = uint8_t(before.picture[i] >> 8);
            before_rgba[i * 4 + 2] = uint8_t(before.picture[i]);
        }
        EXPECT_EQ(rgb_differences(before_rgba, real.rgba.rgba, shown.w, shown.h, false), 0u);
        EXPECT_EQ(rgb_differences(expected_mid, mid.rgba.rgba, shown.w, shown.h, false), 0u);
        EXPECT_GT(rgb_differences(real.rgba.rgba, mid.rgba.rgba, shown.w, shown.h, false), 200u)
            << "the pass moved the cube";
        ASSERT_EQ(g_swaps.pictures.size(), 4u);
        std::vector<uint8_t> half(real.rgba.rgba.size());
        for (size_t i = 0; i < half.size(); ++i)
            half[i] = uint8_t((int(real.rgba.rgba[i]) + int(mid.rgba.rgba[i]) + 1) / 2);
        EXPECT_EQ(rgb_differences(half, g_swaps.pictures[0], kWinW, kWinH, true), 0u) << "a quarter: blended";
        for (size_t k = 1; k < 4; ++k)
            EXPECT_EQ(rgb_differences(mid.rgba.rgba, g_swaps.pictures[k], kWinW, kWinH, true), 0u) << "present " << k;

        // Frame 2: the mod picks a phase of its own (three quarters) for the one pass its plan affords.
        // The presents a quarter and half the way blend the real frame and the pass by a third and by two
        // thirds of the way between their phases; the later two show the pass.
        {
            frame = frame_request();
            const std::vector<uint8_t> expected_late = capture_phase(shown, 0xC000);
            int32_t one[16] = {};
            ASSERT_EQ(psx_mod_render_pass_plan(1, 0, one, 16), 1);
            const RenderPassRequest r{16, 0xC000, shown.x, shown.y, shown.w, shown.h};
            PhaseDraw p2;
            EXPECT_EQ(psx_mod_render_pass(&g_guest_machine.cpu, &r, draw_phase, &p2), 1);
            ASSERT_EQ(gl_renderer_pass_dump_arm("gen_thirds", 1), 1);
            g_swaps = Swaps{true, {}};
            ASSERT_EQ(run_vblank(), GuestRunEnd::frame_limit);
            g_swaps.keep = false;
            EXPECT_EQ(pass_diag().blended_presents, 3u);
            dumped = dumped_images(out / "gen_thirds");
            ASSERT_TRUE(dumped.count("00_a00000") && dumped.count("01_a49152"));
            const std::vector<uint8_t> &a0 = dumped.at("00_a00000").rgba.rgba, &a1 = dumped.at("01_a49152").rgba.rgba;
            EXPECT_EQ(rgb_differences(expected_late, a1, shown.w, shown.h, false), 0u);
            ASSERT_EQ(g_swaps.pictures.size(), 4u);
            for (int k = 0; k < 2; ++k) {
                // 1/3 and 2/3 of the way from the real frame to the pass, as the blend computes it.
                std::vector<uint8_t> mix(a0.size());
                for (size_t i = 0; i < mix.size(); ++i)
                    mix[i] = uint8_t(std::lround(a0[i] + (double(a1[i]) - double(a0[i])) * (k + 1) / 3.0));
                EXPECT_EQ(rgb_differences(mix, g_swaps.pictures[size_t(k)], kWinW, kWinH, true), 0u) << k;
            }
            for (size_t k = 2; k < 4; ++k)
                EXPECT_EQ(rgb_differences(a1, g_swaps.pictures[k], kWinW, kWinH, true), 0u) << k;
        }

        // Held presents from here on. One pass a frame while the cost model learns: samples taken while
        // the renderer made textures do not count, so it knows a pass's cost after a few frames, and
        // then the spare time affords all three phases.
        gl_renderer_set_interpolation_blend(2);
        int32_t phases[16] = {};
        int learning = 0;
        for (;;) {
            frame = frame_request();
            std::map<uint32_t, std::vector<uint8_t>> expected;
            for (uint32_t a : {0x4000u, 0x8000u, 0xC000u})
                expected[a] = capture_phase(shown, a);
            const MachineImage before_plan = machine_image();
            const int planned = psx_mod_render_pass_plan(1, 0, phases, 16);
            ASSERT_TRUE(planned == 1 || planned == 3) << planned;
            if (planned == 1) {
                ASSERT_LT(++learning, 12) << "the cost model never learned";
                EXPECT_EQ(phases[0], 0x8000);
                PhaseDraw p1;
                const RenderPassRequest r{16, uint32_t(phases[0]), shown.x, shown.y, shown.w, shown.h};
                EXPECT_EQ(psx_mod_render_pass(&g_guest_machine.cpu, &r, draw_phase, &p1), 1);
                ASSERT_EQ(run_vblank(), GuestRunEnd::frame_limit);
                continue;
            }
            EXPECT_GE(learning, 2) << "three samples are needed";
            EXPECT_EQ(phases[0], 0x4000);
            EXPECT_EQ(phases[1], 0x8000);
            EXPECT_EQ(phases[2], 0xC000);
            // Passes arriving out of order are kept in phase order; the later passes of the plan reuse
            // the backups of the first.
            const uint64_t reused = gl_renderer_pass_backups_reused();
            PhaseDraw p3;
            for (uint32_t a : {0x8000u, 0x4000u, 0xC000u}) {
                const RenderPassRequest r{16, a, shown.x, shown.y, shown.w, shown.h};
                EXPECT_EQ(psx_mod_render_pass(&g_guest_machine.cpu, &r, draw_phase, &p3), 1) << a;
            }
            EXPECT_EQ(gl_renderer_pass_backups_reused() - reused, 2u);
            EXPECT_EQ(difference(before_plan, machine_image()), "");
            ASSERT_EQ(gl_renderer_pass_dump_arm("gen_hold", 1), 1);
            const RenderPassGlDiag gd3 = pass_diag();
            g_swaps = Swaps{true, {}};
            ASSERT_EQ(run_vblank(), GuestRunEnd::frame_limit);
            g_swaps.keep = false;
            gd = pass_diag();
            EXPECT_EQ(gd.promotions - gd3.promotions, 1u);
            EXPECT_EQ(gd.frame_images, 4u);
            EXPECT_EQ(gd.pass_presents - gd3.pass_presents, 4u);
            EXPECT_EQ(gd.blended_presents, 3u) << "held presents blend nothing";
            dumped = dumped_images(out / "gen_hold");
            ASSERT_EQ(dumped.size(), 4u);
            ASSERT_EQ(g_swaps.pictures.size(), 4u);
            const char *keys[] = {"01_a16384", "02_a32768", "03_a49152"};
            const uint32_t alphas[] = {0x4000, 0x8000, 0xC000};
            for (int i = 0; i < 3; ++i) {
                SCOPED_TRACE(keys[i]);
                ASSERT_TRUE(dumped.count(keys[i]));
                const std::vector<uint8_t> &img = dumped.at(keys[i]).rgba.rgba;
                EXPECT_EQ(rgb_differences(expected[alphas[i]], img, shown.w, shown.h, false), 0u);
                // Presents at a quarter, a half, three quarters and the end: 0x4000, 0x8000, 0xC000, 0xC000.
                EXPECT_EQ(rgb_differences(img, g_swaps.pictures[size_t(i)], kWinW, kWinH, true), 0u);
                if (i == 2) {
                    EXPECT_EQ(rgb_differences(img, g_swaps.pictures[3], kWinW, kWinH, true), 0u);
                }
            }
            break;
        }
        ASSERT_FALSE(::testing::Test::HasFatalFailure());

        // The frame entry point itself runs the three passes now. The host is late this time: a present
        // falls due while the passes run (one and a half slots after the frame's end), and it is made
        // at once from the generation on screen, between the passes, rather than at the next VBlank.
        frame = frame_request();
        g_clock += uint64_t(1.5 * 1e6 / kPresentHz);
        const RenderPassGlDiag before5 = pass_diag();
        PhaseDraw p5;
        EXPECT_EQ(psx_mod_render_pass_frame(&g_guest_machine.cpu, &frame, draw_phase, &p5), 3);
        EXPECT_EQ(p5.alphas, (std::vector<uint32_t>{0x4000, 0x8000, 0xC000}));
        gd = pass_diag();
        EXPECT_EQ(gd.early_presents - before5.early_presents, 1u);
        EXPECT_EQ(gd.pass_presents - before5.pass_presents, 1u);
        EXPECT_EQ(gd.late_presents - before5.late_presents, 1u) << "a quarter past the generation's end";
        const uint64_t promotions = gd.promotions;
        ASSERT_EQ(run_vblank(), GuestRunEnd::frame_limit);
        gd = pass_diag();
        EXPECT_EQ(gd.promotions, promotions + 1);
        EXPECT_EQ(gd.pass_presents - before5.pass_presents, 4u) << "the slot made early is not made again";
        // A frame without passes: its flip finds no generation and the presented one is dropped.
        ASSERT_EQ(run_vblank(), GuestRunEnd::frame_limit);
        gd = pass_diag();
        EXPECT_EQ(gd.promotions, promotions + 1);
        EXPECT_EQ(gd.unmatched_flips, 1u);
        st = pass_stats();
        EXPECT_EQ(st.aborted, 0u);
        EXPECT_EQ(st.verify_mismatch, 0u);
        EXPECT_EQ(st.verify_checks, st.pass_attempts) << "every transaction verified its rollback";
        images[1] = machine_image();
    }
    EXPECT_EQ(difference(images[1], images[0], false), "");
    std::filesystem::remove_all(out);
}

// ---- Stereo pairs, captures and the camera pose of a pass, as a plugin asks for them ----

// The passes' clock on the fake one instead of the host's performance counter: a pair costs what its
// eyes advance the clock by, whatever the machine's load.
struct FakePassClock {
    FakePassClock()
    {
        g_blend_hooks = *frame_blend_hooks_get();
        g_blend_hooks.now = clock_now;
        g_blend_hooks.frequency = clock_frequency;
        g_blend_hooks.sleep_us = clock_sleep;
        gl_frame_blend_set_hooks(&g_blend_hooks);
    }
    ~FakePassClock() { gl_frame_blend_set_hooks(frame_blend_hooks_get()); }
};

RenderStereoStats stereo_stats()
{
    RenderStereoStats st{};
    render_stereo_get_stats(&st);
    return st;
}

RenderStereoDiag stereo_diag()
{
    RenderStereoDiag d{};
    gl_renderer_stereo_diag(&d);
    return d;
}

// A draw callback that only counts its calls.
int count_call(CPUState *, void *user, uint32_t)
{
    ++*static_cast<int *>(user);
    return 1;
}
int count_eye(CPUState *, void *user, int)
{
    ++*static_cast<int *>(user);
    return 1;
}

// Every refusal of psx_mod_render_stereo answers 0 before an eye is drawn: bad arguments and the
// renderer's refusals (its debug switch, native-wide surfaces in use) are counted as refused with
// their reason; a pair asked for while a pair or capture is being rendered is not begun at all.
// Nothing is published and the machine stays as it was.
TEST(RenderPassSampleRun, StereoPairRefusals)
{
    ASSERT_TRUE(sample_functions().ok);
    SampleRun run;
    run.boot(false);
    const MachineImage before = machine_image();
    RenderPassRequest good = back_buffer_request();
    good.param = 1;
    struct Row {
        const char *what;
        RenderPassRequest req;
        bool no_request, no_cpu, no_draw;
        void (*enter)();
        void (*leave)();
        int32_t status; // psx_mod_render_stereo_status() in the row's state
        const char *reason;
    };
    auto with = [&](auto change) {
        RenderPassRequest r = good;
        change(r);
        return r;
    };
    const Row rows[] = {
        {"no request", good, true, false, false, nullptr, nullptr, kPassMayRun, "arguments"},
        {"no CPU record", good, false, true, false, nullptr, nullptr, kPassMayRun, "arguments"},
        {"no draw callback", good, false, false, true, nullptr, nullptr, kPassMayRun, "arguments"},
        {"short record", with([](RenderPassRequest &r) { r.struct_size = 15; }), false, false, false, nullptr, nullptr,
         kPassMayRun, "arguments"},
        {"empty width", with([](RenderPassRequest &r) { r.w = 0; }), false, false, false, nullptr, nullptr, kPassMayRun,
         "arguments"},
        {"empty height", with([](RenderPassRequest &r) { r.h = 0; }), false, false, false, nullptr, nullptr,
         kPassMayRun, "arguments"},
        {"x + w beyond 1024", with([](RenderPassRequest &r) { r.x = 1000, r.w = 32; }), false, false, false, nullptr,
         nullptr, kPassMayRun, "arguments"},
        {"y + h beyond 512", with([](RenderPassRequest &r) { r.y = 500, r.h = 16; }), false, false, false, nullptr,
         nullptr, kPassMayRun, "arguments"},
        {"0 frames per pair", with([](RenderPassRequest &r) { r.param = 0; }), false, false, false, nullptr, nullptr,
         kPassMayRun, "arguments"},
        {"9 frames per pair", with([](RenderPassRequest &r) { r.param = 9; }), false, false, false, nullptr, nullptr,
         kPassMayRun, "arguments"},
        {"the renderer refuses passes (its debug switch)", good, false, false, false,
         [] { gl_renderer_pass_force_refuse(1); }, [] { gl_renderer_pass_force_refuse(0); }, kPassRefused, "status"},
        {"native-wide surfaces in use", good, false, false, false,
         [] {
             gr_wide_configure(480, 80);
             gr_wide_set_target(0);
         },
         [] {
             gr_wide_disable_target();
             gr_wide_configure(0, 0);
         },
         kPassRefused, "status"},
    };
    const RenderStereoDiag shown0 = stereo_diag();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.enter)
            r.enter();
        EXPECT_EQ(psx_mod_render_stereo_status(), r.status);
        const RenderStereoStats st0 = stereo_stats();
        int eyes = 0;
        EXPECT_EQ(psx_mod_render_stereo(r.no_cpu ? nullptr : &g_guest_machine.cpu, r.no_request ? nullptr : &r.req,
                                        r.no_draw ? nullptr : count_eye, &eyes),
                  0);
        if (r.leave)
            r.leave();
        const RenderStereoStats st = stereo_stats();
        EXPECT_EQ(eyes, 0) << "no eye was drawn";
        EXPECT_EQ(st.attempts - st0.attempts, 1u);
        EXPECT_EQ(st.refused - st0.refused, 1u);
        ASSERT_NE(st.last_failure, nullptr);
        EXPECT_STREQ(st.last_failure, r.reason);
        EXPECT_EQ(st.pairs, 0u);
        EXPECT_EQ(st.shed, 0u);
        EXPECT_EQ(st.failed, 0u);
        EXPECT_EQ(stereo_diag().valid, shown0.valid) << "nothing was published";
        EXPECT_EQ(psx_mod_render_stereo_status(), kPassMayRun);
    }

    // Asked for again from inside a capture's callback or an eye of a pair: busy, and not begun.
    struct Nested {
        RenderPassRequest req;
        int32_t status = -1;
        int answer = -1, eyes = 0;
        uint64_t attempts_inside = 0;
    };
    // The second request, from the callback of the first.
    static const auto ask_again = [](CPUState *ctx, Nested *n) {
        n->status = psx_mod_render_stereo_status();
        const uint64_t attempts = stereo_stats().attempts;
        n->answer = psx_mod_render_stereo(ctx, &n->req, count_eye, &n->eyes);
        n->attempts_inside = stereo_stats().attempts - attempts;
    };
    {
        SCOPED_TRACE("inside a capture");
        Nested n{good};
        std::vector<uint8_t> rgba(size_t(good.w) * good.h * 4);
        ASSERT_EQ(psx_mod_render_capture_rgba(
                      &g_guest_machine.cpu, &good,
                      [](CPUState *ctx, void *user, uint32_t) -> int {
                          ask_again(ctx, static_cast<Nested *>(user));
                          return 1;
                      },
                      &n, rgba.data(), rgba.size()),
                  1);
        EXPECT_EQ(n.status, kPassBusy);
        EXPECT_EQ(n.answer, 0);
        EXPECT_EQ(n.eyes, 0);
        EXPECT_EQ(n.attempts_inside, 0u);
    }
    {
        SCOPED_TRACE("inside an eye of a pair");
        FakePassClock clock; // a pair that costs nothing is never shed
        Nested n{good};
        const int published = psx_mod_render_stereo(
            &g_guest_machine.cpu, &good,
            [](CPUState *ctx, void *user, int eye) -> int {
                if (eye == 1)
                    ask_again(ctx, static_cast<Nested *>(user));
                return 1;
            },
            &n);
        EXPECT_EQ(published, 1) << "the outer pair goes on";
        EXPECT_EQ(n.status, kPassBusy);
        EXPECT_EQ(n.answer, 0);
        EXPECT_EQ(n.eyes, 0);
        EXPECT_EQ(n.attempts_inside, 0u);
        EXPECT_EQ(stereo_stats().pairs, 1u);
    }
    EXPECT_EQ(difference(before, machine_image()), "");
}

// A pair that cost more than 80% of its frames (param frames of 1/60 s: 564,480 cycles of the
// 33.8688 MHz CPU) makes the next pairs shed before an eye is drawn, all but every 30th, which is
// rendered to measure the cost again; the cost is a moving average, 0.9 of the old and 0.1 of the new.
// A 17 ms pair of one frame (13.33 ms allowed) followed by cheap ones (about 0 ms): after the pairs
// rendered at attempts 1, 31, 61, 91 the average is 17, 15.3, 13.77 and 12.39, so attempts 92 and 93
// are rendered too. A 170 ms pair of eight frames (106.67 ms): 170, 153, 137.7, 123.9, 111.5, 100.4
// after attempts 1, 31, 61, 91, 121, 151. Pairs of 12 ms at one frame are never shed.
TEST(RenderPassSampleRun, CostlyPairsAreShedAllButEveryThirtieth)
{
    ASSERT_TRUE(sample_functions().ok);
    struct Row {
        const char *what;
        uint32_t frames;
        double first_ms, later_ms;
        uint32_t attempts;
        std::vector<uint32_t> rendered; // attempts, counted from 1
    };
    const Row rows[] = {
        {"12 ms pairs of one frame", 1, 12.0, 12.0, 3, {1, 2, 3}},
        {"a 17 ms pair of one frame", 1, 17.0, 0.0, 93, {1, 31, 61, 91, 92, 93}},
        {"a 170 ms pair of eight frames", 8, 170.0, 0.0, 153, {1, 31, 61, 91, 121, 151, 152, 153}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        SampleRun run;
        run.boot(false);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        FakePassClock clock;
        RenderPassRequest req = back_buffer_request();
        req.param = r.frames;
        struct Cost {
            double pair_ms;
            uint32_t eyes;
        } cost{r.first_ms, 0};
        auto eye = [](CPUState *, void *user, int) -> int {
            Cost *c = static_cast<Cost *>(user);
            g_clock += uint64_t(c->pair_ms * 1000.0 / 2.0); // microsecond ticks, half the pair each eye
            ++c->eyes;
            return 1;
        };
        std::vector<uint32_t> rendered;
        for (uint32_t a = 1; a <= r.attempts; ++a) {
            const uint32_t eyes = cost.eyes;
            const RenderStereoStats st0 = stereo_stats();
            const int got = psx_mod_render_stereo(&g_guest_machine.cpu, &req, eye, &cost);
            const RenderStereoStats st = stereo_stats();
            if (cost.eyes != eyes) {
                rendered.push_back(a);
                EXPECT_EQ(cost.eyes - eyes, 2u) << a;
                EXPECT_EQ(got, 1) << a;
                EXPECT_EQ(st.last_pair_id, st.attempts) << a;
                cost.pair_ms = r.later_ms;
            } else {
                EXPECT_EQ(got, 0) << a;
                EXPECT_EQ(st.shed - st0.shed, 1u) << a;
                EXPECT_EQ(st.last_pair_id, st0.last_pair_id) << "a shed attempt publishes nothing";
            }
        }
        EXPECT_EQ(rendered, r.rendered);
        const RenderStereoStats st = stereo_stats();
        EXPECT_EQ(st.attempts, uint64_t(r.attempts));
        EXPECT_EQ(st.pairs, uint64_t(r.rendered.size()));
        EXPECT_EQ(st.shed, uint64_t(r.attempts - r.rendered.size()));
        EXPECT_EQ(st.refused, 0u);
        EXPECT_EQ(st.failed, 0u);
    }
}

// The picture of one eye of d's pair, captured from the state at hand (top row first).
std::vector<uint8_t> capture_eye(const RenderPassRequest &rect, const DrawState &d, int eye)
{
    struct One {
        DrawState d;
        int eye;
    } one{d, eye};
    auto draw = [](CPUState *ctx, void *user, uint32_t) -> int {
        One *o = static_cast<One *>(user);
        return draw_eye(ctx, &o->d, o->eye);
    };
    std::vector<uint8_t> rgba(size_t(rect.w) * rect.h * 4);
    if (psx_mod_render_capture_rgba(&g_guest_machine.cpu, &rect, draw, &one, rgba.data(), rgba.size()) != 1)
        return {};
    return rgba;
}

// Pixels of the w x h picture a (top row first) whose RGB differ by more than 1 from the window
// picture b (win_w wide, bottom row first) at columns x0 .. x0 + w - 1.
size_t window_part_differences(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int32_t win_w, int32_t x0,
                               int32_t w, int32_t h)
{
    if (a.size() < size_t(w) * h * 4 || b.size() < size_t(win_w) * h * 4)
        return size_t(w) * size_t(h);
    size_t n = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t *p = &a[(size_t(y) * w + x) * 4];
            const uint8_t *q = &b[(size_t(h - 1 - y) * win_w + x0 + x) * 4];
            for (int c = 0; c < 3; ++c)
                if (std::abs(int(p[c]) - int(q[c])) > 1) {
                    ++n;
                    break;
                }
        }
    return n;
}

// The window a present of the displayed area shows, as GL reads it back at the swap.
std::vector<uint8_t> present_displayed_area()
{
    GpuDisplayInfo di{};
    gpu_get_display_info(&di);
    g_swaps = Swaps{true, {}};
    gl_renderer_present_vram(di.display_x, di.display_y, di.width, di.height, 0, 0);
    g_swaps.keep = false;
    std::vector<uint8_t> out = g_swaps.pictures.empty() ? std::vector<uint8_t>{} : g_swaps.pictures.back();
    g_swaps = Swaps{};
    return out;
}

struct KeptSwaps {
    KeptSwaps() { gl_present_set_host_hooks(&kKeepSwaps); }
    ~KeptSwaps()
    {
        gl_present_set_host_hooks(nullptr);
        g_swaps = Swaps{};
    }
};

// With the stereo presentation on, a present shows the published pair side by side (left eye on the
// left). A pair whose right eye fails, discarded by its callback or aborted by a device read, after the
// left eye was drawn from another pose, publishes nothing: the last complete pair stays on screen,
// not its left eye beside the new one. A complete pair replaces it; a pair 24 frames old is no longer
// shown, the game's own frame is.
TEST(RenderPassSampleRun, AFailedRightEyeKeepsTheLastPairOnScreen)
{
    ASSERT_TRUE(sample_functions().ok);
    constexpr int32_t kW = 320, kH = 240;
    SampleRun run;
    run.boot(false, 1, 2 * kW, kH); // both eyes at 1x side by side: 2 x 4:3 fills the window
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    FakePassClock clock; // pairs that cost nothing are never shed
    KeptSwaps swaps;
    gl_renderer_set_display_aspect(4, 3);
    const RenderPassRequest rect = back_buffer_request();
    ASSERT_EQ(rect.w, kW);
    ASSERT_EQ(rect.h, kH);
    RenderPassRequest req = rect;
    req.param = 1;
    ASSERT_EQ(psx_mod_set_stereo_presentation(1), 1);

    DrawState a;
    a.cube_frame = 300;
    a.view_x = 600;
    const std::vector<uint8_t> left_a = capture_eye(rect, a, 0), right_a = capture_eye(rect, a, 1);
    ASSERT_FALSE(left_a.empty());
    ASSERT_FALSE(right_a.empty());
    ASSERT_EQ(psx_mod_render_stereo(&g_guest_machine.cpu, &req, draw_eye, &a), 1);
    const uint64_t pair_a = stereo_stats().last_pair_id;
    const std::vector<uint8_t> shown_a = present_displayed_area();
    ASSERT_EQ(shown_a.size(), size_t(2 * kW) * kH * 4);
    EXPECT_EQ(window_part_differences(left_a, shown_a, 2 * kW, 0, kW, kH), 0u) << "the left eye on the left";
    EXPECT_EQ(window_part_differences(right_a, shown_a, 2 * kW, kW, kW, kH), 0u) << "the right eye on the right";
    EXPECT_GT(window_part_differences(left_a, shown_a, 2 * kW, kW, kW, kH), 200u) << "the eyes differ";
    const MachineImage before = machine_image();

    struct Failing {
        DrawState left;
        bool left_drawn = false, right_returned = false;
        int (*right)(CPUState *ctx, Failing *f);
    };
    struct Row {
        const char *what;
        int (*right)(CPUState *ctx, Failing *f);
        const char *reason;
    };
    const Row rows[] = {
        {"the right eye discards its picture",
         [](CPUState *ctx, Failing *f) -> int {
             draw_frame(ctx, &f->left, 0);
             f->right_returned = true;
             return 0;
         },
         "eye_refused_or_discarded"},
        {"the right eye reads the CD-ROM drive",
         [](CPUState *ctx, Failing *f) -> int {
             draw_frame(ctx, &f->left, 0);
             (void)ctx->read_half(0x1F801800);
             f->right_returned = true;
             return 1;
         },
         "eye_abort"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Failing f;
        f.left.cube_frame = 900; // another picture than pair a's left eye
        f.right = r.right;
        const std::vector<uint8_t> left_b = capture_eye(rect, f.left, 0);
        ASSERT_FALSE(left_b.empty());
        EXPECT_GT(window_part_differences(left_b, shown_a, 2 * kW, 0, kW, kH), 200u)
            << "a half pair would show on the left";
        const RenderStereoStats st0 = stereo_stats();
        auto draw = [](CPUState *ctx, void *user, int eye) -> int {
            Failing *x = static_cast<Failing *>(user);
            if (eye == 1)
                return x->right(ctx, x);
            x->left_drawn = true;
            return draw_eye(ctx, &x->left, 0);
        };
        EXPECT_EQ(psx_mod_render_stereo(&g_guest_machine.cpu, &req, draw, &f), 0);
        EXPECT_TRUE(f.left_drawn);
        EXPECT_EQ(f.right_returned, std::string(r.reason) == "eye_refused_or_discarded");
        const RenderStereoStats st = stereo_stats();
        EXPECT_EQ(st.failed - st0.failed, 1u);
        EXPECT_EQ(st.pairs, st0.pairs);
        EXPECT_EQ(st.last_failed_eye, 1);
        EXPECT_STREQ(st.last_failed_reason ? st.last_failed_reason : "none", r.reason);
        EXPECT_EQ(st.last_pair_id, pair_a);
        EXPECT_EQ(st.retained_pair_id, pair_a);
        const RenderStereoDiag d = stereo_diag();
        EXPECT_EQ(d.valid, 1u);
        EXPECT_EQ(d.pair_id, pair_a) << "the pair on show is still pair a";
        EXPECT_EQ(d.staged, 0u) << "the left eye's picture is dropped";
        const std::vector<uint8_t> shown = present_displayed_area();
        ASSERT_EQ(shown.size(), shown_a.size());
        EXPECT_EQ(rgb_differences(shown_a, shown, 2 * kW, kH, false), 0u) << "the last complete pair is shown";
        EXPECT_EQ(difference(before, machine_image()), "");
    }

    // A complete pair replaces it.
    DrawState c;
    c.cube_frame = 600;
    c.view_x = -600;
    const std::vector<uint8_t> left_c = capture_eye(rect, c, 0), right_c = capture_eye(rect, c, 1);
    ASSERT_EQ(psx_mod_render_stereo(&g_guest_machine.cpu, &req, draw_eye, &c), 1);
    const std::vector<uint8_t> shown_c = present_displayed_area();
    EXPECT_EQ(window_part_differences(left_c, shown_c, 2 * kW, 0, kW, kH), 0u);
    EXPECT_EQ(window_part_differences(right_c, shown_c, 2 * kW, kW, kW, kH), 0u);

    // 20 frames on the pair is still shown; 30 frames on the game's frame is, at 4:3 in the middle of
    // the window with black at its sides.
    ASSERT_EQ(guest_machine_run(20), GuestRunEnd::frame_limit);
    EXPECT_EQ(rgb_differences(shown_c, present_displayed_area(), 2 * kW, kH, false), 0u) << "20 frames on";
    ASSERT_EQ(guest_machine_run(10), GuestRunEnd::frame_limit);
    const std::vector<uint8_t> late = present_displayed_area();
    ASSERT_EQ(late.size(), shown_c.size());
    size_t lit_sides = 0, lit_middle = 0;
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < 2 * kW; ++x) {
            const uint8_t *p = &late[(size_t(y) * 2 * kW + x) * 4];
            const bool lit = (p[0] | p[1] | p[2]) != 0;
            if (x < kW / 2 || x >= kW + kW / 2)
                lit_sides += lit;
            else
                lit_middle += lit;
        }
    EXPECT_EQ(lit_sides, 0u) << "30 frames on the stale pair is not shown";
    EXPECT_GT(lit_middle, size_t(kW) * kH / 2) << "the game's frame is";
}

// psx_mod_render_capture_rgba writes w x h x 4 bytes: an output of fewer bytes, or a rectangle that is
// empty or leaves VRAM's 1024 x 512, is refused before the pass begins, and not one byte of the
// output is written. Rectangles ending at VRAM's edges and outputs of the picture's size or more are
// taken, and nothing past the picture is written.
TEST(RenderPassSampleRun, CaptureRefusesAnOutputItCannotFill)
{
    ASSERT_TRUE(sample_functions().ok);
    SampleRun run;
    run.boot(false);
    const MachineImage before = machine_image();
    const RenderPassRequest shown = back_buffer_request();
    const RenderPassRequest rect{16, 0, shown.x, shown.y, 64, 32};
    const uint64_t picture = 64 * 32 * 4;
    struct Row {
        const char *what;
        RenderPassRequest req;
        uint64_t size;
        bool taken;
    };
    auto at = [&](uint16_t x, uint16_t y, uint16_t w, uint16_t h) { return RenderPassRequest{16, 0, x, y, w, h}; };
    const Row rows[] = {
        {"exactly the picture", rect, picture, true},
        {"room to spare", rect, picture + 64, true},
        {"ends at VRAM's right edge", at(960, 0, 64, 32), picture, true},
        {"ends at VRAM's bottom", at(0, 480, 64, 32), picture, true},
        {"one byte short", rect, picture - 1, false},
        {"a row short", rect, picture - 64 * 4, false},
        {"a byte a pixel", rect, 64 * 32, false},
        {"no room", rect, 0, false},
        {"empty width", at(rect.x, rect.y, 0, 32), picture, false},
        {"empty height", at(rect.x, rect.y, 64, 0), picture, false},
        {"x + w beyond 1024", at(961, 0, 64, 32), picture, false},
        {"y + h beyond 512", at(0, 481, 64, 32), picture, false},
        {"short record", RenderPassRequest{15, 0, rect.x, rect.y, 64, 32}, picture, false},
    };
    constexpr uint8_t kUntouched = 0xA5;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Always room for the whole picture and more, so that a capture that ignored the size stays
        // inside the buffer and shows as written bytes.
        std::vector<uint8_t> out(picture + 256, kUntouched);
        const uint64_t attempts = pass_stats().pass_attempts;
        int calls = 0;
        const int got =
            psx_mod_render_capture_rgba(&g_guest_machine.cpu, &r.req, count_call, &calls, out.data(), r.size);
        EXPECT_EQ(got, r.taken ? 1 : 0);
        EXPECT_EQ(calls, r.taken ? 1 : 0);
        EXPECT_EQ(pass_stats().pass_attempts - attempts, r.taken ? 1u : 0u);
        const uint64_t written = r.taken ? picture : 0;
        size_t changed_inside = 0, changed_after = 0;
        for (uint64_t i = 0; i < out.size(); ++i)
            if (out[i] != kUntouched)
                ++(i < written ? changed_inside : changed_after);
        EXPECT_EQ(changed_after, 0u) << "written past what the capture may write";
        if (r.taken) {
            EXPECT_GT(changed_inside, picture / 2) << "the picture was written";
        }
    }
    EXPECT_EQ(difference(before, machine_image()), "");
}

// ---- The camera pose of a pass ----

// The sample's cube at frame 0 (guest/sample/gte.c): unturned, corners at +-0xB0 (176) in x, y and z,
// 0x900 (2304) in front of the eye, projected with H = 300 and the screen offset (220, 80).
constexpr double kCubeHalf = 176.0, kCubeDepth = 2304.0, kH = 300.0, kOfx = 220.0, kOfy = 80.0;

// A camera of the test's own: p = R c / 4096 + t for a point c of the sample's camera space (R in Q12,
// as the pose carries it), seen at (kOfx + cx + fx p.x / p.z, kOfy + cy + fy p.y / p.z).
struct Camera {
    int32_t r[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    double t[3] = {0, 0, 0};
    double fx = kH, fy = kH, cx = 0, cy = 0;
};

struct Point {
    double x, y;
};

// The cube's outline as the camera sees it: the convex hull of its eight projected corners,
// counter-clockwise in screen coordinates (y down).
std::vector<Point> cube_outline(const Camera &cam)
{
    std::vector<Point> pts;
    for (int i = 0; i < 8; ++i) {
        const double c[3] = {i & 1 ? kCubeHalf : -kCubeHalf, i & 2 ? kCubeHalf : -kCubeHalf,
                             (i & 4 ? kCubeHalf : -kCubeHalf) + kCubeDepth};
        double p[3];
        for (int k = 0; k < 3; ++k)
            p[k] = (cam.r[3 * k] * c[0] + cam.r[3 * k + 1] * c[1] + cam.r[3 * k + 2] * c[2]) / 4096.0 + cam.t[k];
        pts.push_back({kOfx + cam.cx + cam.fx * p[0] / p[2], kOfy + cam.cy + cam.fy * p[1] / p[2]});
    }
    std::sort(pts.begin(), pts.end(), [](const Point &a, const Point &b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    auto cross = [](const Point &o, const Point &a, const Point &b) {
        return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
    };
    std::vector<Point> hull(16);
    size_t k = 0;
    for (size_t i = 0; i < pts.size(); ++i) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], pts[i]) <= 0)
            --k;
        hull[k++] = pts[i];
    }
    for (size_t i = pts.size() - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], pts[i]) <= 0)
            --k;
        hull[k++] = pts[i];
    }
    hull.resize(k - 1);
    return hull;
}

// The least distance of p inside the convex outline's edges: negative outside.
double inside_by(const std::vector<Point> &hull, Point p)
{
    double d = 1e9;
    for (size_t i = 0; i < hull.size(); ++i) {
        const Point &a = hull[i], &b = hull[(i + 1) % hull.size()];
        const double len = std::hypot(b.x - a.x, b.y - a.y);
        d = std::min(d, ((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x)) / len);
    }
    return d;
}

// Pixels of a w x h capture (top row first) on the wrong side of the outline: black more than 1.5
// pixels inside it, or drawn more than 1.5 pixels outside it. inside gets the pixels well inside.
size_t outline_mismatches(const std::vector<uint8_t> &rgba, int32_t w, int32_t h, const std::vector<Point> &hull,
                          size_t &inside)
{
    size_t bad = 0;
    inside = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t *p = &rgba[(size_t(y) * w + x) * 4];
            const bool drawn = (p[0] | p[1] | p[2]) != 0;
            const double d = inside_by(hull, {x + 0.5, y + 0.5});
            if (d > 1.5) {
                ++inside;
                bad += !drawn;
            } else if (d < -1.5) {
                bad += drawn;
            }
        }
    return bad;
}

// A pass drawn from the camera pose it sets with psx_mod_render_view: the pass clears its rectangle
// (a GPU fill through the guest's command port), installs the pose and runs the sample's frame code for
// the cube at frame 0; the capture is set against the outline the test projects itself from the same
// pose. The sample's own camera draws the passes that set no pose or a refused one, and the pose
// ends with its pass.
TEST(RenderPassSampleRun, APassIsDrawnFromThePoseItSets)
{
    ASSERT_TRUE(sample_functions().ok);
    SampleRun run;
    run.boot(false, 1);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const MachineImage before = machine_image();
    const RenderPassRequest rect = back_buffer_request();

    // Turned 25 degrees about y (cos and sin in Q12: 3712, 1731) and moved back into the picture.
    RenderPassPose turned{};
    turned.struct_size = 76;
    const int32_t turn[9] = {3712, 0, 1731, 0, 4096, 0, -1731, 0, 3712};
    std::memcpy(turned.rotation, turn, sizeof turn);
    turned.translation[0] = -1100;
    turned.translation[1] = 300;
    turned.translation[2] = 200;
    Camera turned_cam;
    std::memcpy(turned_cam.r, turn, sizeof turn);
    turned_cam.t[0] = -1100;
    turned_cam.t[1] = 300;
    turned_cam.t[2] = 200;
    // Its own projection: focal lengths 450 and 400 pixels (Q16), the centre moved by (-60, 40).
    RenderPassPose lens{};
    lens.struct_size = 76;
    lens.rotation[0] = lens.rotation[4] = lens.rotation[8] = 4096;
    lens.mode = 1;
    lens.focal_x = 450 << 16;
    lens.focal_y = 400 << 16;
    lens.centre_x = -60 * 65536;
    lens.centre_y = 40 * 65536;
    Camera lens_cam;
    lens_cam.fx = 450;
    lens_cam.fy = 400;
    lens_cam.cx = -60;
    lens_cam.cy = 40;
    // Both: tilted 20 degrees about x (3849, 1401), moved, through the lens.
    RenderPassPose both = lens;
    const int32_t tilt[9] = {4096, 0, 0, 0, 3849, -1401, 0, 1401, 3849};
    std::memcpy(both.rotation, tilt, sizeof tilt);
    both.translation[0] = 150;
    both.translation[1] = 700;
    both.translation[2] = 500;
    Camera both_cam = lens_cam;
    std::memcpy(both_cam.r, tilt, sizeof tilt);
    both_cam.t[0] = 150;
    both_cam.t[1] = 700;
    both_cam.t[2] = 500;
    const Camera own;

    auto spoil = [](RenderPassPose p, auto change) {
        change(p);
        return p;
    };
    struct Row {
        const char *what;
        bool set;          // the pass calls psx_mod_render_view
        RenderPassPose pose;
        int answer;        // its answer
        Camera seen;       // the camera the picture is drawn from
    };
    const Row rows[] = {
        {"no pose", false, {}, 0, own},
        {"turned and moved", true, turned, 1, turned_cam},
        {"its own projection", true, lens, 1, lens_cam},
        {"tilted, moved and its own projection", true, both, 1, both_cam},
        {"no pose after the posed passes", false, {}, 0, own},
        {"short record", true, spoil(turned, [](RenderPassPose &p) { p.struct_size = 75; }), 0, own},
        {"a rotation entry past 1.0", true, spoil(turned, [](RenderPassPose &p) { p.rotation[4] = 4097; }), 0, own},
        {"a rotation entry past -1.0", true, spoil(turned, [](RenderPassPose &p) { p.rotation[6] = -4097; }), 0, own},
        {"a translation past 65536", true, spoil(turned, [](RenderPassPose &p) { p.translation[2] = 65537; }), 0,
         own},
        {"a translation past -65536", true, spoil(turned, [](RenderPassPose &p) { p.translation[0] = -65537; }), 0,
         own},
        {"mode 2", true, spoil(turned, [](RenderPassPose &p) { p.mode = 2; }), 0, own},
        {"flags past 0xFFFF", true, spoil(turned, [](RenderPassPose &p) { p.flags = 0x10000; }), 0, own},
        {"its own projection without a focal length across", true,
         spoil(lens, [](RenderPassPose &p) { p.focal_x = 0; }), 0, own},
        {"its own projection with a negative focal length down", true,
         spoil(lens, [](RenderPassPose &p) { p.focal_y = -(400 << 16); }), 0, own},
    };
    // Outside a pass there is no pose to set.
    EXPECT_EQ(psx_mod_render_view(&turned), 0);

    struct Posed {
        const Row *row;
        RenderPassRequest rect;
        int answer;
        int spans_ok;
    };
    auto draw = [](CPUState *ctx, void *user, uint32_t) -> int {
        Posed *p = static_cast<Posed *>(user);
        // GP0 fill (command 02h: colour, top-left, size) of the pass rectangle with black.
        ctx->write_word(0x1F801810, 0x02000000u);
        ctx->write_word(0x1F801810, uint32_t(p->rect.x) | uint32_t(p->rect.y) << 16);
        ctx->write_word(0x1F801810, uint32_t(p->rect.w) | uint32_t(p->rect.h) << 16);
        if (p->row->set)
            p->answer = psx_mod_render_view(&p->row->pose);
        DrawState d;
        d.cube_frame = 0;
        draw_frame(ctx, &d, 0);
        p->spans_ok = d.spans_ok;
        return 1;
    };
    std::vector<Point> own_outline = cube_outline(own);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Posed posed{&r, rect, 0, 0};
        std::vector<uint8_t> rgba(size_t(rect.w) * rect.h * 4);
        ASSERT_EQ(psx_mod_render_capture_rgba(&g_guest_machine.cpu, &rect, draw, &posed, rgba.data(), rgba.size()), 1);
        EXPECT_EQ(posed.answer, r.answer);
        EXPECT_EQ(posed.spans_ok, 3);
        const std::vector<Point> outline = cube_outline(r.seen);
        size_t inside = 0;
        EXPECT_EQ(outline_mismatches(rgba, rect.w, rect.h, outline, inside), 0u);
        EXPECT_GT(inside, 1000u) << "the cube covers a good part of the picture";
        if (r.answer == 1) {
            size_t own_inside = 0;
            EXPECT_GT(outline_mismatches(rgba, rect.w, rect.h, own_outline, own_inside), 200u)
                << "the pose moved the cube away from where the game's camera puts it";
        }
    }
    EXPECT_EQ(difference(before, machine_image()), "");
}

} // namespace
