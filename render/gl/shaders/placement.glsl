// placement: where the primitive programs put a vertex. Positions arrive in VRAM pixels; a native-wide
// backdrop may be stretched in x; the target is VRAM (or a native-wide surface) at scale u_tscale.
uniform float u_shift;   // sample-grid shift of the target: 0.5 / scale - 1/64
uniform float u_xoff;    // x translation of a native-wide target, 0 canonical
uniform float u_xhalf;   // half the target width in VRAM pixels, 512 canonical
uniform float u_xscale;  // backdrop stretch, 1 canonical; negative: edge stretch by its magnitude
uniform float u_xcenter; // stretch centre
uniform float u_zbias;   // PGXP depth: near bias of the colour pass
uniform int u_tscale;    // target pixels per VRAM pixel

float place_stretch_x(float xb)
{
    if (u_xscale < 0.0) {
        float s = -u_xscale;
        float h = u_xhalf / s;
        float l = u_xcenter - h;
        float r = u_xcenter + h;
        if (xb < l)
            return l + (xb - l) * s;
        if (xb > r)
            return r + (xb - r) * s;
        return xb;
    }
    return (xb - u_xcenter) * u_xscale + u_xcenter;
}

// Normalised depth of a PGXP screen depth (0 for vertices without one).
float place_depth(float sz)
{
    if (sz <= 0.5)
        return 0.0;
    float b = u_zbias > 0.0 ? 48.0 : 0.0;
    return 1.0 - 512.0 / (max(sz * (1.0 - u_zbias) - b, 1.0) + 256.0);
}

// Clip position of a vertex drawn with GL's plane interpolation. The shift moves the grid so that
// the sample at a target pixel's centre falls 1/64 pixel right of and below the console's sample
// point, where interpolated values equal the console's stepped ones.
vec4 place_planar(vec2 pos, float zn, float w)
{
    float x = (place_stretch_x(pos.x) + u_shift + u_xoff) / u_xhalf - 1.0;
    float y = (pos.y + u_shift) / 256.0 - 1.0;
    return vec4(x * w, y * w, zn * w, w);
}

// The target pixel of a whole-pixel vertex (console rules work on the target's integer grid).
ivec2 place_target_pixel(vec2 pos)
{
    vec2 t = vec2(place_stretch_x(pos.x) + u_xoff, pos.y) * float(u_tscale);
    return ivec2(floor(t + vec2(0.5)));
}

// Clip position of a target pixel corner.
vec4 place_corner(int x, int y)
{
    float s = float(u_tscale);
    return vec4(float(x) / (s * u_xhalf) - 1.0, float(y) / (s * 256.0) - 1.0, 0.0, 1.0);
}

// Whether a triangle keeps to the console's integer grid: whole-pixel vertices on an unstretched
// target. Such triangles are rasterised with the console's rules; sub-pixel (PGXP) and stretched ones
// with GL's plane interpolation.
bool place_on_grid(vec2 a, vec2 b, vec2 c)
{
    return u_xscale == 1.0 && fract(a) == vec2(0.0) && fract(b) == vec2(0.0) && fract(c) == vec2(0.0);
}
