#version 330 core
// geo.vert: untextured primitives; the geometry stage places them.
layout(location = 0) in vec2 a_pos; // VRAM pixels
layout(location = 1) in vec4 a_col; // colour 5-bit x 8/255; alpha the code word

out VsGeo {
    vec2 pos;
    vec4 col;
} vout;

void main()
{
    vout.pos = a_pos;
    vout.col = a_col;
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
