#version 330 core
// dyn_seed.frag: the new high-resolution surface filled from the 1x copy by pixel replication.
uniform sampler2D u_src;
uniform int u_s;

out vec4 o_col;

void main()
{
    o_col = texelFetch(u_src, ivec2(gl_FragCoord.xy) / u_s, 0);
}
