// fg_place: frame generation's vertex placement at an in-between phase, the view transform that
// reprojection uses, and the interpolation of untraced 2D primitives (HUD, sprites). Camera vertices
// follow the fitted motion scaled to the phase, moving objects their own straight line, neighbours
// what the placed vertices around them do; shared spots are welded so that meshes stay closed.
#include "render/gl/fg_math.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// One view's motion ready to apply. r and t hold the whole move from the earlier capture to the
// current one, rt and tt the part of it reached at the phase. Matrices are row-major. The users
// undo r and t, then apply rt and tt, so at phase 1 the two cancel and a point comes back to where
// it was drawn.
struct Motion {
    double r[9], rt[9], tt[3], t[3];
};

// Expects a unit quaternion with w first; with another length the result is no rotation and its
// transpose no longer undoes it. Example: w = z = 0.7071, x = y = 0 gives r[0] = 0, r[1] = -1,
// r[3] = 1, a quarter turn that takes the x axis to the y axis.
void quat_matrix(double w, double x, double y, double z, double r[9])
{
    r[0] = 1 - 2 * (y * y + z * z);
    r[1] = 2 * (x * y - w * z);
    r[2] = 2 * (x * z + w * y);
    r[3] = 2 * (x * y + w * z);
    r[4] = 1 - 2 * (x * x + z * z);
    r[5] = 2 * (y * z - w * x);
    r[6] = 2 * (x * z - w * y);
    r[7] = 2 * (y * z + w * x);
    r[8] = 1 - 2 * (x * x + y * y);
}

// R, the rotation by the fraction t of its angle about the same axis, t x T and T.
void motion_at(const FgCamView &v, double t, Motion &m)
{
    const double *q = v.rotation;
    quat_matrix(q[0], q[1], q[2], q[3], m.r);
    // q and -q are the same rotation. Taking |w| picks the one with a half angle of at most 90
    // degrees, so the in-between goes the short way round. The min keeps acos inside its domain
    // when rounding leaves w just above 1.
    const double c = std::min(std::fabs(q[0]), 1.0);
    const double half = std::acos(c);
    const double s = std::sqrt(std::max(1 - c * c, 0.0));
    // With almost no rotation the axis would come from a division by nearly zero, so rt becomes
    // the identity instead.
    if (s > 1e-9) {
        double ax = q[1] / s, ay = q[2] / s, az = q[3] / s;
        // The axis has to flip together with the sign that fabs took off w, or the turn would run
        // backwards.
        if (q[0] < 0) {
            ax = -ax;
            ay = -ay;
            az = -az;
        }
        const double sh = std::sin(t * half);
        // The quaternion holds half angles: for a 60 degree turn at t = 0.25, half is 30 and t *
        // half is 7.5, which makes a 15 degree turn.
        quat_matrix(std::cos(t * half), ax * sh, ay * sh, az * sh, m.rt);
    } else {
        for (int i = 0; i < 9; ++i)
            m.rt[i] = i % 4 == 0 ? 1 : 0;
    }
    for (int k = 0; k < 3; ++k) {
        m.t[k] = v.translation[k];
        m.tt[k] = t * v.translation[k];
    }
}

// States 1 and 2 get an offset computed from their own position: 1 from the motion of its view, 2
// from its own previous position. State 3 is filled in from placed vertices afterwards, and state
// 0 keeps a zero offset.
bool placed(uint8_t state) { return state == 1 || state == 2; }

