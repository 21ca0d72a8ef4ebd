#version 330 core
// dyn_take1x.frag: the 1x copy of the high-resolution picture for a scale step: the top-left sample
// of each VRAM pixel's block (the sample the VRAM-word pack reads, so the words survive the step).
uniform sampler2D u_hr;
uniform int u_s;

out vec4 o_col;

void main()
{
    o_col = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_s, 0);
}
