// The memory-card protocol through SIO0's registers: sector read, sector write, identify, FLAG,
// checksums, out-of-range sectors, abandoned accesses, the display hold, the host frame's flush
// that waits for the protocol to go idle, and the card diagnostics (transaction records, byte
// trace, hand-off ring). Expected bytes are the card protocol as publicly documented; checksums are
// computed here from the documented rule (XOR of the address bytes and the data).
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "host/host_frame.h"
#include "host/host_input.h"
#include "input/dev_input.h"
#include "input/input_config.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "input/sio_diag.h"
#include "input_test_support.h"
#include "runtime/core/memory.h"
#include "sio_transfer.h"
#include "tests/runtime/core/core_test_support.h"

namespace fs = std::filesystem;
using inputtest::sio_exchange;
using inputtest::sio_replies;
using inputtest::sio_transfer;
using inputtest::SioByte;

namespace {

using Bytes = std::vector<uint8_t>;

// CTRL value that opens an access by hand. Tests that write it must later write 0 to CTRL, or a
// reset, because the selection stays open between bytes; sio_transfer is used where a whole access
// is wanted.
constexpr uint16_t kSelect = inputtest::kSioSelect;

// Host side of a sector read, 140 bytes: 10 of header, 128 of data, checksum and end. After the
// address the host has nothing to say, so the rest are zeros that only clock the card's replies
// out.
Bytes read_command(uint16_t sector)
{
    Bytes b = {0x81, 0x52, 0x00, 0x00, uint8_t(sector >> 8), uint8_t(sector), 0x00, 0x00, 0x00, 0x00};
    b.insert(b.end(), 128, 0x00);
    b.push_back(0x00); // checksum
    b.push_back(0x00); // end byte
    return b;
}

// The address enters as two separate bytes, high XOR low, so 0x0123 starts at 0x22. data must hold
// 128 bytes. An even count of equal bytes cancels out, so a uniformly filled sector has just its
// address as checksum: sector 200 (0xC8) filled with 0xEE gives 0xC8.
uint8_t checksum(uint16_t sector, const uint8_t *data)
{
    uint8_t x = uint8_t((sector >> 8) ^ (sector & 0xFF));
    for (int i = 0; i < 128; ++i)
        x ^= data[i];
    return x;
}

// Host side of a sector write, 138 bytes: 6 of header, 128 of data, the checksum and three closing
// bytes. The sum is passed in, not computed, so that a test can send a wrong one.
Bytes write_command(uint16_t sector, const uint8_t *data, uint8_t sum)
{
    Bytes b = {0x81, 0x57, 0x00, 0x00, uint8_t(sector >> 8), uint8_t(sector)};
    b.insert(b.end(), data, data + 128);
    b.push_back(sum);
    // These zeros clock out the card's last three replies, 0x5C, 0x5D and the end byte, which land
    // at indices 135 to 137.
    b.insert(b.end(), {0x00, 0x00, 0x00});
    return b;
}

// The documented replies to a sector read: FF FLAG 5A 5D 00 00 5C 5D MSB LSB data checksum end.
Bytes read_replies(uint8_t flag, uint16_t sector, const uint8_t *data, uint8_t sum, uint8_t end)
{
    Bytes r = {0xFF, flag, 0x5A, 0x5D, 0x00, 0x00, 0x5C, 0x5D, uint8_t(sector >> 8), uint8_t(sector)};
    r.insert(r.end(), data, data + 128);
    r.push_back(sum);
    r.push_back(end);
    return r;
}

// Gives each test a port at power-on, empty diagnostic records and cards kept in a scratch
// directory. The ring counts and FLAG values expected below are absolute, so they hold only
// because nothing carries over from the test before.
class SioCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Removed ahead of sio_init so that a value set in the developer's shell is not present
        // while the tests run.
        unsetenv("PSX_SIO_PAD_SYNC_RX");
        core_reset(cpu);
        sio_init();
        sio_diag_reset();
        ASSERT_TRUE(sio_diag_rings_arm()); // the rings these tests read store only while armed
        i_stat = 0;
        memcard_reset();
        dir = inputtest::scratch_dir();
        memcard_init(dir.string());
    }
    void TearDown() override { memcard_reset(); }

    // Reads the card image directly, without going through the port, so protocol replies are
    // compared with an independent view of the same data.
    static Bytes sector_of(int slot, int sector)
    {
        Bytes b(128);
        EXPECT_EQ(memcard_read_sector(slot, sector, b.data()), 0);
        return b;
    }
    CPUState cpu{};
    fs::path dir;
};

