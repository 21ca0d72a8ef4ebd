// gte_internal: the GTE's unpacked working record and the steps its files share (register
// dispatch in gte.cpp, arithmetic in gte_arith.cpp, perspective transform in gte_rtp.cpp, rings in
// gte_rings.cpp). Private to geometry/. Main thread only.
#pragma once

#include <cstdint>

#include "geometry/gte.h"

namespace Velmorath::GTE {

// One command's working copy of the registers, built on the stack from CPUState and written back
// in stored form after the command.
struct GTEState {
    int16_t V[3][3];   // V0..V2: x, y, z
    uint32_t SXY[3];   // screen FIFO, x in the low half
    uint32_t SXYP;     // mirror of SXY[2]
    uint16_t SZ[4];    // depth FIFO
    uint32_t RGBC;     // colour and code (R, G, B, CODE bytes)
    uint32_t RGB[3];   // colour FIFO
    uint32_t RES1;     // prohibited register, kept as written
    int16_t RT[9];     // rotation, row-major
    int32_t TRX, TRY, TRZ;
    int16_t L[9];      // light matrix
    int32_t RBK, GBK, BBK;
    int16_t LR[9];     // light colour matrix
    int32_t RFC, GFC, BFC, OFX, OFY;
    uint16_t H;        // projection distance (unsigned for the division)
    int16_t DQA;
    int32_t DQB;
    int16_t ZSF3, ZSF4;
    int16_t IR[4];     // IR0..IR3
    int32_t MAC[4];    // MAC0..MAC3
    uint16_t OTZ;
    int32_t LZCS;
    int32_t LZCR;
    uint32_t FLAG;
};

// Matrix words 0-3 hold elements 0-7 low half first, which is their order in memory on a
// little-endian host, so one copy unpacks them (as the vertex words' x and y).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "matrix words are copied as 16-bit pairs");

// FLAG bits.
constexpr uint32_t kFlagSummaryMask = 0x7F87E000u; // bits that raise the summary bit 31
constexpr uint32_t kFlagWritable = 0x7FFFF000u;
constexpr uint32_t kFlagSzOtz = 1u << 18;
constexpr uint32_t kFlagDivide = 1u << 17;
constexpr uint32_t kFlagMac0Pos = 1u << 16;
constexpr uint32_t kFlagMac0Neg = 1u << 15;
constexpr uint32_t kFlagSx2 = 1u << 14;
constexpr uint32_t kFlagSy2 = 1u << 13;
constexpr uint32_t kFlagIr0 = 1u << 12;

// Command numbers (command word & 0x3F).
enum : uint32_t {
    kRTPS = 0x01, kNCLIP = 0x06, kOP = 0x0C, kDPCS = 0x10, kINTPL = 0x11, kMVMVA = 0x12, kNCDS = 0x13,
    kCDP = 0x14, kNCDT = 0x16, kNCCS = 0x1B, kCC = 0x1C, kNCS = 0x1E, kNCT = 0x20, kSQR = 0x28,
    kDCPL = 0x29, kDPCT = 0x2A, kAVSZ3 = 0x2D, kAVSZ4 = 0x2E, kRTPT = 0x30, kGPF = 0x3D, kGPL = 0x3E,
    kNCCT = 0x3F,
};

// Bit n set for every command number the GTE knows.
constexpr uint64_t kKnownCommands =
    (1ull << kRTPS) | (1ull << kNCLIP) | (1ull << kOP) | (1ull << kDPCS) | (1ull << kINTPL) | (1ull << kMVMVA) |
    (1ull << kNCDS) | (1ull << kCDP) | (1ull << kNCDT) | (1ull << kNCCS) | (1ull << kCC) | (1ull << kNCS) |
    (1ull << kNCT) | (1ull << kSQR) | (1ull << kDCPL) | (1ull << kDPCT) | (1ull << kAVSZ3) | (1ull << kAVSZ4) |
    (1ull << kRTPT) | (1ull << kGPF) | (1ull << kGPL) | (1ull << kNCCT);

// The colour commands: they read only vertices, RGBC, IR, MAC, the colour FIFO and the lighting
// and colour terms, and write only MAC1-3, IR1-3, the colour FIFO and FLAG.
constexpr uint64_t kColourCommands =
    (1ull << kDPCS) | (1ull << kINTPL) | (1ull << kNCDS) | (1ull << kCDP) | (1ull << kNCDT) | (1ull << kNCCS) |
    (1ull << kCC) | (1ull << kNCS) | (1ull << kNCT) | (1ull << kDCPL) | (1ull << kDPCT) | (1ull << kGPF) |
    (1ull << kGPL) | (1ull << kNCCT);

inline int cmd_shift(uint32_t cmd) { return (cmd & 0x80000u) ? 12 : 0; }
inline bool cmd_lm(uint32_t cmd) { return (cmd & 0x400u) != 0; }

// The accumulators are 44 bits wide: values past them flag, then wrap.
inline int64_t wrap44(int64_t v) { return int64_t(uint64_t(v) << 20) >> 20; }

// The flag steps below take the FLAG word itself, so that a caller may gather flags in a local
// and keep its working values out of memory.

// MACi overflow flags (i = 1..3) of an intermediate sum; returns the sum.
inline int64_t mac_check(uint32_t &flag, int i, int64_t v)
{
    // One unsigned compare finds either overflow, and the flag word is touched only then (rarely),
    // since every projection and lighting step passes here several times.
    if (uint64_t(v) + (uint64_t(1) << 43) >= (uint64_t(1) << 44)) [[unlikely]]
        flag |= v > 0 ? 1u << (31 - i) : 1u << (28 - i);
    return v;
}
inline int64_t mac_check(GTEState *s, int i, int64_t v) { return mac_check(s->FLAG, i, v); }

// MAC0 overflow flags of a 64-bit result.
inline void mac0_check(uint32_t &flag, int64_t v)
{
    if (uint64_t(v) + (uint64_t(1) << 31) >= (uint64_t(1) << 32)) [[unlikely]]
        flag |= v > 0 ? kFlagMac0Pos : kFlagMac0Neg;
}
inline void mac0_check(GTEState *s, int64_t v) { mac0_check(s->FLAG, v); }

// Row i (1..3) of T * 4096 + M * (x, y, z), flags and wrap after each partial sum as the
// console's accumulator does.
[[gnu::always_inline]] inline int64_t mac_row(uint32_t &flag, int i, int64_t t, const int16_t *m, int32_t x,
                                              int32_t y, int32_t z)
{
    const int64_t p0 = int64_t(m[0]) * x, p1 = int64_t(m[1]) * y, p2 = int64_t(m[2]) * z;
    // Every product of 16-bit terms is below 2^30, so with |T| below 2^30 no partial sum can
    // leave 44 bits and the checks and wraps would change nothing.
    if (t >= -(int64_t(1) << 30) && t < (int64_t(1) << 30)) [[likely]]
        return (t << 12) + p0 + p1 + p2;
    int64_t a = mac_check(flag, i, (t << 12) + p0);
    a = mac_check(flag, i, wrap44(a) + p1);
    return wrap44(a) + p2;
}
[[gnu::always_inline]] inline int64_t mac_row(GTEState *s, int i, int64_t t, const int16_t *m, int32_t x, int32_t y,
                                              int32_t z)
{
    return mac_row(s->FLAG, i, t, m, x, y, z);
}

// A value saturated to [0 or -0x8000, 0x7FFF], with IRi's flag (i = 1..3) when it was.
inline int32_t ir_clamp(uint32_t &flag, int i, int64_t v, bool lm)
{
    const int64_t lo = lm ? 0 : -0x8000;
    if (v < lo || v > 0x7FFF) [[unlikely]] {
        flag |= 1u << (25 - i);
        return int32_t(v < lo ? lo : 0x7FFF);
    }
    return int32_t(v);
}

// IRi (i = 1..3) from a value, saturated to [0 or -0x8000, 0x7FFF] with its flag.
inline void set_ir(GTEState *s, int i, int64_t v, bool lm) { s->IR[i] = int16_t(ir_clamp(s->FLAG, i, v, lm)); }

// The packed 15-bit colour of IR1..IR3 (IRGB/ORGB): each IR / 128 limited to 0..31.
inline uint32_t packed_colour(int32_t ir1, int32_t ir2, int32_t ir3)
{
    auto c = [](int32_t ir) -> uint32_t {
        const int32_t v = ir >> 7;
        return v < 0 ? 0u : v > 31 ? 31u : uint32_t(v);
    };
    return c(ir1) | c(ir2) << 5 | c(ir3) << 10;
}
// The number of leading bits equal to bit 31 (1..32).
int32_t leading_count(uint32_t v);

// Command handlers, called by funct from the dispatcher.
void gte_nclip(GTEState *s, uint32_t cmd);
void gte_op(GTEState *s, uint32_t cmd);
void gte_dpcs(GTEState *s, uint32_t cmd);
void gte_intpl(GTEState *s, uint32_t cmd);
void gte_mvmva(GTEState *s, uint32_t cmd);
void gte_ncds(GTEState *s, uint32_t cmd);
void gte_cdp(GTEState *s, uint32_t cmd);
void gte_ncdt(GTEState *s, uint32_t cmd);
void gte_nccs(GTEState *s, uint32_t cmd);
void gte_cc(GTEState *s, uint32_t cmd);
void gte_ncs(GTEState *s, uint32_t cmd);
void gte_nct(GTEState *s, uint32_t cmd);
void gte_sqr(GTEState *s, uint32_t cmd);
void gte_dpcl(GTEState *s, uint32_t cmd);
void gte_dpct(GTEState *s, uint32_t cmd);
void gte_avsz3(GTEState *s, uint32_t cmd);
void gte_avsz4(GTEState *s, uint32_t cmd);
void gte_gpf(GTEState *s, uint32_t cmd);
void gte_gpl(GTEState *s, uint32_t cmd);
void gte_ncct(GTEState *s, uint32_t cmd);

// One perspective-transformed vertex; last marks the command's final vertex (depth cue).
void gte_rtps_internal(GTEState *s, const int16_t v[3], bool last, uint32_t cmd);
void gte_rtps(GTEState *s, uint32_t cmd);
void gte_rtpt(GTEState *s, uint32_t cmd);
// A perspective transform straight on the stored words d (data) and k (control), FLAG included.
using StoredProjection = void (*)(uint32_t *d, uint32_t *k, uint32_t cmd);
// The one for RTPS (count 1) or RTPT (count 3) with this command's sf, when every projection
// setting is neutral and no precision hook listens; null otherwise (the GTEState path then runs
// the command).
StoredProjection gte_rtp_stored_path(uint32_t cmd, int count);
// H after the field-of-view ratio.
uint16_t gte_h_scaled(uint16_t h);
// The reciprocal table entry i (0..256) of the projection's division.
uint8_t gte_div_table_entry(uint32_t i);
// Projection quotient of H by SZ3 (0x1FFFF and the divide flag when H >= 2 * SZ3).
uint32_t gte_divide(uint32_t &flag, uint32_t h, uint32_t sz3);
// 1 when the render view offset or the render pose is in force (the rings record it).
uint32_t gte_render_view_flag();

// State shared by the files of the GTE.
bool gte_sandbox_open();
uint32_t gte_caller_ra();

// Ring writers, outside the replay sandbox (gte_rings.cpp).
// A projection's record from the stored words after the command (d data, k control).
void gte_rings_note_projection(const uint32_t *d, const uint32_t *k, uint32_t cmd);
void gte_rings_note_intpl(const GTEState *s, const int16_t ir_before[4]);

} // namespace Velmorath::GTE

namespace Velmorath::GTE {

// The precision services (gte_precision.cpp) that the transform feeds.
// Records one projected vertex (16.16 position before rounding) for geometry correction.
void gte_geometry_correction_record(uint32_t sxy, int64_t x, int64_t y);
// After NCLIP's console arithmetic while PGXP runs: the shadow's sign correction and the precise
// evaluation (gte_nclip.cpp).
void gte_nclip_precise(GTEState *s);
// Forgets the last and previous precise evaluations (a geometry generation step).
void gte_nclip_invalidate();
// Records one projected vertex's model-space source for frame generation.
void fgsrc_note(const GTEState *s, uint32_t sxy, uint32_t site, const int16_t v[3]);

// The register semantics on a working record instead of CPUState (IRGB and ORGB computed from
// IR1..IR3), without precision notifications.
void gte_mtc2(GTEState *s, uint8_t reg, uint32_t value);
uint32_t gte_mfc2(const GTEState *s, uint8_t reg);
void gte_ctc2(GTEState *s, uint8_t reg, uint32_t value);
uint32_t gte_cfc2(const GTEState *s, uint8_t reg);

} // namespace Velmorath::GTE
