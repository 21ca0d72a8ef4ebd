// The off state of the precision shadow changes nothing: the sample game booted on the whole machine
// gives the same digest of every GTE command's 64 result registers and of VRAM whether PGXP was never
// on or was switched on (allocating its stores) and off again; with PGXP on, the GTE's results are
// still the console's (only what the GPU draws may differ). The digests are printed so that a build
// without the shadow can be compared by hand.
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
    guest_machine_run(kFrames);
    pgxp_get_stats(&s_stats);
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
    // The sample writes its cube's words to the GP0 port itself: the records its stores carried
    // reach the GPU with the words.
    std::printf("pgxp on:  %llu vertices drawn from the shadow, triangles %llu precise, %llu native\n",
                (unsigned long long)s_stats.dataflow_hit, (unsigned long long)s_stats.tri_precise,
                (unsigned long long)s_stats.tri_native);
    EXPECT_GT(s_stats.dataflow_hit, 1000u) << "the port words carry their records";
}

} // namespace
