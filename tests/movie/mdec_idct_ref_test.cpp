// The IDCT of both kernel sets against an independent Python model of the format's arithmetic
// (mdec_idct_ref.py): random blocks under random and textbook matrices, and blocks whose first-pass
// sums lie exactly on the rounding boundary, where any other first-pass rounding shows in the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "movie/mdec_internal.h"

namespace {

// One reference case: want is the output expected for block under scale, the same for each kernel
// set.
struct IdctCase {
    std::string name;
    int16_t block[64];
    int16_t scale[64];
    int16_t want[64];
};

// Fails on a missing line or when fewer than 64 integers can be read from it; values after the
// 64th are ignored.
bool read_row(std::istream &in, int16_t *out)
{
    std::string line;
    if (!std::getline(in, line))
        return false;
    std::istringstream row(line);
    for (int i = 0; i < 64; ++i) {
        int v;
        if (!(row >> v))
            return false;
        out[i] = int16_t(v);
    }
    return true;
}

// A case takes four lines: name, block, matrix, expected output. A file that can't be opened gives
// an empty list, which the caller's size check rejects.
std::vector<IdctCase> load_cases()
{
    std::vector<IdctCase> cases;
    std::ifstream in(VM_TEST_BINARY_DIR "/mdec_idct_cases.txt");
    IdctCase c;
    while (std::getline(in, c.name)) {
        if (!read_row(in, c.block) || !read_row(in, c.scale) || !read_row(in, c.want)) {
            // Not fatal: the incomplete case is dropped and the ones read before it are still
            // returned.
            ADD_FAILURE() << "case file cut short at " << c.name;
            break;
        }
        cases.push_back(c);
    }
    return cases;
}

// Also true for a block of zeros, since the DC value itself is not looked at.
bool dc_only(const int16_t *block)
{
    for (int i = 1; i < 64; ++i)
        if (block[i])
            return false;
    return true;
}

TEST(MdecIdctReference, BothKernelSetsMatchTheModelBitForBit)
{
    const std::vector<IdctCase> cases = load_cases();
    ASSERT_GE(cases.size(), 60u) << "the reference file was not generated";
    int ties = 0;
    for (const MdecKernels *k : {&kMdecPortableKernels, mdec_sse2_kernels()}) {
        if (!k)
            continue;
        for (const IdctCase &c : cases) {
            SCOPED_TRACE(std::string(k->name) + ": " + c.name);
            // Counted once per kernel set, so a tie case adds two when both sets run.
            ties += c.name.find("tie") != std::string::npos;
            int16_t got[64];
            // The kernel overwrites its input with the samples, so it works on a copy and the
            // shared case stays intact for the next set.
            std::copy(c.block, c.block + 64, got);
            k->idct(got, c.scale);
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ(got[i], c.want[i]) << "sample " << i;
            if (!dc_only(c.block))
                continue;
            // got now holds samples, so the coefficients are copied in again; the short routine
            // must give the same output as the full one.
            std::copy(c.block, c.block + 64, got);
            k->idct_dc_only(got, c.scale);
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ(got[i], c.want[i]) << "DC-only routine, sample " << i;
        }
    }
    EXPECT_GE(ties, 15) << "the boundary cases are in the file";
}

} // namespace
