// The real velmorath program as a player starts it: a fresh folder holding the program and its BIOS
// (so the first start writes its default settings), `--disc` naming the disc. Three benchmarks:
//
// BM_Velmorath: the sample disc, run for a fixed wall time (30 s; VM_EXE_BENCH_SECONDS changes it)
// and then stopped with SIGTERM. Headless runs are unpaced; windowed runs open the game window on a
// virtual X server of their own (Xvfb, 1280 x 960, drawn by Mesa's llvmpipe). The program's frame
// report (PSX_FRAME_REPORT_MS) gives the guest frames and the frames shown; this process samples the
// program's CPU time (whole process and main thread, /proc/<pid>/stat and /proc/<pid>/task/<pid>/stat)
// as each report line arrives, and its resident memory (VmRSS) every 2 s. The measured window runs
// from the first report line to the last, so the boot is outside it. Counters:
//   guest_fps           guest frames (VBlanks) per wall second
//   guest_fps_cpu       ... per second of the program's CPU time (all threads)
//   guest_fps_main_cpu  ... per second of its main thread's CPU time
//   guest_fps_cpu_same_work  guest frames per CPU second over the first 15,000 guest frames of the
//                       window (VM_EXE_BENCH_FRAMES changes the count; 0 when the run got fewer):
//                       the same stretch of the game for every build, where the figures above
//                       cover as much of it as a build gets through in the time, and the sample's
//                       scenes differ in cost
//   presented_fps       frames shown in the window per wall second (0 headless), real and generated
//   real_fps, generated_fps   the two apart
//   main_cpu_ms_per_frame     main-thread CPU milliseconds per guest frame
//   main_cpu_share      main-thread CPU seconds per wall second
//   cpu_share           all threads' CPU seconds per wall second
//   rss_10s_MiB, rss_30s_MiB, rss_max_MiB   VmRSS at 10 s and at the end of the run (or the
//                       sample closest before), and its largest sample
//   idle_skip           1 when the program logged "idle_skip enabled"
//   internal_scale      the renderer's internal scale in the last report (0 on the software renderer)
//   software_renderer   1 when the program drew with the software renderer
// VM_EXE_BENCH_PROGRAM names another velmorath to run in place of this build's (an older build, for
// a baseline in the same series: its assets folder and bios/openbios.bin are taken from beside it);
// PSX_DEADLINE_CACHE, when set, is handed to the program.
// Arguments: windowed 0 or 1; idle_skip 1 runs the default (no PSX_IDLE_SKIP), 0 sets PSX_IDLE_SKIP=0;
// setup 0 is the first start as the program decides it, and the window's other candidates are forced
// for one run: 1 the software renderer with the SDL present (--renderer software), 2 OpenGL at 1x
// without post effects or dynamic resolution, 3 OpenGL at "match display" with FXAA and dynamic
// resolution (what the first start chose everywhere before it asked the renderer's name), 4 setup 2 on
// the render thread in a 640 x 480 window with the host's refresh said to be 120 Hz, 5 the same with
// frame generation on (generated frames between the guest's 60 real ones). Pin the
// program's cores from outside, e.g. `taskset -c 2,3 build/bench/exe_bench`, and give the machine's
// load beside the figures; Mesa's llvmpipe draws with as many threads as the process may use.
//
// BM_ComputeDisc: the interpreter benchmark's compute kernel on a disc of its own
// (bench/interpreter_guest/compute_disc.c), booted headless by the program and run to its end: it
// runs the kernel 800 times and says so on the TTY after each 50. Counter runs_per_cpu_s is kernel
// runs per second of the program's CPU time (all threads) from the first batch line to the last;
// runs_per_main_cpu_s the same per main-thread CPU second; argument idle_skip as above.
// BM_ComputeInterpreter, its peer: the same kernel (the interpreter benchmark's program, the same
// source and code) run in this process on the interpreter alone, as interpreter_bench runs it:
// runs_per_cpu_s per second of this thread's CPU time, and guest_insns_per_run.
// BM_ModHooks: what an empty mod hook costs the real program (velmorath_mod_hooks: velmorath with the
// hook benchmark's plugin compiled in, turned on by a package in the folder's mods/), headless and
// unpaced as BM_Velmorath/0/1 runs. Argument kind 0 is an instruction hook, 1 a function-entry hook;
// idle_skip as above (with idle-loop skipping the VBlank wait spins only a few dozen times a frame).
// Each iteration runs the program in turn (forwards, then backwards) without a package and with a hook
// where the sample never runs, on the first word of isin (12 firings a frame) and on the frame loop's
// VBlank wait (its firings counted), VM_MOD_HOOKS_SECONDS each (default 10). Counters, each from
// main-thread CPU per guest frame within the iteration's own alternation: base_main_cpu_ms_per_frame,
// fixed_cost_ratio (never / base), isin_ratio, hot_ratio, isin_calls_per_frame,
// hot_calls_per_frame and ns_per_firing ((hot - never) / hot firings).
// Run with --benchmark_repetitions=3 (or more) for the spread.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/compute_kernel.h"
#include "bench/sample_hooks.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double run_seconds()
{
    const char *v = std::getenv("VM_EXE_BENCH_SECONDS");
    const double s = v ? std::atof(v) : 0.0;
    return s >= 5.0 ? s : 30.0;
}

