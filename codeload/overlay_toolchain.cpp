// overlay_toolchain: finding the toolchain folder's pieces, and one compile run through the process
// layer with its output lines read as they come.
#include "codeload/overlay_toolchain.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "codeload/overlay_loader.h"
#include "platform/host_paths.h"

namespace fs = std::filesystem;

namespace {

// A fixed search path for the compilers the script starts; the runtime's own PATH is not handed on.
constexpr const char *kChildPath = "PATH=/usr/local/bin:/usr/bin:/bin";

// Cuts line ends and blanks from the end alone; leading blanks stay and become part of the path.
std::string trim_end(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

// Hands each output line to the parser. The user pointer must be the outcome that
// overlay_compile_run put into the spec; the parser's return value is dropped, so unrelated output
// has no effect.
void on_line(void *user, const std::string &line)
{
    overlay_compile_parse_line(line, *static_cast<OverlayCompileOutcome *>(user));
}

} // namespace

OverlayToolchain overlay_toolchain_find(const fs::path &exe_dir)
{
    OverlayToolchain t;
    t.dir = exe_dir / "overlay_toolchain";
    t.python = t.dir / "python" / "python3";
    t.compile_script = t.dir / "compile_overlays.py";
    t.bios_script = t.dir / "bios_module_build.py";
    t.game_recompiler = t.dir / "velmorath-game";
    t.bios_recompiler = t.dir / "velmorath-bios";
    t.include_dir = t.dir / "include";
    t.python_present = host_path_exists(t.python);
    // A tcc inside the toolchain folder wins over the system's; with neither, t.tcc stays empty
    // and overlay_compile_argv names the folder's path instead.
    if (host_path_exists(t.dir / "tcc" / "tcc"))
        t.tcc = t.dir / "tcc" / "tcc";
    else if (host_is_regular("/usr/bin/tcc"))
        t.tcc = "/usr/bin/tcc";
    std::ifstream in(t.dir / "compiler.txt");
    std::string first;
    // A missing file, a blank first line or a path that does not exist leaves t.gcc empty, which
    // later drops the --gcc argument.
    if (in && std::getline(in, first)) {
        first = trim_end(first);
        if (!first.empty() && host_path_exists(first))
            t.gcc = first;
    }
    return t;
}

std::vector<std::string> overlay_compile_argv(const OverlayToolchain &tools, const OverlayCompileJob &job)
{
    // Each flag and its value are separate elements, so a path with blanks needs no quoting. The
    // interpreter comes first and the script is its first argument.
    std::vector<std::string> argv = {tools.python.string(),
                                     tools.compile_script.string(),
                                     "--captures",
                                     job.captures.string(),
                                     "--game-toml",
                                     job.game_toml.empty() ? std::string("game.toml") : job.game_toml.string(),
                                     "--recompiler",
                                     tools.game_recompiler.string(),
                                     "--runtime-include",
                                     tools.include_dir.string(),
                                     "--project-root",
                                     tools.dir.string(),
                                     "--out-dir",
                                     job.cache_dir.string()};
    if (job.cps)
        argv.push_back("--cps");
    argv.push_back("--compiler");
    argv.push_back(job.tier);
    // The tiers differ when no compiler was found: gcc is then passed as the tier alone, while tcc
    // still gets a --tcc path.
    if (job.tier == "gcc" && !tools.gcc.empty()) {
        argv.push_back("--gcc");
        argv.push_back(tools.gcc.string());
    } else if (job.tier == "tcc") {
        argv.push_back("--tcc");
        argv.push_back(tools.tcc.empty() ? (tools.dir / "tcc" / "tcc").string() : tools.tcc.string());
    }
    return argv;
}

std::vector<std::string> overlay_compile_env(const OverlayCompileJob &job)
{
    std::vector<std::string> env = {kChildPath};
    // A variable that is set but empty is treated as unset and left out.
    for (const char *name : {"HOME", "TMPDIR"})
        if (const char *v = std::getenv(name); v && v[0])
            env.push_back(std::string(name) + "=" + v);
    if (!job.cache_dir.empty())
        env.push_back("PSX_OVERLAY_CACHE_DIR=" + job.cache_dir.string());
    if (!job.captures.empty())
        env.push_back("PSX_OVERLAY_CAPTURES=" + job.captures.string());
    env.push_back("PSX_OVERLAY_LIVE_AUTOCOMPILE=1");
    env.push_back("PSX_OVERLAY_FLAVOR=0");
    // Taken from the loader, so the script is told the same ABI string that this process uses.
    env.push_back(std::string("PSX_OVERLAY_ARCH_ABI=") + overlay_loader_arch_abi());
    return env;
}

namespace {

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; }

// After the result line's three values: only blanks and further name=digits tokens.
bool result_tail_ok(const char *p)
{
    // Each turn eats blanks and one token: " ms=250 n=3" passes, as does an empty tail, while "
    // ms=" and " ms=250s" fail.
    for (;;) {
        while (is_blank(*p))
            ++p;
        if (!*p)
            return true;
        const char *name = p;
        while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_')
            ++p;
        if (p == name || *p != '=')
            return false;
        const char *digits = ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
        // At least one digit is needed, and a blank or the end must follow it.
        if (p == digits || (*p && !is_blank(*p)))
            return false;
    }
}

} // namespace

