// Mod sample banks and private voices: registration rules, a private voice rendering from a bank as
// a hardware voice renders the same bytes from sound RAM, its noise and reverb modes as a hardware
// voice's switches, binding a key-on to a bank, loops inside a bank that touch no register, bank
// fetches that raise no interrupt, stops and endings.
#include <gtest/gtest.h>

#include <cstring>

#include "spu_test_support.h"

namespace {

constexpr uint16_t kFastAdsr1 = 0x00FF, kHoldAdsr2 = 0x1FC0;

// A looping block whose samples rise and fall, so a wrong source or offset shows in the output.
std::vector<uint8_t> ramp_block(uint8_t flags)
{
    int8_t n[28];
    for (int i = 0; i < 28; ++i)
        n[i] = int8_t(i < 14 ? i / 2 : 7 - (i - 14));
    return adpcm_block(0x00, flags, n);
}

std::vector<uint16_t> regs(uint16_t start, uint16_t repeat, uint16_t pitch = 0x1000)
{
    return {0x3FFF, 0x3FFF, pitch, start, kFastAdsr1, kHoldAdsr2, 0, repeat};
}

void spu_on()
{
    reg_w(kMainL, 0x3FFF);
    reg_w(kMainR, 0x3FFF);
    reg_w(kCtrl, kCtrlEnable);
}

std::vector<SpuEvent> events()
{
    std::vector<SpuEvent> ev(static_cast<size_t>(spu_event_total()));
    ev.resize(spu_event_get(ev.data(), uint32_t(ev.size())));
    return ev;
}

TEST(SpuBanks, RegistrationRules)
{
    spu_test_reset();
    const std::vector<uint8_t> a(32, 0x11), b(32, 0x22), big(0x80010, 0);
    struct Row {
        const char *what;
        int32_t bank;
        const void *data;
        int32_t length;
        int32_t want;
    } rows[] = {
        {"bank 5, 32 bytes", 5, a.data(), 32, 1},
        {"same bytes again", 5, a.data(), 32, 1},
        {"different bytes", 5, b.data(), 32, 0},
        {"shorter prefix", 5, a.data(), 16, 0},
        {"17 bytes", 6, a.data(), 17, 0},
        {"0 bytes", 6, a.data(), 0, 0},
        {"0x80010 bytes", 6, big.data(), 0x80010, 0},
        {"0x80000 bytes", 6, big.data(), 0x80000, 1},
        {"bank 0", 0, a.data(), 32, 0},
        {"bank 32", 32, a.data(), 32, 0},
        {"no data", 7, nullptr, 32, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(spu_register_sample_bank(r.bank, r.data, r.length), r.want) << r.what;
    // The refused re-registration kept the first bytes: identical ones are still accepted.
    EXPECT_EQ(spu_register_sample_bank(5, a.data(), 32), 1);
    // spu_init frees every bank.
    spu_init();
    EXPECT_EQ(spu_register_sample_bank(5, b.data(), 32), 1);
}

TEST(SpuBanks, BindRules)
{
    spu_test_reset();
    const std::vector<uint8_t> blk = ramp_block(0x07);
    EXPECT_EQ(spu_bind_next_voice_bank(3, 0), 1) << "bank 0 with nothing registered";
    EXPECT_EQ(spu_bind_next_voice_bank(3, 4), 0) << "unregistered bank";
    EXPECT_EQ(spu_bind_next_voice_bank(24, 0), 0) << "voice 24";
    EXPECT_EQ(spu_bind_next_voice_bank(3, 32), 0) << "bank 32";
    ASSERT_EQ(spu_register_sample_bank(4, blk.data(), 16), 1);
    EXPECT_EQ(spu_bind_next_voice_bank(3, 4), 1);
}

// The same bytes in sound RAM on hardware voice 0 and in bank 9 on private voice 0 give the same
// samples, each alone; with sound RAM holding other bytes the private voice still plays the bank.
TEST(SpuBanks, PrivateVoiceRendersFromTheBankAsAHardwareVoiceFromSoundRam)
{
    const std::vector<uint8_t> blk = ramp_block(0x07);
    const std::vector<uint16_t> r = regs(0x1000 / 8, 0x1000 / 8, 0x0C00);

    spu_test_reset();
    spu_on();
    upload(0x1000, blk);
    for (uint32_t k = 0; k < 8; ++k)
        voice_w(0, k, r[k]);
    reg_w(kKonLo, 1);
    run_samples(600);
    const std::vector<int16_t> hw = pop_all();

    spu_test_reset();
    spu_on();
    upload(0x1000, flat_block(0x00, 0x07, -5)); // what the game's RAM holds at the same address
    std::vector<uint8_t> bank(0x1000 + 16, 0);
    std::memcpy(bank.data() + 0x1000, blk.data(), 16);
    ASSERT_EQ(spu_register_sample_bank(9, bank.data(), int32_t(bank.size())), 1);
    ASSERT_EQ(spu_private_voice_play(0, 9, r.data(), 0), 1);
    run_samples(600);
    const std::vector<int16_t> priv = pop_all();

    ASSERT_EQ(hw.size(), priv.size());
    int nonzero = 0;
    for (size_t i = 0; i < hw.size(); ++i) {
        ASSERT_EQ(priv[i], hw[i]) << "sample " << i;
        nonzero += hw[i] != 0;
    }
    EXPECT_GT(nonzero, 1000);
    EXPECT_EQ(spu_private_voice_active(), 1u);
    // The game sees nothing: no end flags, no key-on count in its registers beyond the event.
    EXPECT_EQ(reg_r(kEndxLo), 0);
    bool keyon = false;
    for (const SpuEvent &e : events())
        keyon = keyon || (e.kind == SPU_EV_KEYON && e.voice == 24 && e.address == 0x1000);
    EXPECT_TRUE(keyon);
    // The long snapshot form is taken once private voices were used.
    EXPECT_EQ(spu_snapshot_bytes(), 6460u);
}

TEST(SpuBanks, BoundKeyOnPlaysTheBankOnce)
{
    spu_test_reset();
    spu_on();
    const std::vector<uint8_t> blk = flat_block(0x00, 0x07, 3);
    ASSERT_EQ(spu_register_sample_bank(2, blk.data(), 16), 1);
    const std::vector<uint16_t> r = regs(0, 0);
    for (uint32_t k = 0; k < 8; ++k)
        voice_w(5, k, r[k]);
    ASSERT_EQ(spu_bind_next_voice_bank(5, 2), 1);
    reg_w(kKonLo, 1u << 5);
    run_samples(200);
    std::vector<int16_t> out = pop_all();
    EXPECT_GT(out.back(), 1000) << "voice 5 plays bank 2 (sound RAM at 0 is silent)";
    // The binding was for one key-on: the next plays sound RAM, which is silent.
    reg_w(kKonLo, 1u << 5);
    run_samples(200);
    out = pop_all();
    EXPECT_EQ(out.back(), 0);
}

TEST(SpuBanks, PrivateVoiceEndings)
{
    spu_test_reset();
    spu_on();
    const std::vector<uint8_t> blk = flat_block(0x00, 0x07, 2);
    ASSERT_EQ(spu_register_sample_bank(1, blk.data(), 16), 1);

    // A start beyond the bank plays the silent end block: silence, and the voice ends.
    std::vector<uint16_t> far = regs(0x100, 0x100);
    ASSERT_EQ(spu_private_voice_play(3, 1, far.data(), 0), 1);
    run_samples(100);
    for (int16_t s : pop_all())
        ASSERT_EQ(s, 0);
    EXPECT_EQ(spu_private_voice_active() & (1u << 3), 0u);

    // Stop puts a sounding voice into release; its bit drops once the level reaches 0.
    std::vector<uint16_t> r = regs(0, 0);
    r[5] = kHoldAdsr2 | 0x0005; // release rate 20, linear
    ASSERT_EQ(spu_private_voice_play(7, 1, r.data(), 0), 1);
    run_samples(100);
    EXPECT_EQ(spu_private_voice_active(), 1u << 7);
    spu_private_voice_stop(1u << 7);
    run_samples(20000);
    EXPECT_EQ(spu_private_voice_active(), 0u);

    struct Row {
        const char *what;
        int32_t voice, bank, mode;
        bool regs;
    } rows[] = {{"voice 24", 24, 1, 0, true},  {"bank 0", 0, 0, 0, true}, {"unregistered bank", 0, 2, 0, true},
                {"mode 4", 0, 1, 4, true},      {"no registers", 0, 1, 0, false}};
    for (const Row &row : rows)
        EXPECT_EQ(spu_private_voice_play(row.voice, row.bank, row.regs ? r.data() : nullptr, row.mode), 0) << row.what;
    EXPECT_EQ(spu_private_voice_volume(24, 0, 0), 0);
    EXPECT_EQ(spu_private_voice_volume(2, 0x1000, 0x2000), 1);
}

// Mode bit 0 plays the noise generator and bit 1 sends the voice to reverb, as NON and EON do for a
// hardware voice: the same registers and bytes give the same output, and other output than mode 0.
TEST(SpuBanks, PrivateVoiceModesAreTheHardwareSwitches)
{
    const std::vector<uint8_t> blk = ramp_block(0x07);
    const std::vector<uint16_t> r = regs(0x1000 / 8, 0x1000 / 8, 0x0C00);
    // Reverb with every gain and volume on over a small work area at the top of sound RAM.
    const auto reverb = [] {
        reg_w(kMbase, 0xF000);
        for (uint32_t off = 0x1C0; off < 0x200; off += 2)
            reg_w(off, off < 0x1D4 || off >= 0x1FC ? 0x4000 : (off * 13) & 0x0FFF);
        reg_w(kRevVolL, 0x7FFF);
        reg_w(kRevVolR, 0x7FFF);
    };
    struct Row {
        const char *name;
        int32_t mode;
        uint32_t switch_reg;
        uint16_t ctrl;
    } rows[] = {{"noise", 1, kNonLo, uint16_t(kCtrlEnable | 3u << 10 | 1u << 8)},
                {"reverb", 2, kEonLo, uint16_t(kCtrlEnable | kCtrlReverb)}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto play = [&](bool hardware, int32_t mode) {
            spu_test_reset();
            reg_w(kMainL, 0x3FFF);
            reg_w(kMainR, 0x3FFF);
            reverb();
            reg_w(kCtrl, row.ctrl);
            if (hardware) {
                upload(0x1000, blk);
                for (uint32_t k = 0; k < 8; ++k)
                    voice_w(0, k, r[k]);
                reg_w(row.switch_reg, 1);
                reg_w(kKonLo, 1);
            } else {
                std::vector<uint8_t> bank(0x1000 + 16, 0);
                std::memcpy(bank.data() + 0x1000, blk.data(), 16);
                EXPECT_EQ(spu_register_sample_bank(9, bank.data(), int32_t(bank.size())), 1);
                EXPECT_EQ(spu_private_voice_play(0, 9, r.data(), mode), 1);
            }
            run_samples(1200);
            return pop_all();
        };
        const std::vector<int16_t> hw = play(true, 0), priv = play(false, row.mode), plain = play(false, 0);
        ASSERT_EQ(priv.size(), hw.size());
        EXPECT_TRUE(priv == hw) << "the same output as the hardware voice's switch";
        EXPECT_FALSE(priv == plain) << "and not mode 0's";
    }
}

// A loop inside a bank: the voice goes on from the loop start, records its loop ends as voice 24 + n,
// and writes no register (a private voice has none).
TEST(SpuBanks, LoopsInsideABankTouchNoRegister)
{
    spu_test_reset();
    spu_on();
    std::vector<uint8_t> bank = flat_block(0x00, 0x00, 2);
    const std::vector<uint8_t> start = flat_block(0x00, 0x04, 3), end = flat_block(0x00, 0x03, 4);
    bank.insert(bank.end(), start.begin(), start.end());
    bank.insert(bank.end(), end.begin(), end.end());
    ASSERT_EQ(spu_register_sample_bank(4, bank.data(), int32_t(bank.size())), 1);
    std::vector<uint16_t> before;
    for (uint32_t off = 0; off < 0x1A0; off += 2)
        before.push_back(reg_r(off));
    for (int32_t voice : {0, 2}) {
        const std::vector<uint16_t> r = regs(0, 0);
        ASSERT_EQ(spu_private_voice_play(voice, 4, r.data(), 0), 1);
    }
    run_samples(28 * 40);
    EXPECT_EQ(spu_private_voice_active(), 0x5u) << "both still sound";
    std::vector<uint16_t> after;
    for (uint32_t off = 0; off < 0x1A0; off += 2)
        after.push_back(reg_r(off));
    EXPECT_EQ(after, before);
    int loops = 0;
    for (const SpuEvent &e : events()) {
        if (e.kind != SPU_EV_END_LOOP)
            continue;
        EXPECT_TRUE(e.voice == 24 || e.voice == 26) << int(e.voice);
        EXPECT_EQ(e.address, 16u) << "back to the loop start";
        ++loops;
    }
    EXPECT_GE(loops, 2 * 10);
}

// Bank blocks are not sound RAM: fetching them never meets the interrupt address, which a hardware
// voice reading sound RAM at the same offset then does (above the capture areas, which also watch).
TEST(SpuBanks, BankFetchesRaiseNoInterrupt)
{
    spu_test_reset();
    reg_w(kMainL, 0x3FFF);
    reg_w(kIrqAddr, 0x1000 / 8);
    reg_w(kCtrl, kCtrlEnable | kCtrlIrq);
    std::vector<uint8_t> bank(0x1000, 0);
    const std::vector<uint8_t> blk = flat_block(0x00, 0x07, 1);
    bank.insert(bank.end(), blk.begin(), blk.end());
    ASSERT_EQ(spu_register_sample_bank(3, bank.data(), int32_t(bank.size())), 1);
    const std::vector<uint16_t> r = regs(0x1000 / 8, 0x1000 / 8);
    i_stat = 0;
    ASSERT_EQ(spu_private_voice_play(5, 3, r.data(), 0), 1);
    run_samples(200);
    EXPECT_EQ(i_stat & (1u << 9), 0u);
    EXPECT_EQ(reg_r(kStat) & 0x40u, 0u);
    EXPECT_NE(spu_private_voice_active(), 0u) << "the voice played its bank's block";
    for (uint32_t k = 0; k < 8; ++k)
        voice_w(1, k, r[k]);
    reg_w(kKonLo, 1u << 1);
    run_samples(2);
    EXPECT_NE(i_stat & (1u << 9), 0u) << "the hardware voice's fetch at 0x1000 does";
}

// A stop records the key-off of each sounding private voice it names, at its current address, and
// skips the others.
TEST(SpuBanks, StopRecordsKeyOffs)
{
    spu_test_reset();
    spu_on();
    const std::vector<uint8_t> blk = flat_block(0x00, 0x07, 2);
    std::vector<uint8_t> bank(0x100, 0);
    std::memcpy(bank.data() + 0x40, blk.data(), 16);
    ASSERT_EQ(spu_register_sample_bank(6, bank.data(), int32_t(bank.size())), 1);
    const std::vector<uint16_t> r = regs(0x40 / 8, 0x40 / 8);
    ASSERT_EQ(spu_private_voice_play(4, 6, r.data(), 0), 1);
    run_samples(10);
    const uint64_t seen = events().size();
    spu_private_voice_stop((1u << 4) | (1u << 9));
    const std::vector<SpuEvent> ev = events();
    ASSERT_EQ(ev.size(), seen + 1) << "voice 9 does not sound";
    EXPECT_EQ(ev.back().kind, SPU_EV_KEYOFF);
    EXPECT_EQ(ev.back().voice, 28);
    EXPECT_EQ(ev.back().address, 0x50u) << "the block after the one playing";
}

} // namespace
