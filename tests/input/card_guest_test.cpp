// End to end: a cross-compiled guest program writes a memory-card sector through SIO0 as a card
// driver does, waits two VBlanks and reads it back, while the headless host frame runs at every
// VBlank. The card protocol must answer as the public protocol says, and the host frame must have
// saved the changed card to its file once the transfer was over.
#include <gtest/gtest.h>

#include <string>

#include "gpu/gpu.h"
#include "host/host_frame.h"
#include "host/host_input.h"
#include "input/dev_input.h"
#include "input/input_config.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "input/sio_diag.h"
#include "input_test_support.h"
#include "sio_guest_machine.h"
#include "tests/runtime/core/interp_test_support.h"

namespace {

constexpr uint32_t kMailbox = 0x80180000u;
constexpr uint32_t kMagic = 0xCA4DCA4Du;
constexpr uint32_t kSector = 0x0101;

class CardGuest : public ::testing::Test {
protected:
    void SetUp() override
    {
        inputtest::reset_sio_guest_machine(cpu);
        sio_diag_reset();
        memcard_reset();
        dir = inputtest::scratch_dir();
        memcard_init(dir.string());
    }
    void TearDown() override
    {
        gpu_set_vblank_callback(nullptr);
        g_headless = 0;
        memcard_reset();
    }
    CPUState cpu{};
    std::filesystem::path dir;
};

TEST_F(CardGuest, GuestWritesASectorThatTheHostFrameSavesAndReadsItBack)
{
    std::string err;
    ASSERT_TRUE(interp_test_load_exe(cpu, VM_CARD_RW_EXE, err)) << err;
    psx_scheduler_run(&cpu);
    ASSERT_EQ(ram_word_at(kMailbox), kMagic) << "the program did not finish";
    EXPECT_EQ(ram_word_at(kMailbox + 4), 0u) << "no wait ran out";
    EXPECT_EQ(ram_word_at(kMailbox + 8), uint32_t('G')) << "write end byte";
    EXPECT_EQ(ram_word_at(kMailbox + 12), uint32_t('G')) << "read end byte";
    EXPECT_EQ(ram_word_at(kMailbox + 20), 0x08u) << "FLAG of a freshly inserted card";
    EXPECT_EQ(ram_word_at(kMailbox + 24), 0x00u) << "FLAG after the write";

    std::string want(128, '\0');
    uint8_t sum = uint8_t((kSector >> 8) ^ (kSector & 0xFF));
    for (int i = 0; i < 128; ++i) {
        want[size_t(i)] = char(i ^ 0x5A);
        sum ^= uint8_t(i ^ 0x5A);
    }
    EXPECT_EQ(ram_word_at(kMailbox + 16), sum) << "read checksum";
    std::string got(128, '\0');
    for (int i = 0; i < 128; ++i)
        got[size_t(i)] = char(memory_get_ram_ptr()[(kMailbox + 0x100 + uint32_t(i)) & 0x1FFFFFu]);
    EXPECT_EQ(got, want) << "the sector as read back";

    // The host frame handed the card to the writer thread; once that has written it, the file holds it.
    memcard_wait_writes();
    EXPECT_EQ(memcard_is_dirty(0), 0) << "the host frame saved the card";
    const std::string file = inputtest::read_file(dir / "card1.mcd");
    ASSERT_EQ(file.size(), 131072u);
    EXPECT_EQ(file.substr(kSector * 128, 128), want);
}

} // namespace