TEST_F(SioCard, ReadOfSectorZeroOfAFreshCard)
{
    const auto r = sio_transfer(read_command(0));
    const Bytes header = sector_of(0, 0);
    EXPECT_EQ(header[0], 'M');
    EXPECT_EQ(header[1], 'C');
    EXPECT_EQ(sio_replies(r), read_replies(0x08, 0, header.data(), checksum(0, header.data()), 'G'));
    // The end byte counts too: all 140 bytes of a read are acknowledged, unlike identify, where
    // the last one is not.
    for (size_t i = 0; i < r.size(); ++i)
        EXPECT_TRUE(r[i].ack) << "byte " << i << " is acknowledged";
}

TEST_F(SioCard, WriteStoresTheSectorAndClearsFlag)
{
    uint8_t data[128];
    // The values wrap modulo 256 but do not repeat within 128 bytes, since 3 and 256 share no
    // factor. A shifted or swapped byte therefore shows up in the comparison.
    for (int i = 0; i < 128; ++i)
        data[i] = uint8_t(i * 3 + 1);
    const auto r = sio_replies(sio_transfer(write_command(0x0123, data, checksum(0x0123, data))));
    // Fatal on purpose: the checks below index up to r[137].
    ASSERT_EQ(r.size(), 138u);
    EXPECT_EQ(r[1], 0x08) << "FLAG before the first write";
    // Replies lag one byte behind what was sent: the address goes out at indices 4 and 5 and is
    // echoed at 5 and 6.
    EXPECT_EQ(r[5], 0x01) << "the MSB comes back";
    EXPECT_EQ(r[6], 0x23) << "the LSB comes back";
    EXPECT_EQ((Bytes{r[135], r[136], r[137]}), (Bytes{0x5C, 0x5D, 'G'}));
    EXPECT_EQ(sector_of(0, 0x0123), Bytes(data, data + 128));
    EXPECT_EQ(memcard_is_dirty(0), 1);
    EXPECT_EQ(sio_replies(sio_transfer(read_command(0x0123)))[1], 0x00) << "FLAG after a completed write";
    // The second argument picks the slot. FLAG is kept per card, so a write to slot 0 must leave
    // slot 1 at 0x08.
    EXPECT_EQ(sio_replies(sio_transfer(read_command(0), 1))[1], 0x08) << "the other card keeps its FLAG";
}

TEST_F(SioCard, WriteWithABadChecksumAnswersNAndChangesNothing)
{
    uint8_t data[128];
    std::memset(data, 0xEE, sizeof data);
    const Bytes before = sector_of(0, 200);
    // The right sum here is 0xC8; flipping its lowest bit sends 0xC9, the smallest possible
    // mismatch.
    const auto r = sio_replies(sio_transfer(write_command(200, data, uint8_t(checksum(200, data) ^ 1))));
    EXPECT_EQ(r.back(), 'N');
    EXPECT_EQ(sector_of(0, 200), before);
    EXPECT_EQ(memcard_is_dirty(0), 0);
    EXPECT_EQ(sio_replies(sio_transfer(read_command(0)))[1], 0x00) << "FLAG clears even so";
}

// A card has 131072 / 128 = 1024 sectors, so 0x0400 is the first address past the end. The access
// still runs to full length, and only the end byte, 0xFF, tells the host it failed.
TEST_F(SioCard, SectorsBeyondTheCard)
{
    uint8_t ff[128];
    std::memset(ff, 0xFF, sizeof ff);
    const auto r = sio_replies(sio_transfer(read_command(0x0400)));
    // The 128 bytes of 0xFF cancel each other, which leaves 0x04 from the address as the expected
    // checksum.
    EXPECT_EQ(r, read_replies(0x08, 0x0400, ff, checksum(0x0400, ff), 0xFF));

    uint8_t data[128] = {};
    // The checksum is correct for this address, so the refusal can only come from the sector
    // number. That is why the answer is 0xFF and not the 'N' of a bad checksum.
    const auto w = sio_replies(sio_transfer(write_command(0x0400, data, checksum(0x0400, data))));
    EXPECT_EQ(w.back(), 0xFF);
    EXPECT_EQ(memcard_is_dirty(0), 0);
}

