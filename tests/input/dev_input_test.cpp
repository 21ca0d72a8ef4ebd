// Developer and override input: the PSX_DEV_INPUT switch, injected port-0 words (d-pad into the
// left stick of an analog pad, a wheel stays a JogCon), the end of a port-1 injection, and
// PSX_HOLD_PADS.
#include "input/dev_input.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "input/input_config.h"
#include "input/keybinds.h"
#include "input/sio.h"
#include "sio_transfer.h"

namespace {

// Each test calls the override functions directly, then reads the port back through the pad
// getters or a simulated poll, so both the stored state and the polled reply are covered. The
// environment variables and the input state outlive a single test, so the fixture clears the
// variables first and resets dev_input last, which makes the next query read the environment
// afresh.
class DevInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("PSX_DEV_INPUT");
        unsetenv("PSX_HOLD_PADS");
        sio_init();
        input_config_reset();
        psx_keybinds_reset();
        dev_input_reset();
    }
    void TearDown() override
    {
        unsetenv("PSX_DEV_INPUT");
        unsetenv("PSX_HOLD_PADS");
        dev_input_reset();
    }
    // Source and mode are only fields of the player entry until the refresh applies them to the
    // port, so the refresh has to come last.
    static void player1(uint32_t mode)
    {
        input_players()[0].source = kSourceKeyboard;
        input_players()[0].pad_mode = mode;
        refresh_player_devices();
    }
};

TEST_F(DevInput, SwitchValues)
{
    struct Row {
        const char *value;
        bool on;
    };
    // Case and surrounding blanks are ignored, while "2" and the near miss "truee" stay off.
    const Row rows[] = {{" TRUE ", true}, {"yes", true}, {"1", true}, {"On", true},
                        {"2", false},     {"", false},   {"0", false}, {"truee", false}};
    for (const Row &r : rows) {
        setenv("PSX_DEV_INPUT", r.value, 1);
        dev_input_reset();
        EXPECT_EQ(dev_any_input_enabled(), r.on) << "\"" << r.value << "\"";
    }
    setenv("PSX_DEV_INPUT", "1", 1);
    dev_input_reset();
    ASSERT_TRUE(dev_any_input_enabled());
    // No reset follows this change, so the value read earlier must still hold.
    setenv("PSX_DEV_INPUT", "0", 1);
    EXPECT_TRUE(dev_any_input_enabled()) << "read once";
}

TEST_F(DevInput, InjectedUpOnAnAnalogPadPushesTheLeftStickUp)
{
    player1(kPadModeAnalog);
    // Buttons are active low: 0xFFEF is 0xFFFF with bit 4 (Up) cleared. On the Y axis 0x00 is full
    // up and 0x80 the centre.
    apply_input_override_to_sio(0xFFEF);
    uint8_t sticks[4];
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(sticks[0], 0x80);
    EXPECT_EQ(sticks[1], 0x00);
    EXPECT_EQ(sio_get_pad_buttons_slot(0), int16_t(0xFFEF));
    apply_input_override_to_sio(0xFFDF); // Right
    // Y is back at 0x80, so each injected word sets both axes and leaves nothing of the previous
    // direction.
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(sticks[0], 0xFF);
    EXPECT_EQ(sticks[1], 0x80);
}

TEST_F(DevInput, DigitalInjectionKeepsTheSticksCentred)
{
    player1(kPadModeDigital);
    apply_input_override_to_sio(0xFFEF);
    uint8_t sticks[4];
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(sticks[1], 0x80);
    EXPECT_EQ(inputtest::sio_polled_word(0), 0xFFEF);
}

TEST_F(DevInput, WheelStaysAJogcon)
{
    player1(kPadModeDigital);
    // Set after the refresh, with the pad mode still digital: the flag alone must make the
    // injection present a JogCon.
    input_players()[0].is_wheel = 1;
    apply_input_override_to_sio(0xFFFF);
    EXPECT_EQ(inputtest::sio_transfer({0x01, 0x42, 0x00})[1].rx, 0xE3) << "the request lands at the address";
    EXPECT_EQ(sio_get_pad_analog(0), kPadJogCon);
    input_players()[0].is_wheel = 0;
}

TEST_F(DevInput, EndingAPortOneInjectionReleasesItOnce)
{
    apply_input_override_port2(0xBFFF);
    EXPECT_EQ(sio_get_pad_connected(1), 1) << "an injection plugs a pad in";
    EXPECT_EQ(sio_get_pad_analog(1), kPadDigital);
    EXPECT_EQ(inputtest::sio_polled_word(1), 0xBFFF);
    apply_input_override_port2(-1);
    EXPECT_EQ(sio_get_pad_buttons_slot(1), int16_t(0xFFFF));
    sio_set_pad_state_slot(1, 0x1234); // someone else drives the port now
    // With no injection left to end, a repeated -1 must not overwrite the other driver's word.
    apply_input_override_port2(-1);
    EXPECT_EQ(sio_get_pad_buttons_slot(1), int16_t(0x1234)) << "released only once";
}

TEST_F(DevInput, HoldPads)
{
    struct Row {
        const char *value;
        int32_t port0, port1; // -1: the port has no pad
    };
    const Row rows[] = {
        {"bfff", 0xBFFF, -1},         // Cross on port 0 only
        {"ffff,ffef", 0xFFFF, 0xFFEF}, // nothing on port 0, Up on port 1 (plugged in)
        {"nonsense", 0xFFFF, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.value);
        // Unplugs port 1 again, otherwise the pad plugged in by the second row would still answer
        // in the third.
        sio_init();
        player1(kPadModeDigital);
        input_players()[1].pad_mode = kPadModeDigital;
        refresh_player_devices();
        setenv("PSX_HOLD_PADS", r.value, 1);
        dev_input_reset();
        testing::internal::CaptureStdout();
        env_pad_hold_apply();
        env_pad_hold_apply();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(inputtest::sio_polled_word(0), r.port0);
        EXPECT_EQ(inputtest::sio_polled_word(1), r.port1);
        // Expected count: "bfff" gives 1, "ffff,ffef" gives 2, and "nonsense" gives 0, hence no
        // output.
        const int ports = r.port1 >= 0 ? 2 : (r.port0 != 0xFFFF ? 1 : 0);
        EXPECT_EQ(out, ports ? "velmorath: PSX_HOLD_PADS " + std::to_string(ports) + " port(s)\n" : "")
            << "announced once";
    }
}

} // namespace
