// SIO0's savestate section: round trip in the middle of a card read, the older layouts, refusal of
// every out-of-range field before anything changes, and the resync after a load (resuming with the
// same cards, a replaced card treated as newly inserted, power-on without card identities). Field
// offsets are the section's documented layout.
#include "input/sio_snapshot.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "input/memcard.h"
#include "input/sio.h"
#include "input/sio_diag.h"
#include "input_test_support.h"
#include "runtime/core/memory.h"
#include "sio_transfer.h"
#include "tests/runtime/core/core_test_support.h"

using inputtest::sio_exchange;
using inputtest::sio_replies;
using inputtest::sio_transfer;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_command(uint16_t sector)
{
    Bytes b = {0x81, 0x52, 0x00, 0x00, uint8_t(sector >> 8), uint8_t(sector), 0x00, 0x00, 0x00, 0x00};
    b.insert(b.end(), 130, 0x00);
    return b;
}

Bytes section()
{
    Bytes b(sio_snapshot_bytes(), 0xCD);
    sio_snapshot_write(b.data());
    return b;
}

void put(Bytes &b, size_t off, size_t width, int64_t v)
{
    for (size_t i = 0; i < width; ++i)
        b[off + i] = uint8_t(uint64_t(v) >> (8 * i));
}

class SioSnapshot : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_reset(cpu);
        sio_init();
        sio_diag_reset();
        ASSERT_TRUE(sio_diag_rings_arm()); // the rings these tests read store only while armed
        i_stat = 0;
        memcard_reset();
        memcard_init(inputtest::scratch_dir().string());
        sio_connect_pad(0);
        sio_set_pad_type(0, 1, 0x10, 0x20, 0x30, 0x40);
    }
    void TearDown() override { memcard_reset(); }
    // A section taken 50 bytes into a sector read, the selection still open.
    Bytes mid_read()
    {
        sio_write(inputtest::kSioCtrl, inputtest::kSioSelect);
        for (size_t i = 0; i < 50; ++i)
            sio_exchange(cmd[i]);
        return section();
    }
    Bytes rest_of_read()
    {
        Bytes r;
        for (size_t i = 50; i < cmd.size(); ++i)
            r.push_back(sio_exchange(cmd[i]).rx);
        sio_write(inputtest::kSioCtrl, 0);
        return r;
    }
    CPUState cpu{};
    const Bytes cmd = read_command(0);
};

TEST_F(SioSnapshot, SizeAndPartEnds)
{
    EXPECT_EQ(sio_snapshot_bytes(), 575u);
    uint32_t ends[5] = {};
    sio_snapshot_section_ends(ends);
    EXPECT_EQ(std::vector<uint32_t>(ends, ends + 5), (std::vector<uint32_t>{10, 38, 475, 533, 575}));
}

TEST_F(SioSnapshot, RoundTripInTheMiddleOfACardReadResumesAtTheSameByte)
{
    const Bytes saved = mid_read();
    EXPECT_EQ(saved[38], 10) << "live card state: sending data";
    EXPECT_EQ(saved[471], 2) << "the card is the active device";
    EXPECT_EQ(saved[10], 1) << "pad kind of port 0";
    const Bytes want = rest_of_read();
    ASSERT_EQ(sio_snapshot_validate(saved.data(), saved.size()), 1);
    ASSERT_EQ(sio_snapshot_read(saved.data(), saved.size()), 1);
    EXPECT_EQ(section(), saved) << "every field comes back";
    EXPECT_EQ(rest_of_read(), want);
}

