#version 330 core
// pack.frag: the high-resolution surface down to VRAM words: the top-left sample of each VRAM pixel,
// each channel rounded to 8 bits and cut to 5 (both colour bases give the same word), bit 15 from
// alpha.
uniform sampler2D u_hr;
uniform int u_scale;

layout(location = 0) out uint o_pix;

void main()
{
    vec4 c = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_scale, 0);
    uvec3 k = uvec3(floor(c.rgb * 255.0 + vec3(0.5))) >> 3u;
    o_pix = k.r | (k.g << 5u) | (k.b << 10u) | (c.a >= 0.5 ? 0x8000u : 0u);
}
