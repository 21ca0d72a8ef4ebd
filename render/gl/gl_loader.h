// gl_loader: the renderer's OpenGL entry points beyond version 1.1, loaded at run time through the
// host's lookup into pointers named p_ plus the function's name. Private to render/gl. The 1.1
// functions come from the system library directly.
#pragma once

#include <GL/gl.h>
#include <GL/glext.h>

// Declares a typed pointer for each OpenGL function that the renderer looks up at run time, and
// the calls that fill and clear them. The names live in two lists that take a macro X and apply it
// to (type, name) pairs, so one list can drive declarations, definitions, loading and clearing
// without the names drifting apart. gl_loader_load has to return null before code calls through
// the required pointers, and after gl_loader_clear they are unusable until another load. The
// framebuffer bind has two pointers: the plain name takes the redirect, the raw one the function
// found.
struct GlHost;

// (type, name) of every loaded function, in groups. The start fails without a required one.
#define VM_GL_REQUIRED_FUNCTIONS(X)                                                                                    \
    X(PFNGLCREATESHADERPROC, glCreateShader)                                                                           \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)                                                                           \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)                                                                         \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)                                                                             \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                                                                   \
    X(PFNGLDELETESHADERPROC, glDeleteShader)                                                                           \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                                                                         \
    X(PFNGLATTACHSHADERPROC, glAttachShader)                                                                           \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)                                                                             \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                                                                           \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                                                                 \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                                                                               \
    X(PFNGLBINDFRAGDATALOCATIONINDEXEDPROC, glBindFragDataLocationIndexed)                                             \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                                                               \
    X(PFNGLGETACTIVEUNIFORMPROC, glGetActiveUniform)                                                                   \
    X(PFNGLGETUNIFORMFVPROC, glGetUniformfv)                                                                           \
    X(PFNGLGETUNIFORMIVPROC, glGetUniformiv)                                                                           \
    X(PFNGLUNIFORM1IPROC, glUniform1i)                                                                                 \
    X(PFNGLUNIFORM1FPROC, glUniform1f)                                                                                 \
    X(PFNGLUNIFORM2IPROC, glUniform2i)                                                                                 \
    X(PFNGLUNIFORM4IPROC, glUniform4i)                                                                                 \
    X(PFNGLUNIFORM2FPROC, glUniform2f)                                                                                 \
    X(PFNGLUNIFORM4FPROC, glUniform4f)                                                                                 \
    X(PFNGLUNIFORM3FPROC, glUniform3f)                                                                                 \
    X(PFNGLUNIFORM4FVPROC, glUniform4fv)                                                                               \
    X(PFNGLBLENDCOLORPROC, glBlendColor)                                                                               \
    X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)                                                                 \
    X(PFNGLBLENDEQUATIONSEPARATEPROC, glBlendEquationSeparate)                                                         \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                                                                     \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                                                                     \
    X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)                                                               \
    X(PFNGLGENBUFFERSPROC, glGenBuffers)                                                                               \
    X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                                                                         \
    X(PFNGLBINDBUFFERPROC, glBindBuffer)                                                                               \
    X(PFNGLBUFFERDATAPROC, glBufferData)                                                                               \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)                                                             \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)                                                     \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                                                                         \
    X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                                                                     \
    X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                                                                     \
    X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)                                                               \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)                                                           \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)                                                       \
    X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer)                                                                     \
    X(PFNGLGETFRAMEBUFFERATTACHMENTPARAMETERIVPROC, glGetFramebufferAttachmentParameteriv)                             \
    X(PFNGLGENRENDERBUFFERSPROC, glGenRenderbuffers)                                                                   \
    X(PFNGLDELETERENDERBUFFERSPROC, glDeleteRenderbuffers)                                                             \
    X(PFNGLBINDRENDERBUFFERPROC, glBindRenderbuffer)                                                                   \
    X(PFNGLRENDERBUFFERSTORAGEPROC, glRenderbufferStorage)                                                             \
    X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, glFramebufferRenderbuffer)                                                     \
    X(PFNGLCLEARBUFFERUIVPROC, glClearBufferuiv)

// A name in this list may be missing without failing the start: its pointer is then null and
// gl_loader_load does not report it, so test a pointer before calling through it. Functions used
// together need a test each, since finding glFenceSync says nothing about glWaitSync or
// glDeleteSync. The same goes for glDeleteProgram, which is optional although glCreateProgram is
// required. Moving a name to the required list turns its absence into a failed start. Each line
// but the last needs its trailing backslash, and a // comment inside the list would swallow the
// entries after it.
#define VM_GL_OPTIONAL_FUNCTIONS(X)                                                                                    \
    X(PFNGLGENQUERIESPROC, glGenQueries)                                                                               \
    X(PFNGLDELETEQUERIESPROC, glDeleteQueries)                                                                         \
    X(PFNGLBEGINQUERYPROC, glBeginQuery)                                                                               \
    X(PFNGLENDQUERYPROC, glEndQuery)                                                                                   \
    X(PFNGLGETQUERYOBJECTUI64VPROC, glGetQueryObjectui64v)                                                             \
    X(PFNGLGETQUERYOBJECTIVPROC, glGetQueryObjectiv)                                                                   \
    X(PFNGLQUERYCOUNTERPROC, glQueryCounter)                                                                           \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                                                                         \
    X(PFNGLMAPBUFFERPROC, glMapBuffer)                                                                                 \
    X(PFNGLUNMAPBUFFERPROC, glUnmapBuffer)                                                                             \
    X(PFNGLFENCESYNCPROC, glFenceSync)                                                                                 \
    X(PFNGLWAITSYNCPROC, glWaitSync)                                                                                   \
    X(PFNGLDELETESYNCPROC, glDeleteSync)

#define VM_GL_DECLARE_POINTER(type, name) extern type p_##name;
// Expands to one extern line per required function, the first being extern PFNGLCREATESHADERPROC
// p_glCreateShader; and the next line does the same for the optional ones. The PFN types come from
// glext.h, so the includes have to stay above. A function belongs in just one of the two lists:
// repeating an identical extern declaration is legal here, but a definition macro run over both
// lists would define the pointer twice. The required list also yields p_glBindFramebuffer, which
// is why only its raw twin is declared by hand below. The helper macro is undefined afterwards so
// it cannot leak into including sources.
VM_GL_REQUIRED_FUNCTIONS(VM_GL_DECLARE_POINTER)
VM_GL_OPTIONAL_FUNCTIONS(VM_GL_DECLARE_POINTER)
#undef VM_GL_DECLARE_POINTER

// The framebuffer bind the loader found; p_glBindFramebuffer is the present-thread redirect.
extern PFNGLBINDFRAMEBUFFERPROC p_glBindFramebuffer_raw;

// Loads every pointer through the host's lookup (null where the driver lacks the function) and
// installs the framebuffer-bind redirect. Returns the name of the first required function that is
// missing, or null when all are there.
const char *gl_loader_load(const GlHost *host);
// Clears every pointer (after the context is gone).
void gl_loader_clear();
