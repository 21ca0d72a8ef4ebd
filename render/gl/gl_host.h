// gl_host: the renderer's window-system layer as a table of functions: context creation (optionally
// sharing objects), make current and release, buffer swap, drawable size in pixels, swap interval,
// entry-point lookup and the performance counter. Two instances: SDL2 for the program's window, and
// EGL on Mesa's surfaceless platform (a pbuffer as the default framebuffer) for headless tests and
// benchmarks, so both run the same renderer code. Called on the thread that owns the context.
#pragma once

#include <cstdint>
#include <string>

struct GlHost {
    const char *name; // "sdl2" or "egl-surfaceless"
    // A new OpenGL 3.3 core context on the surface (double-buffered, 8-bit stencil), sharing the
    // objects of share when it is non-null; null on failure (last_error says why).
    void *(*create_context)(void *surface, void *share);
    void (*destroy_context)(void *context);
    // False on failure (last_error says why).
    bool (*make_current)(void *surface, void *context);
    // Leaves the calling thread without a current context.
    void (*release_current)(void *surface);
    void (*swap)(void *surface);
    // Size of the surface's default framebuffer in pixels (0 x 0 when unknown).
    void (*drawable_size)(void *surface, int32_t *w, int32_t *h);
    // 0 none, 1 vsync, -1 adaptive; false when the driver refuses it.
    bool (*set_swap_interval)(int32_t interval);
    // The entry point of a GL function, null when the driver lacks it.
    void *(*proc_address)(const char *name);
    uint64_t (*perf_counter)();
    uint64_t (*perf_frequency)();
    const char *(*last_error)();
};

// The SDL2 host: the surface is an SDL_Window created with SDL_WINDOW_OPENGL.
const GlHost *gl_host_sdl();
// Buffer swaps of SDL windows so far (any thread).
uint64_t gl_host_sdl_swaps();

// The EGL host: the surface comes from gl_host_egl_open.
const GlHost *gl_host_egl();
// Opens Mesa's surfaceless EGL display and a w x h pbuffer (RGBA8, 8-bit stencil); the result is
// the surface for gl_host_egl's functions. Null with err filled when EGL or the platform is missing.
void *gl_host_egl_open(int32_t w, int32_t h, std::string &err);
// Destroys the pbuffer and terminates the display; null is ignored.
void gl_host_egl_close(void *surface);
