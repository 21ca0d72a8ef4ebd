// The renderer's start and shutdown on a real context: the ready lines, the scale the limits and the
// budget allow, the default GL state, and the fall-backs (a missing required entry point, a program
// that fails to compile or link) that leave no context and let start-up run the software renderer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "render/gl/gl_settings.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);

// A host table that hides one GL entry point, as a driver without it would.
const char *g_hidden = nullptr;
GlHost g_filtered;

void *filtered_proc(const char *name)
{
    if (g_hidden && std::strcmp(name, g_hidden) == 0)
        return nullptr;
    return gl_host_egl()->proc_address(name);
}

struct StartResult {
    int ok;
    std::string out;
    GlScaleInfo info;
    GlSurfaceBytes bytes;
};

StartResult start_with(const GlHost *host, int32_t scale)
{
    gltest::use_software_gl();
    std::string err;
    void *surface = gl_host_egl_open(64, 64, err);
    EXPECT_NE(surface, nullptr) << err;
    GL_BACKEND.init(g_vram.data());
    GL_BACKEND.set_scale(scale);
    testing::internal::CaptureStdout();
    StartResult r{};
    r.ok = gl_renderer_init_context_on(host, surface);
    r.out = testing::internal::GetCapturedStdout();
    gl_renderer_scale_info(&r.info);
    gl_renderer_surface_bytes(&r.bytes);
    if (r.ok) {
        EXPECT_EQ(gltest::default_state_differences(), "");
    }
    gl_renderer_shutdown();
    gl_host_egl_close(surface);
    return r;
}

bool has(const std::string &text, const char *line) { return text.find(line) != std::string::npos; }

