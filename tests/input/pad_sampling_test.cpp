// Per-frame pad sampling: the resolver's order over its hook table (guarded frames, a released mod
// source, the pad transform and the true sticks of a digital pad, the local mouse on port 0 only),
// the stick conversion, keyboard players into the pad model, and a single local player.
#include "input/pad_sampling.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/dev_input.h"
#include "input/input_config.h"
#include "input/keybinds.h"
#include "input/sio.h"
#include "sio_transfer.h"

namespace {

// A hook table whose hooks record their calls and answer as the test case sets them.
struct Fake {
    bool guarded = false;
    // While false, source_sample declines and the resolver works from the local pad alone.
    bool have_source = false;
    bool released = false;
    bool local_ok = true;
    // Digital by default, which makes the resolver ask host_pad for the true sticks before it
    // builds the transform's frame.
    PsxNetPad local = {0xFFFF, 0x80, 0x80, 0x80, 0x80, kPadDigital, 1};
    PSXModControllerState source = {28, 0xFFFF, 0x80, 0x80, 0x80, 0x80, 1};
    // While false, the transform hook still records its call and frame but declines, so the
    // resolver keeps the pad it had.
    bool transform = false;
    PSXModPadOutput output = {40, 0xFFFF, 0, 0x80, 0x80, 0x80, 0x80, {0, 0, 0}};
    uint16_t host_buttons = 0xFFFF;
    uint8_t host_sticks[4] = {0x80, 0x80, 0x80, 0x80};
    // Only capture, release, resolve, the two mouse hooks and the transform are recorded. The
    // guard, source_sample, host_extras and host_pad calls leave no entry, so expected lists omit
    // them.
    std::vector<std::string> calls;
    PSXModPadFrame seen_frame{};
};

// The hooks are plain function pointers whose lambdas cannot capture, so the Fake travels through
// the table's user pointer.
Fake &fk(void *u) { return *static_cast<Fake *>(u); }

PadExtHooks hooks_for(Fake &f)
{
    PadExtHooks h{};
    // The table keeps this address, so the Fake must outlive it; each test declares the Fake
    // first.
    h.user = &f;
    h.guard_active = [](void *u) { return fk(u).guarded; };
    h.capture_local = [](void *u, int, PsxNetPad *out, bool guarded) {
        fk(u).calls.push_back(guarded ? "capture(guarded)" : "capture");
        // Returns before writing the output, so a test with a failed capture must not read the
        // pad.
        if (!fk(u).local_ok)
            return false;
        *out = fk(u).local;
        // A guarded capture is neutral but keeps the pad's kind, so the guard does not look like a
        // change of controller.
        if (guarded)
            *out = PsxNetPad{0xFFFF, 0x80, 0x80, 0x80, 0x80, out->kind, 1};
        return true;
    };
    h.source_sample = [](void *u, int, PSXModControllerState *out, bool *released) {
        if (!fk(u).have_source)
            return false;
        *out = fk(u).source;
        *released = fk(u).released;
        return true;
    };
    h.source_release = [](void *u, int, PsxNetPad *pad) {
        fk(u).calls.push_back("release");
        *pad = PsxNetPad{0xFFFF, 0x80, 0x80, 0x80, 0x80, kPadAnalog, 1};
    };
    // Sets lx, kind and flags but not the buttons; combining source and local buttons is left to
    // the resolver, which is what the both-press test relies on.
    h.source_resolve = [](void *u, int, const PSXModControllerState *st, bool, PsxNetPad *pad) {
        fk(u).calls.push_back("resolve");
        pad->lx = uint8_t(st->lx);
        pad->kind = kPadAnalog;
        pad->flags = 1;
    };
    h.mouse_reset = [](void *u) { fk(u).calls.push_back("mouse_reset"); };
    h.mouse_fold = [](void *u, uint8_t, uint8_t, uint16_t, uint8_t *rx, uint8_t *) {
        // 0x11 is a marker that differs from the right stick values the tests set, so it can only
        // come from the mouse.
        fk(u).calls.push_back("mouse_fold");
        *rx = 0x11;
    };
    // The flags fill bits 0 to 2 only. Bit 3, which the source test looks for, must therefore be
    // added by the resolver.
    h.host_extras = [](void *, int, uint32_t *flags, uint32_t *lt, uint32_t *rt) {
        *flags = 7;
        *lt = 200;
        *rt = 100;
    };
    h.pad_transform = [](void *u, int, const PSXModPadFrame *frame, const PSXModPadOutput *, PSXModPadOutput *out) {
        fk(u).calls.push_back("transform");
        // Stored before the hook may decline, so tests can inspect the frame even when no
        // transform applies.
        fk(u).seen_frame = *frame;
        if (!fk(u).transform)
            return false;
        *out = fk(u).output;
        return true;
    };
    h.host_pad = [](void *u, int, uint16_t *buttons, uint8_t sticks[4]) {
        *buttons = fk(u).host_buttons;
        // The sticks parameter is really a pointer, so the size is spelled out instead of using
        // sizeof.
        std::memcpy(sticks, fk(u).host_sticks, 4);
        return true;
    };
    return h;
}

TEST(PadExtResolve, HostPadFoldsTheMouseOnPortZeroOnly)
{
    Fake f;
    f.local = {0xBFFF, 0x10, 0x20, 0x30, 0x40, kPadAnalog, 1};
    const PadExtHooks h = hooks_for(f);
    PsxNetPad out;
    ASSERT_TRUE(pad_ext_resolve(&h, 0, &out));
    // The mouse is folded in after the transform, so a transform never sees mouse motion in its
    // frame.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"capture", "transform", "mouse_fold"}));
    EXPECT_EQ(out.buttons, 0xBFFF);
    EXPECT_EQ(out.rx, 0x11) << "the mouse took the right stick";
    EXPECT_EQ(f.seen_frame.struct_size, 44u);
    EXPECT_EQ(f.seen_frame.flags, 7u);
    EXPECT_EQ(f.seen_frame.left_trigger, 200u);
    f.calls.clear();
    ASSERT_TRUE(pad_ext_resolve(&h, 1, &out));
    // Port 1 gets neither a fold nor a reset; the mouse belongs to port 0.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"capture", "transform"}));
}

TEST(PadExtResolve, GuardedFrameIsNeutralEvenThroughATransform)
{
    Fake f;
    f.guarded = true;
    f.transform = true;
    // Every button pressed and every stick at its end, so any part of the transform's output that
    // got past the guard would show.
    f.output = {40, 0x0000, kPadAnalog, 0, 0, 0, 0, {0, 0, 0}};
    const PadExtHooks h = hooks_for(f);
    PsxNetPad out;
    ASSERT_TRUE(pad_ext_resolve(&h, 0, &out));
    EXPECT_EQ(out.buttons, 0xFFFF);
    EXPECT_EQ(out.lx, 0x80);
    EXPECT_EQ(out.ry, 0x80);
    // The host_extras hook offers 200 here, so the 0 comes from the resolver.
    EXPECT_EQ(f.seen_frame.left_trigger, 0u) << "guarded triggers read 0";
    EXPECT_EQ(f.calls.back(), "mouse_reset") << "the mouse is reset, not folded";
}

TEST(PadExtResolve, ReleasedSourceGivesOneNeutralRecordWithoutTransform)
{
    Fake f;
    f.have_source = true;
    f.released = true;
    const PadExtHooks h = hooks_for(f);
    PsxNetPad out;
    ASSERT_TRUE(pad_ext_resolve(&h, 0, &out));
    // A release ends the resolve early: there is no local capture, no source_resolve and no
    // transform, just the neutral pad and a mouse reset.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"release", "mouse_reset"}));
    EXPECT_EQ(out.buttons, 0xFFFF);
}

TEST(PadExtResolve, SourceButtonsAndLocalButtonsBothPress)
{
    Fake f;
    f.have_source = true;
    f.source.buttons = 0xFFFE;
    f.source.lx = 0x33;
    f.local.buttons = 0xBFFF;
    const PadExtHooks h = hooks_for(f);
    PsxNetPad out;
    ASSERT_TRUE(pad_ext_resolve(&h, 1, &out));
    // Active-low words combine by AND: 0xFFFE & 0xBFFF = 0xBFFE, so a button pressed on either
    // side is pressed.
    EXPECT_EQ(out.buttons, 0xBFFE);
    EXPECT_EQ(out.lx, 0x33);
    EXPECT_EQ(f.seen_frame.flags & 8u, 8u) << "the transform learns the pad came from a source";
}

TEST(PadExtResolve, DigitalHostPadShowsItsTrueSticksToTheTransform)
{
    Fake f;
    // The captured digital pad has centred sticks; only host_pad knows this deflection, so 0xF0 in
    // the frame proves where it came from.
    f.host_sticks[0] = 0xF0;
    f.host_buttons = 0xFFEF;
    f.transform = true;
    // The 0x99 bytes must not appear in the result: for a neGcon only lx is taken from the stick
    // fields, and the extras fill the other three axes.
    f.output = {40, 0xFFFE, kPadNegCon, 0x12, 0x99, 0x99, 0x99, {0x21, 0x22, 0x23}};
    const PadExtHooks h = hooks_for(f);
    PsxNetPad out;
    ASSERT_TRUE(pad_ext_resolve(&h, 1, &out));
    EXPECT_EQ(f.seen_frame.lx, 0xF0u);
    EXPECT_EQ(f.seen_frame.buttons, 0xFFEFu);
    EXPECT_EQ(out.kind, kPadNegCon);
    EXPECT_EQ(out.lx, 0x12);
    EXPECT_EQ(out.rx, 0x21) << "neGcon extras go to axis bytes 3, 4 and 2";
    EXPECT_EQ(out.ry, 0x22);
    EXPECT_EQ(out.ly, 0x23);
}

TEST(PadExtResolve, FailedCaptureHasNoInput)
{
    Fake f;
    f.local_ok = false;
    const PadExtHooks h = hooks_for(f);
    PsxNetPad out;
    EXPECT_FALSE(pad_ext_resolve(&h, 0, &out));
    // The transform is not called when there is no pad to change, but the mouse is still reset so
    // that its motion does not build up.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"capture", "mouse_reset"}));
    PadExtHooks none{};
    EXPECT_FALSE(pad_ext_resolve(&none, 0, &out)) << "no hooks: no input";
}

TEST(PadExtLive, AnyBlockerStopsLiveInput)
{
    PadExtBlockers none{};
    EXPECT_TRUE(pad_ext_live(&none));
    // A null table counts as blocked, not as free of blockers.
    EXPECT_FALSE(pad_ext_live(nullptr));
    // Pointers to members let one loop test every listed flag alone. A flag added to
    // PadExtBlockers has to be added here by hand to be covered.
    uint32_t PadExtBlockers::*const blockers[] = {
        &PadExtBlockers::debug_input_override,   &PadExtBlockers::headless,
        &PadExtBlockers::netplay_active,         &PadExtBlockers::netplay_resimulating,
        &PadExtBlockers::selfcheck_input_locked, &PadExtBlockers::selfcheck_resim_active,
        &PadExtBlockers::render_pass_active,     &PadExtBlockers::savestate_menu_open,
        &PadExtBlockers::rewind_open,            &PadExtBlockers::savestate_input_guard,
        &PadExtBlockers::host_ui_capture};
    for (size_t i = 0; i < std::size(blockers); ++i) {
        // A fresh, zeroed set each time keeps the flags of earlier passes from hiding one that
        // does not block.
        PadExtBlockers one{};
        one.*blockers[i] = 1;
        EXPECT_FALSE(pad_ext_live(&one)) << "blocker " << i;
    }
}

TEST(StickToDualshock, Conversion)
{
    struct Row {
        int16_t x, y;
        // dz is the dead zone radius; anti is the radius the output starts from just past it, so
        // 3300 with anti 8000 jumps straight to 0x9F.
        int32_t dz, anti;
        uint8_t ox, oy;
    };
    // Worked by hand from the rule: past the dead zone the radius is rescaled from [dz, 32767] to
    // [anti, 32767], the direction kept, rounded half away from zero, and the top byte recentred.
    const Row rows[] = {
        {1000, 0, 3277, 0, 0x80, 0x80},
        {32767, 0, 3277, 0, 0xFF, 0x80},
        {-32768, 0, 3277, 0, 0x00, 0x80},
        {0, 32767, 3277, 0, 0x80, 0xFF},
        {20000, 0, 3277, 0, 0xC8, 0x80},     // 32767 * 16723 / 29490 = 18581.2 -> 72 + 0x80
        {3300, 0, 3277, 8000, 0x9F, 0x80},   // just past: 8000 + 24767 * 23 / 29490 = 8019.3 -> 31 + 0x80
        {20000, 20000, 3277, 0, 0xCC, 0xCC},   // radius 28284.3 -> 27786.1, times 0.70711 = 19647.8 -> 76
        {-20000, -20000, 3277, 0, 0x33, 0x33}, // -19647.8 rounds to -19648 -> -77 + 0x80
        {100, 100, 0, 0, 0x80, 0x80},          // no dead zone: unscaled, 100 is below one step
        {32767, 32767, 32767, 0, 0x80, 0x80},
    };
    // Taking the top byte rounds down, so equal deflections differ by one step: 19648 gives 76
    // (0xCC) but -19648 gives -77 (0x33). In the last row the dead zone equals the full range,
    // leaving a span of 0 to rescale, and the stick is expected to stay centred.
    for (const Row &r : rows) {
        uint8_t x = 0, y = 0;
        psx_stick_to_dualshock(r.x, r.y, r.dz, r.anti, &x, &y);
        EXPECT_EQ(x, r.ox) << r.x << "," << r.y << " dz " << r.dz << " anti " << r.anti;
        EXPECT_EQ(y, r.oy) << r.x << "," << r.y << " dz " << r.dz << " anti " << r.anti;
    }
}

class Sampling : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests below use the real pad model and settings, which are global, so all of them
        // are set back before each test.
        sio_init();
        input_config_reset();
        psx_keybinds_reset();
        dev_input_reset();
        set_offline_pad_count(2);
    }
    // OnePlayerLeavesPortOneAlone lowers the count to 1; restoring it here holds even when a test
    // stops early.
    void TearDown() override { set_offline_pad_count(2); }
};

