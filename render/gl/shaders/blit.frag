#version 330 core
// blit.frag: exact copy of source texels (no filtering): the texel at fragment / u_src_div + u_src_off.
// Alpha carries the mask bit; u_stp_pass keeps only texels whose mask bit is clear (1) or set (2).
uniform sampler2D u_src;
uniform int u_stp_pass;
uniform int u_maskset;
uniform int u_src_div;
uniform ivec2 u_src_off;

out vec4 frag;

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy) / u_src_div + u_src_off;
    vec4 c = texelFetch(u_src, p, 0);
    bool stp = c.a >= 0.5;
    if (u_stp_pass == 1 && stp)
        discard;
    if (u_stp_pass == 2 && !stp)
        discard;
    frag = vec4(c.rgb, (stp || u_maskset != 0) ? 1.0 : 0.0);
}
