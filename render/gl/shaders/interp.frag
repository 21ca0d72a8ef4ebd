#version 330 core
// interp.frag: blend of the previous and the current captured frame for temporal blending. The
// change-adaptive mode blends pixels that changed little and snaps pixels that changed much to the
// frame nearer in time, so moving edges do not ghost. Scanlines and gamma as the present applies them.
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
    vec4 prev = texture(u_prev, v_uv);
    vec4 curr = texture(u_curr, v_uv);
    float alpha = u_alpha;
    if (u_blend_mode == 1) {
        vec3 d = abs(curr.rgb - prev.rgb);
        float change = max(d.r, max(d.g, d.b));
        float safe = 1.0 - smoothstep(0.08, 0.20, change);
        alpha = mix(step(0.5, u_alpha), u_alpha, safe);
    }
    vec4 c = mix(prev, curr, alpha);
    if (u_scanline != 0) {
        float gate = clamp(u_scanline_scale - 1.0, 0.0, 1.0);
        if (gate > 0.0) {
            float p = fract(v_uv.y * u_scanline_lines);
            float beam = sin(3.14159265 * p);
            c.rgb *= 1.0 - (u_scanline_strength * gate) * (1.0 - beam);
        }
    }
    if (u_gamma > 0.0 && u_gamma != 1.0)
        c.rgb = pow(max(c.rgb, vec3(0.0)), vec3(1.0 / u_gamma));
    frag = c;
}
