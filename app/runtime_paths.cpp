// runtime_paths: the choice files hold one line; readers accept CRLF files written on Windows.
#include "app/runtime_paths.h"

#include <fstream>

#include "platform/atomic_file.h"
#include "platform/host_paths.h"
#include "runtime/config/user_settings.h"

namespace fs = std::filesystem;

fs::path anchor_on_exe_dir(const char *argv0, const fs::path &path)
{
    if (path.empty())
        return {};
    return VelmorathV4::host_resolve(exe_dir_from_argv(argv0), path);
}

fs::path sidecar_cfg_path(const char *argv0, const char *file)
{
    return exe_dir_from_argv(argv0) / file;
}

fs::path read_cached_path(const char *argv0, const char *file)
{
    host_remove_stale_temporaries(sidecar_cfg_path(argv0, file)); // left by writes killed before their rename
    std::ifstream in(sidecar_cfg_path(argv0, file), std::ios::binary);
    if (!in)
        return {};
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    // A NUL byte ends every system call's view of the name, so such a line names no file.
    if (line.empty() || line.find('\0') != std::string::npos)
        return {};
    return anchor_on_exe_dir(argv0, line);
}

bool write_cached_path(const char *argv0, const char *file, const fs::path &path)
{
    // Linux paths already use '/'; a backslash is part of a file name and stays.
    const std::string text = VelmorathV4::relative_to_folder(path, exe_dir_from_argv(argv0)).string() + "\n";
    std::string err;
    return host_write_file_atomic(sidecar_cfg_path(argv0, file), text, err);
}
