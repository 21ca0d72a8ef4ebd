// overlay_setup: the worker times itself as the launch stage "overlay_worker". It decides where the
// capture file lives and prepares its history, starts the loader over the shard cache beside the
// executable with its native block list, finds the toolchain folder and its compiler, chooses the
// compiler tier, takes or builds the compile command and configures the background compiler, with
// autocapture on when a command exists.
#include "codeload/overlay_setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "codeload/overlay_backend.h"
#include "codeload/overlay_capture.h"
#include "codeload/overlay_compiler.h"
#include "codeload/overlay_loader.h"
#include "codeload/overlay_toolchain.h"
#include "platform/host_paths.h"
#include "platform/launch_timing.h"
#include "runtime/core/psx_abi.h"

namespace fs = std::filesystem;

namespace {

// Settles where overlay captures are stored, then brings up the capture store, the loader and the
// background compiler in one pass of overlay_setup_job. The capture path is fixed first because
// the compile job and the compiler's cache paths are both built from it. The toolchain search and
// the tier then decide which argument list is used, and an empty list means no background
// compiling. Most failures print a message and fall back; a capture path refused twice is thrown
// to the caller.
const char *env_value(const char *name)
{
    const char *v = std::getenv(name);
    return v && v[0] ? v : nullptr;
}

std::string trim(const std::string &s)
{
    // Works on the half-open span [a, b). Blank text ends with a == b and gives an empty string.
    // Stripping '\r' lets files with CRLF line ends parse the same way.
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n'))
        ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n'))
        --b;
    return s.substr(a, b - a);
}

// path names the capture file itself, while root names a folder to which the game id and file name
// are added. When both are set, path wins.
struct CaptureLocation {
    std::string path, root;
    fs::path base; // what relative values are taken against
};

// Reads one environment file; true when it set the capture path or root.
bool read_env_file(const fs::path &file, CaptureLocation &loc)
{
    std::ifstream in(file);
    if (!in)
        return false;
    // Later lines overwrite earlier ones, so the last assignment of a key counts. An empty value
    // also marks the file as set and ends the search; if path and root are both still empty then,
    // the default beside the executable is used.
    bool set = false;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        // Splits at the first '=', so a value may itself contain '='.
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        // Strips one matching pair of quotes after trimming, so blanks inside them survive: "a b"
        // with its quotes has 5 characters and becomes the 3 from index 1. The size test keeps a
        // lone quote from matching itself.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        if (key == "PSX_OVERLAY_CAPTURES") {
            loc.path = value;
            set = true;
        } else if (key == "PSX_OVERLAY_CAPTURE_ROOT") {
            loc.root = value;
            set = true;
        }
    }
    // Relative values from a file are taken against that file's folder, whereas those from the
    // process environment keep the project root as their base.
    if (set)
        loc.base = file.parent_path();
    return set;
}

fs::path capture_file(const OverlayWorkerSettings &settings, const fs::path &exe)
{
    CaptureLocation loc;
    loc.base = settings.project_root;
    if (const char *v = env_value("PSX_OVERLAY_CAPTURES"))
        loc.path = v;
    if (const char *v = env_value("PSX_OVERLAY_CAPTURE_ROOT"))
        loc.root = v;
    // Either variable in the process environment is enough to skip the files altogether; the two
    // sources are not mixed.
    if (loc.path.empty() && loc.root.empty()) {
        // Environment files are read from the game's own folder only: one in a folder above it could
        // send the captures anywhere.
        const fs::path game_dir = !settings.config_path.empty() ? settings.config_path.parent_path()
                                  : !settings.project_root.empty() ? settings.project_root
                                                                   : exe;
        // A file that is absent or sets neither key lets the search go on to the next name.
        for (const char *name : {".velmorath.env", ".env"})
            if (read_env_file(game_dir / name, loc))
                break;
    }
    if (!loc.path.empty())
        return resolve_overlay_capture_path(loc.base, loc.path);
    // With base /p, root "caps" and game id G this gives /p/caps/G/overlay_captures.json, so games
    // sharing a root keep separate files.
    if (!loc.root.empty())
        return resolve_overlay_capture_path(loc.base, loc.root) / settings.game_id / "overlay_captures.json";
    return exe / "overlay_captures.json";
}

} // namespace

fs::path resolve_overlay_capture_path(const fs::path &base, const std::string &value)
{
    const fs::path v(value);
    return VelmorathV4::host_path_is_absolute(v) ? v : base / v;
}

