// The device deadline cache changes no behaviour: the same guest run with the cache (the default)
// and with PSX_DEADLINE_CACHE=0, which asks every device at every step as the scheduler did before
// the cache, gives the same state digests at every VBlank (VRAM, so the picture, among them) and the
// same sound: the SPU's output, taken at every sample boundary by the mid-frame audio pump as the
// host audio takes it, and the same pumps (their count and cycles between VBlanks: the catch-up at
// the VBlank makes up the sound of a missed boundary, not the pump). Idle skipping is on, as a player
// runs. In check mode the cache compares each cached distance with the device's own answer and must
// find none that differs; the real program in check mode says so at exit, on standard error and in
// its run report. The discs: the sample game (GPU transfers, MDEC, SPU voices, pads), the test discs
// that keep a memory card and the CD-ROM drive busy, one whose long ordering table is sent across the
// VBlank, a root counter's target and the SPU's sample events at another node each frame (a CPU hold
// runs the transfer without a device service per word while nothing else falls due), and one whose
// program makes register writes that change another device's next event, holds the CPU with a
// transfer while the drive, SIO0 and the MDEC's DMA work, and aims a root counter's event at the
// VBlank's cycle inside a transfer. Each run is a fresh process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "audio/spu.h"
#include "input/memcard.h"
#include "runtime/core/gpu_ll.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/timers.h"
#include "state_machine.h"
#include "tests/app/app_test_support.h"

namespace {

struct Row {
    StateDigestRow digests;
    uint32_t audio;    // CRC-32 of the SPU output since the previous VBlank
    uint32_t samples;  // stereo frames of it
    uint32_t mid_walk; // 1 when the VBlank came while a GPU linked-list transfer held the CPU
    uint32_t on_target; // 1 when root counter 0, on the system clock, reached its target at the VBlank's cycle
    uint32_t spu_irq;  // 1 when the SPU's interrupt (its sample events) was on at the VBlank
    uint64_t cycle;    // the clock at the VBlank
    uint32_t pumps;    // sample-boundary pumps since the previous VBlank
    uint32_t pump_crc; // CRC-32 of each of those pumps' clock and stereo frames taken
};

struct Disc {
    const char *name;
    const char *cue;
    uint32_t frames;
    bool cards;
    bool spu_switched_at_vblanks; // the SPU's interrupt, on at two VBlanks in a row, was on between them
};

void PrintTo(const Disc &d, std::ostream *os) { *os << d.name; }

const Disc kDiscs[] = {
    {"sample", VM_SAMPLE_CUE, 600, false, true},
    {"card_writer", VM_CARD_WRITER_CUE, 120, true, true},
    {"cd_reader", VM_CD_READER_CUE, 150, false, true},
    {"ot_sweep", VM_OT_SWEEP_CUE, 200, false, true},
    // The boot's VBlanks (about 40) and one whole sweep of the aimed case: its 64 frames aim at each
    // cycle around the VBlank's once; a later sweep repeats the same aims in the same timings.
    {"deadline_cases", VM_DEADLINE_CASES_CUE, 104, false, false},
};

struct Recording {
    std::vector<Row> rows;
    uint32_t limit = 0;
    uint32_t crc = 0;
    uint32_t samples = 0;
    uint32_t pumps = 0;
    uint32_t pump_crc = 0;
};

Recording g_rec;

// The stereo frames taken.
uint32_t take_audio()
{
    int16_t buf[2048];
    uint32_t taken = 0;
    for (;;) {
        const uint32_t n = spu_output_pop(buf, 1024);
        if (n == 0)
            return taken;
        g_rec.crc = uint32_t(crc32(g_rec.crc, reinterpret_cast<const Bytef *>(buf), uInt(n * 4)));
        g_rec.samples += n;
        taken += n;
    }
}

// A pump at a boundary the other run has not, or at another cycle, changes its row even where the
// catch-up at the VBlank leaves the same sound.
void pump()
{
    const uint64_t now = psx_get_cycle_count();
    spu_catch_up();
    const uint32_t taken = take_audio();
    g_rec.pumps++;
    g_rec.pump_crc = uint32_t(crc32(g_rec.pump_crc, reinterpret_cast<const Bytef *>(&now), sizeof now));
    g_rec.pump_crc = uint32_t(crc32(g_rec.pump_crc, reinterpret_cast<const Bytef *>(&taken), sizeof taken));
}

void vblank()
{
    spu_catch_up();
    take_audio();
    Row r{};
    state_digest_row(&g_guest_machine.cpu, &r.digests);
    r.audio = g_rec.crc;
    r.samples = g_rec.samples;
    r.mid_walk = uint32_t(dma_gpu_linked_list_active());
    uint16_t count = 0, target = 0;
    uint32_t mode = 0;
    timers_get_debug(0, &count, &target, &mode, nullptr);
    r.on_target = uint32_t((mode & 0x900u) == 0x800u && count == target);
    r.spu_irq = (spu_ctrl_read() >> 6) & 1u;
    r.cycle = psx_get_cycle_count();
    r.pumps = g_rec.pumps;
    r.pump_crc = g_rec.pump_crc;
    g_rec.rows.push_back(r);
    g_rec.crc = 0;
    g_rec.samples = 0;
    g_rec.pumps = 0;
    g_rec.pump_crc = 0;
    if (g_rec.rows.size() >= g_rec.limit)
        psx_request_return_to_lobby();
}

// Runs the disc in a child process with PSX_DEADLINE_CACHE=mode; rows and the check mode's
// mismatch count come back through a file.
bool run_mode(const Disc &d, const char *mode, std::vector<Row> &rows, uint64_t &mismatches, std::string &err)
{
    const std::string dir = state_scratch_dir((std::string(d.name) + "_" + mode).c_str());
    const std::string path = dir + "/rows.bin";
    const pid_t child = fork();
    if (child < 0) {
        err = "fork failed";
        return false;
    }
    if (child == 0) {
        setenv("PSX_DEADLINE_CACHE", mode, 1);
        memcard_reset();
        if (d.cards)
            memcard_init(dir + "/cards");
        std::string e;
        if (!state_power_on(dir, e, d.cue))
            _exit(2);
        g_idle_skip_enabled = 1;
        g_rec = Recording{};
        g_rec.limit = d.frames;
        psx_set_midframe_audio_pump(pump);
        gpu_set_vblank_callback(vblank);
        g_guest_machine.frames = 0;
        g_guest_machine.frame_limit = d.frames + 1;
        psx_clear_return_to_lobby();
        psx_scheduler_run(&g_guest_machine.cpu);
        const uint64_t m = psx_devices_deadline_mismatches();
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char *>(&m), sizeof m);
        f.write(reinterpret_cast<const char *>(g_rec.rows.data()), std::streamsize(g_rec.rows.size() * sizeof(Row)));
        _exit(f.good() ? 0 : 3);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        err = std::string("run with PSX_DEADLINE_CACHE=") + mode + " failed, status " + std::to_string(status);
        return false;
    }
    std::ifstream f(path, std::ios::binary);
    f.read(reinterpret_cast<char *>(&mismatches), sizeof mismatches);
    Row r;
    while (f.read(reinterpret_cast<char *>(&r), sizeof r))
        rows.push_back(r);
    return true;
}

