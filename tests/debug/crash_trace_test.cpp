// Tests of how a run ends, each in a child process: the fatal stop ends it with status 1 and its
// message when no debug server listens, and keeps answering (ping from the I/O thread, quit ending
// with status 0) when one does; a NULL write leaves psx_last_run_report.json with its members and
// the process dies of the same signal; SIGTERM takes the exit road with status 0. The report is
// read back by python3's json module.
#include "debug/crash_trace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "debug/debug_server.h"
#include "runtime/core/memory.h"
#include "tests/debug/loopback_client.h"
#include "tests/runtime/config/scratch_util.h"

namespace {

std::string exchange(int port, const char *line)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = loopback_connect(port);
        if (fd < 0) {
            usleep(10000);
            continue;
        }
        send(fd, line, std::strlen(line), MSG_NOSIGNAL);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
            out.append(buf, size_t(n));
        close(fd);
        return out;
    }
    return "";
}

// A post-mortem client: the halted process must still answer; a wrong answer ends it with 3.
void client_then_quit(int port)
{
    if (exchange(port, "{\"cmd\":\"ping\"}\n") != "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n")
        _exit(3);
    if (exchange(port, "{\"cmd\":\"frame\",\"id\":4}\n").find("\"id\":4,\"ok\":true") == std::string::npos)
        _exit(4);
    if (exchange(port, "{\"cmd\":\"quit\",\"id\":5}\n") != "{\"id\":5,\"ok\":true}\n")
        _exit(5);
}

// python3 reads the report with its json module and evaluates expression on it (r); no shell, so
// the expression's quotes reach python as written.
int python_check(const std::filesystem::path &report, const char *expression)
{
    return cfgtest::run_argv({"python3", "-c",
                              std::string("import json,sys; r=json.load(open(sys.argv[1])); sys.exit(0 if (") +
                                  expression + ") else 1)",
                              report.string()});
}

TEST(FatalHalt, EndsTheProcessWithItsMessage)
{
    const std::filesystem::path dir = cfgtest::scratch_dir();
    psx_crash_trace_set_folder(dir.c_str());
    EXPECT_EXIT(psx_fatal_halt("guest broke"), ::testing::ExitedWithCode(1), "FATAL: guest broke");
    EXPECT_EXIT(psx_fatal_halt(nullptr), ::testing::ExitedWithCode(1), "FATAL: \\(fatal\\)");
    // The report keeps the fatal reason: the at-exit report does not replace it.
    const std::filesystem::path report = dir / "psx_last_run_report.json";
    ASSERT_TRUE(std::filesystem::exists(report));
    EXPECT_EQ(python_check(report, "r['reason'] == '(fatal)' and r['native_stack'] is not None"), 0);
}

TEST(FatalHalt, KeepsAnsweringWhileTheServerListens)
{
    const std::filesystem::path dir = cfgtest::scratch_dir();
    const int port = loopback_free_port();
    EXPECT_EXIT(
        {
            psx_crash_trace_set_folder(dir.c_str());
            memory_reset();
            debug_server_init(port);
            std::thread(client_then_quit, port).detach();
            psx_fatal_halt("stuck \"here\"\nfor good");
        },
        ::testing::ExitedWithCode(0), "TCP debug server stays live on port");
    const std::filesystem::path report = dir / "psx_last_run_report.json";
    // The quote escaped, the line break dropped; the report of the fatal stop stays after quit.
    EXPECT_EQ(python_check(report, "r['reason'] == 'stuck \\\"here\\\"for good'"), 0);
}