TEST_F(SioCard, IdentifyAnswersTheCardsIds)
{
    // The last four replies are two big-endian numbers, 0x0400 sectors of 0x0080 bytes, which
    // multiply to the 131072 bytes of a card file.
    const auto r = sio_transfer({0x81, 0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(sio_replies(r), (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80}));
    EXPECT_FALSE(r.back().ack) << "the last byte ends the access";
}

TEST_F(SioCard, NoCardAndUnknownCommands)
{
    memcard_rebind_path(1, "");
    const auto none = sio_transfer({0x81, 0x52}, 1);
    EXPECT_EQ(none[0].rx, 0xFF);
    EXPECT_FALSE(none[0].ack) << "an empty slot does not acknowledge the address";
    // Here a card is present, so the refusal comes at the command byte and not at the address. The
    // protocol must be idle afterwards, or the display hold and the file flush would wait on a
    // dead access.
    const auto bad = sio_transfer({0x81, 0x41, 0x00});
    EXPECT_EQ(bad[1].rx, 0xFF);
    EXPECT_FALSE(bad[1].ack);
    EXPECT_EQ(sio_card_protocol_active(), 0);
}

TEST_F(SioCard, DeselectInTheMiddleOfAReadStartsAFreshAccess)
{
    const Bytes cmd = read_command(0);
    // Twenty bytes are the 10-byte header plus 10 data bytes, so the access is cut while the card
    // is sending data.
    sio_transfer(Bytes(cmd.begin(), cmd.begin() + 20));
    EXPECT_EQ(sio_card_protocol_active(), 0) << "deselect returns every card context to idle";
    const auto r = sio_transfer(cmd);
    const Bytes header = sector_of(0, 0);
    EXPECT_EQ(sio_replies(r), read_replies(0x08, 0, header.data(), checksum(0, header.data()), 'G'));
    // A deselect is an ordinary end and is not counted as an abort; a reset through CTRL in
    // mid-access is, as ResetAndOtherSlotCloseTransactions checks.
    EXPECT_EQ(sio_get_mc_abort_count(), 0u);
}

TEST_F(SioCard, DisplayHoldLapsesWhenNoByteMoves)
{
    EXPECT_EQ(sio_hold_present_for_card(), 0);
    sio_write(inputtest::kSioCtrl, kSelect);
    for (uint8_t b : {0x81, 0x52, 0x00})
        sio_exchange(b);
    ASSERT_EQ(sio_card_protocol_active(), 1);
    psx_cycle_count = 1000;
    EXPECT_EQ(sio_hold_present_for_card(), 1);
    // The window is 33868800 / 6 = 5644800 cycles. Seen from the poll at cycle 1000, the hold
    // still stands at 5645799 and is gone at 5645800, one cycle later.
    psx_cycle_count += 5644799;
    EXPECT_EQ(sio_hold_present_for_card(), 1);
    psx_cycle_count += 1;
    EXPECT_EQ(sio_hold_present_for_card(), 0) << "1/6 s without a byte";
    sio_exchange(0x00);
    EXPECT_EQ(sio_hold_present_for_card(), 1) << "a new byte holds again";
    // Deselecting releases the display at once, without waiting for the window to run out.
    sio_write(inputtest::kSioCtrl, 0);
    EXPECT_EQ(sio_hold_present_for_card(), 0);
}

// The host frame writes a changed card only once the protocol is idle.
TEST_F(SioCard, HostFrameFlushesOnlyWhenTheCardIsIdle)
{
    gpu_init();
    host_frame_reset();
    host_input_reset();
    input_config_reset();
    dev_input_reset();
    // A global shared with other tests in the process. No fatal assertion stands between here and
    // the line that sets it back to 0, so a failed check cannot leave it set.
    g_headless = 1;
    const fs::path file = dir / "card1.mcd";
    const std::string before = inputtest::read_file(file);
    uint8_t data[128];
    std::memset(data, 0xC3, sizeof data);
    const Bytes cmd = write_command(300, data, checksum(300, data));
    sio_write(inputtest::kSioCtrl, kSelect);
    // Sends 136 of the 138 bytes: the checksum at index 134 and one closing byte. The sector is
    // then in memory while the transaction is still two bytes from its end.
    for (size_t i = 0; i < cmd.size() - 2; ++i)
        sio_exchange(cmd[i]);
    EXPECT_EQ(memcard_is_dirty(0), 1) << "the sector is stored once its checksum arrived";
    HostFrameResult result;
    sdl_vblank_present_body(&result);
    // Without this wait, a copy wrongly handed to the writer thread might reach the file only
    // after the comparison, and the test would pass by luck.
    memcard_wait_writes();
    EXPECT_EQ(inputtest::read_file(file), before) << "never written in the middle of a transaction";
    for (size_t i = cmd.size() - 2; i < cmd.size(); ++i)
        sio_exchange(cmd[i]);
    sio_write(inputtest::kSioCtrl, 0);
    sdl_vblank_present_body(&result);
    g_headless = 0;
    // The frame handed a copy to the writer thread; the file holds it once that has written it.
    memcard_wait_writes();
    EXPECT_EQ(memcard_is_dirty(0), 0);
    const std::string after = inputtest::read_file(file);
    // Fatal because substr throws when its start lies beyond the end; sector 300 begins at byte
    // 38400.
    ASSERT_EQ(after.size(), 131072u);
    EXPECT_EQ(after.substr(300 * 128, 128), std::string(128, char(0xC3)));
}

// ---- Diagnostics ----

TEST_F(SioCard, ReadTransactionIsRecorded)
{
    EXPECT_EQ(sio_get_card_txn_live(), nullptr);
    const Bytes cmd = read_command(0x0042);
    sio_transfer(cmd);
    EXPECT_EQ(sio_get_card_txn_live(), nullptr) << "closed between transactions";
    const SioCardTxn *ring = nullptr;
    uint32_t idx = 0;
    // Starts at a value the call should not return, so the check for 0 proves that it was written.
    int32_t open = -1;
    ASSERT_EQ(sio_get_card_txns(&ring, &idx, &open), 1u);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(open, 0);
    const SioCardTxn &t = ring[0];
    EXPECT_EQ(t.count, 140);
    EXPECT_EQ(t.outcome, kSioTxnComplete);
    EXPECT_EQ(t.command, 0x52);
    EXPECT_EQ(t.sector, 0x0042);
    EXPECT_EQ(t.acks, 1);
    EXPECT_EQ(t.final_state, 0);
    // Both ends are inclusive byte numbers, so 140 bytes span a difference of 139.
    EXPECT_EQ(t.last_byte - t.first_byte, 139u);
    EXPECT_EQ(Bytes(t.tx, t.tx + 140), cmd);
    EXPECT_EQ(t.rx[139], 'G');
    EXPECT_EQ(sio_get_mc_read_count(), 1u);
    EXPECT_EQ(sio_get_mc_read_done(), 1u);
    EXPECT_EQ(sio_get_mc_probe_count(), 1u);
    EXPECT_EQ(sio_get_mc_max_state(), 12u);

    const SioTraceEntry *trace = nullptr;
    uint32_t tidx = 0;
    EXPECT_EQ(sio_get_trace(&trace, &tidx), 140u);
    ASSERT_NE(trace, nullptr);
    EXPECT_EQ(tidx, 140u);
    EXPECT_EQ(trace[1].tx, 0x52);
    EXPECT_EQ(trace[1].rx, 0x08);
    EXPECT_EQ(trace[1].card_state_before, 1);
    EXPECT_EQ(trace[1].card_state_after, 2);
    EXPECT_EQ(trace[0].device_before, 0);
    EXPECT_EQ(trace[0].device_after, 2);
}

TEST_F(SioCard, LongTransactionKeepsItsFirst256BytesAndTheFullCount)
{
    memcard_rebind_path(1, "");
    // Bit 13 of CTRL selects the second slot, which the recorded transaction later reports as slot
    // 1.
    sio_write(inputtest::kSioCtrl, kSelect | 0x2000);
    for (int i = 0; i < 300; ++i)
        sio_exchange(0x81); // unanswered probes of an empty slot, one selection
    const SioCardTxn *live = sio_get_card_txn_live();
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->count, 300);
    sio_write(inputtest::kSioCtrl, 0);
    const SioCardTxn *ring = nullptr;
    ASSERT_EQ(sio_get_card_txns(&ring, nullptr, nullptr), 1u);
    // The count runs on past the stored bytes, so code that walks tx or rx must stop at 256 and
    // not at count.
    EXPECT_EQ(ring[0].count, 300);
    EXPECT_EQ(ring[0].tx[255], 0x81);
    EXPECT_EQ(ring[0].slot, 1);
    EXPECT_EQ(ring[0].outcome, kSioTxnEnded);
}

