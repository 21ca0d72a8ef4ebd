// motion: motion sets (tracked guest transforms paired across frames and blended back into guest
// memory) and projection histories (RTPS/RTPT captured per frame and replayed with a blended matrix
// inside render passes). Guest memory is read and written through the host paths of the bus.
// Main thread only.
#include "geometry/motion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "geometry/gte.h"
#include "runtime/core/cycle_freeze.h"
#include "runtime/core/memory.h"

namespace {

// Turns guest transforms and GTE projections of two successive frames into values in between. A
// motion set goes through begin, track and prepare, then apply or blend_at: begin swaps two
// snapshot buffers, prepare sorts them and fills the pair list, and the blends read that list. A
// projection history goes through capture_begin and capture_end, then replay_begin and replay_end
// inside a render pass; psx_projection_command is the hook that records in the first phase and
// replaces the matrix in the second. One history at a time owns that hook. Both halves share
// blend_rotation for their matrices.
constexpr double kPi = 3.14159265358979323846;

// ---- Rotations ----

struct Quat {
    double w, x, y, z;
};

// Tests a matrix in the 4096 scale with 4 % of slack: a row may be 3932.16 to 4259.84 long, and
// 671088.64 is 4 % of 4096 squared, the scale of a product of two rows.
bool orthonormal(const double m[9])
{
    for (int i = 0; i < 3; ++i) {
        const double *r = &m[3 * i];
        const double len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        if (std::fabs(len - 4096.0) > 163.84)
            return false;
        for (int j = i + 1; j < 3; ++j) {
            const double *s = &m[3 * j];
            if (std::fabs(r[0] * s[0] + r[1] * s[1] + r[2] * s[2]) > 671088.64)
                return false;
        }
    }
    return true;
}

double det(const double m[9])
{
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// A proper rotation's unit quaternion (the matrix scaled by 4096; a negative determinant has its
// third row negated first, flipped says so).
Quat to_quat(const double in[9], bool &flipped)
{
    double m[9];
    for (int i = 0; i < 9; ++i)
        m[i] = in[i] / 4096.0;
    flipped = det(m) < 0;
    if (flipped)
        for (int i = 6; i < 9; ++i)
            m[i] = -m[i];
    Quat q;
    const double tr = m[0] + m[4] + m[8];
    // The branches start from a quaternion component that is large enough, so s stays well away
    // from zero as a divisor. For the identity the trace is 3, s = sqrt(4) * 2 = 4 and w = 0.25 *
    // 4 = 1.
    if (tr > 0) {
        const double s = std::sqrt(tr + 1.0) * 2;
        q = {0.25 * s, (m[7] - m[5]) / s, (m[2] - m[6]) / s, (m[3] - m[1]) / s};
    } else if (m[0] > m[4] && m[0] > m[8]) {
        const double s = std::sqrt(1.0 + m[0] - m[4] - m[8]) * 2;
        q = {(m[7] - m[5]) / s, 0.25 * s, (m[1] + m[3]) / s, (m[2] + m[6]) / s};
    } else if (m[4] > m[8]) {
        const double s = std::sqrt(1.0 + m[4] - m[0] - m[8]) * 2;
        q = {(m[2] - m[6]) / s, (m[1] + m[3]) / s, 0.25 * s, (m[5] + m[7]) / s};
    } else {
        const double s = std::sqrt(1.0 + m[8] - m[0] - m[4]) * 2;
        q = {(m[3] - m[1]) / s, (m[2] + m[6]) / s, (m[5] + m[7]) / s, 0.25 * s};
    }
    const double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    return {q.w / n, q.x / n, q.y / n, q.z / n};
}

void from_quat(const Quat &q, double m[9])
{
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                         2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                         2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
    for (int i = 0; i < 9; ++i)
        m[i] = r[i] * 4096.0;
}

double dot(const Quat &a, const Quat &b) { return a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z; }

// The angle between two rotations; 2 pi when exactly one is a reflection; NaN when either is not
// orthonormal.
double rotation_angle(const double a[9], const double b[9])
{
    if (!orthonormal(a) || !orthonormal(b))
        return NAN;
    bool fa, fb;
    const Quat qa = to_quat(a, fa), qb = to_quat(b, fb);
    if (fa != fb)
        return 2 * kPi;
    // q and -q are the same rotation, so the absolute dot product is taken and the angle lies in
    // 0..pi. The min guards acos against a product that rounding pushed slightly above 1.
    return 2 * std::acos(std::min(1.0, std::fabs(dot(qa, qb))));
}

// Without a positive max_angle the limit is pi, which no angle between two matrices of the same
// handedness exceeds. Matrices that are not orthonormal are judged by element instead: none may
// change by more than 4096, or 1.0.
bool rotation_test(const double a[9], const double b[9], double max_angle)
{
    const double limit = max_angle > 0 ? max_angle : kPi;
    const double angle = rotation_angle(a, b);
    if (std::isnan(angle)) {
        for (int i = 0; i < 9; ++i)
            if (std::fabs(a[i] - b[i]) > 4096)
                return false;
        return true;
    }
    return angle <= limit;
}

// Nine elements a to b at t; false (and out = b) when the blend is refused.
bool blend_rotation(const double a[9], const double b[9], double t, double max_angle, double out[9])
{
    // Whether the blend is refused depends on a, b and max_angle, not on t.
    // psx_projection_capture_end relies on this when it tries a blend at 0.5 for a replay at
    // another t.
    const double limit = max_angle > 0 ? max_angle : kPi;
    if (orthonormal(a) && orthonormal(b)) {
        bool fa, fb;
        const Quat qa = to_quat(a, fa);
        Quat qb = to_quat(b, fb);
        if (fa == fb) {
            const double d = dot(qa, qb);
            // theta is half the rotation angle, hence the doubling in the test. For a quarter turn
            // it is pi/4, and at t = 0.5 both weights below are sin(pi/8) / sin(pi/4), about
            // 0.541.
            const double theta = std::acos(std::min(1.0, std::fabs(d)));
            if (2 * theta > limit) {
                std::copy(b, b + 9, out);
                return false;
            }
            // With a negative dot product the quaternions lie on opposite sides, and blending them
            // unchanged would turn the long way round.
            if (d < 0)
                qb = {-qb.w, -qb.x, -qb.y, -qb.z};
            double wa = 1 - t, wb = t;
            if (theta > 1e-6) {
                wa = std::sin((1 - t) * theta) / std::sin(theta);
                wb = std::sin(t * theta) / std::sin(theta);
            }
            Quat q{wa * qa.w + wb * qb.w, wa * qa.x + wb * qb.x, wa * qa.y + wb * qb.y, wa * qa.z + wb * qb.z};
            const double n = std::sqrt(dot(q, q));
            q = {q.w / n, q.x / n, q.y / n, q.z / n};
            from_quat(q, out);
            for (int i = 0; i < 9; ++i)
                out[i] = std::nearbyint(std::clamp(out[i], -32768.0, 32767.0));
            if (fa)
                for (int i = 6; i < 9; ++i)
                    out[i] = -out[i];
            return true;
        }
        std::copy(b, b + 9, out);
        return false;
    }
    // Scaled or sheared matrices are not turned into quaternions but blended linearly by element,
    // unless an element changes by more than 1.0.
    for (int i = 0; i < 9; ++i)
        if (std::fabs(a[i] - b[i]) > 4096) {
            std::copy(b, b + 9, out);
            return false;
        }
    for (int i = 0; i < 9; ++i)
        out[i] = double(std::llround((b[i] - a[i]) * t + a[i]));
    return true;
}

int32_t lerp(int64_t a, int64_t b, double t) { return int32_t(std::llround(double(b - a) * t + double(a))); }

// The shortest difference of two angles (4096 = one turn), in -2047..2048.
int32_t angle_diff(int32_t from, int32_t to)
{
    // Masking drops whole turns: from 4000 to 100 gives -3900 & 0xFFF = 196, a step forward across
    // zero, and from 100 to 4000 gives 3900, which becomes -196.
    int32_t d = (to - from) & 0xFFF;
    return d > 2048 ? d - 4096 : d;
}

// ---- Motion sets ----

struct MotionEntry {
    // key must be equal in both frames for a pair, so it can tell apart objects that reuse an
    // address. seq breaks ties in the sort.
    uint32_t address, key, seq;
    uint8_t kind;
    int32_t v[12]; // kinds 1, 2, 7: elements 0-8 then translations; 3-5: three; 6: one
};

// One frame's snapshots. sorted means that the entries are in address and kind order without
// duplicates, which the merge in psx_motion_prepare and the binary search in psx_motion_blend_at
// need.
struct Buffer {
    MotionEntry *entries = nullptr;
    uint32_t count = 0;
    int32_t frame_id = 0, active = 0, sorted = 0;
};

} // namespace

struct MotionSet {
    uint32_t capacity = 0;
    Buffer buf[2];
    int32_t current = 0;
    int32_t has_previous = 0;
    // Indices into the previous and the current buffer, in that order. Sorting moves entries, so
    // prepare sorts both buffers before it fills this list.
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    int32_t frame_delta = 0;
};

namespace {

// Elements the kind does not use become zero, so an exported kind 7 matrix has a zero translation.
// Kind 2 reads its rotation too, for blend_at to hand out, though write_value does not store it.
void read_entry(MotionEntry &e)
{
    const uint32_t a = e.address;
    std::memset(e.v, 0, sizeof e.v);
    switch (e.kind) {
    case 1:
    case 2:
    case 7:
        for (int i = 0; i < 9; ++i)
            e.v[i] = int16_t(psx_guest_read_half(a + 2 * i));
        if (e.kind != 7)
            for (int i = 0; i < 3; ++i)
                e.v[9 + i] = int32_t(psx_guest_read_word(a + 20 + 4 * i));
        break;
    case 3:
        for (int i = 0; i < 3; ++i)
            e.v[i] = int32_t(psx_guest_read_word(a + 4 * i));
        break;
    case 4:
    case 5:
        for (int i = 0; i < 3; ++i)
            e.v[i] = int16_t(psx_guest_read_half(a + 2 * i));
        break;
    case 6: e.v[0] = int32_t(psx_guest_read_word(a)); break;
    default: break;
    }
}

void sort_buffer(Buffer &b)
{
    if (b.sorted)
        return;
    std::stable_sort(b.entries, b.entries + b.count, [](const MotionEntry &x, const MotionEntry &y) {
        if (x.address != y.address)
            return x.address < y.address;
        if (x.kind != y.kind)
            return x.kind < y.kind;
        return x.seq < y.seq;
    });
    // Of entries with the same place and kind only the last tracked stays.
    uint32_t n = 0;
    for (uint32_t i = 0; i < b.count; ++i) {
        if (n > 0 && b.entries[n - 1].address == b.entries[i].address && b.entries[n - 1].kind == b.entries[i].kind)
            b.entries[n - 1] = b.entries[i];
        else
            b.entries[n++] = b.entries[i];
    }
    b.count = n;
    b.sorted = 1;
}

double distance3(const int32_t *a, const int32_t *b)
{
    double s = 0;
    for (int i = 0; i < 3; ++i) {
        const double d = double(a[i]) - double(b[i]);
        s += d * d;
    }
    return std::sqrt(s);
}

bool plausible(const MotionEntry &p, const MotionEntry &c, double limit, double max_angle)
{
    double pm[9], cm[9];
    for (int i = 0; i < 9; ++i)
        pm[i] = p.v[i], cm[i] = c.v[i];
    switch (c.kind) {
    case 1: return distance3(p.v + 9, c.v + 9) <= limit && rotation_test(pm, cm, max_angle);
    case 2: return distance3(p.v + 9, c.v + 9) <= limit;
    case 3:
    case 4: return distance3(p.v, c.v) <= limit;
    case 5: {
        // Converts radians to 4096ths of a turn: pi/2 gives 1024. angle_diff stays within 2048 in
        // size, so the default rejects nothing.
        const double s = max_angle > 0 ? max_angle * 4096 / (2 * kPi) : 2048;
        for (int i = 0; i < 3; ++i)
            if (std::abs(angle_diff(p.v[i], c.v[i])) > s)
                return false;
        return true;
    }
    case 6: return std::fabs(double(c.v[0]) - double(p.v[0])) <= limit;
    case 7: return rotation_test(pm, cm, max_angle);
    default: return false;
    }
}

// Starts from the current value, so what a kind does not blend, such as the rotation of kind 2,
// stays as tracked.
void blend_entry(const MotionEntry &p, const MotionEntry &c, double t, int32_t out[12])
{
    std::memcpy(out, c.v, sizeof c.v);
    switch (c.kind) {
    case 1:
    case 7: {
        double pm[9], cm[9], om[9];
        for (int i = 0; i < 9; ++i)
            pm[i] = p.v[i], cm[i] = c.v[i];
        // The pair has already passed the plausibility test, so a limit of 2 pi keeps the angle
        // from refusing here. After a refusal for another reason om holds the current rotation.
        blend_rotation(pm, cm, t, 2 * kPi, om);
        for (int i = 0; i < 9; ++i)
            out[i] = int32_t(om[i]);
        if (c.kind == 1)
            for (int i = 9; i < 12; ++i)
                out[i] = lerp(p.v[i], c.v[i], t);
        break;
    }
    case 2:
        for (int i = 9; i < 12; ++i)
            out[i] = lerp(p.v[i], c.v[i], t);
        break;
    case 5:
        // The sum may leave 0..4095: from 4000 to 100 at t = 0.5 gives 4000 + 98 = 4098, which
        // write_value masks to 2.
        for (int i = 0; i < 3; ++i)
            out[i] = int32_t(std::lround(p.v[i] + t * angle_diff(p.v[i], c.v[i])));
        break;
    case 3:
    case 4:
        for (int i = 0; i < 3; ++i)
            out[i] = lerp(p.v[i], c.v[i], t);
        break;
    case 6: out[0] = int32_t(std::llround(double(uint32_t(c.v[0])) * t + double(uint32_t(p.v[0])) * (1 - t))); break;
    default: break;
    }
}

void write_value(uint32_t kind, uint32_t a, const int32_t v[12])
{
    switch (kind) {
    case 1:
    case 7:
        for (int i = 0; i < 9; ++i)
            psx_host_write_half(a + 2 * i, uint16_t(v[i]));
        if (kind == 7)
            break;
        [[fallthrough]];
    case 2:
        for (int i = 0; i < 3; ++i)
            psx_host_write_word(a + 20 + 4 * i, uint32_t(v[9 + i]));
        break;
    case 3:
        for (int i = 0; i < 3; ++i)
            psx_host_write_word(a + 4 * i, uint32_t(v[i]));
        break;
    case 4:
        for (int i = 0; i < 3; ++i)
            psx_host_write_half(a + 2 * i, uint16_t(v[i]));
        break;
    case 5:
        for (int i = 0; i < 3; ++i)
            psx_host_write_half(a + 2 * i, uint16_t(v[i] & 0xFFF));
        break;
    case 6: psx_host_write_word(a, uint32_t(v[0])); break;
    default: break;
    }
}

void export_value(uint32_t kind, const int32_t v[12], void *out)
{
    if (kind == 1 || kind == 2 || kind == 7) {
        PSXMotionMatrix m{};
        for (int i = 0; i < 9; ++i)
            m.m[i] = int16_t(v[i]);
        for (int i = 0; i < 3; ++i)
            m.t[i] = v[9 + i];
        std::memcpy(out, &m, sizeof m);
    } else if (kind == 6) {
        const uint32_t w = uint32_t(v[0]);
        std::memcpy(out, &w, sizeof w);
    } else {
        std::memcpy(out, v, 3 * sizeof(int32_t));
    }
}

} // namespace

// A 32-bit FNV-1a hash of the twelve bytes, low byte first, so it does not depend on the host's
// byte order. The order of the arguments matters.
uint32_t psx_motion_identity(uint32_t a, uint32_t b, uint32_t c)
{
    uint32_t h = 0x811C9DC5u;
    for (uint32_t w : {a, b, c})
        for (int i = 0; i < 4; ++i) {
            h ^= (w >> (8 * i)) & 0xFFu;
            h *= 0x01000193u;
        }
    return h;
}

MotionSet *psx_motion_set_create(uint32_t capacity)
{
    if (capacity == 0)
        return nullptr;
    MotionSet *s = new (std::nothrow) MotionSet;
    if (!s)
        return nullptr;
    s->capacity = capacity;
    s->buf[0].entries = static_cast<MotionEntry *>(std::calloc(capacity, sizeof(MotionEntry)));
    s->buf[1].entries = static_cast<MotionEntry *>(std::calloc(capacity, sizeof(MotionEntry)));
    try {
        s->pairs.reserve(capacity);
    } catch (...) {
        psx_motion_set_destroy(s);
        return nullptr;
    }
    if (!s->buf[0].entries || !s->buf[1].entries) {
        psx_motion_set_destroy(s);
        return nullptr;
    }
    return s;
}

void psx_motion_set_destroy(MotionSet *set)
{
    if (!set)
        return;
    std::free(set->buf[0].entries);
    std::free(set->buf[1].entries);
    delete set;
}

void psx_motion_invalidate(MotionSet *set)
{
    if (!set)
        return;
    for (Buffer &b : set->buf)
        b.count = 0, b.active = 0;
    set->has_previous = 0;
    set->pairs.clear();
    set->frame_delta = 0;
}

// Makes the last tracked frame the previous one and reuses the older buffer. The active flag has
// to be read before current flips; after an invalidation it is 0 and the new frame stays unpaired.
void psx_motion_begin(MotionSet *set, int32_t frame_id)
{
    if (!set)
        return;
    set->has_previous = set->buf[set->current].active;
    set->current ^= 1;
    Buffer &b = set->buf[set->current];
    b.count = 0;
    b.frame_id = frame_id;
    b.active = 1;
    b.sorted = 0;
    set->pairs.clear();
    set->frame_delta = 0;
}

// Copies the guest value at the moment of the call, so the game must have written it by then.
// Returns 0 for a kind outside 1..7, before a begin or when the buffer is full.
int32_t psx_motion_track(MotionSet *set, uint32_t kind, uint32_t address, uint32_t key)
{
    if (!set || kind < 1 || kind > 7)
        return 0;
    Buffer &b = set->buf[set->current];
    if (!b.active || b.count >= set->capacity)
        return 0;
    MotionEntry &e = b.entries[b.count];
    e.address = address;
    e.key = key;
    e.seq = b.count;
    e.kind = uint8_t(kind);
    read_entry(e);
    ++b.count;
    b.sorted = 0;
    return 1;
}

void psx_motion_read_matrix(uint32_t address, PSXMotionMatrix *out)
{
    for (int i = 0; i < 9; ++i)
        out->m[i] = int16_t(psx_guest_read_half(address + 2 * i));
    for (int i = 0; i < 3; ++i)
        out->t[i] = int32_t(psx_guest_read_word(address + 20 + 4 * i));
}

void psx_motion_write_matrix(uint32_t address, const PSXMotionMatrix *m, int32_t with_rotation)
{
    if (with_rotation)
        for (int i = 0; i < 9; ++i)
            psx_host_write_half(address + 2 * i, uint16_t(m->m[i]));
    for (int i = 0; i < 3; ++i)
        psx_host_write_word(address + 20 + 4 * i, uint32_t(m->t[i]));
}

// Belongs after the last track and before apply. It may run again, since it rebuilds the list from
// scratch. An entry counts as paired, unmatched or rejected, and the three counts add up to
// st.entries.
uint32_t psx_motion_prepare(MotionSet *set, const double params[2], MotionPrepareStats *out)
{
    MotionPrepareStats st{};
    if (!set || !set->buf[set->current].active) {
        if (out)
            *out = st;
        return 0;
    }
    Buffer &cur = set->buf[set->current];
    Buffer &prev = set->buf[set->current ^ 1];
    sort_buffer(cur);
    set->pairs.clear();
    set->frame_delta = 0;
    st.entries = cur.count;
    // In unsigned arithmetic a frame id that went backwards gives a huge delta, which the range
    // test refuses: 101 after 100 gives 1, 99 after 100 gives 0xFFFFFFFF. Equal ids give 0.
    const uint32_t delta = uint32_t(cur.frame_id) - uint32_t(prev.frame_id);
    if (!set->has_previous || !prev.active || delta < 1 || delta > 8) {
        st.unmatched = cur.count;
    } else {
        set->frame_delta = int32_t(delta);
        sort_buffer(prev);
        const double w = params ? params[0] : 0, v = params ? params[1] : 0;
        const double limit = w > 0 ? delta * w : INFINITY;
        // Both buffers have the same order, so j moves forward only and one pass finds the
        // partners. The key is not part of the order.
        uint32_t j = 0;
        for (uint32_t i = 0; i < cur.count; ++i) {
            const MotionEntry &c = cur.entries[i];
            while (j < prev.count && (prev.entries[j].address < c.address ||
                                      (prev.entries[j].address == c.address && prev.entries[j].kind < c.kind)))
                ++j;
            if (j >= prev.count || prev.entries[j].address != c.address || prev.entries[j].kind != c.kind ||
                prev.entries[j].key != c.key) {
                ++st.unmatched;
                continue;
            }
            if (plausible(prev.entries[j], c, limit, v))
                set->pairs.emplace_back(j, i);
            else
                ++st.rejected;
        }
    }
    st.pairs = uint32_t(set->pairs.size());
    st.frame_delta = uint32_t(set->frame_delta);
    if (out)
        *out = st;
    return st.pairs;
}

// Blends from the snapshots, not from guest memory, so it can run several times with different t
// after one prepare. Without pairs it writes nothing.
void psx_motion_apply(MotionSet *set, double t)
{
    if (!set)
        return;
    const Buffer &cur = set->buf[set->current];
    const Buffer &prev = set->buf[set->current ^ 1];
    for (const auto &[pi, ci] : set->pairs) {
        int32_t v[12];
        const MotionEntry &c = cur.entries[ci];
        blend_entry(prev.entries[pi], c, t, v);
        write_value(c.kind, c.address, v);
    }
}

int32_t psx_motion_blend_at(MotionSet *set, uint32_t kind, uint32_t address, double t, void *out)
{
    if (!set || !out || !set->buf[set->current].active)
        return -1;
    const Buffer &cur = set->buf[set->current];
    // Entries may be out of order here, so the search runs backwards to meet the latest one first
    // and hands out its own value.
    if (!cur.sorted) {
        for (uint32_t i = cur.count; i-- > 0;)
            if (cur.entries[i].address == address && cur.entries[i].kind == kind) {
                export_value(kind, cur.entries[i].v, out);
                return 0;
            }
        return -1;
    }
    const MotionEntry *b = cur.entries, *e = cur.entries + cur.count;
    const MotionEntry *it = std::lower_bound(b, e, std::make_pair(address, kind), [](const MotionEntry &x, auto key) {
        return x.address != key.first ? x.address < key.first : x.kind < key.second;
    });
    if (it == e || it->address != address || it->kind != kind)
        return -1;
    const uint32_t ci = uint32_t(it - b);
    for (const auto &[pi, c] : set->pairs)
        if (c == ci) {
            int32_t v[12];
            blend_entry(set->buf[set->current ^ 1].entries[pi], *it, t, v);
            export_value(kind, v, out);
            return 1;
        }
    export_value(kind, it->v, out);
    return 0;
}

// Both inputs are read in full before out is written, so out may be a or b. After a refusal the
// translation is b's too, which avoids a pose mixed from two frames.
int32_t psx_motion_blend_matrix(const PSXMotionMatrix *a, const PSXMotionMatrix *b, double t, double max_angle,
                                PSXMotionMatrix *out)
{
    double am[9], bm[9], om[9];
    for (int i = 0; i < 9; ++i)
        am[i] = a->m[i], bm[i] = b->m[i];
    PSXMotionMatrix r = *b;
    if (!blend_rotation(am, bm, t, max_angle, om)) {
        *out = r;
        return 0;
    }
    for (int i = 0; i < 9; ++i)
        r.m[i] = int16_t(om[i]);
    for (int i = 0; i < 3; ++i)
        r.t[i] = lerp(a->t[i], b->t[i], t);
    *out = r;
    return 1;
}

// ---- Projection capture and replay ----

namespace {

// One RTPS or RTPT: its call site, command, vertices and pose. The unused vertex words of an RTPS
// are zero, so whole arrays compare. previous has meaning once capture_end has matched the record.
struct ProjectionRecord {
    uint64_t key;
    uint32_t vertex[6]; // VXY0, VZ0, VXY1, VZ1, VXY2, VZ2 (VZ as 16-bit values)
    uint32_t site;
    uint32_t command;
    PSXMotionMatrix current;
    PSXMotionMatrix previous;
    uint8_t blendable;
};

} // namespace

// cur is the latest capture and prev the one before. index and used describe prev while
// capture_end matches, then cur during the replay.
struct ProjectionHistory {
    ProjectionHistory *next = nullptr;
    uint32_t capacity = 0;
    std::vector<ProjectionRecord> cur, prev;
    std::unordered_map<uint64_t, std::vector<uint32_t>> index;
    std::vector<uint8_t> used;
    ProjectionStats stats{};
    uint8_t capturing = 0, replaying = 0, previous_valid = 0;
    double t = 1.0;
};

namespace {

ProjectionHistory *s_histories = nullptr;
ProjectionHistory *s_active = nullptr;

void deactivate()
{
    s_active = nullptr;
    g_psx_projection_command = nullptr;
}

void activate(ProjectionHistory *h)
{
    s_active = h;
    g_psx_projection_command = psx_projection_command;
}

uint64_t fnv_step(uint64_t h, uint32_t w) { return (h ^ w) * 0x100000001b3ull; }

// Control words 0 to 3 hold eight elements, low half first, the order memcpy gives on a
// little-endian host. The ninth is the low half of word 4, and words 5 to 7 are the translation.
PSXMotionMatrix matrix_of(const uint32_t *k)
{
    PSXMotionMatrix m{};
    std::memcpy(m.m, k, 8 * sizeof(int16_t));
    m.m[8] = int16_t(k[4]);
    for (int i = 0; i < 3; ++i)
        m.t[i] = int32_t(k[5 + i]);
    return m;
}

bool same_pose(const PSXMotionMatrix &a, const PSXMotionMatrix &b)
{
    return std::memcmp(a.m, b.m, sizeof a.m) == 0 && std::memcmp(a.t, b.t, sizeof a.t) == 0;
}

// The key is a hash that two different projections may share, so a hit in the index is confirmed
// here.
bool same_inputs(const ProjectionRecord &a, const ProjectionRecord &b)
{
    return a.site == b.site && a.command == b.command && std::memcmp(a.vertex, b.vertex, sizeof a.vertex) == 0;
}

void build_index(ProjectionHistory *h, const std::vector<ProjectionRecord> &records)
{
    h->index.clear();
    h->index.max_load_factor(1.0f);
    for (uint32_t i = 0; i < records.size(); ++i)
        h->index[records[i].key].push_back(i);
}

} // namespace

ProjectionHistory *psx_projection_create(uint32_t capacity)
{
    if (capacity == 0 || capacity > 0x40000)
        return nullptr;
    ProjectionHistory *h = new (std::nothrow) ProjectionHistory;
    if (!h)
        return nullptr;
    try {
        // Both lists get their full room now; swap and clear keep it, so the hook's push_back does
        // not have to allocate.
        h->cur.reserve(capacity);
        h->prev.reserve(capacity);
    } catch (...) {
        delete h;
        return nullptr;
    }
    h->capacity = capacity;
    h->next = s_histories;
    s_histories = h;
    return h;
}

void psx_projection_destroy(ProjectionHistory *h)
{
    if (!h)
        return;
    // Invalidating first takes the hook away from h, so the GTE cannot reach it after the delete.
    psx_projection_invalidate(h);
    for (ProjectionHistory **p = &s_histories; *p; p = &(*p)->next)
        if (*p == h) {
            *p = h->next;
            break;
        }
    delete h;
}

void psx_projection_invalidate(ProjectionHistory *h)
{
    if (!h)
        return;
    if (s_active == h)
        deactivate();
    h->cur.clear();
    h->prev.clear();
    h->index.clear();
    h->used.clear();
    h->stats = ProjectionStats{};
    h->capturing = h->replaying = h->previous_valid = 0;
}

void psx_projection_reset_session()
{
    for (ProjectionHistory *h = s_histories; h; h = h->next)
        psx_projection_invalidate(h);
    deactivate();
}

// The last capture becomes prev, for capture_end to match against. Inside a render pass this is
// refused, since the frame code is being replayed there.
void psx_projection_capture_begin(ProjectionHistory *h)
{
    if (!h || g_psx_render_pass_active)
        return;
    std::swap(h->cur, h->prev);
    h->cur.clear();
    h->stats = ProjectionStats{};
    h->capturing = 1;
    h->replaying = 0;
    activate(h);
}

// frames is the distance between the two captures and must be 1 to 8. Otherwise, or when records
// were dropped or the last capture was not usable, the records stay unmatched and the replay
// leaves them alone.
void psx_projection_capture_end(ProjectionHistory *h, uint32_t frames, double max_step)
{
    if (!h)
        return;
    h->capturing = 0;
    if (s_active == h)
        deactivate();
    h->stats.captured = uint32_t(h->cur.size());
    h->index.clear();
    if (frames < 1 || frames > 8 || !h->previous_valid || h->stats.dropped != 0) {
        h->stats.unmatched = h->stats.captured;
    } else {
        build_index(h, h->prev);
        h->used.assign(h->prev.size(), 0);
        const double limit = max_step * frames;
        for (ProjectionRecord &r : h->cur) {
            const auto it = h->index.find(r.key);
            int64_t best = -1;
            double best_d = 0;
            if (it != h->index.end())
                for (uint32_t i : it->second) {
                    const ProjectionRecord &p = h->prev[i];
                    if (h->used[i] || !same_inputs(p, r))
                        continue;
                    double d = 0;
                    for (int k = 0; k < 9; ++k) {
                        // Weighs rotation against translation: an element that changes by 4096, or
                        // 1.0, counts as 256 units of movement. Among equal inputs the nearest
                        // unused pose wins, and on a tie the earlier record.
                        const double e = (double(r.current.m[k]) - p.current.m[k]) / 16.0;
                        d += e * e;
                    }
                    for (int k = 0; k < 3; ++k) {
                        const double e = double(r.current.t[k]) - p.current.t[k];
                        d += e * e;
                    }
                    if (best < 0 || d < best_d)
                        best = i, best_d = d;
                }
            if (best < 0) {
                ++h->stats.unmatched;
                continue;
            }
            h->used[size_t(best)] = 1;
            r.previous = h->prev[size_t(best)].current;
            bool jump = false;
            for (int k = 0; k < 3; ++k)
                jump |= std::fabs(double(r.current.t[k]) - r.previous.t[k]) > limit;
            if (jump) {
                r.blendable = 0;
                ++h->stats.rejected;
                continue;
            }
            PSXMotionMatrix ignored;
            // A trial blend whose result is thrown away; the refusal is what counts. The limit of
            // 1.2 radians must equal the one psx_projection_command passes, or the replay could
            // meet a refusal.
            r.blendable = psx_motion_blend_matrix(&r.previous, &r.current, 0.5, 1.2, &ignored) ? 1 : 0;
            if (r.blendable) {
                ++h->stats.blended;
                if (same_pose(r.previous, r.current))
                    ++h->stats.identical;
            } else {
                ++h->stats.rejected;
            }
        }
    }
    h->previous_valid = h->stats.dropped == 0 && !h->cur.empty();
    // From here the index points into cur, for the replay to search.
    build_index(h, h->cur);
}

// Several passes can follow one capture, since used and the replay count start afresh. A t16 of
// 0x8000 gives 0.5.
void psx_projection_replay_begin(ProjectionHistory *h, uint32_t t16)
{
    if (!h || !g_psx_render_pass_active)
        return;
    h->capturing = 0;
    h->replaying = 1;
    h->used.assign(h->cur.size(), 0);
    h->t = std::min<uint32_t>(t16, 0x10000) / 65536.0;
    h->stats.replayed = 0;
    activate(h);
}

void psx_projection_replay_end(ProjectionHistory *h)
{
    if (!h)
        return;
    h->replaying = 0;
    if (s_active == h)
        deactivate();
}

void psx_projection_stats(const ProjectionHistory *h, ProjectionStats *out)
{
    if (!out)
        return;
    *out = h ? h->stats : ProjectionStats{};
}

// Returning 0 leaves the GTE registers as they are. A capture takes down inputs and pose; a replay
// needs a captured record with the same inputs and pose before it writes the blended matrix to
// control words 0 to 7.
int psx_projection_command(CPUState *state, uint32_t command)
{
    ProjectionHistory *h = s_active;
    if (!h)
        return 0;
    // The render pass ended without replay_end; going on would give the game's own projections
    // blended matrices.
    if (h->replaying && !g_psx_render_pass_active) {
        h->replaying = 0;
        deactivate();
        return 0;
    }
    const bool rtpt = (command & 0x3Fu) == 0x30;
    const uint32_t *d = state->gte_data;
    ProjectionRecord r{};
    // Register 31 is the return address; the mask makes the cached and uncached views of the code
    // one site.
    r.site = state->gpr[31] & 0x1FFFFFFFu;
    r.command = command;
    for (int i = 0; i < (rtpt ? 3 : 1); ++i) {
        r.vertex[2 * i] = d[2 * i];
        r.vertex[2 * i + 1] = d[2 * i + 1] & 0xFFFFu;
    }
    uint64_t key = 0x14650fb0739d0383ull;
    key = fnv_step(key, r.site);
    key = fnv_step(key, r.command);
    for (int i = 0; i < (rtpt ? 6 : 2); ++i)
        key = fnv_step(key, r.vertex[i]);
    r.key = key;
    r.current = matrix_of(state->gte_ctrl);
    if (h->capturing) {
        if (g_psx_render_pass_active)
            return 0;
        if (h->cur.size() >= h->capacity)
            ++h->stats.dropped;
        else
            h->cur.push_back(r);
        return 0;
    }
    if (!h->replaying)
        return 0;
    const auto it = h->index.find(r.key);
    if (it == h->index.end())
        return 0;
    for (uint32_t i : it->second) {
        ProjectionRecord &c = h->cur[i];
        if (h->used[i] || !same_inputs(c, r) || !same_pose(c.current, r.current))
            continue;
        // Consumed even when it is not blended, so the next identical projection meets the next
        // record in capture order.
        h->used[i] = 1;
        if (!c.blendable || same_pose(c.previous, c.current))
            return 0;
        PSXMotionMatrix m;
        psx_motion_blend_matrix(&c.previous, &c.current, h->t, 1.2, &m);
        uint32_t *k = state->gte_ctrl;
        for (int e = 0; e < 4; ++e)
            k[e] = uint16_t(m.m[2 * e]) | uint32_t(uint16_t(m.m[2 * e + 1])) << 16;
        k[4] = uint32_t(int32_t(m.m[8]));
        for (int e = 0; e < 3; ++e)
            k[5 + e] = uint32_t(m.t[e]);
        ++h->stats.replayed;
        return 1;
    }
    return 0;
}
