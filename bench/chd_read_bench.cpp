// CHD reading beside chdman: a disc image of a few hundred MB is made at benchmark time (files
// packed by genisoimage, laid out as Mode 2 Form 1 raw sectors with EDC and ECC, compressed by
// chdman createcd with its default CD codecs), then read sequentially by our reader (user data,
// and raw sectors, with hunks decoded ahead on worker threads; user data once more with read-ahead
// off) and extracted by `chdman extractcd` to memory (/dev/shm) in the same run. Rates are disc
// sectors of 2352 bytes per second, as MB/s, of wall time and of CPU time (all threads of the
// reader; chdman's user and system time); the closing lines give the ratios of our medians to
// chdman's. The image is kept in the build tree and reused. Pin it to a few cores (taskset) so
// that the workers have cores of their own.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include "devices/cdrom/cd_ecc.h"
#include "devices/cdrom/iso_reader.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kDataMiB = 256; // file data packed into the image

fs::path work_dir() { return fs::path(VM_BENCH_BINARY_DIR) / "chd_bench"; }

double seconds(const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; }

// Runs a tool with its output thrown away; its exit status, and its CPU seconds in *cpu.
int run(const std::vector<std::string> &args, double *cpu = nullptr)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    rusage use{};
    if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status))
        return -1;
    if (cpu != nullptr)
        *cpu = seconds(use.ru_utime) + seconds(use.ru_stime);
    return WEXITSTATUS(status);
}

// Files of game-like content: structured runs alternating with low-entropy noise, so the image
// compresses to roughly half (neither all-zero nor incompressible).
void make_files(const fs::path &dir)
{
    fs::create_directories(dir);
    uint32_t x = 12345;
    std::vector<uint8_t> block(1 << 20);
    for (uint32_t f = 0; f < kDataMiB / 16; ++f) {
        std::ofstream out(dir / ("DATA" + std::to_string(f) + ".BIN"), std::ios::binary);
        for (int m = 0; m < 16; ++m) {
            for (size_t i = 0; i < block.size(); ++i) {
                x = x * 1103515245u + 12345u;
                block[i] = (i & 1024) ? uint8_t((x >> 24) & 0x0F) : uint8_t((i * 7) ^ (i >> 9) ^ (x >> 30));
            }
            out.write(reinterpret_cast<const char *>(block.data()), std::streamsize(block.size()));
        }
    }
}

uint8_t bcd(uint32_t v) { return uint8_t((v / 10) << 4 | (v % 10)); }

// The 2048-byte ISO as Mode 2 Form 1 raw sectors: sync, header, subheader, data, EDC, ECC.
bool make_raw(const fs::path &iso, const fs::path &bin)
{
    std::ifstream in(iso, std::ios::binary);
    std::ofstream out(bin, std::ios::binary);
    if (!in || !out)
        return false;
    std::vector<uint8_t> s(2352);
    char data[2048];
    for (uint32_t lba = 0; in.read(data, sizeof data); ++lba) {
        std::fill(s.begin(), s.end(), 0);
        s[0] = 0;
        std::memset(&s[1], 0xFF, 10);
        const uint32_t a = lba + 150;
        s[12] = bcd(a / 4500), s[13] = bcd(a / 75 % 60), s[14] = bcd(a % 75), s[15] = 2;
        s[18] = s[22] = 0x08; // subheader: data
        std::memcpy(&s[24], data, 2048);
        const uint32_t edc = PS1::cd_edc_compute(&s[16], 2056);
        for (int i = 0; i < 4; ++i)
            s[2072 + i] = uint8_t(edc >> (8 * i));
        PS1::cd_ecc_generate(s.data());
        out.write(reinterpret_cast<const char *>(s.data()), 2352);
    }
    return bool(out);
}

