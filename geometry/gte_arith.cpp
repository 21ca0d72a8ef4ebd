// gte_arith: every GTE command but the perspective transforms: normal clip, outer product, the
// lighting and colour commands, depth cueing and interpolation, MVMVA, squares, average Z and the
// general-purpose interpolations, with the console's width limits and irregularities. Works on
// the dispatcher's GTEState only; no state of its own. Main thread only.
#include <algorithm>

#include "geometry/gte_internal.h"
#include "geometry/pgxp.h"

namespace Velmorath::GTE {

namespace {

// ---- The colour steps ----
// Each step takes IR1-3 and gives MAC1-3 and IR1-3 as values, with its flags gathered in a word
// the caller keeps (a local in the per-vertex loops, so that it stays in a register); a command
// stores the last step's values and pushes its colour once they are known.

// MAC1-3 and IR1-3 after one step.
struct Step {
    int32_t mac[3];
    int32_t ir[3];
};

// MAC1-3 = the accumulators >> shift as 32 bits (bits past 44 cannot reach them, so no wrap is
// needed), IR1-3 saturated to [lo, 0x7FFF] (lo is 0 or -0x8000) with their flags.
[[gnu::always_inline]] inline Step step_result(const int64_t acc[3], int shift, int32_t lo, uint32_t &flag)
{
    Step r;
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
        const int32_t mac = int32_t(acc[i] >> shift);
        r.mac[i] = r.ir[i] = mac;
        if (mac < lo || mac > 0x7FFF) {
            r.ir[i] = mac < lo ? lo : 0x7FFF;
            flag |= 1u << (24 - i);
        }
    }
    return r;
}

inline int32_t ir_low(bool lm) { return lm ? 0 : -0x8000; }

// L * V: three products of 16-bit terms never leave 44 bits.
[[gnu::always_inline]] inline Step light_transform(const GTEState *s, const int16_t v[3], int shift, bool lm,
                                                   uint32_t &flag)
{
    const int64_t x = v[0], y = v[1], z = v[2];
    int64_t acc[3];
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
        const int16_t *m = &s->L[3 * i];
        acc[i] = m[0] * x + m[1] * y + m[2] * z;
    }
    return step_result(acc, shift, ir_low(lm), flag);
}

// True when no background or far colour reaches 2^30 in magnitude: then no sum of the light
// colour or depth cue can leave 44 bits, and those steps need no accumulator flags.
inline bool narrow_colour_terms(const GTEState *s)
{
    const int32_t terms[6] = {s->RBK, s->GBK, s->BBK, s->RFC, s->GFC, s->BFC};
    uint32_t wide = 0;
    for (int32_t t : terms)
        wide |= uint32_t(t + 0x40000000u) >> 31;
    return wide == 0;
}

// BK * 4096 + LR * IR.
template <bool Narrow>
[[gnu::always_inline]] inline Step light_colour(const GTEState *s, const int32_t ir[3], int shift, bool lm,
                                                uint32_t &flag)
{
    const int32_t bk[3] = {s->RBK, s->GBK, s->BBK};
    int64_t acc[3];
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
        const int16_t *m = &s->LR[3 * i];
        acc[i] = Narrow ? int64_t(bk[i]) * 4096 + int64_t(m[0] * ir[0]) + int64_t(m[1] * ir[1]) +
                              int64_t(m[2] * ir[2])
                        : mac_check(flag, i + 1, mac_row(flag, i + 1, bk[i], m, ir[0], ir[1], ir[2]));
    }
    return step_result(acc, shift, ir_low(lm), flag);
}

[[gnu::always_inline]] inline int32_t rgbc_byte(const GTEState *s, int i) { return int32_t((s->RGBC >> (8 * i)) & 0xFFu); }

// RGBC's colour times IR, as the depth cue and colour output take it: (C * IR) << 4.
[[gnu::always_inline]] inline void colour_times_ir(const GTEState *s, const int32_t ir[3], int64_t out[3])
{
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i)
        out[i] = int64_t(rgbc_byte(s, i) * ir[i]) << 4;
}

