// Tests of the stand-in BIOS: its registration as the built-in backend, the kernel's boot on the
// emulated machine, and every kernel call it offers, exercised by our own cross-compiled programs
// whose checks land in a RAM mailbox.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "guest_machine.h"
#include "runtime/core/bios_hle.h"

namespace {

std::string disc(const char *name) { return std::string(VM_GUEST_PROG_DIR) + "/guest_disc_" + name + ".cue"; }

std::vector<uint8_t> read_file(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Boots with no disc in the drive; the kernel sets itself up and ends the run.
void boot_without_disc()
{
    std::string err;
    ASSERT_TRUE(guest_machine_power_on(err)) << err;
    ASSERT_EQ(guest_machine_run(600), GuestRunEnd::program_ended) << "the boot did not end within 600 frames";
}

// Boots the program's disc and runs it on the kernel; frames bounds the run.
void run_program(const char *name, uint32_t frames, bool hle_event_calls = false)
{
    std::string err;
    ASSERT_TRUE(guest_machine_power_on(err, disc(name).c_str())) << err;
    if (hle_event_calls)
        psx_bios_hle_configure(1, 0);
    ASSERT_EQ(guest_machine_run(frames), GuestRunEnd::program_ended)
        << name << " did not return within " << frames << " frames\n" << guest_tty_text();
    const Mbox m = guest_mbox();
    ASSERT_EQ(m.magic, MBOX_MAGIC) << name << " never started its checks";
    EXPECT_EQ(m.state, MBOX_DONE) << name << " stopped before its end";
    EXPECT_GT(m.checks, 0u);
    EXPECT_EQ(m.failures, 0u) << name << " failed at programs/" << name << ".c " << mbox_failed_lines(m);
}

uint32_t ram_word(uint32_t addr)
{
    uint32_t v = 0;
    psx_peek_word(addr, &v);
    return v;
}

} // namespace

TEST(BiosStandin, RegistersAsTheBuiltInImageWithTheBuiltFilesSizeAndCrc)
{
    bios_standin_register();
    const uint32_t count = psx_bios_registry_seeded_count();
    bios_standin_register();
    EXPECT_EQ(psx_bios_registry_seeded_count(), count);

    const PsxBiosBackend *b = psx_bios_find("OPENBIOS");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b, bios_standin_backend());
    EXPECT_EQ(psx_bios_bundled(), b);
    EXPECT_EQ(b->image->bundled, 1);

    const std::vector<uint8_t> image = read_file(VM_BIOS_IMAGE);
    ASSERT_EQ(image.size(), 524288u);
    EXPECT_EQ(b->image->size, image.size());
    EXPECT_EQ(b->image->crc32, uint32_t(crc32(0, image.data(), uInt(image.size()))));
    EXPECT_NE(b->image->deliver_event_ret, 0u);
    EXPECT_EQ(b->image->shell_entry_phys, 0u);
}

TEST(BiosStandin, BootSetsUpTheKernelAndEndsTheRunWhenThereIsNoDisc)
{
    boot_without_disc();
    EXPECT_NE(guest_tty_text().find("BIOS: cannot boot the disc: "), std::string::npos) << guest_tty_text();

    // Vectors: lui/addiu/jr/nop into the kernel at 0x80, 0xA0, 0xB0, 0xC0.
    const uint32_t vectors[][2] = {{0x80, 0x3C1A}, {0xA0, 0x3C08}, {0xB0, 0x3C08}, {0xC0, 0x3C08}};
    for (const auto &v : vectors) {
        SCOPED_TRACE(v[0]);
        EXPECT_EQ(ram_word(0x80000000u + v[0]) >> 16, v[1]);
        EXPECT_EQ(ram_word(0x80000008u + v[0]) & 0xFC1FFFFFu, 0x00000008u); // jr
    }
    // Table of tables: ExCB, PCB (current TCB first), TCBs (192 bytes each), EvCBs (28 bytes each).
    const uint32_t pcb = ram_word(0x80000108);
    const uint32_t tcbs = ram_word(0x80000110);
    EXPECT_EQ(ram_word(0x80000104), 4u * 8u);
    EXPECT_EQ(ram_word(0x8000010C), 4u);
    EXPECT_EQ(ram_word(pcb), tcbs);
    EXPECT_EQ(ram_word(0x80000114) % 192u, 0u);
    EXPECT_EQ(ram_word(tcbs), 0x4000u);
    EXPECT_EQ(ram_word(0x80000124) % 28u, 0u);
    EXPECT_GE(ram_word(0x80000124) / 28u, 16u);
    // A0 table at 0x200: every entry points into the kernel.
    for (uint32_t i = 0; i < 0xC0; ++i) {
        const uint32_t fn = ram_word(0x80000200u + 4 * i);
        EXPECT_TRUE(fn >= 0x80000500u && fn < 0x80010000u) << "A0 entry " << i;
    }
}

