// SIO0 at register level: the byte timing (answer 1,088 cycles after a DATA write, /ACK and
// interrupt 7 170 cycles later), STAT and /ACK visibility, the one-byte transmit buffer, the
// immediate pad model, and the controller protocol's replies (digital, analog, configuration mode
// with its lock rules, motor map, JogCon, neGcon). Expected reply bytes are the console's controller
// protocol as publicly documented.
#include "input/sio.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/interrupts.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"
#include "sio_transfer.h"
#include "tests/runtime/core/core_test_support.h"

namespace {

using inputtest::SioByte;
using inputtest::sio_replies;

// Drives the port by writing its registers and stepping the cycle count, then checks STAT bits,
// reply bytes and interrupt 7. The fixture puts core, port and i_stat back to a known state before
// each of its tests. Timing tests write DATA and step with sio_advance by hand; protocol tests
// call transfer(), which selects a port, runs each byte through sio_exchange and deselects. Pads
// are set up through the sio_set_pad_* calls before the bytes that should see them. A byte needs
// the port selected with TX enabled first.
constexpr uint32_t kData = 0x1F801040;
constexpr uint32_t kStat = 0x1F801044;
constexpr uint32_t kMode = 0x1F801048;
constexpr uint32_t kCtrl = 0x1F80104A;
constexpr uint32_t kBaud = 0x1F80104E;

// TX enable, select, /ACK interrupt enable; bit 13 picks port 2.
constexpr uint16_t kSelect = 0x1003;
// CTRL is written whole, so this bit goes out together with kSelect (0x1003 | 0x0010 = 0x1013)
// when the selection has to survive.
constexpr uint16_t kAcknowledge = 0x0010;

// First in the file: start-up may read the port before it runs sio_init.
TEST(SioBoot, PortIsAtPowerOnBeforeInit)
{
    EXPECT_EQ(sio_peek_stat(), 5u);
    EXPECT_EQ(sio_peek_rx_data(), 0xFFu);
    // Buttons are active low: all ones means nothing is held. The cast keeps just the 16-bit word.
    EXPECT_EQ(uint16_t(sio_get_pad_buttons_slot(0)), 0xFFFFu);
    uint8_t sticks[4];
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(sticks[3], 0x80);
    EXPECT_EQ(sio_get_pad_config_capable(1), 1);
}

// Starts each test with both ports empty, the paced pad model and no interrupt pending, and
// supplies helpers for whole selections.
class Sio : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The variable belongs to the process, not to the port, so a value set by one test would
        // otherwise switch later tests in the same process to the immediate model.
        unsetenv("PSX_SIO_PAD_SYNC_RX");
        core_reset(cpu);
        psx_machine_set_sio(sio_machine_port()); // the port on the core's bus and device step
        sio_init();
        // i_stat lives outside the port. A bit 7 left over from earlier would make irq7() true
        // before any byte is sent.
        i_stat = 0;
    }
    void TearDown() override
    {
        unsetenv("PSX_SIO_PAD_SYNC_RX");
        psx_machine_reset_ports();
    }

    // Port 0 writes 0x1003 and port 1 writes 0x3003; bit 13 is the whole difference.
    static void select(int port = 0) { sio_write(kCtrl, kSelect | (port ? 0x2000 : 0)); }
    // Ends the device's transfer as well: the next byte after a new select is taken as an address
    // again.
    static void deselect() { sio_write(kCtrl, 0); }
    static bool irq7() { return (i_stat & 0x80u) != 0; }

    // Each byte is also checked for interrupt 7 following its /ACK.
    static SioByte exchange(uint8_t tx)
    {
        // The helper clears i_stat bit 7 after sampling it, so the irq seen here belongs to this
        // byte and not to the one before.
        const SioByte b = inputtest::sio_exchange(tx);
        EXPECT_EQ(b.ack, b.irq) << "interrupt 7 follows the /ACK";
        return b;
    }
    // Result n is the answer to byte n, so [1].rx is the pad's ID byte, sent while the command
    // byte shifts out.
    static std::vector<SioByte> transfer(const std::vector<uint8_t> &bytes, int port = 0)
    {
        select(port);
        std::vector<SioByte> out;
        for (uint8_t b : bytes)
            out.push_back(exchange(b));
        deselect();
        return out;
    }
    CPUState cpu{};
};

