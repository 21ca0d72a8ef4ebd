#version 330 core
// present.frag: a texture shown in the window. Only the plain picture for now; the present settings
// (sharpness, chroma, scanlines) join with the present paths.
uniform sampler2D u_tex;
uniform vec4 u_uv_rect;
uniform vec2 u_tex_size;
uniform float u_sharp_scale;
uniform float u_sharp;
uniform float u_gamma;
uniform int u_chroma;
uniform int u_scanline;
uniform float u_scanline_strength;
uniform float u_scanline_lines;
uniform float u_scanline_scale;

in vec2 v_uv;
out vec4 frag;

void main()
{
    vec2 uv = u_uv_rect.xy + v_uv * u_uv_rect.zw;
    vec3 c = texture(u_tex, uv).rgb;
    float g = u_gamma > 0.0 ? u_gamma : 1.0;
    frag = vec4(pow(c, vec3(1.0 / g)), 1.0);
}