// utime + stime of a /proc stat file, in seconds; negative when it cannot be read.
double stat_cpu_seconds(const std::string &path)
{
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1.0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // After the command's closing parenthesis: field 3 (state) onwards; utime and stime are 14 and 15.
    for (int field = 3; field <= 15 && fields >> f; ++field) {
        if (field == 14)
            utime = std::strtoull(f.c_str(), nullptr, 10);
        if (field == 15)
            stime = std::strtoull(f.c_str(), nullptr, 10);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// VmRSS of a process in MiB; negative when it cannot be read.
double rss_mib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    return -1.0;
}

// The value after "key=" in a report line.
double field(const std::string &line, const char *key)
{
    const std::string k = std::string(" ") + key + "=";
    const size_t at = line.find(k);
    return at == std::string::npos ? -1.0 : std::atof(line.c_str() + at + k.size());
}

std::vector<char *> c_list(std::vector<std::string> &strings)
{
    std::vector<char *> list;
    for (std::string &s : strings)
        list.push_back(s.data());
    list.push_back(nullptr);
    return list;
}

// SIGTERM, then SIGKILL when the process has not ended within 10 s.
void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A virtual X server of our own, 1280 x 960; its display number comes back through -displayfd.
struct Xserver {
    pid_t pid = -1;
    int display = -1;

    bool start(std::string &err)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            err = "pipe failed";
            return false;
        }
        std::vector<std::string> args = {"Xvfb", "-screen", "0", "1280x960x24", "-nolisten", "tcp", "-displayfd",
                                         std::to_string(fds[1])};
        std::vector<char *> argv = c_list(args);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) {
            pid = -1;
            close(fds[0]);
            err = "Xvfb could not be started (install the xvfb package)";
            return false;
        }
        std::string number;
        pollfd p = {fds[0], POLLIN, 0};
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
            if (poll(&p, 1, 200) > 0) {
                char buf[32];
                const ssize_t n = read(fds[0], buf, sizeof buf);
                if (n <= 0)
                    break;
                number.append(buf, size_t(n));
            }
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos) {
            err = "Xvfb gave no display number";
            return false;
        }
        display = std::atoi(number.c_str());
        return true;
    }

    ~Xserver() { stop(pid); }
};

struct Sample {
    double t;        // bench seconds since the launch
    double frames;   // guest frames so far
    double elapsed;  // program's seconds since its first frame
    double real_fps; // real frames shown per second over the report's interval
    double gen_fps;  // generated frames shown per second over it
    double cpu;      // process CPU seconds
    double main_cpu; // main-thread CPU seconds
    double scale;
};

// A line of the compute kernel's TTY: runs so far and the CPU time when it arrived.
struct Batch {
    double t;
    double runs;
    double cpu;
    double main_cpu;
};

// A line of the hook program's VBlank plugin: VBlanks and hook firings so far.
struct HookCount {
    double vblanks;
    double calls;
};

struct RunFigures {
    std::vector<Sample> reports;
    std::vector<Batch> batches;
    std::vector<HookCount> hook_counts;
    std::vector<std::pair<double, double>> rss; // (seconds since launch, MiB)
    bool idle_skip = false;
    bool software = false;
    bool ended = false; // the program ended by itself
    std::string err;
};

// What to start: the disc, the extra arguments and environment, and whether the run may end by itself
// (the compute disc does; the sample runs until stopped).
struct Launch {
    const char *exe = VM_VELMORATH_EXE;
    std::string mods_plugin; // a package in the folder's mods/ that turns this plugin on, when not empty
    bool windowed = false;
    int display = -1;
    const char *disc = VM_SAMPLE_CUE;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string video_ini; // written into the folder before the start when not empty
    bool runs_to_end = false;
};