TEST_F(Sio, PowerOnRegisters)
{
    EXPECT_EQ(sio_read(kStat), 5u);
    EXPECT_EQ(sio_read(kData), 0xFFu);
    EXPECT_EQ(sio_read(kMode), 0u);
    EXPECT_EQ(sio_read(kCtrl), 0u);
    EXPECT_EQ(sio_read(kBaud), 0u);
    EXPECT_EQ(sio_read(0x1F801054), 0u) << "SIO1 and undefined offsets read 0";
    EXPECT_EQ(sio_get_pad_connected(0), 0);
    EXPECT_EQ(uint16_t(sio_get_pad_buttons_slot(1)), 0xFFFFu) << "released";
    // Compared without the 16-bit cast, which would turn -1 into the same 0xFFFF as a released
    // pad.
    EXPECT_EQ(sio_get_pad_buttons_slot(2), -1) << "no such port";
}

TEST_F(Sio, DigitalPollRepliesWithTheButtonWordAtExactCycles)
{
    sio_set_pad_connected(0, 1);
    sio_set_pad_state_slot(0, 0xBF7E); // Cross (bit 14), Select (bit 0) and L2 (bit 8) held
    select();
    const uint8_t tx[5] = {0x01, 0x42, 0x00, 0x00, 0x00};
    // The button word travels low byte first: 0xBF7E arrives as 0x7E, then 0xBF.
    const uint8_t rx[5] = {0xFF, 0x41, 0x5A, 0x7E, 0xBF};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("byte " + std::to_string(i));
        // The steps below add up to one byte period: 1087 + 1 reaches the answer at 1,088, and 169
        // + 1 reaches the /ACK at 1,258.
        sio_write(kData, tx[i]);
        EXPECT_EQ(sio_read(kStat) & 0x5u, 0u) << "transmitting: neither ready nor idle";
        sio_advance(1087);
        EXPECT_EQ(sio_peek_stat() & 0x2u, 0u) << "no answer before 1,088 cycles";
        sio_advance(1);
        EXPECT_EQ(sio_peek_stat() & 0x7u, 0x7u) << "answered at 1,088";
        EXPECT_EQ(sio_peek_stat() & 0x80u, 0u) << "the /ACK is not in STAT before its pulse";
        EXPECT_EQ(sio_read(kData), rx[i]);
        EXPECT_EQ(sio_peek_stat() & 0x2u, 0u) << "reading DATA empties it";
        sio_advance(169);
        EXPECT_FALSE(irq7());
        sio_advance(1);
        const bool last = i == 4;
        EXPECT_EQ(irq7(), !last) << "interrupt 7 at 1,258, after every byte but the last";
        // Mask 0x280 joins bit 7, the /ACK level, with bit 9, the latched interrupt. The last byte
        // gets no /ACK, which is how a device marks the end of its reply.
        EXPECT_EQ((sio_peek_stat() & 0x280u) != 0, !last);
        // kSelect is repeated because 0x0010 alone would drop the selection, and the next byte
        // would be read as an address instead of continuing the poll.
        sio_write(kCtrl, kSelect | kAcknowledge);
        EXPECT_EQ(sio_peek_stat() & 0x280u, 0u) << "CTRL bit 4 acknowledges";
        // The CTRL acknowledge clears the port's own latch; i_stat is a separate one. Left set, it
        // would fail the 1,257-cycle check of the next pass.
        i_stat = 0;
    }
    sio_advance(100000);
    EXPECT_FALSE(irq7());
    EXPECT_EQ(sio_timing_active(), 0);
}

TEST_F(Sio, AckStaysVisibleForTwoStatReads)
{
    sio_set_pad_connected(0, 1);
    select();
    sio_write(kData, 0x01);
    sio_advance(1258);
    // The count goes down with STAT reads, not with cycles: the next two reads show bit 7 and the
    // third does not, though no time passes between them.
    EXPECT_EQ(sio_peek_ack_visible_reads(), 2);
    EXPECT_NE(sio_read(kStat) & 0x80u, 0u);
    EXPECT_NE(sio_read(kStat) & 0x80u, 0u);
    EXPECT_EQ(sio_read(kStat) & 0x80u, 0u);
    EXPECT_NE(sio_read(kStat) & 0x200u, 0u) << "the interrupt bit stays until acknowledged";
}

