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
    ASSERT_TRUE(guest_machine_run(600)) << "the boot did not end within 600 frames";
}

// Boots the program's disc and runs it on the kernel; frames bounds the run.
void run_program(const char *name, uint32_t frames, bool hle_event_calls = false)
{
    std::string err;
    ASSERT_TRUE(guest_machine_power_on(err, disc(name).c_str())) << err;
    if (hle_event_calls)
        psx_bios_hle_configure(1, 0);
    ASSERT_TRUE(guest_machine_run(frames)) << name << " did not return within " << frames << " frames\n"
                                           << guest_tty_text();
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
    // The whole machine has a pad in port 1 with nothing pressed and none in port 2.
    EXPECT_EQ(guest_mbox().value[0], 0u);
    EXPECT_NE(guest_tty_text().find("PAD_init word 00000000\n"), std::string::npos) << guest_tty_text();
    EXPECT_EQ(guest_tty_text().find("is not offered"), std::string::npos) << guest_tty_text();
}

TEST(BiosStandin, RootCounterSetAndStartDriveATickEvent)
{
    run_program("calls_rcnt", 600);
    // Ten frames of a 240 Hz tick: the program checks the range, the count is shown here.
    std::printf("counter 2 ticks in 10 frames: %u\n", guest_mbox().value[0]);
    EXPECT_EQ(guest_tty_text().find("is not offered"), std::string::npos) << guest_tty_text();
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
    EXPECT_FALSE(guest_machine_run(60)) << "the program ran on past its fault";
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
