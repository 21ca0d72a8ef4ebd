// Bad input through the GL backend: streams of random GP0 and GP1 words (command bytes of drawing,
// transfer and state commands with random parameters among fully random words) fed to the GPU core with
// GL_BACKEND behind it. Nothing may crash, GL must report no error, and GL must be left in the default
// state after every burst, in plain and in dual authority.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fuzz/gp0_feed.h"
#include "gpu/gpu.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

// Command bytes worth aiming at: fills, every polygon, line and rectangle form, copies, transfers
// both ways, and the draw-mode, window, area, offset and mask settings.
uint8_t command_byte(std::mt19937 &rng)
{
    static const uint8_t kOps[] = {0x02, 0x20, 0x22, 0x24, 0x25, 0x26, 0x27, 0x28, 0x2A, 0x2C, 0x2D, 0x2E, 0x2F,
                                   0x30, 0x32, 0x34, 0x36, 0x38, 0x3A, 0x3C, 0x3E, 0x40, 0x42, 0x48, 0x50, 0x52,
                                   0x58, 0x60, 0x62, 0x64, 0x65, 0x66, 0x67, 0x68, 0x6A, 0x6C, 0x6D, 0x70, 0x74,
                                   0x75, 0x78, 0x7C, 0x7D, 0x80, 0xA0, 0xC0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6};
    return kOps[rng() % sizeof kOps];
}

void run_bursts(uint32_t seed, bool dual)
{
    gltest::use_software_gl();
    gr_install_backend_for_test(&GL_BACKEND, 1);
    gpu_init();
    gltest::Headless gl;
    std::string err;
    testing::internal::CaptureStdout();
    const bool ok = gl.start(gpu_get_vram_ptr(), 1, err);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << err;
    gl_renderer_set_cpu_auth_dual(dual ? 1 : 0);
    std::mt19937 rng(seed);
    for (int burst = 0; burst < 40; burst++) {
        SCOPED_TRACE(burst);
        for (int k = 0; k < 400; k++) {
            const uint32_t r = rng();
            switch (rng() % 8) {
            case 0:
            case 1:
                fuzz::feed_gp0(uint32_t(command_byte(rng)) << 24 | (r & 0xFFFFFF));
                break;
            case 2:
                // Display settings now and then, 24-bit mode included.
                fuzz::feed_gp1((rng() % 2 ? 0x08000000u : 0x05000000u) | (r & 0xFFFFFF));
                break;
            default:
                fuzz::feed_gp0(r);
            }
        }
        // A host frame: uploads flushed, the picture read the way the present stand-in does.
        gl_renderer_flush_cpu_uploads();
        GpuDisplayInfo d{};
        gpu_get_display_info(&d);
        if (d.width > 0 && d.height > 0)
            gl_renderer_present_vram(d.display_x, d.display_y, d.width, d.height, 0, 1);
        gpu_vblank_tick();
        EXPECT_EQ(gltest::default_state_differences(), "");
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    gl_renderer_sync_cpu();
    if (dual) {
        int32_t newer = 1;
        gl_renderer_diag(&newer, nullptr, nullptr);
        EXPECT_EQ(newer, 0);
    }
    EXPECT_EQ(gltest::default_state_differences(), "");
    gl_renderer_set_cpu_auth_dual(0);
    gl.stop();
    gr_install_backend_for_test(nullptr, 0);
}

TEST(GlGp0Random, PlainAuthority)
{
    for (uint32_t seed : {1u, 2u, 3u})
        run_bursts(seed, false);
}

TEST(GlGp0Random, DualAuthority)
{
    for (uint32_t seed : {11u, 12u})
        run_bursts(seed, true);
}

} // namespace
