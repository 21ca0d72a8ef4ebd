// gte_arith: every GTE command but the perspective transforms: normal clip, outer product, the
// lighting and colour commands, depth cueing and interpolation, MVMVA, squares, average Z and the
// general-purpose interpolations, with the console's width limits and irregularities. Works on
// the dispatcher's GTEState only; no state of its own. Main thread only.
#include <algorithm>

#include "geometry/gte_internal.h"
#include "geometry/pgxp.h"

namespace Velmorath::GTE {

namespace {

// MAC-to-IR: flags on the sum, MACi from the wrapped sum, IRi saturated.
[[gnu::always_inline]] inline void store_mac_ir(GTEState *s, int i, int64_t value, int shift, bool lm)
{
    mac_check(s, i, value);
    s->MAC[i] = int32_t(wrap44(value) >> shift);
    set_ir(s, i, s->MAC[i], lm);
}

[[gnu::always_inline]] inline void light_transform(GTEState *s, const int16_t v[3], int shift, bool lm)
{
#pragma GCC unroll 3
    for (int i = 1; i <= 3; ++i) {
        const int16_t *m = &s->L[3 * (i - 1)];
        store_mac_ir(s, i, int64_t(m[0]) * v[0] + int64_t(m[1]) * v[1] + int64_t(m[2]) * v[2], shift, lm);
    }
}

[[gnu::always_inline]] inline void light_color(GTEState *s, int shift, bool lm)
{
    const int32_t ir1 = s->IR[1], ir2 = s->IR[2], ir3 = s->IR[3];
    const int32_t bk[3] = {s->RBK, s->GBK, s->BBK};
#pragma GCC unroll 3
    for (int i = 1; i <= 3; ++i)
        store_mac_ir(s, i, mac_row(s, i, bk[i - 1], &s->LR[3 * (i - 1)], ir1, ir2, ir3), shift, lm);
}

[[gnu::always_inline]] inline uint32_t colour_byte(GTEState *s, int32_t mac, uint32_t flag)
{
    const int32_t c = mac >> 4;
    if (c < 0) {
        s->FLAG |= flag;
        return 0;
    }
    if (c > 0xFF) {
        s->FLAG |= flag;
        return 0xFF;
    }
    return uint32_t(c);
}

[[gnu::always_inline]] inline void colour_push(GTEState *s)
{
    const uint32_t r = colour_byte(s, s->MAC[1], 1u << 21);
    const uint32_t g = colour_byte(s, s->MAC[2], 1u << 20);
    const uint32_t b = colour_byte(s, s->MAC[3], 1u << 19);
    s->RGB[0] = s->RGB[1];
    s->RGB[1] = s->RGB[2];
    s->RGB[2] = r | g << 8 | b << 16 | (s->RGBC & 0xFF000000u);
}

[[gnu::always_inline]] inline int32_t rgbc_byte(const GTEState *s, int i) { return int32_t((s->RGBC >> (8 * i)) & 0xFFu); }

// RGBC's colour times IR, as the depth cue and colour output take it: (C * IR) << 4.
[[gnu::always_inline]] inline void colour_times_ir(const GTEState *s, int64_t out[3])
{
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i)
        out[i] = (int64_t(rgbc_byte(s, i)) * s->IR[i + 1]) << 4;
}

[[gnu::always_inline]] inline void color_output(GTEState *s, int shift, bool lm)
{
    int64_t in[3];
    colour_times_ir(s, in);
#pragma GCC unroll 3
    for (int i = 1; i <= 3; ++i) {
        s->MAC[i] = int32_t(in[i - 1] >> shift);
        set_ir(s, i, s->MAC[i], lm);
    }
    colour_push(s);
}

// Interpolation of in towards the far colour by IR0. The first step saturates IR whatever lm says.
[[gnu::always_inline]] inline void depth_cue_from_mac(GTEState *s, const int64_t in[3], int shift, bool lm)
{
    const int32_t fc[3] = {s->RFC, s->GFC, s->BFC};
#pragma GCC unroll 3
    for (int i = 1; i <= 3; ++i) {
        const int64_t t = mac_check(s, i, (int64_t(fc[i - 1]) << 12) - in[i - 1]);
        s->MAC[i] = int32_t(wrap44(t) >> shift);
        set_ir(s, i, s->MAC[i], false);
    }
#pragma GCC unroll 3
    for (int i = 1; i <= 3; ++i) {
        s->MAC[i] = int32_t(wrap44(in[i - 1] + int64_t(s->IR[0]) * s->IR[i]) >> shift);
        set_ir(s, i, s->MAC[i], lm);
    }
}

void ncs_one(GTEState *s, const int16_t v[3], int shift, bool lm)
{
    light_transform(s, v, shift, lm);
    light_color(s, shift, lm);
    colour_push(s);
}

void nccs_one(GTEState *s, const int16_t v[3], int shift, bool lm)
{
    light_transform(s, v, shift, lm);
    light_color(s, shift, lm);
    color_output(s, shift, lm);
}

// Depth cue of the lit colour (C * IR) << 4 and the push; the tail of NCDS, CDP and DCPL.
void cue_lit_colour(GTEState *s, int shift, bool lm)
{
    int64_t in[3];
    colour_times_ir(s, in);
    depth_cue_from_mac(s, in, shift, lm);
    colour_push(s);
}

void ncds_one(GTEState *s, const int16_t v[3], int shift, bool lm)
{
    light_transform(s, v, shift, lm);
    light_color(s, shift, lm);
    cue_lit_colour(s, shift, lm);
}

// Depth cue of a colour word's bytes << 16 and the push.
void cue_colour_word(GTEState *s, uint32_t rgb, int shift, bool lm)
{
    const int64_t in[3] = {int64_t(rgb & 0xFFu) << 16, int64_t((rgb >> 8) & 0xFFu) << 16,
                           int64_t((rgb >> 16) & 0xFFu) << 16};
    depth_cue_from_mac(s, in, shift, lm);
    colour_push(s);
}

int16_t sx(uint32_t sxy) { return int16_t(sxy); }
int16_t sy(uint32_t sxy) { return int16_t(sxy >> 16); }

void store_mac0(GTEState *s, int64_t v)
{
    mac0_check(s, v);
    s->MAC[0] = int32_t(v);
}

void average_z(GTEState *s, int64_t v)
{
    store_mac0(s, v);
    int64_t otz = v >> 12;
    if (otz < 0) {
        otz = 0;
        s->FLAG |= kFlagSzOtz;
    } else if (otz > 0xFFFF) {
        otz = 0xFFFF;
        s->FLAG |= kFlagSzOtz;
    }
    s->OTZ = uint16_t(otz);
}

} // namespace

