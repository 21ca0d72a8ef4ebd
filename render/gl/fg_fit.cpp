// fg_fit: frame generation's primitive lists and camera fit. For every view (drawing area) the
// traced vertices of two captures are paired by their projection identity, a rigid camera motion is
// found robustly (random three-pair draws, Horn's closed-form quaternion, two refinements), and each
// vertex of the second capture is classified by how it must move. No state of its own.
#include "render/gl/fg_math.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

void fg_prims_reset(FgPrimList *list) { list->count = 0; }

// Items is freed as it stands, so the list must have been zeroed or filled by fg_prims_add before.
// Clearing all three members lets the same list be filled again, because a null block with
// capacity 0 is what the first growth expects.
void fg_prims_free(FgPrimList *list)
{
    std::free(list->items);
    list->items = nullptr;
    list->count = list->capacity = 0;
}

// The copy is taken after any growth, and realloc may move the block, so prim must not point into
// this list's own items.
int fg_prims_add(FgPrimList *list, const FgPrim *prim)
{
    if (list->count == list->capacity) {
        // Only grows, so that a steady game allocates nothing per frame.
        const uint64_t cap = list->capacity ? uint64_t(list->capacity) * 2 : 1024;
        // Capacity is a 32-bit field: doubling runs 1024, 2048 and so on up to 2^31, and the next
        // step, 2^32, is refused here instead of wrapping to 0.
        if (cap > 0xFFFFFFFFull)
            return 0;
        // The result goes to a local first: when realloc fails the old block is still valid, and
        // items, count and capacity stay as they were.
        void *p = std::realloc(list->items, size_t(cap) * sizeof(FgPrim));
        if (!p)
            return 0;
        list->items = static_cast<FgPrim *>(p);
        list->capacity = uint32_t(cap);
    }
    list->items[list->count++] = *prim;
    return 1;
}

// With n = 0 the seed comes back unchanged, and feeding one call's result in as the next seed
// hashes the two word runs as if they were one. Taking bytes by shifts keeps the result
// independent of the machine's byte order.
uint32_t fg_hash(uint32_t seed, const uint32_t *words, uint32_t n)
{
    uint32_t h = seed;
    for (uint32_t i = 0; i < n; ++i)
        for (int b = 0; b < 4; ++b) {
            h ^= (words[i] >> (8 * b)) & 0xFFu;
            h *= 16777619u;
        }
    return h;
}

void fg_cam_defaults(FgCamParams *p)
{
    p->iterations = 64;
    p->tolerance_px = 1.0f;
    p->inlier_share = 0.5f;
    p->min_pairs = 24;
    p->max_turn = 0.35f;
    p->max_move = 0.5f;
    p->mover_tolerance = 0.25f;
    p->partial_ok = 0;
    p->method = 0;
}

