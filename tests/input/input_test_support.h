// Test support for the input folder: a scratch folder per test case and whole-file reads.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace inputtest {

// An empty folder named after the running test case.
inline std::filesystem::path scratch_dir()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::path dir = std::filesystem::path(VM_TEST_BINARY_DIR) / "scratch" /
                                (std::string(info->test_suite_name()) + "." + info->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string read_file(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path &p, const std::string &text)
{
    std::ofstream out(p, std::ios::binary);
    out << text;
}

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
