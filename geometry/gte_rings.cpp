// gte_rings: recent GTE activity for the debug server: every projection, the projections whose
// newest point reached the screen limits (latch ring), every INTPL, and per-frame counts, dumped as
// JSON. Owns the rings, which record only while armed (gte_rings_arm): unarmed, a command costs one
// test and the rings hold no storage. Main thread only.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "debug/debug_server.h"
#include "geometry/gte_internal.h"

namespace Velmorath::GTE {

namespace {

struct GteRtpRecord {
    uint32_t seq;         // low half of the sequence number
    uint32_t frame;       // debug server frame
    uint32_t ra;          // caller's return address
    uint32_t cmd;         // command word
    uint32_t render_view; // a view offset or render pose was in force
    int16_t V[3][3];      // inputs
    int16_t RT[9];
    int32_t TRX, TRY, TRZ;
    uint16_t H;
    int32_t OFX, OFY;
    uint16_t Hs;          // H after the field-of-view ratio
    uint32_t SXY[3];      // after the command
    uint16_t SZ[3];       // SZ1..SZ3
    uint32_t FLAG;
};

struct GteIntplRecord {
    uint32_t seq, frame, ra;
    int16_t ir_in[4];     // IR0..IR3 before the command
    int32_t fc[3];        // RFC, GFC, BFC
    int32_t mac[3];       // MAC1..MAC3 after
    int16_t ir_out[3];    // IR1..IR3 after
    uint32_t FLAG;        // after
};

struct GteFrameStat {
    uint32_t frame, nproj, nsat, nflat, nintpl, nintpl_tiny;
};

constexpr uint64_t kRtpCap = 0x40000;
constexpr uint64_t kLatchCap = 8192;
constexpr uint64_t kIntplCap = 0x20000;
constexpr uint32_t kFstatCap = 512;
// Room one object of each kind needs; the dumps stop when less is left.
constexpr int32_t kRtpRoom = 700;
constexpr int32_t kIntplRoom = 400;
constexpr int32_t kFstatRoom = 96;
// Smallest buffers worth starting a projection or INTPL dump with.
constexpr int32_t kMinDumpBuffer = 64;

} // namespace

static GteRtpRecord *s_gte_rtp_ring = nullptr;     // kRtpCap records; all three null while unarmed
static uint64_t s_gte_rtp_seq = 0;
static GteRtpRecord *s_gte_latch = nullptr;        // kLatchCap records
static uint64_t s_gte_latch_seq = 0;
static GteIntplRecord *s_gte_intpl_ring = nullptr; // kIntplCap records
static uint64_t s_gte_intpl_seq = 0;
static GteFrameStat s_gte_fstat[kFstatCap];        // per-frame counts, newest at the head
static uint32_t s_gte_fstat_head = 0;
static bool s_gte_fstat_valid = false;

// Asks for the ring to be backed by huge pages where the kernel allows it: the first pass over a
// ring of small pages faults once per 4 KiB, thousands of faults that fall on the commands of
// the first frames, and the writes cross a page every few dozen records.
static void prefer_huge_pages(void *ring, size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(ring) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(ring) + bytes) & ~(kHuge - 1);
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE); // advice only
#else
    (void)ring, (void)bytes;
#endif
}

template <typename T> static T *ring_alloc(uint64_t cap)
{
    T *ring = static_cast<T *>(std::calloc(cap, sizeof(T)));
    if (ring)
        prefer_huge_pages(ring, cap * sizeof(T));
    return ring;
}

static GteFrameStat &new_fstat(uint32_t frame)
{
    s_gte_fstat_head = s_gte_fstat_valid ? (s_gte_fstat_head + 1) % kFstatCap : 0;
    s_gte_fstat_valid = true;
    GteFrameStat &e = s_gte_fstat[s_gte_fstat_head];
    e = GteFrameStat{};
    e.frame = frame;
    return e;
}

static inline GteFrameStat &current_fstat()
{
    const uint32_t frame = s_frame_count;
    if (s_gte_fstat_valid && s_gte_fstat[s_gte_fstat_head].frame == frame) [[likely]]
        return s_gte_fstat[s_gte_fstat_head];
    return new_fstat(frame);
}

static int32_t sx_of(uint32_t sxy) { return int16_t(sxy); }
static int32_t sy_of(uint32_t sxy) { return int16_t(sxy >> 16); }

