// The shortcut menu's GAME page on the running sample: QUICK SAVE writes slot 1's state (the first
// slot file, no other) and QUICK LOAD brings it back, and CHANGE DISC steps through a roster of three
// discs, wrapping to the first, remembering each and scoping the save slots to it. The rows are
// confirmed the way Enter does it.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/cdrom/cdrom.h"
#include "runtime/core/scheduler.h"
#include "snapshots/savestate.h"
#include "tests/guest/guest_machine.h"
#include "ui/shortcut_menu_model.h"
#include "ui_test_support.h"

namespace {

// Action codes, not row positions: activate and disc_value find their row by these, so a new order
// of rows on the page breaks neither.
constexpr int kQuickSave = 5, kQuickLoad = 6, kChangeDisc = 10;

// Outlives the single tests, so SetUp empties it before each one.
std::vector<int> g_persisted;
void persist(int n) { g_persisted.push_back(n); }
// Stands in for the file dialog: it returns 0 and never calls the callback.
int no_dialog(const UiFileDialog *, void (*)(void *, const char *), void *) { return 0; }
const UiAppHooks kHooks = {persist, no_dialog};

class ShortcutGamePage : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(uitest::start()) << SDL_GetError();
        shortcut_menu_model_reset();
        dir = uitest::scratch("ShortcutGamePage");
        std::string err;
        ASSERT_TRUE(guest_machine_power_on(err, VM_SAMPLE_CUE)) << err;
        savestate_set_title_blocked(0);
        savestate_set_disc_scope(0);
        // Comes after power-on because it takes the BIOS checksum from the machine's memory. The
        // slot files go to the scratch directory set above.
        savestate_configure(dir.c_str(), memory_get_bios_checksum(), 0x80010000u, "openbios", 0);
        g_persisted.clear();
        ui_set_app_hooks(&kHooks);
    }
    // Undoes what the tests change outside the fixture: the vblank callback, the disc roster, the
    // slot scope and the hooks.
    void TearDown() override
    {
        gpu_set_vblank_callback(guest_machine_vblank);
        cdrom_disc_roster_set(nullptr, 0, 0);
        savestate_set_disc_scope(0);
        ui_set_app_hooks(nullptr);
        SDL_Quit();
    }
    // Shows the GAME page, moves the selection to the action's row and confirms it.
    static void activate(int action)
    {
        shortcut_show_page(1);
        // Allows count + 1 moves, enough to pass each row from any start, so a missing action ends
        // the loop instead of hanging it.
        for (int i = 0; i <= psx_shortcut_menu_count() && psx_shortcut_menu_action() != action; ++i)
            psx_shortcut_menu_move(1);
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_EQ(psx_shortcut_menu_action(), action);
        // Cleared just before confirming, so that a notice read afterwards comes from this action.
        ui_notice_reset();
        shortcut_menu_activate();
    }
    static std::string notice() { return ui_last_notice(nullptr); }
    static std::string disc_value()
    {
        // An absent row gives "(no row)" while a row without a value gives "", so a failed check
        // tells the two apart.
        for (int i = 0; i < psx_shortcut_menu_count(); ++i) {
            const ShortcutMenuRow *r = psx_shortcut_menu_row(i);
            if (r->action == kChangeDisc)
                return r->value ? r->value : "";
        }
        return "(no row)";
    }
    std::filesystem::path dir;
};

TEST_F(ShortcutGamePage, QuickSaveWritesSlotOneAndQuickLoadRestoresIt)
{
    // Static because a lambda passed as a plain function pointer cannot capture locals. Statics
    // keep their values if the test is repeated in one process, hence the clearing.
    static std::string s_save_notice, s_load_notice;
    static int s_loaded;
    s_save_notice.clear();
    s_load_notice.clear();
    s_loaded = 0;
    // Replaces guest_machine_vblank until TearDown, so it must advance the frame counter itself.
    gpu_set_vblank_callback([] {
        ++g_guest_machine.frames;
        if (g_guest_machine.frames == 10) {
            activate(kQuickSave);
            s_save_notice = notice();
        }
        if (g_guest_machine.frames == 40) {
            activate(kQuickLoad);
            s_load_notice = notice();
        }
        // Polled only after frame 40, when the load has been asked for. The run then has until
        // frame 80 to complete it.
        if (g_guest_machine.frames > 40 && savestate_take_load_completed())
            s_loaded = 1;
        if (g_guest_machine.frames >= 80)
            psx_request_return_to_lobby();
    });
    ASSERT_EQ(guest_machine_run(1000), GuestRunEnd::frame_limit);
    EXPECT_EQ(s_save_notice, "Saving to slot 1");
    EXPECT_EQ(savestate_take_save_failed(), 0) << savestate_last_error();
    EXPECT_EQ(savestate_slot_exists(0), 1) << "slot 1 is the first slot file";
    // Slot indexes start at 0 while the notices count from 1, so index 1 is already a slot that
    // must stay unwritten.
    for (int slot = 1; slot < kSavestateSlots; ++slot)
        EXPECT_EQ(savestate_slot_exists(slot), 0) << "slot file " << slot;
    EXPECT_EQ(s_load_notice, "Loading slot 1");
    EXPECT_EQ(s_loaded, 1) << savestate_last_error();
}

TEST_F(ShortcutGamePage, ChangeDiscStepsThroughTheRosterAndWraps)
{
    const std::string cue = VM_SAMPLE_CUE;
    // The same image three times: only the position in the roster tells the discs apart.
    const char *three[] = {cue.c_str(), cue.c_str(), cue.c_str()};
    cdrom_disc_roster_set(three, 3, 1);
    shortcut_show_page(1);
    EXPECT_EQ(disc_value(), "DISC 1/3");
    // Disc numbers start at 1. From disc 1, four confirmations give 2, 3, 1, 2; the last shows
    // that stepping goes on after the wrap.
    const struct {
        int selected;
        const char *value;
        const char *slot_scope;
    } steps[] = {{2, "DISC 2/3", "_disc2"}, {3, "DISC 3/3", "_disc3"}, {1, "DISC 1/3", "_disc1"}, {2, "DISC 2/3", "_disc2"}};
    std::vector<int> want_persisted;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.value);
        activate(kChangeDisc);
        EXPECT_EQ(notice(), "Disc changed");
        EXPECT_EQ(cdrom_disc_selected(), s.selected);
        EXPECT_EQ(disc_value(), s.value) << "the row shows the new disc";
        want_persisted.push_back(s.selected);
        // Compares the whole history, {2, 3, 1} after the third step, so a doubled or lost call
        // fails too.
        EXPECT_EQ(g_persisted, want_persisted) << "each disc is remembered for the next start";
        EXPECT_NE(savestate_slot_path(0).find(s.slot_scope), std::string::npos) << savestate_slot_path(0);
    }

    // A disc that cannot be opened: the drive keeps its disc, the notice names the disc, nothing is
    // remembered.
    const std::string missing = (dir / "missing.cue").string();
    // Disc 2 names a file this test never creates.
    const char *two[] = {cue.c_str(), missing.c_str()};
    cdrom_disc_roster_set(two, 2, 1);
    // Drops the four entries from the steps above, so that empty means the failed change added
    // none.
    g_persisted.clear();
    activate(kChangeDisc);
    EXPECT_EQ(cdrom_disc_selected(), 1);
    EXPECT_EQ(notice(), "Disc 2: cannot open " + missing);
    EXPECT_TRUE(g_persisted.empty());
}

} // namespace
