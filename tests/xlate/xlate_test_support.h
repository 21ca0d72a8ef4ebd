// Test support for the text translation: a project folder of translation tables in a temporary
// folder, the module reset and loaded from it (with the loader's messages caught), guest RAM on a
// clean bus, and the translation requests parsed as JSON.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/core/memory.h"
#include "runtime/core/psx_abi.h"
#include "xlate/text_xlate.h"

class XlateProject {
public:
    XlateProject()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vmxlate_XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        std::filesystem::create_directory(root_ / "translations");
    }
    ~XlateProject()
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    XlateProject(const XlateProject &) = delete;
    XlateProject &operator=(const XlateProject &) = delete;

    void write(const std::string &name, const std::string &text) const
    {
        std::ofstream(root_ / "translations" / name, std::ios::binary) << text;
    }
    std::string table_path(const std::string &name) const { return (root_ / "translations" / name).string(); }
    std::string root() const { return root_.string(); }

    // Resets the module and loads the tables for lang; returns what the loader wrote to stderr.
    std::string load(const char *lang = "en") const
    {
        text_xlate_reset();
        testing::internal::CaptureStderr();
        text_xlate_init(root_.c_str(), lang);
        return testing::internal::GetCapturedStderr();
    }

private:
    std::filesystem::path root_;
};

inline nlohmann::json xlate_request(const char *sub, int32_t cap = 1 << 20)
{
    std::vector<char> buf(static_cast<size_t>(cap));
    const int32_t n = text_xlate_debug_json(sub, buf.data(), cap);
    return nlohmann::json::parse(std::string(buf.data(), size_t(n)), nullptr, false);
}

// Guest RAM on a clean bus, and a CPU record whose stack pointer sits near the top of RAM.
inline void xlate_guest_reset(CPUState &cpu)
{
    memory_reset();
    std::memset(&cpu, 0, sizeof cpu);
    cpu.gpr[29] = 0x801FFF00u;
}

inline void guest_put(uint32_t addr, const std::vector<uint8_t> &bytes)
{
    uint8_t *ram = memory_get_ram_ptr();
    for (size_t i = 0; i < bytes.size(); ++i)
        ram[((addr & 0x1FFFFFFFu) + i) & g_psx_ram_mask] = bytes[i];
}

inline std::vector<uint8_t> guest_get(uint32_t addr, size_t n)
{
    const uint8_t *ram = memory_get_ram_ptr();
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = ram[((addr & 0x1FFFFFFFu) + i) & g_psx_ram_mask];
    return out;
}

// A NUL-terminated guest string, written from hex text.
inline std::vector<uint8_t> hex_bytes(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}