TEST_F(SioCard, ResetAndOtherSlotCloseTransactions)
{
    sio_write(inputtest::kSioCtrl, kSelect);
    for (uint8_t b : {0x81, 0x52, 0x00, 0x00})
        sio_exchange(b);
    sio_write(inputtest::kSioCtrl, 0x40); // reset
    const SioCardTxn *ring = nullptr;
    ASSERT_EQ(sio_get_card_txns(&ring, nullptr, nullptr), 1u);
    EXPECT_EQ(ring[0].outcome, kSioTxnReset);
    EXPECT_EQ(sio_get_mc_abort_count(), 1u);
    // Four bytes had been exchanged, and the recorded state is the one the reset interrupted, not
    // the idle state that follows it.
    EXPECT_EQ(sio_get_mc_abort_state(), 4u);

    sio_transfer({0x81, 0x57, 0x00}); // ends after the command: outcome "ended otherwise"
    ASSERT_EQ(sio_get_card_txns(&ring, nullptr, nullptr), 2u);
    EXPECT_EQ(ring[1].outcome, kSioTxnEnded);
    sio_transfer({0x81, 0x41});
    ASSERT_EQ(sio_get_card_txns(&ring, nullptr, nullptr), 3u);
    EXPECT_EQ(ring[2].outcome, kSioTxnRefused);
}