TEST_F(SioSnapshot, OlderLayoutsLoadWithTheirDefaults)
{
    sio_transfer({0x01, 0x43, 0x00, 0x01, 0x00}); // configuration mode, so the map can change
    sio_transfer({0x01, 0x4D, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
    const Bytes full = section();
    const Bytes default_map = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_NE(Bytes(full.begin() + 541, full.begin() + 547), default_map) << "the game's own map";
    for (size_t len : {541u, 557u, 561u, 565u}) {
        sio_init();
        ASSERT_EQ(sio_snapshot_read(full.data(), len), 1) << len;
        const Bytes now = section();
        EXPECT_TRUE(std::equal(full.begin(), full.begin() + long(len), now.begin())) << len;
        if (len == 541) {
            EXPECT_EQ(Bytes(now.begin() + 541, now.begin() + 547), default_map);
            EXPECT_EQ(Bytes(now.begin() + 547, now.begin() + 553), default_map);
        }
        EXPECT_EQ(Bytes(now.begin() + 561, now.begin() + 563), (Bytes{0, 0})) << len << ": locks off";
        EXPECT_EQ(Bytes(now.begin() + 563, now.begin() + 565), (Bytes{1, 1})) << len << ": last analog kind";
    }
}

TEST_F(SioSnapshot, UnknownLengthsAreRefused)
{
    const Bytes full = section();
    for (size_t len : {0u, 540u, 542u, 560u, 564u, 566u, 574u})
        EXPECT_EQ(sio_snapshot_validate(full.data(), len), 0) << len;
    Bytes longer = full;
    longer.push_back(0);
    EXPECT_EQ(sio_snapshot_validate(longer.data(), longer.size()), 0);
    EXPECT_EQ(sio_snapshot_validate(nullptr, 575), 0);
    EXPECT_EQ(sio_snapshot_read(nullptr, 575), 0);
}

// Each row puts one value out of its field's range; the section is refused and nothing changes.
TEST_F(SioSnapshot, OutOfRangeFieldsAreRefusedBeforeAnythingChanges)
{
    const Bytes saved = mid_read();
    struct Row {
        const char *field;
        size_t off, width;
        int64_t value;
    } rows[] = {
        {"pad kind", 10, 1, 4},
        {"pad connected mask", 12, 1, 4},
        {"pad protocol state", 13, 4, 3},
        {"selected slot", 17, 4, 2},
        {"pad reply index past its length", 30, 1, 7},
        {"configuration flag", 32, 1, 2},
        {"pending kind request", 34, 2, 4},
        {"pending kind request beyond a byte", 36, 2, 0x100},
        {"card state", 38, 4, 23},
        {"card slot", 42, 4, 2},
        {"card data index", 179, 4, 129},
        {"slot 0 card state", 185, 4, -1},
        {"slot 1 data index", 465, 4, 200},
        {"active device", 471, 4, 3},
        {"timing active", 475, 4, 2},
        {"shift remaining", 484, 4, 5000},
        {"negative shift remaining", 484, 4, -1},
        {"byte buffered", 488, 4, 7},
        {"ack remaining", 505, 4, 2000},
        {"bus owner", 513, 4, 4},
        {"legacy countdown", 525, 4, -5},
        {"ack visible reads", 529, 4, 3},
        {"interrupt source", 533, 1, 3},
        {"interrupt slot", 534, 1, 2},
        {"interrupt card state", 536, 1, 23},
        {"JogCon motor command", 559, 2, 0x1010},
        {"card 1 presence", 565, 1, 2},
        {"card 2 presence", 566, 1, 0xFF},
    };
    for (const Row &r : rows) {
        Bytes bad = saved;
        put(bad, r.off, r.width, r.value);
        if (r.off == 30)
            bad[29] = 6;
        EXPECT_EQ(sio_snapshot_validate(bad.data(), bad.size()), 0) << r.field;
        EXPECT_EQ(sio_snapshot_read(bad.data(), bad.size()), 0) << r.field;
        EXPECT_EQ(section(), saved) << r.field << ": live state changed";
    }
}

TEST_F(SioSnapshot, StoredReplyLengthNineComesBackIdle)
{
    Bytes s = section();
    put(s, 13, 4, 2);
    s[29] = 9;
    s[30] = 3;
    s[31] = 0x42;
    ASSERT_EQ(sio_snapshot_read(s.data(), s.size()), 1);
    const Bytes now = section();
    EXPECT_EQ(Bytes(now.begin() + 13, now.begin() + 17), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ((Bytes{now[29], now[30], now[31]}), (Bytes{0, 0, 0}));
}

// A slot context restored in the middle of a transaction is counted as an abort by the next
// address and the access starts over.
TEST_F(SioSnapshot, BusySlotContextIsAbortedByTheNextAddress)
{
    Bytes s = section();
    put(s, 185, 4, 10);
    ASSERT_EQ(sio_snapshot_read(s.data(), s.size()), 1);
    EXPECT_EQ(sio_card_protocol_active(), 1);
    const auto r = sio_replies(sio_transfer(read_command(0)));
    EXPECT_EQ((Bytes{r[0], r[1], r[2], r[3]}), (Bytes{0xFF, 0x08, 0x5A, 0x5D}));
    EXPECT_EQ(r.back(), 'G');
    EXPECT_EQ(sio_get_mc_abort_count(), 1u);
}

TEST_F(SioSnapshot, ResyncReturnsToPowerOn)
{
    uint8_t data[128] = {};
    Bytes w = {0x81, 0x57, 0x00, 0x00, 0x00, 0x40};
    w.insert(w.end(), data, data + 128);
    w.insert(w.end(), {0x40, 0x00, 0x00, 0x00}); // checksum of sector 0x40 with zero data
    sio_transfer(w);
    ASSERT_EQ(sio_replies(sio_transfer({0x81, 0x53}))[1], 0x00) << "FLAG after a write";
    mid_read();
    const uint32_t seq = sio_get_seq();
    testing::internal::CaptureStderr();
    sio_resync_after_restore();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "velmorath: sio resynced after restore\n");
    EXPECT_EQ(sio_card_protocol_active(), 0);
    EXPECT_EQ(sio_get_pad_connected(0), 0) << "pads unplugged until the host plugs them in";
    EXPECT_EQ(sio_get_seq(), seq);
    EXPECT_EQ(sio_get_card_txn_live(), nullptr);
    const SioCardTxn *ring = nullptr;
    const uint32_t n = sio_get_card_txns(&ring, nullptr, nullptr);
    ASSERT_GE(n, 1u);
    EXPECT_EQ(ring[n - 1].outcome, kSioTxnReset);
    EXPECT_EQ(sio_peek_stat(), 5u);
    EXPECT_EQ(sio_replies(sio_transfer({0x81, 0x53}))[1], 0x08) << "a freshly inserted card's FLAG";
}

// The card identities at the end of the section: presence and the CRC-32 of each slot's image.
TEST_F(SioSnapshot, SectionNamesEachSlotsCardByPresenceAndCrc)
{
    std::vector<uint8_t> image(131072);
    ASSERT_EQ(memcard_export_raw(0, image.data()), 0);
    const Bytes s = section();
    EXPECT_EQ(s[565], 1);
    EXPECT_EQ(s[566], memcard_is_present(1) ? 1 : 0);
    uint32_t crc = 0;
    for (int i = 0; i < 4; ++i)
        crc |= uint32_t(s[567 + size_t(i)]) << (8 * i);
    EXPECT_EQ(crc, uint32_t(crc32(0, image.data(), uInt(image.size()))));
}

// Loaded with the card it was saved with, the read goes on at the byte where the state was taken:
// the port, the pads and the transfer all come from the state.
TEST_F(SioSnapshot, ResyncAfterALoadResumesTheTransferWithTheSameCard)
{
    const Bytes saved = mid_read();
    const Bytes want = rest_of_read();
    sio_transfer({0x81, 0x53}); // the port moves on after the save
    ASSERT_EQ(sio_snapshot_read(saved.data(), saved.size()), 1);
    testing::internal::CaptureStderr();
    sio_resync_after_restore();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "velmorath: sio resumed from the state\n");
    EXPECT_EQ(sio_card_protocol_active(), 1);
    EXPECT_EQ(sio_get_pad_connected(0), 1) << "the state's pad stays plugged in";
    EXPECT_EQ(section(), saved);
    EXPECT_EQ(rest_of_read(), want);
}

// A card written after the save (so the guest's memory of it would be stale) is not the state's
// card: the interrupted read gets no further answer, and the next access sees FLAG 0x08, which
// sends a card driver to read the directory again. The card image itself is untouched.
TEST_F(SioSnapshot, ResyncWithAChangedCardDropsTheTransferAndFlagsANewCard)
{
    Bytes w = {0x81, 0x57, 0x00, 0x00, 0x00, 0x40};
    w.insert(w.end(), 128, 0x00);
    w.insert(w.end(), {0x40, 0x00, 0x00, 0x00}); // checksum of sector 0x40 with zero data
    sio_transfer(w);
    ASSERT_EQ(sio_replies(sio_transfer({0x81, 0x53}))[1], 0x00) << "FLAG after a write";
    const Bytes saved = mid_read();
    rest_of_read();
    uint8_t two[128];
    std::memset(two, 0x22, sizeof two);
    ASSERT_EQ(memcard_write_sector(0, 0x40, two), 0);
    std::vector<uint8_t> before(131072);
    ASSERT_EQ(memcard_export_raw(0, before.data()), 0);

    ASSERT_EQ(sio_snapshot_read(saved.data(), saved.size()), 1);
    testing::internal::CaptureStderr();
    sio_resync_after_restore();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("velmorath: sio card 1 is not the card the state was saved with"), std::string::npos) << log;
    EXPECT_EQ(sio_card_protocol_active(), 0);
    for (size_t i = 50; i < cmd.size(); ++i) {
        const auto b = sio_exchange(cmd[i]);
        ASSERT_FALSE(b.ack) << "byte " << i << " of the dropped read";
    }
    sio_write(inputtest::kSioCtrl, 0);
    EXPECT_EQ(sio_replies(sio_transfer({0x81, 0x53}))[1], 0x08) << "a newly inserted card's FLAG";
    std::vector<uint8_t> after(131072);
    ASSERT_EQ(memcard_export_raw(0, after.data()), 0);
    EXPECT_EQ(after, before) << "the card keeps what its file holds";
}

// A removed card, and an older section without identities, both start the port over.
TEST_F(SioSnapshot, ResyncWithoutTheStatesCardOrWithAnOlderLayout)
{
    ASSERT_EQ(memcard_rebind_path(1, ""), 0);
    ASSERT_EQ(memcard_is_present(1), 0) << "slot 2 empty when the state is taken";
    const Bytes saved = mid_read();
    rest_of_read();
    ASSERT_EQ(sio_snapshot_read(saved.data(), 565), 1);
    testing::internal::CaptureStderr();
    sio_resync_after_restore();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "velmorath: sio resynced after restore\n");
    EXPECT_EQ(sio_card_protocol_active(), 0);
    EXPECT_EQ(sio_get_pad_connected(0), 0);

    ASSERT_EQ(sio_snapshot_read(saved.data(), saved.size()), 1);
    memcard_reset(); // no card in either slot now
    testing::internal::CaptureStderr();
    sio_resync_after_restore();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("sio card 1 is not the card"), std::string::npos) << log;
    EXPECT_EQ(log.find("sio card 2"), std::string::npos) << "slot 2 was empty then and now: " << log;
    EXPECT_EQ(sio_card_protocol_active(), 0);
}

} // namespace