TEST_F(Sio, SecondWriteWaitsInTheBufferAndAThirdIsDropped)
{
    sio_set_pad_connected(0, 1);
    select();
    sio_write(kData, 0x01);
    sio_advance(10);
    // Written at cycle 10 while the first byte is still shifting. It waits until 1,088 and is
    // answered at 1,088 + 1,088 = 2,176.
    sio_write(kData, 0x42);
    EXPECT_EQ(sio_peek_stat() & 0x4u, 0u);
    sio_advance(10);
    sio_write(kData, 0x00); // buffer full: dropped
    sio_advance(1068);      // cycle 1088: the first answers, the buffered byte starts
    // Empties DATA before the second answer is due, so bit 1 at cycle 2,176 can come from nothing
    // but the buffered byte.
    EXPECT_EQ(sio_read(kData), 0xFFu);
    EXPECT_EQ(sio_peek_stat() & 0x4u, 0x4u);
    sio_advance(1087);
    EXPECT_EQ(sio_peek_stat() & 0x2u, 0u);
    sio_advance(1);         // cycle 2176
    EXPECT_EQ(sio_read(kData), 0x41u);
    sio_advance(170);
    // Far longer than the 1,088 cycles a third byte would need, had the port kept it.
    sio_advance(5000);
    EXPECT_EQ(sio_peek_stat() & 0x2u, 0u) << "the dropped byte is never answered";
    EXPECT_EQ(sio_timing_active(), 0);
}

TEST_F(Sio, ImmediatePadModelAnswersAtOnce)
{
    // Set after sio_init has run, and still effective for the write below.
    setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
    sio_set_pad_connected(0, 1);
    select();
    sio_write(kData, 0x01);
    EXPECT_EQ(sio_peek_stat() & 0x2u, 0x2u) << "answered within the write";
    EXPECT_EQ(sio_read(kData), 0xFFu);
    // The answer comes at once, but the /ACK keeps its usual place, 1,088 + 170 cycles after the
    // write. The full mask lets bit 7 through.
    EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 1258u);
    sio_advance(1257);
    EXPECT_FALSE(irq7());
    sio_advance(1);
    EXPECT_TRUE(irq7());
    // A card address still takes the paced road.
    deselect();
    // A fresh selection makes 0x81 an address byte; without it the pad would still be in its
    // transfer.
    select();
    sio_write(kData, 0x81);
    EXPECT_EQ(sio_peek_stat() & 0x2u, 0u);
    // Counts to the port's next step, here the answer, rather than to the interrupt itself.
    EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 1088u);
}

TEST_F(Sio, ModeAndBaudLeaveTheTimingAlone)
{
    sio_write(kMode, 0x000D);
    sio_write(kBaud, 0x0088);
    EXPECT_EQ(sio_read(kMode), 0x000Du);
    EXPECT_EQ(sio_read(kBaud), 0x0088u);
    sio_set_pad_connected(0, 1);
    select();
    sio_write(kData, 0x01);
    // The same 1,088 as with both registers at 0. The count is to the answer first and, once that
    // has arrived, to the /ACK 170 cycles on.
    EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 1088u);
    sio_advance(1088);
    EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 170u);
    EXPECT_EQ(sio_cycles_to_irq(0x7Fu), 0xFFFFFFFFu) << "bit 7 masked: no event to wait for";
    sio_advance(170);
    EXPECT_TRUE(irq7());
}

