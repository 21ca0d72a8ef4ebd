// The remembered-choice files beside the executable (disc.cfg, bios.cfg: one path on the first
// line): any bytes read without a crash, and a path read back is written and read again unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "app/runtime_paths.h"
#include "fuzz/fuzz_support.h"
#include "platform/host_paths.h"

namespace {

// A name this process made (mkstemps: a new file or none), so parallel fuzz jobs beside one
// executable do not share the file. Plain characters: the exit handler that removes the file runs
// after static strings are destroyed.
char g_name[64];
char g_path[4096];

void remove_cfg() { ::unlink(g_path); }

std::filesystem::path same_name(const std::filesystem::path &p)
{
    const std::filesystem::path n = p.lexically_normal();
    return n.has_filename() ? n : n.parent_path();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static const char suffix[] = "-disc.cfg";
    const std::string path = (exe_dir_from_argv(nullptr) / (std::string("fuzz-XXXXXX") + suffix)).string();
    fuzz::require(path.size() < sizeof g_path, "the executable's folder has a short path");
    std::memcpy(g_path, path.c_str(), path.size() + 1);
    const int fd = ::mkstemps(g_path, int(sizeof suffix - 1));
    fuzz::require(fd >= 0, "the choice file is made beside the executable");
    ::close(fd);
    std::atexit(remove_cfg);
    const std::string name = std::filesystem::path(g_path).filename().string();
    fuzz::require(name.size() < sizeof g_name, "the choice file has a short name");
    std::memcpy(g_name, name.c_str(), name.size() + 1);
    return 0;
}

static int one_input(const uint8_t *data, size_t size)
{
    const std::filesystem::path file = g_path;
    {
        const std::filesystem::path scratch = fuzz::write_scratch("choice.cfg", data, size);
        std::error_code ec;
        std::filesystem::copy_file(scratch, file, std::filesystem::copy_options::overwrite_existing, ec);
        fuzz::require(!ec, "the choice file is placed");
    }
    const std::filesystem::path first = read_cached_path(nullptr, g_name);
    if (first.empty())
        return 0;
    fuzz::accepted();
    fuzz::require(first.is_absolute(), "a remembered path is anchored on the executable's folder");
    if (first.string().find('\n') != std::string::npos)
        return 0; // a name holding a line break cannot be kept in a one-line file
    fuzz::require(write_cached_path(nullptr, g_name, first), "the choice is written");
    // The file keeps the path relative to the executable's folder, so "." steps, doubled and
    // trailing separators are dropped: the same name, compared in lexically normal form.
    fuzz::require(same_name(read_cached_path(nullptr, g_name)) == same_name(first), "write, read, write is stable");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
