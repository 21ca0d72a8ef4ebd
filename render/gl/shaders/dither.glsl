// dither: the console's 4 x 4 ordered dither of 5-bit channels.
// The matrix
//   -4  0 -3  1
//    2 -2  3 -1
//   -3  1 -4  0
//    3 -1  2 -2
// is a 2 x 2 pattern (-4, 0 / 2, -2) plus one where exactly one of the coordinates' second bits is
// set; computed, not looked up, because a software rasteriser gathers a table lane by lane.
int dither_offset(ivec2 p)
{
    int ax = p.x & 1, ay = p.y & 1;
    return -4 + 4 * ax + 6 * ay - 8 * (ax & ay) + (((p.x ^ p.y) >> 1) & 1);
}

// Channels given as 5-bit values (fractional where interpolation left a fraction) dithered at
// matrix position p: floor((8 k + offset) / 8), kept to 0..31.
vec3 dither_k(vec3 k, ivec2 p)
{
    float m = float(dither_offset(p));
    return clamp(floor((8.0 * k + vec3(m)) / 8.0), vec3(0.0), vec3(31.0));
}
