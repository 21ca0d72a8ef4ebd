#version 330 core
// present.vert: one triangle that covers the viewport, drawn from an empty vertex array. The top edge
// samples u_uv_rect.y and the bottom edge u_uv_rect.w, so a picture stored top row first (VRAM
// layout) and one stored bottom-up (a captured drawable) differ only in the rectangle.
uniform vec4 u_uv_rect;

out vec2 v_uv;

void main()
{
    vec2 p = vec2(float((gl_VertexID * 2) & 2), float(gl_VertexID & 2));
    gl_Position = vec4(2.0 * p - 1.0, 0.0, 1.0);
    v_uv = vec2(mix(u_uv_rect.x, u_uv_rect.z, p.x), mix(u_uv_rect.y, u_uv_rect.w, 1.0 - p.y));
}
