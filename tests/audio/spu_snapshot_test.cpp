// The SPU savestate sections: layout, round trip, the older lengths, the long form with private
// voices, refusals that leave the live state untouched, the CD-audio section and the part digests.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>

#include "spu_test_support.h"

namespace {

// Asks for the size on every call, as it grows when private voices exist. The 0xCC fill makes a
// byte the writer skips differ from the zeros a test expects there.
std::vector<uint8_t> snap()
{
    std::vector<uint8_t> b(spu_snapshot_bytes(), 0xCC);
    spu_snapshot_write(b.data());
    return b;
}

// Sound RAM is not part of the section, so a test that loads a state has to save and restore it
// separately.
std::vector<uint8_t> ram_copy() { return std::vector<uint8_t>(spu_get_ram_ptr(), spu_get_ram_ptr() + spu_get_ram_bytes()); }

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        b[at + k] = uint8_t(v >> (8 * k));
}

// A busy SPU: looping voices with sweeps and reverb, CD audio in the ring, an interrupt pending,
// and the clock in the middle of a sample.
void busy_state()
{
    spu_test_reset();
    // Two blocks of 16 bytes: flag 0x04 marks the loop start in the first, 0x03 ends and repeats
    // in the second, so a voice runs round them without stopping. The other bytes only need to
    // vary.
    std::vector<uint8_t> blk(32, 0);
    for (int i = 0; i < 32; ++i)
        blk[i] = uint8_t(i * 37 + 11);
    blk[0] = 0x31, blk[1] = 0x04, blk[16] = 0x23, blk[17] = 0x03;
    upload(0x1000, blk);
    reg_w(kMainL, 0x3FFF);
    reg_w(kMainR, 0x8000 | 0x4000 | 0x2000 | 50);
    reg_w(kMbase, 0xE000);
    for (uint32_t off = 0x1C0; off < 0x200; off += 2)
        reg_w(off, (off * 0x1357) & 0x3FFF);
    reg_w(kRevVolL, 0x3000);
    reg_w(kRevVolR, 0x2800);
    for (uint32_t v = 0; v < 24; v += 3) {
        voice_w(v, VR_VOL_L, v & 1 ? 0x2000 : (0x8000 | 40));
        voice_w(v, VR_VOL_R, 0x1800 + v);
        voice_w(v, VR_PITCH, 0x0700 + 0x97 * v);
        voice_w(v, VR_START, 0x1000 / 8);
        voice_w(v, VR_ADSR1, 0x30F7);
        voice_w(v, VR_ADSR2, 0x4E4A);
    }
    reg_w(kEonLo, 0x9249);
    reg_w(kNonLo, 0x0008);
    // In units of 8 bytes this is 0x70800, which is 0x800 above the reverb base of 0x70000 and so
    // lies in the reverb's work area.
    reg_w(kIrqAddr, 0xE100);
    reg_w(kCdVolL, 0x5000);
    reg_w(kCdVolR, 0x6000);
    reg_w(kCtrl, kCtrlEnable | kCtrlReverb | kCtrlIrq | kCtrlCd | kCtrlCdReverb | 0x3500);
    reg_w(kKonLo, 0x9249);
    reg_w(kKonHi, 0x0092);
    std::vector<int16_t> cd(2000);
    for (size_t i = 0; i < cd.size(); ++i)
        cd[i] = int16_t(i * 911);
    spu_cd_audio_push(cd.data(), 1000);
    run_samples(3000);
    psx_cycle_count += 500; // part of the next sample has passed
}

class SpuSnapshot : public ::testing::Test {
protected:
    void SetUp() override { spu_test_reset(); }
};

} // namespace