// Fills a figure from one output line of the program.
void note_line(RunFigures &fig, const std::string &line, double t, double cpu, double main_cpu)
{
    if (line == "velmorath: idle_skip enabled" || line == "velmorath: idle_skip enabled (environment override)")
        fig.idle_skip = true;
    if (line == "velmorath: renderer backend requested: software")
        fig.software = true;
    const char *frames_key = "velmorath: frames=";
    if (line.rfind(frames_key, 0) == 0)
        fig.reports.push_back({t, std::atof(line.c_str() + std::strlen(frames_key)), field(line, "elapsed_ms") / 1000.0,
                               field(line, "real_fps"), std::max(field(line, "gen_fps"), 0.0), cpu, main_cpu,
                               field(line, "dynres")});
    const char *hook_key = "velmorath-bench: vblanks=";
    if (line.rfind(hook_key, 0) == 0)
        fig.hook_counts.push_back({std::atof(line.c_str() + std::strlen(hook_key)), field(line, "calls")});
    const char *runs_key = "tty: compute: runs=";
    if (line.rfind(runs_key, 0) == 0)
        fig.batches.push_back({t, std::atof(line.c_str() + std::strlen(runs_key)), cpu, main_cpu});
}

// The program to run, its assets folder and its BIOS: this build's, or VM_EXE_BENCH_PROGRAM's.
fs::path program_path()
{
    const char *v = std::getenv("VM_EXE_BENCH_PROGRAM");
    return v && v[0] ? fs::path(v) : fs::path(VM_VELMORATH_EXE);
}

fs::path assets_path()
{
    const char *v = std::getenv("VM_EXE_BENCH_PROGRAM");
    return v && v[0] ? fs::path(v).parent_path() / "assets" : fs::path(VM_VELMORATH_ASSETS);
}

// The BIOS the program ships: another build accepts only its own, which stands beside it.
fs::path bios_path()
{
    const char *v = std::getenv("VM_EXE_BENCH_PROGRAM");
    return v && v[0] ? fs::path(v).parent_path() / "bios" / "openbios.bin" : fs::path(VM_BIOS_IMAGE);
}