namespace {

// Identity comes first so that all points of one src form a single run, which fit_view finds by
// src alone; the coordinates then put equal places side by side for fg_gather's de-duplication and
// let vertex_pair search for one exact vertex. The projection distance takes no part.
bool point_less(const FgPoint &a, const FgPoint &b)
{
    if (a.src != b.src)
        return a.src < b.src;
    if (a.x != b.x)
        return a.x < b.x;
    if (a.y != b.y)
        return a.y < b.y;
    return a.z < b.z;
}

// Exact float equality is enough here because both sides are copies of the same recorded
// coordinates, never recomputed ones. It must compare the same fields as point_less, or duplicates
// would not end up adjacent.
bool same_place(const FgPoint &a, const FgPoint &b) { return a.src == b.src && a.x == b.x && a.y == b.y && a.z == b.z; }

// Rotation matrix of a unit quaternion (w, x, y, z).
void quat_matrix(const double q[4], double r[9])
{
    const double w = q[0], x = q[1], y = q[2], z = q[3];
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

// Eigen-decomposition of a symmetric 4x4 matrix by cyclic Jacobi rotations; v gets the eigenvectors
// as columns, the diagonal of a the eigenvalues.
void jacobi4(double a[4][4], double v[4][4])
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            v[i][j] = i == j ? 1.0 : 0.0;
    for (int sweep = 0; sweep < 50; ++sweep) {
        // Half the off-diagonal energy: the sweeps stop once it is negligible, since the diagonal
        // then holds the eigenvalues. The limit of 50 sweeps only bounds the loop.
        double off = 0;
        for (int p = 0; p < 4; ++p)
            for (int q = p + 1; q < 4; ++q)
                off += a[p][q] * a[p][q];
        if (off < 1e-30)
            break;
        for (int p = 0; p < 4; ++p)
            for (int q = p + 1; q < 4; ++q) {
                const double apq = a[p][q];
                // Skips an element that is already zero in effect, which would otherwise divide by
                // zero in theta.
                if (std::fabs(apq) < 1e-300)
                    continue;
                // The smaller of the two possible rotation tangents is taken, which keeps the turn
                // within 45 degrees and the iteration convergent. For equal diagonal elements
                // theta is 0 and t is 1, a turn of exactly 45 degrees.
                const double theta = (a[q][q] - a[p][p]) / (2 * apq);
                double t = 1.0 / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                if (theta < 0)
                    t = -t;
                const double c = 1.0 / std::sqrt(t * t + 1), s = t * c;
                a[p][p] -= t * apq;
                a[q][q] += t * apq;
                a[p][q] = a[q][p] = 0;
                for (int r = 0; r < 4; ++r) {
                    if (r != p && r != q) {
                        // Both old values are read before either is written, as each new one
                        // depends on both. The mirrored elements are written along with them so
                        // that a stays symmetric.
                        const double arp = a[r][p], arq = a[r][q];
                        a[r][p] = a[p][r] = c * arp - s * arq;
                        a[r][q] = a[q][r] = s * arp + c * arq;
                    }
                    const double vrp = v[r][p], vrq = v[r][q];
                    v[r][p] = c * vrp - s * vrq;
                    v[r][q] = s * vrp + c * vrq;
                }
            }
    }
}

// One matched vertex: a is its view-space position in the first capture, b in the second, and hb
// the projection distance of the second, used to turn pixels into a distance.
struct Pair {
    float a[3], b[3];
    float hb;
    double thr2; // squared inlier distance at the pair's depth
};

// The pixel tolerance as a view-space distance at the pair's depth, squared; computed once per pair
// because the search tests every pair against every model.
double inlier_thr2(const Pair &p, float tol_px)
{
    // Since screen = h x view / z, one pixel covers z / h view units. At depth 500 with hb 250 and
    // a tolerance of 1 pixel the distance is 2, so thr2 is 4. Raising depth and hb to at least 1
    // keeps the tolerance from collapsing to zero and the division from blowing up.
    const double thr = std::max(std::fabs(double(p.b[2])), 1.0) * double(tol_px) / std::max(double(p.hb), 1.0);
    return thr * thr;
}

// Moves a by the rotation r and the translation in m[4..6] and compares the squared miss distance
// with the pair's limit, so no square root is needed. r must be the matrix of m's quaternion; the
// caller builds it once for all pairs.
bool inlier(const double m[7], const double r[9], const Pair &p)
{
    const double ax = p.a[0], ay = p.a[1], az = p.a[2];
    const double ex = r[0] * ax + r[1] * ay + r[2] * az + m[4] - p.b[0];
    const double ey = r[3] * ax + r[4] * ay + r[5] * az + m[5] - p.b[1];
    const double ez = r[6] * ax + r[7] * ay + r[8] * az + m[6] - p.b[2];
    return ex * ex + ey * ey + ez * ez < p.thr2;
}

// The pairs again as separate arrays, so that the search's inlier counting (64 models over every
// pair, the fit's main cost) streams through them in one straight loop.
struct PairColumns {
    double *c = nullptr; // ax, ay, az, bx, by, bz, thr2: n values each
    uint32_t n = 0;
    bool fill(const Pair *pairs, uint32_t count);
};

// Must apply the same test as inlier(): the search ranks models by this count, while the
// refinement and the final count go through count_inliers.
uint32_t count_columns(const double m[7], const PairColumns &pc)
{
    double r[9];
    quat_matrix(m, r);
    const size_t n = pc.n;
    const double *ax = pc.c, *ay = ax + n, *az = ay + n, *bx = az + n, *by = bx + n, *bz = by + n, *t2 = bz + n;
    // Two pairs at a time in the compiler's vector type (the same arithmetic in the same order as one
    // at a time, so the count is the same), then the odd one out.
    typedef double V2 __attribute__((vector_size(16)));
    typedef long long M2 __attribute__((vector_size(16)));
    // Columns start at multiples of n doubles, so with an odd n some are not 16-byte aligned;
    // memcpy loads them without assuming alignment.
    const auto load = [](const double *p) {
        V2 v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    const auto splat = [](double x) { return V2{x, x}; };
    const V2 r0 = splat(r[0]), r1 = splat(r[1]), r2 = splat(r[2]), r3 = splat(r[3]), r4 = splat(r[4]);
    const V2 r5 = splat(r[5]), r6 = splat(r[6]), r7 = splat(r[7]), r8 = splat(r[8]);
    const V2 tx = splat(m[4]), ty = splat(m[5]), tz = splat(m[6]);
    M2 acc = {0, 0};
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const V2 x = load(ax + i), y = load(ay + i), z = load(az + i);
        const V2 ex = r0 * x + r1 * y + r2 * z + tx - load(bx + i);
        const V2 ey = r3 * x + r4 * y + r5 * z + ty - load(by + i);
        const V2 ez = r6 * x + r7 * y + r8 * z + tz - load(bz + i);
        // A true lane compares as -1, so subtracting the mask adds one to that lane's count. The
        // two lanes are summed after the loop; with n = 5 it covers pairs 0 to 3 and the scalar
        // loop takes pair 4.
        acc -= (ex * ex + ey * ey + ez * ez < load(t2 + i)); // true is -1
    }
    uint32_t k = uint32_t(acc[0] + acc[1]);
    for (; i < n; ++i) {
        const double ex = r[0] * ax[i] + r[1] * ay[i] + r[2] * az[i] + m[4] - bx[i];
        const double ey = r[3] * ax[i] + r[4] * ay[i] + r[5] * az[i] + m[5] - by[i];
        const double ez = r[6] * ax[i] + r[7] * ay[i] + r[8] * az[i] + m[6] - bz[i];
        k += ex * ex + ey * ey + ez * ez < t2[i] ? 1u : 0u;
    }
    return k;
}

// With mark given, mark[i] is set to 1 or 0 for each of the n pairs, so old contents of a reused
// array do not matter; null only counts.
uint32_t count_inliers(const double m[7], const Pair *pairs, uint32_t n, uint8_t *mark)
{
    double r[9];
    quat_matrix(m, r);
    uint32_t k = 0;
    if (!mark) {
        for (uint32_t i = 0; i < n; ++i)
            k += inlier(m, r, pairs[i]);
        return k;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const bool in = inlier(m, r, pairs[i]);
        mark[i] = in;
        k += in;
    }
    return k;
}

// fit_rigid over pairs (their a and b positions) chosen by idx.
int fit_pairs(const Pair *pairs, const uint32_t *idx, uint32_t n, double out[7])
{
    double ca[3] = {}, cb[3] = {};
    for (uint32_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            ca[k] += pairs[idx[i]].a[k];
            cb[k] += pairs[idx[i]].b[k];
        }
    for (int k = 0; k < 3; ++k) {
        ca[k] /= n;
        cb[k] /= n;
    }
    double s[3][3] = {}, spread[3][3] = {};
    for (uint32_t i = 0; i < n; ++i) {
        const Pair &p = pairs[idx[i]];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                s[r][c] += (p.a[r] - ca[r]) * (p.b[c] - cb[c]);
                spread[r][c] += (p.a[r] - ca[r]) * (p.a[c] - ca[c]);
            }
    }
    // Points on one line (or one spot) leave the turn about that line free: the largest eigenvalue
    // of N is then not unique and any answer would be arbitrary. The spread has rank one or less
    // exactly when the sum of its principal 2x2 minors vanishes.
    const double tr = spread[0][0] + spread[1][1] + spread[2][2];
    const double minors = spread[0][0] * spread[1][1] - spread[0][1] * spread[0][1] + spread[0][0] * spread[2][2] -
                          spread[0][2] * spread[0][2] + spread[1][1] * spread[2][2] - spread[1][2] * spread[1][2];
    // Dividing by the squared trace in effect makes the test independent of scale. Points at x =
    // 0, 1, 2 on one axis give a trace of 2 and minors of 0 and are refused; (0,0), (3,0), (0,3)
    // give minors of 27 against a trace of 12 and pass. Written as a negation, it also refuses
    // NaN.
    if (!(minors > 1e-10 * tr * tr))
        return 0;
    const double sxx = s[0][0], sxy = s[0][1], sxz = s[0][2], syx = s[1][0], syy = s[1][1], syz = s[1][2],
                 szx = s[2][0], szy = s[2][1], szz = s[2][2];
    double nm[4][4] = {
        {sxx + syy + szz, syz - szy, szx - sxz, sxy - syx},
        {syz - szy, sxx - syy - szz, sxy + syx, szx + sxz},
        {szx - sxz, sxy + syx, -sxx + syy - szz, syz + szy},
        {sxy - syx, szx + sxz, syz + szy, -sxx - syy + szz},
    };
    double v[4][4];
    jacobi4(nm, v);
    int best = 0;
    for (int i = 1; i < 4; ++i)
        if (nm[i][i] > nm[best][best])
            best = i;
    double q[4] = {v[0][best], v[1][best], v[2][best], v[3][best]};
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!(norm > 0))
        return 0;
    for (double &x : q)
        x /= norm;
    // q and -q are the same rotation; fixing the sign at w >= 0 gives one representation and makes
    // 2 acos(w) the shorter turn.
    if (q[0] < 0)
        for (double &x : q)
            x = -x;
    double r[9];
    quat_matrix(q, r);
    for (int k = 0; k < 4; ++k)
        out[k] = q[k];
    for (int k = 0; k < 3; ++k)
        out[4 + k] = cb[k] - (r[3 * k] * ca[0] + r[3 * k + 1] * ca[1] + r[3 * k + 2] * ca[2]);
    return 1;
}

