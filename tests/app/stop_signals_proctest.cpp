// The real velmorath asked to stop twice, as timeout(1) asks (the program, then its group), as a
// second Ctrl+C does and as session managers may: the orderly exit is not cut short, so what the guest
// wrote to memory card 1 just before is on the card at the next start, the exit status is 0 and the run
// report is written. A run that no longer polls (its main thread held where it is, through ptrace, as
// a call that never returns would hold it) is still ended once the grace period is over, its memory
// cards written first, and dies of the signal.
#include <sys/ptrace.h>

#include <nlohmann/json.hpp>

#include "tests/app/app_test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class StopSignals : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = apptest::scratch_dir();
        exe = apptest::install_program(VM_VELMORATH_EXE, dir);
        apptest::install_bios(VM_BIOS_IMAGE, dir);
    }
    json report() const
    {
        const std::string text = apptest::read_file(dir / "psx_last_run_report.json");
        return text.empty() ? json() : json::parse(text, nullptr, false);
    }
    // The sample's line once it has written its count of starts to card 1.
    static std::string start_line(int n)
    {
        return "tty: Velmorath sample: card 1 start " + std::to_string(n) + ", saves 0";
    }
    fs::path dir, exe;
};

// The main thread stopped where it is; the run's other threads go on (and take the signals).
bool hold_main_thread(pid_t pid, std::string &why)
{
    if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0 || ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) {
        why = std::string("ptrace: ") + std::strerror(errno);
        return false;
    }
    int status = 0;
    if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) {
        why = "the main thread did not stop";
        return false;
    }
    return true;
}

TEST_F(StopSignals, TwoRequestsAMillisecondApartKeepTheCardWriteTheStatusAndTheReport)
{
    constexpr int kRuns = 20;
    int repeats_taken = 0;
    for (int n = 1; n <= kRuns; ++n) {
        SCOPED_TRACE("run " + std::to_string(n));
        fs::remove(dir / "psx_last_run_report.json");
        apptest::Started game;
        ASSERT_TRUE(game.start(exe, {"--headless", "--disc", VM_SAMPLE_CUE}, dir));
        // Each start reads the count the run before it wrote: a write lost at the end shows here.
        ASSERT_TRUE(apptest::wait_for([&] { return apptest::has_line(game.err(), start_line(n)) || !game.running(); }, 90))
            << game.err();
        ASSERT_TRUE(game.running()) << game.err();
        kill(game.pid, SIGTERM);
        usleep(1000);
        kill(-game.pid, SIGTERM);
        ASSERT_TRUE(apptest::wait_for([&] { return !game.running(); }, 90)) << "the run did not end";
        ASSERT_TRUE(WIFEXITED(game.status)) << "ended by signal " << WTERMSIG(game.status) << "\n" << game.err();
        EXPECT_EQ(WEXITSTATUS(game.status), 0) << game.err();
        // Two requests that come before the program took the first are one request (signals of a kind
        // do not queue); the runs where the program took both are counted.
        repeats_taken += game.err().find("velmorath: asked again to stop") != std::string::npos;
        const json r = report();
        ASSERT_TRUE(r.is_object()) << "no run report";
        EXPECT_EQ(r["reason"], "atexit");
        EXPECT_EQ(r["exit_origin"], "signal_sigterm");
    }
    std::printf("the program took the repeated request in %d of %d runs\n", repeats_taken, kRuns);
    // The card read as a plain 128 KiB image: the last sector holds the sample's record.
    const std::string check = "python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
                              "s=d[1023*128:1024*128]; assert s[:8]==b'VMSAMPLE' and "
                              "struct.unpack('<II',s[8:16])==(" + std::to_string(kRuns) + ",0)\" " +
                              (dir / "card1.mcd").string();
    EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST_F(StopSignals, ARunThatNoLongerPollsIsEndedAfterTheGracePeriodItsCardsWrittenFirst)
{
    apptest::Started game;
    ASSERT_TRUE(game.start(exe, {"--headless", "--disc", VM_SAMPLE_CUE}, dir));
    ASSERT_TRUE(apptest::wait_for([&] { return apptest::has_line(game.err(), start_line(1)) || !game.running(); }, 90))
        << game.err();
    std::string why;
    ASSERT_TRUE(hold_main_thread(game.pid, why)) << why;
    // Asked again until the run took the repeat (two requests before it took the first are one).
    kill(game.pid, SIGTERM);
    const std::string repeat_taken = "velmorath: asked again to stop";
    ASSERT_TRUE(apptest::wait_for(
        [&] {
            kill(-game.pid, SIGTERM);
            return game.err().find(repeat_taken) != std::string::npos || !game.running();
        },
        60))
        << game.err();
    // The repeat alone ends nothing: the run has its grace period (5 s) to end in order.
    usleep(1000000);
    EXPECT_TRUE(game.running()) << "ended at once by the repeated request";
    ASSERT_TRUE(apptest::wait_for([&] { return !game.running(); }, 90)) << "a run that no longer polls was not ended";
    ASSERT_TRUE(WIFSIGNALED(game.status)) << "status " << game.status << "\n" << game.err();
    EXPECT_EQ(WTERMSIG(game.status), SIGTERM);
    const std::string err = game.err();
    EXPECT_NE(err.find("velmorath: the run did not end within 5 s of the request to stop: ending it now"),
              std::string::npos) << err;
    EXPECT_NE(err.find("velmorath: memory cards written before the end"), std::string::npos) << err;
    const json r = report();
    ASSERT_TRUE(r.is_object()) << "no run report";
    EXPECT_EQ(r["reason"], "stop_grace_expired");
    EXPECT_EQ(r["exit_origin"], "signal_sigterm");
}

} // namespace