TEST_F(SpuSnapshot, SizesAndLayout)
{
    // 512 bytes of registers, 24 voice records of 114 bytes and 64 bytes of globals make 3312; the
    // clock lag adds 4.
    EXPECT_EQ(spu_snapshot_bytes(), 3316u) << "right after start-up";
    struct Row {
        uint32_t len;
        int32_t ok;
    } rows[] = {{3312, 1}, {3316, 1}, {6456, 1}, {6460, 1}, {0, 0}, {3315, 0}, {3320, 0}, {6461, 0}, {4096, 0}};
    // Private voices add 24 x 131 = 3144 bytes, so 3312 becomes 6456 and 3316 becomes 6460. The
    // length must match exactly: a near miss such as 3315 or 6461 is refused.
    for (const Row &r : rows)
        EXPECT_EQ(spu_snapshot_len_ok(r.len), r.ok) << r.len;

    reg_w(kCtrl, 0x8040);
    upload(0x2000, flat_block(0x00, 0x07, 1));
    voice_w(0, VR_START, 0x2000 / 8);
    voice_w(0, VR_ADSR1, 0x00FF);
    reg_w(kKonLo, 1);
    run_samples(5);
    psx_cycle_count += 300;
    // The register part follows the register offsets, low byte first, so the control word at 0x1AA
    // holds 0x40 and then 0x80. Voice records are packed, which puts the envelope level at the odd
    // offset 95 and calls for reading it by bytes.
    const std::vector<uint8_t> b = snap();
    ASSERT_EQ(b.size(), 3316u);
    EXPECT_EQ(b[0x1AA], 0x40);
    EXPECT_EQ(b[0x1AB], 0x80);
    EXPECT_EQ(le32(b, 3248), 0x2010u) << "transfer address, after the upload's 16 bytes";
    EXPECT_EQ(le32(b, 3252), 1u) << "key-on count";
    EXPECT_EQ(le32(b, 512), 1u) << "voice 0 on";
    EXPECT_EQ(le32(b, 512 + 4), 0x2010u) << "voice 0 current address";
    EXPECT_EQ(b[512 + 95] | b[512 + 96] << 8, 0x7FFF) << "voice 0 envelope level";
    EXPECT_EQ(le32(b, 3296), 10u) << "capture position";
    EXPECT_EQ(le32(b, 3312), 300u) << "clock lag";
}

TEST_F(SpuSnapshot, RoundTripContinuesIdentically)
{
    busy_state();
    const uint64_t t = psx_cycle_count;
    const std::vector<uint8_t> ram = ram_copy();
    const std::vector<uint8_t> a = snap();
    std::vector<uint8_t> cd(spu_cd_snapshot_bytes());
    spu_cd_snapshot_write(cd.data());
    // Drops what was mixed before the snapshot, so out1 starts at the same sample as out2, which
    // follows a load that empties the ring.
    pop_all();
    run_samples(4000);
    const std::vector<int16_t> out1 = pop_all();
    const std::vector<uint8_t> end1 = snap();

    spu_test_reset(); // a different machine state to load over
    // The clock goes back before the load, because the load places the mix clock relative to it.
    // Changed afterwards, the difference would count as elapsed time.
    psx_cycle_count = t;
    std::memcpy(spu_get_ram_ptr(), ram.data(), ram.size());
    ASSERT_EQ(spu_snapshot_read(a.data(), uint32_t(a.size())), 1);
    ASSERT_EQ(spu_cd_snapshot_read(cd.data(), uint32_t(cd.size())), 1);
    EXPECT_EQ(snap(), a) << "what was read writes back the same";
    run_samples(4000);
    const std::vector<int16_t> out2 = pop_all();
    EXPECT_EQ(out2, out1);
    EXPECT_EQ(snap(), end1);
    EXPECT_EQ(ram_copy() == ram, false) << "the run wrote reverb and capture data";
}

TEST_F(SpuSnapshot, OlderLengthAndLag)
{
    busy_state();
    std::vector<uint8_t> a = snap();
    pop_all();
    run_samples(50);
    ASSERT_GT(spu_output_available(), 0u);
    ASSERT_EQ(spu_snapshot_read(a.data(), 3312), 1) << "the form without the trailing lag";
    EXPECT_EQ(spu_output_available(), 0u) << "a load empties the output ring";
    psx_cycle_count += 767;
    spu_catch_up();
    EXPECT_EQ(spu_output_available(), 0u) << "lag 0: the clock starts at the load";
    psx_cycle_count += 1;
    spu_catch_up();
    EXPECT_EQ(spu_output_available(), 1u);

    put32(a, 3312, 1000); // taken modulo 768: 232
    ASSERT_EQ(spu_snapshot_read(a.data(), 3316), 1);
    // The lag counts as time already passed: 768 - 232 = 536 cycles remain, tried as 535 and then
    // 1.
    psx_cycle_count += 535;
    spu_catch_up();
    EXPECT_EQ(spu_output_available(), 0u);
    psx_cycle_count += 1;
    spu_catch_up();
    EXPECT_EQ(spu_output_available(), 1u);

    // With a guest clock below the lag the mix clock starts at the guest clock.
    psx_cycle_count = 100;
    ASSERT_EQ(spu_snapshot_read(a.data(), 3316), 1);
    // The lag of 232 exceeds the clock of 100, so 100 - 232 would fall below zero. The start is
    // held at 100 and the first sample falls due at 100 + 768 = 868.
    psx_cycle_count = 867;
    spu_catch_up();
    EXPECT_EQ(spu_output_available(), 0u);
    psx_cycle_count = 868;
    spu_catch_up();
    EXPECT_EQ(spu_output_available(), 1u);
}

