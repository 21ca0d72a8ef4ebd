// The off state of the precision shadow changes nothing: the sample game booted on the whole machine
// gives the same digest of every GTE command's 64 result registers and of VRAM whether PGXP was never
// on or was switched on (allocating its stores) and off again; with PGXP on, the GTE's results are
// still the console's (only what the GPU draws may differ), and the cube's corners reach the GPU with
// their precise positions from the packets in RAM the sample's linked-list DMA sends. The digests are
// printed so that a build without the shadow can be compared by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "gpu/gpu.h"
#include "runtime/core/machine.h"
#include "tests/guest/guest_machine.h"

namespace {

constexpr uint32_t kFrames = 240;

uint64_t s_gte_digest = 0;
uint64_t s_gte_commands = 0;
PsxGtePort s_port;
PgxpStats s_stats{};

// Triangles drawn with PGXP on that took a corner from the shadow, and where their commands came from.
struct PreciseTriangles {
    uint64_t with_shadow; // a corner found in the shadow (and within the tolerance)
    uint64_t from_ram;    // of those, commands read from RAM (a DMA packet)
    uint64_t from_port;   // of those, commands stored to the GP0 port by the CPU
};
PreciseTriangles s_precise{};

PreciseTriangles precise_triangles()
{
    PreciseTriangles t{};
    const PgxpTriangleDetail *ring = nullptr;
    uint32_t size = 0;
    const uint64_t written = pgxp_tri_ring(&ring, &size);
    const uint64_t kept = written < size ? written : size;
    for (uint64_t i = 0; ring && i < kept; ++i) {
        const PgxpTriangleDetail &d = ring[i];
        if (!d.v[0].hit && !d.v[1].hit && !d.v[2].hit)
            continue;
        ++t.with_shadow;
        t.from_port += d.packet == kPgxpGp0Port;
        t.from_ram += (d.packet & 0x1FFFFFFFu) < 0x00200000u;
    }
    return t;
}

uint64_t fold(uint64_t h, const uint32_t *w, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        h = (h ^ w[i]) * 0x100000001b3ull;
    return h;
}

void digest_execute(CPUState *c, uint32_t command)
{
    gte_execute(c, command);
    s_gte_digest = fold(s_gte_digest, c->gte_data, 32);
    s_gte_digest = fold(s_gte_digest, c->gte_ctrl, 32);
    ++s_gte_commands;
}

struct Digests {
    uint64_t gte, vram, commands;
};

Digests boot_sample(bool pgxp_on, bool on_then_off)
{
    std::string err;
    EXPECT_TRUE(guest_machine_power_on(err, VM_SAMPLE_CUE)) << err;
    s_port = *gte_machine_port();
    s_port.execute = digest_execute;
    psx_machine_set_gte(&s_port);
    s_gte_digest = 0xcbf29ce484222325ull;
    s_gte_commands = 0;
    if (pgxp_on || on_then_off) {
        pgxp_set_cpu_mode(1);
        gte_geometry_correction_set(1);
        gpu_texture_correction_set(1);
        EXPECT_EQ(pgxp_active(), 1);
    }
    if (on_then_off) {
        gte_geometry_correction_set(0);
        gpu_texture_correction_set(0);
        pgxp_set_cpu_mode(0);
        EXPECT_EQ(pgxp_active(), 0);
        EXPECT_EQ(g_pgxp_interp_hooks, 0);
    }
    PgxpStats before{};
    pgxp_get_stats(&before);
    if (pgxp_on) {
        EXPECT_TRUE(pgxp_rings_arm());
    }
    EXPECT_EQ(guest_machine_run(kFrames), GuestRunEnd::frame_limit);
    pgxp_get_stats(&s_stats);
    s_precise = precise_triangles();
    pgxp_rings_disarm();
    s_stats.dataflow_hit -= before.dataflow_hit;
    s_stats.tri_precise -= before.tri_precise;
    s_stats.tri_native -= before.tri_native;
    const uint32_t *vram = reinterpret_cast<const uint32_t *>(gpu_get_vram());
    const Digests d{s_gte_digest, fold(0xcbf29ce484222325ull, vram, 1024 * 512 / 2), s_gte_commands};
    gte_geometry_correction_set(0);
    gpu_texture_correction_set(0);
    pgxp_set_cpu_mode(0);
    return d;
}

TEST(PgxpMachine, OffStateLeavesEveryGteResultAndVramWordAlone)
{
    const Digests never = boot_sample(false, false);
    std::printf("pgxp off: %llu GTE commands, GTE digest %016llx, VRAM digest %016llx\n",
                (unsigned long long)never.commands, (unsigned long long)never.gte, (unsigned long long)never.vram);
    ASSERT_GT(never.commands, 1000u) << "the sample projects its cube";
    const Digests after = boot_sample(false, true);
    EXPECT_EQ(after.commands, never.commands);
    EXPECT_EQ(after.gte, never.gte);
    EXPECT_EQ(after.vram, never.vram);
    const Digests on = boot_sample(true, false);
    std::printf("pgxp on:  %llu GTE commands, GTE digest %016llx, VRAM digest %016llx\n",
                (unsigned long long)on.commands, (unsigned long long)on.gte, (unsigned long long)on.vram);
    EXPECT_EQ(on.commands, never.commands);
    EXPECT_EQ(on.gte, never.gte) << "the shadow never changes what the GTE computes";
    // The sample copies the GTE's corner words into its packets in RAM and sends them by linked-list
    // DMA: the records its loads and stores carried are found at the packets' addresses.
    std::printf("pgxp on:  %llu vertices drawn from the shadow, triangles %llu precise, %llu native\n",
                (unsigned long long)s_stats.dataflow_hit, (unsigned long long)s_stats.tri_precise,
                (unsigned long long)s_stats.tri_native);
    std::printf("pgxp on:  %llu triangles with shadow corners, %llu from RAM packets, %llu from the port\n",
                (unsigned long long)s_precise.with_shadow, (unsigned long long)s_precise.from_ram,
                (unsigned long long)s_precise.from_port);
    EXPECT_GT(s_stats.dataflow_hit, 1000u) << "the packet words carry their records";
    // Each frame shows two or three faces of the cube, two triangles each.
    EXPECT_GT(s_precise.with_shadow, 2u * kFrames);
    EXPECT_EQ(s_precise.from_ram, s_precise.with_shadow);
    EXPECT_EQ(s_precise.from_port, 0u);
}

} // namespace
