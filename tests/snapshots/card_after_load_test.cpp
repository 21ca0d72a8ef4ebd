// The sample's card record across a savestate load, on the machine start-up assembles, with the
// host frame's pad sampling and card write-back at every VBlank: Circle presses save the record, a
// state is taken (between two saves, or inside the write of one), more presses move the card on,
// the state is loaded, and the presses after it must reach the card file again, counting on from
// what the card holds (a load puts the sample's memory back, never the card). The card file is
// read back as plain bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "host/host_frame.h"
#include "host/host_input.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "input/sio_diag.h"
#include "state_machine.h"

namespace {

constexpr int32_t kReleased = 0xFFFF;
constexpr int32_t kCircle = 0xFFFF & ~0x2000;

// What happens at a VBlank of the run.
enum Action { kPress, kRelease, kSave, kSaveInsideNextWrite, kLoad };
struct Step {
    uint32_t frame;
    Action action;
};

struct CardRun {
    const Step *steps = nullptr;
    size_t count = 0, next = 0;
    uint32_t frames = 0;
    int32_t pad = kReleased;
    bool save_armed = false; // a save is asked for inside the next card write
    std::string card_path;
    uint32_t saves_after_first_press_after_load = 0;
    bool loaded = false;
};
CardRun g_run;

// The "saves" word of the sample's record (the last sector of the card: "VMSAMPLE", starts, saves).
uint32_t saves_on_card(const std::string &path)
{
    memcard_wait_writes();
    std::ifstream f(path, std::ios::binary);
    const std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (d.size() != 131072 || d.compare(1023 * 128, 8, "VMSAMPLE") != 0)
        return 0xFFFFFFFFu;
    const auto *s = reinterpret_cast<const unsigned char *>(d.data()) + 1023 * 128 + 12;
    return uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16 | uint32_t(s[3]) << 24;
}

// The interrupt check's savestate poll, which also asks for the armed save once a card write ('W')
// is under way.
PsxSnapshotPort g_port;
void poll_choosing_the_moment(CPUState *cpu, uint32_t pc)
{
    const SioCardTxn *txn = sio_get_card_txn_live();
    if (g_run.save_armed && txn && txn->command == 'W' && txn->count > 16) {
        g_run.save_armed = false;
        EXPECT_EQ(savestate_request_save(0), 1);
    }
    savestate_poll(cpu, pc);
}

void run_vblank()
{
    CardRun &r = g_run;
    ++g_guest_machine.frames;
    ++r.frames;
    while (r.next < r.count && r.steps[r.next].frame <= r.frames) {
        switch (r.steps[r.next++].action) {
        case kPress: r.pad = kCircle; break;
        case kRelease: r.pad = kReleased; break;
        case kSave: EXPECT_EQ(savestate_request_save(0), 1); break;
        case kSaveInsideNextWrite:
            r.save_armed = true;
            r.pad = kCircle;
            break;
        case kLoad:
            EXPECT_TRUE(savestate_request_load(0));
            r.loaded = true;
            break;
        }
    }
    if (r.loaded && r.frames == 450)
        r.saves_after_first_press_after_load = saves_on_card(r.card_path);
    // The host frame's order: the card written back when no transfer runs, then the pads.
    if (!sio_card_protocol_active())
        memcard_queue_writeback();
    host_input_sample_pads(r.pad, -1);
    if (r.frames >= 600)
        psx_request_return_to_lobby();
}

class CardAfterLoad : public ::testing::Test {
protected:
    void SetUp() override { memcard_reset(); }
    void TearDown() override
    {
        g_headless = 0;
        psx_machine_set_snapshots(snapshot_machine_port());
        gpu_set_vblank_callback(guest_machine_vblank);
        memcard_reset();
    }
};

TEST_F(CardAfterLoad, PressesAfterALoadSaveOnFromTheCardsRecord)
{
    // Three saves after the state (the card at 3), the load, then two presses: 4 and 5.
    const Step between[] = {{100, kSave},  {150, kPress}, {160, kRelease}, {200, kPress}, {210, kRelease},
                            {250, kPress}, {260, kRelease}, {300, kLoad},  {400, kPress}, {410, kRelease},
                            {500, kPress}, {510, kRelease}};
    // The state taken inside the first save's write (the card then at 0, 1 once it ends), two more.
    const Step inside[] = {{100, kSaveInsideNextWrite}, {110, kRelease}, {200, kPress}, {210, kRelease},
                           {250, kPress},               {260, kRelease}, {300, kLoad},  {400, kPress},
                           {410, kRelease},             {500, kPress},   {510, kRelease}};
    const struct {
        const char *what;
        const Step *steps;
        size_t count;
    } rows[] = {{"state between two saves", between, std::size(between)},
                {"state inside a card write", inside, std::size(inside)}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string dir = state_scratch_dir("card_after_load");
        memcard_reset();
        memcard_init(dir + "/cards");
        std::string err;
        ASSERT_TRUE(state_power_on(dir, err)) << err;
        sio_set_pad_connected(0, 1);
        g_headless = 1;
        g_port = *snapshot_machine_port();
        g_port.savestate_poll = poll_choosing_the_moment;
        psx_machine_set_snapshots(&g_port);
        g_run = CardRun{};
        g_run.steps = row.steps;
        g_run.count = row.count;
        g_run.card_path = dir + "/cards/card1.mcd";
        gpu_set_vblank_callback(run_vblank);
        EXPECT_EQ(guest_machine_run(100000), GuestRunEnd::frame_limit);
        EXPECT_EQ(savestate_take_load_completed(), 1) << savestate_last_error();
        EXPECT_EQ(g_run.saves_after_first_press_after_load, 4u) << "the first press after the load";
        EXPECT_EQ(saves_on_card(g_run.card_path), 5u) << "the second";
        psx_machine_set_snapshots(snapshot_machine_port());
    }
}

} // namespace
