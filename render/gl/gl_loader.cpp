// gl_loader: our own loader of the GL entry points the renderer uses (no generated loader library).
#include "render/gl/gl_loader.h"

#include "render/gl/gl_host.h"
#include "render/gl/gl_internal.h"

#define VM_GL_DEFINE_POINTER(type, name) type p_##name = nullptr;
VM_GL_REQUIRED_FUNCTIONS(VM_GL_DEFINE_POINTER)
VM_GL_OPTIONAL_FUNCTIONS(VM_GL_DEFINE_POINTER)
#undef VM_GL_DEFINE_POINTER

PFNGLBINDFRAMEBUFFERPROC p_glBindFramebuffer_raw = nullptr;

const char *gl_loader_load(const GlHost *host)
{
    const char *missing = nullptr;
#define VM_GL_LOAD_REQUIRED(type, name)                                                                                \
    p_##name = reinterpret_cast<type>(host->proc_address(#name));                                                      \
    if (!p_##name && !missing)                                                                                         \
        missing = #name;
#define VM_GL_LOAD_OPTIONAL(type, name) p_##name = reinterpret_cast<type>(host->proc_address(#name));
    VM_GL_REQUIRED_FUNCTIONS(VM_GL_LOAD_REQUIRED)
    VM_GL_OPTIONAL_FUNCTIONS(VM_GL_LOAD_OPTIONAL)
#undef VM_GL_LOAD_REQUIRED
#undef VM_GL_LOAD_OPTIONAL
    // Every framebuffer bind goes through the redirect, so that the present thread can later send
    // binds of framebuffer 0 to its slot.
    if (p_glBindFramebuffer && p_glBindFramebuffer != glr::gl_bind_fb_redirect) {
        p_glBindFramebuffer_raw = p_glBindFramebuffer;
        p_glBindFramebuffer = glr::gl_bind_fb_redirect;
    }
    return missing;
}

void gl_loader_clear()
{
#define VM_GL_CLEAR(type, name) p_##name = nullptr;
    VM_GL_REQUIRED_FUNCTIONS(VM_GL_CLEAR)
    VM_GL_OPTIONAL_FUNCTIONS(VM_GL_CLEAR)
#undef VM_GL_CLEAR
    p_glBindFramebuffer_raw = nullptr;
}
