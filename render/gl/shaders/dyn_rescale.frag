#version 330 core
// dyn_rescale.frag: a rectangle kept at full detail across a scale step. Each 1x pixel's block at the
// new scale takes the nearest sub-pixel of the same pixel's block at the old scale, so detail survives
// growing and is thinned when shrinking, and the top-left sample (the VRAM word) never moves.
uniform sampler2D u_src;
uniform int u_old;
uniform int u_new;
uniform ivec2 u_off;     // target origin in new-scale pixels
uniform ivec2 u_src_off; // source origin in old-scale pixels

out vec4 o_col;

void main()
{
    ivec2 d = ivec2(gl_FragCoord.xy) - u_off;
    ivec2 b = d / u_new;
    ivec2 r = d - b * u_new;
    o_col = texelFetch(u_src, u_src_off + b * u_old + (r * u_old) / u_new, 0);
}
