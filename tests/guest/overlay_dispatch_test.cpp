// Native overlay dispatch on the whole machine: a guest program boots from its disc through the
// stand-in BIOS, loads its overlay from a disc file into RAM by CD-ROM DMA and calls it. With a
// shard for that code in the cache, the interpreter's call goes through the dispatcher to the shard
// (loaded on demand, gated by the range CRC and the watched pages' generations); the guest sees the
// same results as with the interpreter alone. When the guest rewrites a byte of the loaded code the
// shard is no longer used and the interpreter runs the new code; with the byte put back the shard
// runs again. Expected values: the program's own arithmetic, and the CRC from zlib over the
// overlay file the disc holds.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codeload/overlay_capture.h"
#include "codeload/overlay_loader.h"
#include "debug/debug_server.h"
#include "guest_machine.h"
#include "platform/process.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/ps1_exe.h"
#include "runtime/core/timers.h"
#include "tests/test_temp.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kOvl = 0x80100000u; // where the program loads its overlay
constexpr uint32_t kOvlLen = 0x20;     // the summing function's bytes
constexpr const char *kGame = "SLUS-99999";
constexpr uint32_t kConfigHash = 0x0DDBA11u;

std::string hex8(uint32_t v)
{
    char b[9];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// zlib's CRC-32 of the overlay function as the disc file holds it.
uint32_t overlay_crc()
{
    std::ifstream in(VM_OVL_BIN, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GE(bytes.size(), size_t(kOvlLen)) << VM_OVL_BIN;
    return uint32_t(crc32(0L, reinterpret_cast<const Bytef *>(bytes.data()), kOvlLen));
}

// A shard cache holding the summing function's shard (fixtures/shard.c's loop, built by the host C
// compiler with the extra defines) and its ranges manifest, in this process's own folder (removed at
// exit); returns the cache root.
fs::path make_cache(const std::string &tag, const std::vector<std::string> &defines = {})
{
    const fs::path root = vmtest::process_temp_dir("vm_ovl_") / tag / "cache";
    fs::remove_all(root.parent_path());
    fs::create_directories(root);
    overlay_loader_init(root.c_str(), kGame, kConfigHash);
    char tier[1024];
    EXPECT_TRUE(overlay_loader_tier_dir("gcc", tier, sizeof tier));
    overlay_loader_reset();
    const uint32_t crc = overlay_crc();
    const fs::path dll = fs::path(tier) / ("00100000_" + hex8(crc) + ".dll");
    fs::create_directories(dll.parent_path());
    HostProcessSpec cc;
    cc.argv = {VM_HOST_CC, "-shared", "-fPIC", "-O1", "-I", VM_SOURCE_DIR, "-o", dll.string(),
               "-DSHARD_LOOP_FUNCS=L(" + hex8(kOvl) + ")"};
    for (const std::string &d : defines)
        cc.argv.push_back("-D" + d);
    cc.argv.push_back(std::string(VM_SOURCE_DIR) + "/tests/codeload/fixtures/shard.c");
    cc.env = {"PATH=/usr/bin:/bin"};
    cc.timeout_ms = 60000;
    HostProcessResult built;
    std::string err;
    EXPECT_TRUE(host_process_run(cc, built, err)) << err;
    EXPECT_EQ(built.exit_code, 0) << built.err;
    chmod(dll.c_str(), 0644);
    std::ofstream(fs::path(dll).replace_extension(".ranges"))
        << "F " << hex8(kOvl) << " " << hex8(crc) << "\nR " << hex8(kOvl) << " " << hex8(kOvlLen) << "\n";
    return root;
}

struct Counters {
    int32_t dlls = 0, invalidations = 0, revalidations = 0;
    uint64_t native = 0, interp = 0, stale = 0;
    uint64_t ci_enter = 0; // interrupt check points in shard code that went on to deliver
    uint64_t ci_unit = 0, ci_supp = 0, ci_none = 0, ci_sr = 0, ci_deliv = 0; // and those skipped
};

Counters counters()
{
    Counters c;
    int32_t no_manifest = 0, again = 0;
    uint32_t pc = 0, addr = 0, size = 0;
    overlay_loader_get_counters(&c.dlls, &c.invalidations, &no_manifest, &c.native, &c.interp, &c.stale, &pc, &addr,
                                &size, &again, &c.revalidations);
    overlay_loader_get_ci_skip_diag(&c.ci_unit, &c.ci_supp, &c.ci_none, &c.ci_sr, &c.ci_deliv, &c.ci_enter);
    return c;
}

struct GuestRun {
    GuestRunEnd end = GuestRunEnd::cannot_go_on;
    std::string tty;
    Mbox mbox{};
    uint32_t gpr[32] = {};
    Counters counters;
};

// Boots the overlay program's disc and runs it to its end; with cache set the loader is started over it.
GuestRun run_program(const fs::path &cache, const char *disc = "overlay_dma", uint32_t frame_limit = 600)
{
    GuestRun r;
    std::string err;
    const std::string path = std::string(VM_GUEST_PROG_DIR) + "/guest_disc_" + disc + ".cue";
    EXPECT_TRUE(guest_machine_power_on(err, path.c_str())) << err;
    overlay_loader_reset();
    if (!cache.empty())
        overlay_loader_init(cache.c_str(), kGame, kConfigHash);
    r.end = guest_machine_run(frame_limit);
    r.tty = guest_tty_text();
    r.mbox = guest_mbox();
    std::memcpy(r.gpr, g_guest_machine.cpu.gpr, sizeof r.gpr);
    r.counters = counters();
    overlay_loader_reset();
    return r;
}

void expect_program_results(const GuestRun &r)
{
    ASSERT_EQ(r.end, GuestRunEnd::program_ended) << r.tty;
    EXPECT_EQ(r.mbox.state, MBOX_DONE) << r.tty;
    EXPECT_EQ(r.mbox.failures, 0u) << mbox_failed_lines(r.mbox) << "\n" << r.tty;
    const uint32_t expected[5] = {55, 5050, uint32_t(-55), 55, 10};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(r.mbox.value[i], expected[i]) << "value " << i;
    EXPECT_NE(r.tty.find("overlay: sum(10)=55 sum(100)=5050\noverlay: rewritten sum(10)=-55\n"
                         "overlay: restored sum(10)=55 sum(4)=10\n"),
              std::string::npos)
        << r.tty;
}

TEST(OverlayDispatch, TheShardRunsTheLoadedOverlayWithTheInterpretersResults)
{
    const GuestRun interp = run_program({});
    expect_program_results(interp);
    EXPECT_EQ(interp.counters.native, 0u);

    const GuestRun native = run_program(make_cache("same"));
    expect_program_results(native);
    EXPECT_EQ(native.tty, interp.tty);
    EXPECT_EQ(std::memcmp(&native.mbox, &interp.mbox, sizeof native.mbox), 0);
    for (int i = 0; i < 32; ++i) {
        if (i != 26 && i != 27) { // k0/k1 belong to the interrupt handler, whose timing may differ
            EXPECT_EQ(native.gpr[i], interp.gpr[i]) << "register " << i;
        }
    }
    // The shard was loaded on demand and ran the four calls of the unchanged code.
    EXPECT_EQ(native.counters.dlls, 1);
    EXPECT_EQ(native.counters.native, 4u);
}

TEST(OverlayDispatch, AShardThatComputesOtherwiseShowsWhichCallsRanNatively)
{
    // The shard adds 1000 to each result: the calls it ran stand out in the guest's own output.
    const GuestRun r = run_program(make_cache("bias", {"SHARD_LOOP_BIAS=1000"}));
    ASSERT_EQ(r.end, GuestRunEnd::program_ended) << r.tty;
    EXPECT_NE(r.tty.find("overlay: sum(10)=1055 sum(100)=6050\n"), std::string::npos) << r.tty;
    // The rewritten byte changes the range CRC: the interpreter runs the new code (subu).
    EXPECT_NE(r.tty.find("overlay: rewritten sum(10)=-55\n"), std::string::npos) << r.tty;
    // Put back, the bytes match the shard again and it runs.
    EXPECT_NE(r.tty.find("overlay: restored sum(10)=1055 sum(4)=1010\n"), std::string::npos) << r.tty;
    EXPECT_EQ(r.counters.native, 4u);
    EXPECT_GE(r.counters.invalidations, 1);
    EXPECT_GE(r.counters.stale, 1u);
}

std::vector<char> shadow_dump()
{
    std::vector<char> buf(1 << 16);
    buf.resize(std::min(buf.size() - 1, overlay_loader_dump_shadow(buf.data(), buf.size())));
    return buf;
}

TEST(OverlayDispatch, TheShadowRunCatchesPlantedDifferencesAndPassesACorrectShard)
{
    struct Row {
        const char *name;
        std::vector<std::string> defines;
        uint64_t divergences;
        uint64_t shadow_calls;
        const char *record;    // in the shadow dump's first record; null: no record
        const char *candidate; // in the candidate's dump after the run
    };
    const Row rows[] = {
        // Caught at the first call; from then on the function is never run natively nor shadowed.
        {"wrong register", {"SHARD_LOOP_ICACHE", "SHARD_LOOP_BIAS=1000"}, 1, 1,
         "\"kind\":2,\"index\":2,\"reg\":2,\"reg_native\":\"0x0000041F\",\"reg_interp\":\"0x00000037\"",
         "\"diff_passes\":0,\"device_touch\":1"},
        {"wrong store", {"SHARD_LOOP_ICACHE", "SHARD_LOOP_STORE=0x801F0000u"}, 1, 1, "\"kind\":16,",
         "\"diff_passes\":0,\"device_touch\":1"},
        // The shard charges what the interpreter's cycle model charges (issue cycles and instruction
        // cache refills): every one of the four calls of the unchanged code compares equal, cycles too.
        {"correct", {"SHARD_LOOP_ICACHE"}, 0, 4, nullptr, "\"diff_passes\":4,\"device_touch\":0"},
        // A shard one cycle off over the loop is caught by the cycle comparison.
        {"one cycle more", {"SHARD_LOOP_ICACHE", "SHARD_LOOP_EXTRA_CYCLES=1"}, 1, 1,
         "\"kind\":15,", "\"diff_passes\":0,\"device_touch\":1"},
    };
    setenv("PSX_OVERLAY_DIFF", "1", 1);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path cache = make_cache(std::string("shadow") + std::to_string(&row - rows), row.defines);
        std::string err;
        ASSERT_TRUE(guest_machine_power_on(err, VM_GUEST_PROG_DIR "/guest_disc_overlay_dma.cue")) << err;
        overlay_loader_reset();
        overlay_loader_init(cache.c_str(), kGame, kConfigHash);
        GuestRun r;
        r.end = guest_machine_run(600);
        r.tty = guest_tty_text();
        r.mbox = guest_mbox();
        r.counters = counters();
        // The guest always continues from the interpreter's result.
        expect_program_results(r);
        uint64_t calls = 0, divs = 0;
        uint32_t first = 0;
        overlay_loader_get_shadow_summary(&calls, &divs, &first);
        const std::vector<char> dump = shadow_dump();
        const std::string text(dump.begin(), dump.end());
        EXPECT_EQ(divs, row.divergences) << text;
        EXPECT_EQ(calls, row.shadow_calls) << text;
        EXPECT_EQ(r.counters.native, 0u);
        if (row.record) {
            EXPECT_EQ(first, kOvl);
            EXPECT_NE(text.find(row.record), std::string::npos) << text;
            EXPECT_NE(text.find("\"addr\":\"0x80100000\""), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("\"records\":[]"), std::string::npos) << text;
        }
        std::vector<char> cand(4096);
        cand.resize(std::min(cand.size() - 1, overlay_loader_dump_candidates_at(kOvl, cand.data(), cand.size())));
        EXPECT_NE(std::string(cand.begin(), cand.end()).find(row.candidate), std::string::npos) << cand.data();
        overlay_loader_reset();
    }
    unsetenv("PSX_OVERLAY_DIFF");
}

TEST(OverlayDispatch, NativeExecutionOffLeavesEveryCallToTheInterpreter)
{
    const fs::path cache = make_cache("off", {"SHARD_LOOP_BIAS=1000"});
    setenv("PSX_OVERLAY_NATIVE_OFF", "1", 1);
    const GuestRun r = run_program(cache);
    unsetenv("PSX_OVERLAY_NATIVE_OFF");
    expect_program_results(r);
    EXPECT_EQ(r.counters.native, 0u);
}

// n (n + 1) / 2 modulo 2^32, as the guest computes it.
uint32_t guest_sum(uint64_t n) { return uint32_t(n * (n + 1) / 2); }

// Root counter 2's interrupt events over the run (read before the loader is reset).
uint64_t timer2_events()
{
    uint64_t fired = 0;
    timers_get_debug(2, nullptr, nullptr, nullptr, &fired);
    return fired;
}

TEST(OverlayDispatch, ATimerInterruptDueDuringALongNativeCallIsTakenInsideIt)
{
    // The overlay program's long call (two million instructions) while counter 2 ticks at 240 Hz.
    struct Run {
        GuestRun r;
        uint64_t events = 0;
    };
    const auto run = [](const fs::path &cache) {
        Run out;
        std::string err;
        EXPECT_TRUE(guest_machine_power_on(err, VM_GUEST_PROG_DIR "/guest_disc_overlay_timer.cue")) << err;
        overlay_loader_reset();
        if (!cache.empty())
            overlay_loader_init(cache.c_str(), kGame, kConfigHash);
        const uint64_t events_before = timer2_events();
        out.r.end = guest_machine_run(900);
        out.events = timer2_events() - events_before;
        out.r.tty = guest_tty_text();
        out.r.mbox = guest_mbox();
        out.r.counters = counters();
        overlay_loader_reset();
        EXPECT_EQ(out.r.end, GuestRunEnd::program_ended) << out.r.tty;
        EXPECT_EQ(out.r.mbox.state, MBOX_DONE) << out.r.tty;
        EXPECT_EQ(out.r.mbox.failures, 0u) << mbox_failed_lines(out.r.mbox) << "\n" << out.r.tty;
        EXPECT_EQ(out.r.mbox.value[0], guest_sum(400000)) << out.r.tty;
        return out;
    };
    const Run interp = run({});
    // Counter 2 fell due many times inside the call and the interpreter took each at once.
    EXPECT_GE(interp.r.mbox.value[1], 10u) << interp.r.tty;
    EXPECT_EQ(interp.r.counters.native, 0u);

    // The shard's loop has an interrupt check point at its back edge: each tick is taken there, inside
    // the native call, so the guest counts what it counts with the interpreter alone.
    const Run native = run(make_cache("timer", {"SHARD_LOOP_ICACHE", "SHARD_LOOP_IRQ"}));
    EXPECT_EQ(native.r.counters.native, 1u);
    EXPECT_EQ(native.r.mbox.value[1], interp.r.mbox.value[1]) << native.r.tty;
    EXPECT_EQ(native.r.mbox.value[2], interp.r.mbox.value[2]) << native.r.tty;
    EXPECT_EQ(native.events, interp.events); // the same guest time: the shard charged the same cycles
    EXPECT_EQ(native.r.counters.ci_enter, uint64_t(interp.r.mbox.value[1]));
    EXPECT_EQ(native.r.counters.ci_unit, 0u);

    // Asked for, a native call made by the interpreter is one unit whose checks wait for its end:
    // the ticks that fell due inside it are one delivery after it.
    setenv("PSX_OVERLAY_UNIT_DEFER", "1", 1);
    const Run unit = run(make_cache("timer_unit", {"SHARD_LOOP_ICACHE", "SHARD_LOOP_IRQ"}));
    unsetenv("PSX_OVERLAY_UNIT_DEFER");
    EXPECT_EQ(unit.r.counters.native, 1u);
    EXPECT_LE(unit.r.mbox.value[1], 1u) << unit.r.tty;
    EXPECT_GT(unit.r.counters.ci_unit, 0u);
    EXPECT_EQ(unit.r.counters.ci_enter, 0u);
}

std::string file_text(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the overlay program with the capture store on, writing to folder/overlay_captures.json (folder
// a fresh one of the caller's own).
fs::path run_with_capture(const fs::path &folder, int history = 0, const char *persist = nullptr)
{
    std::string err;
    EXPECT_TRUE(guest_machine_power_on(err, VM_GUEST_PROG_DIR "/guest_disc_overlay_dma.cue")) << err;
    overlay_loader_reset();
    overlay_capture_reset();
    // As start-up does for a disc run: the game proper starts where the BIOS enters the boot program.
    const std::optional<Velmorath::PS1Executable> exe = Velmorath::PS1ExeParser::parse_file(VM_OVL_DMA_EXE, err);
    EXPECT_TRUE(exe.has_value()) << err;
    fntrace_set_game_range(exe ? exe->header.initial_pc() : 0);
    const fs::path path = folder / "overlay_captures.json";
    EXPECT_EQ(overlay_capture_set_path(path.c_str()), 1);
    overlay_capture_set_enabled(1);
    overlay_capture_configure_history(history, persist, "SLUS-99999");
    EXPECT_EQ(guest_machine_run(600), GuestRunEnd::program_ended) << guest_tty_text();
    EXPECT_EQ(overlay_capture_active(), 1); // the overlay's DMA came after the game started
    // Code the program's DMAs overwrote was preserved on the writer thread: wait for it to finish.
    overlay_capture_wait_pending();
    return path;
}

// python3's reading of a capture (tests/guest/read_capture.py).
std::string read_capture(const fs::path &capture)
{
    HostProcessSpec py;
    py.argv = {"/usr/bin/python3", std::string(VM_SOURCE_DIR) + "/tests/guest/read_capture.py", capture.string(),
               VM_OVL_BIN, "80100000"};
    py.env = {"PATH=/usr/bin:/bin"};
    py.timeout_ms = 30000;
    HostProcessResult r;
    std::string err;
    EXPECT_TRUE(host_process_run(py, r, err)) << err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

TEST(OverlayCapture, ACaptureOfTheOverlayProgramHoldsItsCodeAndTheWordsItRan)
{
    const fs::path folder = vmtest::make_temp_dir("vm_capture_");
    const fs::path path = run_with_capture(folder);
    const uint64_t sig = overlay_capture_write_json();
    ASSERT_NE(sig, 0u);
    const std::string seen = read_capture(path);
    // The overlay's page, with the guard word after it; its bytes are the disc file's.
    EXPECT_NE(seen.find("region 0x80100000 size 4100 guard 4\ncode equal 1\n"), std::string::npos) << seen;
    // Every word of the summing function was executed (the loop runs all of them).
    EXPECT_NE(seen.find("executed 80100000 80100004 80100008 8010000C 80100010 80100014 80100018 8010001C\n"),
              std::string::npos)
        << seen;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(sig));
    EXPECT_NE(seen.find(std::string("fnv64 ") + hex), std::string::npos) << seen;
    // The content history holds the same document under its signature; the same content again adds
    // nothing to it.
    const fs::path copy = fs::path(path.string() + ".d") / (std::string(hex) + ".json");
    EXPECT_EQ(file_text(copy), file_text(path));
    const auto history_files = [&] {
        return std::distance(fs::directory_iterator(path.string() + ".d"), fs::directory_iterator());
    };
    const auto kept = history_files();
    EXPECT_EQ(overlay_capture_write_json(), sig);
    EXPECT_EQ(history_files(), kept);
    overlay_capture_reset();
    fs::remove_all(folder);
}

TEST(OverlayCapture, AWriteThatFailsIsReportedAndLeavesThePreviousCaptureWhole)
{
    const fs::path folder = vmtest::make_temp_dir("vm_capture_fail_");
    const fs::path path = run_with_capture(folder);
    ASSERT_NE(overlay_capture_write_json(), 0u);
    const std::string before = file_text(path);
    // A disk that takes no more than 4 KiB per file is full for the capture (the limit holds for root
    // as well).
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved{}, small{};
    getrlimit(RLIMIT_FSIZE, &saved);
    small = saved;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    testing::internal::CaptureStderr();
    const uint64_t sig = overlay_capture_write_json();
    const std::string said = testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(sig, 0u);
    EXPECT_NE(said.find("velmorath: ERROR: latest capture write failed: " + path.string()), std::string::npos) << said;
    EXPECT_EQ(file_text(path), before);
    // A folder that cannot hold the file: reported, nothing replaced.
    const fs::path blocked = folder / "not_a_folder";
    std::ofstream(blocked) << "a file";
    ASSERT_EQ(overlay_capture_set_path((blocked / "overlay_captures.json").c_str()), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(overlay_capture_write_json(), 0u);
    const std::string blocked_said = testing::internal::GetCapturedStderr();
    EXPECT_NE(blocked_said.find("velmorath: ERROR: additive capture history write failed: "), std::string::npos)
        << blocked_said;
    EXPECT_NE(blocked_said.find("latest capture write failed"), std::string::npos) << blocked_said;
    EXPECT_EQ(file_text(path), before);
    overlay_capture_reset();
    fs::remove_all(folder);
}

TEST(OverlayCapture, TheAddendumRecordsEachNewCaptureOnce)
{
    const fs::path folder = vmtest::make_temp_dir("vm_capture_hist_");
    const fs::path persist = folder / "kept";
    const fs::path path = run_with_capture(folder, 1, nullptr);
    const fs::path addendum = folder / "overlay_captures.addendum.jsonl";
    EXPECT_EQ(std::string(overlay_capture_addendum_path()), addendum.string());
    const auto read_lines = [&] {
        std::vector<nlohmann::json> lines;
        std::ifstream in(addendum);
        for (std::string line; std::getline(in, line);)
            lines.push_back(nlohmann::json::parse(line, nullptr, false));
        return lines;
    };
    // Code the program's own DMAs overwrote was preserved (and recorded) during the run.
    const size_t during = read_lines().size();
    for (size_t i = 0; i < during; ++i)
        EXPECT_EQ(read_lines()[i]["reason"], "preserve-outgoing");
    const uint64_t first = overlay_capture_write_json();
    ASSERT_NE(first, 0u);
    EXPECT_EQ(overlay_capture_write_json(), first); // the same content: no second line
    // Without a persist folder the line carries the capture itself, minified.
    std::vector<nlohmann::json> lines = read_lines();
    ASSERT_EQ(lines.size(), during + 1);
    const nlohmann::json &mine = lines.back();
    EXPECT_EQ(mine["schema"], "velmorath overlay capture addendum v1");
    EXPECT_EQ(mine["game"], "SLUS-99999");
    EXPECT_EQ(mine["sequence"], int(during + 1));
    EXPECT_EQ(mine["reason"], "shutdown-or-manual");
    EXPECT_EQ(mine["captures"], nlohmann::json::parse(file_text(path)));
    // History configured again (a new session): with a persist folder, a copy there and a v2 line naming
    // it; with one that cannot be written, a v1 line.
    fs::create_directories(persist);
    overlay_capture_configure_history(1, persist.c_str(), "SLUS-99999");
    ASSERT_EQ(overlay_capture_write_json(), first);
    std::ofstream(folder / "blocked") << "a file";
    overlay_capture_configure_history(1, (folder / "blocked" / "kept").c_str(), "SLUS-99999");
    testing::internal::CaptureStderr();
    ASSERT_NE(overlay_capture_write_json(), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("velmorath: failed to persist overlay capture snapshot"),
              std::string::npos);
    lines = read_lines();
    ASSERT_EQ(lines.size(), during + 3);
    const nlohmann::json &v2 = lines[during + 1];
    EXPECT_EQ(v2["schema"], "velmorath overlay capture addendum v2");
    EXPECT_EQ(v2["sequence"], 1); // a new session numbers from 1
    const std::string kept = v2.value("snapshot", "");
    EXPECT_EQ(fs::path(kept).parent_path(), persist);
    EXPECT_EQ(file_text(kept), file_text(fs::path(path.string() + ".d") / (v2.value("fnv64", "") + ".json")));
    EXPECT_EQ(lines[during + 2]["schema"], "velmorath overlay capture addendum v1");
    overlay_capture_reset();
    fs::remove_all(folder);
}

// Host frames as the frame loop makes them: the frame counter moves, autocapture takes its step; a
// write in progress is waited for (it runs on the writer thread).
void wait_for_writer()
{
    int state = 0;
    for (int spin = 0; spin < 5000; ++spin) {
        overlay_autocapture_get_gates(nullptr, &state, nullptr, nullptr, nullptr, nullptr);
        if (state != 1)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void autocapture_frames(int n)
{
    for (int i = 0; i < n; ++i) {
        s_frame_count++;
        overlay_autocapture_tick();
        wait_for_writer();
    }
}

TEST(OverlayCapture, AutocaptureWritesOnItsThreadAndGivesUpASnapshotThatKeepsFailing)
{
    const fs::path folder = vmtest::make_temp_dir("vm_autocap_");
    const fs::path path = run_with_capture(folder);
    // Frames with autocapture off until the drive's last reads no longer count as a load.
    overlay_autocapture_reset();
    for (int i = 0; i < 600 && psx_machine_cd_load_in_progress(); ++i)
        autocapture_frames(1);
    EXPECT_STREQ(overlay_autocapture_gate_name(), "disabled");
    ASSERT_EQ(psx_machine_cd_load_in_progress(), 0);
    // Switched on, the first step samples the program's work and snapshots it; the write runs on the
    // writer thread and the next step collects it and asks the code provider (none is configured
    // here, so the request waits for its retry).
    overlay_autocapture_set_enabled(1);
    const std::string before = file_text(path);
    s_frame_count++;
    overlay_autocapture_tick();
    EXPECT_STREQ(overlay_autocapture_gate_name(), "none");
    wait_for_writer();
    autocapture_frames(1);
    EXPECT_STREQ(overlay_autocapture_gate_name(), "write-join");
    int provider_pending = 0;
    uint32_t provider_attempts = 0;
    overlay_autocapture_get_gates(nullptr, nullptr, nullptr, nullptr, &provider_pending, &provider_attempts);
    EXPECT_EQ(provider_pending, 1);
    EXPECT_EQ(provider_attempts, 1u);
    const std::string written = file_text(path);
    EXPECT_NE(written, before);
    const std::string seen = read_capture(path);
    EXPECT_NE(seen.find("code equal 1\n"), std::string::npos) << seen;
    // The snapshot took the evidence with it: the next capture starts from none.
    ASSERT_NE(overlay_capture_write_json(), 0u);
    EXPECT_EQ(file_text(path), "[\n\n]\n");

    // A capture folder that cannot be written: each retry fails, and the snapshot is given up after
    // the last one instead of being retried for ever.
    overlay_autocapture_reset();
    overlay_autocapture_set_enabled(1);
    std::ofstream(folder / "blocked") << "a file";
    ASSERT_EQ(overlay_capture_set_path((folder / "blocked" / "overlay_captures.json").c_str()), 1);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 400 && overlay_autocapture_dropped() == 0; ++i)
        autocapture_frames(1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(overlay_autocapture_dropped(), 1u);
    EXPECT_NE(said.find("velmorath: ERROR: overlay capture snapshot dropped after " +
                        std::to_string(kAutocaptureMaxAttempts) + " failed writes"),
              std::string::npos)
        << said;
    int job_pending = 1;
    overlay_autocapture_get_gates(nullptr, nullptr, &job_pending, nullptr, nullptr, nullptr);
    EXPECT_EQ(job_pending, 0);
    overlay_autocapture_reset();
    overlay_capture_reset();
    fs::remove_all(folder);
}

nlohmann::json request(const std::string &line)
{
    std::string reply;
    debug_server_run_line(line, reply);
    nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << reply;
    return j;
}

TEST(OverlayDispatch, TheDebugServerGivesTheDiagnosticsAndWritesOnlyInItsFolder)
{
    // A cache folder whose name needs escaping in JSON.
    const fs::path cache = make_cache("dbg\"quote");
    std::string err;
    ASSERT_TRUE(guest_machine_power_on(err, VM_GUEST_PROG_DIR "/guest_disc_overlay_dma.cue")) << err;
    overlay_loader_reset();
    overlay_loader_init(cache.c_str(), kGame, kConfigHash);
    setenv("PSX_OVERLAY_FP_LOG", "1", 1);
    // The call-site probe on the overlay's entry, armed before the program runs.
    EXPECT_EQ(request(R"({"cmd":"overlay_cps_probe","addr":"80100000"})")["count"], 0);
    ASSERT_EQ(guest_machine_run(600), GuestRunEnd::program_ended) << guest_tty_text();
    unsetenv("PSX_OVERLAY_FP_LOG");
    const fs::path out = cache.parent_path() / "debug_out";
    debug_server_set_output_folder(out);

    nlohmann::json j = request(R"({"cmd":"overlay_loader_status","id":1})");
    ASSERT_TRUE(j.value("ok", false)) << j.dump();
    EXPECT_EQ(j["cache_dir"], cache.string());
    EXPECT_EQ(j["dispatch_native"], 4);
    EXPECT_EQ(j["regions"], 1);
    // The rewritten byte made the shard stale once; the restored bytes made it valid again.
    EXPECT_EQ(j["invalidations"], 1);
    EXPECT_EQ(j["revalidations"], 1);

    // Each of the program's five calls of the entry reached the loader (a call may ask it more than once);
    // the last ran the shard, its ranges matching.
    j = request(R"({"cmd":"overlay_cps_probe"})");
    EXPECT_GE(j["count"], 5);
    EXPECT_EQ(j["chosen_addr"], "0x80100000");
    EXPECT_EQ(j["chosen_nranges"], 1);
    EXPECT_EQ(j["cands_in_range"], 1);
    EXPECT_EQ(j["crc_matched"], 1);
    EXPECT_EQ(j["outcome"], 1);

    j = request(R"({"cmd":"overlay_native_ring","id":2})");
    ASSERT_TRUE(j.value("ok", false)) << j.dump();
    EXPECT_EQ(j["ring"]["calls_total"], 4);
    ASSERT_EQ(j["ring"]["recent"].size(), 4u);
    EXPECT_EQ(j["ring"]["recent"][0]["addr"], "0x80100000");

    j = request(R"({"cmd":"overlay_candidates","id":3,"pc":"80100000","lazy":1})");
    ASSERT_TRUE(j.value("ok", false)) << j.dump();
    ASSERT_EQ(j["candidates"]["entries"].size(), 1u);
    EXPECT_EQ(j["candidates"]["entries"][0]["loaded"], 1);

    // The fingerprint file goes inside the output folder; a path leading out of it is refused.
    j = request(R"({"cmd":"overlay_fp_dump","id":4,"path":"fp/calls.json"})");
    ASSERT_TRUE(j.value("ok", false)) << j.dump();
    EXPECT_EQ(j["entries"], 4);
    EXPECT_EQ(j["file"], "fp/calls.json");
    std::ifstream in(out / "fp" / "calls.json");
    const nlohmann::json fp = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(fp.is_discarded());
    ASSERT_EQ(fp.size(), 4u);
    EXPECT_EQ(fp[0]["in_regs"][4], "0x0000000A"); // sum(10)
    EXPECT_EQ(fp[0]["out_regs"][2], "0x00000037");
    // The absolute path is beside the output folder, in the test's own, should the refusal fail.
    const std::string absolute = (out.parent_path() / "absolute.json").string();
    for (const std::string &bad : {std::string("../escape.json"), absolute}) {
        j = request(std::string(R"({"cmd":"overlay_fp_dump","id":5,"path":")") + bad + "\"}");
        EXPECT_FALSE(j.value("ok", true)) << bad;
    }
    EXPECT_FALSE(fs::exists(out.parent_path() / "escape.json"));
    EXPECT_FALSE(fs::exists(absolute));
    overlay_loader_reset();
}

} // namespace