// (C * IR) << 4 itself as the result.
[[gnu::always_inline]] inline Step colour_output(const GTEState *s, const int32_t ir[3], int shift, bool lm,
                                                 uint32_t &flag)
{
    int64_t in[3];
    colour_times_ir(s, ir, in);
    return step_result(in, shift, ir_low(lm), flag);
}

// Interpolation of in towards the far colour by IR0. The first step saturates IR whatever lm says;
// the second cannot leave 44 bits (in is below 2^27: (C * IR) << 4, a colour << 16 or IR << 12;
// IR0 * IR is below 2^30), nor can the first with a narrow far colour.
template <bool Narrow>
[[gnu::always_inline]] inline Step depth_cue(const GTEState *s, const int64_t in[3], int shift, bool lm,
                                             uint32_t &flag)
{
    const int32_t fc[3] = {s->RFC, s->GFC, s->BFC};
    int64_t acc[3];
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
        acc[i] = (int64_t(fc[i]) << 12) - in[i];
        if constexpr (!Narrow)
            mac_check(flag, i + 1, acc[i]);
    }
    const Step far = step_result(acc, shift, -0x8000, flag);
    const int64_t ir0 = s->IR[0];
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i)
        acc[i] = in[i] + ir0 * far.ir[i];
    return step_result(acc, shift, ir_low(lm), flag);
}

// The colour FIFO entry of MAC1-3: each MAC / 16 limited to 0..255 with its flag, and RGBC's code.
[[gnu::always_inline]] inline uint32_t colour_word(const GTEState *s, const int32_t mac[3], uint32_t &flag)
{
    int32_t c[3] = {mac[0] >> 4, mac[1] >> 4, mac[2] >> 4};
    if ((uint32_t(c[0]) | uint32_t(c[1]) | uint32_t(c[2])) > 0xFFu) {
        for (int i = 0; i < 3; ++i) {
            if (uint32_t(c[i]) > 0xFFu) {
                c[i] = c[i] < 0 ? 0 : 0xFF;
                flag |= 1u << (21 - i);
            }
        }
    }
    return uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | (s->RGBC & 0xFF000000u);
}

// The end of every colour step chain: MAC1-3 and IR1-3 stored, the colour pushed.
[[gnu::always_inline]] inline void finish(GTEState *s, const Step &r, uint32_t &flag)
{
    for (int i = 0; i < 3; ++i) {
        s->MAC[i + 1] = r.mac[i];
        s->IR[i + 1] = int16_t(r.ir[i]);
    }
    const uint32_t word = colour_word(s, r.mac, flag);
    s->RGB[0] = s->RGB[1];
    s->RGB[1] = s->RGB[2];
    s->RGB[2] = word;
}

// Depth cue of the lit colour (C * IR) << 4 and the push; the tail of NCDS, CDP and DCPL.
template <bool Narrow>
[[gnu::always_inline]] inline void cue_lit_colour(GTEState *s, const int32_t ir[3], int shift, bool lm, uint32_t &flag)
{
    int64_t in[3];
    colour_times_ir(s, ir, in);
    finish(s, depth_cue<Narrow>(s, in, shift, lm, flag), flag);
}

// The lit colour of one normal: NCS, NCCS and NCDS differ only in what follows the light colour.
enum class Lit { kPlain, kColour, kDepthCue };

template <Lit kind, bool Narrow>
void normal_colour(GTEState *s, const int16_t v[3], int shift, bool lm, uint32_t &flag)
{
    const Step lt = light_transform(s, v, shift, lm, flag);
    const Step lc = light_colour<Narrow>(s, lt.ir, shift, lm, flag);
    if constexpr (kind == Lit::kPlain) {
        finish(s, lc, flag);
    } else if constexpr (kind == Lit::kColour) {
        finish(s, colour_output(s, lc.ir, shift, lm, flag), flag);
    } else {
        cue_lit_colour<Narrow>(s, lc.ir, shift, lm, flag);
    }
}