// The long form: 24 private voice records after the globals. A private voice on sound RAM mixes
// like a hardware one; loading a short form clears them again.
TEST_F(SpuSnapshot, LongFormWithPrivateVoices)
{
    upload(0x1000, flat_block(0x00, 0x07, 2));
    reg_w(kMainL, 0x3FFF);
    reg_w(kMainR, 0x3FFF);
    reg_w(kCtrl, kCtrlEnable);
    const std::vector<uint8_t> shrt = snap();
    std::vector<uint8_t> lng(shrt.begin(), shrt.begin() + 3312);
    for (uint32_t i = 0; i < 24; ++i) {
        // A record is 16 bytes of registers, one mode byte and a 114-byte voice record in the
        // hardware voices' layout: 16 + 1 + 114 = 131. The voice part therefore starts at 17, with
        // its current address at 17 + 4.
        std::vector<uint8_t> rec(131, 0);
        if (i == 5) {
            const uint16_t regs[8] = {0x3FFF, 0x3FFF, 0x1000, 0x1000 / 8, 0x00FF, 0x1FC0, 0, 0x1000 / 8};
            for (int k = 0; k < 8; ++k)
                rec[2 * k] = uint8_t(regs[k]), rec[2 * k + 1] = uint8_t(regs[k] >> 8);
            rec[16] = 2;                        // mode: reverb send
            rec[17] = 1;                        // on
            rec[17 + 4] = 0x00, rec[17 + 5] = 0x10; // current address 0x1000
            rec[17 + 82] = 28;                  // sample index: fetch first
        }
        lng.insert(lng.end(), rec.begin(), rec.end());
    }
    lng.insert(lng.end(), {0, 0, 0, 0});
    ASSERT_EQ(lng.size(), 6460u);
    ASSERT_EQ(spu_snapshot_read(lng.data(), 6460), 1);
    EXPECT_EQ(spu_snapshot_bytes(), 6460u);
    EXPECT_EQ(snap(), lng);
    run_samples(20);
    int nonzero = 0;
    for (int16_t s : pop_all())
        nonzero += s != 0;
    EXPECT_GT(nonzero, 0) << "the private voice sounds";
    EXPECT_EQ(reg_r(kEndxLo) | reg_r(kEndxHi), 0) << "private voices set no end flags";
    EXPECT_EQ(snap().size(), 6460u) << "also after it has run";

    // Loads the private voice once more, so the short form below has something to clear. The test
    // keys on no hardware voice, which leaves the private one as the only source of sound.
    ASSERT_EQ(spu_snapshot_read(lng.data(), 6456), 1) << "the long form without the lag";
    ASSERT_EQ(spu_snapshot_read(shrt.data(), 3316), 1);
    EXPECT_EQ(spu_snapshot_bytes(), 3316u);
    run_samples(20);
    for (int16_t s : pop_all())
        ASSERT_EQ(s, 0) << "the private voice is gone";
}

// Every refused section leaves the live SPU exactly as it was (no partial load).
TEST_F(SpuSnapshot, RefusalsChangeNothing)
{
    busy_state();
    const std::vector<uint8_t> good = snap();
    std::vector<uint8_t> good_long(good.begin(), good.begin() + 3312);
    // The lag is cut off and zeros stand for 24 idle private records and a lag of 0, so in each
    // long row the poked field is the only fault.
    good_long.resize(6460, 0);
    // The offset is 512 + v x 114 + field for hardware voices and 3312 + v x 131 + field for
    // private ones; voice 23's bank is at 512 + 2622 + 12 = 3146. A width of 0 pokes nothing, so
    // those rows test the length alone.
    struct Row {
        const char *name;
        bool long_form;
        size_t at;
        uint32_t value;
        uint32_t width;
        uint32_t len; // 0 = the form's length
    } rows[] = {
        {"short by one", false, 0, 0, 0, 3315},
        {"empty", false, 0, 0, 0, 1},
        {"voice 23 bank 32", false, 512 + 23 * 114 + 12, 32, 4, 0},
        {"voice 0 pending bank 40", false, 512 + 16, 40, 4, 0},
        {"voice 9 sample index 29", false, 512 + 9 * 114 + 82, 29, 4, 0},
        {"voice 2 sample index -1", false, 512 + 2 * 114 + 82, 0xFFFFFFFF, 4, 0},
        {"voice 4 envelope phase 4", false, 512 + 4 * 114 + 101, 4, 1, 0},
        {"voice 4 envelope level 0x8000", false, 512 + 4 * 114 + 95, 0x8000, 2, 0},
        {"voice 1 envelope counter", false, 512 + 1 * 114 + 97, 0x7FFFFFFF, 4, 0},
        {"transfer address past sound RAM", false, 3248, 0x80000, 4, 0},
        {"odd capture position", false, 3296, 0x101, 4, 0},
        {"noise timer", false, 3271, 0x80000000, 4, 0},
        {"private voice 7 mode 4", true, 3312 + 7 * 131 + 16, 4, 1, 0},
        {"private voice 23 bank 33", true, 3312 + 23 * 131 + 17 + 12, 33, 4, 0},
    };
    // The sample index shows how tight the limits are: 28 marks a used-up block and is legal, 29
    // is not.
    for (const Row &r : rows) {
        std::vector<uint8_t> bad = r.long_form ? good_long : good;
        for (uint32_t k = 0; k < r.width; ++k)
            bad[r.at + k] = uint8_t(r.value >> (8 * k));
        const uint32_t len = r.len ? r.len : uint32_t(bad.size());
        const uint32_t before_out = spu_output_available();
        EXPECT_EQ(spu_snapshot_read(bad.data(), len), 0) << r.name;
        EXPECT_EQ(spu_output_available(), before_out) << r.name;
        EXPECT_EQ(snap(), good) << r.name << ": live state changed";
    }
    EXPECT_EQ(spu_snapshot_read(nullptr, 3316), 0);
}