void gte_nclip(GTEState *s, uint32_t)
{
    const int64_t x0 = sx(s->SXY[0]), y0 = sy(s->SXY[0]);
    const int64_t x1 = sx(s->SXY[1]), y1 = sy(s->SXY[1]);
    const int64_t x2 = sx(s->SXY[2]), y2 = sy(s->SXY[2]);
    store_mac0(s, x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1));
}

void gte_op(GTEState *s, uint32_t cmd)
{
    const int shift = cmd_shift(cmd);
    const bool lm = cmd_lm(cmd);
    const int64_t d1 = s->RT[0], d2 = s->RT[4], d3 = s->RT[8];
    const int64_t ir1 = s->IR[1], ir2 = s->IR[2], ir3 = s->IR[3];
    const int64_t r[3] = {ir3 * d2 - ir2 * d3, ir1 * d3 - ir3 * d1, ir2 * d1 - ir1 * d2};
#pragma GCC unroll 3
    for (int i = 1; i <= 3; ++i) {
        s->MAC[i] = int32_t(r[i - 1] >> shift);
        set_ir(s, i, s->MAC[i], lm);
    }
}

void gte_sqr(GTEState *s, uint32_t cmd)
{
    const int shift = cmd_shift(cmd);
    const bool lm = cmd_lm(cmd);
#pragma GCC unroll 3
    for (int i = 1; i <= 3; ++i) {
        s->MAC[i] = int32_t((int64_t(s->IR[i]) * s->IR[i]) >> shift);
        set_ir(s, i, s->MAC[i], lm);
    }
}

