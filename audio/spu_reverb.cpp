// spu_reverb: one tick of the reverb network, which keeps its delay lines in the work area at the top
// of sound RAM (from the work-area start register to the end). The mixer runs it at half rate; a
// tick that can have no effect (writes off, no interrupt watch, output volumes zero) only moves the
// position. Main thread only, inside the mixer.
#include "audio/spu_state.h"

namespace {

// Reverb register word indices, relative to 0x1C0.
enum : uint32_t {
    D_APF1, D_APF2, V_IIR, V_COMB1, V_COMB2, V_COMB3, V_COMB4, V_WALL, V_APF1, V_APF2,
    M_LSAME, M_RSAME, M_LCOMB1, M_RCOMB1, M_LCOMB2, M_RCOMB2, D_LSAME, D_RSAME, M_LDIFF, M_RDIFF,
    M_LCOMB3, M_RCOMB3, M_LCOMB4, M_RCOMB4, D_LDIFF, D_RDIFF, M_LAPF1, M_RAPF1, M_LAPF2, M_RAPF2,
    V_LIN, V_RIN,
};

struct Tick {
    uint32_t base;   // work-area start in bytes
    int64_t size;    // bytes from base to the end of sound RAM
    int64_t rel;     // write position relative to base, already reduced into 0..size-1
    bool enabled;    // master enable: writes (and their interrupt checks) happen
};

inline int32_t clamp16(int32_t v) { return v < -0x8000 ? -0x8000 : (v > 0x7FFF ? 0x7FFF : v); }
inline int32_t reg_s(uint32_t i) { return int16_t(g_spu.regs[R_REVERB + i]); }
inline int64_t reg_addr(uint32_t i) { return int64_t(g_spu.regs[R_REVERB + i]) * 8; }
inline int32_t mul15(int32_t a, int32_t b) { return int32_t((int64_t(a) * b) >> 15); }

// Sound RAM address of a byte offset from the write position, kept inside the work area.
inline uint32_t at(const Tick &t, int64_t off)
{
    int64_t x = (t.rel + off) % t.size;
    if (x < 0)
        x += t.size;
    return (t.base + uint32_t(x)) & 0x7FFFEu;
}

inline int32_t rd(uint32_t a)
{
    spu_irq_touch(a, a + 1);
    return int16_t(uint16_t(g_spu_ram[a] | g_spu_ram[a + 1] << 8));
}

inline void wr(const Tick &t, uint32_t a, int32_t v)
{
    if (!t.enabled)
        return;
    spu_irq_touch(a, a + 1);
    g_spu_ram[a] = uint8_t(v);
    g_spu_ram[a + 1] = uint8_t(uint32_t(v) >> 8);
}

// A reflection: reads the target one sample back, then the source, and writes the filtered mix.
inline void reflect(const Tick &t, uint32_t target, uint32_t source, int32_t in)
{
    const int32_t old = rd(at(t, reg_addr(target) - 2));
    const int32_t w = rd(at(t, reg_addr(source)));
    const int64_t mix = int64_t(in) - old + mul15(w, reg_s(V_WALL));
    wr(t, at(t, reg_addr(target)), clamp16(old + int32_t((mix * reg_s(V_IIR)) >> 15)));
}

inline int32_t comb(const Tick &t, uint32_t m1, uint32_t m2, uint32_t m3, uint32_t m4)
{
    int32_t c = mul15(reg_s(V_COMB1), rd(at(t, reg_addr(m1))));
    c += mul15(reg_s(V_COMB2), rd(at(t, reg_addr(m2))));
    c += mul15(reg_s(V_COMB3), rd(at(t, reg_addr(m3))));
    c += mul15(reg_s(V_COMB4), rd(at(t, reg_addr(m4))));
    return c;
}

} // namespace

void reverb_step(int32_t in_l, int32_t in_r, bool enabled)
{
    SpuState &g = g_spu;
    // Master enable off, no sound-RAM interrupt to raise and both output volumes zero: the tick
    // writes nothing, its reads have no effect and its output is zero, so only the position moves.
    if (!enabled && !spu_irq_enabled() && g.regs[R_RVOL_L] == 0 && g.regs[R_RVOL_R] == 0) {
        g.rev_out_l = 0;
        g.rev_out_r = 0;
        const uint32_t base = uint32_t(g.regs[R_MBASE]) * 8;
        const uint32_t next = (g.rev_cur + 2) & 0x7FFFEu;
        g.rev_cur = next > base ? next : base;
        return;
    }
    Tick t;
    t.base = uint32_t(g.regs[R_MBASE]) * 8;
    t.size = int64_t(kSpuRamBytes) - t.base;
    t.rel = (int64_t(g.rev_cur) - t.base) % t.size;
    if (t.rel < 0)
        t.rel += t.size;
    t.enabled = enabled;

    const int32_t lin = mul15(reg_s(V_LIN), in_l);
    const int32_t rin = mul15(reg_s(V_RIN), in_r);
    reflect(t, M_LSAME, D_LSAME, lin);
    reflect(t, M_RSAME, D_RSAME, rin);
    reflect(t, M_LDIFF, D_RDIFF, lin);
    reflect(t, M_RDIFF, D_LDIFF, rin);

    const int32_t lc = comb(t, M_LCOMB1, M_LCOMB2, M_LCOMB3, M_LCOMB4);
    const int32_t rc = comb(t, M_RCOMB1, M_RCOMB2, M_RCOMB3, M_RCOMB4);

    const int32_t vapf1 = reg_s(V_APF1);
    const int32_t vapf2 = reg_s(V_APF2);
    const int64_t dapf1 = reg_addr(D_APF1);
    const int64_t dapf2 = reg_addr(D_APF2);

    const int32_t a = clamp16(lc - mul15(vapf1, rd(at(t, reg_addr(M_LAPF1) - dapf1))));
    wr(t, at(t, reg_addr(M_LAPF1)), a);
    const int32_t p = rd(at(t, reg_addr(M_LAPF1) - dapf1));
    const int32_t b = clamp16(rc - mul15(vapf1, rd(at(t, reg_addr(M_RAPF1) - dapf1))));
    wr(t, at(t, reg_addr(M_RAPF1)), b);
    const int32_t q = rd(at(t, reg_addr(M_RAPF1) - dapf1));

    const int32_t c = clamp16(p + mul15(a, vapf1) - mul15(vapf2, rd(at(t, reg_addr(M_LAPF2) - dapf2))));
    wr(t, at(t, reg_addr(M_LAPF2)), c);
    const int32_t r = rd(at(t, reg_addr(M_LAPF2) - dapf2));
    const int32_t d = clamp16(q + mul15(b, vapf1) - mul15(vapf2, rd(at(t, reg_addr(M_RAPF2) - dapf2))));
    wr(t, at(t, reg_addr(M_RAPF2)), d);
    const int32_t tt = rd(at(t, reg_addr(M_RAPF2) - dapf2));

    const int32_t out_l = clamp16(r + mul15(c, vapf2));
    const int32_t out_r = clamp16(tt + mul15(d, vapf2));
    g.rev_out_l = mul15(out_l, int16_t(g.regs[R_RVOL_L]));
    g.rev_out_r = mul15(out_r, int16_t(g.regs[R_RVOL_R]));

    const uint32_t next = (g.rev_cur + 2) & 0x7FFFEu;
    g.rev_cur = next > t.base ? next : t.base;
}