int overlay_compile_parse_line(const std::string &raw, OverlayCompileOutcome &out)
{
    std::string line = raw;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    static const std::string kPublished = "PSX_SHARD_PUBLISHED ";
    // The prefix alone, with no path after it, is not a published line. The path is the rest of
    // the line unchanged, blanks included.
    if (line.compare(0, kPublished.size(), kPublished) == 0 && line.size() > kPublished.size()) {
        out.published.push_back(line.substr(kPublished.size()));
        return 1;
    }
    // Values are read into locals first, so a line that is refused leaves out untouched.
    unsigned ok = 0, failed = 0, skipped = 0;
    int used = 0;
    // %n stores how many characters were read and is not counted in the 3. For "PSX_SHARD_RESULT
    // ok=3 failed=0 skipped=1 ms=250" used is 40, the blank before "ms", where the tail check
    // starts. "skipped=1x" is refused by the character at used.
    if (std::sscanf(line.c_str(), "PSX_SHARD_RESULT ok=%u failed=%u skipped=%u%n", &ok, &failed, &skipped, &used) ==
            3 &&
        (line[size_t(used)] == '\0' || is_blank(line[size_t(used)])) && result_tail_ok(line.c_str() + used)) {
        // A later result line overwrites the counts of an earlier one.
        out.has_result = true;
        out.ok = ok;
        out.failed = failed;
        out.skipped = skipped;
        return 2;
    }
    return 0;
}

bool overlay_compile_run(const OverlayToolchain &tools, const OverlayCompileJob &job, OverlayCompileOutcome &out,
                         std::string &err)
{
    // Clears paths and counts of an earlier run; this must come before the process starts, because
    // on_line adds to the same object.
    out = OverlayCompileOutcome();
    HostProcessSpec spec;
    spec.argv = overlay_compile_argv(tools, job);
    spec.env = overlay_compile_env(job);
    spec.cwd = job.cwd;
    spec.timeout_ms = job.timeout_ms;
    spec.on_line = on_line;
    spec.user = &out;
    // On this path err is what the process layer wrote, without the script's name in front.
    if (!host_process_run(spec, out.run, err))
        return false;
    // The exit code alone decides. A run that printed no result line, or one with failed above 0,
    // still returns true, so callers must look at has_result and the counts themselves.
    if (out.run.exit_code == 0)
        return true;
    err = tools.compile_script.string() + ": " + host_process_describe(out.run);
    return false;
}
