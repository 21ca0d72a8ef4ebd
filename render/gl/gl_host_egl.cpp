// gl_host_egl: the GL host table on EGL with Mesa's surfaceless platform, for runs without a window
// system (tests, benchmarks). A pbuffer stands in for the window's default framebuffer.
#include "render/gl/gl_host.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <ctime>
#include <new>

namespace {

// What the host table's opaque surface pointer refers to here. gl_host_egl_open allocates it and
// gl_host_egl_close frees it. The config is kept so that contexts are created with the one the
// pbuffer uses, which lets the two be made current together.
struct EglSurface {
    EGLDisplay display;
    EGLConfig config;
    EGLSurface pbuffer;
};

// Per thread, so a failure on one thread does not replace another's message. It only points at
// string literals, so nothing is freed, and a later success does not clear it.
thread_local const char *t_error = "";

// Returns literals, which is what lets t_error keep the pointer. Codes outside the list share one
// general text.
const char *egl_reason(EGLint code)
{
    switch (code) {
    case EGL_BAD_ACCESS:
        return "EGL_BAD_ACCESS";
    case EGL_BAD_ALLOC:
        return "EGL_BAD_ALLOC";
    case EGL_BAD_CONFIG:
        return "EGL_BAD_CONFIG";
    case EGL_BAD_CONTEXT:
        return "EGL_BAD_CONTEXT";
    case EGL_BAD_DISPLAY:
        return "EGL_BAD_DISPLAY";
    case EGL_BAD_MATCH:
        return "EGL_BAD_MATCH";
    case EGL_BAD_PARAMETER:
        return "EGL_BAD_PARAMETER";
    case EGL_BAD_SURFACE:
        return "EGL_BAD_SURFACE";
    case EGL_NOT_INITIALIZED:
        return "EGL_NOT_INITIALIZED";
    default:
        return "EGL error";
    }
}

// Creates the context without making it current. A non-null share must be a context of the same
// display.
void *create_context(void *surface, void *share)
{
    const EglSurface *s = static_cast<const EglSurface *>(surface);
    if (!s) {
        t_error = "no EGL surface";
        return nullptr;
    }
    // The bound API is per-thread state and starts as OpenGL ES, so it is set before each
    // creation; otherwise the desktop core profile asked for below would not be what EGL creates.
    eglBindAPI(EGL_OPENGL_API);
    const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION,
                            3,
                            EGL_CONTEXT_MINOR_VERSION,
                            3,
                            EGL_CONTEXT_OPENGL_PROFILE_MASK,
                            EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                            EGL_NONE};
    EGLContext ctx = eglCreateContext(s->display, s->config, share ? static_cast<EGLContext>(share) : EGL_NO_CONTEXT,
                                      attrs);
    if (ctx == EGL_NO_CONTEXT) {
        // eglGetError also resets the stored code, so it is read once, right after the failing
        // call.
        t_error = egl_reason(eglGetError());
        return nullptr;
    }
    return ctx;
}

// The display a context belongs to is the one current or the last opened; contexts never outlive
// their surface here.
EGLDisplay s_last_display = EGL_NO_DISPLAY;

// A context handle carries no display, so the remembered one is used. Once gl_host_egl_close has
// forgotten that display this does nothing, so contexts should be destroyed before the surface is
// closed.
void destroy_context(void *context)
{
    if (context && s_last_display != EGL_NO_DISPLAY)
        eglDestroyContext(s_last_display, static_cast<EGLContext>(context));
}

bool make_current(void *surface, void *context)
{
    const EglSurface *s = static_cast<const EglSurface *>(surface);
    if (!s) {
        t_error = "no EGL surface";
        return false;
    }
    // The pbuffer serves as both draw and read surface, so framebuffer 0 can be drawn to and read
    // back like a window's.
    if (!eglMakeCurrent(s->display, s->pbuffer, s->pbuffer, static_cast<EGLContext>(context))) {
        t_error = egl_reason(eglGetError());
        return false;
    }
    return true;
}

