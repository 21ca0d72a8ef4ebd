// Test support for the input folder: a scratch folder per test case and whole-file reads.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "input/dev_input.h"
#include "input/input_config.h"
#include "input/sio.h"
#include "tests/runtime/config/scratch_util.h"

namespace inputtest {

// A scratch folder per test case and whole-file reads and writes, shared with the config tests.
using cfgtest::read_file;
using cfgtest::scratch_dir;
using cfgtest::write_file;

// Files in dir other than the named ones (left-over temporaries).
inline int stray_files(const std::filesystem::path &dir, std::initializer_list<const char *> keep)
{
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        bool kept = false;
        for (const char *k : keep)
            kept = kept || e.path().filename() == k;
        n += kept ? 0 : 1;
    }
    return n;
}

} // namespace inputtest