// One run of the program in a fresh folder; windowed on the given X display, else headless. Its
// standard output and error both come back through one pipe (the guest's TTY is on standard error).
RunFigures run_program(const Launch &launch, double duration)
{
    RunFigures fig;
    char tmpl[] = "/tmp/velmorath-exe-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        fig.err = "no scratch folder";
        return fig;
    }
    const fs::path dir = tmpl;
    std::error_code ec;
    // The velmorath of another build stands in when VM_EXE_BENCH_PROGRAM names one (a baseline); a launch
    // of another program (the hook bench's) keeps its own.
    const fs::path program = std::strcmp(launch.exe, VM_VELMORATH_EXE) == 0 ? program_path() : fs::path(launch.exe);
    fs::create_hard_link(program, dir / "velmorath", ec);
    if (ec)
        fs::copy_file(program, dir / "velmorath", ec);
    if (ec) {
        fig.err = "cannot copy " + program.string() + ": " + ec.message();
        fs::remove_all(dir, ec);
        return fig;
    }
    if (!launch.mods_plugin.empty()) {
        const fs::path package = dir / "mods" / "installed" / "bench" / "1.0.0";
        fs::create_directories(package);
        std::ofstream(package / "manifest.toml")
            << "format_version = 10\nid = \"bench\"\nversion = \"1.0.0\"\nname = \"bench\"\n[[target]]\ngame_id = "
               "\"*\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n[[plugin]]\nfeature = "
               "\"main\"\nid = \""
            << launch.mods_plugin << "\"\n";
    }
    fs::create_directories(dir / "bios");
    fs::copy_file(bios_path(), dir / "bios" / "openbios.bin", ec);
    if (ec) {
        fig.err = "cannot copy " + bios_path().string() + ": " + ec.message();
        fs::remove_all(dir, ec);
        return fig;
    }
    if (fs::is_directory(assets_path()))
        fs::create_directory_symlink(assets_path(), dir / "assets", ec);
    if (!launch.video_ini.empty())
        std::ofstream(dir / "video.ini") << launch.video_ini;

    std::vector<std::string> args = {(dir / "velmorath").string()};
    if (!launch.windowed)
        args.push_back("--headless");
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    args.push_back("--disc");
    args.push_back(launch.disc);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "PSX_FRAME_REPORT_MS=1000"};
    if (launch.windowed)
        env.push_back("DISPLAY=:" + std::to_string(launch.display));
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    if (const char *cache = std::getenv("PSX_DEADLINE_CACHE"))
        env.push_back(std::string("PSX_DEADLINE_CACHE=") + cache);
    std::vector<char *> argv = c_list(args), envp = c_list(env);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        fig.err = "pipe failed";
        return fig;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = -1;
    const auto t0 = Clock::now();
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        fig.err = "velmorath could not be started";
        return fig;
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string pending, log;
    double next_rss = 0.0;
    while (seconds_since(t0) < duration) {
        if (seconds_since(t0) >= next_rss) {
            fig.rss.emplace_back(seconds_since(t0), rss_mib(pid));
            next_rss += 2.0;
        }
        pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            fig.ended = true;
            break;
        }
        // CPU time is taken at once, as close as this process can get to the line's writing.
        const double cpu = stat_cpu_seconds(proc + "/stat");
        const double main_cpu = stat_cpu_seconds(proc + "/task/" + std::to_string(pid) + "/stat");
        const double t = seconds_since(t0);
        pending.append(buf, size_t(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            log += line + "\n";
            note_line(fig, line, t, cpu, main_cpu);
        }
    }
    if (!fig.ended)
        fig.rss.emplace_back(seconds_since(t0), rss_mib(pid));
    stop(pid);
    close(out[0]);
    const bool too_few = launch.runs_to_end ? fig.batches.size() < 2 : fig.reports.size() < 3;
    if ((fig.ended && !launch.runs_to_end) || too_few)
        fig.err = std::string(fig.ended && !launch.runs_to_end ? "velmorath ended early" : "too few progress lines") +
                  "; output tail: " + log.substr(log.size() > 1200 ? log.size() - 1200 : 0);
    fs::remove_all(dir, ec);
    return fig;
}

uint32_t same_work_frames()
{
    const char *v = std::getenv("VM_EXE_BENCH_FRAMES");
    const long n = v ? std::atol(v) : 0;
    return n > 0 ? uint32_t(n) : 15000u;
}

// Guest frames per CPU second from the first report to the first one at least n frames later; 0
// when no report got that far.
double same_work_fps_cpu(const std::vector<Sample> &reports, uint32_t n)
{
    const Sample &a = reports.front();
    for (const Sample &b : reports)
        if (b.frames - a.frames >= n && b.cpu > a.cpu)
            return (b.frames - a.frames) / (b.cpu - a.cpu);
    return 0.0;
}

// The sample at or just before t seconds (the last one when the run was shorter).
double rss_at(const std::vector<std::pair<double, double>> &rss, double t)
{
    double v = -1.0;
    for (const auto &[at, mib] : rss)
        if (at <= t + 0.5 && mib >= 0.0)
            v = mib;
    return v;
}

// The window's candidates, forced for one run (setup 0 adds nothing: the first start decides).
void add_setup(Launch &launch, int64_t setup)
{
    switch (setup) {
    case 1:
        launch.args = {"--renderer", "software"};
        break;
    case 2:
        launch.args = {"--renderer", "opengl"};
        launch.env = {"PSX_INTERNAL_RESOLUTION=native", "PSX_AA_MODE=off", "PSX_DYNRES=0"};
        break;
    case 3:
        launch.args = {"--renderer", "opengl"};
        launch.env = {"PSX_INTERNAL_RESOLUTION=display", "PSX_AA_MODE=fxaa", "PSX_DYNRES=1"};
        break;
    case 4:
    case 5:
        // Setup 2 in a 640 x 480 window on the render thread with a 120 Hz host refresh, frame generation
        // off and on (a full 1280 x 960 screen's swap alone takes most of a frame on Xvfb: no surplus).
        launch.video_ini = "fullscreen = 0\n";
        launch.args = {"--renderer", "opengl"};
        launch.env = {"PSX_INTERNAL_RESOLUTION=native", "PSX_AA_MODE=off", "PSX_DYNRES=0", "PSX_RENDER_THREAD=1",
                      "PSX_HOST_REFRESH_HZ=120", setup == 5 ? "PSX_FRAME_GEN=1" : "PSX_FRAME_GEN=0"};
        break;
    default:
        break;
    }
}