TEST(BiosStandin, TextAndMemoryCalls)
{
    run_program("calls_text", 200);
    const std::string tty = guest_tty_text();
    char expect[160];
    std::snprintf(expect, sizeof expect, "printf %d|%5d|%-4d|%04d|%u|%x|%X|%#x|%c|%s|%.2s|%%|%i\n", -42, 17, 3, 9,
                  4000000000u, 0xbeef, 0xBEEF, 0x10, 'k', "str", "trim", 5);
    EXPECT_NE(tty.find(expect), std::string::npos) << tty;
    // The console's printf also takes "-" after the width; python3's "%-2d|%-5s|%-08x|%-3c|%-*d|%-4i|%-+4d"
    // % (5, "ab", 0xbeef, "k", 4, 7, -3, 9) gives the same text with the flag before it.
    EXPECT_NE(tty.find("after width [5 |ab   |beef    |k  |7   |-3  |+9  ]\n"), std::string::npos) << tty;
    EXPECT_NE(tty.find("P\nputs line\n"), std::string::npos) << tty;
    EXPECT_NE(tty.find("BIOS: call A0:00 is not offered\n"), std::string::npos) << tty;
}

TEST(BiosStandin, EventsCriticalSectionsAndChainsInTheKernel)
{
    run_program("calls_events", 400);
    EXPECT_EQ(guest_mbox().value[0], 16u); // event blocks the kernel keeps
}

TEST(BiosStandin, EventsAgreeWhenTheRuntimeCarriesOutTheEventCalls)
{
    run_program("calls_events", 400, true);
    uint64_t host_calls = 0;
    for (uint64_t s = 0; s < psx_hle_ring_seq(); ++s) {
        const PsxHleCallRecord *r = psx_hle_ring_entry(s);
        if (r && r->kind == 1)
            host_calls += r->repeat;
    }
    EXPECT_GT(host_calls, 10u);
}

TEST(BiosStandin, HookEntryIntHandlerCountsVBlanks)
{
    run_program("calls_hook", 400);
    EXPECT_GE(guest_mbox().value[0], 10u);
}

TEST(BiosStandin, PadReadsFollowStartStopAndClear)
{
    run_program("calls_pad", 400);
}

TEST(BiosStandin, OlderPadSetUpWritesTheButtonWordAtEachVBlank)
{
    run_program("calls_pad_init", 600);
    // The whole machine has a pad in port 1 with nothing pressed and none in port 2: both halves are
    // FFFFh (raw active-low data, and the empty port's value), so the program's wait on its cleared
    // word ended.
    EXPECT_EQ(guest_mbox().value[0], 0xFFFFFFFFu);
    EXPECT_NE(guest_tty_text().find("PAD_init word FFFFFFFF\n"), std::string::npos) << guest_tty_text();
    EXPECT_EQ(guest_tty_text().find("is not offered"), std::string::npos) << guest_tty_text();
}

TEST(BiosStandin, RootCounterSetAndStartDriveATickEvent)
{
    run_program("calls_rcnt", 600);
    // Ten frames of a 240 Hz tick: the program checks the range, the count is shown here.
    std::printf("counter 2 ticks in 10 frames: %u\n", guest_mbox().value[0]);
    EXPECT_EQ(guest_tty_text().find("is not offered"), std::string::npos) << guest_tty_text();
}

