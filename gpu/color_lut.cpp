// color_lut: screen models as a lookup table. Each kind is a set of phosphor chromaticities with a
// D65 white, an electron-gun gamma, the share of full white the tube reaches and the glow of its
// black; the linear light goes through a 3x3 primaries conversion into the output gamut and is
// encoded with the sRGB curve (which Display P3 shares).
#include "gpu/color_lut.h"

#include <cmath>
#include <cstring>
#include <new>

namespace {

struct Chroma {
    double x, y;
};

struct ScreenModel {
    Chroma r, g, b;
    double white_level; // fraction of full white the screen reaches
    double black_lift;  // light a black pixel still shows
    double gamma;       // base gamma
    double gamma_per_strength;
    double default_strength;
};

constexpr Chroma kD65 = {0.3127, 0.329};
// Indexed by kind; kind 0 (raw) is never looked up here.
constexpr ScreenModel kModels[4] = {
    {},
    {{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}, 0.92, 0.004, 2.4, 0.4, 0.0},
    {{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}, 0.9, 0.012, 2.4, 0.4, 0.25},
    {{0.625, 0.34}, {0.28, 0.595}, {0.155, 0.07}, 0.95, 0.002, 2.35, 0.0, 0.0},
};
constexpr Chroma kSrgb[3] = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
constexpr Chroma kDisplayP3[3] = {{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}};

struct Mat3 {
    double m[3][3];
};

Mat3 multiply(const Mat3 &a, const Mat3 &b)
{
    Mat3 out{};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++)
                out.m[i][j] += a.m[i][k] * b.m[k][j];
    return out;
}

Mat3 inverse(const Mat3 &a)
{
    const auto &m = a.m;
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat3 out;
    out.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    out.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    out.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    out.m[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    out.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    out.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    out.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    out.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    out.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return out;
}

// RGB to XYZ for three primaries and a white, scaled so RGB (1, 1, 1) is the white at Y = 1.
Mat3 rgb_to_xyz(const Chroma (&p)[3], Chroma white)
{
    Mat3 prim;
    for (int c = 0; c < 3; c++) {
        prim.m[0][c] = p[c].x / p[c].y;
        prim.m[1][c] = 1.0;
        prim.m[2][c] = (1.0 - p[c].x - p[c].y) / p[c].y;
    }
    const double w[3] = {white.x / white.y, 1.0, (1.0 - white.x - white.y) / white.y};
    const Mat3 inv = inverse(prim);
    Mat3 out = prim;
    for (int c = 0; c < 3; c++) {
        const double s = inv.m[c][0] * w[0] + inv.m[c][1] * w[1] + inv.m[c][2] * w[2];
        for (int row = 0; row < 3; row++)
            out.m[row][c] *= s;
    }
    return out;
}

double srgb_encode(double v)
{
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

uint8_t to_byte(double v)
{
    if (v < 0.0)
        return 0;
    return static_cast<uint8_t>((v > 1.0 ? 1.0 : v) * 255.0 + 0.5);
}

double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

void fill_raw(ColorLut *t)
{
    for (uint32_t i = 0; i < 32768; i++) {
        const uint32_t r = i & 31, g = (i >> 5) & 31, b = i >> 10;
        t->rgb[i][0] = uint8_t(r << 3 | r >> 2);
        t->rgb[i][1] = uint8_t(g << 3 | g >> 2);
        t->rgb[i][2] = uint8_t(b << 3 | b >> 2);
    }
    t->passthrough = 1;
}

void fill_model(ColorLut *t, const ScreenModel &s, double strength, int gamut)
{
    if (strength < 0.0)
        strength = s.default_strength;
    if (strength > 1.0)
        strength = 1.0;
    const double gamma = s.gamma + s.gamma_per_strength * strength;
    const Chroma src[3] = {s.r, s.g, s.b};
    const Mat3 m = multiply(inverse(rgb_to_xyz(gamut == 1 ? kDisplayP3 : kSrgb, kD65)), rgb_to_xyz(src, kD65));

    // Only 32 levels per channel exist: take the tube's light of each once.
    double level[32];
    for (int c = 0; c < 32; c++) {
        const double light = std::pow(c / 31.0, gamma) * s.white_level;
        level[c] = light > 1.0 ? 1.0 : light;
    }
    for (uint32_t i = 0; i < 32768; i++) {
        const double lin[3] = {level[i & 31], level[(i >> 5) & 31], level[i >> 10]};
        for (int row = 0; row < 3; row++) {
            const double v = clamp01(m.m[row][0] * lin[0] + m.m[row][1] * lin[1] + m.m[row][2] * lin[2]);
            t->rgb[i][row] = to_byte(srgb_encode(v * (1.0 - s.black_lift) + s.black_lift));
        }
    }
    t->passthrough = 0;
}

} // namespace

ColorLut *color_lut_create(const ColorLutConfig *config)
{
    ColorLut *t = new (std::nothrow) ColorLut;
    if (!t)
        return nullptr;
    std::memset(t, 0, sizeof *t);
    const int kind = config ? config->kind : 0;
    if (kind < 1 || kind > 3)
        fill_raw(t);
    else
        fill_model(t, kModels[kind], config->strength, config->target_gamut);
    return t;
}

void color_lut_destroy(ColorLut *table) { delete table; }

bool color_lut_is_passthrough(const ColorLut *table) { return table && table->passthrough; }

void color_lut_map555(const ColorLut *table, uint16_t pixel, uint8_t *r, uint8_t *g, uint8_t *b)
{
    const uint8_t *e = table->rgb[pixel & 0x7FFF];
    *r = e[0];
    *g = e[1];
    *b = e[2];
}

bool screen_kind_from_name(const char *name, int *kind)
{
    if (!name || !kind)
        return false;
    static const char *const kNames[] = {"raw", "crt", "composite", "trinitron"};
    for (int i = 0; i < 4; i++) {
        if (std::strcmp(name, kNames[i]) == 0) {
            *kind = i;
            return true;
        }
    }
    return false;
}
