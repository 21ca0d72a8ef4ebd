// The projection's quick path on the stored registers against its general path (the one every
// projection setting and hook goes through, itself checked against the console recordings): on
// random operands, from realistic scenes to raw words, and on a table of extreme control values,
// all 64 registers must agree after RTPS and RTPT with every sf and lm.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>

#include "geometry/gte.h"

namespace {

struct Registers {
    uint32_t data[32];
    uint32_t ctrl[32];
};

// Operands as games use them (small rotations, vertices near the camera) with raw words mixed in,
// so that both the unsaturated case and every clamp and flag occur.
Registers random_registers(std::mt19937 &rng)
{
    Registers r{};
    auto word = [&] { return uint32_t(rng()); };
    auto in = [&](int32_t lo, int32_t hi) { return uint32_t(std::uniform_int_distribution<int32_t>(lo, hi)(rng)); };
    auto half_pair = [&](int32_t lo, int32_t hi) { return (in(lo, hi) & 0xFFFFu) | in(lo, hi) << 16; };
    // 0-1: scene, 2: scene with raw words, 3: raw words, 4: raw words with extreme vertices and
    // rotation (products of -0x8000 and -0x8000 at most, sums at the edges of 32 bits)
    const int kind = int(rng() % 5);
    for (uint32_t &w : r.data)
        w = word();
    for (uint32_t &w : r.ctrl)
        w = word();
    if (kind == 4) {
        static constexpr uint16_t kEdges[] = {0x8000, 0x7FFF, 0xFFFF, 0, 1};
        auto edge = [&] { return uint32_t(kEdges[rng() % 5]); };
        for (int i = 0; i < 6; ++i)
            r.data[i] = edge() | edge() << 16;
        for (int i = 0; i < 5; ++i)
            r.ctrl[i] = edge() | edge() << 16;
        for (int i = 5; i < 8; ++i)
            r.ctrl[i] = in(-0x1000, 0x1000);
    }
    if (kind >= 3)
        return r;
    for (int v = 0; v < 3; ++v) {
        r.data[2 * v] = half_pair(-0x400, 0x400);
        r.data[2 * v + 1] = in(-0x400, 0x400);
    }
    for (int i = 0; i < 4; ++i)
        r.ctrl[i] = half_pair(-0x1000, 0x1000);
    r.ctrl[4] = in(-0x1000, 0x1000);
    r.ctrl[5] = in(-0x800, 0x800);
    r.ctrl[6] = in(-0x800, 0x800);
    r.ctrl[7] = in(0x800, 0x4000);
    r.ctrl[24] = in(-0x1000000, 0x1000000);
    r.ctrl[25] = in(-0x1000000, 0x1000000);
    r.ctrl[26] = in(0x80, 0x300);
    r.ctrl[27] = in(-0x100, 0x100);
    r.ctrl[28] = in(0x40000, 0xC00000);
    if (kind == 2) {
        // One operand group raw again (a translation, a vertex, H or the screen offset), or a
        // translation so near its limit that one partial sum or another leaves 44 bits.
        switch (rng() % 5) {
        case 0: r.ctrl[5 + rng() % 3] = word(); break;
        case 1: r.data[rng() % 6] = word(); break;
        case 2: r.ctrl[26] = word(); break;
        case 3: r.ctrl[24 + rng() % 2] = word(); break;
        default: r.ctrl[5 + rng() % 3] = (rng() & 1) ? 0x7FFFFFFFu - in(0, 0x40000) : 0x80000000u + in(0, 0x40000); break;
        }
    }
    return r;
}

Registers run(const Registers &in, uint32_t command)
{
    CPUState cpu{};
    for (uint32_t i = 0; i < 32; ++i)
        gte_write_data(&cpu, i, in.data[i]);
    for (uint32_t i = 0; i < 32; ++i)
        gte_write_ctrl(&cpu, i, in.ctrl[i]);
    gte_replay_side_effects_begin(); // no ring record: only the registers are compared
    psx_hle_gte_execute(&cpu, command);
    gte_replay_side_effects_end();
    Registers out{};
    for (uint32_t i = 0; i < 32; ++i) {
        out.data[i] = gte_read_data(&cpu, i);
        out.ctrl[i] = gte_read_ctrl(&cpu, i);
    }
    return out;
}

// The general path: a projection setting that is on but changes no result (no SZ3 reaches the
// probe's threshold) keeps the transform off its quick path.
Registers run_general(const Registers &in, uint32_t command)
{
    gte_dome_probe(1, 0x10000);
    const Registers out = run(in, command);
    gte_dome_probe(0, 4000);
    return out;
}

std::string differences(const Registers &quick, const Registers &general)
{
    std::string text;
    char buf[80];
    for (int i = 0; i < 64; ++i) {
        const uint32_t a = i < 32 ? quick.data[i] : quick.ctrl[i - 32];
        const uint32_t b = i < 32 ? general.data[i] : general.ctrl[i - 32];
        if (a != b) {
            std::snprintf(buf, sizeof buf, " %s %d quick 0x%08X general 0x%08X;", i < 32 ? "data" : "ctrl", i % 32, a, b);
            text += buf;
        }
    }
    return text;
}

TEST(GteQuickPath, ProjectionMatchesTheGeneralPathOnRandomOperands)
{
    const uint32_t commands[] = {0x00000001u, 0x00080001u, 0x00000401u, 0x00080401u,  // RTPS
                                 0x00000030u, 0x00080030u, 0x00000430u, 0x00080430u}; // RTPT
    std::mt19937 rng(20240611u);
    int mismatches = 0, unflagged = 0, flagged = 0;
    for (int n = 0; n < 20000; ++n) {
        const Registers in = random_registers(rng);
        const uint32_t command = commands[n % 8];
        const Registers quick = run(in, command);
        const Registers general = run_general(in, command);
        const std::string diff = differences(quick, general);
        if (!diff.empty() && ++mismatches <= 10)
            ADD_FAILURE() << "case " << n << " command 0x" << std::hex << command << ":" << diff;
        (general.ctrl[31] == 0 ? unflagged : flagged)++;
    }
    EXPECT_EQ(mismatches, 0);
    // Both the unsaturated steps and the clamps were exercised.
    EXPECT_GT(unflagged, 2000);
    EXPECT_GT(flagged, 2000);
}

// Every combination of the control values at their edges: H from 0 to 0xFFFF against depths from
// negative (SZ3 saturated to 0) through 0, 1 and H's halves to past 0xFFFF (saturated), screen
// offsets and depth-cue terms at the limits of their words. The depth is TRZ itself (identity
// rotation, vertices in the plane z = 0), so each row reaches its SZ3 whatever sf is.
TEST(GteQuickPath, ProjectionMatchesTheGeneralPathOnExtremeControlValues)
{
    const uint32_t commands[] = {0x00000001u, 0x00080001u, 0x00000401u, 0x00080401u,
                                 0x00000030u, 0x00080030u, 0x00000430u, 0x00080430u};
    const uint32_t hs[] = {0, 1, 2, 0x7FFF, 0x8000, 0xFFFF};
    const int32_t depths[] = {INT32_MIN, -1, 0, 1, 0x3FFF, 0x4000, 0x7FFF, 0x8000, 0xFFFF, 0x10000, INT32_MAX};
    const int32_t offsets[] = {0, 0x3FF0000, -0x4000000, INT32_MAX, INT32_MIN};
    const int16_t dqas[] = {0, 0x7FFF, -0x8000, -0x100};
    const int32_t dqbs[] = {0, 0x1000000, INT32_MAX, INT32_MIN};
    // Vertices near the origin and at the edges of 16 bits.
    const uint32_t vertex_sets[2][3] = {{0x00400080u, 0xFF80FF00u, 0x00000010u},
                                        {0x80007FFFu, 0x7FFF8000u, 0x80008000u}};
    const size_t rows = std::size(vertex_sets) * std::size(hs) * std::size(depths) * std::size(offsets) *
                        std::size(dqas) * std::size(dqbs) * std::size(commands);
    int mismatches = 0;
    for (size_t row = 0; row < rows; ++row) {
        // The row number read digit by digit, one digit per operand.
        size_t rest = row;
        auto pick = [&rest](size_t count) {
            const size_t digit = rest % count;
            rest /= count;
            return digit;
        };
        const uint32_t command = commands[pick(std::size(commands))];
        const uint32_t *vertices = vertex_sets[pick(std::size(vertex_sets))];
        const size_t offset = pick(std::size(offsets));
        Registers in{};
        for (int i = 0; i < 3; ++i)
            in.data[2 * i] = vertices[i];
        in.ctrl[0] = in.ctrl[2] = in.ctrl[4] = 0x1000; // identity rotation
        in.ctrl[5] = 0x20;
        in.ctrl[6] = uint32_t(-0x20);
        in.ctrl[7] = uint32_t(depths[pick(std::size(depths))]);
        in.ctrl[24] = uint32_t(offsets[offset]);
        in.ctrl[25] = uint32_t(offsets[std::size(offsets) - 1 - offset]);
        in.ctrl[26] = hs[pick(std::size(hs))];
        in.ctrl[27] = uint16_t(dqas[pick(std::size(dqas))]);
        in.ctrl[28] = uint32_t(dqbs[pick(std::size(dqbs))]);
        const std::string diff = differences(run(in, command), run_general(in, command));
        if (!diff.empty() && ++mismatches <= 10)
            ADD_FAILURE() << "command 0x" << std::hex << command << " H 0x" << in.ctrl[26] << " TRZ 0x" << in.ctrl[7]
                          << " OFX 0x" << in.ctrl[24] << " OFY 0x" << in.ctrl[25] << " DQA 0x" << in.ctrl[27]
                          << " DQB 0x" << in.ctrl[28] << ":" << diff;
    }
    EXPECT_EQ(mismatches, 0) << "of " << rows << " rows";
}

} // namespace
