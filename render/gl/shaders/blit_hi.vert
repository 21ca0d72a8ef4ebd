#version 330 core
// blit_hi.vert: the same blit rectangles onto a target whose x axis is offset and of another width
// (native-wide surfaces, high-resolution window tiles).
layout(location = 0) in vec2 a_pos;
uniform float u_shift;
uniform float u_xoff;
uniform float u_xhalf;

void main()
{
    gl_Position = vec4((a_pos.x + u_shift + u_xoff) / u_xhalf - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);
}
