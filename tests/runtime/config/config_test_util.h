// Helpers shared by the configuration tests: scratch folders, small files and the text of the
// error a loader throws.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>


#include <toml.hpp>

#include "tests/test_temp.h"

// A fresh folder under the system temporary folder, removed with everything in it at scope exit;
// its path canonical.
class TempDir {
public:
    explicit TempDir(const std::string &tag)
        : dir_("vmcfg_" + tag + "_"), path_(std::filesystem::canonical(dir_.path()))
    {
    }
    const std::filesystem::path &path() const { return path_; }

private:
    vmtest::OwnedDir dir_;
    std::filesystem::path path_;
};

// Changes the current folder for the scope.
class CurrentDir {
public:
    explicit CurrentDir(const std::filesystem::path &dir) : old_(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~CurrentDir()
    {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }

private:
    std::filesystem::path old_;
};

inline void write_file(const std::filesystem::path &path, const std::string &text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline void touch(const std::filesystem::path &path) { write_file(path, ""); }

// The message fn throws, or "<no error>".
inline std::string config_error(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "<no error>";
}

inline toml::value parse_toml_text(const std::string &text)
{
    std::istringstream in(text);
    return toml::parse(in, "test.toml");
}