// Open-addressing accumulator of offsets keyed by a spot (X, Y in sixteenths of a pixel).
struct SpotTable {
    // A power of two once make has succeeded, so that size - 1 can serve as the probe mask.
    uint32_t size = 0;
    // Not initialised by make; an entry means something only where used is set.
    int32_t *kx = nullptr, *ky = nullptr;
    uint8_t *used = nullptr;
    double *sx = nullptr, *sy = nullptr;
    uint32_t *n = nullptr;
    // Rounds the capacity up to a power of two, at least 64. Callers ask for twice the entries
    // they can add, which leaves free slots for the probe in slot to stop at: 100 primitives in
    // weld ask for 600 and get 1024. After false the table must not be used; the destructor frees
    // whatever was obtained.
    bool make(uint64_t at_least)
    {
        uint64_t s = 64;
        while (s < at_least)
            s *= 2;
        if (s > 0x40000000ull)
            return false;
        size = uint32_t(s);
        kx = static_cast<int32_t *>(std::malloc(size * sizeof(int32_t)));
        ky = static_cast<int32_t *>(std::malloc(size * sizeof(int32_t)));
        used = static_cast<uint8_t *>(std::calloc(size, 1));
        sx = static_cast<double *>(std::calloc(size, sizeof(double)));
        sy = static_cast<double *>(std::calloc(size, sizeof(double)));
        n = static_cast<uint32_t *>(std::calloc(size, sizeof(uint32_t)));
        return kx && ky && used && sx && sy && n;
    }
    // The table owns its arrays through raw pointers, so a copy of it would free them twice.
    ~SpotTable()
    {
        std::free(kx);
        std::free(ky);
        std::free(used);
        std::free(sx);
        std::free(sy);
        std::free(n);
    }
    // Linear probing that returns the slot holding the spot or the first free one. Entries are not
    // removed, so reaching a free slot proves the spot absent. The loop has no other exit and
    // would spin forever on a full table.
    uint32_t slot(int32_t x, int32_t y) const
    {
        // Unsigned arithmetic makes negative coordinates and overflow wrap in a defined way.
        uint32_t h = (uint32_t(x) * 73856093u) ^ (uint32_t(y) * 19349663u);
        for (uint32_t i = h & (size - 1);; i = (i + 1) & (size - 1))
            if (!used[i] || (kx[i] == x && ky[i] == y))
                return i;
    }
    void add(int32_t x, int32_t y, double dx, double dy)
    {
        const uint32_t i = slot(x, y);
        used[i] = 1;
        kx[i] = x;
        ky[i] = y;
        sx[i] += dx;
        sy[i] += dy;
        n[i]++;
    }
    // Leaves dx and dy untouched when nothing was added for the spot, so the caller's earlier
    // offset stands.
    bool mean(int32_t x, int32_t y, float *dx, float *dy) const
    {
        const uint32_t i = slot(x, y);
        if (!used[i] || !n[i])
            return false;
        *dx = float(sx[i] / n[i]);
        *dy = float(sy[i] / n[i]);
        return true;
    }
};

// Rounding lets corners that differ by a little float noise share a key: 10.0 and 10.03 both
// become 160.
int32_t sixteenths(float v) { return int32_t(std::lround(double(v) * 16.0)); }

// Cells are 16 pixels wide and both limits are inclusive, so the grid spans -1024 up to just below
// 2064 pixels and has at most 193 cells a side, however far off-screen a vertex lies.
constexpr int32_t kCellLo = -64, kCellHi = 128, kCell = 16;

// Floor rather than truncation: -3 belongs to cell -1, not to cell 0 together with +3.
int32_t cell_of(float v) { return int32_t(std::floor(double(v) / kCell)); }