// Median depth of a view's points from a 64-bin histogram between their extremes.
double median_depth(const FgPoint *pts, uint32_t n)
{
    if (n == 0)
        return 0;
    double lo = pts[0].z, hi = pts[0].z;
    for (uint32_t i = 1; i < n; ++i) {
        lo = std::min(lo, double(pts[i].z));
        hi = std::max(hi, double(pts[i].z));
    }
    // All points at one depth: returning here avoids a division by zero in the bin index.
    if (hi <= lo)
        return lo;
    uint32_t bins[64] = {};
    for (uint32_t i = 0; i < n; ++i) {
        // The factor just below 64 puts the deepest point in bin 63 instead of a bin 64 that does
        // not exist.
        int b = int((double(pts[i].z) - lo) / (hi - lo) * 63.999);
        bins[std::clamp(b, 0, 63)]++;
    }
    uint64_t cum = 0;
    int b = 0;
    for (; b < 64; ++b) {
        cum += bins[b];
        if (2 * cum >= n)
            break;
    }
    // The middle of the bin in which half the points are reached, so the error is at most half a
    // bin. For depths from 100 to 740 a bin is 10 wide, and bin 20 gives 305.
    return lo + (hi - lo) * (b + 0.5) / 64;
}

// The work arrays of a view fit are kept between calls on each thread and only grow: the fit runs
// once per real frame, and memory handed back and taken again every frame costs more in page faults
// than the fit itself on a large scene.
enum : int { kWorkA, kWorkB, kWorkPairs, kWorkPairOf, kWorkIn, kWorkIdx, kWorkCols, kWorkSlots };
struct Scratch {
    void *p = nullptr;
    size_t cap = 0;
    ~Scratch() { std::free(p); } // at the thread's end
};
thread_local Scratch t_work[kWorkSlots];

