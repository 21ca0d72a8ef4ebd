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

// Whether a triangle keeps to the console's integer grid: whole-pixel vertices on an unstretched
// target. Such triangles are rasterised with the console's rules; sub-pixel (PGXP) and stretched ones
// with GL's plane interpolation.
bool place_on_grid(vec2 a, vec2 b, vec2 c)
{
    return u_xscale == 1.0 && fract(a) == vec2(0.0) && fract(b) == vec2(0.0) && fract(c) == vec2(0.0);
}

// Where the console's rules can draw a triangle of target pixels (a, b, c sorted by y): its bounding
// box cut by its three edges pushed one pixel outwards. A drawn pixel's top-left corner lies in the
// triangle, so its centre is within 0.71 pixel of it and inside this polygon. Returns the corner count
// (0: nothing to draw) with the corners in order around the polygon.
int place_console_cover(ivec2 a, ivec2 b, ivec2 c, out vec2 poly[8])
{
    int x0 = min(a.x, min(b.x, c.x));
    int x1 = max(a.x, max(b.x, c.x));
    float area = float(b.x - a.x) * float(c.y - a.y) - float(c.x - a.x) * float(b.y - a.y);
    // Collinear vertices give every row the same two edge positions: nothing is drawn.
    if (area == 0.0 || x0 == x1 || a.y == c.y)
        return 0;
    vec2 cur[8];
    cur[0] = vec2(float(x0), float(a.y));
    cur[1] = vec2(float(x1), float(a.y));
    cur[2] = vec2(float(x1), float(c.y));
    cur[3] = vec2(float(x0), float(c.y));
    int n = 4;
    vec2 p3[3] = vec2[3](vec2(a), vec2(b), vec2(c));
    for (int e = 0; e < 3; e++) {
        vec2 ea = p3[e];
        vec2 eb = p3[(e + 1) % 3];
        vec2 ec = p3[(e + 2) % 3];
        vec2 nrm = vec2(eb.y - ea.y, ea.x - eb.x);
        if (dot(nrm, ec - ea) < 0.0)
            nrm = -nrm;
        float lim = dot(nrm, ea) - length(nrm);
        vec2 kept[8];
        int m = 0;
        for (int i = 0; i < n; i++) {
            vec2 p = cur[i];
            vec2 q = cur[(i + 1) % n];
            float dp = dot(nrm, p) - lim;
            float dq = dot(nrm, q) - lim;
            if (dp >= 0.0)
                kept[m++] = p;
            if ((dp >= 0.0) != (dq >= 0.0))
                kept[m++] = p + (q - p) * (dp / (dp - dq));
        }
        n = m;
        for (int i = 0; i < 8; i++)
            cur[i] = kept[i];
        if (n < 3)
            return 0;
    }
    poly = cur;
    return n;
}

// The i-th vertex of a triangle strip over a convex polygon of n corners (zig-zag across it).
int place_strip_index(int i, int n)
{
    return (i % 2 == 1) ? (i + 1) / 2 : (n - i / 2) % n;
}

// Clip position of a point in target pixels.
vec4 place_target_point(vec2 p)
{
    float s = float(u_tscale);
    return vec4(p.x / (s * u_xhalf) - 1.0, p.y / (s * 256.0) - 1.0, 0.0, 1.0);
}

// The grid of the console's pixels that a triangle of target pixels keeps to (see console_raster.glsl):
// the scale when all three vertices lie on the scale's grid, else 1.
int place_console_grid(ivec2 q0, ivec2 q1, ivec2 q2)
{
    int s = u_tscale;
    // Rounded quotients checked by products: exact whatever the division's rounding and the signs.
    float fs = float(s);
    ivec2 g0 = ivec2(round(vec2(q0) / fs));
    ivec2 g1 = ivec2(round(vec2(q1) / fs));
    ivec2 g2 = ivec2(round(vec2(q2) / fs));
    if (s <= 1 || g0 * s != q0 || g1 * s != q1 || g2 * s != q2)
        return 1;
    return s;
}