void gte_rings_note_projection(const uint32_t *d, const uint32_t *k, uint32_t cmd)
{
    if (!s_gte_rtp_ring)
        return;
    // Filled in place from the stored words: this runs for every projection.
    GteRtpRecord &r = s_gte_rtp_ring[s_gte_rtp_seq % kRtpCap];
    r.seq = uint32_t(s_gte_rtp_seq);
    r.frame = s_frame_count;
    r.ra = gte_caller_ra();
    r.cmd = cmd;
    r.render_view = gte_render_view_flag();
    for (int i = 0; i < 3; ++i) {
        std::memcpy(r.V[i], &d[2 * i], 2 * sizeof(int16_t));
        r.V[i][2] = int16_t(d[2 * i + 1]);
    }
    // Rotation words 0-3 hold elements 0-7 low half first, their order in memory on this host.
    std::memcpy(r.RT, k, 8 * sizeof(int16_t));
    r.RT[8] = int16_t(k[4]);
    r.TRX = int32_t(k[5]), r.TRY = int32_t(k[6]), r.TRZ = int32_t(k[7]);
    r.H = uint16_t(k[26]);
    r.OFX = int32_t(k[24]), r.OFY = int32_t(k[25]);
    r.Hs = gte_h_scaled(r.H);
    std::memcpy(r.SXY, &d[12], sizeof r.SXY);
    r.SZ[0] = uint16_t(d[17]), r.SZ[1] = uint16_t(d[18]), r.SZ[2] = uint16_t(d[19]);
    r.FLAG = k[31];
    ++s_gte_rtp_seq;

    GteFrameStat &fs = current_fstat();
    ++fs.nproj;
    const int64_t x0 = sx_of(r.SXY[0]), y0 = sy_of(r.SXY[0]);
    const int64_t x1 = sx_of(r.SXY[1]), y1 = sy_of(r.SXY[1]);
    const int64_t x2 = sx_of(r.SXY[2]), y2 = sy_of(r.SXY[2]);
    if ((y0 - y1) * (x2 - x0) == (y0 - y2) * (x1 - x0))
        ++fs.nflat;
    if (x2 < -1022 || x2 > 1022 || y2 < -1022 || y2 > 1022) {
        ++fs.nsat;
        s_gte_latch[s_gte_latch_seq % kLatchCap] = r;
        ++s_gte_latch_seq;
    }
}

void gte_rings_note_intpl(const GTEState *s, const int16_t ir_before[4])
{
    if (!s_gte_rtp_ring)
        return;
    GteIntplRecord &r = s_gte_intpl_ring[s_gte_intpl_seq % kIntplCap];
    r.seq = uint32_t(s_gte_intpl_seq);
    r.frame = s_frame_count;
    r.ra = gte_caller_ra();
    std::memcpy(r.ir_in, ir_before, sizeof r.ir_in);
    r.fc[0] = s->RFC, r.fc[1] = s->GFC, r.fc[2] = s->BFC;
    r.mac[0] = s->MAC[1], r.mac[1] = s->MAC[2], r.mac[2] = s->MAC[3];
    r.ir_out[0] = s->IR[1], r.ir_out[1] = s->IR[2], r.ir_out[2] = s->IR[3];
    r.FLAG = s->FLAG;
    ++s_gte_intpl_seq;
    GteFrameStat &fs = current_fstat();
    ++fs.nintpl;
    auto tiny = [](int32_t v) { return v >= -47 && v <= 47; };
    const bool out_tiny = tiny(s->IR[1]) && tiny(s->IR[2]) && tiny(s->IR[3]);
    const bool in_large = !tiny(ir_before[1]) || !tiny(ir_before[2]) || !tiny(ir_before[3]) || !tiny(s->RFC) ||
                          !tiny(s->GFC) || !tiny(s->BFC);
    if (out_tiny && in_large)
        ++fs.nintpl_tiny;
}

// ---- Dumps ----

namespace {

// Appends objects to a caller's buffer, always keeping it terminated.
struct JsonOut {
    char *buf;
    int32_t size;
    int32_t pos = 0;
    int32_t objects = 0;

