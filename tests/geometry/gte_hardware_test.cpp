// The GTE against results recorded on a real console: each case writes data and control registers
// 0..63 in order through the COP2 transfer entry points, runs one command word (0: none) and reads
// all 64 registers back. Every register of every case must match. The recording lives in the tree
// (fixtures/, with its licence), so these cases run in every checkout.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/gte.h"
#include "runtime/core/mips_decoder.h"

namespace {

constexpr const char *kRecording = VM_TEST_SOURCE_DIR "/fixtures/hardware-sample.txt";
// Cases in the recording; another count means the file was cut short or replaced.
constexpr size_t kRecordedCases = 115;

struct HardwareCase {
    int line;
    uint32_t command;
    uint32_t in[64];
    uint32_t out[64];
};

std::vector<HardwareCase> load_cases(std::string &err)
{
    std::vector<HardwareCase> cases;
    std::ifstream file(kRecording);
    if (!file) {
        err = std::string(kRecording) + ": cannot open";
        return cases;
    }
    std::string text;
    for (int line = 1; std::getline(file, text); ++line) {
        if (text.empty() || text[0] == '#')
            continue;
        std::istringstream words(text);
        HardwareCase c{};
        c.line = line;
        words >> std::hex >> c.command;
        for (uint32_t &v : c.in)
            words >> v;
        for (uint32_t &v : c.out)
            words >> v;
        if (!words) {
            err = std::string(kRecording) + ": line " + std::to_string(line) +
                  ": expected a command word and 128 register values";
            return {};
        }
        cases.push_back(c);
    }
    return cases;
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

int count_mismatches(const std::vector<HardwareCase> &cases)
{
    int failed_cases = 0;
    for (const HardwareCase &c : cases) {
        CPUState cpu{};
        for (uint32_t r = 0; r < 32; ++r)
            gte_write_data(&cpu, r, c.in[r]);
        for (uint32_t r = 0; r < 32; ++r)
            gte_write_ctrl(&cpu, r, c.in[32 + r]);
        if (c.command != 0)
            psx_hle_gte_execute(&cpu, c.command);
        std::string diff;
        for (uint32_t r = 0; r < 64; ++r) {
            const uint32_t got = r < 32 ? gte_read_data(&cpu, r) : gte_read_ctrl(&cpu, r - 32);
            if (got != c.out[r])
                diff += std::string(" ") + (r < 32 ? "data " : "ctrl ") + std::to_string(r % 32) + " got " + hex(got) +
                        " want " + hex(c.out[r]) + ";";
        }
        if (!diff.empty()) {
            ++failed_cases;
            ADD_FAILURE() << "line " << c.line << " command " << hex(c.command) << " ("
                          << gte_cmd_name(c.command) << "):" << diff;
        }
    }
    return failed_cases;
}

TEST(GteHardware, EveryRecordedCaseMatches)
{
    std::string err;
    const std::vector<HardwareCase> cases = load_cases(err);
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_EQ(cases.size(), kRecordedCases);
    EXPECT_EQ(count_mismatches(cases), 0) << "of " << cases.size() << " cases";
}

// A projection setting that is on but changes no result takes the transform's general path,
// which must give the console's results as well.
TEST(GteHardware, GeneralProjectionPathMatchesToo)
{
    std::string err;
    const std::vector<HardwareCase> cases = load_cases(err);
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_EQ(cases.size(), kRecordedCases);
    gte_dome_probe(1, 0x10000); // no SZ3 reaches it
    const int failed = count_mismatches(cases);
    gte_dome_probe(0, 4000);
    EXPECT_EQ(failed, 0) << "of " << cases.size() << " cases";
}

} // namespace
