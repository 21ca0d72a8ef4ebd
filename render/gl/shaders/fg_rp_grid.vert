#version 330 core
// fg_rp_grid.vert: the depth grid of reprojection, two texels per VRAM pixel each way: recorded
// triangles in grid texels with their inverse view depth (affine on the screen, so interpolated
// linearly), their class (0 flat, 1 rigid, 2 object, 3 moving HUD) and their camera view.
layout(location = 0) in vec4 a; // x, y, inverse depth, class
layout(location = 1) in float av;
uniform vec2 u_size;

out float v_iz;
flat out float v_id;
flat out float v_view;

void main()
{
    v_iz = a.z;
    v_id = a.w;
    v_view = av;
    gl_Position = vec4(a.x / u_size.x * 2.0 - 1.0, a.y / u_size.y * 2.0 - 1.0, 0.0, 1.0);
}
