#version 330 core
// fg_rp_warp.vert: the warp mesh of reprojection, one cell per VRAM pixel of the display area and six
// vertices per cell from the vertex index alone. A cell whose four corners are rigid geometry of one
// view at nearly one depth moves with the camera: each corner is unprojected with the view's
// principal point and focal distance, carried by the view's motion at the phase (rows of u_M) and
// projected again; any other cell stays where it is and is dropped by the fragment stage.
uniform sampler2D u_z;
uniform ivec2 u_zsize;
uniform float u_zs;
uniform ivec2 u_grid;
uniform vec2 u_size;
uniform vec2 u_ox;
uniform vec4 u_view[4];
uniform vec4 u_M[12];

out vec2 v_src;
out float v_bad;

vec4 zat(vec2 p)
{
    ivec2 i = clamp(ivec2(p * u_zs), ivec2(0), u_zsize - ivec2(1));
    return texelFetch(u_z, i, 0);
}

bool rigid(vec4 z) { return z.g >= 0.5 && z.g <= 1.5 && z.r > 0.0; }

void main()
{
    const ivec2 corner[6] = ivec2[6](ivec2(0, 0), ivec2(1, 0), ivec2(0, 1), ivec2(1, 0), ivec2(1, 1), ivec2(0, 1));
    int cells = max(u_grid.x - 1, 1);
    int cell = gl_VertexID / 6;
    ivec2 c = ivec2(cell % cells, cell / cells);
    vec2 p = vec2(c + corner[gl_VertexID % 6]);
    vec4 z00 = zat(vec2(c)), z10 = zat(vec2(c + ivec2(1, 0)));
    vec4 z01 = zat(vec2(c + ivec2(0, 1))), z11 = zat(vec2(c + ivec2(1, 1)));
    bool bad = !(rigid(z00) && rigid(z10) && rigid(z01) && rigid(z11));
    if (!bad) {
        bad = z10.b != z00.b || z01.b != z00.b || z11.b != z00.b;
        float d0 = 1.0 / z00.r, d1 = 1.0 / z10.r, d2 = 1.0 / z01.r, d3 = 1.0 / z11.r;
        float lo = min(min(d0, d1), min(d2, d3)), hi = max(max(d0, d1), max(d2, d3));
        // A depth step splits the mesh instead of stretching a cell across it.
        bad = bad || hi > 1.06 * lo + 4.0;
    }
    vec2 np = p;
    float depth = 1.0;
    if (!bad) {
        ivec2 k = corner[gl_VertexID % 6];
        vec4 zp = k.y == 0 ? (k.x == 0 ? z00 : z10) : (k.x == 0 ? z01 : z11);
        int v = clamp(int(round(zp.b)), 0, 3);
        vec4 V = u_view[v];
        float Z = 1.0 / zp.r;
        vec2 rel = p - u_ox;
        vec3 P = vec3((rel.x - V.x) * Z / V.z, (rel.y - V.y) * Z / V.z, Z);
        vec3 Pt = vec3(dot(u_M[3 * v].xyz, P) + u_M[3 * v].w, dot(u_M[3 * v + 1].xyz, P) + u_M[3 * v + 1].w,
                       dot(u_M[3 * v + 2].xyz, P) + u_M[3 * v + 2].w);
        Pt.z = max(Pt.z, max(16.0, 0.25 * Z));
        np = vec2(V.z * Pt.x / Pt.z + V.x, V.z * Pt.y / Pt.z + V.y) + u_ox;
        depth = clamp(Pt.z / 262144.0, 0.0, 1.0);
    }
    v_src = p;
    v_bad = bad ? 1.0 : 0.0;
    gl_Position = vec4(np.x / u_size.x * 2.0 - 1.0, np.y / u_size.y * 2.0 - 1.0, depth * 2.0 - 1.0, 1.0);
}
