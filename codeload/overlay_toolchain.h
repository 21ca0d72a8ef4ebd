// overlay_toolchain: the outside build tools in the folder "overlay_toolchain" beside the executable
// and the contract of an overlay compile run: the arguments and environment it is given, the lines
// it prints ("PSX_SHARD_PUBLISHED <path>", "PSX_SHARD_RESULT ok=.. failed=.. skipped=..") and its
// exit code. Runs go through the platform's process layer (argument vector, explicit environment,
// own process group, a time-out), never a shell. No state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

// What the toolchain folder holds. Paths are set whether or not the file exists; the flags say.
struct OverlayToolchain {
    std::filesystem::path dir;             // <exe dir>/overlay_toolchain
    std::filesystem::path python;          // python/python3 (a file or a link to an interpreter)
    std::filesystem::path compile_script;  // compile_overlays.py
    std::filesystem::path bios_script;     // bios_module_build.py
    std::filesystem::path game_recompiler; // velmorath-game
    std::filesystem::path bios_recompiler; // velmorath-bios
    std::filesystem::path include_dir;     // include
    std::filesystem::path tcc;             // tcc/tcc, else Debian's /usr/bin/tcc; empty when neither exists
    std::filesystem::path gcc;             // compiler.txt's first line when it names something that exists
    bool python_present = false;
};

// Looks the folder over (nothing is run).
OverlayToolchain overlay_toolchain_find(const std::filesystem::path &exe_dir);

// One overlay compile run.
struct OverlayCompileJob {
    std::filesystem::path captures;   // the capture file
    std::filesystem::path game_toml;  // empty: "game.toml"
    std::filesystem::path cache_dir;  // the shard cache root (--out-dir, PSX_OVERLAY_CACHE_DIR)
    std::string tier = "gcc";         // "gcc" or "tcc"
    bool cps = false;                 // the translated code was produced in CPS mode
    std::filesystem::path cwd;        // empty: the caller's working folder
    int timeout_ms = 10 * 60 * 1000;
};

std::vector<std::string> overlay_compile_argv(const OverlayToolchain &tools, const OverlayCompileJob &job);
// The child's whole environment: a fixed PATH, HOME and TMPDIR when set, and the PSX_OVERLAY_*
// variables of the contract (the cache and capture paths only when set).
std::vector<std::string> overlay_compile_env(const OverlayCompileJob &job);

struct OverlayCompileOutcome {
    std::vector<std::string> published; // paths of "PSX_SHARD_PUBLISHED" lines, in order
    bool has_result = false;
    unsigned ok = 0, failed = 0, skipped = 0;
    HostProcessResult run;
};
// 1 for a published line (its path added), 2 for the result line (which may go on with blanks and
// further name=digits tokens), 0 for any other line.
int overlay_compile_parse_line(const std::string &line, OverlayCompileOutcome &out);
// Runs the compile script and collects its lines. True when it exited with 0; false with err
// ("<script>: <reason or how it ended>") otherwise, the lines it printed still in out.
bool overlay_compile_run(const OverlayToolchain &tools, const OverlayCompileJob &job, OverlayCompileOutcome &out,
                         std::string &err);
