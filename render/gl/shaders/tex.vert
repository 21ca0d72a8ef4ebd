#version 330 core
// tex.vert: textured primitives; the geometry stage places them.
layout(location = 0) in vec2 a_pos;       // VRAM pixels
layout(location = 1) in vec2 a_uv;        // texels
layout(location = 2) in vec4 a_col;       // modulation r, g, b (byte / 255); alpha 1 or -(sz + 65,536 cp)
layout(location = 3) in vec2 a_tpage;     // page origin in VRAM pixels
layout(location = 4) in vec2 a_clut;      // CLUT origin
layout(location = 5) in float a_depth;    // 0 4-bit, 1 8-bit, 2 15-bit
layout(location = 6) in float a_raw;      // 1 without modulation
layout(location = 7) in vec4 a_limits;    // u min, v min, u max, v max
layout(location = 8) in float a_semi;     // 0 opaque, else mode + 1; + 8 dither-eligible
layout(location = 9) in float a_q;        // perspective weight, 0 affine
layout(location = 10) in float a_twin;    // texture window, GP0(E2h) bits 0-19
layout(location = 11) in vec4 a_hd_source;
layout(location = 12) in float a_hd_mode;
layout(location = 13) in float a_filter;  // sampling mode + 16 LOD + 32 plane interpolation

out VsTex {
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
} vout;

void main()
{
    vout.pos = a_pos;
    vout.uv = a_uv;
    vout.col = a_col;
    vout.tpage = a_tpage;
    vout.clut = a_clut;
    vout.depth = a_depth;
    vout.raw = a_raw;
    vout.limits = a_limits;
    vout.semi = a_semi;
    vout.q = a_q;
    vout.twin = a_twin;
    vout.hd_source = a_hd_source;
    vout.hd_mode = a_hd_mode;
    vout.filt = a_filter;
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
