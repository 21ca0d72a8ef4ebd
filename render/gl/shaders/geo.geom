#version 330 core
// geo.geom: places an untextured triangle. A whole-pixel triangle becomes the polygon of target pixels
// the console's rules can draw, with the sorted vertices and colours attached, and the fragment stage
// applies the console's edge and colour rules; other triangles (rectangles, line pixels, sub-pixel
// vertices, depth clears) are placed for GL's plane interpolation.
layout(triangles) in;
layout(triangle_strip, max_vertices = 8) out;

#include "placement.glsl"

in VsGeo {
    vec2 pos;
    vec4 col;
} vin[];

out GeoFrag {
    flat int mode;  // console rules: the scale of their pixel grid (1 target pixels); 0 plane interpolation
    flat ivec2 p0;  // console rules: vertices sorted by y, target pixels
    flat ivec2 p1;
    flat ivec2 p2;
    flat vec3 c0;   // their 5-bit colours
    flat vec3 c1;
    flat vec3 c2;
    flat float mask;
    flat int dither;
    flat float bloom;
    flat int cpersp;
    noperspective vec3 col_lin;
    smooth vec3 col_persp;
} gout;

struct Code {
    float m;  // mask bit
    float sz; // PGXP screen depth
    int cp;   // perspective-correct colour
    int d;    // dither-eligible
    int planar;
    bool clear; // depth-clear vertex
};

Code decode(float a)
{
    Code k;
    if (a < 0.0) {
        k.m = 0.0;
        k.sz = 0.0;
        k.cp = 0;
        k.d = 0;
        k.planar = 1;
        k.clear = true;
        return k;
    }
    float c = floor(a / 2.0);
    k.m = a - 2.0 * c;
    k.planar = c >= 262144.0 ? 1 : 0;
    c -= 262144.0 * float(k.planar);
    k.d = c >= 131072.0 ? 1 : 0;
    c -= 131072.0 * float(k.d);
    k.cp = c >= 65536.0 ? 1 : 0;
    c -= 65536.0 * float(k.cp);
    k.sz = c;
    k.clear = false;
    return k;
}

vec3 k5(vec3 col)
{
    return floor(col * (255.0 / 8.0) + vec3(0.5));
}

void emit_console(int i0, int i1, int i2, Code k)
{
    ivec2 q0 = place_target_pixel(vin[i0].pos);
    ivec2 q1 = place_target_pixel(vin[i1].pos);
    ivec2 q2 = place_target_pixel(vin[i2].pos);
    vec2 poly[8];
    int n = place_console_cover(q0, q1, q2, poly);
    int grid = place_console_grid(q0, q1, q2);
    for (int c = 0; c < n; c++) {
        gout.mode = grid;
        gout.p0 = q0;
        gout.p1 = q1;
        gout.p2 = q2;
        gout.c0 = k5(vin[i0].col.rgb);
        gout.c1 = k5(vin[i1].col.rgb);
        gout.c2 = k5(vin[i2].col.rgb);
        gout.mask = k.m;
        gout.dither = k.d;
        gout.bloom = 0.0;
        gout.cpersp = 0;
        gout.col_lin = vec3(0.0);
        gout.col_persp = vec3(0.0);
        gl_Position = place_target_point(poly[place_strip_index(c, n)]);
        EmitVertex();
    }
    EndPrimitive();
}

void main()
{
    Code k0 = decode(vin[0].col.a);
    Code k1 = decode(vin[1].col.a);
    Code k2 = decode(vin[2].col.a);
    bool planar = k0.planar != 0 || k1.planar != 0 || k2.planar != 0;
    if (!planar && place_on_grid(vin[0].pos, vin[1].pos, vin[2].pos)) {
        // Stable sort by y, in the console's order of comparisons.
        int i0 = 0, i1 = 1, i2 = 2, t;
        if (vin[i1].pos.y < vin[i0].pos.y) {
            t = i0;
            i0 = i1;
            i1 = t;
        }
        if (vin[i2].pos.y < vin[i1].pos.y) {
            t = i1;
            i1 = i2;
            i2 = t;
            if (vin[i1].pos.y < vin[i0].pos.y) {
                t = i0;
                i0 = i1;
                i1 = t;
            }
        }
        emit_console(i0, i1, i2, k0);
        return;
    }
    for (int i = 0; i < 3; i++) {
        Code k = decode(vin[i].col.a);
        float zn = k.clear ? 0.9999 : place_depth(k.sz);
        float w = (k.cp != 0 && k.sz > 0.5) ? k.sz / 1024.0 : 1.0;
        gout.mode = 0;
        gout.p0 = ivec2(0);
        gout.p1 = ivec2(0);
        gout.p2 = ivec2(0);
        gout.c0 = vec3(0.0);
        gout.c1 = vec3(0.0);
        gout.c2 = vec3(0.0);
        gout.mask = k0.m;
        gout.dither = k0.d;
        gout.bloom = k0.sz > 0.5 ? 1.0 : 0.0;
        gout.cpersp = k0.cp;
        gout.col_lin = vin[i].col.rgb;
        gout.col_persp = vin[i].col.rgb;
        gl_Position = place_planar(vin[i].pos, zn, w);
        EmitVertex();
    }
    EndPrimitive();
}