// The first row at which two runs differ and what differs; -1 when equal.
int first_difference(const std::vector<Row> &a, const std::vector<Row> &b, std::string &what)
{
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        char names[128];
        if (state_digest_diff(a[i].digests, b[i].digests, names, sizeof names)) {
            what = names;
            return int(i);
        }
        if (a[i].audio != b[i].audio || a[i].samples != b[i].samples) {
            what = "audio";
            return int(i);
        }
        if (a[i].pumps != b[i].pumps || a[i].pump_crc != b[i].pump_crc) {
            what = "pumps (" + std::to_string(a[i].pumps) + " against " + std::to_string(b[i].pumps) + ")";
            return int(i);
        }
    }
    if (a.size() != b.size()) {
        what = "length";
        return int(std::min(a.size(), b.size()));
    }
    return -1;
}

class DeviceDeadlines : public ::testing::TestWithParam<Disc> {};

TEST_P(DeviceDeadlines, CachedRunMatchesTheRunThatAsksEveryDeviceAtEveryStep)
{
    const Disc &d = GetParam();
    std::vector<Row> cached, fresh, checked;
    uint64_t m_cached = 0, m_fresh = 0, m_checked = 0;
    std::string err;
    ASSERT_TRUE(run_mode(d, "1", cached, m_cached, err)) << err;
    ASSERT_TRUE(run_mode(d, "0", fresh, m_fresh, err)) << err;
    ASSERT_TRUE(run_mode(d, "check", checked, m_checked, err)) << err;
    ASSERT_EQ(cached.size(), d.frames);
    uint64_t samples = 0;
    for (const Row &r : cached)
        samples += r.samples;
    if (std::string(d.name) == "sample") {
        // The sample sounds: the comparison covers real audio, not silence.
        EXPECT_GT(samples, uint64_t(d.frames) * 700) << "the SPU made too few samples";
    }
    if (std::string(d.name) == "ot_sweep") {
        // The case the disc is for: the VBlank inside a transfer that holds the CPU, at many nodes.
        uint32_t mid_walk = 0;
        for (const Row &r : cached)
            mid_walk += r.mid_walk;
        EXPECT_GE(mid_walk, d.frames / 4) << "VBlanks inside a GPU linked-list transfer";
    }
    if (std::string(d.name) == "deadline_cases") {
        // The aimed case: the counter's event, the VBlank and an SPU boundary due in one step inside a
        // transfer, at least once.
        uint32_t on_target = 0, mid_walk = 0;
        for (const Row &r : cached) {
            on_target += r.on_target;
            mid_walk += r.mid_walk;
        }
        EXPECT_GE(on_target, 1u) << "VBlanks at which root counter 0 reached its target";
        EXPECT_GE(mid_walk, d.frames / 2) << "VBlanks inside a GPU linked-list transfer";
    }
    if (d.spu_switched_at_vblanks) {
        // A frame with the SPU's sample events on throughout has a pump at each sample boundary, one
        // every 768 cycles (33,868,800 Hz / 44,100 Hz), besides the VBlank's own: in the run that asks
        // every device at every step as in the cached one.
        uint32_t whole = 0;
        for (const std::vector<Row> *run : {&fresh, &cached}) {
            for (size_t i = 1; i < run->size(); ++i) {
                const Row &a = (*run)[i - 1], &b = (*run)[i];
                if (!a.spu_irq || !b.spu_irq)
                    continue;
                whole++;
                EXPECT_EQ(b.pumps, (b.cycle - a.cycle) / 768 + 1) << "pumps in the frame before VBlank " << i;
            }
        }
        if (std::string(d.name) == "ot_sweep") {
            EXPECT_GE(whole, d.frames / 2) << "frames with the SPU's sample events on throughout";
        }
    }
    std::string what;
    int first = first_difference(cached, fresh, what);
    EXPECT_EQ(first, -1) << "cache on against asking every time: first difference at VBlank " << first << " in "
                         << what;
    first = first_difference(checked, fresh, what);
    EXPECT_EQ(first, -1) << "check mode against asking every time: first difference at VBlank " << first << " in "
                         << what;
    EXPECT_EQ(m_checked, 0u) << "cached distances the devices contradicted";
}

