// Render passes on the whole machine: the sample game booted in front of the OpenGL renderer on
// llvmpipe, paused at a VBlank, and a mod's transaction that re-runs the sample's own frame code
// (clearing its ordering table by DMA, building the cube's packets with the GTE, handing the list to
// the GPU by DMA) on the interpreter as guest spans. The machine must come back exactly as it was:
// the state hash before the pass equals the one after the rollback, and every byte of RAM, the
// scratchpad, the CPU record, VRAM (the GPU's copy and the renderer's) and the displayed picture are
// unchanged.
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
#include "gpu/gpu.h"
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
        unsigned addr = 0, size = 0;
        char type = 0;
        char name[256] = {};
        if (std::sscanf(line, "%x %x %c %255s", &addr, &size, &type, name) == 4 && (type == 'T' || type == 't'))
            out[name] = Fn{addr, size};
    }
    pclose(p);
    return out;
}

struct Sample {
    Fn begin_frame, draw_cube, end_frame;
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
               get("gfx_end_frame", r.end_frame);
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
    // The renderer's words first: reading them may bring the GPU's copy up to date.
    m.gl_vram.resize(1024 * 512);
    if (!gl_renderer_fbo_peek(0, 0, 1024, 512, m.gl_vram.data()))
        m.gl_vram.clear();
    m.picture = displayed_picture();
    const uint16_t *v = gpu_get_vram_ptr();
    m.vram.assign(v, v + 1024 * 512);
    m.cycles = psx_cycle_count;
    m.stores = g_guest_store_count;
    m.istat = i_stat;
    m.imask = i_mask;
    m.since_vblank = interrupts_get_cycles_since_vblank();
    return m;
}

// The first difference, or "" when the two images are equal.
std::string difference(const MachineImage &a, const MachineImage &b)
{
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
    for (size_t i = 0; i < a.gl_vram.size(); ++i)
        if (a.gl_vram[i] != b.gl_vram[i])
            return "GL VRAM word " + std::to_string(i % 1024) + "," + std::to_string(i / 1024);
    if (a.picture.empty() || a.picture != b.picture)
        return "displayed picture";
    if (a.cycles != b.cycles)
        return "guest cycle counter";
    if (a.stores != b.stores)
        return "guest store counter";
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

} // namespace