TEST_F(SioCard, ShortReadArmsTheHandoffRingAndMaskWritesAreRecorded)
{
    sio_card_handoff_on_imask(0, 0x80);
    uint32_t count = 0;
    sio_get_card_handoff(nullptr, &count);
    EXPECT_EQ(count, 0u) << "nothing before the ring is armed";
    // Deselected after three bytes, this read is the short one that arms the ring; it also leaves
    // its own entry, found below as kind 1 with byte 0x52.
    sio_transfer({0x81, 0x52, 0x00});
    EXPECT_EQ(sio_card_handoff_armed(), 1);
    const SioCardHandoff *h = sio_get_card_handoff(nullptr, &count);
    const uint32_t after_read = count;
    ASSERT_GE(count, 3u);
    bool short_read = false;
    for (uint32_t i = 0; i < count; ++i)
        short_read |= h[i].kind == 1 && h[i].byte == 0x52;
    EXPECT_TRUE(short_read);
    sio_card_handoff_on_imask(0x80, 0x80);
    // Bit 1 differs between the two masks but bit 7 does not, so this shows that other bits are
    // ignored.
    sio_card_handoff_on_imask(0x01, 0x03);
    sio_get_card_handoff(nullptr, &count);
    EXPECT_EQ(count, after_read) << "bit 7 unchanged: nothing recorded";
    sio_card_handoff_on_imask(0x80, 0x00);
    h = sio_get_card_handoff(nullptr, &count);
    EXPECT_EQ(count, after_read + 1);
    // The count is a running total, so the newest entry sits at the previous total modulo the
    // capacity.
    EXPECT_EQ(h[after_read % sio_card_handoff_cap()].kind, 3);
}

TEST_F(SioCard, InterruptsAreRecorded)
{
    sio_transfer({0x81, 0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    const SioIrqEntry *ring = nullptr;
    uint32_t idx = 0;
    EXPECT_EQ(sio_get_irq_ring(&ring, &idx), 7u) << "every acknowledged byte but the last";
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring[0].source, 1);
    EXPECT_EQ(ring[0].delay, 170);
    // Bit 7 of I_STAT is the SIO0 interrupt; the entry must catch it going from clear to set.
    EXPECT_EQ(ring[0].i_stat_before & 0x80u, 0u);
    EXPECT_EQ(ring[0].i_stat_after & 0x80u, 0x80u);
}

TEST_F(SioCard, TraceWrapsAfterItsCapacity)
{
    sio_write(inputtest::kSioCtrl, kSelect);
    // One byte more than the ring holds. The last one has sequence number kSioTraceCap, counted
    // from 0, and replaces entry 0, which leaves the next write position at 1.
    for (uint32_t i = 0; i < kSioTraceCap + 1; ++i) {
        sio_write(inputtest::kSioData, 0x00);
        // Lets time pass so that each byte finishes before the next is written; the trace must
        // gain one entry per turn for the total to match.
        sio_advance(1088);
    }
    sio_write(inputtest::kSioCtrl, 0);
    const SioTraceEntry *trace = nullptr;
    uint32_t idx = 0;
    EXPECT_EQ(sio_get_trace(&trace, &idx), kSioTraceCap + 1);
    EXPECT_EQ(idx, 1u);
    ASSERT_NE(trace, nullptr);
    EXPECT_EQ(trace[0].seq, kSioTraceCap);
}

} // namespace
