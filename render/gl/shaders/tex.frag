#version 330 core
// tex.frag: textured primitives. Texel coordinates come from the console's rules (whole-pixel
// triangles) or from GL's plane interpolation (rectangles, sub-pixel triangles); texels are fetched
// from VRAM words (4-bit and 8-bit CLUTs, 15-bit direct colour) through the texture window and
// sampled nearest, bilinear, stable or edge-directed, or replaced by an HD image; then modulation
// with the console's 5-bit factors, dither, and the dual-source factors of the semi-transparency
// modes. Colours are worked in 5-bit units until the output.
//
// TEX_FEATURES names the optional paths a build carries (1 bilinear, 2 stable, 4 edge-directed,
// 8 texture LOD, 16 replacement images); each batch is drawn by the build holding just the paths
// its primitives use, because a software rasteriser runs every branch for every pixel.
#ifndef TEX_FEATURES
#define TEX_FEATURES 31
#endif
#include "console_raster.glsl"
#include "dither.glsl"

uniform usampler2D u_vram;    // texels: the 1x raw surface or a mod texture bank (unit 0)
uniform usampler2D u_palette; // CLUT entries (unit 1)
uniform sampler2D u_hd_texture; // replacement image (unit 2)
uniform int u_semipass;  // 0 all texels, 1 only STP clear, 2 only STP set
uniform int u_semimode;  // batch blend class; 4 = per-primitive modes through dual-source blending
uniform int u_maskset;
uniform int u_aniso;
uniform int u_accurate;
uniform int u_dither;
uniform int u_bcls;
uniform int u_tscale;
uniform float u_shift;
uniform float u_xoff;
uniform float u_one; // 1.0; keeps products rounded before the sums (see step3)

in TexFrag {
    flat int mode;
    flat ivec2 p0;
    flat ivec2 p1;
    flat ivec2 p2;
    flat vec3 a0u;
    flat vec3 a1u;
    flat vec3 a2u;
    flat vec3 a0c;
    flat vec3 a1c;
    flat vec3 a2c;
    flat ivec2 tpage;
    flat ivec2 clut;
    flat int depth;
    flat int raw;
    flat ivec4 limits;
    flat int semi;
    flat int dither;
    flat int twin;
    flat vec4 hd_source;
    flat int hd_mode;
    flat int filt;
    flat int quv;
    flat int cpersp;
    flat float bloom;
    noperspective vec2 uv_lin;
    smooth vec2 uv_persp;
    noperspective vec3 col_lin;
    smooth vec3 col_persp;
} gin;

out vec4 frag;
out vec4 blend_factor;

// ---- Texel fetch ----

uint vram_word(usampler2D s, ivec2 p)
{
    ivec2 q = ivec2(p.x & 1023, p.y & 511);
    ivec2 size = textureSize(s, 0);
    if (q.x >= size.x || q.y >= size.y)
        return 0u; // past the edge of a bank smaller than VRAM
    return texelFetch(s, q, 0).r;
}

// Wraps into the page, then applies the texture window, or (use_limits) keeps to the primitive's
// sampling bounds when no window is set.
ivec2 tex_coord(ivec2 uv, bool use_limits)
{
    int u = uv.x & 255;
    int v = uv.y & 255;
    int mx = gin.twin & 31;
    int my = (gin.twin >> 5) & 31;
    int ox = (gin.twin >> 10) & 31;
    int oy = (gin.twin >> 15) & 31;
    if (mx != 0 || my != 0) {
        u = (u & ~(8 * mx)) | (8 * (ox & mx));
        v = (v & ~(8 * my)) | (8 * (oy & my));
    } else if (use_limits) {
        u = clamp(u, gin.limits.x, gin.limits.z);
        v = clamp(v, gin.limits.y, gin.limits.w);
    }
    return ivec2(u, v);
}

// One word fetch and one palette fetch whatever the depth (4-bit: four texels a word, 8-bit: two,
// 15-bit: the word itself): a software rasteriser runs every branch for every pixel, so one path
// with computed shifts costs two fetches where three branches cost five.
uint fetch_word(ivec2 c)
{
    int d = gin.depth;
    int per = d == 0 ? 2 : (d == 1 ? 1 : 0); // log2 of the texels in a word
    uint w = vram_word(u_vram, ivec2(gin.tpage.x + (c.x >> per), gin.tpage.y + c.y));
    uint bits = d == 0 ? 4u : 8u;
    uint index = (w >> (bits * uint(c.x & ((1 << per) - 1)))) & ((1u << bits) - 1u);
    uint p = vram_word(u_palette, ivec2(gin.clut.x + int(index), gin.clut.y));
    return d >= 2 ? w : p;
}