TEST_F(Sio, InterruptArrivesThroughTheBusAndTheDeviceStep)
{
    sio_set_pad_connected(0, 1);
    // 0xBF80104A is the uncached KSEG1 view of CTRL at 0x1F80104A, as guest code would address it.
    psx_write_half(0xBF80104Au, kSelect);
    psx_write_byte(0xBF801040u, 0x01);
    const uint64_t written = psx_cycle_count;
    psx_devices_recompute_deadline();
    // An upper bound and not an equality, since another device may be due sooner.
    EXPECT_LE(psx_next_service_cycle, written + 1088) << "the port bounds the next device service";
    psx_advance_cycles(1257);
    EXPECT_FALSE(irq7());
    psx_advance_cycles(1);
    EXPECT_TRUE(irq7());
    // The answer has been waiting since cycle 1,088; DATA keeps it until it is read.
    EXPECT_EQ(psx_read_byte(0xBF801040u), 0xFFu);
}

TEST_F(Sio, EmptyPortAndCardSlotDoNotAcknowledge)
{
    // An empty pad port, an empty card slot and an address with no device. exchange() also ties
    // the missing /ACK to a missing interrupt.
    for (uint8_t address : {uint8_t(0x01), uint8_t(0x81), uint8_t(0x33)}) {
        SCOPED_TRACE(address);
        const auto r = transfer({address, 0x42});
        EXPECT_EQ(r[0].rx, 0xFF);
        EXPECT_FALSE(r[0].ack);
    }
    EXPECT_EQ(sio_card_protocol_active(), 0);
}