TEST_F(Sampling, KeyboardPlayersReachThePadModel)
{
    PlayerInput *p = input_players();
    p[0].source = kSourceKeyboard;
    p[0].pad_mode = kPadModeDigital;
    p[1].source = kSourceKeyboard;
    // Carries the player settings into the pad model; the connection and kind checked next depend
    // on it.
    refresh_player_devices();
    EXPECT_EQ(sio_get_pad_connected(0), 1);
    EXPECT_EQ(sio_get_pad_analog(1), kPadAnalog);
    // -1 means no injected word, so the players' own devices are sampled.
    sample_pad_into_sio(-1);
    // The cast turns 0xFFFF into -1, the value it has as a signed 16-bit word; uncast it would be
    // 65535 and never match.
    EXPECT_EQ(sio_get_pad_buttons_slot(0), int16_t(0xFFFF));
    EXPECT_EQ(inputtest::sio_polled_word(0), 0xFFFF);
}

TEST_F(Sampling, OnePlayerLeavesPortOneAlone)
{
    PlayerInput *p = input_players();
    p[0].source = kSourceKeyboard;
    p[1].source = kSourceKeyboard;
    refresh_player_devices();
    // A marker that an idle keyboard cannot produce, so finding it later proves that port 1 was
    // not written.
    sio_set_pad_state_slot(1, 0x1234);
    set_offline_pad_count(1);
    sample_pad_into_sio(-1);
    EXPECT_EQ(sio_get_pad_buttons_slot(1), int16_t(0x1234));
    // The same player now overwrites the marker with a released pad, so it was the count, not a
    // missing device, that kept port 1 untouched.
    set_offline_pad_count(2);
    sample_pad_into_sio(-1);
    EXPECT_EQ(sio_get_pad_buttons_slot(1), int16_t(0xFFFF));
}

TEST_F(Sampling, InjectedWordDrivesPortZero)
{
    input_players()[0].source = kSourceKeyboard;
    input_players()[0].pad_mode = kPadModeDigital;
    refresh_player_devices();
    // Bit 6 is clear. No key is held, so sampling the keyboard would give 0xFFFF; the polled word
    // shows the injected one was used.
    sample_pad_into_sio(0xFFBF);
    EXPECT_EQ(inputtest::sio_polled_word(0), 0xFFBF) << "Down, from the debug server";
}

} // namespace
