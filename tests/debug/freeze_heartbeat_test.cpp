// The freeze watchdog: the wedge classification and the dump policy as tables, the dump file name
// bound, the heartbeat file replaced whole (a new file under the name each time, always complete
// JSON for python3), and, in a child process, an emulator thread blocked for 3 s leaving a
// hard_freeze dump whose stack names the blocking function.
#include "debug/freeze_heartbeat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "runtime/core/memory.h"
#include "tests/runtime/config/scratch_util.h"

namespace {

int mdec_idle(uint32_t) { return 0; }
int mdec_busy(uint32_t) { return 1; }

TEST(FreezeClassify, KindsFromTwoSamples)
{
    struct Row {
        const char *name;
        FreezeSample now, then;
        int (*mdec)(uint32_t);
        int kind;
    };
    FreezeSample base{};
    base.frame = 20000;
    base.cur_fn = 0x80010000;
    auto at = [&](uint64_t frame, uint64_t exc_re, uint32_t fn, uint64_t insns) {
        FreezeSample x = base;
        x.frame = frame;
        x.exc_re = exc_re;
        x.cur_fn = fn;
        x.dirty_insns = insns;
        return x;
    };
    const Row rows[] = {
        {"frames stopped", at(20000, 0, 1, 0), at(20000, 0, 2, 0), mdec_idle, kFreezeHard},
        {"storm", at(20005, 200010, 1, 0), at(20000, 0, 1, 0), mdec_idle, kFreezeReentryStorm},
        {"slow with progress", at(20005, 0, 1, 0), at(20000, 0, 2, 0), mdec_idle, kFreezeSlowFrames},
        {"healthy", at(20100, 0, 1, 0), at(20000, 0, 2, 0), mdec_idle, kFreezeHealthy},
        {"interpreter progress", at(20100, 0, 1, 5), at(20000, 0, 1, 4), mdec_idle, kFreezeHealthy},
        {"spin", at(20100, 0, 1, 4), at(20000, 0, 1, 4), mdec_idle, kFreezeSpin},
        {"spin while a movie plays", at(20100, 0, 1, 4), at(20000, 0, 1, 4), mdec_busy, kFreezeHealthy},
    };
    for (const Row &row : rows)
        EXPECT_EQ(freeze_classify(row.now, row.then, row.mdec), row.kind) << row.name;
}

TEST(FreezeClassify, WithoutTranslatedTextATakenInterruptIsProgress)
{
    // The interpreter runs every instruction, a spinning loop's too: its count says nothing.
    auto at = [](uint64_t frame, uint64_t insns, uint64_t irqs, uint32_t store_pc) {
        FreezeSample x{};
        x.frame = frame;
        x.cur_fn = 0x1FC00200;
        x.store_pc = store_pc;
        x.dirty_insns = insns;
        x.irq_taken = irqs;
        x.interpreted_only = 1;
        return x;
    };
    const struct {
        const char *name;
        FreezeSample now, then;
        int kind;
    } rows[] = {
        {"spinning with interrupts off", at(20100, 900, 7, 0x80000D58), at(20000, 100, 7, 0x80000D58), kFreezeSpin},
        {"waiting on interrupts", at(20100, 900, 107, 0x80002EE8), at(20000, 100, 7, 0x80002EE8), kFreezeHealthy},
        {"storing elsewhere", at(20100, 900, 7, 0x80011AB8), at(20000, 100, 7, 0x80002EE8), kFreezeHealthy},
    };
    for (const auto &row : rows)
        EXPECT_EQ(freeze_classify(row.now, row.then, mdec_idle), row.kind) << row.name;
}

TEST(FreezeDumpPolicy, OneDumpPerClassAndEpisodes)
{
    FreezeDumpPolicy p{};
    EXPECT_EQ(freeze_dump_policy_observe(&p, kFreezeSlowFrames, 0), 1);
    freeze_dump_policy_record_result(&p, 1);
    EXPECT_EQ(freeze_dump_policy_observe(&p, kFreezeSlowFrames, 0), 0) << "same episode";
    EXPECT_EQ(freeze_dump_policy_observe(&p, kFreezeHard, 0), 1) << "an episode turning hard";
    freeze_dump_policy_record_result(&p, 1);
    EXPECT_EQ(p.successful, 2u);
    for (int i = 0; i < 20; ++i)
        freeze_dump_policy_observe(&p, kFreezeHealthy, 0);
    EXPECT_EQ(p.episode_active, 0u);
    EXPECT_EQ(freeze_dump_policy_observe(&p, kFreezeHard, 0), 0) << "the hard class had its dump";
    EXPECT_EQ(p.suppressed, 1u);
    FreezeDumpPolicy q{};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(freeze_dump_policy_observe(&q, kFreezeSpin, 0), 1);
        freeze_dump_policy_record_result(&q, 0);
    }
    EXPECT_EQ(freeze_dump_policy_observe(&q, kFreezeSpin, 0), 0) << "three failures disable the class";
    EXPECT_EQ(q.failed, 3u);
    EXPECT_EQ(freeze_dump_policy_observe(&q, kFreezeHard, 1), 0) << "no dump after a fatal stop";
}

