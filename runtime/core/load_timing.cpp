// load_timing: slow-path load timing. The three switches are read once from the environment and
// cached, so no lookup happens after the first load. Main thread only.
#include "runtime/core/load_timing.h"

#include <cstdlib>

// -1 means the environment has not been asked yet; psx_load_delay_enabled replaces it with 0 or 1
// on first use. It lives outside LoadTimingState, so a reset has to clear it separately.
int32_t g_psx_load_delay = -1;

namespace {

struct LoadTimingState {
    int32_t mmio_wait = -1;  // PSX_MMIO_WAIT: device wait states on I/O loads; -1 = not read
    int32_t poll_proof = -1; // PSX_POLL_PROOF: extra cycles per main-RAM load; -1 = not read
};

LoadTimingState s;

// On unless the variable's value begins with "0".
int switch_on(const char *name)
{
    const char *v = std::getenv(name);
    return (v && v[0] == '0') ? 0 : 1;
}

bool mmio_wait_on()
{
    if (s.mmio_wait < 0)
        s.mmio_wait = switch_on("PSX_MMIO_WAIT");
    return s.mmio_wait != 0;
}

int32_t poll_proof_cycles()
{
    if (s.poll_proof < 0) {
        const char *v = std::getenv("PSX_POLL_PROOF");
        // atoi yields 0 for text that is not a number, and a negative number is raised to 0, so
        // the cached value cannot be taken for the -1 that means not read.
        const int n = (v && *v) ? std::atoi(v) : 0;
        s.poll_proof = n > 0 ? n : 0;
    }
    return s.poll_proof;
}

inline bool in(uint32_t a, uint32_t lo, uint32_t hi) { return a >= lo && a <= hi; }

uint32_t region_cost(uint32_t phys, uint32_t size)
{
    if (phys < 0x800000u)
        return 3;
    // Main RAM has already returned its 3, so PSX_MMIO_WAIT affects only the device window, and a
    // load outside that window does not cause the variable to be read.
    if (!in(phys, 0x1F801000, 0x1F802FFF) || !mmio_wait_on())
        return 0;
    if (in(phys, 0x1F801C00, 0x1F801FFF))
        return size == 4 ? 36 : 16;
    // This cost grows with the width: a byte takes 6 cycles, a halfword 12, a word 24.
    if (in(phys, 0x1F801800, 0x1F80180F))
        return 6 * size;
    if (in(phys, 0x1F801000, 0x1F801023) || in(phys, 0x1F801040, 0x1F80105F) ||
        in(phys, 0x1F801070, 0x1F801077) || in(phys, 0x1F801080, 0x1F8010FF) ||
        in(phys, 0x1F801100, 0x1F80113F) || in(phys, 0x1F801810, 0x1F801817) ||
        in(phys, 0x1F801820, 0x1F801827))
        return 1;
    return 0;
}

} // namespace

int psx_load_delay_enabled(void)
{
    if (g_psx_load_delay < 0)
        g_psx_load_delay = switch_on("PSX_LOAD_DELAY");
    return g_psx_load_delay;
}

int32_t psx_load_poll_proof_cycles() { return poll_proof_cycles(); }

void psx_load_timing_reset_switches()
{
    g_psx_load_delay = -1;
    s = LoadTimingState{};
}

void psx_cyc_readmem(CPUState *ctx, uint32_t phys, uint32_t size, uint32_t base, uint32_t dest)
{
    uint8_t *st = ctx->stall;
    // The entry named by the consult slot is cleared before the slot itself, because the slot is
    // the index used here.
    st[st[PSX_STALL_CONSULT]] = 0;
    st[PSX_STALL_CONSULT] = 0;
    // Scratchpad loads return before any charge, with latency 0, yet still become the pending
    // load.
    if (in(phys, 0x1F800000, 0x1F8003FF)) {
        ctx->load_latency = 0;
        st[PSX_STALL_PENDING] = uint8_t(dest);
        return;
    }
    const uint32_t extra = region_cost(phys, size);
    ctx->load_latency = int32_t(base + extra);
    // With base 2 a main-RAM load has latency 5 and is charged 5 cycles, or 7 when the retired
    // slot holds PSX_STALL_NONE; the extra 2 are left out of load_latency.
    psx_cpu_charge(base + extra + (st[PSX_STALL_RETIRED] == PSX_STALL_NONE ? 2 : 0));
    st[PSX_STALL_PENDING] = uint8_t(dest);
    if (phys < 0x800000u) {
        const int32_t extra_ram = poll_proof_cycles();
        if (extra_ram > 0)
            psx_cpu_charge(uint32_t(extra_ram));
    }
}

void psx_cyc_load_timing(CPUState *ctx, uint32_t addr, uint32_t size, uint32_t dest, uint32_t src_mask)
{
    if (!psx_load_delay_enabled())
        return;
    psx_cyc__issue(ctx, src_mask);
    uint8_t *st = ctx->stall;
    // A load into the register of the pending load makes the older one impose nothing.
    const uint8_t pending = st[PSX_STALL_PENDING];
    const uint8_t r = dest == pending ? 0 : pending;
    // load_latency still belongs to the older load here, so it must be stored before
    // psx_cyc_readmem overwrites it.
    st[r] = uint8_t(ctx->load_latency);
    st[PSX_STALL_RETIRED] = r;
    if (r != PSX_STALL_NONE)
        st[PSX_STALL_CONSULT] = r;
    st[PSX_STALL_PENDING] = PSX_STALL_NONE;
    psx_cyc_readmem(ctx, addr & 0x1FFFFFFFu, size, 2, dest);
}

uint32_t psx_cyc_load_word_slow(CPUState *ctx, uint32_t addr, uint32_t rt, uint32_t mask)
{
    psx_cyc_load_timing(ctx, addr, 4, rt, mask);
    return psx_read_word(addr);
}

uint32_t psx_cyc_load_half_slow(CPUState *ctx, uint32_t addr, uint32_t rt, uint32_t mask)
{
    psx_cyc_load_timing(ctx, addr, 2, rt, mask);
    return psx_read_half(addr);
}

uint32_t psx_cyc_load_byte(CPUState *ctx, uint32_t addr, uint32_t rt, uint32_t mask)
{
    psx_cyc_load_timing(ctx, addr, 1, rt, mask);
    return psx_read_byte(addr);
}

void psx_cyc_load_word_timing_only(CPUState *ctx, uint32_t addr, uint32_t dest, uint32_t src_mask)
{
    psx_cyc_load_timing(ctx, addr, 4, dest, src_mask);
}

// Runs only the memory part, without the issue and retire steps; PSX_STALL_NONE becomes pending
// because the word is bound for no CPU register.
uint32_t psx_cyc_lwc2_read(CPUState *ctx, uint32_t addr)
{
    psx_cyc_readmem(ctx, addr & 0x1FFFFFFFu, 4, 1, PSX_STALL_NONE);
    return psx_read_word(addr);
}