// Returns room for n elements with undefined contents, or null when out of memory. The pointer
// belongs to the slot: a later, larger request on the same slot and thread frees it, so arrays in
// use together need different slots.
template <typename T> T *work(int slot, uint64_t n)
{
    Scratch &s = t_work[slot];
    const uint64_t bytes = (n ? n : 1) * sizeof(T);
    // With bytes held to half of SIZE_MAX, the doubling below cannot overflow. Starting from 4096,
    // a request for 60000 bytes ends at 65536.
    if (bytes > SIZE_MAX / 2)
        return nullptr;
    if (bytes > s.cap) {
        size_t cap = s.cap ? s.cap : 4096;
        while (cap < bytes)
            cap *= 2;
        std::free(s.p); // the contents need not survive
        s.p = std::malloc(cap);
        // A failed allocation records capacity 0, so the next call tries again instead of trusting
        // the old size.
        s.cap = s.p ? cap : 0;
    }
    return static_cast<T *>(s.p);
}

// Borrowed pointers into this thread's work slots, not owned and not to be freed. They hold for
// one view only: the next fit_view call on the thread overwrites the same arrays.
struct ViewWork {
    FgPoint *pa = nullptr, *pb = nullptr;
    Pair *pairs = nullptr;
    int32_t *pair_of = nullptr; // per B point: its pair, -1 none
    uint8_t *in = nullptr;
    uint32_t *idx = nullptr;
};