// Builds the image once; empty on success, else why not.
std::string ensure_image()
{
    const fs::path d = work_dir();
    if (fs::exists(d / "disc.chd"))
        return "";
    fs::remove_all(d);
    make_files(d / "files");
    if (run({"genisoimage", "-quiet", "-V", "BENCH", "-o", (d / "disc.iso").string(), (d / "files").string()}) != 0)
        return "genisoimage failed";
    fs::remove_all(d / "files");
    if (!make_raw(d / "disc.iso", d / "disc.bin"))
        return "cannot write the raw image";
    fs::remove(d / "disc.iso");
    std::ofstream(d / "disc.cue") << "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    if (run({"chdman", "createcd", "-f", "-i", (d / "disc.cue").string(), "-o", (d / "disc.tmp.chd").string()}) != 0)
        return "chdman createcd failed";
    fs::remove(d / "disc.bin");
    fs::rename(d / "disc.tmp.chd", d / "disc.chd");
    return "";
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Rates {
    std::vector<double> wall; // MB per second of wall time, one per run
    std::vector<double> cpu;  // MB per CPU second
};
Rates g_user, g_user_alone, g_raw, g_chdman;

double mb(uint64_t sectors) { return double(sectors) * 2352.0 / 1e6; }

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void read_all(benchmark::State &state, bool raw, bool read_ahead, Rates &rates)
{
    if (const std::string why = ensure_image(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::vector<uint8_t> buf(2352);
    uint64_t sectors = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = process_cpu_seconds();
        PS1::ISOReader r;
        r.SetChdReadAhead(read_ahead);
        std::string err;
        if (!r.Open((work_dir() / "disc.chd").string(), err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        const uint32_t n = r.GetSectorCount();
        for (uint32_t lba = 0; lba < n; ++lba) {
            if (!(raw ? r.ReadRawSector(lba, buf.data()) : r.ReadSector(lba, buf.data()))) {
                state.SkipWithError("read failed");
                return;
            }
        }
        benchmark::DoNotOptimize(buf.data());
        r.Close(); // the workers' shutdown is part of the read
        sectors += n;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rates.wall.push_back(mb(n) / s);
        rates.cpu.push_back(mb(n) / (process_cpu_seconds() - c0));
    }
    state.counters["MB/s"] = benchmark::Counter(mb(sectors) * 1e6, benchmark::Counter::kIsRate,
                                                benchmark::Counter::kIs1000);
}

void BM_chd_reader_user_data(benchmark::State &state) { read_all(state, false, true, g_user); }
void BM_chd_reader_raw_sectors(benchmark::State &state) { read_all(state, true, true, g_raw); }
void BM_chd_reader_user_data_no_read_ahead(benchmark::State &state) { read_all(state, false, false, g_user_alone); }

void BM_chdman_extractcd(benchmark::State &state)
{
    if (const std::string why = ensure_image(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    // A folder of this run's own, in memory where there is /dev/shm: another run beside it has its own.
    std::string folder = ((fs::exists("/dev/shm") ? fs::path("/dev/shm") : work_dir()) / "velmorath-chd-bench-XXXXXX")
                             .string();
    if (!mkdtemp(folder.data())) {
        state.SkipWithError("no folder for chdman's output");
        return;
    }
    const fs::path out = folder;
    const std::string cue = (out / "out.cue").string();
    const std::string bin = (out / "out.bin").string();
    uint64_t sectors = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        double cpu = 0;
        if (run({"chdman", "extractcd", "-f", "-i", (work_dir() / "disc.chd").string(), "-o", cue, "-ob", bin},
                &cpu) != 0) {
            state.SkipWithError("chdman extractcd failed");
            fs::remove_all(out);
            return;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const uint64_t n = fs::file_size(bin) / 2352;
        sectors += n;
        g_chdman.wall.push_back(mb(n) / s);
        g_chdman.cpu.push_back(mb(n) / cpu);
    }
    fs::remove_all(out);
    state.counters["MB/s"] = benchmark::Counter(mb(sectors) * 1e6, benchmark::Counter::kIsRate,
                                                benchmark::Counter::kIs1000);
}

BENCHMARK(BM_chdman_extractcd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_chd_reader_user_data)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_chd_reader_raw_sectors)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_chd_reader_user_data_no_read_ahead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void print_rates(const char *name, const Rates &r)
{
    if (r.wall.empty())
        return;
    const auto [wlo, whi] = std::minmax_element(r.wall.begin(), r.wall.end());
    const auto [clo, chi] = std::minmax_element(r.cpu.begin(), r.cpu.end());
    std::printf("%-34s wall %6.1f MB/s (%.1f-%.1f)  CPU %6.1f MB/s (%.1f-%.1f)  %zu runs\n", name, median(r.wall),
                *wlo, *whi, median(r.cpu), *clo, *chi, r.wall.size());
}

void print_ratio(const char *name, const Rates &r)
{
    if (r.wall.empty() || g_chdman.wall.empty())
        return;
    std::printf("ratio to chdman (medians), %-28s wall %.2fx, CPU %.2fx\n", name,
                median(r.wall) / median(g_chdman.wall), median(r.cpu) / median(g_chdman.cpu));
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n");
    print_rates("chdman extractcd", g_chdman);
    print_rates("reader, user data", g_user);
    print_rates("reader, raw sectors", g_raw);
    print_rates("reader, user data, no read-ahead", g_user_alone);
    print_ratio("user data:", g_user);
    print_ratio("raw sectors:", g_raw);
    print_ratio("user data, no read-ahead:", g_user_alone);
    return 0;
}
