#version 330 core
// interp.frag: blend of two frames for temporal blending. Only the plain cross-fade for now; the
// change-adaptive modes join with temporal blending.
uniform sampler2D u_prev;
uniform sampler2D u_curr;
uniform float u_alpha;
uniform vec4 u_uv_rect;
uniform int u_blend_mode;
uniform float u_gamma;
uniform int u_scanline;
uniform float u_scanline_strength;
uniform float u_scanline_lines;
uniform float u_scanline_scale;

in vec2 v_uv;
out vec4 frag;

void main()
{
    vec2 uv = u_uv_rect.xy + v_uv * u_uv_rect.zw;
    vec3 c = mix(texture(u_prev, uv).rgb, texture(u_curr, uv).rgb, u_alpha);
    float g = u_gamma > 0.0 ? u_gamma : 1.0;
    frag = vec4(pow(c, vec3(1.0 / g)), 1.0);
}