template <typename T> T *alloc_n(uint64_t n) { return static_cast<T *>(std::malloc(size_t(n ? n : 1) * sizeof(T))); }

bool PairColumns::fill(const Pair *pairs, uint32_t count)
{
    // Seven columns of count values in one block, laid end to end in the order count_columns steps
    // through them. With 100 pairs, the bz of pair 7 is at 5 x 100 + 7 = 507.
    c = work<double>(kWorkCols, uint64_t(count) * 7);
    if (!c)
        return false;
    n = count;
    for (uint32_t i = 0; i < count; ++i) {
        const Pair &p = pairs[i];
        for (int k = 0; k < 3; ++k) {
            c[k * size_t(count) + i] = p.a[k];
            c[(3 + k) * size_t(count) + i] = p.b[k];
        }
        c[6 * size_t(count) + i] = p.thr2;
    }
    return true;
}

// Fits view g; returns its failure reason or null. w keeps the pairing for the notes.
const char *fit_view(const FgPrimList *a, const FgPrimList *b, const FgCamParams *prm, FgCamView &v, ViewWork &w,
                     uint32_t &nb)
{
    w.pa = work<FgPoint>(kWorkA, uint64_t(a->count) * 3 + 1);
    w.pb = work<FgPoint>(kWorkB, uint64_t(b->count) * 3 + 1);
    if (!w.pa || !w.pb)
        return "out of memory";
    const uint32_t na = fg_gather(a, v.view, w.pa);
    nb = fg_gather(b, v.view, w.pb);
    v.points = nb;
    w.pairs = work<Pair>(kWorkPairs, nb);
    w.pair_of = work<int32_t>(kWorkPairOf, nb);
    if (!w.pairs || !w.pair_of)
        return "out of memory";
    uint32_t np = 0;
    for (uint32_t i = 0; i < nb; ++i) {
        w.pair_of[i] = -1;
        const FgPoint &pb = w.pb[i];
        // A's points are sorted by identity: binary search for the run of this identity.
        const FgPoint *lo = std::lower_bound(w.pa, w.pa + na, pb.src,
                                             [](const FgPoint &p, uint32_t s) { return p.src < s; });
        // d1 is the nearest distance and d2 the second nearest; -1 means none yet. When a nearer
        // point turns up, the old nearest becomes the second.
        double d1 = -1, d2 = -1;
        const FgPoint *near1 = nullptr;
        for (const FgPoint *p = lo; p < w.pa + na && p->src == pb.src; ++p) {
            const double dx = double(p->x) - pb.x, dy = double(p->y) - pb.y, dz = double(p->z) - pb.z;
            const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
            if (!near1 || d < d1) {
                d2 = d1;
                d1 = d;
                near1 = p;
            } else if (d2 < 0 || d < d2) {
                d2 = d;
            }
        }
        // An identity may occur at several places, so a match counts only when it is at most half
        // as far as the runner-up: 2 against 5 is accepted, 3 against 5 is dropped as ambiguous. A
        // lone candidate is accepted at any distance, and the inlier test judges it later.
        if (!near1 || (d2 >= 0 && !(d1 <= 0.5 * d2)))
            continue;
        Pair &q = w.pairs[np];
        q.a[0] = near1->x;
        q.a[1] = near1->y;
        q.a[2] = near1->z;
        q.b[0] = pb.x;
        q.b[1] = pb.y;
        q.b[2] = pb.z;
        q.hb = pb.h;
        q.thr2 = inlier_thr2(q, prm->tolerance_px);
        w.pair_of[i] = int32_t(np++);
    }
    v.pairs = np;
    if (np < prm->min_pairs)
        return "few pairs";
    if (prm->iterations <= 0)
        return "no consistent camera";
    w.in = work<uint8_t>(kWorkIn, np);
    w.idx = work<uint32_t>(kWorkIdx, np);
    PairColumns cols;
    if (!w.in || !w.idx || !cols.fill(w.pairs, np))
        return "out of memory";
    // Robust search: a fixed generator, so that the same captures always give the same fit.
    uint32_t state = np ^ 0x9E3779B9u;
    double best[7] = {};
    uint32_t best_n = 0;
    for (int32_t it = 0; it < prm->iterations; ++it) {
        uint32_t pick[3];
        for (uint32_t &k : pick) {
            state = state * 1664525u + 1013904223u;
            // The low bits of such a generator repeat with very short periods, so the lowest eight
            // are dropped before the remainder is taken.
            k = (state >> 8) % np;
        }
        // A repeated pair leaves fewer than three distinct points, which cannot fix a rotation.
        // The draw still uses up an iteration, so fewer than prm->iterations models may be tested.
        if (pick[0] == pick[1] || pick[0] == pick[2] || pick[1] == pick[2])
            continue;
        double m[7];
        if (!fit_pairs(w.pairs, pick, 3, m))
            continue;
        const uint32_t k = count_columns(m, cols);
        // Strictly greater, so the earliest of equally good models wins and the result stays
        // repeatable.
        if (k > best_n) {
            best_n = k;
            std::memcpy(best, m, sizeof best);
        }
    }
    if (best_n < 3)
        return "no consistent camera";
    for (int round = 0; round < 2; ++round) {
        // Each round marks the inliers of the current model and refits to all of them by least
        // squares, which evens out the noise of a three-pair model. When no refit is possible the
        // current model stands.
        count_inliers(best, w.pairs, np, w.in);
        uint32_t k = 0;
        for (uint32_t i = 0; i < np; ++i)
            if (w.in[i])
                w.idx[k++] = i;
        double m[7];
        if (k >= 3 && fit_pairs(w.pairs, w.idx, k, m))
            std::memcpy(best, m, sizeof best);
    }
    // Marks again because the last refit changed the model; fg_cam_fit reads w.in afterwards and
    // needs it to match the stored motion.
    v.inliers = count_inliers(best, w.pairs, np, w.in);
    for (int k = 0; k < 4; ++k)
        v.rotation[k] = best[k];
    for (int k = 0; k < 3; ++k)
        v.translation[k] = best[4 + k];
    const double median = median_depth(w.pb, nb);
    // With a share of 0.5, 100 pairs need at least 50 inliers, and the count must reach min_pairs
    // as well. The motion was stored before these checks, so a view refused here still reports
    // what was found.
    if (double(np) * double(prm->inlier_share) > double(v.inliers) || v.inliers < prm->min_pairs)
        return "few inliers";
    // The w of a unit quaternion is the cosine of half the angle: 0.99 gives about 0.28 radians.
    // The clamp keeps rounding above 1 from turning acos into NaN, which would pass the
    // comparison.
    if (2 * std::acos(std::min(std::fabs(v.rotation[0]), 1.0)) > double(prm->max_turn))
        return "camera turned too far";
    const double move = std::sqrt(v.translation[0] * v.translation[0] + v.translation[1] * v.translation[1] +
                                  v.translation[2] * v.translation[2]);
    // The limit scales with the scene: at a median depth of 400 and a max_move of 0.5, up to 200
    // units pass. Without a positive median there is no scale, and the check is skipped.
    if (median > 0 && move > median * double(prm->max_move))
        return "camera moved too far";
    return nullptr;
}

