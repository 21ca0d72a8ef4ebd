// Test support for the texture tests: fixture files made at build time by real tools
// (make_texture_fixtures.py), scratch folders and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/test_temp.h"

namespace texturetest {

inline std::filesystem::path fixture(const std::string &name)
{
    return std::filesystem::path(VM_TEXTURE_FIXTURES) / name;
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path &p, const std::vector<uint8_t> &bytes)
{
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

inline void write_text(const std::filesystem::path &p, const std::string &text)
{
    write_bytes(p, std::vector<uint8_t>(text.begin(), text.end()));
}

// A fresh, empty folder called name in this process's own scratch folder under the build tree (made
// by mkdtemp, removed when the process exits: a crash leaves it for the finding).
inline std::filesystem::path scratch(const std::string &name)
{
    const std::filesystem::path d =
        vmtest::process_temp_dir("velmorath-textures-", std::filesystem::path(VM_TEST_BINARY_DIR) / "scratch") / name;
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
}

// Runs a command line and gives its exit status and standard output.
inline int run(const std::string &cmd, std::string *out = nullptr)
{
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    const int status = ::pclose(p);
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 1024 x 512 VRAM words filled from a simple generator so every rectangle differs.
inline std::vector<uint16_t> patterned_vram(uint32_t seed)
{
    std::vector<uint16_t> v(1024 * 512);
    uint32_t x = seed;
    for (uint16_t &w : v) {
        x = x * 1103515245u + 12345u;
        w = uint16_t(x >> 15);
    }
    return v;
}

} // namespace texturetest
