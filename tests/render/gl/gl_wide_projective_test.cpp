// The native-wide projective draw through the whole machine on the OpenGL renderer: a cross-compiled
// program projects a textured floor with the GTE, stores the corners into its packet with SWC2 and
// sends it by linked-list DMA. The floor's near edge overflows the GTE's divide and saturates the
// GPU's x, so the GPU's polygon dispatch cannot draw it. With native-wide projection correction on,
// the widescreen layer draws it from the corners' recorded projections, reaching across the whole
// 16:9 wide surface: perspective-correct with texture correction on, piecewise affine over the
// clipped pieces without it; the same with the renderer on its render thread, where the projected
// triangles are recorded. With the switch off the floor is not drawn. The pictures are checked
// pixel by pixel against the Python reference (wide_projective_ref.py), which computes them from the
// drawing rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/machine.h"
#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "render/gl/gl_renderer_present.h"
#include "runtime/core/machine.h"
#include "tests/render/gl/gl_test_support.h"
#include "tests/runtime/core/interp_test_support.h"

namespace {

constexpr uint32_t kMailbox = 0x80180000u;
constexpr uint32_t kMagic = 0x57D5CE2Eu;
constexpr uint16_t kRed = 0x001F, kGreen = 0x03E0, kBlue = 0x7C00;

struct Reference {
    int32_t width = 0, side = 0;
    std::vector<std::string> rows;
};

// The reference picture of one case: a letter per pixel of the wide surface.
Reference reference(const std::string &name)
{
    Reference r;
    std::ifstream in(VM_WIDE_PROJECTIVE_REF);
    std::string word, line;
    in >> word >> r.width >> r.side;
    std::getline(in, line);
    bool mine = false;
    while (std::getline(in, line)) {
        if (line.rfind("case ", 0) == 0) {
            mine = line.substr(5) == name;
            continue;
        }
        if (mine)
            r.rows.push_back(line);
    }
    return r;
}

// The 15-bit colour of an ARGB pixel (the renderer expands a 5-bit channel k to 8k..8k+7).
uint16_t five(uint32_t argb)
{
    auto k = [](uint32_t v) { return uint16_t(v >> 3); };
    return uint16_t(k((argb >> 16) & 255) | k((argb >> 8) & 255) << 5 | k(argb & 255) << 10);
}

struct Case {
    const char *label, *reference;
    int projection_correction, texture_correction;
    bool render_thread;
};

// The program resets the GPU before it draws; the reset takes the context to the main thread (as
// every renderer reset does) and the host frame would give it back at the next frame boundary. This
// is the render thread's recording table with that boundary right after the reset, so that the
// frame is drawn on the render thread.
GpuRenderBackend g_rt_table{};

void init_then_boundary(uint16_t *vram)
{
    GL_RT_BACKEND.init(vram);
    gl_renderer_render_thread_frame_boundary();
}

// The program under the whole machine in front of the OpenGL renderer at 16:9 native-wide; the
// wide surface read back as 15-bit words.
std::vector<uint16_t> run(const Case &c, int32_t width)
{
    CPUState cpu{};
    machine_assemble();
    gpu_ws_reset_for_tests();
    interp_test_reset(cpu);
    gr_install_backend_for_test(&GL_BACKEND, 1);
    gpu_init();
    gltest::Headless gl;
    std::string err;
    testing::internal::CaptureStdout();
    const bool up = gl.start(gpu_get_vram_ptr(), 1, err);
    testing::internal::GetCapturedStdout();
    if (!up) {
        gr_install_backend_for_test(nullptr, 0);
        ADD_FAILURE() << "no OpenGL context: " << err;
        return {};
    }
    // As the host sets native-wide 16:9 up: the GTE keeps its 4:3 projection, the GPU draws wider.
    gte_set_display_aspect(4, 3);
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_full_2d(true);
    gpu_texture_correction_set(c.texture_correction);
    psx_mod_set_native_wide_projection_correction(c.projection_correction);
    EXPECT_EQ(pgxp_projection_tracking(), c.projection_correction) << "the switch tracks projections";
    EXPECT_TRUE(interp_test_load_exe(cpu, VM_WIDE_FLOOR_EXE, err)) << err;
    if (c.render_thread) {
        EXPECT_EQ(gl_renderer_render_thread_start(2), 1);
        g_rt_table = GL_RT_BACKEND;
        g_rt_table.init = init_then_boundary;
        gr_install_backend_for_test(&g_rt_table, 1);
    }
    psx_scheduler_run(&cpu);
    EXPECT_EQ(ram_word_at(kMailbox), kMagic) << "the program did not finish";
    uint64_t records = 0;
    if (c.render_thread) {
        std::vector<char> report(8192);
        gl_renderer_render_thread_json(report.data(), report.size());
        const char *rec = std::strstr(report.data(), "\"records\":");
        records = rec ? std::strtoull(rec + 10, nullptr, 10) : 0;
    }
    // Read through the render thread's guard when it runs: every recorded command has executed.
    std::vector<uint32_t> argb(size_t(width) * 240);
    EXPECT_EQ(gr_render_wide_display(argb.data(), width * 4, 0, 0, 240), int32_t(argb.size()));
    std::vector<uint16_t> words(argb.size());
    for (size_t i = 0; i < argb.size(); i++)
        words[i] = five(argb[i]);
    if (c.render_thread) {
        EXPECT_GT(records, 10u) << "the frame was drawn through the render thread's ring";
        gl_renderer_render_thread_stop();
    }
    psx_mod_set_native_wide_projection_correction(0);
    gpu_texture_correction_set(0);
    gpu_ws_reset_for_tests();
    gte_set_display_aspect(4, 3);
    gl.stop();
    gr_install_backend_for_test(nullptr, 0);
    return words;
}

TEST(GlWideProjective, AnOverflowingFloorIsDrawnFromItsProjectionsOnlyWithTheSwitch)
{
    const Case cases[] = {
        {"perspective", "perspective", 1, 1, false},
        {"affine", "affine", 1, 0, false},
        {"off", "off", 0, 1, false},
        {"perspective on the render thread", "perspective", 1, 1, true},
        {"off on the render thread", "off", 0, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const Reference ref = reference(c.reference);
        ASSERT_EQ(ref.rows.size(), 240u) << "the reference has this case";
        ASSERT_EQ(ref.width, 426) << "16:9 over 320 columns: 53 more on each side";
        const std::vector<uint16_t> p = run(c, ref.width);
        ASSERT_EQ(p.size(), size_t(ref.width) * 240);
        size_t checked = 0, wrong = 0, texels = 0, margin_texels = 0;
        std::string examples;
        for (int32_t y = 0; y < 240; y++)
            for (int32_t x = 0; x < ref.width; x++) {
                const char want = ref.rows[size_t(y)][size_t(x)];
                const uint16_t got = p[size_t(y) * size_t(ref.width) + size_t(x)] & 0x7FFF;
                bool ok = true;
                switch (want) {
                case 'r':
                    ok = got == kRed;
                    break;
                case 'g':
                    ok = got == kGreen;
                    break;
                case 'b':
                    ok = got == kBlue;
                    break;
                case 'n':
                    ok = got != kRed && got != kGreen;
                    break;
                default:
                    continue;
                }
                checked++;
                if (want == 'r' || want == 'g') {
                    texels++;
                    margin_texels += x < ref.side || x >= ref.width - ref.side;
                }
                if (!ok && wrong++ < 8) {
                    char buf[96];
                    std::snprintf(buf, sizeof buf, " (%d,%d) want %c got %04x", x - ref.side, y, want, got);
                    examples += buf;
                }
            }
        std::printf("%s: %zu pixels checked, %zu of them floor texels (%zu in the side columns), %zu wrong\n",
                    c.label, checked, texels, margin_texels, wrong);
        EXPECT_EQ(wrong, 0u) << examples;
        if (c.projection_correction) {
            EXPECT_GT(margin_texels, 5000u) << "the floor reaches across both side columns";
        }
    }
}

} // namespace