    int32_t room() const { return size - pos; }
    const char *sep() const { return objects ? "," : ""; }
    // False (and the buffer as before) when the object did not fit.
    template <typename... A> bool add(const char *fmt, A... args)
    {
        const int n = std::snprintf(buf + pos, size_t(room()), fmt, sep(), args...);
        if (n < 0 || n >= room()) {
            buf[pos] = '\0';
            return false;
        }
        pos += n;
        ++objects;
        return true;
    }
};

// Sequence numbers of a ring's retained records, newest or oldest first.
struct RingScan {
    uint64_t total, retained;
    bool newest_first;
    uint64_t at(uint64_t k) const { return newest_first ? total - 1 - k : total - retained + k; }
};

bool add_rtp(JsonOut &out, const GteRtpRecord &r, bool latch)
{
    const int16_t(&v)[3][3] = r.V;
    const int16_t *m = r.RT;
    if (latch)
        return out.add("%s{\"frame\":%u,\"ra\":\"0x%08X\",\"cmd\":\"0x%08X\",\"RT\":[%d,%d,%d,%d,%d,%d,%d,%d,%d],"
                       "\"TR\":[%d,%d,%d],\"H\":%u,\"Hs\":%u,\"V0\":[%d,%d,%d],\"V1\":[%d,%d,%d],\"V2\":[%d,%d,%d],"
                       "\"S0\":[%d,%d],\"S1\":[%d,%d],\"S2\":[%d,%d],\"SZ\":[%u,%u,%u],\"FLAG\":\"0x%08X\"}",
                       r.frame, r.ra, r.cmd, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], r.TRX, r.TRY,
                       r.TRZ, unsigned(r.H), unsigned(r.Hs), v[0][0], v[0][1], v[0][2], v[1][0], v[1][1], v[1][2],
                       v[2][0], v[2][1], v[2][2], sx_of(r.SXY[0]), sy_of(r.SXY[0]), sx_of(r.SXY[1]),
                       sy_of(r.SXY[1]), sx_of(r.SXY[2]), sy_of(r.SXY[2]), unsigned(r.SZ[0]), unsigned(r.SZ[1]),
                       unsigned(r.SZ[2]), r.FLAG);
    return out.add("%s{\"seq\":%u,\"frame\":%u,\"ra\":\"0x%08X\",\"cmd\":\"0x%08X\",\"V0\":[%d,%d,%d],"
                   "\"V1\":[%d,%d,%d],\"V2\":[%d,%d,%d],\"RT\":[%d,%d,%d,%d,%d,%d,%d,%d,%d],\"TR\":[%d,%d,%d],"
                   "\"H\":%u,\"Hs\":%u,\"OFX\":%d,\"OFY\":%d,\"render_view\":%u,\"S0\":[%d,%d],\"S1\":[%d,%d],"
                   "\"S2\":[%d,%d],\"SZ\":[%u,%u,%u],\"FLAG\":\"0x%08X\"}",
                   r.seq, r.frame, r.ra, r.cmd, v[0][0], v[0][1], v[0][2], v[1][0], v[1][1], v[1][2], v[2][0],
                   v[2][1], v[2][2], m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], r.TRX, r.TRY, r.TRZ,
                   unsigned(r.H), unsigned(r.Hs), r.OFX, r.OFY, r.render_view, sx_of(r.SXY[0]), sy_of(r.SXY[0]),
                   sx_of(r.SXY[1]), sy_of(r.SXY[1]), sx_of(r.SXY[2]), sy_of(r.SXY[2]), unsigned(r.SZ[0]),
                   unsigned(r.SZ[1]), unsigned(r.SZ[2]), r.FLAG);
}

bool add_intpl(JsonOut &out, const GteIntplRecord &r)
{
    return out.add("%s{\"seq\":%u,\"frame\":%u,\"ra\":\"0x%08X\",\"ir0\":%d,\"in\":[%d,%d,%d],\"fc\":[%d,%d,%d],"
                   "\"mac\":[%d,%d,%d],\"out\":[%d,%d,%d],\"flag\":\"0x%08X\"}",
                   r.seq, r.frame, r.ra, r.ir_in[0], r.ir_in[1], r.ir_in[2], r.ir_in[3], r.fc[0], r.fc[1], r.fc[2],
                   r.mac[0], r.mac[1], r.mac[2], r.ir_out[0], r.ir_out[1], r.ir_out[2], r.FLAG);
}

// Starts a dump: false (with an empty text when there is room for it) when nothing can be written.
bool dump_start(char *buf, int32_t size, int32_t min_size, const void *ring, uint64_t total)
{
    if (!buf || size <= 0)
        return false;
    buf[0] = '\0';
    return size >= min_size && ring && total != 0;
}


// Copies the qualifying records of a ring (newest or oldest first, the first skip passed over)
// while count allows and room is left for another object.
template <typename Record, typename Keep, typename Add>
void dump_ring(JsonOut &out, const Record *ring, uint64_t total, uint64_t cap, bool newest_first, int32_t count,
               int32_t skip, int32_t room, Keep keep, Add add)
{
    const RingScan scan{total, std::min(total, cap), newest_first};
    int32_t skipped = 0;
    for (uint64_t k = 0; k < scan.retained && out.objects < count; ++k) {
        const Record &r = ring[scan.at(k) % cap];
        if (!keep(r))
            continue;
        if (skipped < skip) {
            ++skipped;
            continue;
        }
        if (out.room() < room || !add(out, r))
            break;
    }
}
} // namespace

} // namespace Velmorath::GTE

