// dither: the console's 4 x 4 ordered dither of 5-bit channels.
int dither_offset(ivec2 p)
{
    const int m[16] = int[16](-4, 0, -3, 1, 2, -2, 3, -1, -3, 1, -4, 0, 3, -1, 2, -2);
    return m[(p.y & 3) * 4 + (p.x & 3)];
}

// Channels given as 5-bit values (fractional where interpolation left a fraction) dithered at
// matrix position p: floor((8 k + offset) / 8), kept to 0..31.
vec3 dither_k(vec3 k, ivec2 p)
{
    float m = float(dither_offset(p));
    return clamp(floor((8.0 * k + vec3(m)) / 8.0), vec3(0.0), vec3(31.0));
}
