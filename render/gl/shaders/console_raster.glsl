// console_raster: the console's triangle rules evaluated per target pixel. Edges are walked from the
// top vertex in 32.32 fixed point with a start fraction just below one, which puts the edge of row y
// at xa + ceil(dx (y - ya) / dy); a row covers [left, right) and rows run from the top vertex to the
// row above the bottom one (top-left fill). Attributes are taken at the two edges of a row and
// stepped across it in single precision. The caller's vertices are sorted by y (stable).
// ceil(n / d) for d > 0. A software rasteriser divides integers lane by lane, so the quotient is
// taken in float and settled by integer products: here |n / d| stays below 2^15 (n = dx (y - ya)
// with 0 <= y - ya < d), which puts the float estimate within one of the answer.
int cr_ceil_div(int n, int d)
{
    int q = int(ceil(float(n) / float(d)));
    if (q * d < n)
        q++;
    else if ((q - 1) * d >= n)
        q--;
    return q;
}

int cr_edge_x(ivec2 a, ivec2 b, int y)
{
    int dy = b.y - a.y;
    if (dy <= 0)
        return a.x;
    return a.x + cr_ceil_div((b.x - a.x) * (y - a.y), dy);
}

struct CrRow {
    bool inside;    // the pixel is drawn
    bool upper;     // the row lies above the middle vertex (the short edge is v0-v1)
    bool long_left; // the long edge v0-v2 is the row's left end
    int left;
    int right;
    float t_long;  // position along the long edge
    float t_short; // position along the short edge of the row
    float f;       // position across the row
};

CrRow cr_row(ivec2 v0, ivec2 v1, ivec2 v2, ivec2 px)
{
    CrRow r;
    int y = px.y;
    r.upper = y < v1.y;
    int xl = cr_edge_x(v0, v2, y);
    int xs = r.upper ? cr_edge_x(v0, v1, y) : cr_edge_x(v1, v2, y);
    r.left = min(xl, xs);
    r.right = max(xl, xs);
    r.long_left = xl < xs;
    r.t_long = float(y - v0.y) / float(max(v2.y - v0.y, 1));
    r.t_short = r.upper ? float(y - v0.y) / float(max(v1.y - v0.y, 1)) : float(y - v1.y) / float(max(v2.y - v1.y, 1));
    r.f = float(px.x - r.left) / float(max(r.right - r.left, 1));
    r.inside = y >= v0.y && y < v2.y && xl != xs && px.x >= r.left && px.x < r.right;
    return r;
}

// Above scale 1 the top-left sub-sample of each s x s block is the one that stands for the console's
// pixel (the packed VRAM words are read from it). On the finer grid its row ends, and so its position
// across the row and the stepped colours and texel coordinates, differ from the console's; so that
// sample takes the vertices and itself back to the console's grid and is evaluated exactly as at
// scale 1. Coverage is the same either way: an edge's end at a whole console pixel stays on the target
// grid. The other sub-samples keep the high-resolution detail. s is 1 when the geometry stage found a
// vertex off the grid (a stretched or offset target), which keeps the triangle on the target grid.
// Float quotients: a software rasteriser divides integers lane by lane. Callers test the uniform
// scale first: a software rasteriser skips a uniform branch, but runs a per-primitive one for every pixel.
void cr_console_grid(inout ivec2 v0, inout ivec2 v1, inout ivec2 v2, inout ivec2 px, int s)
{
    if (s <= 1)
        return;
    float inv = 1.0 / float(s);
    // The block of a pixel (window coordinates are never negative); rounding cannot reach a
    // neighbour, the quotient lies half a pixel inside.
    ivec2 q = ivec2(floor((vec2(px) + vec2(0.5)) * inv));
    if (q * s != px)
        return;
    // The vertices are whole multiples of s: rounded quotients are exact.
    v0 = ivec2(round(vec2(v0) * inv));
    v1 = ivec2(round(vec2(v1) * inv));
    v2 = ivec2(round(vec2(v2) * inv));
    px = q;
}
