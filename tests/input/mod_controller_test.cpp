// Mod controller sources, pad transforms, presentation policies and mode overrides: registration
// rules with their messages, validation of every mod result (reported at the 1st, 601st, ... bad
// one), the per-frame cache, the released neutral frame after unregistering, and the host resolver
// applying a transform to a port's pad.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "input/input_config.h"
#include "input/mod_controller.h"
#include "input/pad_sampling.h"

namespace {

// Drives the mod controller API through callbacks that answer from globals: a test stores a state,
// pad output or policy result, the code under test calls back, and the test compares what comes
// out. Registrations, the per-frame cache and pending releases live outside the fixture object, so
// the fixture clears them before and after each test. A source test must open a new frame before
// it expects a changed state, because samples within one frame are cached. Refusals and bad
// results are checked through return values and captured stderr.
PSXModControllerState g_state;
// Counts runs of source_cb, which shows whether a sample came from the callback or from the
// frame's cache.
int g_calls;

int source_cb(PSXModControllerState *out)
{
    g_calls++;
    *out = g_state;
    return 1;
}

PSXModPadOutput g_out;
int xf_copy(const PSXModPadFrame *, PSXModPadOutput *out)
{
    *out = g_out;
    return 1;
}

int xf_press_circle(const PSXModPadFrame *in, PSXModPadOutput *out)
{
    // Buttons are active low, so clearing a bit presses it: 0xFFEF & ~0x2000 = 0xDFEF. The other
    // output fields stay as the caller prepared them.
    out->buttons = in->buttons & ~(1u << 13);
    return 1;
}

int g_policy_result;
// Holds a copy, not the pointer, because the test reads the fields after the resolving call has
// returned.
PSXModControllerPolicyQuery g_query;
int policy_cb(const PSXModControllerPolicyQuery *q)
{
    g_query = *q;
    return g_policy_result;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // Moving on by one character guarantees progress and also counts overlapping matches: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class ModController : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    // The registrations are process-wide, so without this a callback would stay installed for
    // whatever test runs next.
    void TearDown() override { reset(); }
    static void reset()
    {
        mod_controller_source_reset();
        mod_pad_transform_reset();
        mod_controller_policy_reset();
        // Deliver the releases a reset leaves pending, so each test starts clean.
        PSXModControllerState st;
        bool rel;
        for (int p = 0; p < 2; ++p) {
            // Samples are cached per frame; a fresh frame lets the sample below take the pending
            // release instead of a state cached by the previous test.
            mod_controller_source_begin_frame();
            mod_controller_source_sample(p, &st, &rel);
            PSXModPadFrame f{44, uint32_t(p), 0xFFFF, 0x80, 0x80, 0x80, 0x80, 0, 0, 0, 0};
            PSXModPadOutput o;
            // The result is ignored: it is true only if a release was still waiting, and either
            // way nothing is left for the next run.
            mod_pad_transform_run(p, &f, nullptr, &o);
        }
        // Leaves an unsampled frame open, so a test may sample at once without opening its own.
        mod_controller_source_begin_frame();
        g_calls = 0;
    }
    static PSXModControllerState sample(int player, bool *released = nullptr)
    {
        PSXModControllerState st{};
        bool rel = false;
        // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions
        // returning void. A failed sample is recorded and the test carries on with the zeroed
        // state.
        EXPECT_TRUE(mod_controller_source_sample(player, &st, &rel));
        if (released)
            *released = rel;
        return st;
    }
};

TEST_F(ModController, BadSourceStatesAreReportedAtTheFirstAndThe601st)
{
    ASSERT_EQ(psx_mod_set_controller_source(1, source_cb), 1);
    // Bit 16 lies outside the 16-bit pad word. Size, sticks and analog are valid, so the buttons
    // alone cause the report.
    g_state = {28, 0x1FFFF, 0x80, 0x80, 0x80, 0x80, 1}; // buttons out of range
    testing::internal::CaptureStderr();
    for (int i = 0; i < 601; ++i) {
        // Without a new frame each time the callback would run once, and the count would never get
        // past the first report.
        mod_controller_source_begin_frame();
        const PSXModControllerState st = sample(1);
        ASSERT_EQ(st.buttons, 0xFFFFu) << "neutral at " << i;
        ASSERT_EQ(st.analog, 1u);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // 601 bad states give two lines: the first, then the next after 600 more. The loop ends
    // exactly on the second.
    EXPECT_EQ(count(err, "returned an invalid state"), 2u) << err;
    EXPECT_NE(err.find("velmorath: mod controller source (player 1) returned an invalid state (struct_size 28, "
                       "expected 28; buttons 0x1ffff lx 128 ly 128 rx 128 ry 128 analog 1); delivering neutral "
                       "(1 so far)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("delivering neutral (601 so far)\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("(2 so far)"), std::string::npos);
}

TEST_F(ModController, SourceStatesCheckedRowByRow)
{
    ASSERT_EQ(psx_mod_set_controller_source(0, source_cb), 1);
    struct Row {
        const char *what;
        // The fields are struct_size, buttons, lx, ly, rx, ry and analog. A bad field replaces the
        // whole state, not just itself: the size 24 row loses its held button (0xBFFF becomes
        // 0xFFFF) and comes back with size 28 and analog 1.
        PSXModControllerState in, want;
    } rows[] = {
        {"digital: sticks centred", {28, 0xFFEF, 10, 20, 30, 40, 0}, {28, 0xFFEF, 0x80, 0x80, 0x80, 0x80, 0}},
        {"analog kept", {28, 0xBFFF, 1, 2, 3, 255, 1}, {28, 0xBFFF, 1, 2, 3, 255, 1}},
        {"size 24", {24, 0xBFFF, 1, 2, 3, 4, 1}, {28, 0xFFFF, 0x80, 0x80, 0x80, 0x80, 1}},
        {"stick 256", {28, 0xBFFF, 1, 256, 3, 4, 1}, {28, 0xFFFF, 0x80, 0x80, 0x80, 0x80, 1}},
        {"analog 2", {28, 0xBFFF, 1, 2, 3, 4, 2}, {28, 0xFFFF, 0x80, 0x80, 0x80, 0x80, 1}},
    };
    // The three bad rows may print reports; the text is captured only to keep the test log quiet
    // and is dropped at the end.
    testing::internal::CaptureStderr();
    for (const Row &r : rows) {
        g_state = r.in;
        mod_controller_source_begin_frame();
        const PSXModControllerState st = sample(0);
        // A bytewise compare is sound here because seven 32-bit fields fill the 28 bytes with no
        // padding.
        EXPECT_EQ(std::memcmp(&st, &r.want, sizeof st), 0) << r.what << ": buttons " << std::hex << st.buttons;
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(ModController, UnregisteringDeliversOneReleasedNeutralStateCachedForTheFrame)
{
    ASSERT_EQ(psx_mod_set_controller_source(0, source_cb), 1);
    EXPECT_TRUE(mod_controller_source_connected(0));
    // A button is held (bit 14 clear), so the neutral word after unregistering is a visible change
    // and not the same state again.
    g_state = {28, 0xBFFF, 0x80, 0x80, 0x80, 0x80, 1};
    sample(0);
    sample(0);
    EXPECT_EQ(g_calls, 1) << "one call per frame";
    // A null callback unregisters and still returns 1. The release shows up in the next frame's
    // sample.
    ASSERT_EQ(psx_mod_set_controller_source(0, nullptr), 1);
    mod_controller_source_begin_frame();
    bool rel = false;
    PSXModControllerState st = sample(0, &rel);
    EXPECT_TRUE(rel);
    EXPECT_EQ(st.buttons, 0xFFFFu);
    st = sample(0, &rel);
    EXPECT_TRUE(rel) << "the same frame gives the same cached state";
    mod_controller_source_begin_frame();
    PSXModControllerState none;
    // With no source and no pending release the sample returns false, which tells the caller to
    // use the host pad alone.
    EXPECT_FALSE(mod_controller_source_sample(0, &none, &rel)) << "the release was delivered once";

    // Runs while port 0 has no source, which is what the first row needs; the source is registered
    // again only after the loop.
    struct Row {
        const char *what;
        uint32_t player, connected;
        int want;
    } rows[] = {{"no source", 0, 1, 0}, {"player 2", 2, 1, 0}};
    for (const Row &r : rows)
        EXPECT_EQ(psx_mod_set_controller_source_connected(r.player, r.connected), r.want) << r.what;
    ASSERT_EQ(psx_mod_set_controller_source(0, source_cb), 1);
    // The connected flag takes 0 or 1 only; 2 is refused even though a source is registered.
    EXPECT_EQ(psx_mod_set_controller_source_connected(0, 2), 0);
    EXPECT_EQ(psx_mod_set_controller_source_connected(0, 0), 1);
    EXPECT_FALSE(mod_controller_source_connected(0));
    // Disconnecting keeps the registration: the source is still present, it just no longer counts
    // as connected.
    EXPECT_TRUE(mod_controller_source_present(0));
    EXPECT_EQ(psx_mod_set_controller_source(2, source_cb), 0);
}

TEST_F(ModController, TransformRegistrationRules)
{
    struct Row {
        const char *what;
        // Bit n of allowed_types permits pad type n, and initial_type must be one of the permitted
        // ones. 0x2 permits only type 1, so initial type 0 is refused; 0xA permits 1 and 3, so
        // initial type 1 passes.
        PSXModPadTransform xf;
        int want;
        const char *message; // null: accepted silently
    } rows[] = {
        {"initial kind not allowed", {24, 0x2, 0, 0, xf_copy}, 0,
         "velmorath: mod pad transform (player 0) rejected: struct_size 24 (expected 24), callback set, "
         "allowed_types 0x2, initial_type 0\n"},
        {"no callback", {24, 0x1, 0, 0, nullptr}, 0,
         "velmorath: mod pad transform (player 0) rejected: struct_size 24 (expected 24), callback NULL, "
         "allowed_types 0x1, initial_type 0\n"},
        {"size 28", {28, 0x1, 0, 0, xf_copy}, 0, "struct_size 28 (expected 24)"},
        {"allowed 0x10", {24, 0x10, 0, 0, xf_copy}, 0, "allowed_types 0x10"},
        {"initial 4", {24, 0xF, 4, 0, xf_copy}, 0, "initial_type 4"},
        {"analog and neGcon", {24, 0xA, 1, 0, xf_copy}, 1, nullptr},
    };
    for (const Row &r : rows) {
        // Captured per row, so a message left by one row cannot satisfy the next.
        testing::internal::CaptureStderr();
        EXPECT_EQ(psx_mod_set_pad_transform(0, &r.xf), r.want) << r.what;
        const std::string err = testing::internal::GetCapturedStderr();
        if (r.message)
            EXPECT_NE(err.find(r.message), std::string::npos) << r.what << ": " << err;
        else
            EXPECT_EQ(err, "") << r.what;
    }
    // Reads back the last row, the only accepted one; the refused rows before it left nothing that
    // stops it registering. Port 1 was never registered and gives -1.
    EXPECT_EQ(mod_pad_transform_initial_type(0), 1);
    EXPECT_EQ(mod_pad_transform_initial_type(1), -1);
    const PSXModPadTransform ok = {24, 1, 0, 0, xf_copy};
    EXPECT_EQ(psx_mod_set_pad_transform(2, &ok), 0);
}

TEST_F(ModController, TransformOutputsCheckedAndCountedLikeSources)
{
    // Permits types 0 and 3 only, which is why the type 1 row below counts as invalid.
    const PSXModPadTransform xf = {24, 0x1 | 0x8, 0, 0, xf_copy};
    ASSERT_EQ(psx_mod_set_pad_transform(1, &xf), 1);
    // The frame's type is 1. Neutral output copies the frame's type, so it is type 1 although the
    // transform's mask excludes that type.
    const PSXModPadFrame frame = {44, 1, 0xFFFF, 0x80, 0x80, 0x80, 0x80, 1, 0, 0, 0};
    struct Row {
        const char *what;
        PSXModPadOutput out;
        bool valid;
    } rows[] = {
        {"neGcon with extras", {40, 0xFFF7, 3, 10, 0, 0, 0, {1, 2, 255}}, true},
        {"neGcon extra 256", {40, 0xFFF7, 3, 10, 0, 0, 0, {1, 256, 3}}, false},
        {"analog not allowed", {40, 0xFFF7, 1, 10, 0, 0, 0, {0, 0, 0}}, false},
        {"type 4", {40, 0xFFF7, 4, 10, 0, 0, 0, {0, 0, 0}}, false},
        {"size 44", {44, 0xFFF7, 0, 10, 0, 0, 0, {0, 0, 0}}, false},
    };
    testing::internal::CaptureStderr();
    for (const Row &r : rows) {
        g_out = r.out;
        PSXModPadOutput got{};
        // No frame is opened between rows: unlike a source, a transform is run again on every
        // call.
        ASSERT_TRUE(mod_pad_transform_run(1, &frame, nullptr, &got)) << r.what;
        const PSXModPadOutput neutral = {40, 0xFFFF, 1, 0x80, 0x80, 0x80, 0x80, {0, 0, 0}};
        const PSXModPadOutput &want = r.valid ? r.out : neutral;
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << r.what << ": buttons " << std::hex << got.buttons;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Four bad outputs give one line, for the first of them. It prints size, type and buttons but
    // not the extras, so the 256 that caused it does not appear.
    EXPECT_EQ(count(err, "returned an invalid frame"), 1u) << err;
    EXPECT_NE(err.find("velmorath: mod pad transform (player 1) returned an invalid frame (struct_size 40, type 3, "
                       "buttons 0xfff7); delivering neutral (1 so far)\n"),
              std::string::npos)
        << err;
    // Unregistering delivers one neutral output of the frame's kind, then nothing.
    ASSERT_EQ(psx_mod_set_pad_transform(1, nullptr), 1);
    PSXModPadOutput got{};
    ASSERT_TRUE(mod_pad_transform_run(1, &frame, nullptr, &got));
    EXPECT_EQ(got.buttons, 0xFFFFu);
    EXPECT_EQ(got.type, 1u);
    // The release is used up by the call before, even though no new frame was opened in between.
    EXPECT_FALSE(mod_pad_transform_run(1, &frame, nullptr, &got));
}

TEST_F(ModController, PolicyAndOverrideRules)
{
    testing::internal::CaptureStderr();
    // Each call breaks one rule: an initial mode above 2, a player above 1, a null callback, then
    // an override mode above 2.
    EXPECT_EQ(psx_mod_set_controller_presentation_policy(0, policy_cb, 3, 1), 0);
    EXPECT_EQ(psx_mod_set_controller_presentation_policy(2, policy_cb, 1, 1), 0);
    EXPECT_EQ(psx_mod_set_controller_presentation_policy(0, nullptr, 1, 1), 0);
    EXPECT_EQ(psx_mod_set_controller_mode_override(0, 3), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("velmorath: mod rejected controller-presentation policy (player 0, initial mode 3)\n"),
              std::string::npos);
    EXPECT_NE(err.find("velmorath: mod rejected controller-presentation policy (player 2, initial mode 1)\n"),
              std::string::npos);
    EXPECT_NE(err.find("velmorath: mod rejected controller-mode override (player 0, mode 3)\n"), std::string::npos);
    EXPECT_FALSE(controller_policy_installed(0));

    EXPECT_EQ(psx_mod_set_controller_mode_override(1, 2), 1);
    EXPECT_EQ(mod_controller_mode_override(1), 2);
    ASSERT_EQ(psx_mod_set_controller_presentation_policy(0, policy_cb, 2, 5), 1);
    EXPECT_TRUE(controller_policy_config_capable(0));
    const uint8_t sticks[4] = {1, 2, 3, 4};
    const PadSources none = {0, 0, 0};
    g_policy_result = 2;
    // The policy's answer, 2, beats both the configured and the offered mode, which are 1 here.
    EXPECT_EQ(controller_policy_resolve_mode(0, 1, 1, none, nullptr, 0xFFEF, sticks), 2u);
    EXPECT_EQ(g_query.struct_size, 48u);
    EXPECT_EQ(g_query.configured_mode, 1u);
    EXPECT_EQ(g_query.buttons, 0xFFEFu);
    // The sticks array is in the order lx, ly, rx, ry, so ry is its last element, 4.
    EXPECT_EQ(g_query.ry, 4u);
    g_policy_result = 0;
    testing::internal::CaptureStderr();
    // Configured mode is 1 and offered mode is 2, so getting 2 back shows which one an invalid
    // answer falls back to.
    EXPECT_EQ(controller_policy_resolve_mode(0, 1, 2, none, nullptr, 0xFFFF, sticks), 2u) << "offered mode kept";
    err = testing::internal::GetCapturedStderr();
    // This message counts players from 1, while the registration messages above print the index
    // from 0: both mean port 0.
    EXPECT_EQ(err, "velmorath: mod controller policy returned invalid mode 0 (player 1)\n");
    // The override of 2 set earlier for player 1 plays no part in this call, which returns the
    // offered mode.
    EXPECT_EQ(controller_policy_resolve_mode(1, 2, 1, none, nullptr, 0xFFFF, sticks), 1u) << "no policy on port 1";

    // One reset clears both the policies and the overrides; -1 stands for no override.
    mod_controller_policy_reset();
    EXPECT_FALSE(controller_policy_installed(0));
    EXPECT_EQ(mod_controller_mode_override(1), -1);
}

// The host's resolver runs the transform over a port's pad: the pad word changes.
TEST_F(ModController, ResolverAppliesTheTransformToThePort)
{
    const PSXModPadTransform xf = {24, 0x1, 0, 0, xf_press_circle};
    ASSERT_EQ(psx_mod_set_pad_transform(1, &xf), 1);
    // All other hooks stay null, so this also shows that the resolver works with just a capture
    // and a transform.
    PadExtHooks h{};
    h.capture_local = [](void *, int, PsxNetPad *out, bool) {
        out->buttons = 0xFFEF; // Up held
        return true;
    };
    h.pad_transform = [](void *, int port, const PSXModPadFrame *f, const PSXModPadOutput *d, PSXModPadOutput *o) {
        return mod_pad_transform_run(port, f, d, o);
    };
    PsxNetPad pad{};
    ASSERT_TRUE(pad_ext_resolve(&h, 1, &pad));
    EXPECT_EQ(pad.buttons, 0xDFEF);
}

} // namespace
