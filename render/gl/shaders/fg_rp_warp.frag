#version 330 core
// fg_rp_warp.frag: a warped cell's pixel taken from the newer frame where it came from.
uniform sampler2D u_src;
uniform vec2 u_srcorg;
uniform float u_S;
uniform int u_dbg;

in vec2 v_src;
in float v_bad;

out vec4 frag;

void main()
{
    if (v_bad > 0.0)
        discard;
    if (u_dbg == 1) {
        frag = vec4(fract(v_src / 32.0), 0.5, 1.0); // the source coordinates as a 32-pixel ramp
        return;
    }
    frag = texelFetch(u_src, ivec2((u_srcorg + v_src) * u_S), 0);
}