void BM_Velmorath(benchmark::State &state)
{
    const bool windowed = state.range(0) != 0;
    const bool idle_skip_off = state.range(1) == 0;
    const double duration = run_seconds();
    for (auto _ : state) {
        Xserver x;
        std::string err;
        if (windowed && !x.start(err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        Launch launch;
        launch.windowed = windowed;
        launch.display = x.display;
        add_setup(launch, state.range(2));
        if (idle_skip_off)
            launch.env.push_back("PSX_IDLE_SKIP=0");
        const RunFigures fig = run_program(launch, duration);
        if (!fig.err.empty()) {
            state.SkipWithError(fig.err.c_str());
            return;
        }
        const Sample &a = fig.reports.front();
        const Sample &b = fig.reports.back();
        const double frames = b.frames - a.frames;
        const double wall = b.elapsed - a.elapsed;
        double real = 0.0, generated = 0.0;
        for (size_t i = 1; i < fig.reports.size(); ++i) {
            const double dt = fig.reports[i].elapsed - fig.reports[i - 1].elapsed;
            real += fig.reports[i].real_fps * dt;
            generated += fig.reports[i].gen_fps * dt;
        }
        state.SetIterationTime(wall);
        state.counters["guest_fps"] = frames / wall;
        state.counters["guest_fps_cpu"] = frames / (b.cpu - a.cpu);
        state.counters["guest_fps_main_cpu"] = frames / (b.main_cpu - a.main_cpu);
        state.counters["guest_fps_cpu_same_work"] = same_work_fps_cpu(fig.reports, same_work_frames());
        state.counters["main_cpu_ms_per_frame"] = 1000.0 * (b.main_cpu - a.main_cpu) / frames;
        state.counters["presented_fps"] = (real + generated) / wall;
        state.counters["real_fps"] = real / wall;
        state.counters["generated_fps"] = generated / wall;
        state.counters["main_cpu_share"] = (b.main_cpu - a.main_cpu) / (b.t - a.t);
        state.counters["cpu_share"] = (b.cpu - a.cpu) / (b.t - a.t);
        state.counters["rss_10s_MiB"] = rss_at(fig.rss, 10.0);
        state.counters["rss_30s_MiB"] = rss_at(fig.rss, 30.0);
        double peak = 0.0;
        std::string series;
        for (const auto &[at, mib] : fig.rss) {
            peak = mib > peak ? mib : peak;
            char item[48];
            std::snprintf(item, sizeof item, " %.0fs:%.0f", at, mib);
            series += item;
        }
        state.counters["rss_max_MiB"] = peak;
        state.counters["idle_skip"] = fig.idle_skip ? 1 : 0;
        state.counters["internal_scale"] = fig.software ? 0 : b.scale;
        state.counters["software_renderer"] = fig.software ? 1 : 0;
        std::fprintf(stderr, "%s%s setup %d: RSS MiB over time:%s\n", windowed ? "windowed" : "headless",
                     idle_skip_off ? " (PSX_IDLE_SKIP=0)" : "", int(state.range(2)), series.c_str());
    }
}

BENCHMARK(BM_Velmorath)
    ->ArgNames({"windowed", "idle_skip", "setup"})
    ->Args({0, 1, 0})
    ->Args({0, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Args({1, 1, 2})
    ->Args({1, 1, 3})
    ->Args({1, 1, 4})
    ->Args({1, 1, 5})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

double mod_hooks_seconds()
{
    const char *v = std::getenv("VM_MOD_HOOKS_SECONDS");
    const double s = v ? std::atof(v) : 0.0;
    return s >= 5.0 ? s : 10.0;
}

void BM_ModHooks(benchmark::State &state)
{
    const bool entry = state.range(0) != 0;
    const bool idle_skip_off = state.range(1) == 0;
    const uint32_t isin = sample_hooks::symbol("isin"), hot = sample_hooks::vblank_wait();
    if (!isin || !hot || !sample_hooks::word(isin) || !sample_hooks::word(hot)) {
        state.SkipWithError("the sample's isin or VBlank wait was not found");
        return;
    }
    const auto spec = [&](uint32_t address) {
        char text[64];
        if (entry)
            std::snprintf(text, sizeof text, "VM_BENCH_HOOK=entry %08X", address);
        else
            std::snprintf(text, sizeof text, "VM_BENCH_HOOK=insn %08X %08X", address, sample_hooks::word(address));
        return std::string(text);
    };
    // base, never, isin, hot: the same program, with no package for the base.
    const std::string hooks[4] = {"", spec(sample_hooks::kNeverRun), spec(isin), spec(hot)};
    double cpu[4] = {}, frames[4] = {}, vblanks[4] = {}, calls[4] = {};
    const double duration = mod_hooks_seconds();
    uint64_t round = 0;
    for (auto _ : state) {
        double wall = 0.0;
        for (int i = 0; i < 4; ++i) {
            const int v = sample_hooks::variant_at(round, i);
            Launch launch;
            launch.exe = VM_MOD_HOOKS_EXE;
            if (idle_skip_off)
                launch.env.push_back("PSX_IDLE_SKIP=0");
            if (!hooks[v].empty()) {
                launch.mods_plugin = "bench";
                launch.env.push_back(hooks[v]);
            }
            const RunFigures fig = run_program(launch, duration);
            if (!fig.err.empty()) {
                state.SkipWithError(fig.err.c_str());
                return;
            }
            if (!hooks[v].empty() && fig.hook_counts.size() < 2) {
                state.SkipWithError("the hook program's plugin printed no counts");
                return;
            }
            const Sample &a = fig.reports.front();
            const Sample &b = fig.reports.back();
            cpu[v] += b.main_cpu - a.main_cpu;
            frames[v] += b.frames - a.frames;
            wall += b.elapsed - a.elapsed;
            if (fig.hook_counts.size() >= 2) {
                vblanks[v] += fig.hook_counts.back().vblanks - fig.hook_counts.front().vblanks;
                calls[v] += fig.hook_counts.back().calls - fig.hook_counts.front().calls;
            }
        }
        state.SetIterationTime(wall);
        ++round;
    }
    double per_frame[sample_hooks::kVariants], calls_per_frame[sample_hooks::kVariants];
    for (int v = 0; v < sample_hooks::kVariants; ++v) {
        per_frame[v] = cpu[v] / frames[v];
        calls_per_frame[v] = vblanks[v] > 0 ? calls[v] / vblanks[v] : 0.0;
    }
    state.counters["base_main_cpu_ms_per_frame"] = 1e3 * per_frame[sample_hooks::kBase];
    sample_hooks::figures(state, per_frame, calls_per_frame);
}
BENCHMARK(BM_ModHooks)
    ->ArgNames({"kind", "idle_skip"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

void BM_ComputeDisc(benchmark::State &state)
{
    for (auto _ : state) {
        Launch launch;
        launch.disc = VM_COMPUTE_CUE;
        launch.runs_to_end = true;
        if (state.range(0) == 0)
            launch.env.push_back("PSX_IDLE_SKIP=0");
        const RunFigures fig = run_program(launch, 600.0);
        if (!fig.err.empty()) {
            state.SkipWithError(fig.err.c_str());
            return;
        }
        const Batch &a = fig.batches.front();
        const Batch &b = fig.batches.back();
        state.SetIterationTime(b.t - a.t);
        state.counters["runs_per_cpu_s"] = (b.runs - a.runs) / (b.cpu - a.cpu);
        state.counters["runs_per_main_cpu_s"] = (b.runs - a.runs) / (b.main_cpu - a.main_cpu);
        state.counters["runs_per_s"] = (b.runs - a.runs) / (b.t - a.t);
        state.counters["idle_skip"] = fig.idle_skip ? 1 : 0;
    }
}
BENCHMARK(BM_ComputeDisc)->ArgName("idle_skip")->Arg(1)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void BM_ComputeInterpreter(benchmark::State &state)
{
    std::string err;
    compute_kernel::Kernel kernel;
    if (!compute_kernel::load(kernel, VM_COMPUTE_EXE, err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    uint64_t insns = 0;
    uint32_t result = 0;
    double cpu = 0.0;
    for (auto _ : state) {
        const double c0 = thread_cpu_seconds();
        insns += compute_kernel::run(kernel, &result);
        cpu += thread_cpu_seconds() - c0;
    }
    benchmark::DoNotOptimize(result);
    state.counters["runs_per_cpu_s"] = double(state.iterations()) / cpu;
    state.counters["guest_insns_per_run"] = double(insns) / double(state.iterations());
}
BENCHMARK(BM_ComputeInterpreter)->Unit(benchmark::kMillisecond)->MinTime(5.0);

} // namespace