// V0 (single forms) or V0, V1 and V2 in turn (triple forms).
template <Lit kind> void normal_colours(GTEState *s, uint32_t cmd, int count)
{
    const int shift = cmd_shift(cmd);
    const bool lm = cmd_lm(cmd);
    uint32_t flag = 0;
    if (narrow_colour_terms(s)) [[likely]] {
        for (int v = 0; v < count; ++v)
            normal_colour<kind, true>(s, s->V[v], shift, lm, flag);
    } else {
        for (int v = 0; v < count; ++v)
            normal_colour<kind, false>(s, s->V[v], shift, lm, flag);
    }
    s->FLAG |= flag;
}

// Depth cue of a colour word's bytes << 16 and the push.
void cue_colour_word(GTEState *s, uint32_t rgb, int shift, bool lm)
{
    const int64_t in[3] = {int64_t(rgb & 0xFFu) << 16, int64_t((rgb >> 8) & 0xFFu) << 16,
                           int64_t((rgb >> 16) & 0xFFu) << 16};
    finish(s, depth_cue<false>(s, in, shift, lm, s->FLAG), s->FLAG);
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
    if (g_pgxp_active) [[unlikely]]
        gte_nclip_precise(s);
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

void gte_ncs(GTEState *s, uint32_t cmd) { normal_colours<Lit::kPlain>(s, cmd, 1); }
void gte_nct(GTEState *s, uint32_t cmd) { normal_colours<Lit::kPlain>(s, cmd, 3); }
void gte_nccs(GTEState *s, uint32_t cmd) { normal_colours<Lit::kColour>(s, cmd, 1); }
void gte_ncct(GTEState *s, uint32_t cmd) { normal_colours<Lit::kColour>(s, cmd, 3); }
void gte_ncds(GTEState *s, uint32_t cmd) { normal_colours<Lit::kDepthCue>(s, cmd, 1); }
void gte_ncdt(GTEState *s, uint32_t cmd) { normal_colours<Lit::kDepthCue>(s, cmd, 3); }

void gte_cc(GTEState *s, uint32_t cmd)
{
    const int shift = cmd_shift(cmd);
    const bool lm = cmd_lm(cmd);
    const int32_t ir[3] = {s->IR[1], s->IR[2], s->IR[3]};
    const Step lc = light_colour<false>(s, ir, shift, lm, s->FLAG);
    finish(s, colour_output(s, lc.ir, shift, lm, s->FLAG), s->FLAG);
}

void gte_cdp(GTEState *s, uint32_t cmd)
{
    const int shift = cmd_shift(cmd);
    const bool lm = cmd_lm(cmd);
    const int32_t ir[3] = {s->IR[1], s->IR[2], s->IR[3]};
    const Step lc = light_colour<false>(s, ir, shift, lm, s->FLAG);
    cue_lit_colour<false>(s, lc.ir, shift, lm, s->FLAG);
}

void gte_dpcl(GTEState *s, uint32_t cmd)
{
    const int32_t ir[3] = {s->IR[1], s->IR[2], s->IR[3]};
    cue_lit_colour<false>(s, ir, cmd_shift(cmd), cmd_lm(cmd), s->FLAG);
}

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
    finish(s, depth_cue<false>(s, in, cmd_shift(cmd), cmd_lm(cmd), s->FLAG), s->FLAG);
}

// MAC = (base + IR * IR0) >> shift, the base being 0 (GPF) or MAC scaled back up (GPL).
static void general_interpolation(GTEState *s, uint32_t cmd, bool add_mac)
{
    const int shift = cmd_shift(cmd);
    const bool lm = cmd_lm(cmd);
    int64_t acc[3];
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
        const int64_t base = add_mac ? int64_t(s->MAC[i + 1]) << shift : 0;
        acc[i] = base + int64_t(s->IR[i + 1]) * s->IR[0];
    }
    finish(s, step_result(acc, shift, ir_low(lm), s->FLAG), s->FLAG);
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
