// Test support for the OpenGL renderer: a headless context on Mesa's software rasteriser (llvmpipe)
// through EGL's surfaceless platform, the renderer started on it over a VRAM buffer of the test's own,
// and GL-state probes. Real GL, no mocks.
#pragma once

#include <cstdlib>
#include <string>

#include <EGL/egl.h>
#include <GL/gl.h>

#include "gpu/gr_backend.h"
#include "render/gl/gl_host.h"
#include "render/gl/gl_renderer.h"

namespace gltest {

// Software rendering on few threads, so that tests behave alike on every machine (set before EGL
// loads the driver; a value the caller set wins).
inline void use_software_gl()
{
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("LP_NUM_THREADS", "2", 0);
}

struct Headless {
    void *surface = nullptr;
    bool up = false;

    // Opens a w x h pbuffer (the window of present tests) and starts the renderer at the scale over
    // vram (1024 x 512 words).
    bool start(uint16_t *vram, int32_t scale, std::string &err, int32_t w = 64, int32_t h = 64)
    {
        use_software_gl();
        surface = gl_host_egl_open(w, h, err);
        if (!surface)
            return false;
        GL_BACKEND.init(vram);
        GL_BACKEND.set_scale(scale);
        up = gl_renderer_init_context_on(gl_host_egl(), surface) == 1;
        if (!up)
            err = "gl_renderer_init_context_on failed";
        return up;
    }

    void stop()
    {
        gl_renderer_shutdown();
        gl_host_egl_close(surface);
        surface = nullptr;
        up = false;
    }
};

// Live program and texture objects of the current context, asked of GL itself (names are small
// integers handed out in order, so the first 4,096 cover everything a test makes).
struct LiveObjects {
    int programs, textures;
};

inline LiveObjects live_objects()
{
    using IsProgram = GLboolean (*)(GLuint);
    const auto is_program = reinterpret_cast<IsProgram>(eglGetProcAddress("glIsProgram"));
    LiveObjects n{0, 0};
    for (GLuint name = 1; name <= 4096; name++) {
        n.programs += is_program && is_program(name) ? 1 : 0;
        n.textures += glIsTexture(name) ? 1 : 0;
    }
    return n;
}

// The GL state every drawing path leaves behind; empty when it holds, else what differs.
inline std::string default_state_differences()
{
    std::string out;
    GLint v = 0;
    if (glIsEnabled(GL_BLEND))
        out += "blend on; ";
    if (glIsEnabled(GL_STENCIL_TEST))
        out += "stencil test on; ";
    if (glIsEnabled(GL_SCISSOR_TEST))
        out += "scissor test on; ";
    glGetIntegerv(GL_BLEND_EQUATION_RGB, &v);
    if (v != GL_FUNC_ADD)
        out += "colour blend equation not ADD; ";
    glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &v);
    if (v != GL_FUNC_ADD)
        out += "alpha blend equation not ADD; ";
    glGetIntegerv(GL_CURRENT_PROGRAM, &v);
    if (v != 0)
        out += "program " + std::to_string(v) + " bound; ";
    glGetIntegerv(0x85B5 /* GL_VERTEX_ARRAY_BINDING */, &v);
    if (v != 0)
        out += "vertex array " + std::to_string(v) + " bound; ";
    glGetIntegerv(0x8CA6 /* GL_DRAW_FRAMEBUFFER_BINDING */, &v);
    if (v != 0)
        out += "draw framebuffer " + std::to_string(v) + " bound; ";
    glGetIntegerv(0x8CAA /* GL_READ_FRAMEBUFFER_BINDING */, &v);
    if (v != 0)
        out += "read framebuffer " + std::to_string(v) + " bound; ";
    GLboolean mask[4] = {};
    glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    if (!mask[0] || !mask[1] || !mask[2] || !mask[3])
        out += "colour writes off; ";
    return out;
}

} // namespace gltest