void gte_avsz3(GTEState *s, uint32_t)
{
    average_z(s, int64_t(s->ZSF3) * (int64_t(s->SZ[1]) + s->SZ[2] + s->SZ[3]));
}

void gte_avsz4(GTEState *s, uint32_t)
{
    average_z(s, int64_t(s->ZSF4) * (int64_t(s->SZ[0]) + s->SZ[1] + s->SZ[2] + s->SZ[3]));
}

// A lighting step of one vertex, run on V0 (single forms) or V0, V1 and V2 in turn (triple forms).
using VertexStep = void (*)(GTEState *, const int16_t *, int, bool);

static void for_vertices(GTEState *s, uint32_t cmd, VertexStep step, int count)
{
    for (int v = 0; v < count; ++v)
        step(s, s->V[v], cmd_shift(cmd), cmd_lm(cmd));
}

void gte_ncs(GTEState *s, uint32_t cmd) { for_vertices(s, cmd, ncs_one, 1); }
void gte_nct(GTEState *s, uint32_t cmd) { for_vertices(s, cmd, ncs_one, 3); }
void gte_nccs(GTEState *s, uint32_t cmd) { for_vertices(s, cmd, nccs_one, 1); }
void gte_ncct(GTEState *s, uint32_t cmd) { for_vertices(s, cmd, nccs_one, 3); }
void gte_ncds(GTEState *s, uint32_t cmd) { for_vertices(s, cmd, ncds_one, 1); }
void gte_ncdt(GTEState *s, uint32_t cmd) { for_vertices(s, cmd, ncds_one, 3); }

void gte_cc(GTEState *s, uint32_t cmd)
{
    light_color(s, cmd_shift(cmd), cmd_lm(cmd));
    color_output(s, cmd_shift(cmd), cmd_lm(cmd));
}

void gte_cdp(GTEState *s, uint32_t cmd)
{
    light_color(s, cmd_shift(cmd), cmd_lm(cmd));
    cue_lit_colour(s, cmd_shift(cmd), cmd_lm(cmd));
}

void gte_dpcl(GTEState *s, uint32_t cmd) { cue_lit_colour(s, cmd_shift(cmd), cmd_lm(cmd)); }

void gte_dpcs(GTEState *s, uint32_t cmd) { cue_colour_word(s, s->RGBC, cmd_shift(cmd), cmd_lm(cmd)); }

// Each pass pushes, so RGB0 walks through the old RGB0, RGB1 and RGB2.
void gte_dpct(GTEState *s, uint32_t cmd)
{
    for (int pass = 0; pass < 3; ++pass)
        cue_colour_word(s, s->RGB[0], cmd_shift(cmd), cmd_lm(cmd));
}

void gte_intpl(GTEState *s, uint32_t cmd)
{
    const int64_t in[3] = {int64_t(s->IR[1]) << 12, int64_t(s->IR[2]) << 12, int64_t(s->IR[3]) << 12};
    depth_cue_from_mac(s, in, cmd_shift(cmd), cmd_lm(cmd));
    colour_push(s);
}

// MAC = (base + IR * IR0) >> shift, the base being 0 (GPF) or MAC scaled back up (GPL).
static void general_interpolation(GTEState *s, uint32_t cmd, bool add_mac)
{
    const int shift = cmd_shift(cmd);
    const bool lm = cmd_lm(cmd);
#pragma GCC unroll 3
    for (int i = 1; i <= 3; ++i) {
        const int64_t base = add_mac ? int64_t(s->MAC[i]) << shift : 0;
        s->MAC[i] = int32_t((base + int64_t(s->IR[i]) * s->IR[0]) >> shift);
        set_ir(s, i, s->MAC[i], lm);
    }
    colour_push(s);
}