// Each mode bit SetRCnt sets, held to what it does on the counter (the program's checks name the bit
// that failed on the guest's TTY).
TEST(BiosStandin, RootCounterModeBitsActAsTheKernelReferenceSays)
{
    run_program("calls_rcnt_bits", 600);
    EXPECT_NE(guest_tty_text().find(" failed\n"), std::string::npos) << guest_tty_text();
    EXPECT_EQ(guest_tty_text().find("FAILED"), std::string::npos) << guest_tty_text();
    EXPECT_GE(guest_mbox().value[0], 20u) << "checks that ran";
}

TEST(BiosStandin, ExceptionsGoToTheProgramsOwnA0_40Handler)
{
    run_program("calls_exception", 400);
    EXPECT_EQ(guest_mbox().value[0], 2u); // the handler's calls
    EXPECT_EQ(guest_tty_text().find("unexpected exception"), std::string::npos) << guest_tty_text();
}

TEST(BiosStandin, ExceptionWithTheKernelsA0_40EntryIsReportedAndHalts)
{
    std::string err;
    ASSERT_TRUE(guest_machine_power_on(err, disc("unresolved").c_str())) << err;
    EXPECT_EQ(guest_machine_run(60), GuestRunEnd::frame_limit) << "the program ran on past its fault";
    const Mbox m = guest_mbox();
    ASSERT_EQ(m.magic, MBOX_MAGIC);
    EXPECT_NE(m.state, MBOX_DONE);
    EXPECT_EQ(m.checks, 0u);
    char expect[64];
    std::snprintf(expect, sizeof expect, "BIOS: unexpected exception 4 at %08X; halted\n", m.value[0]);
    EXPECT_NE(m.value[0], 0u);
    EXPECT_NE(guest_tty_text().find(expect), std::string::npos) << guest_tty_text();
}

TEST(BiosStandin, ProgramReturningFromItsEntryEndsTheRun)
{
    run_program("returns", 400);
    EXPECT_NE(guest_tty_text().find("test program: returning after 3 frames\n"), std::string::npos);
}

// ---- BIOS modules ------------------------------------------------------------------------------
// The console images cannot be used here: a copy of the stand-in image with one byte of its padding
// changed stands for a console image, known through a test-only row of the known-image table. The
// toolchain folder holds the stand-in build script (tests/codeload/fixtures/), which compiles the
// fixture module with the host C++ compiler.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "codeload/bios_module.h"
#include "codeload/overlay_abi.h"
#include "tests/test_temp.h"

