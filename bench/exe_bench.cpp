// The real velmorath program on the sample disc, as a player starts it: a fresh folder holding the
// program and its BIOS (so the first start writes its default settings), `--disc` naming the sample,
// run for a fixed wall time (30 s; VM_EXE_BENCH_SECONDS changes it) and then stopped with SIGTERM.
// Headless runs are unpaced; windowed runs open the game window on a virtual X server of their own
// (Xvfb, 1280 x 960, drawn by Mesa's llvmpipe). The program's frame report (PSX_FRAME_REPORT_MS)
// gives the guest frames and the frames shown; this process samples the program's CPU time (whole
// process and main thread, /proc/<pid>/stat and /proc/<pid>/task/<pid>/stat) as each report line
// arrives, and its resident memory (VmRSS) every 2 s. The measured window runs from the first
// report line to the last, so the boot is outside it. Counters:
//   guest_fps           guest frames (VBlanks) per wall second
//   guest_fps_cpu       ... per second of the program's CPU time (all threads)
//   guest_fps_main_cpu  ... per second of its main thread's CPU time
//   presented_fps       frames shown in the window per wall second (0 headless)
//   main_cpu_share      main-thread CPU seconds per wall second
//   cpu_share           all threads' CPU seconds per wall second
//   rss_10s_MiB, rss_30s_MiB, rss_max_MiB   VmRSS at 10 s and at the end of the run (or the
//                       sample closest before), and its largest sample
//   idle_skip           1 when the program logged "idle_skip enabled"
//   internal_scale      the renderer's internal scale in the last report
// Arguments: windowed 0 or 1; idle_skip 1 runs the default (no PSX_IDLE_SKIP), 0 sets PSX_IDLE_SKIP=0.
// Run with --benchmark_repetitions=3 (or more) for the spread.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
    double real_fps; // frames shown per second over the report's interval
    double cpu;      // process CPU seconds
    double main_cpu; // main-thread CPU seconds
    double scale;
};

struct RunFigures {
    std::vector<Sample> reports;
    std::vector<std::pair<double, double>> rss; // (seconds since launch, MiB)
    bool idle_skip = false;
    std::string err;
};

// One run of the program in a fresh folder; windowed on the given X display, else headless.
RunFigures run_program(bool windowed, int display, bool idle_skip_off, double duration)
{
    RunFigures fig;
    char tmpl[] = "/tmp/velmorath-exe-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        fig.err = "no scratch folder";
        return fig;
    }
    const fs::path dir = tmpl;
    std::error_code ec;
    fs::create_hard_link(VM_VELMORATH_EXE, dir / "velmorath", ec);
    if (ec)
        fs::copy_file(VM_VELMORATH_EXE, dir / "velmorath");
    fs::create_directories(dir / "bios");
    fs::copy_file(VM_BIOS_IMAGE, dir / "bios" / "openbios.bin");
    if (fs::is_directory(VM_VELMORATH_ASSETS))
        fs::create_directory_symlink(VM_VELMORATH_ASSETS, dir / "assets", ec);

    std::vector<std::string> args = {(dir / "velmorath").string()};
    if (!windowed)
        args.push_back("--headless");
    args.push_back("--disc");
    args.push_back(VM_SAMPLE_CUE);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "PSX_FRAME_REPORT_MS=1000"};
    if (windowed)
        env.push_back("DISPLAY=:" + std::to_string(display));
    if (idle_skip_off)
        env.push_back("PSX_IDLE_SKIP=0");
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
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
    bool open = true;
    while (seconds_since(t0) < duration) {
        if (seconds_since(t0) >= next_rss) {
            fig.rss.emplace_back(seconds_since(t0), rss_mib(pid));
            next_rss += 2.0;
        }
        pollfd p = {out[0], POLLIN, 0};
        if (!open || poll(&p, 1, 50) <= 0) {
            if (!open)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            open = false; // the program ended early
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
            if (line == "velmorath: idle_skip enabled" || line == "velmorath: idle_skip enabled (environment override)")
                fig.idle_skip = true;
            const char *frames_key = "velmorath: frames=";
            if (line.rfind(frames_key, 0) == 0)
                fig.reports.push_back({t, std::atof(line.c_str() + std::strlen(frames_key)), field(line, "elapsed_ms") / 1000.0,
                                       field(line, "real_fps"), cpu, main_cpu, field(line, "dynres")});
        }
    }
    const bool ended_early = !open;
    fig.rss.emplace_back(seconds_since(t0), rss_mib(pid));
    stop(pid);
    close(out[0]);
    if (ended_early || fig.reports.size() < 3) {
        std::ifstream e(dir / "stderr.txt");
        const std::string err_text((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
        fig.err = std::string(ended_early ? "velmorath ended early" : "too few frame reports") + "; stdout tail: " +
                  log.substr(log.size() > 600 ? log.size() - 600 : 0) +
                  " stderr tail: " + err_text.substr(err_text.size() > 600 ? err_text.size() - 600 : 0);
    }
    fs::remove_all(dir, ec);
    return fig;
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
        const RunFigures fig = run_program(windowed, x.display, idle_skip_off, duration);
        if (!fig.err.empty()) {
            state.SkipWithError(fig.err.c_str());
            return;
        }
        const Sample &a = fig.reports.front();
        const Sample &b = fig.reports.back();
        const double frames = b.frames - a.frames;
        const double wall = b.elapsed - a.elapsed;
        double shown = 0.0;
        for (size_t i = 1; i < fig.reports.size(); ++i)
            shown += fig.reports[i].real_fps * (fig.reports[i].elapsed - fig.reports[i - 1].elapsed);
        state.SetIterationTime(wall);
        state.counters["guest_fps"] = frames / wall;
        state.counters["guest_fps_cpu"] = frames / (b.cpu - a.cpu);
        state.counters["guest_fps_main_cpu"] = frames / (b.main_cpu - a.main_cpu);
        state.counters["presented_fps"] = shown / wall;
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
        state.counters["internal_scale"] = b.scale;
        std::fprintf(stderr, "%s%s: RSS MiB over time:%s\n", windowed ? "windowed" : "headless",
                     idle_skip_off ? " (PSX_IDLE_SKIP=0)" : "", series.c_str());
    }
}

BENCHMARK(BM_Velmorath)
    ->ArgNames({"windowed", "idle_skip"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
