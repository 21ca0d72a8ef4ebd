// gl_banks: mod texture banks, 16-bit texture images a mod supplies that textured primitives sample
// instead of VRAM. A bank's pixels are asked of the bank source once, on its first selection, and kept
// as a GL_R16UI texture until shutdown; the source also says which semi-transparent bank draws may
// share a batch. Owns the bank table and the source; the context's thread only.
#include "render/gl/gl_internal.h"

namespace glr {

namespace {

int no_pixels(uint32_t, const uint16_t **, int32_t *, int32_t *) { return 0; }
int no_netplay_banks() { return 0; }
int not_batchable(int32_t, int32_t, int32_t) { return 0; }

constexpr GlTextureBankSource kNoSource = {no_pixels, no_netplay_banks, not_batchable};

struct BankState {
    GlTextureBankSource source;
    GLuint tex[65536]; // texture of each bank; index 0 (VRAM) stays 0
};

constinit BankState s_bk = {.source = kNoSource, .tex = {}};

// Banks are refused while CPU VRAM is the authority, unless a netplay profile that needs them is on
// (then every player draws them alike).
bool banks_allowed()
{
    const GlState &g = g_gl;
    if (g.raster_ok != 1 || g.hd_native_authority)
        return false;
    return !g.cpu_auth_dual || s_bk.source.netplay_requires_banks();
}

GLuint upload_bank(uint32_t bank)
{
    const uint16_t *pixels = nullptr;
    int32_t w = 0, h = 0;
    if (!s_bk.source.pixels(bank, &pixels, &w, &h) || !pixels || w < 1 || h < 1)
        return 0;
    while (glGetError() != GL_NO_ERROR) {
    }
    GLuint t = 0;
    glGenTextures(1, &t);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    GLint align = 4, row = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &align);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R16UI, w, h, 0, GL_RED_INTEGER, GL_UNSIGNED_SHORT, pixels);
    glPixelStorei(GL_UNPACK_ALIGNMENT, align);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &t);
        return 0;
    }
    return t;
}

int select_bank(uint32_t index)
{
    GlState &g = g_gl;
    g.selected_bank_live_clut = 0;
    const uint32_t bank = index & 0xFFFF;
    if (bank == 0) {
        g.selected_bank_tex = 0;
        return 1;
    }
    if (!banks_allowed())
        return 0;
    if (!s_bk.tex[bank])
        s_bk.tex[bank] = upload_bank(bank);
    if (!s_bk.tex[bank])
        return 0;
    g.selected_bank_tex = s_bk.tex[bank];
    return 1;
}

} // namespace

void banks_release(bool have_context)
{
    GlState &g = g_gl;
    for (GLuint &t : s_bk.tex) {
        if (t && have_context)
            glDeleteTextures(1, &t);
        t = 0;
    }
    g.selected_bank_tex = 0;
    g.selected_bank_live_clut = 0;
    g.tb_bank_tex = 0;
    g.tb_bank_live_clut = 0;
}

int32_t banks_batchable(int32_t bank_selected, int32_t mask_check, int32_t semi)
{
    return s_bk.source.batchable(bank_selected, mask_check, semi) ? 1 : 0;
}

uint64_t banks_uploaded()
{
    uint64_t n = 0;
    for (GLuint t : s_bk.tex)
        n += t != 0;
    return n;
}

} // namespace glr

using namespace glr;

void gl_renderer_set_texture_bank_source(const GlTextureBankSource *source)
{
    s_bk.source = source ? *source : kNoSource;
    if (!s_bk.source.pixels)
        s_bk.source.pixels = no_pixels;
    if (!s_bk.source.netplay_requires_banks)
        s_bk.source.netplay_requires_banks = no_netplay_banks;
    if (!s_bk.source.batchable)
        s_bk.source.batchable = not_batchable;
}

bool gl_renderer_texture_banks_supported() { return banks_allowed(); }

int gl_renderer_select_texture_bank(uint32_t bank)
{
    rth_guard("select_texture_bank");
    return select_bank(bank);
}

int gl_renderer_select_texture_bank_live_clut(uint32_t bank)
{
    rth_guard("select_texture_bank_live_clut");
    if (!select_bank(bank))
        return 0;
    g_gl.selected_bank_live_clut = (bank & 0xFFFF) != 0 ? 1 : 0;
    return 1;
}