using namespace Velmorath::GTE;

bool gte_rings_arm()
{
    if (s_gte_rtp_ring)
        return true;
    GteRtpRecord *rtp = ring_alloc<GteRtpRecord>(kRtpCap);
    GteRtpRecord *latch = ring_alloc<GteRtpRecord>(kLatchCap);
    GteIntplRecord *intpl = ring_alloc<GteIntplRecord>(kIntplCap);
    if (!rtp || !latch || !intpl) {
        std::free(rtp);
        std::free(latch);
        std::free(intpl);
        return false;
    }
    s_gte_latch = latch;
    s_gte_intpl_ring = intpl;
    s_gte_rtp_ring = rtp; // last: the writers test this one
    return true;
}

uint64_t gte_rings_bytes()
{
    if (!s_gte_rtp_ring)
        return 0;
    return (kRtpCap + kLatchCap) * sizeof(GteRtpRecord) + kIntplCap * sizeof(GteIntplRecord);
}

void gte_rings_disarm()
{
    std::free(s_gte_rtp_ring);
    std::free(s_gte_latch);
    std::free(s_gte_intpl_ring);
    s_gte_rtp_ring = s_gte_latch = nullptr;
    s_gte_intpl_ring = nullptr;
    s_gte_rtp_seq = s_gte_latch_seq = s_gte_intpl_seq = 0;
    s_gte_fstat_head = 0;
    s_gte_fstat_valid = false;
}

uint64_t gte_rtp_ring_total() { return s_gte_rtp_seq; }
uint64_t gte_latch_total() { return s_gte_latch_seq; }
uint64_t gte_intpl_ring_total() { return s_gte_intpl_seq; }

int32_t gte_rtp_ring_dump_json(char *buf, int32_t size, int32_t count, int32_t newest_first, int32_t frame,
                               int32_t skip, int32_t render_view)
{
    if (!dump_start(buf, size, kMinDumpBuffer, s_gte_rtp_ring, s_gte_rtp_seq))
        return 0;
    JsonOut out{buf, size};
    dump_ring(
        out, s_gte_rtp_ring, s_gte_rtp_seq, kRtpCap, newest_first != 0, count, skip, kRtpRoom,
        [&](const GteRtpRecord &r) {
            return (frame < 0 || r.frame == uint32_t(frame)) &&
                   (render_view < 0 || r.render_view == uint32_t(render_view));
        },
        [](JsonOut &o, const GteRtpRecord &r) { return add_rtp(o, r, false); });
    return out.objects;
}

int32_t gte_intpl_ring_dump_json(char *buf, int32_t size, int32_t count, int32_t newest_first, int32_t frame,
                                 int32_t skip)
{
    if (!dump_start(buf, size, kMinDumpBuffer, s_gte_intpl_ring, s_gte_intpl_seq))
        return 0;
    JsonOut out{buf, size};
    dump_ring(
        out, s_gte_intpl_ring, s_gte_intpl_seq, kIntplCap, newest_first != 0, count, skip, kIntplRoom,
        [&](const GteIntplRecord &r) { return frame < 0 || r.frame == uint32_t(frame); }, add_intpl);
    return out.objects;
}

int32_t gte_latch_dump_json(char *buf, int32_t size, int32_t count)
{
    if (!dump_start(buf, size, kRtpRoom, s_gte_latch, s_gte_latch_seq))
        return 0;
    JsonOut out{buf, size};
    dump_ring(
        out, s_gte_latch, s_gte_latch_seq, kLatchCap, true, count, 0, kRtpRoom, [](const GteRtpRecord &) { return true; },
        [](JsonOut &o, const GteRtpRecord &r) { return add_rtp(o, r, true); });
    return out.objects;
}

int32_t gte_fstat_dump_json(char *buf, int32_t size, int32_t count)
{
    if (!dump_start(buf, size, kFstatRoom, s_gte_fstat_valid ? s_gte_fstat : nullptr, 1))
        return 0;
    JsonOut out{buf, size};
    for (uint32_t back = 0; back < kFstatCap && out.objects < count; ++back) {
        const GteFrameStat &e = s_gte_fstat[(s_gte_fstat_head + kFstatCap - back) % kFstatCap];
        if (back != 0 && e.nproj == 0)
            continue;
        if (out.room() < kFstatRoom ||
            !out.add("%s{\"frame\":%u,\"nproj\":%u,\"nsat\":%u,\"nflat\":%u,\"nintpl\":%u,\"nintpl_tiny\":%u}",
                     e.frame, e.nproj, e.nsat, e.nflat, e.nintpl, e.nintpl_tiny))
            break;
    }
    return out.objects;
}