// Neighbour vertices lying on an edge between two placed vertices take the offset interpolated along
// it (the nearest edge within 0.75 px wins); done[] marks them.
void neighbours_on_edges(const FgPrimList *b, const FgVertexNote *notes, float *dx, float *dy, uint8_t *done)
{
    const uint32_t nv = 3 * b->count;
    // The box starts inside out so that the first vertex sets both ends; an empty list leaves it
    // that way and the test below returns.
    int32_t c0x = kCellHi, c0y = kCellHi, c1x = kCellLo, c1y = kCellLo;
    for (uint32_t i = 0; i < b->count; ++i)
        for (int k = 0; k < 3; ++k) {
            const int32_t cx = std::clamp(cell_of(b->items[i].sx[k]), kCellLo, kCellHi);
            const int32_t cy = std::clamp(cell_of(b->items[i].sy[k]), kCellLo, kCellHi);
            c0x = std::min(c0x, cx);
            c1x = std::max(c1x, cx);
            c0y = std::min(c0y, cy);
            c1y = std::max(c1y, cy);
        }
    if (c1x < c0x || c1y < c0y)
        return;
    const uint32_t gw = uint32_t(c1x - c0x + 1), gh = uint32_t(c1y - c0y + 1);
    // Cells as linked lists of neighbour vertices: head per cell, next per vertex.
    int32_t *head = static_cast<int32_t *>(std::malloc(size_t(gw) * gh * sizeof(int32_t)));
    int32_t *next = static_cast<int32_t *>(std::malloc(size_t(nv) * sizeof(int32_t)));
    float *best = static_cast<float *>(std::malloc(size_t(nv) * sizeof(float)));
    // Nothing is marked done on this path, so the neighbours are all left to neighbours_by_spot.
    if (!head || !next || !best) {
        std::free(head);
        std::free(next);
        std::free(best);
        return;
    }
    std::fill(head, head + size_t(gw) * gh, -1);
    for (uint32_t v = 0; v < nv; ++v) {
        next[v] = -1;
        // Serves as the distance limit and as the nearest distance so far; the strict comparison
        // below keeps the earlier edge on a tie.
        best[v] = 0.75f;
        if (notes[v].state != 3)
            continue;
        const FgPrim &p = b->items[v / 3];
        const int32_t cx = cell_of(p.sx[v % 3]), cy = cell_of(p.sy[v % 3]);
        // The box was built from clamped cells, so a vertex beyond the limits may have its real
        // cell outside the grid and would index past head.
        if (cx < kCellLo || cx > kCellHi || cy < kCellLo || cy > kCellHi)
            continue;
        const size_t c = size_t(cy - c0y) * gw + size_t(cx - c0x);
        // Pushes the vertex on the front of its cell's list; -1 ends a list.
        next[v] = head[c];
        head[c] = int32_t(v);
    }
    for (uint32_t i = 0; i < b->count; ++i) {
        const FgPrim &p = b->items[i];
        for (int k = 0; k < 3; ++k) {
            const uint32_t va = 3 * i + k, vb = 3 * i + (k + 1) % 3;
            if (!placed(notes[va].state) || !placed(notes[vb].state))
                continue;
            const double ax = p.sx[k], ay = p.sy[k], bx = p.sx[(k + 1) % 3], by = p.sy[(k + 1) % 3];
            const double ex = bx - ax, ey = by - ay, len2 = ex * ex + ey * ey;
            // An edge under a pixel long has no dependable direction, and len2 is the divisor for
            // u below.
            if (len2 < 1.0)
                continue;
            const int32_t x0 = cell_of(float(std::min(ax, bx))), x1 = cell_of(float(std::max(ax, bx)));
            const int32_t y0 = cell_of(float(std::min(ay, by))), y1 = cell_of(float(std::max(ay, by)));
            // Long edges cost nothing: their neighbours fall back to the shared-spot mean.
            if (int64_t(x1 - x0 + 1) * int64_t(y1 - y0 + 1) > 4096)
                continue;
            for (int32_t cy = std::max(y0, c0y); cy <= std::min(y1, c1y); ++cy)
                for (int32_t cx = std::max(x0, c0x); cx <= std::min(x1, c1x); ++cx)
                    for (int32_t v = head[size_t(cy - c0y) * gw + size_t(cx - c0x)]; v >= 0; v = next[v]) {
                        const FgPrim &q = b->items[v / 3];
                        const double px = q.sx[v % 3] - ax, py = q.sy[v % 3] - ay;
                        // How far along the edge the vertex projects. Edge (0,0) to (10,0) with a
                        // neighbour at (4,0.5) gives u = 0.4 and d = 0.5, inside the limit; end
                        // offsets of 2 and 7 then yield 2 + 5 * 0.4 = 4.
                        const double u = (px * ex + py * ey) / len2;
                        if (!(u > 0 && u < 1))
                            continue;
                        const double fx = px - u * ex, fy = py - u * ey;
                        const double d = std::sqrt(fx * fx + fy * fy);
                        if (!(d < best[v]))
                            continue;
                        best[v] = float(d);
                        dx[v] = float(dx[va] + (double(dx[vb]) - dx[va]) * u);
                        dy[v] = float(dy[va] + (double(dy[vb]) - dy[va]) * u);
                        done[v] = 1;
                    }
        }
    }
    std::free(head);
    std::free(next);
    std::free(best);
}