TEST(CrashReport, NullWriteLeavesTheReportAndDiesOfTheSignal)
{
    const std::filesystem::path dir = cfgtest::scratch_dir();
    EXPECT_EXIT(
        {
            psx_crash_trace_set_folder(dir.c_str());
            psx_crash_trace_install_handlers();
            memory_reset();
            *static_cast<volatile int *>(nullptr) = 1;
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const std::filesystem::path report = dir / "psx_last_run_report.json";
    ASSERT_TRUE(std::filesystem::exists(report));
    struct Row {
        const char *what;
        const char *expression;
    };
    const Row rows[] = {
        {"reason", "r['reason'] == 'signal_11' and r['exit_origin'] == 'unknown'"},
        {"members in order",
         "[k for k in r if k != 'extra'] == ['reason','exit_origin','autocompile_degraded','autocompile_degraded_reason',"
         "'build','timestamp','frame','dispatch_depth','last_func_addr','last_store_pc','interp_unsupported','seh','cpu',"
         "'ram_peeks','overlay_loader','recursion_func','recent_fn','span_paths','native_stack','dispatch_tail',"
         "'unknown_dispatch_tail','segment_misses','dirty_block_tail']"},
        {"exception members",
         "list(r['seh']) == ['code','address','access','fault_addr','rip','rsp','stack_base','stack_limit','thread_id',"
         "'registers','module','module_base','module_offset','stack_scan']"},
        {"overlay loader", "len(r['overlay_loader']) == 16 and r['overlay_loader']['loads_allowed'] == 1"},
        {"native stack", "list(r['native_stack']) == ['module_base','text_lo_rva','text_hi_rva','frames','total_frames',"
                         "'runs_emitted','histogram']"},
        {"fault", "r['seh']['access'] == 'write' and int(r['seh']['fault_addr'], 16) == 0 and r['seh']['code'] == '0x0000000B'"},
        {"faulting module", "r['seh']['module'].endswith('crash_trace_test')"},
        {"cpu", "r['cpu'] is None"},
        {"peeks", "r['ram_peeks']['scratchpad']['len'] == 1024 and r['ram_peeks']['jal_target']['len'] == 0"},
        {"final write", "r['native_stack']['total_frames'] >= 1 and 'dirty_block_tail' in r and 'segment_misses' in r"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(python_check(report, row.expression), 0) << row.what;
}

TEST(CrashReport, TerminationSignalTakesTheExitRoad)
{
    const std::filesystem::path dir = cfgtest::scratch_dir();
    EXPECT_EXIT(
        {
            psx_crash_trace_set_folder(dir.c_str());
            psx_crash_trace_install_handlers();
            raise(SIGTERM);
            // The run goes on until its next poll, which ends it through exit().
            debug_server_poll();
            _exit(7);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(python_check(dir / "psx_last_run_report.json", "r['reason'] == 'atexit' and r['exit_origin'] == 'signal_sigterm'"),
              0);
}

// The marker a test's exit step or last-writes hook leaves, in the folder the test's child was given.
std::filesystem::path s_marker;

void write_marker(const char *text)
{
    FILE *f = std::fopen(s_marker.c_str(), "w");
    if (!f)
        return;
    std::fputs(text, f);
    std::fclose(f);
}

// An exit step asked to stop twice more while it runs: it must run to its end.
void slow_exit_step()
{
    raise(SIGTERM);
    usleep(200000);
    raise(SIGINT);
    usleep(200000);
    write_marker("exit step done");
}

TEST(CrashReport, RepeatedStopRequestsLeaveTheExitRoadWhole)
{
    const std::filesystem::path dir = cfgtest::scratch_dir();
    s_marker = dir / "marker.txt";
    EXPECT_EXIT(
        {
            psx_crash_trace_set_folder(dir.c_str());
            psx_crash_trace_install_handlers();
            std::atexit(slow_exit_step);
            // Asked twice before the run polls (timeout asks the program, then its group).
            raise(SIGTERM);
            raise(SIGTERM);
            debug_server_poll();
            _exit(7);
        },
        ::testing::ExitedWithCode(0), "asked again to stop: the run is ending in order");
    EXPECT_EQ(cfgtest::read_file(s_marker), "exit step done");
    EXPECT_EQ(python_check(dir / "psx_last_run_report.json", "r['reason'] == 'atexit' and r['exit_origin'] == 'signal_sigterm'"),
              0);
}

void last_writes() { write_marker("cards written"); }

TEST(CrashReport, ARunThatNoLongerPollsIsEndedAfterTheGracePeriodItsLastWritesFirst)
{
    const std::filesystem::path dir = cfgtest::scratch_dir();
    s_marker = dir / "marker.txt";
    EXPECT_EXIT(
        {
            psx_crash_trace_set_folder(dir.c_str());
            psx_crash_trace_install_handlers();
            psx_crash_trace_set_last_writes(last_writes);
            raise(SIGHUP);
            raise(SIGHUP);
            // Never polls again.
            for (;;)
                pause();
        },
        ::testing::KilledBySignal(SIGHUP), "did not end within 5 s of the request to stop: ending it now");
    EXPECT_EQ(cfgtest::read_file(s_marker), "cards written");
    EXPECT_EQ(python_check(dir / "psx_last_run_report.json",
                           "r['reason'] == 'stop_grace_expired' and r['exit_origin'] == 'signal_sighup'"),
              0);
}

// One request alone waits for the poll however long it takes: the grace period is for a repeat.
TEST(CrashReport, OneRequestWaitsForThePollPastTheGracePeriod)
{
    const std::filesystem::path dir = cfgtest::scratch_dir();
    EXPECT_EXIT(
        {
            psx_crash_trace_set_folder(dir.c_str());
            psx_crash_trace_install_handlers();
            raise(SIGINT);
            sleep(6);
            debug_server_poll();
            _exit(7);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(python_check(dir / "psx_last_run_report.json", "r['reason'] == 'atexit' and r['exit_origin'] == 'signal_sigint'"),
              0);
}

} // namespace