TEST_F(Sio, PollRepliesByPadKind)
{
    // tx, rx and ack run in parallel, one entry per byte, and must have equal lengths because one
    // index walks them.
    struct Row {
        const char *name;
        int kind;
        std::vector<uint8_t> tx, rx;
        std::vector<bool> ack;
    };
    // The low digit of the ID counts the 16-bit words after 0x5A: 0x41 has one, for 5 bytes in
    // all, and 0x73 has three, for 9. The analog pad sends the second pair of stick arguments
    // first, so 0x10, 0x20, 0x30, 0x40 come out as 0x30, 0x40, 0x10, 0x20.
    const std::vector<Row> rows = {
        {"digital", 0, {0x01, 0x42, 0, 0, 0}, {0xFF, 0x41, 0x5A, 0x34, 0x12}, {1, 1, 1, 1, 0}},
        {"analog", 1, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0x73, 0x5A, 0x34, 0x12, 0x30, 0x40, 0x10, 0x20},
         {1, 1, 1, 1, 1, 1, 1, 1, 0}},
        {"digital asked for 0x43", 0, {0x01, 0x43, 0, 0, 0}, {0xFF, 0x41, 0x5A, 0x34, 0x12}, {1, 1, 1, 1, 0}},
        {"unknown command", 0, {0x01, 0x47, 0}, {0xFF, 0xFF, 0xFF}, {1, 0, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one fixture, so the port is started again for each and the pad connected
        // and typed anew.
        sio_init();
        sio_set_pad_connected(0, 1);
        sio_set_pad_type(0, row.kind, 0x10, 0x20, 0x30, 0x40);
        sio_set_pad_state_slot(0, 0x1234);
        const auto r = transfer(row.tx);
        // Stops the test on a length mismatch, because the loop below indexes the expected vectors
        // by r.size().
        ASSERT_EQ(r.size(), row.rx.size());
        for (size_t i = 0; i < r.size(); ++i) {
            EXPECT_EQ(r[i].rx, row.rx[i]) << "byte " << i;
            EXPECT_EQ(r[i].ack, row.ack[i]) << "byte " << i;
        }
    }
}

TEST_F(Sio, ConfigurationModeAndTheAnalogLock)
{
    sio_set_pad_connected(0, 1);
    sio_set_pad_type(0, 0, 0x80, 0x80, 0x80, 0x80);
    // The fourth byte decides: 0x01 enters and 0x00 leaves. Five bytes are the full reply of a
    // digital pad; in configuration mode the ID becomes 0xF3 and replies run to nine.
    transfer({0x01, 0x43, 0x00, 0x01, 0x00}); // enter configuration mode
    EXPECT_EQ(sio_get_pad_in_config(0), 1);
    EXPECT_EQ(sio_replies(transfer({0x01, 0x45, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})),
              (std::vector<uint8_t>{0xFF, 0xF3, 0x5A, 0x03, 0x00, 0x01, 0x02, 0x01, 0x00}));
    // The fourth byte picks analog and the fifth sets the lock, 0x03 to lock and 0x02 to unlock.
    transfer({0x01, 0x44, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00}); // analog, locked
    EXPECT_EQ(sio_get_pad_mode_locked(0), 1);
    EXPECT_EQ(sio_get_pad_analog(0), 1);
    transfer({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}); // leave
    EXPECT_EQ(sio_get_pad_in_config(0), 0);
    EXPECT_EQ(transfer({0x01, 0x42, 0x00})[1].rx, 0x73);

    // The host asks for digital: the lock keeps it pending.
    sio_request_pad_type(0, 0);
    EXPECT_EQ(transfer({0x01, 0x42, 0x00})[1].rx, 0x73);
    // The game unlocks in configuration mode and leaves it: the request lands at the next address.
    transfer({0x01, 0x43, 0x00, 0x01, 0x00});
    transfer({0x01, 0x44, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(sio_get_pad_mode_locked(0), 0);
    sio_request_pad_type(0, 0); // the host asks again the next frame (0x44 dropped the request)
    EXPECT_EQ(transfer({0x01, 0x42, 0x00})[1].rx, 0xF3) << "not applied in configuration mode";
    transfer({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    // The pending request is applied at the address byte, so the ID of this same poll already
    // reads 0x41.
    EXPECT_EQ(transfer({0x01, 0x42, 0x00})[1].rx, 0x41);
}

TEST_F(Sio, NegconRequestCrossesTheLock)
{
    sio_set_pad_connected(0, 1);
    sio_set_pad_type(0, 1, 0x80, 0x80, 0x80, 0x80);
    transfer({0x01, 0x43, 0x00, 0x01, 0x00});
    transfer({0x01, 0x44, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00});
    transfer({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    // The rest of the test shows nothing unless the lock is really on, so it stops here otherwise.
    ASSERT_EQ(sio_get_pad_mode_locked(0), 1);
    sio_request_pad_type(0, 3);
    PsxNetPad pad = {0xFFFE, 0x11, 0x22, 0x33, 0x44, 3, 1};
    psx_pad_apply_to_sio(0, &pad);
    // neGcon poll: twist (axis byte 1), then axis bytes 3, 4, 2.
    EXPECT_EQ(sio_replies(transfer({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0})),
              (std::vector<uint8_t>{0xFF, 0x23, 0x5A, 0xFE, 0xFF, 0x11, 0x33, 0x44, 0x22}));
    EXPECT_EQ(sio_get_pad_mode_locked(0), 0) << "crossing to the neGcon clears the lock";
    // The ID is still sent before the command is refused. A pad without configuration mode, in
    // contrast, answers 0xFF at this byte.
    const auto other = transfer({0x01, 0x43, 0x00});
    EXPECT_EQ(other[1].rx, 0x23);
    EXPECT_FALSE(other[1].ack) << "the neGcon answers nothing but the poll";
}

TEST_F(Sio, MotorMapRoutesPollParametersToTheMotors)
{
    sio_set_pad_connected(0, 1);
    sio_set_pad_type(0, 1, 0x80, 0x80, 0x80, 0x80);
    transfer({0x01, 0x43, 0x00, 0x01, 0x00});
    // Each parameter names the motor its poll byte feeds: 0x00 the small one, 0x01 the large one,
    // 0xFF none.
    const auto map = transfer({0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(sio_replies(map), (std::vector<uint8_t>{0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))
        << "the reply shows the previous map";
    EXPECT_EQ(sio_replies(transfer({0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}))[3], 0x00);
    transfer({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    // With the map above, the fourth byte 0x01 switches the small motor on and the fifth, 0xC8,
    // sets the large one's strength.
    transfer({0x01, 0x42, 0x00, 0x01, 0xC8, 0x00, 0x00, 0x00, 0x00});
    uint8_t small = 0, large = 0;
    EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 1);
    EXPECT_EQ(small, 1);
    EXPECT_EQ(large, 0xC8);
    sio_set_pad_connected(0, 0);
    // large still holds 0xC8 from the call above, so the 0 checked next has to be written by this
    // call.
    EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 0) << "unplugging stops the motors";
    EXPECT_EQ(large, 0);
}

TEST_F(Sio, JogconSteeringAndTurnFlag)
{
    sio_set_pad_connected(0, 1);
    sio_set_pad_type(0, 2, 0x00, 0x80, 0x80, 0x80);
    EXPECT_EQ(sio_replies(transfer({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0})),
              (std::vector<uint8_t>{0xFF, 0xE3, 0x5A, 0xFF, 0xFF, 0x80, 0xFF, 0x02, 0x00}))
        << "steering -128 as a 16-bit word; it turned left of the previous 0";
    // 0x10 - 0x80 = -112, sent as 0xFF90 low byte first. That is above the -128 of the last poll,
    // hence the right-turn flag.
    sio_set_pad_sticks(0, 0x10, 0x80, 0x80, 0x80);
    const auto r = sio_replies(transfer({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r[5], 0x90);
    EXPECT_EQ(r[6], 0xFF);
    EXPECT_EQ(r[7], 0x01) << "turned right since the previous poll";
}

TEST_F(Sio, PadWithoutConfigurationAnswersOnlyThePoll)
{
    sio_set_pad_connected(0, 1);
    sio_set_pad_type(0, 1, 0x80, 0x80, 0x80, 0x80);
    // The pad stays analog and still polls as 0x73; just command 0x43 is now refused, like an
    // unknown one.
    sio_set_pad_config_capable(0, 0);
    EXPECT_EQ(transfer({0x01, 0x42, 0x00})[1].rx, 0x73);
    const auto r = transfer({0x01, 0x43, 0x00});
    EXPECT_EQ(r[1].rx, 0xFF);
    EXPECT_FALSE(r[1].ack);
}

TEST_F(Sio, LegacyConfigurationReplies)
{
    sio_set_pad_connected(0, 1);
    sio_set_legacy_cfg(1);
    EXPECT_EQ(sio_replies(transfer({0x01, 0x46, 0, 0, 0, 0, 0, 0, 0})),
              (std::vector<uint8_t>{0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}));
    EXPECT_EQ(sio_get_pad_in_config(0), 0) << "legacy replies need no configuration mode";
}

TEST_F(Sio, SecondPortAndDeselectMidTransfer)
{
    sio_set_pad_connected(1, 1);
    sio_set_pad_state_slot(1, 0xFFEF);
    EXPECT_EQ(transfer({0x01, 0x42})[1].rx, 0xFF) << "port 1 is empty";
    select(1);
    exchange(0x01);
    exchange(0x42);
    // Leaves the pad after its ID byte. The next selection must begin at the address again and not
    // carry on with 0x5A.
    deselect(); // mid-transfer
    EXPECT_EQ(sio_replies(transfer({0x01, 0x42, 0x00, 0x00, 0x00}, 1)),
              (std::vector<uint8_t>{0xFF, 0x41, 0x5A, 0xEF, 0xFF}));
}

TEST_F(Sio, CtrlResetReturnsToPowerOnRegisters)
{
    sio_set_pad_connected(0, 1);
    select();
    // Puts a byte in flight, so the reset has a pending answer and /ACK to cancel.
    sio_write(kData, 0x01);
    sio_write(kMode, 0x0D);
    // Bit 6 is the reset. It is not kept, as CTRL reads back 0.
    sio_write(kCtrl, 0x0040);
    EXPECT_EQ(sio_read(kStat), 5u);
    EXPECT_EQ(sio_read(kCtrl), 0u);
    EXPECT_EQ(sio_read(kMode), 0u);
    EXPECT_EQ(sio_timing_active(), 0);
    sio_advance(5000);
    EXPECT_FALSE(irq7());
    EXPECT_EQ(sio_get_pad_connected(0), 1) << "the pad model survives a port reset";
}

TEST_F(Sio, TransmitDisabledWritesAreNotSent)
{
    sio_set_pad_connected(0, 1);
    // kSelect without bit 0: the port is selected but TX is off, so the DATA write starts no
    // timing.
    sio_write(kCtrl, 0x1002);
    sio_write(kData, 0x01);
    EXPECT_EQ(sio_timing_active(), 0);
    sio_advance(5000);
    EXPECT_EQ(sio_peek_stat() & 0x2u, 0u);
}

} // namespace