TEST_F(SpuSnapshot, CdSection)
{
    std::vector<int16_t> f(2 * 352800);
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = int16_t(i * 7);
    spu_cd_audio_push(f.data(), 352800);
    reg_w(kCtrl, kCtrlEnable);
    run_samples(100);
    // 352800 - 100 + 60 = 352760 frames are left. The 100 were consumed although the control word
    // lacks the CD bit, so the ring drains even while CD audio is not mixed in.
    spu_cd_audio_push(f.data(), 60); // the ring now wraps
    std::vector<uint8_t> a(spu_cd_snapshot_bytes());
    ASSERT_EQ(a.size(), 4u + 4 * 352760);
    spu_cd_snapshot_write(a.data());
    EXPECT_EQ(le32(a, 0), 352760u);
    EXPECT_EQ(int16_t(a[4] | a[5] << 8), f[200]) << "oldest first";

    spu_cd_audio_reset();
    ASSERT_EQ(spu_cd_snapshot_read(a.data(), uint32_t(a.size())), 1);
    std::vector<uint8_t> b(spu_cd_snapshot_bytes());
    spu_cd_snapshot_write(b.data());
    EXPECT_EQ(b, a);

    std::vector<uint8_t> two = {2, 0, 0, 0, 1, 0, 2, 0};
    EXPECT_EQ(spu_cd_snapshot_read(two.data(), 8), 0) << "N = 2 needs 12 bytes";
    std::vector<uint8_t> one = {1, 0, 0, 0, 0x34, 0x12, 0x78, 0x56};
    ASSERT_EQ(spu_cd_snapshot_read(one.data(), 8), 1);
    EXPECT_EQ(spu_cd_snapshot_bytes(), 8u);
    reg_w(kCtrl, kCtrlEnable);
    run_samples(1);
    uint8_t cap[2];
    // The 100 samples run earlier left the capture position at 200, and loading the CD section
    // does not move it. The buffer at 0x400 captures the right side, hence 0x5678 and not 0x1234.
    spu_ram_peek(0x400 + 200, cap, 2);
    EXPECT_EQ(cap[0] | cap[1] << 8, 0x5678) << "the restored frame plays";
    std::vector<uint8_t> huge = {0x21, 0x62, 0x05, 0x00}; // 352,801
    EXPECT_EQ(spu_cd_snapshot_read(huge.data(), 4), 0);
    EXPECT_EQ(spu_cd_snapshot_read(one.data(), 3), 0);
    EXPECT_EQ(spu_cd_snapshot_read(nullptr, 8), 0);
}

TEST_F(SpuSnapshot, PartDigests)
{
    busy_state();
    SpuPartDigests d1;
    spu_snapshot_part_digests(&d1);
    const std::vector<uint8_t> b = snap();
    // The three digests cover the short form without gaps: bytes 0-511, 512-3247 and 3248-3315.
    // The last 68 bytes are the globals and the clock lag.
    EXPECT_EQ(d1.regs, uint32_t(crc32(0, b.data(), 512)));
    EXPECT_EQ(d1.voices, uint32_t(crc32(0, b.data() + 512, 3248 - 512)));
    EXPECT_EQ(d1.rest, uint32_t(crc32(0, b.data() + 3248, 68)));

    spu_get_ram_ptr()[0x40000] ^= 0xFF; // nothing reads it
    SpuPartDigests d2;
    spu_snapshot_part_digests(&d2);
    EXPECT_EQ(d2.regs, d1.regs) << "sound RAM is not covered";
    EXPECT_EQ(d2.voices, d1.voices);
    EXPECT_EQ(d2.rest, d1.rest);

    // busy_state() masks this register's value with 0x3FFF, so 0x4444 is sure to change it.
    reg_w(0x1F0, 0x4444);
    spu_snapshot_part_digests(&d2);
    EXPECT_NE(d2.regs, d1.regs);
}
