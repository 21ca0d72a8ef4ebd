#version 330 core
// tex.geom: places a textured triangle, as geo.geom does: a whole-pixel triangle becomes the polygon
// of target pixels the console's rules can draw, with the sorted vertices and their texel coordinates,
// modulation factors and perspective weights attached; rectangles and sub-pixel triangles are placed
// for GL's plane interpolation.
layout(triangles) in;
layout(triangle_strip, max_vertices = 8) out;

#include "placement.glsl"

in VsTex {
    vec2 pos;
    vec2 uv;
    vec4 col;
    vec2 tpage;
    vec2 clut;
    float depth;
    float raw;
    vec4 limits;
    float semi;
    float q;
    float twin;
    vec4 hd_source;
    float hd_mode;
    float filt;
} vin[];

out TexFrag {
    flat int mode;      // console rules: the scale of their pixel grid (1 target pixels); 0 plane interpolation
    flat ivec2 p0;      // console rules: vertices sorted by y, target pixels
    flat ivec2 p1;
    flat ivec2 p2;
    flat vec3 a0u;      // u, v, q of the sorted vertices
    flat vec3 a1u;
    flat vec3 a2u;
    flat vec3 a0c;      // 5-bit modulation factors of the sorted vertices
    flat vec3 a1c;
    flat vec3 a2c;
    flat ivec2 tpage;
    flat ivec2 clut;
    flat int depth;
    flat int raw;
    flat ivec4 limits;
    flat int semi;      // mode + 1, 0 opaque
    flat int dither;
    flat int twin;
    flat vec4 hd_source;
    flat int hd_mode;
    flat int filt;      // sampling mode + 16 LOD
    flat int quv;       // perspective texel coordinates
    flat int cpersp;    // perspective colour
    flat float bloom;   // PGXP 3D primitive
    noperspective vec2 uv_lin;
    smooth vec2 uv_persp;
    noperspective vec3 col_lin;
    smooth vec3 col_persp;
} gout;

// The console's 5-bit modulation factors of a colour given as byte / 255.
vec3 factors(vec3 col)
{
    return vec3(ivec3(floor(col * 255.0 + vec3(0.5))) >> 3);
}

void common_flat(int i)
{
    gout.tpage = ivec2(floor(vin[i].tpage + vec2(0.5)));
    gout.clut = ivec2(floor(vin[i].clut + vec2(0.5)));
    gout.depth = int(floor(vin[i].depth + 0.5));
    gout.raw = int(floor(vin[i].raw + 0.5));
    gout.limits = ivec4(floor(vin[i].limits + vec4(0.5)));
    int s = int(floor(vin[i].semi + 0.5));
    gout.semi = s & 7;
    gout.dither = s >> 3;
    gout.twin = int(floor(vin[i].twin + 0.5));
    gout.hd_source = vin[i].hd_source;
    gout.hd_mode = int(floor(vin[i].hd_mode + 0.5));
    int f = int(floor(vin[i].filt + 0.5));
    gout.filt = f & 31;
    gout.quv = vin[i].q > 0.0 ? 1 : 0;
    float a = vin[i].col.a;
    float code = a < 0.0 ? -a : 0.0;
    gout.cpersp = code >= 65536.0 ? 1 : 0;
    gout.bloom = (code - 65536.0 * float(gout.cpersp)) > 0.5 ? 1.0 : 0.0;
}

void emit_console(int i0, int i1, int i2)
{
    ivec2 q0 = place_target_pixel(vin[i0].pos);
    ivec2 q1 = place_target_pixel(vin[i1].pos);
    ivec2 q2 = place_target_pixel(vin[i2].pos);
    vec2 poly[8];
    int n = place_console_cover(q0, q1, q2, poly);
    int grid = place_console_grid(q0, q1, q2);
    for (int c = 0; c < n; c++) {
        common_flat(0);
        gout.mode = grid;
        gout.p0 = q0;
        gout.p1 = q1;
        gout.p2 = q2;
        gout.a0u = vec3(vin[i0].uv, vin[i0].q);
        gout.a1u = vec3(vin[i1].uv, vin[i1].q);
        gout.a2u = vec3(vin[i2].uv, vin[i2].q);
        gout.a0c = factors(vin[i0].col.rgb);
        gout.a1c = factors(vin[i1].col.rgb);
        gout.a2c = factors(vin[i2].col.rgb);
        gout.uv_lin = vec2(0.0);
        gout.uv_persp = vec2(0.0);
        gout.col_lin = vec3(0.0);
        gout.col_persp = vec3(0.0);
        gl_Position = place_target_point(poly[place_strip_index(c, n)]);
        EmitVertex();
    }
    EndPrimitive();
}

void main()
{
    int f = int(floor(vin[0].filt + 0.5));
    bool planar = (f & 32) != 0 || vin[0].col.a < 0.0 || vin[1].col.a < 0.0 || vin[2].col.a < 0.0;
    if (!planar && place_on_grid(vin[0].pos, vin[1].pos, vin[2].pos)) {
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
        emit_console(i0, i1, i2);
        return;
    }
    for (int i = 0; i < 3; i++) {
        common_flat(0);
        float a = vin[i].col.a;
        float code = a < 0.0 ? -a : 0.0;
        int cp = code >= 65536.0 ? 1 : 0;
        float sz = code - 65536.0 * float(cp);
        float w = vin[i].q > 0.0 ? 1.0 / vin[i].q : ((cp != 0 && sz > 0.5) ? sz / 1024.0 : 1.0);
        gout.mode = 0;
        gout.p0 = ivec2(0);
        gout.p1 = ivec2(0);
        gout.p2 = ivec2(0);
        gout.a0u = vec3(0.0);
        gout.a1u = vec3(0.0);
        gout.a2u = vec3(0.0);
        gout.a0c = vec3(0.0);
        gout.a1c = vec3(0.0);
        gout.a2c = vec3(0.0);
        gout.uv_lin = vin[i].uv;
        gout.uv_persp = vin[i].uv;
        gout.col_lin = vin[i].col.rgb;
        gout.col_persp = vin[i].col.rgb;
        gl_Position = place_planar(vin[i].pos, place_depth(sz), w);
        EmitVertex();
    }
    EndPrimitive();
}
