// mod_runtime_test_support: what the mod runtime's tests share: digests by the outside sha256sum and
// python3, patches made by Debian's xdelta3, small decoder scripts, and legacy packages that derive
// a disc, written as a player's mods folder holds them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/mods/mod_test_support.h"
#include "tests/runtime/config/scratch_util.h"
#include "tests/test_temp.h"

namespace modtest {

using cfgtest::command_output;

// SHA-256 of a file by coreutils' sha256sum.
inline std::string tool_sha256(const std::filesystem::path &file)
{
    const std::string out = command_output("sha256sum '" + file.string() + "'");
    return out.size() >= 64 ? out.substr(0, 64) : std::string();
}

// SHA-256 of a text by python3's hashlib.
inline std::string text_sha256(const std::string &text)
{
    // A folder of its own for the file: the test programs of a folder run side by side.
    const vmtest::OwnedDir own("text_sha256_");
    write_file(own / "text", text);
    return tool_sha256(own / "text");
}

// python3's SHA-256 over the bytes a python expression picks from the file (bound as d).
inline std::string python_sha256(const std::filesystem::path &file, const std::string &slice)
{
    const std::string out = command_output("python3 -c \"import hashlib,sys; d=open(sys.argv[1],'rb').read(); "
                                           "print(hashlib.sha256(" + slice + ").hexdigest())\" '" + file.string() + "'");
    return out.size() >= 64 ? out.substr(0, 64) : std::string();
}

// A VCDIFF patch from source to target made by Debian's xdelta3.
inline bool make_patch(const std::filesystem::path &source, const std::filesystem::path &target,
                       const std::filesystem::path &patch)
{
    const std::string command = std::string(VM_XDELTA3) + " -e -f -s '" + source.string() + "' '" + target.string() +
                                "' '" + patch.string() + "'";
    return std::system(command.c_str()) == 0;
}

// An executable shell script.
inline std::filesystem::path put_script(const std::filesystem::path &path, const std::string &body)
{
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// Pseudo-random bytes, the same for a seed.
inline std::string noise(size_t size, uint32_t seed)
{
    std::string out(size, '\0');
    for (char &c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = char(seed >> 24);
    }
    return out;
}

// A legacy package below root/installed that derives the disc with patch_file; output size and
// digest as given.
inline void put_derived_disc_package(const std::filesystem::path &root, const std::string &id,
                                     const std::filesystem::path &patch_file, uint64_t output_size,
                                     const std::string &output_sha256, const std::string &patch_sha256 = "")
{
    const std::filesystem::path dir = root / "installed" / id / "1.0.0";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(patch_file, dir / "disc.vcdiff", std::filesystem::copy_options::overwrite_existing);
    const std::string patch_digest = patch_sha256.empty() ? tool_sha256(dir / "disc.vcdiff") : patch_sha256;
    write_file(dir / "manifest.toml", "format_version = 10\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + id +
                                          "\"\n[[target]]\ngame_id = \"*\"\n[[derived_disc]]\npatch = \"disc.vcdiff\"\n"
                                          "patch_sha256 = \"" + patch_digest + "\"\noutput_size = " +
                                          std::to_string(output_size) + "\noutput_sha256 = \"" + output_sha256 + "\"\n");
}

// state.toml switching the legacy packages on.
inline void enable_packages(const std::filesystem::path &root, const std::vector<std::string> &ids)
{
    std::string text = "format_version = 2\n";
    for (const std::string &id : ids)
        text += "[[package]]\nid = \"" + id + "\"\nenabled = true\n";
    write_file(root / "state.toml", text);
}

// The files in a folder (none when it does not exist).
inline std::vector<std::string> folder_names(const std::filesystem::path &dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    return out;
}

} // namespace modtest