TEST(GlContext, StartsAtScaleOneWithItsReadyLines)
{
    const StartResult r = start_with(gl_host_egl(), 1);
    ASSERT_EQ(r.ok, 1) << r.out;
    EXPECT_TRUE(has(r.out, "velmorath: OpenGL context created (")) << r.out;
    EXPECT_TRUE(has(r.out, "velmorath: GL GPU pipeline ready (internal scale 1x, mask-bit stencil, texture window, "
                           "GPU copy/upload)\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "velmorath: GL textured batching = LLE\n")) << r.out;
    EXPECT_FALSE(has(r.out, "clamped")) << r.out;
    EXPECT_EQ(r.info.effective_scale, 1);
    EXPECT_EQ(r.info.fbo_w, 1024);
    EXPECT_EQ(r.info.fbo_h, 512);
    EXPECT_EQ(r.info.gl_budget_mib, 2048);
}

TEST(GlContext, DualAuthorityHasItsOwnReadyLine)
{
    gl_renderer_set_cpu_auth_dual(1);
    const StartResult r = start_with(gl_host_egl(), 2);
    gl_renderer_set_cpu_auth_dual(0);
    ASSERT_EQ(r.ok, 1) << r.out;
    EXPECT_TRUE(has(r.out, "velmorath: GL GPU pipeline ready (dual-raster, internal scale 2x, SW@1x authority, no "
                           "FBO readback)\n"))
        << r.out;
}

struct ClampCase {
    const char *name;
    int32_t scale;
    const char *budget_mb; // PSX_GL_VRAM_BUDGET_MB, null unset
    const char *max_dim;   // PSX_GL_MAX_DIM, null unset
    int32_t expect_scale;
    const char *expect_line; // null: no clamp line
    int32_t expect_budget_mib;
};

TEST(GlContext, ScaleFollowsTheLimitsAndTheBudget)
{
    const ClampCase cases[] = {
        {"budget 128 MiB allows 5x of 8x", 8, "128", nullptr, 5,
         "velmorath: GL internal scale 8x clamped to 5x (memory budget ; GPU max texture", 128},
        {"a 4096 limit allows 4x of 8x", 8, nullptr, "4096", 4,
         "velmorath: GL internal scale 8x clamped to 4x (texture limit ; GPU max texture 4096, budget 2048 MiB)",
         2048},
        {"letters in the budget give the default", 2, "12ab", nullptr, 2, nullptr, 2048},
        {"budget 0 switches the test off", 3, "0", nullptr, 3, nullptr, 0},
        {"a limit above the GPU's is ignored", 2, nullptr, "99999999", 2, nullptr, 2048},
        {"above 32 is the ceiling", 40, nullptr, nullptr, 1, nullptr, 2048},
        {"8x fits the default budget", 8, nullptr, nullptr, 8, nullptr, 2048},
        {"a 1 MiB budget leaves only the 1x surface", 2, "1", nullptr, 1,
         "velmorath: GL internal scale 2x clamped to 1x (memory budget ; GPU max texture", 1},
    };
    // The full-VRAM surface's own clamp: the high-resolution window that would otherwise take over
    // where the surface stops short is refused here (its cases are in gl_window_test).
    setenv("PSX_GL_HIRES_WINDOW", "0", 1);
    for (const ClampCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.budget_mb)
            setenv("PSX_GL_VRAM_BUDGET_MB", c.budget_mb, 1);
        if (c.max_dim)
            setenv("PSX_GL_MAX_DIM", c.max_dim, 1);
        const StartResult r = start_with(gl_host_egl(), c.scale);
        unsetenv("PSX_GL_VRAM_BUDGET_MB");
        unsetenv("PSX_GL_MAX_DIM");
        if (c.scale > 32) {
            // The backend stores 32 at most; no clamp below it on this GPU then.
            EXPECT_EQ(r.info.requested_scale, 32);
            continue;
        }
        ASSERT_EQ(r.ok, 1) << r.out;
        EXPECT_EQ(r.info.effective_scale, c.expect_scale) << r.out;
        EXPECT_EQ(r.info.fbo_w, 1024 * c.expect_scale);
        EXPECT_EQ(r.info.gl_budget_mib, c.expect_budget_mib);
        if (c.expect_line)
            EXPECT_TRUE(has(r.out, c.expect_line)) << r.out;
        else
            EXPECT_FALSE(has(r.out, "clamped")) << r.out;
        // PGXP depth is off: colour RGBA8 and a stencil-only renderbuffer, 5 bytes a pixel; the
        // budget counts depth as well, so the surface never exceeds it above 1x (the 1x surface is
        // the least the renderer draws with).
        EXPECT_EQ(r.bytes.hires, uint64_t(c.expect_scale) * uint64_t(c.expect_scale) * 1024u * 512u * 5u);
        if (c.expect_budget_mib > 0 && c.expect_scale > 1) {
            EXPECT_LE(r.bytes.hires, uint64_t(c.expect_budget_mib) << 20);
        }
    }
    unsetenv("PSX_GL_HIRES_WINDOW");
}

TEST(GlContext, MissingRequiredEntryPointFallsBack)
{
    for (const char *name : {"glBindFragDataLocationIndexed", "glClearBufferuiv", "glBlitFramebuffer"}) {
        SCOPED_TRACE(name);
        g_filtered = *gl_host_egl();
        g_filtered.proc_address = filtered_proc;
        g_hidden = name;
        const StartResult r = start_with(&g_filtered, 1);
        g_hidden = nullptr;
        EXPECT_EQ(r.ok, 0);
        EXPECT_TRUE(has(r.out, "velmorath: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n"))
            << r.out;
        EXPECT_EQ(r.info.effective_scale, 0) << "GL is not ready";
    }
}

TEST(GlContext, MissingOptionalQueriesLeaveTimingOff)
{
    g_filtered = *gl_host_egl();
    g_filtered.proc_address = filtered_proc;
    g_hidden = "glGetQueryObjectui64v";
    const StartResult r = start_with(&g_filtered, 1);
    g_hidden = nullptr;
    EXPECT_EQ(r.ok, 1) << r.out;
}

struct ShaderBreak {
    const char *file;
    const char *text;
    const char *expect;
};

TEST(GlContext, ProgramThatFailsFallsBack)
{
    const ShaderBreak cases[] = {
        {"tex.frag", "#version 330 core\nthis is not GLSL\n", "velmorath: GL shader compile failed: "},
        // Compiles, but the program has no main function: the link fails.
        {"pack.frag", "#version 330 core\nlayout(location = 0) out uint o_pix;\nvoid helper() { o_pix = 0u; }\n",
         "velmorath: GL program link failed: "},
        {"present.frag", "#version 330 core\nvoid main() { undefined_call(); }\n",
         "velmorath: GL shader compile failed: "},
    };
    for (const ShaderBreak &c : cases) {
        SCOPED_TRACE(c.file);
        gl_renderer_test_replace_shader(c.file, c.text);
        const StartResult r = start_with(gl_host_egl(), 1);
        gl_renderer_test_replace_shader(nullptr, nullptr);
        EXPECT_EQ(r.ok, 0);
        EXPECT_TRUE(has(r.out, c.expect)) << r.out;
        EXPECT_TRUE(has(r.out, "velmorath: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n"))
            << r.out;
    }
    // The real texts come back: the next start is ready again.
    EXPECT_EQ(start_with(gl_host_egl(), 1).ok, 1);
}

TEST(GlContext, ShutdownWithoutStartIsSafe)
{
    gl_renderer_shutdown();
    GlScaleInfo info{};
    EXPECT_EQ(gl_renderer_scale_info(&info), 0);
    EXPECT_EQ(info.fbo_w, 0);
}

} // namespace
