// What the player is told about savestates, through the machine start-up assembles: requests the
// slot code serves at the interrupt check end in a notice naming the slot and the outcome, and a
// request refused before it is noted shows its reason.
#include <gtest/gtest.h>

#include <string>

#include "state_machine.h"
#include "ui/ui_hooks.h"

namespace {

class StateNotice : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = state_scratch_dir("notice");
        std::string err;
        ASSERT_TRUE(state_power_on(dir, err)) << err;
        ASSERT_EQ(guest_machine_run(60), GuestRunEnd::frame_limit);
        ui_notice_reset();
    }
    void TearDown() override
    {
        savestate_set_title_blocked(0);
        savestate_set_clock_for_test(nullptr);
        gpu_set_vblank_callback(guest_machine_vblank);
    }
    std::string dir;
};

// One request made at the sample's 5th VBlank and the notice read 30 VBlanks later (every request
// is served at the next interrupt check; a load resumes the guest where the state was taken).
struct Served {
    const char *what;
    bool load;
    int slot;
    const char *notice;
};

const Served *g_row;
std::string g_seen;

void request_then_read_notice()
{
    ++g_guest_machine.frames;
    if (g_guest_machine.frames == 5) {
        if (g_row->load)
            EXPECT_TRUE(savestate_request_load(g_row->slot)) << g_row->what;
        else
            EXPECT_EQ(savestate_request_save(g_row->slot), 1) << g_row->what;
    }
    if (g_guest_machine.frames == 35) {
        g_seen = ui_last_notice(nullptr);
        psx_request_return_to_lobby();
    }
}

TEST_F(StateNotice, ServedRequestsTellTheirOutcome)
{
    const Served rows[] = {
        {"a save", false, 3, "Saved slot 4"},
        {"a load of that slot", true, 3, "Loaded slot 4"},
        {"a load of an empty slot", true, 6, "Load failed slot 7"},
    };
    for (const Served &r : rows) {
        SCOPED_TRACE(r.what);
        g_row = &r;
        g_seen.clear();
        ui_notice_reset();
        gpu_set_vblank_callback(request_then_read_notice);
        // A load starts the count again at the frame the state was taken at; the limit only ends a run
        // that never reads its notice.
        EXPECT_EQ(guest_machine_run(200), GuestRunEnd::frame_limit);
        EXPECT_EQ(g_seen, r.notice) << savestate_last_error();
    }
}

double g_fake_ms;
double fake_clock() { return g_fake_ms; }

TEST_F(StateNotice, SaveWithoutASafeResumePointTellsItFailed)
{
    savestate_set_clock_for_test(fake_clock);
    CPUState c = g_guest_machine.cpu;
    c.pc = 0;
    c.gpr[31] = 0;
    g_fake_ms = 1000;
    ASSERT_EQ(savestate_request_save(5), 1);
    savestate_poll(&c, 0);
    EXPECT_STREQ(ui_last_notice(nullptr), "") << "still waiting for a safe point";
    g_fake_ms = 3000;
    savestate_poll(&c, 0);
    uint32_t ms = 0;
    EXPECT_STREQ(ui_last_notice(&ms), "Save failed slot 6");
    EXPECT_EQ(ms, 2000u);
}

TEST_F(StateNotice, RefusedRequestsShowTheirReason)
{
    const struct {
        const char *what;
        bool load;
    } rows[] = {{"a save in a blocked game mode", false}, {"a load in a blocked game mode", true}};
    savestate_set_title_blocked(1);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ui_notice_reset();
        const bool noted = r.load ? savestate_request_load(2) : savestate_request_save(2) != 0;
        EXPECT_FALSE(noted);
        uint32_t ms = 0;
        EXPECT_STREQ(ui_last_notice(&ms), "Save states are unavailable in this game mode");
        EXPECT_EQ(ms, 3000u);
    }
    EXPECT_EQ(savestate_pending(), 0);
}

} // namespace