void overlay_setup_job(const OverlayWorkerSettings &settings)
{
    VelmorathV4::HostLaunchTimingScope scope(VelmorathV4::overlay_worker, nullptr, nullptr);
    const char *argv0 = settings.argv.empty() ? nullptr : settings.argv[0].c_str();
    const fs::path exe = exe_dir_from_argv(argv0);
    const fs::path cache = exe / "cache";
    const fs::path fallback = exe / "overlay_captures.json";

    // The capture store.
    fs::path captures = capture_file(settings, exe);
    std::error_code ec;
    // The error_code form reports failure through ec instead of throwing, and a folder that
    // already exists is no error.
    fs::create_directories(captures.parent_path(), ec);
    if (ec) {
        std::fprintf(stderr, "velmorath: cannot create overlay capture store %s: %s\n",
                     captures.parent_path().c_str(), ec.message().c_str());
        captures = fallback;
    } else {
        // Folds "." and ".." in the text alone, without looking at the disk: a/../b becomes b.
        captures = captures.lexically_normal();
    }
    // A zero return means the store refused the path. The shorter location beside the executable
    // is tried once, and captures is updated with it so that later steps name the file really in
    // use.
    if (!overlay_capture_set_path(captures.c_str())) {
        captures = fallback;
        if (!overlay_capture_set_path(captures.c_str()))
            throw std::runtime_error("overlay capture path exceeds runtime limit");
    }
    overlay_capture_set_enabled(1);
    std::printf("velmorath: additive overlay capture store = %s (+ .d history)\n", captures.c_str());
    if (settings.capture_history) {
        std::string persist;
        if (!settings.capture_persist_dir.empty()) {
            // An absolute persist folder replaces the project root here, as operator/ does for
            // absolute right-hand sides.
            const fs::path dir = settings.project_root / settings.capture_persist_dir;
            // ec may still hold the failure from above; this call clears it when it succeeds. On
            // failure history stays on, but without a persist folder.
            fs::create_directories(dir, ec);
            if (ec)
                std::fprintf(stderr, "velmorath: cannot create overlay capture history %s: %s\n", dir.c_str(),
                             ec.message().c_str());
            else
                persist = dir.string();
        }
        overlay_capture_configure_history(1, persist.empty() ? nullptr : persist.c_str(), settings.game_id.c_str());
    } else {
        overlay_capture_configure_history(0, nullptr, settings.game_id.c_str());
    }

    // The loader.
    overlay_loader_init(cache.c_str(), settings.game_id.c_str(), settings.codegen_config_hash);
    for (uint32_t address : settings.native_block)
        overlay_loader_native_block_add(address);
    if (!settings.native_block.empty())
        std::printf("velmorath: overlay native blocklist seeded with %zu entr%s\n", settings.native_block.size(),
                    settings.native_block.size() == 1 ? "y" : "ies");
    // Stays off until a compile command has been configured further down.
    overlay_autocapture_set_enabled(0);

    // The toolchain, the tier and the command.
    const OverlayToolchain tools = overlay_toolchain_find(exe);
    // Needs both a way to run the compile (bundled Python or a configured command) and a compiler
    // (found by the availability check or in the toolchain folder). Python without a compiler
    // gives false.
    const bool gcc_ready = (tools.python_present || settings.has_autocompile_cmd) &&
                           (autocompile_toolchain_available() || !tools.gcc.empty());
    // Null tells the resolver that no backend was configured.
    const char *backend = settings.backend.empty() ? nullptr : settings.backend.c_str();
    const int32_t tier = overlay_backend_resolve(backend, gcc_ready ? 1 : 0);
    OverlayCompileJob job;
    job.captures = captures;
    job.game_toml = settings.config_path;
    job.cache_dir = cache;
    job.cps = g_psx_cps_mode != 0;
    std::vector<std::string> argv;
    if (tier == kOverlayBackendTcc) {
        job.tier = "tcc";
        if (settings.has_autocompile_cmd_tcc) {
            argv = autocompile_split_command(settings.autocompile_cmd_tcc);
        } else if (tools.python_present) {
            argv = overlay_compile_argv(tools, job);
            std::printf("velmorath: tcc tier using bundled toolchain (%s)\n", tools.dir.c_str());
        } else {
            std::printf("velmorath: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n",
                        tools.dir.c_str());
        }
    } else {
        job.tier = "gcc";
        if (settings.has_autocompile_cmd) {
            argv = autocompile_split_command(settings.autocompile_cmd);
        } else if (tools.python_present) {
            argv = overlay_compile_argv(tools, job);
            std::printf("velmorath: gcc tier using bundled toolchain (%s) with %s\n", tools.dir.c_str(),
                        tools.gcc.empty() ? "gcc from PATH" : tools.gcc.c_str());
        }
    }
    // Replaces the command of whichever tier was chosen, or supplies one where there was none. The
    // tier itself stays, so the log below still names it.
    if (const char *cmd = env_value("PSX_OVERLAY_AUTOCOMPILE_CMD")) {
        argv = autocompile_split_command(cmd);
        std::printf("velmorath: overlay autocompile command overridden by environment\n");
    }
    const char *off = env_value("PSX_OVERLAY_AUTOCOMPILE_OFF");
    // Looks at the first character alone: "0" leaves compiling on, while "1" and even "no" turn it
    // off.
    if (off && off[0] != '0') {
        std::printf("velmorath: overlay autocompile disabled by environment\n");
    } else if (!argv.empty()) {
        autocompile_set_cache_paths(cache.c_str(), captures.c_str());
        const char *cwd = env_value("PSX_OVERLAY_AUTOCOMPILE_CWD");
        autocompile_configure(argv, cwd ? std::string(cwd) : settings.project_root.string());
        overlay_autocapture_set_enabled(1);
        std::printf("velmorath: overlay autocompile enabled (%s); cache=%s; captures=%s\n", overlay_backend_name(tier),
                    cache.c_str(), captures.c_str());
    }
    // Runs on every path, including those with no command or with compiling switched off.
    code_provider_init(backend, gcc_ready ? 1 : 0);
    std::fflush(stdout);
    // Reached only when nothing threw, so a failed job does not mark its launch record as good.
    scope.record().ok = 1;
}
