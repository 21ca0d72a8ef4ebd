// PGXP on the OpenGL renderer: the sample game booted on the whole machine in front of the GL backend
// at internal scale 4. The sample writes its turning cube's words to the GPU's command port with CPU
// stores, so the vertices reach the GPU only with the records those stores carried. With PGXP off
// every triangle reaches the backend at whole pixels; with it on, the cube's triangles arrive with
// sub-pixel vertices. Each run also leaves the displayed picture at scale 4 beside the test
// (pgxp_off.png, pgxp_on.png) for a reader to compare the edges.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "debug/png_writer.h"
#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "gpu/gpu.h"
#include "render/gl/gl_renderer.h"
#include "tests/guest/guest_machine.h"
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
    guest_machine_run(kFrames);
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