void release_current(void *surface)
{
    const EglSurface *s = static_cast<const EglSurface *>(surface);
    if (s)
        eglMakeCurrent(s->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

// EGL defines a swap of a pbuffer as having no effect, so this neither shows a picture nor paces
// the caller.
void swap(void *surface)
{
    const EglSurface *s = static_cast<const EglSurface *>(surface);
    if (s)
        eglSwapBuffers(s->display, s->pbuffer);
}

void drawable_size(void *surface, int32_t *w, int32_t *h)
{
    const EglSurface *s = static_cast<const EglSurface *>(surface);
    // The zeros remain for a null surface, which gives the 0 x 0 the host table promises for an
    // unknown size.
    EGLint ew = 0, eh = 0;
    if (s) {
        eglQuerySurface(s->display, s->pbuffer, EGL_WIDTH, &ew);
        eglQuerySurface(s->display, s->pbuffer, EGL_HEIGHT, &eh);
    }
    *w = ew;
    *h = eh;
}

// Refused until a surface has been opened. EGL applies the interval to the surface of the calling
// thread's current context, so one must be current.
bool set_swap_interval(int32_t interval)
{
    if (s_last_display == EGL_NO_DISPLAY)
        return false;
    return eglSwapInterval(s_last_display, interval) == EGL_TRUE;
}

void *proc_address(const char *name) { return reinterpret_cast<void *>(eglGetProcAddress(name)); }

// Nanoseconds from the monotonic clock, which wall-clock changes do not move: 2 s and 5 ns read as
// 2000000005. perf_frequency must stay at the matching 1000000000 ticks per second.
uint64_t perf_counter()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint64_t perf_frequency() { return 1000000000u; }

const char *last_error() { return t_error; }

// Filled by position, so the order must follow the fields of GlHost; swapping two entries of the
// same type would still compile.
const GlHost kEglHost = {
    "egl-surfaceless", create_context,    destroy_context, make_current, release_current, swap,
    drawable_size,     set_swap_interval, proc_address,    perf_counter, perf_frequency,  last_error,
};

} // namespace

const GlHost *gl_host_egl() { return &kEglHost; }

// Opens display, config and pbuffer in turn; after initialisation succeeds, each failure releases
// what was made before it returns null. err is written only on failure. The caller owns the result
// and passes it to gl_host_egl_close.
void *gl_host_egl_open(int32_t w, int32_t h, std::string &err)
{
    // An extension function, so it is looked up at run time and may be absent.
    auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!get_display) {
        err = "EGL: eglGetPlatformDisplayEXT is missing";
        return nullptr;
    }
    EGLDisplay display = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) {
        err = "EGL: no surfaceless platform display";
        return nullptr;
    }
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display, &major, &minor)) {
        err = std::string("EGL: eglInitialize failed (") + egl_reason(eglGetError()) + ")";
        return nullptr;
    }
    // The colour, alpha and stencil sizes are minimums to EGL, so the chosen config may have more
    // bits.
    const EGLint config_attrs[] = {EGL_SURFACE_TYPE,
                                   EGL_PBUFFER_BIT,
                                   EGL_RENDERABLE_TYPE,
                                   EGL_OPENGL_BIT,
                                   EGL_RED_SIZE,
                                   8,
                                   EGL_GREEN_SIZE,
                                   8,
                                   EGL_BLUE_SIZE,
                                   8,
                                   EGL_ALPHA_SIZE,
                                   8,
                                   EGL_STENCIL_SIZE,
                                   8,
                                   EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // eglChooseConfig succeeds even when nothing matches, so the count has to be checked as well.
    if (!eglChooseConfig(display, config_attrs, &config, 1, &count) || count < 1) {
        err = "EGL: no RGBA8 pbuffer configuration with stencil for desktop OpenGL";
        eglTerminate(display);
        return nullptr;
    }
    // Sizes of zero or less become 1, so a 0 x 0 request still yields a 1 x 1 pbuffer.
    const EGLint pbuffer_attrs[] = {EGL_WIDTH, w > 0 ? w : 1, EGL_HEIGHT, h > 0 ? h : 1, EGL_NONE};
    EGLSurface pbuffer = eglCreatePbufferSurface(display, config, pbuffer_attrs);
    if (pbuffer == EGL_NO_SURFACE) {
        err = std::string("EGL: pbuffer creation failed (") + egl_reason(eglGetError()) + ")";
        eglTerminate(display);
        return nullptr;
    }
    // The nothrow form returns null instead of throwing, so the pbuffer and display can still be
    // released below.
    EglSurface *s = new (std::nothrow) EglSurface{display, config, pbuffer};
    if (!s) {
        err = "EGL: out of memory";
        eglDestroySurface(display, pbuffer);
        eglTerminate(display);
        return nullptr;
    }
    // Set only after every step that can fail, so destroy_context and set_swap_interval never see
    // a display from an opening that failed.
    s_last_display = display;
    return s;
}

void gl_host_egl_close(void *surface)
{
    EglSurface *s = static_cast<EglSurface *>(surface);
    if (!s)
        return;
    // Unbinds first, because EGL puts off destroying a surface that is still current. This affects
    // the calling thread only.
    eglMakeCurrent(s->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroySurface(s->display, s->pbuffer);
    eglTerminate(s->display);
    // Forgets the display only when it is this surface's own, so closing an older surface keeps a
    // newer one's display.
    if (s_last_display == s->display)
        s_last_display = EGL_NO_DISPLAY;
    delete s;
}