bool traced(const FgPrim &p) { return p.src[0] || p.src[1] || p.src[2]; }

// The pair of one vertex of b, found through its gathered point; -1 none.
int32_t vertex_pair(const ViewWork &w, uint32_t nb, const FgPrim &p, int k)
{
    // The coordinates must be copied exactly as fg_gather copies them, since the lookup demands
    // equality. The 0 for the projection distance is harmless because neither comparison reads it.
    const FgPoint key{p.src[k], p.pos[3 * k], p.pos[3 * k + 1], p.pos[3 * k + 2], 0};
    const FgPoint *it = std::lower_bound(w.pb, w.pb + nb, key, point_less);
    if (it == w.pb + nb || !same_place(*it, key))
        return -1;
    return w.pair_of[it - w.pb];
}

} // namespace

uint32_t fg_gather(const FgPrimList *list, uint32_t view, FgPoint *out)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < list->count; ++i) {
        const FgPrim &p = list->items[i];
        if (p.view != view)
            continue;
        for (int k = 0; k < 3; ++k)
            if (p.src[k])
                out[n++] = FgPoint{p.src[k], p.pos[3 * k], p.pos[3 * k + 1], p.pos[3 * k + 2], p.h[k]};
    }
    std::sort(out, out + n, point_less);
    uint32_t kept = 0;
    // Triangles sharing a vertex record it several times; keeping one copy stops it from counting
    // as several pairs and from being its own runner-up at distance 0 in fit_view.
    for (uint32_t i = 0; i < n; ++i)
        if (kept == 0 || !same_place(out[kept - 1], out[i]))
            out[kept++] = out[i];
    return kept;
}

