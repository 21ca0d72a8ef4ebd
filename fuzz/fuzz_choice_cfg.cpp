// The remembered-choice files beside the executable (disc.cfg, bios.cfg: one path on the first
// line): any bytes read without a crash, and a path read back is written and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "app/runtime_paths.h"
#include "fuzz/fuzz_support.h"
#include "platform/host_paths.h"

namespace {

// A name of this process, so parallel fuzz jobs beside one executable do not share the file.
const std::string &cfg_name()
{
    static const std::string name = "fuzz-" + std::to_string(::getpid()) + "-disc.cfg";
    return name;
}

void remove_cfg()
{
    std::error_code ec;
    std::filesystem::remove(exe_dir_from_argv(nullptr) / cfg_name(), ec);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::atexit(remove_cfg);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::filesystem::path file = exe_dir_from_argv(nullptr) / cfg_name();
    {
        const std::filesystem::path scratch = fuzz::write_scratch("choice.cfg", data, size);
        std::error_code ec;
        std::filesystem::copy_file(scratch, file, std::filesystem::copy_options::overwrite_existing, ec);
        fuzz::require(!ec, "the choice file is placed");
    }
    const std::filesystem::path first = read_cached_path(nullptr, cfg_name().c_str());
    if (first.empty())
        return 0;
    fuzz::require(first.is_absolute(), "a remembered path is anchored on the executable's folder");
    if (first.string().find('\n') != std::string::npos)
        return 0; // a name holding a line break cannot be kept in a one-line file
    fuzz::require(write_cached_path(nullptr, cfg_name().c_str(), first), "the choice is written");
    fuzz::require(read_cached_path(nullptr, cfg_name().c_str()) == first, "write, read, write is stable");
    return 0;
}
