// gl_host_sdl: the GL host table on SDL2 (SDL 3's context calls in their SDL2 form).
#include "render/gl/gl_host.h"

#include <SDL.h>

#include <atomic>

namespace {

// Start-up has requested these attributes before the window was made; they are asked for once more
// here because another SDL user may have changed them since.
void request_attributes()
{
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
}

void *create_context(void *surface, void *share)
{
    SDL_Window *w = static_cast<SDL_Window *>(surface);
    request_attributes();
    if (share) {
        // SDL2 shares with the context current at creation.
        if (SDL_GL_MakeCurrent(w, static_cast<SDL_GLContext>(share)) != 0)
            return nullptr;
        SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
    } else {
        SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
    }
    SDL_GLContext ctx = SDL_GL_CreateContext(w);
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
    return ctx;
}

void destroy_context(void *context)
{
    if (context)
        SDL_GL_DeleteContext(static_cast<SDL_GLContext>(context));
}

bool make_current(void *surface, void *context)
{
    return SDL_GL_MakeCurrent(static_cast<SDL_Window *>(surface), static_cast<SDL_GLContext>(context)) == 0;
}

void release_current(void *surface) { SDL_GL_MakeCurrent(static_cast<SDL_Window *>(surface), nullptr); }

// Read by the frame report on the main thread; a present thread may swap.
std::atomic<uint64_t> s_swaps{0};

void swap(void *surface)
{
    SDL_GL_SwapWindow(static_cast<SDL_Window *>(surface));
    s_swaps.fetch_add(1, std::memory_order_relaxed);
}

void drawable_size(void *surface, int32_t *w, int32_t *h)
{
    int iw = 0, ih = 0;
    if (surface)
        SDL_GL_GetDrawableSize(static_cast<SDL_Window *>(surface), &iw, &ih);
    *w = iw;
    *h = ih;
}

bool set_swap_interval(int32_t interval) { return SDL_GL_SetSwapInterval(interval) == 0; }

void *proc_address(const char *name) { return SDL_GL_GetProcAddress(name); }

uint64_t perf_counter() { return SDL_GetPerformanceCounter(); }

uint64_t perf_frequency() { return SDL_GetPerformanceFrequency(); }

const char *last_error() { return SDL_GetError(); }

const GlHost kSdlHost = {
    "sdl2",          create_context,    destroy_context, make_current, release_current, swap,
    drawable_size,   set_swap_interval, proc_address,    perf_counter, perf_frequency,  last_error,
};

} // namespace

const GlHost *gl_host_sdl() { return &kSdlHost; }

uint64_t gl_host_sdl_swaps() { return s_swaps.load(std::memory_order_relaxed); }