uint texel_at(ivec2 uv, bool use_limits)
{
    return fetch_word(tex_coord(uv, use_limits));
}

// Clamped to the bounds before wrapping, so a footprint reaching left of u 0 never picks up u 255.
uint stable_texel(ivec2 uv)
{
    if ((gin.twin & 1023) == 0)
        uv = clamp(uv, gin.limits.xy, gin.limits.zw);
    return texel_at(uv, true);
}

vec3 k_of(uint t)
{
    return vec3(float(t & 31u), float((t >> 5) & 31u), float((t >> 10) & 31u));
}

bool stp_of(uint t)
{
    return (t & 0x8000u) != 0u;
}

// ---- Sampling modes ----

struct Sample {
    vec3 k;   // 5-bit units
    bool stp;
};

Sample sample_nearest(vec2 uv, bool use_limits)
{
    uint t = texel_at(ivec2(floor(uv)), use_limits);
    if (t == 0u)
        discard;
    return Sample(k_of(t), stp_of(t));
}

Sample sample_bilinear(vec2 uv)
{
    vec2 s = uv + vec2(u_shift);
    ivec2 i = ivec2(floor(s));
    vec2 fr = s - vec2(i) - vec2(0.5);
    ivec2 dir = ivec2(fr.x < 0.0 ? -1 : 1, fr.y < 0.0 ? -1 : 1);
    fr = abs(fr);
    uint t00 = texel_at(i, true);
    if (t00 == 0u)
        discard;
    uint t10 = texel_at(i + ivec2(dir.x, 0), true);
    uint t01 = texel_at(i + ivec2(0, dir.y), true);
    uint t11 = texel_at(i + dir, true);
    float w00 = (1.0 - fr.x) * (1.0 - fr.y);
    float w10 = t10 != 0u ? fr.x * (1.0 - fr.y) : 0.0;
    float w01 = t01 != 0u ? (1.0 - fr.x) * fr.y : 0.0;
    float w11 = t11 != 0u ? fr.x * fr.y : 0.0;
    float total = w00 + w10 + w01 + w11;
    vec3 k = (w00 * k_of(t00) + w10 * k_of(t10) + w01 * k_of(t01) + w11 * k_of(t11)) / total;
    float stp = (w00 * float(stp_of(t00)) + w10 * float(stp_of(t10)) + w01 * float(stp_of(t01)) +
                 w11 * float(stp_of(t11))) / total;
    return Sample(k, stp >= 0.5);
}

// 2 x 2 bilinear of stable texels around p, counting non-zero texels whose STP equals stp.
void stable_quad(vec2 p, bool stp, inout vec3 sum, inout float total)
{
    ivec2 i = ivec2(floor(p));
    vec2 fr = p - vec2(i);
    for (int j = 0; j < 4; j++) {
        ivec2 o = ivec2(j & 1, j >> 1);
        uint t = stable_texel(i + o);
        if (t == 0u || stp_of(t) != stp)
            continue;
        float w = (o.x != 0 ? fr.x : 1.0 - fr.x) * (o.y != 0 ? fr.y : 1.0 - fr.y);
        sum += w * k_of(t);
        total += w;
    }
}

Sample sample_stable(vec2 uv, vec2 dx, vec2 dy)
{
    vec2 s = uv + vec2(u_shift);
    uint c = stable_texel(ivec2(floor(s)));
    if (c == 0u)
        discard;
    bool stp = stp_of(c);
    dx = clamp(dx, vec2(-8.0), vec2(8.0));
    dy = clamp(dy, vec2(-8.0), vec2(8.0));
    int nx = int(clamp(ceil(length(dx)), 1.0, 4.0));
    int ny = int(clamp(ceil(length(dy)), 1.0, 4.0));
    vec3 sum = vec3(0.0);
    float total = 0.0;
    for (int i = 0; i < nx; i++)
        for (int j = 0; j < ny; j++) {
            vec2 off = dx * ((float(i) + 0.5) / float(nx) - 0.5) + dy * ((float(j) + 0.5) / float(ny) - 0.5);
            stable_quad(s + off - vec2(0.5), stp, sum, total);
        }
    if (total < 0.00001)
        return Sample(k_of(c), stp);
    return Sample(sum / total, stp);
}

