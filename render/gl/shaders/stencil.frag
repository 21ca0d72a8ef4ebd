#version 330 core
// stencil.frag: keeps the fragments whose source pixel carries the mask bit (drawn with colour writes
// off and a stencil operation that sets the mask bit).
uniform sampler2D u_src;
uniform ivec2 u_off;

out vec4 frag;

void main()
{
    if (texelFetch(u_src, ivec2(gl_FragCoord.xy) - u_off, 0).a < 0.5)
        discard;
    frag = vec4(0.0);
}