// The VBlanks the program's heartbeat file counted (0 before its first writing).
uint64_t heartbeat_vblanks(const std::filesystem::path &dir)
{
    const std::string text = apptest::read_file(dir / "psx_freeze_heartbeat.json");
    const std::string key = "\"vblank_raise_count\": ";
    const size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

// The count the check line of the program's standard error gives; "" when the line is missing.
std::string check_line_count(const std::string &err)
{
    const std::string head = "velmorath: deadline cache check: ", tail = " cached distances contradicted by the devices";
    for (const std::string &line : apptest::lines_of(err))
        if (line.rfind(head, 0) == 0 && line.size() > head.size() + tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            return line.substr(head.size(), line.size() - head.size() - tail.size());
    return "";
}

// The real program in check mode, run headless on the disc as a player runs it, until its heartbeat
// has counted the row's VBlanks, then ended as a player ends it (SIGTERM takes the exit road): the
// check line on its standard error and its run report, read by python3's json module, say how many
// cached distances the devices contradicted.
TEST_P(DeviceDeadlines, TheProgramInCheckModeFindsNoCachedDistanceContradicted)
{
    const Disc &d = GetParam();
    const std::filesystem::path dir = apptest::scratch_dir();
    const std::filesystem::path exe = apptest::install_program(VM_VELMORATH_EXE, dir);
    apptest::install_bios(VM_BIOS_IMAGE, dir);
    apptest::Started run;
    ASSERT_TRUE(run.start(exe, {"--headless", "--disc", d.cue}, dir, {{"PSX_DEADLINE_CACHE", "check"}}));
    // A bound for a run that stalls, not for speed: the longest disc took 242 s beside busy loops on two
    // cores with the suite around it.
    const bool ran = apptest::wait_for([&] { return !run.running() || heartbeat_vblanks(dir) >= d.frames; }, 600);
    const bool alive = run.running();
    const int status = run.stop(SIGTERM);
    ASSERT_TRUE(ran && alive) << "the program ended or stalled before " << d.frames << " VBlanks\n" << run.err();
    EXPECT_EQ(status, 0) << run.err();
    EXPECT_EQ(check_line_count(run.err()), "0") << run.err();
    const std::string report = (dir / "psx_last_run_report.json").string();
    EXPECT_EQ(cfgtest::command_output("python3 -c \"import json,sys; r=json.load(open(sys.argv[1])); "
                                      "print(r['reason'], r['deadline_cache_check']['mismatches'])\" " +
                                      report),
              "atexit 0\n");
}

INSTANTIATE_TEST_SUITE_P(Discs, DeviceDeadlines, ::testing::ValuesIn(kDiscs),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