// Colour distance of the edge-directed rule (luma-weighted YUV plus a penalty across cut-outs).
float xbr_dist(uint a, uint b)
{
    vec3 d = (k_of(a) - k_of(b)) / 31.0;
    float y = 0.299 * d.r + 0.587 * d.g + 0.114 * d.b;
    float u = -0.169 * d.r - 0.331 * d.g + 0.5 * d.b;
    float v = 0.5 * d.r - 0.419 * d.g - 0.081 * d.b;
    float cut = ((a == 0u) != (b == 0u)) ? 64.0 : 0.0;
    return 48.0 * abs(y) + 7.0 * abs(u) + 6.0 * abs(v) + cut;
}

Sample sample_edge(vec2 uv, vec2 dx, vec2 dy)
{
    vec2 s = uv + vec2(u_shift);
    ivec2 base = ivec2(floor(s));
    uint e = stable_texel(base);
    if (e == 0u)
        discard;
    Sample out_s = Sample(k_of(e), stp_of(e));
    vec2 fw = abs(dx) + abs(dy);
    if (fw.x >= 0.5 || fw.y >= 0.5)
        return out_s;
    vec2 f = fract(s);
    ivec2 sg = ivec2(f.x < 0.5 ? -1 : 1, f.y < 0.5 ? -1 : 1);
    uint F = stable_texel(base + ivec2(sg.x, 0));
    uint H = stable_texel(base + ivec2(0, sg.y));
    if (e == F || e == H)
        return out_s;
    uint I = stable_texel(base + sg);
    uint B = stable_texel(base + ivec2(0, -sg.y));
    uint C = stable_texel(base + ivec2(sg.x, -sg.y));
    uint D = stable_texel(base + ivec2(-sg.x, 0));
    uint G = stable_texel(base + ivec2(-sg.x, sg.y));
    uint F4 = stable_texel(base + ivec2(2 * sg.x, 0));
    uint I4 = stable_texel(base + ivec2(2 * sg.x, sg.y));
    uint H5 = stable_texel(base + ivec2(0, 2 * sg.y));
    uint I5 = stable_texel(base + ivec2(sg.x, 2 * sg.y));
    float edge_a = xbr_dist(e, C) + xbr_dist(e, G) + xbr_dist(I, H5) + xbr_dist(I, F4) + 4.0 * xbr_dist(H, F);
    float edge_b = xbr_dist(H, D) + xbr_dist(H, I5) + xbr_dist(F, I4) + xbr_dist(F, B) + 4.0 * xbr_dist(e, I);
    if (!(edge_a < edge_b))
        return out_s;
    uint partner = xbr_dist(e, F) <= xbr_dist(e, H) ? F : H;
    if (partner == 0u)
        return out_s;
    // Position inside E towards the quadrant's corner: 0.5 at the centre, 1 at the corner.
    vec2 l = vec2(sg.x > 0 ? f.x : 1.0 - f.x, sg.y > 0 ? f.y : 1.0 - f.y);
    float a = clamp((l.x + l.y - 1.5) / max(fw.x + fw.y, 0.001) + 0.5, 0.0, 1.0);
    out_s.k = mix(k_of(e), k_of(partner), a);
    return out_s;
}

// Texture LOD: box filter of stable texels along the footprint's major axis.
vec3 lod_colour(vec2 uv, vec2 dx, vec2 dy, Sample s)
{
    float lx = length(dx);
    float ly = length(dy);
    float major = max(lx, ly);
    float minor = min(lx, ly);
    if (major <= 1.0)
        return s.k;
    vec2 axis_major = lx >= ly ? dx : dy;
    vec2 axis_minor = lx >= ly ? dy : dx;
    if (length(axis_major) < 0.000001)
        axis_major = vec2(1.0, 0.0);
    if (length(axis_minor) < 0.000001)
        axis_minor = vec2(0.0, 1.0);
    int n = int(clamp(ceil(major / max(minor, 1.0)), 1.0, float(max(u_aniso, 1))));
    float box = max(minor, major / float(n));
    int k = int(clamp(ceil(box), 1.0, 8.0));
    while (k > 1 && n * k * k > 64)
        k--;
    vec2 um = normalize(axis_major) * box;
    vec2 vm = normalize(axis_minor) * box;
    vec3 sum = vec3(0.0);
    float count = 0.0;
    for (int p = 0; p < n; p++) {
        vec2 centre = uv + axis_major * ((float(p) + 0.5) / float(n) - 0.5);
        for (int i = 0; i < k; i++)
            for (int j = 0; j < k; j++) {
                vec2 q = centre + um * ((float(i) + 0.5) / float(k) - 0.5) + vm * ((float(j) + 0.5) / float(k) - 0.5);
                uint t = stable_texel(ivec2(floor(q)));
                if (t == 0u || stp_of(t) != s.stp)
                    continue;
                sum += k_of(t);
                count += 1.0;
            }
    }
    return count > 0.0 ? sum / count : s.k;
}

