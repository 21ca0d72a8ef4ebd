// PGXP on the OpenGL renderer: the sample game booted on the whole machine in front of the GL backend
// at internal scale 4. The sample writes its turning cube's words to the GPU's command port with CPU
// stores, so the vertices reach the GPU only with the records those stores carried. With PGXP off
// every triangle reaches the backend at whole pixels; with it on, the cube's triangles arrive with
// sub-pixel vertices. Each run also leaves the displayed picture at scale 4 beside the test
// (pgxp_off.png, pgxp_on.png) for a reader to compare the edges.
// A mod's texture banks on the same machine: a test plugin defines two banks and, at a VBlank, sends
// textured triangles that name them from a texture-packet arena through GP0; the GPU's decoder finds
// the banks through the mod runtime and the renderer draws their texels, and the plugin's batching
// switch lets the semi-transparent ones share one flush with the same picture as one flush each.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "debug/png_writer.h"
#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "mods/mod_plugins.h"
#include "mods/mod_runtime.h"
#include "mods/mod_session.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "tests/guest/guest_machine.h"
#include "tests/mods/mod_test_support.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

constexpr uint32_t kFrames = 240;
constexpr int32_t kScale = 4;

struct Tally {
    uint64_t triangles = 0;          // shaded triangles drawn (the cube's faces)
    uint64_t precise_triangles = 0;  // ... handed vertices off the whole-pixel grid before they were drawn
    uint64_t fractional_vertices = 0; // precise vertices off the whole-pixel grid
    uint64_t precise_vertices = 0;
};

Tally s_tally;
bool s_precise_pending = false;
GpuRenderBackend s_table;

bool fractional(int32_t v16) { return (v16 & 0xFFFF) != 0; }

void note_precise(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    s_precise_pending = valid != 0;
    if (valid) {
        for (int32_t v : {x0, y0, x1, y1, x2, y2})
            s_tally.fractional_vertices += fractional(v) ? 1 : 0;
        s_tally.precise_vertices += 3;
    }
    GL_BACKEND.set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

void note_gouraud(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2, int32_t y2,
                  uint16_t c2)
{
    ++s_tally.triangles;
    if (s_precise_pending)
        ++s_tally.precise_triangles;
    s_precise_pending = false;
    GL_BACKEND.draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
}

bool save_display(const std::string &path, std::string &err)
{
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    const int32_t w = info.width, h = info.height, W = w * kScale, H = h * kScale;
    std::vector<uint32_t> px(size_t(W) * size_t(H));
    int32_t got_w = 0, got_h = 0;
    if (!gl_renderer_read_display_hires(info.display_x, info.display_y, w, h, px.data(), W * H, &got_w, &got_h) ||
        got_w != W || got_h != H) {
        err = "no display surface at scale 4";
        return false;
    }
    std::vector<uint8_t> rgb(px.size() * 3);
    for (size_t i = 0; i < px.size(); ++i) {
        rgb[i * 3] = uint8_t(px[i] >> 16);
        rgb[i * 3 + 1] = uint8_t(px[i] >> 8);
        rgb[i * 3 + 2] = uint8_t(px[i]);
    }
    return png_save_rgb(path.c_str(), rgb.data(), uint32_t(W), uint32_t(H), err);
}

Tally run_sample(bool pgxp_on, const char *picture)
{
    s_tally = Tally{};
    s_precise_pending = false;
    s_table = GL_BACKEND;
    s_table.set_precise_triangle = note_precise;
    s_table.draw_gouraud_triangle = note_gouraud;
    gr_install_backend_for_test(&s_table, 1);
    std::string err;
    EXPECT_TRUE(guest_machine_power_on(err, VM_SAMPLE_CUE)) << err;
    gltest::Headless gl;
    EXPECT_TRUE(gl.start(reinterpret_cast<uint16_t *>(gpu_get_vram()), kScale, err)) << err;
    if (pgxp_on) {
        pgxp_set_cpu_mode(1);
        gte_geometry_correction_set(1);
        EXPECT_EQ(pgxp_active(), 1);
    }
    EXPECT_EQ(guest_machine_run(kFrames), GuestRunEnd::frame_limit);
    if (gl.up) {
        EXPECT_TRUE(save_display(std::string(VM_TEST_BINARY_DIR) + "/" + picture, err)) << err;
    }
    gte_geometry_correction_set(0);
    pgxp_set_cpu_mode(0);
    EXPECT_EQ(pgxp_active(), 0);
    gl.stop();
    gr_install_backend_for_test(nullptr, 0);
    return s_tally;
}

TEST(PgxpSample, TheCubeReachesTheGlBackendAtSubPixelPositionsOnlyWithPgxp)
{
    const Tally off = run_sample(false, "pgxp_off.png");
    std::printf("pgxp off: %llu triangles, %llu with precise vertices\n", (unsigned long long)off.triangles,
                (unsigned long long)off.precise_triangles);
    ASSERT_GT(off.triangles, 500u) << "the sample draws its cube";
    EXPECT_EQ(off.precise_triangles, 0u) << "without PGXP every vertex is a whole pixel";
    EXPECT_EQ(off.precise_vertices, 0u);

    const Tally on = run_sample(true, "pgxp_on.png");
    std::printf("pgxp on:  %llu triangles, %llu with precise vertices, %llu of %llu precise coordinates "
                "off the pixel grid\n",
                (unsigned long long)on.triangles, (unsigned long long)on.precise_triangles,
                (unsigned long long)on.fractional_vertices, (unsigned long long)on.precise_vertices * 2);
    EXPECT_EQ(on.triangles, off.triangles) << "the guest draws the same frames";
    // The cube's faces are about half of the shaded triangles (the backdrop and the flat triangle are
    // 2D and stay whole pixels). The GTE truncates: a vertex whose fraction exceeds the half-pixel
    // tolerance is drawn at its whole pixel, the others at their precise place.
    EXPECT_GT(on.precise_triangles * 3, on.triangles) << "the cube's triangles carry precise vertices";
    EXPECT_GT(on.fractional_vertices * 3, on.precise_vertices * 2)
        << "a third of their coordinates lie between pixels";
}

} // namespace