TEST(FreezeDumpPolicy, FileNameMustFit)
{
    char buf[128];
    EXPECT_EQ(freeze_dump_format_path(buf, sizeof buf, "psx-runtime", 1700000000, 3), 1);
    EXPECT_STREQ(buf, "psx_freeze_dump_psx-runtime_1700000000_3.json");
    EXPECT_EQ(freeze_dump_format_path(buf, 20, "psx-runtime", 1, 0), 0);
    EXPECT_EQ(freeze_dump_format_path(nullptr, 10, "x", 1, 0), 0);
}

// python3 reads the file with its json module and evaluates expression on it (r); no shell.
int python_ok(const std::filesystem::path &file, const char *expression)
{
    return cfgtest::run_argv({"python3", "-c",
                              std::string("import json,sys; r=json.load(open(sys.argv[1])); sys.exit(0 if (") +
                                  expression + ") else 1)",
                              file.string()});
}

// Blocks the calling (emulator) thread until released; its name is what the dump must show. The bound
// only keeps a broken watchdog from hanging the suite.
std::atomic<int> g_release{0};
__attribute__((noinline)) void velmorath_test_block_emulator_thread()
{
    for (int i = 0; i < 60000 && !g_release.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    asm volatile("" ::: "memory");
}

// The watchdog's wake-ups, driven: `running` of them while the emulator thread runs ten frames
// between two, then `blocked` while it is blocked (a helper thread takes those, as the watchdog's
// own thread would). Returns once the emulator thread is released.
void drive_watchdog(const char *backend, int running, int blocked)
{
    s_frame_count = 0;
    freeze_heartbeat_drive_for_test();
    freeze_heartbeat_start(backend);
    for (int i = 0; i < running; ++i) {
        s_frame_count += 10;
        freeze_heartbeat_step_for_test();
    }
    std::thread watchdog([blocked] {
        for (int i = 0; i < blocked; ++i)
            freeze_heartbeat_step_for_test();
        g_release = 1;
    });
    velmorath_test_block_emulator_thread();
    watchdog.join();
}

TEST(FreezeHeartbeat, BlockedEmulatorThreadLeavesAHardFreezeDump)
{
    // 23 wake-ups of running frames (230 frames), then 30 with none.
    const std::filesystem::path dir = cfgtest::scratch_dir();
    EXPECT_EXIT(
        {
            psx_crash_trace_set_folder(dir.c_str());
            memory_reset();
            drive_watchdog("wd-test", 23, 30);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<std::filesystem::path> dumps;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("psx_freeze_dump_wd-test_", 0) == 0)
            dumps.push_back(e.path());
    ASSERT_EQ(dumps.size(), 1u) << "one dump, of the hard freeze, in " << dir;
    const std::filesystem::path dump = dumps[0];
    EXPECT_EQ(python_ok(dump, "r['wedge_kind_name'] == 'hard_freeze'"), 0);
    EXPECT_EQ(python_ok(dump, "len(r['heartbeat_ring']) >= 20 and r['frame_history'] == []"), 0);
    EXPECT_EQ(python_ok(dump, "any('velmorath_test_block_emulator_thread' in f.get('symbol', '') for f in r['main_stack'])"),
              0)
        << dump;
    EXPECT_EQ(python_ok(dir / "psx_freeze_heartbeat.json",
                        "r['backend'] == 'wd-test' and r['automatic_freeze_dumps'] == 1 and r['frame_count'] == 230"),
              0);
}

std::atomic<int> g_in_write{0};

// Holds the write a second, far longer than the process takes to exit without waiting for it.
void slow_write()
{
    g_in_write = 1;
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A process that exits while the watchdog writes the heartbeat file ends after that write, so no
// temporary is left in the folder; a killed run's temporary is removed by the next start.
TEST(FreezeHeartbeat, ExitWaitsForTheWriteAndTheNextStartRemovesATemporary)
{
    const std::filesystem::path dir = cfgtest::scratch_dir();
    EXPECT_EXIT(
        {
            psx_crash_trace_set_folder(dir.c_str());
            memory_reset();
            freeze_heartbeat_drive_for_test();
            freeze_heartbeat_start("wd-exit");
            freeze_heartbeat_set_write_hook_for_test(slow_write);
            new std::thread([] { freeze_heartbeat_step_for_test(); }); // still writing at the exit
            while (!g_in_write)
                std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "psx_freeze_heartbeat.json.tmp"));
    EXPECT_EQ(python_ok(dir / "psx_freeze_heartbeat.json", "r['backend'] == 'wd-exit'"), 0);

    {
        std::ofstream left(dir / "psx_freeze_heartbeat.json.tmp");
        left << "{\"backend\": \"cut";
    }
    EXPECT_EXIT(
        {
            psx_crash_trace_set_folder(dir.c_str());
            freeze_heartbeat_drive_for_test();
            freeze_heartbeat_start("wd-next");
            _exit(std::filesystem::exists(dir / "psx_freeze_heartbeat.json.tmp") ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "")
        << "the next start removes a killed run's temporary";
}

TEST(FreezeHeartbeat, StartHeldBeforeTheFirstFramesLeavesNoDump)
{
    // A start that holds its first frames for seconds (a software GL compiling its programs) is
    // not a freeze; the same block after the start is (the test above).
    const std::filesystem::path dir = cfgtest::scratch_dir();
    EXPECT_EXIT(
        {
            psx_crash_trace_set_folder(dir.c_str());
            memory_reset();
            drive_watchdog("wd-start", 1, 30);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    for (const auto &e : std::filesystem::directory_iterator(dir))
        EXPECT_NE(e.path().filename().string().rfind("psx_freeze_dump_", 0), 0u) << e.path();
    EXPECT_EQ(python_ok(dir / "psx_freeze_heartbeat.json", "r['backend'] == 'wd-start' and r['frame_count'] == 10"), 0);
}

// Every wake-up puts a new file in place (a new inode), and a reader on another thread never finds a
// partial one whenever it reads. The exit status: 0, or 2 for a partial file, 3 for a wake-up that
// left the old file in place.
int replace_heartbeat_file(const std::filesystem::path &dir)
{
    freeze_heartbeat_drive_for_test();
    freeze_heartbeat_start(nullptr);
    const std::filesystem::path file = dir / "psx_freeze_heartbeat.json";
    std::atomic<int> stop{0};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            std::ifstream in(file, std::ios::binary);
            if (!in)
                continue;
            std::stringstream text;
            text << in.rdbuf();
            const std::string t = text.str();
            if (t.empty() || t.front() != '{' || t.substr(t.size() - 2) != "}\n")
                torn = 1;
            ++reads;
        }
    });
    ino_t seen = 0;
    int replaced = 0;
    for (int i = 0; i < 40; ++i) {
        freeze_heartbeat_step_for_test();
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && st.st_ino != seen) {
            seen = st.st_ino;
            ++replaced;
        }
    }
    // The reader has read at least once after the last replacement.
    for (const int at = reads.load(); reads.load() < at + 2;)
        std::this_thread::yield();
    stop = 1;
    reader.join();
    return torn ? 2 : replaced == 40 ? 0 : 3;
}

TEST(FreezeHeartbeat, HeartbeatFileIsReplacedWhole)
{
    const std::filesystem::path dir = cfgtest::scratch_dir();
    EXPECT_EXIT(
        {
            psx_crash_trace_set_folder(dir.c_str());
            memory_reset();
            _exit(replace_heartbeat_file(dir));
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(python_ok(dir / "psx_freeze_heartbeat.json",
                        "r['backend'] == 'psx-runtime' and r['fatal'] is None and r['automatic_freeze_dump_limit'] == 2"),
              0);
}

} // namespace