namespace {

namespace fs = std::filesystem;

struct ModuleSetup {
    fs::path root;  // the executable's folder as the builder sees it
    fs::path image; // the "console" image
    uint32_t crc = 0;
};

void write_text(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string text_of(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

ModuleSetup module_setup(const std::string &tag, const std::string &jobs_more = "")
{
    ModuleSetup m;
    m.root = vmtest::make_temp_dir("vm_biosmod_" + tag + "_");
    const fs::path t = m.root / "overlay_toolchain";
    fs::create_directories(t / "python");
    fs::create_symlink("/usr/bin/python3", t / "python" / "python3");
    const std::string src = VM_SOURCE_DIR;
    fs::copy_file(src + "/tests/codeload/fixtures/bios_module_build.py", t / "bios_module_build.py");
    write_text(t / "velmorath-bios", "the BIOS recompiler the script would start");
    write_text(t / "compiler.txt", std::string(VM_HOST_CXX) + "\n");
    for (const char *h : {"codeload/bios_module_abi.h", "codeload/overlay_abi.h", "runtime/core/psx_abi.h",
                          "runtime/core/bios_backend.h"}) {
        fs::create_directories((t / "include" / h).parent_path());
        fs::copy_file(src + "/" + h, t / "include" / h);
    }
    write_text(t / "bios_jobs.json", "{" + jobs_more + "\"source\": \"" + src + "/tests/codeload/fixtures/bios_module.cpp\"}");
    std::vector<uint8_t> bytes = read_file(VM_BIOS_IMAGE);
    EXPECT_EQ(bytes.size(), 0x80000u);
    // Each set-up its own image: a module registered by an earlier one is never this image's.
    static uint8_t serial = 0;
    bytes[0x7FFF0] ^= uint8_t(0x5A + serial++);
    m.image = m.root / "SCPHTEST.BIN";
    std::ofstream(m.image, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    m.crc = uint32_t(crc32(0L, bytes.data(), uInt(bytes.size())));
    static const PsxKnownBiosImage row = {"SCPHTEST", "SCPH-TEST", 0, 0x80000u};
    PsxKnownBiosImage mine = row;
    mine.crc32 = m.crc;
    psx_bios_module_set_test_image(&mine);
    std::string err;
    EXPECT_TRUE(guest_machine_power_on(err)) << err;
    return m;
}

std::vector<std::pair<float, std::string>> g_progress;
void on_progress(void *, float fraction, const char *text) { g_progress.emplace_back(fraction, text); }

} // namespace

TEST(BiosModule, AKnownImageIsBuiltOnceCachedLoadedAndRegistered)
{
    const ModuleSetup m = module_setup("good");
    const std::string root = m.root.string();
    EXPECT_TRUE(psx_bios_module_supported(root.c_str()));
    EXPECT_STREQ(psx_bios_module_known_id(m.crc, 0x80000u), "SCPH-TEST");
    EXPECT_EQ(psx_bios_module_known_id(m.crc, 0x80001u), nullptr);
    EXPECT_FALSE(psx_bios_module_is_cached(m.image.c_str(), root.c_str()));
    g_progress.clear();
    psx_bios_module_set_progress(on_progress, nullptr);
    char err[256] = {};
    testing::internal::CaptureStdout();
    const PsxBiosBackend *b = psx_bios_module_acquire(m.image.c_str(), root.c_str(), true, err, sizeof err);
    const std::string said = testing::internal::GetCapturedStdout();
    psx_bios_module_set_progress(nullptr, nullptr);
    ASSERT_NE(b, nullptr) << err << "\n" << said;
    // The module in its cache folder, named after the image.
    char path[1400];
    ASSERT_TRUE(psx_bios_module_cache_path(root.c_str(), "SCPHTEST", m.crc, path, sizeof path));
    char want[64];
    std::snprintf(want, sizeof want, "/bm2_%08x_f0/SCPHTEST_%08X.dll", PSX_CODEGEN_HASH, m.crc);
    EXPECT_EQ(std::string(path), root + "/cache/bios/linux-x64" + want);
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_TRUE(psx_bios_module_is_cached(m.image.c_str(), root.c_str()));
    EXPECT_NE(said.find("psx_bios_module: building SCPHTEST backend from " + m.image.string() + " with gcc"),
              std::string::npos)
        << said;
    // The script's progress lines, as fractions and texts; the opcode notice is not one.
    const std::vector<std::pair<float, std::string>> expected = {
        {0.02f, "Starting the BIOS build\xE2\x80\xA6"},
        {0.05f, "dump: 524288 bytes from " + m.image.string()},
        {0.15f, "Recompiling your BIOS image\xE2\x80\xA6"},
        {0.3f, "Compiling the BIOS backend (this is the long step)\xE2\x80\xA6"},
        {0.9f, "Checking the built backend\xE2\x80\xA6"},
        {1.0f, "BIOS backend ready."}};
    EXPECT_EQ(g_progress, expected);
    // The script got exactly the contract's arguments, nothing on standard input, and none of the
    // runtime's own environment.
    const nlohmann::json run = nlohmann::json::parse(text_of(m.root / "overlay_toolchain" / "last_bios_run.json"));
    EXPECT_EQ(run["argv"], nlohmann::json({"--dump", m.image.string(), "--toolchain",
                                           (m.root / "overlay_toolchain").string(), "--stem", "SCPHTEST", "--out",
                                           path, "--flavor", "0", "--arch-abi", "linux-x64", "--compiler", "gcc",
                                           "--gcc", VM_HOST_CXX}));
    EXPECT_EQ(run["stdin"], "");
    EXPECT_FALSE(run["env"].contains("VM_GUEST_PROG_DIR"));
    // Registered; its calls come through, with what it read from the callback table at init.
    bool listed = false;
    for (uint32_t i = 0; i < psx_bios_registry_count(); ++i)
        listed = listed || psx_bios_registry()[i] == b;
    EXPECT_TRUE(listed);
    EXPECT_STREQ(b->image->image_id, "TESTBIOS");
    CPUState cpu = {};
    b->dispatch(&cpu, 0xBFC00000u);
    EXPECT_EQ(cpu.gpr[2], 1u);
    EXPECT_EQ(cpu.gpr[3], g_psx_ram_mask);
    // A second acquire takes the registered backend without looking at the cache.
    fs::remove(path);
    EXPECT_EQ(psx_bios_module_acquire(m.image.c_str(), root.c_str(), false, err, sizeof err), b);
    psx_bios_module_set_test_image(nullptr);
    fs::remove_all(m.root);
}

TEST(BiosModule, ARefusedModuleOrBuildLeavesTheInterpreterBackendRunning)
{
    struct Row {
        const char *name;
        std::string jobs;
        const char *reason;
    };
    char hash[96];
    std::snprintf(hash, sizeof hash, "freshly built module rejected: codegen hash %08x != host %08x",
                  PSX_CODEGEN_HASH ^ 1u, PSX_CODEGEN_HASH);
    char hash_define[48];
    std::snprintf(hash_define, sizeof hash_define, "\"MODULE_HASH=0x%08Xu\"", PSX_CODEGEN_HASH ^ 1u);
    const Row rows[] = {
        {"another ABI", "\"defines\": [\"MODULE_ABI=3\"], ", "freshly built module rejected: ABI tag 00000003 != host 00000002"},
        {"another code generation", std::string("\"defines\": [") + hash_define + "], ", hash},
        {"init refuses", "\"defines\": [\"MODULE_REFUSE\"], ", "freshly built module rejected: module init refused the callback tables"},
        {"no dispatch", "\"defines\": [\"MODULE_NO_DISPATCH\"], ", "freshly built module rejected: module descriptor incomplete"},
        {"the script fails", "\"exit\": 1, ", "bios_module_build.py exited 1 (see log above)"},
        {"no module written", "\"write\": false, ", "builder reported success but wrote no module"},
        {"the script hangs", "\"hang\": true, ", "bios_module_build.py timed out after 1 s and was ended"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A short time-out only where the script hangs: a compile on a loaded machine takes seconds.
        const bool hangs = row.jobs.find("hang") != std::string::npos;
        psx_bios_module_set_build_timeout_ms(hangs ? 1000 : 0);
        const ModuleSetup m = module_setup("refused", row.jobs);
        const PsxBiosBackend *active = psx_bios_active;
        char err[256] = {};
        testing::internal::CaptureStdout();
        EXPECT_EQ(psx_bios_module_acquire(m.image.c_str(), m.root.c_str(), true, err, sizeof err), nullptr);
        testing::internal::GetCapturedStdout();
        EXPECT_STREQ(err, row.reason);
        EXPECT_EQ(psx_bios_active, active);
        EXPECT_EQ(psx_bios_registry_count(), psx_bios_registry_seeded_count());
        fs::remove_all(m.root);
    }
    psx_bios_module_set_build_timeout_ms(0);
    // A cached module of another generation is dropped: with building not allowed it is not rebuilt.
    {
        const ModuleSetup m = module_setup("stale", std::string("\"defines\": [") + hash_define + "], ");
        char err[256] = {};
        testing::internal::CaptureStdout();
        EXPECT_EQ(psx_bios_module_acquire(m.image.c_str(), m.root.c_str(), true, err, sizeof err), nullptr);
        char path[1400];
        ASSERT_TRUE(psx_bios_module_cache_path(m.root.c_str(), "SCPHTEST", m.crc, path, sizeof path));
        EXPECT_TRUE(fs::exists(path));
        EXPECT_EQ(psx_bios_module_acquire(m.image.c_str(), m.root.c_str(), false, err, sizeof err), nullptr);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_STREQ(err, "not built yet");
        EXPECT_NE(said.find(std::string("psx_bios_module: cached module ") + path + " rejected: codegen hash"),
                  std::string::npos)
            << said;
        EXPECT_FALSE(fs::exists(path));
        fs::remove_all(m.root);
    }
    // An image no row knows, and the interpreter backend still runs a program.
    char err[256] = {};
    psx_bios_module_set_test_image(nullptr);
    const ModuleSetup none = module_setup("unknown");
    psx_bios_module_set_test_image(nullptr);
    EXPECT_EQ(psx_bios_module_acquire(none.image.c_str(), none.root.c_str(), true, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "no shipped profile matches this image (size/CRC)");
    fs::remove_all(none.root);
    run_program("returns", 600);
}
