// Random command streams and random snapshots: whatever the guest or a saved state sends, the
// device stays inside its buffers (the sanitizer build runs these under ASan and UBSan), keeps its
// invariants, round-trips through its snapshot, and decodes the same bytes with either kernel set.
#include <gtest/gtest.h>

#include <random>

#include "mdec_test_support.h"
#include "movie/mdec_internal.h"
#include "runtime/core/psx_abi.h"

using namespace mdectest;

namespace {

void check_invariants(const char *where)
{
    const MdecDebugState s = state();
    ASSERT_LE(s.output_pos, s.output_size) << where;
    if (s.busy) {
        ASSERT_LT(s.input_count, s.expected_halfwords) << where;
    } else {
        ASSERT_EQ(s.input_count, 0u) << where;
    }
    const uint32_t st = status();
    ASSERT_EQ((st >> 29) & 1, s.busy) << where;
    ASSERT_EQ(st >> 31, s.output_pos < s.output_size ? 0u : 1u) << where;
}

// Parameter words biased towards what decodes meet: end codes, small levels, long runs.
uint32_t parameter_word(std::mt19937 &rng)
{
    auto half = [&]() -> uint32_t {
        switch (rng() % 5) {
        case 0:
            return 0xFE00;
        case 1:
            return rng() & 0x07FF;
        case 2:
            return (rng() % 64) << 10 | (rng() & 0x3FF);
        default:
            return rng() & 0xFFFF;
        }
    };
    return half() | half() << 16;
}

uint32_t command_word(std::mt19937 &rng)
{
    const uint32_t flags = (rng() & 0xF) << 25;
    switch (rng() % 6) {
    case 0:
    case 1:
        return 0x20000000 | flags | (rng() % 4 == 0 ? rng() & 0xFFFF : rng() % 80);
    case 2:
        return 0x40000000 | flags | (rng() & 1);
    case 3:
        return 0x60000000 | flags;
    default:
        return rng();
    }
}

void random_step(std::mt19937 &rng)
{
    static uint32_t block[96];
    const uint32_t r = rng() % 100;
    if (r < 25) {
        send(command_word(rng));
    } else if (r < 60) {
        for (uint32_t n = rng() % 40; n > 0; --n)
            send(parameter_word(rng));
    } else if (r < 72) {
        const uint32_t n = rng() % 96;
        for (uint32_t i = 0; i < n; ++i)
            block[i] = i == 0 || rng() % 8 ? parameter_word(rng) : command_word(rng);
        const uint32_t took = mdec_dma_write_words(block, n);
        ASSERT_LE(took, n);
    } else if (r < 77) {
        control(rng() % 10 == 0 ? rng() : rng() & 0x7FFFFFFF);
    } else if (r < 90) {
        uint32_t out[64];
        if (rng() & 1)
            mdec_dma_read_words(out, rng() % 64);
        else
            mdec_read(kData);
    } else if (r < 95) {
        const uint32_t lane = rng() % 2 ? 0xFFFFu << (16 * (rng() % 2)) : 0xFFu << (8 * (rng() % 4));
        mdec_write_masked(rng() % 2 ? kData : kStatus, rng() & lane, lane);
    } else {
        const std::vector<uint8_t> b = snapshot();
        ASSERT_TRUE(mdec_snapshot_read(b.data(), uint32_t(b.size())));
        ASSERT_EQ(snapshot(), b);
    }
}

TEST(MdecRandom, CommandStreams)
{
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        psx_cycle_count = seed * 1000;
        mdec_init();
        for (int step = 0; step < 2000; ++step) {
            ASSERT_NO_FATAL_FAILURE(random_step(rng));
            ASSERT_NO_FATAL_FAILURE(check_invariants("after a step"));
            psx_cycle_count += rng() % 5000;
        }
    }
}

// A valid record with some bytes changed, cut or extended; or plain noise with a valid version.
std::vector<uint8_t> mutate(std::mt19937 &rng, std::vector<uint8_t> b)
{
    switch (rng() % 4) {
    case 0:
        for (uint32_t n = 1 + rng() % 4; n > 0; --n)
            b[rng() % b.size()] = uint8_t(rng());
        break;
    case 1: {
        // The counts, position, flags and expected count: where a crafted record would aim.
        const uint32_t spots[] = {4, 8, 48, 60, 61, 62, 63, 64, 65, 66, 67, 324, 328};
        const uint32_t at = spots[rng() % 13];
        if (at >= 60 && at < 68)
            b[at] = uint8_t(rng() % 3);
        else
            put32(b, at, rng() % 3 == 0 ? rng() : uint32_t(rng() % 300));
        break;
    }
    case 2:
        b.resize(rng() % (b.size() + 64), uint8_t(rng()));
        break;
    default:
        for (uint8_t &x : b)
            x = uint8_t(rng());
        put32(b, 0, 1 + rng() % 2);
        if (b.size() >= 340) {
            put32(b, 324, rng() % 64);
            put32(b, 328, rng() % 2000);
        }
        break;
    }
    return b;
}

// Decodes the waiting command's remaining parameters with both kernel sets from one restored
// state and compares the output bytes.
void compare_kernels(std::mt19937 &rng, const std::vector<uint8_t> &from)
{
    std::vector<uint32_t> words(200);
    for (uint32_t &w : words)
        w = parameter_word(rng);
    std::vector<uint8_t> out[2];
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(mdec_snapshot_read(from.data(), uint32_t(from.size())));
        mdec_kernels_select(pass == 0 ? mdec_sse2_kernels() : nullptr);
        for (uint32_t w : words)
            send(w);
        out[pass] = drain();
    }
    mdec_kernels_select(mdec_sse2_kernels());
    ASSERT_EQ(out[0], out[1]);
}

TEST(MdecRandom, Snapshots)
{
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed * 7919);
        psx_cycle_count = 1000000;
        mdec_init();
        int compared = 0;
        for (int round = 0; round < 200; ++round) {
            for (int i = rng() % 20; i > 0; --i)
                ASSERT_NO_FATAL_FAILURE(random_step(rng));
            const std::vector<uint8_t> before = snapshot();
            const std::vector<uint8_t> b = mutate(rng, before);
            const bool valid = mdec_snapshot_validate(b.data(), uint32_t(b.size()));
            ASSERT_EQ(mdec_snapshot_read(b.data(), uint32_t(b.size())), valid);
            if (!valid) {
                ASSERT_EQ(snapshot(), before) << "round " << round << ": a refused record changed the state";
                continue;
            }
            ASSERT_NO_FATAL_FAILURE(check_invariants("after a restore"));
            const std::vector<uint8_t> restored = snapshot();
            // Scale and quantisation bytes are anything a record may hold. (A few per seed: each
            // comparison runs the start-up check again when it goes back to the fast kernels.)
            if (state().busy && (state().command >> 29) == 1 && compared++ < 4) {
                ASSERT_NO_FATAL_FAILURE(compare_kernels(rng, restored));
            }
            ASSERT_TRUE(mdec_snapshot_read(restored.data(), uint32_t(restored.size())));
            for (int i = 0; i < 10; ++i) {
                ASSERT_NO_FATAL_FAILURE(random_step(rng));
                ASSERT_NO_FATAL_FAILURE(check_invariants("after a restore and a step"));
            }
        }
    }
}

} // namespace
