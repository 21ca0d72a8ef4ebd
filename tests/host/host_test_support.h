// Test support for the host frame loop: a scratch folder per test case, and the independent PNG
// reader (tests/host/png_read.py, python3 with zlib) run on a written file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/runtime/config/scratch_util.h"

namespace hosttest {

// An empty folder named after the running test case (in the process's own scratch folder).
using cfgtest::scratch_dir;

struct DecodedPng {
    bool ok = false;
    uint32_t width = 0, height = 0;
    int stored_blocks = 0; // -1 when a block is compressed
    std::vector<uint8_t> rgb;
    std::string message;
};

// Decodes path with the python reader; ok false with the reader's message when it refuses the file.
inline DecodedPng read_png(const std::filesystem::path &path)
{
    DecodedPng out;
    const std::filesystem::path rgb_path = path.string() + ".rgb";
    const std::string cmd = std::string(VM_PYTHON3) + " " + VM_TEST_SOURCE_DIR "/png_read.py '" + path.string() +
                            "' '" + rgb_path.string() + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        out.message = "cannot start python3";
        return out;
    }
    char line[512];
    while (std::fgets(line, sizeof line, p))
        out.message += line;
    const int rc = pclose(p);
    if (rc != 0)
        return out;
    if (std::sscanf(out.message.c_str(), "%u %u %d", &out.width, &out.height, &out.stored_blocks) != 3)
        return out;
    std::ifstream in(rgb_path, std::ios::binary);
    out.rgb.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    out.ok = out.rgb.size() == size_t(out.width) * out.height * 3;
    return out;
}

} // namespace hosttest