// Replacement texel: the console texel's position mapped into the replacement image (nearest).
vec4 hd_texel(vec2 uv)
{
    ivec2 p = tex_coord(ivec2(floor(uv)), true);
    vec2 t = (vec2(p) + fract(uv) - gin.hd_source.xy) / max(gin.hd_source.zw, vec2(1.0));
    ivec2 size = textureSize(u_hd_texture, 0);
    ivec2 q = clamp(ivec2(floor(t * vec2(size))), ivec2(0), size - ivec2(1));
    return texelFetch(u_hd_texture, q, 0);
}

// a + d t with the product rounded on its own, as the console's single-precision steps are: the
// multiplication by a uniform one stops the compiler from fusing the two into one rounding.
vec3 step3(vec3 a, vec3 d, float t)
{
    return a + (d * t) * u_one;
}

vec3 to_basis(vec3 k)
{
    return u_accurate != 0 ? k * (8.0 / 255.0) : k / 31.0;
}

void main()
{
    ivec2 px = ivec2(gl_FragCoord.xy);
    // Texel coordinates and modulation factors of this pixel, computed before any discard so that
    // the screen derivatives are defined.
    vec2 uv;
    vec3 fac;
    bool inside = true;
    bool console = gin.mode >= 1;
    if (console) {
        ivec2 v0 = gin.p0, v1 = gin.p1, v2 = gin.p2, cp = px;
        if (u_tscale > 1)
            cr_console_grid(v0, v1, v2, cp, gin.mode);
        CrRow r = cr_row(v0, v1, v2, cp);
        inside = r.inside;
        // Attributes u, v, q and u q, v q along the long edge and the row's short edge.
        vec3 uq0 = vec3(gin.a0u.xy * gin.a0u.z, 0.0);
        vec3 uq1 = vec3(gin.a1u.xy * gin.a1u.z, 0.0);
        vec3 uq2 = vec3(gin.a2u.xy * gin.a2u.z, 0.0);
        vec3 la_u = step3(gin.a0u, gin.a2u - gin.a0u, r.t_long);
        vec3 la_q = step3(uq0, uq2 - uq0, r.t_long);
        vec3 la_c = step3(gin.a0c, gin.a2c - gin.a0c, r.t_long);
        // The short edge of the row: v0-v1 above the middle vertex, v1-v2 from it on.
        vec3 su0 = r.upper ? gin.a0u : gin.a1u, su1 = r.upper ? gin.a1u : gin.a2u;
        vec3 sq0 = r.upper ? uq0 : uq1, sq1 = r.upper ? uq1 : uq2;
        vec3 sc0 = r.upper ? gin.a0c : gin.a1c, sc1 = r.upper ? gin.a1c : gin.a2c;
        vec3 sa_u = step3(su0, su1 - su0, r.t_short);
        vec3 sa_q = step3(sq0, sq1 - sq0, r.t_short);
        vec3 sa_c = step3(sc0, sc1 - sc0, r.t_short);
        vec3 lu = r.long_left ? la_u : sa_u;
        vec3 ru = r.long_left ? sa_u : la_u;
        vec3 lq = r.long_left ? la_q : sa_q;
        vec3 rq = r.long_left ? sa_q : la_q;
        vec3 lc = r.long_left ? la_c : sa_c;
        vec3 rc = r.long_left ? sa_c : la_c;
        vec3 su = step3(lu, ru - lu, r.f);
        uv = su.xy;
        if (gin.quv != 0 && su.z > 1e-12) {
            vec3 sq = step3(lq, rq - lq, r.f);
            uv = sq.xy / su.z;
            // Perspective quotients can run wild; keep them inside int range.
            uv = clamp(uv, vec2(-1073741824.0), vec2(1073741824.0));
        }
        vec3 c = step3(lc, rc - lc, r.f);
        // The console's shading factors: 0 below 1, 31 above 30, else the whole part.
        fac = mix(mix(trunc(c), vec3(0.0), lessThan(c, vec3(1.0))), vec3(31.0), greaterThan(c, vec3(30.0)));
    } else {
        uv = gin.quv != 0 ? gin.uv_persp : gin.uv_lin;
        vec3 c = gin.cpersp != 0 ? gin.col_persp : gin.col_lin;
        fac = floor(floor(c * 255.0 + vec3(0.5)) / 8.0);
    }
    vec2 dx = dFdx(uv);
    vec2 dy = dFdy(uv);
    if (!inside)
        discard;

    int mode = gin.filt & 15;
    bool hd = (TEX_FEATURES & 16) != 0 && gin.hd_mode != 0;
    Sample s;
    vec3 hd_rgb = vec3(0.0);
    if (hd) {
        vec4 h = hd_texel(uv);
        uint ct = texel_at(ivec2(floor(uv)), true);
        if (gin.hd_mode == 1) {
            if (h.a == 0.0 || ct == 0u)
                discard;
            s.stp = stp_of(ct);
        } else if (gin.hd_mode == 2) {
            if (h.a < 128.0 / 255.0)
                discard;
            s.stp = false;
        } else if (gin.hd_mode == 4) {
            if (h.a == 0.0)
                discard;
            s.stp = h.a < 1.0;
        } else {
            s.stp = h.a <= 242.0 / 255.0;
            if (h == vec4(0.0) || (!s.stp && h.rgb == vec3(0.0)))
                discard;
        }
        hd_rgb = h.rgb;
        s.k = h.rgb * (255.0 / 8.0);
    } else if ((TEX_FEATURES & 1) != 0 && mode == 1) {
        s = sample_bilinear(uv);
    } else if ((TEX_FEATURES & 2) != 0 && mode == 2) {
        s = sample_stable(uv, dx, dy);
    } else if ((TEX_FEATURES & 4) != 0 && mode == 3) {
        s = sample_edge(uv, dx, dy);
    } else {
        // The console's nearest fetch has no bounds; rectangles and sub-pixel triangles keep to theirs.
        s = sample_nearest(uv, !console);
    }
    if ((TEX_FEATURES & 8) != 0 && !hd && (gin.filt & 16) != 0)
        s.k = lod_colour(uv, dx, dy, s);

    if (u_bcls != 0) {
        bool additive = gin.semi == 2 || gin.semi == 4;
        if (u_bcls == 1 && !(gin.bloom > 0.5 || (s.stp && additive)))
            discard;
        if (u_bcls == 2 && s.stp && gin.semi != 0)
            discard;
        frag = vec4(0.0);
        blend_factor = vec4(0.0);
        return;
    }
    if (u_semipass == 1 && s.stp)
        discard;
    if (u_semipass == 2 && !s.stp)
        discard;

    vec3 k = s.k;
    vec3 kfine = k;
    if (gin.raw == 0) {
        if (hd) {
            kfine = min(k * fac / 16.0, vec3(31.0));
            k = kfine;
        } else {
            // The console's rule: factor x channel / 16 truncated, at most 31.
            kfine = min(fac * k / 16.0, vec3(31.0));
            k = min(floor(fac * k / 16.0), vec3(31.0));
        }
    }
    if (u_dither != 0 && gin.dither != 0) {
        ivec2 p = u_dither == 2 ? px : ivec2(floor(gl_FragCoord.xy / float(u_tscale) - vec2(u_xoff, 0.0)));
        k = dither_k(kfine, p);
    }
    vec3 rgb = to_basis(k);
    float factor = 0.0;
    if (u_semimode == 4 && gin.semi != 0 && s.stp) {
        factor = gin.semi == 1 ? 0.5 : 1.0;
        rgb *= gin.semi == 1 ? 0.5 : (gin.semi == 4 ? 0.25 : 1.0);
    }
    frag = vec4(rgb, (s.stp || u_maskset != 0) ? 1.0 : 0.0);
    blend_factor = vec4(0.0, 0.0, 0.0, factor);
}
