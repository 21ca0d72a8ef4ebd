// The shortcut menu model: selection wrap and skip rules, row and text clamping, categories, and the
// overlay image protocol (viewport acceptance, cached images, closed menus).
#include "ui/shortcut_menu_model.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/host_input.h"
#include "ui/shortcut_menu.h"

namespace {

// The model is process-wide state behind free functions, so the fixture resets it on both sides of
// each test to keep rows, selection and the open flag from leaking into the next.
class ShortcutMenuModel : public ::testing::Test {
protected:
    void SetUp() override { shortcut_menu_reset(); }
    void TearDown() override { shortcut_menu_reset(); }
    // count rows, those in unselectable not selectable; row i has action 100 + i.
    static void rows(int count, std::vector<int> unselectable = {})
    {
        // A negative count gives an empty vector here but is still passed on unchanged, so the
        // clamping under test is the model's own.
        std::vector<ShortcutMenuRow> r(size_t(count > 0 ? count : 0));
        for (int i = 0; i < count; ++i) {
            bool sel = true;
            for (int u : unselectable)
                sel = sel && u != i;
            // Actions start at 100 so that no row carries 0, the value the model returns for "no
            // action".
            r[size_t(i)] = ShortcutMenuRow{"row", nullptr, 100 + i, sel ? 1 : 0};
        }
        // The vector dies on return, so the model has to copy the rows during this call.
        psx_shortcut_menu_set_rows(r.data(), count);
    }
};

TEST_F(ShortcutMenuModel, MoveWrapsAndSkipsUnselectableRows)
{
    // Each entry of deltas is a separate move call: {+1, +1} is two moves of one row, {-7} a
    // single call.
    struct Case {
        const char *name;
        int count;
        std::vector<int> unselectable;
        int start;
        std::vector<int> deltas;
        int expected;
    };
    // With rows 1 and 3 blocked, the first +1 goes 0, 1, 2 and the second goes 3, 0. With all
    // three rows blocked the search must still end: from row 0 its four steps are 1, 2, 0, 1, and
    // from row 2 they are 0, 1, 2, 0. For the large delta, 1 - 7 = -6, which wraps over five rows
    // to 4.
    const Case cases[] = {
        {"up from the top wraps to the bottom", 5, {}, 0, {-1}, 4},
        {"down from the bottom wraps to the top", 5, {}, 4, {+1}, 0},
        {"skips row 1", 4, {1, 3}, 0, {+1}, 2},
        {"skips row 3 and wraps", 4, {1, 3}, 0, {+1, +1}, 0},
        {"no selectable rows: four steps end one row down", 3, {0, 1, 2}, 0, {+1}, 1},
        {"no selectable rows, from the last row", 3, {0, 1, 2}, 2, {+1}, 0},
        {"large negative delta", 5, {}, 1, {-7}, 4},
    };
    for (const Case &c : cases) {
        shortcut_menu_reset();
        rows(c.count, c.unselectable);
        // Reach the start row through the model itself: moves over selectable rows only.
        rows(c.count);
        // Works because the reset put the selection on row 0 and every row is selectable for now,
        // so each move advances by exactly one.
        for (int i = 0; i < c.start; ++i)
            psx_shortcut_menu_move(+1);
        // Putting the blocked rows back must not move the selection, even when it now rests on an
        // unselectable row, as in the case that starts on row 2 of three blocked ones.
        rows(c.count, c.unselectable);
        ASSERT_EQ(psx_shortcut_menu_selected(), c.start) << c.name;
        for (int d : c.deltas)
            psx_shortcut_menu_move(d);
        EXPECT_EQ(psx_shortcut_menu_selected(), c.expected) << c.name;
    }
}

TEST_F(ShortcutMenuModel, MoveWithoutRowsDoesNothing)
{
    // The reset left no rows, a count for which wrapping by remainder would divide by zero.
    psx_shortcut_menu_move(+1);
    EXPECT_EQ(psx_shortcut_menu_selected(), 0);
}

TEST_F(ShortcutMenuModel, SetRowsClampsCountAndSelection)
{
    rows(30);
    EXPECT_EQ(psx_shortcut_menu_count(), 24);
    // Twenty moves stay below the 24 rows kept, so the selection reaches 20 without wrapping.
    for (int i = 0; i < 20; ++i)
        psx_shortcut_menu_move(+1);
    ASSERT_EQ(psx_shortcut_menu_selected(), 20);
    // Row 20 no longer exists, so the selection falls back to the last row, 9. With no rows at all
    // it becomes 0, not -1.
    rows(10);
    EXPECT_EQ(psx_shortcut_menu_selected(), 9);
    rows(0);
    EXPECT_EQ(psx_shortcut_menu_selected(), 0);
    EXPECT_EQ(psx_shortcut_menu_count(), 0);
    rows(-3);
    EXPECT_EQ(psx_shortcut_menu_count(), 0);
}

TEST_F(ShortcutMenuModel, ActionsOnlyForSelectableRowsInRange)
{
    // The actions are 100 to 103. A blocked row and an index outside the list both answer 0, so
    // callers need no range check of their own.
    rows(4, {1});
    EXPECT_EQ(psx_shortcut_menu_action_at(0), 100);
    EXPECT_EQ(psx_shortcut_menu_action_at(1), 0);
    EXPECT_EQ(psx_shortcut_menu_action_at(3), 103);
    EXPECT_EQ(psx_shortcut_menu_action_at(4), 0);
    EXPECT_EQ(psx_shortcut_menu_action_at(-1), 0);
    // Leaves row 0, skips the blocked row 1 and lands on row 2, whose action is 102.
    psx_shortcut_menu_move(+1);
    EXPECT_EQ(psx_shortcut_menu_action(), 102);
}

TEST_F(ShortcutMenuModel, SetPageSkipsAnUnselectableFirstRow)
{
    rows(3, {0});
    // The rows must be set first, since set_page picks the first selectable row from those
    // present.
    psx_shortcut_menu_set_page(4);
    EXPECT_EQ(psx_shortcut_menu_page(), 4);
    EXPECT_EQ(psx_shortcut_menu_selected(), 1);
    rows(1, {0});
    psx_shortcut_menu_set_page(2);
    EXPECT_EQ(psx_shortcut_menu_selected(), 0) << "a single unselectable row keeps row 0";
}

TEST_F(ShortcutMenuModel, Categories)
{
    // Indexed by page number: pages 2 and 4 give category 1, pages 5 to 7 give 2, and the others
    // here give 0.
    const int expected[] = {0, 0, 1, 0, 1, 2, 2, 2, 0};
    for (int page = 0; page < 9; ++page) {
        psx_shortcut_menu_set_page(page);
        EXPECT_EQ(psx_shortcut_menu_category(), expected[page]) << "page " << page;
    }
}

TEST_F(ShortcutMenuModel, TextsAreCutToTheirBuffers)
{
    const std::string hundred(100, 'x');
    // The return value is the full length of the text, 100, although only 63 characters are kept,
    // so a caller can detect the cut.
    EXPECT_EQ(psx_shortcut_menu_set_title(hundred.c_str()), 100);
    EXPECT_EQ(std::string(psx_shortcut_menu_title()), hundred.substr(0, 63));
    psx_shortcut_menu_set_page_tag(hundred.c_str());
    EXPECT_EQ(std::string(psx_shortcut_menu_page_tag()).size(), 47u);
    // A null second text reads back as "", unlike the capturing text below, where null stays null
    // and means that no capture is running.
    psx_shortcut_menu_set_game_badge(hundred.c_str(), nullptr);
    EXPECT_EQ(std::string(psx_shortcut_menu_badge_name()).size(), 39u);
    EXPECT_EQ(std::string(psx_shortcut_menu_badge_sub()), "");
    EXPECT_EQ(psx_shortcut_menu_capturing(), nullptr);
    psx_shortcut_menu_set_capturing("Press a key");
    EXPECT_STREQ(psx_shortcut_menu_capturing(), "Press a key");
    psx_shortcut_menu_set_capturing(nullptr);
    EXPECT_EQ(psx_shortcut_menu_capturing(), nullptr);
}

TEST_F(ShortcutMenuModel, RowsKeepTheirOwnCopiesOfStrings)
{
    // Writable arrays, so they can be changed after the call. A model that kept the pointers would
    // now show "Xolume" and "90".
    char label[16] = "Volume", value[8] = "50";
    const ShortcutMenuRow r{label, value, 7, 1};
    psx_shortcut_menu_set_rows(&r, 1);
    label[0] = 'X';
    value[0] = '9';
    EXPECT_STREQ(psx_shortcut_menu_row(0)->label, "Volume");
    EXPECT_STREQ(psx_shortcut_menu_row(0)->value, "50");
    EXPECT_EQ(psx_shortcut_menu_row(1), nullptr);
}

TEST_F(ShortcutMenuModel, ClosedMenuGivesNoImage)
{
    // A dummy non-null pointer, never dereferenced. With the sizes at -1 it proves that the call
    // overwrites its outputs even when it returns 0.
    const uint32_t *px = reinterpret_cast<const uint32_t *>(1);
    int w = -1, h = -1;
    EXPECT_EQ(psx_shortcut_menu_overlay_image(&px, &w, &h), 0);
    EXPECT_EQ(px, nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(psx_shortcut_menu_needs_present(), 0);
    EXPECT_EQ(psx_shortcut_menu_overlay_image(nullptr, nullptr, nullptr), 0);
}

TEST_F(ShortcutMenuModel, ImageIsCachedUntilTheStateChanges)
{
    psx_shortcut_menu_set_open(1);
    EXPECT_EQ(psx_shortcut_menu_needs_present(), 1);
    const uint32_t *a = nullptr, *b = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(psx_shortcut_menu_overlay_image(&a, &w, &h), 1);
    ASSERT_NE(a, nullptr);
    // Read after the first image, so it is the baseline: a repeated request adds nothing, a new
    // hint adds one draw, and a refresh adds another although no text changed.
    const uint32_t draws = psx_shortcut_menu_draw_count();
    ASSERT_EQ(psx_shortcut_menu_overlay_image(&b, nullptr, nullptr), 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(psx_shortcut_menu_draw_count(), draws) << "no redraw without a change";
    psx_shortcut_menu_set_hint("hint");
    ASSERT_EQ(psx_shortcut_menu_overlay_image(&b, nullptr, nullptr), 1);
    EXPECT_EQ(psx_shortcut_menu_draw_count(), draws + 1);
    psx_shortcut_menu_refresh();
    ASSERT_EQ(psx_shortcut_menu_overlay_image(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(psx_shortcut_menu_draw_count(), draws + 2);
}

TEST_F(ShortcutMenuModel, ViewportBelowTheMinimumIsIgnored)
{
    psx_shortcut_menu_set_open(1);
    int w = 0, h = 0;
    ASSERT_EQ(psx_shortcut_menu_overlay_image(nullptr, &w, &h), 1);
    const int w0 = w, h0 = h;
    const uint32_t draws = psx_shortcut_menu_draw_count();
    // Each call has one side too small and the other at 1000, so the width and height limits are
    // tested separately. The unchanged draw count below shows that a refused size does not even
    // cause a redraw.
    psx_shortcut_menu_set_viewport(319, 1000);
    psx_shortcut_menu_set_viewport(1000, 239);
    ASSERT_EQ(psx_shortcut_menu_overlay_image(nullptr, &w, &h), 1);
    EXPECT_EQ(w, w0);
    EXPECT_EQ(h, h0);
    EXPECT_EQ(psx_shortcut_menu_draw_count(), draws);
}

TEST_F(ShortcutMenuModel, ClosingKeepsOpenFlagInTheHostsState)
{
    // Any nonzero value counts as open and reads back as 1. The flag is checked in the shared
    // state as well, because both views must agree.
    psx_shortcut_menu_set_open(5);
    EXPECT_TRUE(shortcut_menu_shared()->open);
    EXPECT_EQ(psx_shortcut_menu_is_open(), 1);
    psx_shortcut_menu_set_open(0);
    EXPECT_FALSE(shortcut_menu_shared()->open);
}

} // namespace