int fg_fit_rigid(const FgPoint *a, const FgPoint *b, const uint32_t *indices, uint32_t n, double out[7])
{
    if (n < 3)
        return 0;
    Pair *pairs = alloc_n<Pair>(n);
    uint32_t *idx = alloc_n<uint32_t>(n);
    int ok = 0;
    if (pairs && idx) {
        for (uint32_t i = 0; i < n; ++i) {
            const FgPoint &pa = a[indices[i]], &pb = b[indices[i]];
            // The inlier limit stays 0 because fit_pairs reads only the two positions.
            pairs[i] = Pair{{pa.x, pa.y, pa.z}, {pb.x, pb.y, pb.z}, pb.h, 0};
            idx[i] = i;
        }
        ok = fit_pairs(pairs, idx, n, out);
    }
    std::free(pairs);
    std::free(idx);
    return ok;
}

// Lists the views of b, fits each one and notes its vertices before the next fit reuses the work
// arrays, then settles the vertices the fits left open and counts the results.
int fg_cam_fit(const FgPrimList *a, const FgPrimList *b, const FgCamParams *prm, FgCamFit *fit, FgVertexNote *notes)
{
    std::memset(fit, 0, sizeof *fit);
    fit->method = prm->method;
    fit->prims = b->count;
    // Done ahead of the early returns, so the notes are defined, as unchanged, on those paths too.
    for (uint32_t i = 0; i < 3 * b->count; ++i)
        notes[i] = FgVertexNote{0, 0xFF, 0, {0, 0, 0}};
    uint32_t per_view[4] = {};
    bool any = false;
    for (uint32_t i = 0; i < b->count; ++i) {
        const FgPrim &p = b->items[i];
        if (!traced(p))
            continue;
        any = true;
        uint32_t g = 0;
        while (g < fit->views && fit->view[g].view != p.view)
            ++g;
        if (g == fit->views) {
            if (fit->views == 4) {
                fit->reason = "too many views";
                return 0;
            }
            fit->view[fit->views++].view = p.view;
        }
        // Counts primitives with at least one traced vertex, under the same index as fit->view.
        per_view[g]++;
    }
    if (!any) {
        fit->reason = "no projections";
        return 0;
    }
    bool failed = false, some_ok = false;
    for (uint32_t g = 0; g < fit->views; ++g) {
        FgCamView &v = fit->view[g];
        for (uint32_t i = 0; i < b->count; ++i)
            if (b->items[i].view == v.view) {
                std::memcpy(v.rect, b->items[i].area, sizeof v.rect);
                break;
            }
        ViewWork w;
        uint32_t nb = 0;
        v.reason = fit_view(a, b, prm, v, w, nb);
        if (v.reason) {
            // Only a view with at least min_pairs traced primitives can fail the whole fit; a
            // smaller one just keeps its vertices unchanged. The first such reason is kept and
            // stays set even when partial_ok turns the result into a success.
            if (per_view[g] >= prm->min_pairs && !failed) {
                failed = true;
                fit->reason = v.reason;
            }
            continue;
        }
        v.ok = 1;
        some_ok = true;
        for (uint32_t i = 0; i < b->count; ++i) {
            const FgPrim &p = b->items[i];
            if (p.view != v.view)
                continue;
            for (int k = 0; k < 3; ++k) {
                if (!p.src[k])
                    continue;
                FgVertexNote &nt = notes[3 * i + k];
                // Camera motion is the default for a traced vertex of a fitted view; unpaired
                // vertices and outliers that moved too far keep it.
                nt.state = 1;
                nt.view = uint8_t(g);
                const int32_t pi = vertex_pair(w, nb, p, k);
                nt.paired = pi >= 0;
                if (pi < 0 || w.in[pi])
                    continue;
                const Pair &q = w.pairs[pi];
                const double dx = double(q.a[0]) - q.b[0], dy = double(q.a[1]) - q.b[1], dz = double(q.a[2]) - q.b[2];
                // An outlier close to its old position is taken as a moving object: at depth 400
                // with a tolerance of 0.25 it may have moved up to 101 units. A larger jump is
                // more likely a wrong pairing, so its earlier position is not used.
                if (std::sqrt(dx * dx + dy * dy + dz * dz) < std::fabs(double(q.b[2])) * prm->mover_tolerance + 1) {
                    nt.state = 2;
                    std::memcpy(nt.prev, q.a, sizeof nt.prev);
                }
            }
        }
    }
    fit->ok = 1;
    if (failed && !(prm->partial_ok && some_ok)) {
        fit->ok = 0;
        // Views fitted before the failure have already written notes; only their states are
        // cleared, while view, paired and prev keep their values.
        for (uint32_t i = 0; i < 3 * b->count; ++i)
            notes[i].state = 0;
        return 0;
    }
    for (uint32_t i = 0; i < b->count; ++i) {
        FgVertexNote *n = notes + 3 * i;
        // A triangle with an object vertex should move as a whole, so its unpaired vertices follow
        // their neighbours instead of the camera. Paired vertices keep their own state.
        const bool object = n[0].state == 2 || n[1].state == 2 || n[2].state == 2;
        if (object)
            for (int k = 0; k < 3; ++k)
                if (n[k].state == 1 && !n[k].paired)
                    n[k].state = 3;
        const int moving = (n[0].state != 0) + (n[1].state != 0) + (n[2].state != 0);
        // Some vertices move and the rest were never traced: the untraced ones follow as
        // neighbours, so that the triangle is not torn. They take the view index of a traced
        // vertex, the same for all of them as a primitive has one view.
        if (moving == 1 || moving == 2) {
            const uint8_t view = n[2].view != 0xFF ? n[2].view : (n[1].view != 0xFF ? n[1].view : n[0].view);
            for (int k = 0; k < 3; ++k)
                if (n[k].state == 0 && !b->items[i].src[k]) {
                    n[k].state = 3;
                    n[k].view = view;
                }
        }
    }
    // Runs after the neighbour pass so that the totals show final states; the four add up to 3 x
    // b->count, and stay 0 when the fit fails.
    for (uint32_t i = 0; i < 3 * b->count; ++i) {
        switch (notes[i].state) {
        case 1:
            fit->place_camera++;
            break;
        case 2:
            fit->place_object++;
            break;
        case 3:
            fit->place_neighbour++;
            break;
        default:
            fit->place_unchanged++;
            break;
        }
    }
    return 1;
}
