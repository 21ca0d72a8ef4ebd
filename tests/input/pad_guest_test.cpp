// End to end: a cross-compiled guest program, loaded from a test disc by the boot file its
// SYSTEM.CNF names, polls both pads through SIO0 after each VBlank while the headless host frame
// runs at every VBlank and holds the pad words PSX_HOLD_PADS names. The guest must read exactly
// those words in the digital pad's poll reply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "host/host_frame.h"
#include "host/host_input.h"
#include "input/dev_input.h"
#include "input/input_config.h"
#include "input/mod_controller.h"
#include "input/sio.h"
#include "input_test_support.h"
#include "sio_guest_machine.h"
#include "tests/devices/cdrom/disc_boot_file.h"
#include "tests/runtime/core/interp_test_support.h"

namespace {

constexpr uint32_t kMailbox = 0x80180000u;
constexpr uint32_t kMagic = 0x9AD5EAD5u;

class PadGuest : public ::testing::Test {
protected:
    void SetUp() override
    {
        inputtest::reset_sio_guest_machine(cpu);
    }
    void TearDown() override
    {
        gpu_set_vblank_callback(nullptr);
        g_headless = 0;
        unsetenv("PSX_HOLD_PADS");
        dev_input_reset();
        mod_pad_transform_reset();
        mod_controller_source_reset();
    }
    // Loads the program from the disc (through a copy in the test's own folder, which the EXE
    // loader reads) and runs it; false with a message when it did not finish cleanly.
    ::testing::AssertionResult run()
    {
        std::string err;
        std::vector<uint8_t> bytes;
        if (!disctest::boot_file_from_disc(VM_PAD_DISC_CUE, bytes, err))
            return ::testing::AssertionFailure() << err;
        const std::filesystem::path exe = inputtest::scratch_dir() / "boot.exe";
        inputtest::write_file(exe, std::string(bytes.begin(), bytes.end()));
        if (!interp_test_load_exe(cpu, exe.c_str(), err))
            return ::testing::AssertionFailure() << err;
        psx_scheduler_run(&cpu);
        if (ram_word_at(kMailbox) != kMagic)
            return ::testing::AssertionFailure() << "the program did not finish";
        return ::testing::AssertionSuccess();
    }
    static std::vector<uint8_t> reply(int frame, int port)
    {
        std::vector<uint8_t> r;
        for (int i = 0; i < 5; ++i)
            r.push_back(uint8_t(ram_word_at(kMailbox + 4u * uint32_t(4 + 10 * frame + 5 * port + i))));
        return r;
    }
    CPUState cpu{};
};

TEST_F(PadGuest, GuestReadsTheHeldPadWords)
{
    setenv("PSX_HOLD_PADS", "bfff,ffef", 1);
    PlayerInput &p1 = input_players()[0];
    p1.source = kSourceKeyboard;
    p1.pad_mode = kPadModeDigital;
    input_players()[1].pad_mode = kPadModeDigital; // the pad the hold plugs into port 1
    refresh_player_devices();
    ASSERT_TRUE(run());
    EXPECT_EQ(ram_word_at(kMailbox + 4), 0u) << "no wait ran out";
    for (int f = 0; f < 3; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        EXPECT_EQ(reply(f, 0), (std::vector<uint8_t>{0xFF, 0x41, 0x5A, 0xFF, 0xBF})) << "Cross held on port 0";
        EXPECT_EQ(reply(f, 1), (std::vector<uint8_t>{0xFF, 0x41, 0x5A, 0xEF, 0xFF}))
            << "Up held on port 1, which the hold plugs in";
    }
}

TEST_F(PadGuest, WithoutAHoldThePadIsReleasedAndTheEmptyPortAnswersNothing)
{
    PlayerInput &p1 = input_players()[0];
    p1.source = kSourceKeyboard;
    p1.pad_mode = kPadModeDigital;
    refresh_player_devices();
    ASSERT_TRUE(run());
    EXPECT_EQ(reply(2, 0), (std::vector<uint8_t>{0xFF, 0x41, 0x5A, 0xFF, 0xFF}));
    EXPECT_EQ(reply(2, 1), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF})) << "port 1 has no pad";
}

// A mod's pad transform changes what the game reads from both keyboard players' pads (nothing
// held): port 0 gets Circle, port 1 Up with Triangle. Live pads are sampled only with a host that
// is not headless (headless runs take override words alone, which bypass the resolver).
int press_by_port(const PSXModPadFrame *in, PSXModPadOutput *out)
{
    out->buttons = in->buttons & (in->player == 0 ? ~(1u << 13) : ~((1u << 12) | (1u << 4)));
    return 1;
}

TEST_F(PadGuest, APadTransformChangesTheWordsTheGuestReads)
{
    for (int p = 0; p < 2; ++p) {
        input_players()[p].source = kSourceKeyboard;
        input_players()[p].pad_mode = kPadModeDigital;
    }
    refresh_player_devices();
    g_headless = 0;
    const PSXModPadTransform xf = {24, 0x1, 0, 0, press_by_port};
    ASSERT_EQ(psx_mod_set_pad_transform(0, &xf), 1);
    ASSERT_EQ(psx_mod_set_pad_transform(1, &xf), 1);
    ASSERT_TRUE(run());
    EXPECT_EQ(ram_word_at(kMailbox + 4), 0u) << "no wait ran out";
    for (int f = 1; f < 3; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        EXPECT_EQ(reply(f, 0), (std::vector<uint8_t>{0xFF, 0x41, 0x5A, 0xFF, 0xDF})) << "Circle";
        EXPECT_EQ(reply(f, 1), (std::vector<uint8_t>{0xFF, 0x41, 0x5A, 0xEF, 0xEF})) << "Up with Triangle";
    }
}

} // namespace