void gte_gpf(GTEState *s, uint32_t cmd) { general_interpolation(s, cmd, false); }

void gte_gpl(GTEState *s, uint32_t cmd) { general_interpolation(s, cmd, true); }

void gte_mvmva(GTEState *s, uint32_t cmd)
{
    const int shift = cmd_shift(cmd);
    const bool lm = cmd_lm(cmd);
    const int mx = int(cmd >> 17) & 3, vsel = int(cmd >> 15) & 3, cv = int(cmd >> 13) & 3;

    int16_t m[9] = {};
    switch (mx) {
    case 0: std::copy(s->RT, s->RT + 9, m); break;
    case 1: std::copy(s->L, s->L + 9, m); break;
    case 2: std::copy(s->LR, s->LR + 9, m); break;
    default: {
        // The reserved selector reads a mix of the colour, IR0 and two rotation elements.
        const int16_t r = int16_t(rgbc_byte(s, 0) << 4);
        const int16_t rows[9] = {int16_t(-r), r, s->IR[0], s->RT[2], s->RT[2], s->RT[2], s->RT[4], s->RT[4], s->RT[4]};
        std::copy(rows, rows + 9, m);
        break;
    }
    }
    int16_t vec[3];
    if (vsel < 3)
        std::copy(s->V[vsel], s->V[vsel] + 3, vec);
    else
        std::copy(s->IR + 1, s->IR + 4, vec);
    int64_t t[3] = {0, 0, 0};
    if (cv == 0) {
        t[0] = s->TRX, t[1] = s->TRY, t[2] = s->TRZ;
    } else if (cv == 1) {
        t[0] = s->RBK, t[1] = s->GBK, t[2] = s->BBK;
    } else if (cv == 2) {
        t[0] = s->RFC, t[1] = s->GFC, t[2] = s->BFC;
    }

#pragma GCC unroll 3
    for (int i = 1; i <= 3; ++i) {
        const int16_t *row = &m[3 * (i - 1)];
        if (cv != 2) {
            const int64_t acc = mac_check(s, i, mac_row(s, i, t[i - 1], row, vec[0], vec[1], vec[2]));
            s->MAC[i] = int32_t(wrap44(acc) >> shift);
            set_ir(s, i, s->MAC[i], lm);
            continue;
        }
        // The far-colour form is broken on the console: the first column's partial sum with FC
        // only sets flags and is then dropped.
        const int64_t p = mac_check(s, i, (t[i - 1] << 12) + int64_t(row[0]) * vec[0]);
        const int64_t ps = wrap44(p) >> shift;
        if (ps < -0x8000 || ps > 0x7FFF)
            s->FLAG |= 1u << (25 - i);
        const int64_t acc = mac_check(s, i, int64_t(row[1]) * vec[1] + int64_t(row[2]) * vec[2]);
        s->MAC[i] = int32_t(wrap44(acc) >> shift);
        set_ir(s, i, s->MAC[i], lm);
    }

    if (!g_pgxp_active || gte_sandbox_open())
        return;
    GTEMvmvaRecord rec{};
    rec.mx = mx, rec.v = vsel, rec.cv = cv, rec.shift = shift;
    std::copy(m, m + 9, rec.m);
    rec.vx = vec[0], rec.vy = vec[1], rec.vz = vec[2];
    rec.tx = t[0] << 12, rec.ty = t[1] << 12, rec.tz = t[2] << 12;
    rec.MAC1 = s->MAC[1], rec.MAC2 = s->MAC[2], rec.MAC3 = s->MAC[3];
    rec.IR1 = s->IR[1], rec.IR2 = s->IR[2], rec.IR3 = s->IR[3];
    rec.FLAG = s->FLAG;
    pgxp_gte_mvmva(&rec);
}

} // namespace Velmorath::GTE