// Neighbours not on an edge take the mean offset of the placed vertices of the primitives they
// belong to, averaged over every primitive that shares their spot. Returns the guessed count.
uint32_t neighbours_by_spot(const FgPrimList *b, const FgVertexNote *notes, float *dx, float *dy, const uint8_t *done)
{
    const uint32_t nv = 3 * b->count;
    uint32_t n_neigh = 0;
    for (uint32_t v = 0; v < nv; ++v)
        n_neigh += notes[v].state == 3;
    SpotTable tab;
    // Counting the neighbour vertices gives an upper bound on distinct spots, and doubling it
    // keeps the table at most half full.
    if (!tab.make(uint64_t(n_neigh) * 2))
        return 0;
    uint32_t guessed = 0;
    for (uint32_t i = 0; i < b->count; ++i) {
        const FgPrim &p = b->items[i];
        double mx = 0, my = 0;
        int m = 0;
        for (int k = 0; k < 3; ++k) {
            const uint32_t v = 3 * i + k;
            // A NaN offset is left out, since one would spoil the mean for everything that shares
            // the spot.
            if (placed(notes[v].state) && !std::isnan(dx[v]) && !std::isnan(dy[v])) {
                mx += dx[v];
                my += dy[v];
                ++m;
            }
        }
        if (!m)
            continue;
        mx /= m;
        my /= m;
        // The largest squared distance of a placed corner's offset from the mean. Above 1 the
        // corners disagree by more than a pixel, and the mean counts as a guess.
        double spread = 0;
        for (int k = 0; k < 3; ++k) {
            const uint32_t v = 3 * i + k;
            if (placed(notes[v].state) && !std::isnan(dx[v]) && !std::isnan(dy[v]))
                spread = std::max(spread, (dx[v] - mx) * (dx[v] - mx) + (dy[v] - my) * (dy[v] - my));
        }
        for (int k = 0; k < 3; ++k) {
            const uint32_t v = 3 * i + k;
            if (notes[v].state != 3 || done[v])
                continue;
            tab.add(sixteenths(p.sx[k]), sixteenths(p.sy[k]), mx, my);
            // Counts primitive corners, not distinct spots: one spot shared by three such
            // primitives adds three.
            guessed += spread > 1;
        }
    }
    // A second pass, because a spot's mean is complete only after all primitives have added to it.
    for (uint32_t v = 0; v < nv; ++v) {
        if (notes[v].state != 3 || done[v])
            continue;
        const FgPrim &p = b->items[v / 3];
        tab.mean(sixteenths(p.sx[v % 3]), sixteenths(p.sy[v % 3]), &dx[v], &dy[v]);
    }
    return guessed;
}

// Vertices drawn at the same spot of the same view move together.
void weld(const FgPrimList *b, const FgVertexNote *notes, float *dx, float *dy)
{
    SpotTable tab;
    if (!tab.make(uint64_t(b->count) * 6))
        return;
    const uint32_t nv = 3 * b->count;
    for (uint32_t v = 0; v < nv; ++v) {
        if (!notes[v].state)
            continue;
        const FgPrim &p = b->items[v / 3];
        // The view goes into the top bits of the X key, so equal spots in different views stay
        // apart: x = 10 is 160 in view 0 and 16777376 in view 1.
        tab.add(sixteenths(p.sx[v % 3]) ^ (int32_t(notes[v].view) << 24), sixteenths(p.sy[v % 3]), dx[v], dy[v]);
    }
    for (uint32_t v = 0; v < nv; ++v) {
        if (!notes[v].state)
            continue;
        const FgPrim &p = b->items[v / 3];
        tab.mean(sixteenths(p.sx[v % 3]) ^ (int32_t(notes[v].view) << 24), sixteenths(p.sy[v % 3]), &dx[v], &dy[v]);
    }
}

} // namespace

