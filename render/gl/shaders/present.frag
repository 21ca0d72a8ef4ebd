#version 330 core
// present.frag: a picture shown in the window: the sampling the present chose (plain, sharp
// bilinear, bicubic or the area resolve of a strong reduction), chroma smoothing of movie frames,
// scanlines and output gamma.
//
// The program is built once per combination of the PRESENT_* choices below: a software rasteriser
// runs both sides of a branch on a uniform, so every sampling path would cost every pixel.
#ifndef PRESENT_SAMPLING
#define PRESENT_SAMPLING 0 // 0 plain, 1 sharp bilinear, 2 bicubic, 3 area resolve
#endif
#ifndef PRESENT_CHROMA
#define PRESENT_CHROMA 0
#endif
#ifndef PRESENT_SCANLINE
#define PRESENT_SCANLINE 0
#endif
#ifndef PRESENT_GAMMA
#define PRESENT_GAMMA 0
#endif
uniform sampler2D u_tex;
uniform vec4 u_uv_rect;
uniform vec2 u_tex_size;
uniform vec2 u_sharp_scale;
uniform float u_gamma;
uniform float u_scanline_strength;
uniform float u_scanline_lines;
uniform float u_scanline_scale;

in vec2 v_uv;
out vec4 frag;

vec2 rect_lo() { return min(u_uv_rect.xy, u_uv_rect.zw); }
vec2 rect_hi() { return max(u_uv_rect.xy, u_uv_rect.zw); }

vec4 sample_bicubic(vec2 uv)
{
    vec2 sp = uv * u_tex_size;
    vec2 t1 = floor(sp - 0.5) + 0.5;
    vec2 f = sp - t1;
    // Catmull-Rom weights; the middle pair is fetched as one linear tap.
    vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
    vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
    vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
    vec2 w3 = f * f * (-0.5 + 0.5 * f);
    vec2 w12 = w1 + w2;
    vec2 t0 = (t1 - 1.0) / u_tex_size;
    vec2 t12 = (t1 + w2 / w12) / u_tex_size;
    vec2 t3 = (t1 + 2.0) / u_tex_size;
    vec4 c = vec4(0.0);
    c += texture(u_tex, vec2(t0.x, t0.y)) * w0.x * w0.y;
    c += texture(u_tex, vec2(t12.x, t0.y)) * w12.x * w0.y;
    c += texture(u_tex, vec2(t3.x, t0.y)) * w3.x * w0.y;
    c += texture(u_tex, vec2(t0.x, t12.y)) * w0.x * w12.y;
    c += texture(u_tex, vec2(t12.x, t12.y)) * w12.x * w12.y;
    c += texture(u_tex, vec2(t3.x, t12.y)) * w3.x * w12.y;
    c += texture(u_tex, vec2(t0.x, t3.y)) * w0.x * w3.y;
    c += texture(u_tex, vec2(t12.x, t3.y)) * w12.x * w3.y;
    c += texture(u_tex, vec2(t3.x, t3.y)) * w3.x * w3.y;
    return c;
}

vec4 sample_area(vec2 uv)
{
    vec2 fp = 1.0 / max(u_sharp_scale, vec2(1e-6));
    ivec2 n = ivec2(clamp(ceil(fp * 0.5), vec2(1.0), vec2(8.0)));
    vec2 st = fp / vec2(n);
    vec2 base = uv * u_tex_size - 0.5 * fp + 0.5 * st;
    vec4 c = vec4(0.0);
    for (int j = 0; j < n.y; j++)
        for (int i = 0; i < n.x; i++)
            c += texture(u_tex, clamp((base + vec2(i, j) * st) / u_tex_size, rect_lo(), rect_hi()));
    return c / float(n.x * n.y);
}

vec4 sample_sharp(vec2 uv)
{
    vec2 scale = max(u_sharp_scale, vec2(1.0));
    vec2 texel = uv * u_tex_size;
    vec2 tf = floor(texel);
    vec2 cd = texel - tf - 0.5;
    vec2 band = 0.5 - 0.5 / scale;
    vec2 f = (cd - clamp(cd, -band, band)) * scale + 0.5;
    return texture(u_tex, clamp((tf + f) / u_tex_size, rect_lo(), rect_hi()));
}

void main()
{
    vec4 c;
#if PRESENT_SAMPLING == 2
    c = sample_bicubic(v_uv);
#elif PRESENT_SAMPLING == 3
    c = sample_area(v_uv);
#elif PRESENT_SAMPLING == 1
    c = sample_sharp(v_uv);
#else
    c = texture(u_tex, v_uv);
#endif
    float alpha = c.a;
    vec3 rgb = c.rgb;
#if PRESENT_CHROMA
    {
        vec2 ts = 1.0 / u_tex_size;
        vec2 base = (floor(v_uv * u_tex_size) + 0.5) * ts;
        vec2 cbcr = vec2(0.0);
        for (int j = -1; j <= 1; j++)
            for (int i = -1; i <= 1; i++) {
                vec3 s = texture(u_tex, clamp(base + vec2(i, j) * ts, rect_lo(), rect_hi())).rgb;
                float w = float((2 - abs(i)) * (2 - abs(j)));
                cbcr += w * vec2(dot(s, vec3(-0.168736, -0.331264, 0.5)), dot(s, vec3(0.5, -0.418688, -0.081312)));
            }
        cbcr /= 16.0;
        float y = dot(rgb, vec3(0.299, 0.587, 0.114));
        rgb = clamp(vec3(y + 1.402 * cbcr.y, y - 0.344136 * cbcr.x - 0.714136 * cbcr.y, y + 1.772 * cbcr.x), 0.0,
                    1.0);
    }
#endif
#if PRESENT_SCANLINE
    {
        // The darkening fades in between one and two output lines per source line.
        float gate = clamp(u_scanline_scale - 1.0, 0.0, 1.0);
        if (gate > 0.0) {
            float p = fract(v_uv.y * u_scanline_lines);
            float beam = sin(3.14159265 * p);
            rgb *= 1.0 - u_scanline_strength * gate * (1.0 - beam);
        }
    }
#endif
#if PRESENT_GAMMA
    if (u_gamma > 0.0 && u_gamma != 1.0)
        rgb = pow(max(rgb, vec3(0.0)), vec3(1.0 / u_gamma));
#endif
    frag = vec4(rgb, alpha);
}