namespace banks {

constexpr uint32_t kOpaqueBank = 0x0102, kSemiBank = 0x0203;
constexpr int kSemiTriangles = 5;

struct Run {
    bool batching = false;
    uint64_t flushes = 0; // textured flushes the semi-transparent triangles took
    std::vector<uint16_t> opaque, semi; // what the renderer holds under them
    int frames = 0;
    bool sent = false;
};
Run s_run;
uint32_t s_arena = 0;

// Blocks of 4x4 texels of one word each, unlike anything the sample draws.
uint16_t opaque_texel(int x, int y) { return uint16_t(0x0400 + ((x >> 2) & 7) * 3 + (((y >> 2) & 7) * 3 << 5)); }

void activate()
{
    std::vector<uint16_t> opaque(32 * 32), semi(32 * 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            opaque[size_t(y) * 32 + size_t(x)] = opaque_texel(x, y);
            semi[size_t(y) * 32 + size_t(x)] = uint16_t(0x8000 | ((x * 3 + y * 5) & 0x7FFF) * 0x0421 % 0x7FFF);
        }
    psx_mod_define_texture_bank(kOpaqueBank, 32, 32, opaque.data());
    psx_mod_define_texture_bank(kSemiBank, 32, 32, semi.data());
    psx_mod_set_texture_bank_batching(s_run.batching ? 1 : 0);
    if (!s_arena)
        s_arena = psx_mod_alloc_texture_packet_memory(36 * (1 + kSemiTriangles), 4);
}

// A shaded textured triangle (opcode 0x34, 0x36 semi-transparent) over (x, y)..(x+31, y+31) with
// texels (0,0)..(31,31) of the bank, written into the arena and sent to GP0 from there.
void send(uint32_t at, uint32_t op, uint32_t bank, int32_t x, int32_t y)
{
    const uint32_t page = (2u << 7) | (0u << 5); // 15-bit texels, semi mode 0
    const uint32_t w[9] = {op << 24 | 0x808080u, uint32_t(y) << 16 | uint32_t(x),
                           0u,                   (bank & 0xFF) << 24 | 0x808080u,
                           uint32_t(y) << 16 | uint32_t(x + 32), page << 16 | 32u,
                           (bank >> 8) << 24 | 0x808080u, uint32_t(y + 32) << 16 | uint32_t(x),
                           32u << 8};
    const PsxModHostPort *host = mod_runtime_host_port();
    for (uint32_t i = 0; i < 9; ++i)
        psx_mod_write_word(at + 4 * i, w[i]);
    for (uint32_t i = 0; i < 9; ++i) {
        host->gpu_set_gp0_source(at + 4 * i);
        host->gpu_write_gp0(w[i]);
    }
}

std::vector<uint16_t> peek(int32_t x, int32_t y, int32_t w, int32_t h)
{
    std::vector<uint16_t> out(size_t(w) * size_t(h));
    EXPECT_EQ(gl_renderer_fbo_peek(x, y, w, h, out.data()), 1);
    return out;
}

// At the game's 60th VBlank: one opaque triangle from the first bank, then five semi-transparent ones
// from the second, inside the sample's drawing area; read back at once.
void vblank()
{
    if (++s_run.frames != 60 || !s_arena)
        return;
    // Left of the sample's triangle and below its text: only the backdrop is there.
    const int32_t x0 = int32_t(g_gpu.draw_area_left) + 8, y0 = int32_t(g_gpu.draw_area_top) + 140;
    const int32_t ox = g_gpu.draw_offset_x, oy = g_gpu.draw_offset_y;
    // Dithering off (the sample's text left it on), so that the triangles' words are the texels.
    mod_runtime_host_port()->gpu_write_gp0(0xE1000000u);
    send(s_arena, 0x34, kOpaqueBank, x0 - ox, y0 - oy);
    gl_renderer_flush_cpu_uploads();
    s_run.opaque = peek(x0, y0, 16, 16);
    GlBatchDiag before{}, after{};
    gl_renderer_batch_diag(&before);
    for (int k = 0; k < kSemiTriangles; ++k)
        send(s_arena + 36u * uint32_t(1 + k), 0x36, kSemiBank, x0 + 40 + 4 * k - ox, y0 - oy);
    gl_renderer_flush_cpu_uploads();
    gl_renderer_batch_diag(&after);
    s_run.flushes = after.total - before.total;
    s_run.semi = peek(x0 + 40, y0, 48, 32);
    s_run.sent = true;
}

Run run(bool batching)
{
    s_run = Run{};
    s_run.batching = batching;
    static bool registered = false;
    if (!registered) {
        registered = true;
        EXPECT_TRUE(VelmorathV4::mod_register_activation_plugin("test.banks", activate));
        EXPECT_TRUE(VelmorathV4::mod_register_vblank_plugin("test.banks", vblank));
    }
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path root =
        cfgtest::scratch_root() / (std::string(info->name()) + "_mods");
    std::filesystem::remove_all(root);
    modtest::put_package(root, "installed", "banks", "1.0.0",
                         "[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n"
                         "[[plugin]]\nfeature = \"main\"\nid = \"test.banks\"\n");
    std::string err;
    machine_assemble();
    EXPECT_TRUE(VelmorathV4::mod_runtime_initialize(root, "", 0, "", err)) << err;
    EXPECT_TRUE(VelmorathV4::mod_runtime_commit(VM_SAMPLE_CUE, err, false)) << err;
    psx_mod_set_texture_bank_batching(0);
    mod_runtime_activate_plugins();
    gr_install_backend_for_test(&GL_BACKEND, 1);
    EXPECT_TRUE(guest_machine_power_on(err, VM_SAMPLE_CUE)) << err;
    gltest::Headless gl;
    EXPECT_TRUE(gl.start(reinterpret_cast<uint16_t *>(gpu_get_vram()), 1, err)) << err;
    EXPECT_EQ(guest_machine_run(80), GuestRunEnd::frame_limit);
    gl.stop();
    gr_install_backend_for_test(nullptr, 0);
    VelmorathV4::mod_runtime_initialize("", "", 0, "", err);
    return s_run;
}

} // namespace banks

TEST(PgxpSample, AModsTextureBanksAreDrawnAndTheirSemiTransparentDrawsBatched)
{
    const banks::Run alone = banks::run(false);
    ASSERT_TRUE(alone.sent);
    ASSERT_EQ(alone.opaque.size(), 256u);
    // Inside each block (its edges may take the neighbour's texel as the interpolation rounds).
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            if ((x % 4 == 1 || x % 4 == 2) && (y % 4 == 1 || y % 4 == 2)) {
                ASSERT_EQ(alone.opaque[size_t(y) * 16 + size_t(x)], banks::opaque_texel(x, y)) << x << "," << y;
            }
    EXPECT_EQ(alone.flushes, uint64_t(banks::kSemiTriangles)) << "batching off: one flush each";
    const banks::Run shared = banks::run(true);
    ASSERT_TRUE(shared.sent);
    EXPECT_EQ(shared.flushes, 1u) << "the plugin's switch lets them share one batch";
    EXPECT_EQ(shared.semi, alone.semi) << "with the same picture";
}