// t = 0 is the earlier capture and t = 1 is b itself. The outputs need 3 * count entries and are
// filled with the drawn positions first, so an early return still leaves a complete frame. margins
// may be null, otherwise it holds 16 floats, four per view.
void fg_cam_place(const FgPrimList *b, FgCamFit *fit, const FgVertexNote *notes, double t, float *out_x, float *out_y,
                  float *margins)
{
    if (margins)
        std::memset(margins, 0, 16 * sizeof(float));
    const uint32_t nv = 3 * b->count;
    for (uint32_t i = 0; i < b->count; ++i)
        for (int k = 0; k < 3; ++k) {
            out_x[3 * i + k] = b->items[i].sx[k];
            out_y[3 * i + k] = b->items[i].sy[k];
        }
    if (t >= 1 || !fit || !fit->ok)
        return;
    if (t < 0)
        t = 0;
    Motion mo[4];
    // mo, area and margins have room for four views; a state 1 vertex of a later view gets no
    // motion of its own.
    const uint32_t views = std::min<uint32_t>(fit->views, 4);
    for (uint32_t g = 0; g < views; ++g)
        motion_at(fit->view[g], t, mo[g]);
    // calloc of zero elements may return null, which would look like a failed allocation.
    float *dx = static_cast<float *>(std::calloc(size_t(nv ? nv : 1), sizeof(float)));
    float *dy = static_cast<float *>(std::calloc(size_t(nv ? nv : 1), sizeof(float)));
    if (!dx || !dy) {
        std::free(dx);
        std::free(dy);
        return;
    }
    uint32_t clamped = 0, guessed = 0;
    bool any_neighbour = false;
    for (uint32_t v = 0; v < nv; ++v) {
        const FgVertexNote &n = notes[v];
        any_neighbour = any_neighbour || n.state == 3;
        if (!placed(n.state))
            continue;
        const FgPrim &pr = b->items[v / 3];
        const int k = int(v % 3);
        const double bx = pr.pos[3 * k], by = pr.pos[3 * k + 1], z = pr.pos[3 * k + 2];
        double p[3];
        if (n.state == 2) {
            p[0] = n.prev[0] + (bx - n.prev[0]) * t;
            p[1] = n.prev[1] + (by - n.prev[1]) * t;
            p[2] = n.prev[2] + (z - n.prev[2]) * t;
        } else {
            if (n.view >= views)
                continue;
            const Motion &m = mo[n.view];
            // The vertex back in the first capture's camera (R^T (b - T)), then forward by the phase.
            const double d[3] = {bx - m.t[0], by - m.t[1], z - m.t[2]};
            double a[3];
            for (int r = 0; r < 3; ++r)
                a[r] = m.r[r] * d[0] + m.r[3 + r] * d[1] + m.r[6 + r] * d[2];
            // With no rotation, T = 8 and x = 20, a is 12 and at t = 0.25 p is 14, a quarter of
            // the way from 12 to 20.
            for (int r = 0; r < 3; ++r)
                p[r] = m.rt[3 * r] * a[0] + m.rt[3 * r + 1] * a[1] + m.rt[3 * r + 2] * a[2] + m.tt[r];
        }
        if (z < 1)
            continue;
        // The nearest depth a placed vertex may reach: 100 for z = 400, 16 for z = 40. Without it
        // a vertex passing close to or behind the camera would be divided by a tiny or negative
        // depth and thrown across the screen.
        const double floor_z = std::max(0.25 * z, 16.0);
        if (p[2] < floor_z) {
            p[2] = floor_z;
            ++clamped;
        }
        const double h = pr.h[k];
        // The difference of two projections, so any fixed screen centre cancels out. With h = 200
        // and z = 400, x going from 100 to 80 gives 40 - 50 = -10 pixels.
        dx[v] = float(p[0] * h / p[2] - bx * h / z);
        dy[v] = float(p[1] * h / p[2] - by * h / z);
    }
    if (any_neighbour) {
        uint8_t *done = static_cast<uint8_t *>(std::calloc(size_t(nv), 1));
        if (done) {
            // Edges go first, because neighbours_by_spot passes over what they marked done. Both
            // need the placed offsets complete, hence the separate loop above.
            neighbours_on_edges(b, notes, dx, dy, done);
            guessed = neighbours_by_spot(b, notes, dx, dy, done);
            std::free(done);
        }
    }
    // Runs after the neighbours are filled in, so that they take part in the shared mean too.
    weld(b, notes, dx, dy);
    fit->clamped = clamped;
    fit->guessed = guessed;
    if (fit->method) {
        // Small views (a picture-in-picture, a mirror) stay where they are under reprojection.
        double largest = 0, area[4] = {};
        for (uint32_t g = 0; g < views; ++g) {
            const float *r = fit->view[g].rect;
            area[g] = double(r[2] - r[0]) * double(r[3] - r[1]);
            largest = std::max(largest, area[g]);
        }
        // Comes after weld, which could otherwise write offsets back. With a largest view of
        // 320x240 the limit is 11520 square pixels, so a 100x80 view is held still.
        for (uint32_t v = 0; v < nv; ++v)
            if (notes[v].view < views && area[notes[v].view] < 0.15 * largest)
                dx[v] = dy[v] = 0;
    }
    for (uint32_t v = 0; v < nv; ++v) {
        out_x[v] += dx[v];
        out_y[v] += dy[v];
    }
    if (margins) {
        // Per view, in the order left, top, right, bottom, this records how far a vertex drawn
        // within a pixel of the edge or beyond it has moved inside, that is, how wide a strip may
        // be uncovered. Left edge 0, sx = -2 and dx = 7 give 5. The largest value per side wins.
        for (uint32_t v = 0; v < nv; ++v) {
            const FgVertexNote &n = notes[v];
            if (n.view >= views || !n.state || std::isnan(dx[v]))
                continue;
            const float *r = fit->view[n.view].rect;
            const FgPrim &pr = b->items[v / 3];
            const float sx = pr.sx[v % 3], sy = pr.sy[v % 3];
            float *m = margins + 4 * n.view;
            if (r[0] + 1 >= sx)
                m[0] = std::max(m[0], sx + dx[v] - r[0]);
            if (r[1] + 1 >= sy)
                m[1] = std::max(m[1], sy + dy[v] - r[1]);
            if (r[2] - 1 <= sx)
                m[2] = std::max(m[2], r[2] - (sx + dx[v]));
            if (r[3] - 1 <= sy)
                m[3] = std::max(m[3], r[3] - (sy + dy[v]));
        }
    }
    std::free(dx);
    std::free(dy);
}

