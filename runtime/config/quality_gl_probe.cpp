// quality_gl_probe: the OpenGL renderer name through a hidden 1x1 SDL window, which names the
// adapter that will actually draw (Mesa's llvmpipe included). Main thread; needs SDL video.
#include "runtime/config/quality_host.h"

#include <cstring>

#include <SDL.h>

// GL_RENDERER from the OpenGL headers, kept here so no GL header is needed.
static constexpr unsigned kGlRenderer = 0x1F01;
typedef const unsigned char *(*GlGetStringFn)(unsigned name);

int psx_quality_probe_gl_renderer(char *buf, size_t cap)
{
    if (!buf || cap == 0)
        return 0;
    buf[0] = '\0';
    if (!SDL_WasInit(SDL_INIT_VIDEO))
        return 0;

    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
    SDL_Window *window = SDL_CreateWindow("velmorath gpu probe", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 1,
                                          1, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!window)
        return 0;
    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (!context) {
        SDL_DestroyWindow(window);
        return 0;
    }

    int ok = 0;
    const GlGetStringFn get_string = reinterpret_cast<GlGetStringFn>(SDL_GL_GetProcAddress("glGetString"));
    const char *name = get_string ? reinterpret_cast<const char *>(get_string(kGlRenderer)) : nullptr;
    if (name && name[0]) {
        while (*name == ' ' || *name == '\t')
            ++name;
        size_t n = std::strlen(name);
        while (n > 0 && (name[n - 1] == '\n' || name[n - 1] == '\r' || name[n - 1] == ' '))
            --n;
        if (n > cap - 1)
            n = cap - 1;
        std::memcpy(buf, name, n);
        buf[n] = '\0';
        ok = 1;
    }

    SDL_GL_MakeCurrent(window, nullptr);
    SDL_GL_DeleteContext(context);
    SDL_DestroyWindow(window);
    return ok;
}
