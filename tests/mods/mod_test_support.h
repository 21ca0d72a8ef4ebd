// mod_test_support: scratch folders and file helpers shared by the package manager's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/runtime/config/scratch_util.h"

namespace modtest {

// A fresh, empty folder in the process's own scratch folder named after the running test (and an
// optional suffix).
inline std::filesystem::path scratch_dir(const std::string &suffix = "")
{
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    return cfgtest::scratch_folder(std::string(info->test_suite_name()) + "." + info->name() + suffix);
}

inline void write_file(const std::filesystem::path &path, const std::string &text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace modtest

namespace modtest {

// A manifest of a package with the given sections below root/<origin root>/<id>/<version>.
inline std::filesystem::path put_package(const std::filesystem::path &root, const std::string &origin,
                                         const std::string &id, const std::string &version,
                                         const std::string &sections = "", int format_version = 10,
                                         const std::string &root_keys = "")
{
    const std::filesystem::path dir = root / origin / id / version;
    write_file(dir / "manifest.toml", "format_version = " + std::to_string(format_version) + "\nid = \"" + id +
                                          "\"\nversion = \"" + version + "\"\nname = \"" + id + " package\"\n" +
                                          root_keys + "[[target]]\ngame_id = \"*\"\n" + sections);
    return dir;
}

} // namespace modtest