// Folds the two steps of fg_cam_place into one map, m * p + o, from the current camera space to
// the phase: m is rt times the transpose of r, and o is tt - m * t. At t = 1 that is the identity
// and zero. Returns 0 and leaves m and o untouched when the view is out of range.
int fg_view_affine(const FgCamFit *fit, int32_t view, double t, float m[9], float o[3])
{
    if (!fit || view < 0 || uint32_t(view) >= fit->views || view >= 4)
        return 0;
    Motion mo;
    motion_at(fit->view[view], t, mo);
    double mm[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            mm[3 * r + c] = mo.rt[3 * r] * mo.r[3 * c] + mo.rt[3 * r + 1] * mo.r[3 * c + 1] + mo.rt[3 * r + 2] * mo.r[3 * c + 2];
    for (int i = 0; i < 9; ++i)
        m[i] = float(mm[i]);
    for (int r = 0; r < 3; ++r)
        o[r] = float(mo.tt[r] - (mm[3 * r] * mo.t[0] + mm[3 * r + 1] * mo.t[1] + mm[3 * r + 2] * mo.t[2]));
    return 1;
}

namespace {

// One traced corner is enough to keep a primitive out of the 2D interpolation.
bool untraced(const FgPrim &p) { return !p.src[0] && !p.src[1] && !p.src[2]; }

} // namespace

// Here t runs from b at 0 towards a at 1. Only primitives that matched and moved are written, so
// xs and ys must hold valid positions beforehand. The return value is b's count, not the number of
// matches.
uint32_t fg_hud_lerp(const FgPrimList *b, const FgPrimList *a, double t, float *xs, float *ys, float max_delta)
{
    if (!b || !a || t >= 1 || t <= 0 || b->count == 0)
        return b ? b->count : 0;
    uint32_t cursor = 0;
    for (uint32_t i = 0; i < b->count; ++i) {
        const FgPrim &pb = b->items[i];
        if (!untraced(pb))
            continue;
        int32_t found = -1;
        int looked = 0;
        // Looks at no more than eight untraced candidates; traced ones in between do not use up
        // the limit. A miss leaves cursor alone, so a primitive found only in b does not cost the
        // later ones their match.
        for (uint32_t j = cursor; j < a->count && looked < 8; ++j) {
            const FgPrim &pa = a->items[j];
            if (!untraced(pa))
                continue;
            ++looked;
            if (pa.key == pb.key && pa.view == pb.view) {
                found = int32_t(j);
                break;
            }
        }
        if (found < 0)
            continue;
        // Moving past the match keeps pairs in draw order and uses a primitive of a at most once,
        // which tells apart repeated ones with the same key.
        cursor = uint32_t(found) + 1;
        const FgPrim &pa = a->items[found];
        bool small = true, moved = false;
        for (int k = 0; k < 3; ++k) {
            const float ddx = pa.sx[k] - pb.sx[k], ddy = pa.sy[k] - pb.sy[k];
            // One corner jumping further than max_delta on either axis leaves the whole primitive
            // where b drew it.
            small = small && std::fabs(ddx) <= max_delta && std::fabs(ddy) <= max_delta;
            moved = moved || ddx != 0 || ddy != 0;
        }
        if (!small || !moved)
            continue;
        for (int k = 0; k < 3; ++k) {
            xs[3 * i + k] = float(pb.sx[k] + (double(pa.sx[k]) - pb.sx[k]) * t);
            ys[3 * i + k] = float(pb.sy[k] + (double(pa.sy[k]) - pb.sy[k]) * t);
        }
    }
    return b->count;
}

// Finds out what fg_hud_lerp would move by running it on a copy of the drawn positions and
// comparing. flags needs b->count bytes and stays all zero when a is null or memory runs out.
void fg_hud_match(const FgPrimList *b, const FgPrimList *a, float max_delta, uint8_t *flags)
{
    if (!b || !b->count)
        return;
    std::memset(flags, 0, b->count);
    if (!a)
        return;
    const size_t nv = size_t(b->count) * 3;
    float *xs = static_cast<float *>(std::malloc(nv * sizeof(float)));
    float *ys = static_cast<float *>(std::malloc(nv * sizeof(float)));
    if (xs && ys) {
        for (uint32_t i = 0; i < b->count; ++i)
            for (int k = 0; k < 3; ++k) {
                xs[3 * i + k] = b->items[i].sx[k];
                ys[3 * i + k] = b->items[i].sy[k];
            }
        // The phase must lie strictly between 0 and 1, where fg_hud_lerp would return without
        // moving anything.
        fg_hud_lerp(b, a, 0.5, xs, ys, max_delta);
        for (uint32_t i = 0; i < b->count; ++i) {
            const FgPrim &p = b->items[i];
            const float w = std::max({p.sx[0], p.sx[1], p.sx[2]}) - std::min({p.sx[0], p.sx[1], p.sx[2]});
            const float h = std::max({p.sy[0], p.sy[1], p.sy[2]}) - std::min({p.sy[0], p.sy[1], p.sy[2]});
            bool moved = false;
            for (int k = 0; k < 3; ++k)
                moved = moved || xs[3 * i + k] != p.sx[k] || ys[3 * i + k] != p.sy[k];
            // The exact comparison above works because untouched entries are copies of the same
            // floats. Only primitives whose box is at most 48 pixels each way are flagged.
            flags[i] = w <= 48 && h <= 48 && moved;
        }
    }
    std::free(xs);
    std::free(ys);
}
