// Mod sample banks and private voices: registration rules, a private voice rendering from a bank as
// a hardware voice renders the same bytes from sound RAM, binding a key-on to a bank, and endings.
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

} // namespace
