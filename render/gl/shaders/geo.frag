#version 330 core
// geo.frag: colour of untextured primitives (console rules or plane interpolation), ordered dither,
// the mask bit in alpha, and the bloom-source passes that only touch the stencil.
#include "console_raster.glsl"
#include "dither.glsl"

uniform int u_bcls;     // bloom-source pass: 0 off, 1 mark, 2 clear
uniform int u_badd;     // the batch blends additively (modes 1 and 3)
uniform int u_accurate; // colour basis k x 8/255 (else k / 31)
uniform int u_dither;   // 0 off, 1 on the VRAM grid, 2 on the target's grid
uniform int u_tscale;
uniform float u_xoff;

in GeoFrag {
    flat int mode;
    flat ivec2 p0;
    flat ivec2 p1;
    flat ivec2 p2;
    flat vec3 c0;
    flat vec3 c1;
    flat vec3 c2;
    flat float mask;
    flat int dither;
    flat float bloom;
    flat int cpersp;
    noperspective vec3 col_lin;
    smooth vec3 col_persp;
} gin;

out vec4 frag;

vec3 to_basis(vec3 k)
{
    return u_accurate != 0 ? k * (8.0 / 255.0) : k / 31.0;
}

void main()
{
    ivec2 px = ivec2(gl_FragCoord.xy);
    vec3 k;      // 5-bit channels as drawn without dither
    vec3 kfine;  // the same before the console's truncation, for the dither
    if (gin.mode >= 1) {
        ivec2 v0 = gin.p0, v1 = gin.p1, v2 = gin.p2, cp = px;
        if (u_tscale > 1)
            cr_console_grid(v0, v1, v2, cp, gin.mode);
        CrRow r = cr_row(v0, v1, v2, cp);
        if (!r.inside)
            discard;
        // Edge colours are whole numbers: the start plus the truncated product.
        vec3 la = gin.c0 + trunc((gin.c2 - gin.c0) * r.t_long);
        vec3 sa = r.upper ? gin.c0 + trunc((gin.c1 - gin.c0) * r.t_short)
                          : gin.c1 + trunc((gin.c2 - gin.c1) * r.t_short);
        vec3 l = r.long_left ? la : sa;
        vec3 rr = r.long_left ? sa : la;
        vec3 d = rr - l;
        k = clamp(l + trunc(r.f * d), vec3(0.0), vec3(31.0));
        kfine = clamp(l + r.f * d, vec3(0.0), vec3(31.0));
    } else {
        vec3 c = gin.cpersp != 0 ? gin.col_persp : gin.col_lin;
        kfine = c * (255.0 / 8.0);
        k = kfine;
    }
    if (u_bcls != 0) {
        if (u_bcls == 1 && gin.bloom <= 0.999 && u_badd != 1)
            discard;
        frag = vec4(0.0);
        return;
    }
    if (u_dither != 0 && gin.dither != 0) {
        ivec2 p = u_dither == 2 ? px : ivec2(floor(gl_FragCoord.xy / float(u_tscale) - vec2(u_xoff, 0.0)));
        k = dither_k(kfine, p);
    }
    frag = vec4(to_basis(k), gin.mask);
}
