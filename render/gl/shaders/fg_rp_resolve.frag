#version 330 core
// fg_rp_resolve.frag: after the warp, every pixel the grid does not call rigid: flat pixels keep the
// newer frame unmoved, moving HUD pixels take the older frame's (where it was before it moved), and
// object pixels keep what the warp or the base left.
uniform sampler2D u_src;
uniform sampler2D u_z;
uniform sampler2D u_prev;
uniform ivec2 u_zsize;
uniform vec2 u_org;
uniform vec2 u_srcorg;
uniform float u_S;
uniform int u_has_prev;
uniform int u_dbg;

out vec4 frag;

void main()
{
    vec2 p = (gl_FragCoord.xy - u_org) / u_S;
    vec4 z = texelFetch(u_z, clamp(ivec2(p * 2.0), ivec2(0), u_zsize - ivec2(1)), 0);
    ivec2 t = ivec2(gl_FragCoord.xy - u_org + u_srcorg * u_S);
    if (u_dbg == 2) {
        float cls = z.g;
        frag = vec4(abs(cls - 1.0) > 0.5 ? 1.0 : 0.0, abs(cls - 2.0) < 0.5 ? 1.0 : 0.0,
                    cls > 2.5 ? 1.0 : (cls < 0.5 ? 0.5 : 0.0), 1.0);
        return;
    }
    if (z.g > 2.5) {
        frag = u_has_prev == 1 ? texelFetch(u_prev, t, 0) : texelFetch(u_src, t, 0);
        return;
    }
    if (z.g > 0.5)
        discard;
    frag = texelFetch(u_src, t, 0);
}
