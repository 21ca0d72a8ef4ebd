// Rewind on the sample game: ten seconds of play captured every 15 frames, then stepped back
// snapshot by snapshot to the oldest, each load giving the machine whose state digests were recorded
// when that snapshot was taken; the ring's memory stays within depth x (snapshot + thumbnail); a
// snapshot that is rejected, or that applies but cannot be resumed, leaves the machine, the ring
// and the thumbnails as they were.
#include "snapshots/rewind.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "state_machine.h"
#include "ui/psx_ui.h"
#include "ui/rewind_panel.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace {

constexpr uint32_t kFrames = 600; // ten seconds at 60 frames per second
constexpr uint32_t kThumbRecordBytes = 4 + 128 * 96 * 4;

std::map<uint32_t, StateDigestRow> g_captured;

void on_capture(uint32_t tick, const CPUState *cpu)
{
    StateDigestRow row;
    state_digest_row(cpu, &row);
    g_captured[tick] = row;
}

// Opens the browser, selects the index-th snapshot (oldest first), accepts and serves the load.
void rewind_to(int index)
{
    ASSERT_EQ(psx_rewind_toggle(), 1);
    psx_rewind_move(index - psx_rewind_selected());
    ASSERT_EQ(psx_rewind_selected(), index);
    ASSERT_EQ(psx_rewind_accept(), 1);
    psx_rewind_poll(&g_guest_machine.cpu, g_guest_machine.cpu.pc);
}

void write_panel(const char *name)
{
    const std::string dir = std::string(VM_TEST_BINARY_DIR) + "/ui_pictures";
    std::filesystem::create_directories(dir);
    const uint32_t *px = nullptr;
    int w = 0, h = 0;
    if (!psx_rewind_overlay_image(&px, &w, &h) || !px)
        return;
    std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
        rgba[i * 4] = uint8_t(px[i] >> 16);
        rgba[i * 4 + 1] = uint8_t(px[i] >> 8);
        rgba[i * 4 + 2] = uint8_t(px[i]);
        rgba[i * 4 + 3] = uint8_t(px[i] >> 24);
    }
    stbi_write_png((dir + "/" + name).c_str(), w, h, 4, rgba.data(), w * 4);
}

TEST(Rewind, StepsBackToTheDigestsRecordedGoingForward)
{
    const std::string dir = state_scratch_dir("rewind");
    std::string err;
    ASSERT_TRUE(state_power_on(dir, err)) << err;
    psx_rewind_reset();
    psx_rewind_set_enabled(1);
    psx_rewind_set_interval(15);
    psx_rewind_set_depth(50);
    ASSERT_EQ(psx_rewind_configure(memory_get_bios_checksum(), kTestEntry), 1);
    g_captured.clear();
    psx_rewind_set_capture_observer(on_capture);

    DigestRun run;
    run.step = [](uint32_t) { psx_rewind_note_frame(); };
    ASSERT_NE(digest_run(run, kFrames), GuestRunEnd::cannot_go_on);
    psx_rewind_set_capture_observer(nullptr);

    const int count = psx_rewind_snap_count();
    ASSERT_GE(count, 38) << "a snapshot every 15 of 600 frames";
    ASSERT_LE(count, 40);
    ASSERT_EQ(size_t(count), g_captured.size());
    uint64_t smallest = UINT64_MAX, largest = 0;
    for (int i = 0; i < count; ++i) {
        uint64_t size = 0;
        ASSERT_NE(rbe_snap_ring_peek(psx_rewind_ring(), psx_rewind_thumb_tick(i), &size), nullptr);
        smallest = std::min(smallest, size);
        largest = std::max(largest, size);
    }
    const uint64_t bytes = psx_rewind_memory_bytes();
    std::printf("rewind ring: %d snapshots over %u frames, %.1f MiB held (snapshots %.2f..%.2f MiB, "
                "thumbnails %.1f MiB reserved); bound at depth %u: %.1f MiB\n",
                count, kFrames, double(bytes) / 1048576.0, double(smallest) / 1048576.0, double(largest) / 1048576.0,
                double(psx_rewind_depth()) * kThumbRecordBytes / 1048576.0, psx_rewind_depth(),
                double(psx_rewind_depth()) * double(largest + kThumbRecordBytes) / 1048576.0);
    EXPECT_LE(bytes, uint64_t(psx_rewind_depth()) * (largest + kThumbRecordBytes));

    // The browser's picture over real thumbnails, for review.
    if (psx_ui_init((std::string(VM_TEST_BINARY_DIR) + "/../../app/assets/menu").c_str())) {
        rewind_panel_reset();
        ASSERT_EQ(psx_rewind_toggle(), 1);
        psx_rewind_present_tick(100);
        psx_rewind_present_tick(400);
        psx_rewind_set_viewport(1280, 264);
        write_panel("rewind_panel_sample.png");
        ASSERT_EQ(psx_rewind_cancel(), 1);
        psx_rewind_present_tick(500);
        psx_rewind_present_tick(800);
    }

    // Newest to oldest: every load drops the newer snapshots and gives the recorded digests.
    for (int i = count - 1; i >= 0; --i) {
        const uint32_t tick = psx_rewind_thumb_tick(i);
        rewind_to(i);
        ASSERT_EQ(psx_rewind_last_load_result(), 1) << "tick " << tick;
        ASSERT_EQ(psx_rewind_snap_count(), i + 1);
        EXPECT_EQ(rbe_snap_ring_count(psx_rewind_ring()), uint32_t(i + 1));
        StateDigestRow now;
        state_digest_row(&g_guest_machine.cpu, &now);
        char parts[128] = "";
        EXPECT_FALSE(state_digest_diff(now, g_captured[tick], parts, sizeof parts))
            << "tick " << tick << " differs in " << parts;
    }
    psx_rewind_shutdown();
}

TEST(Rewind, RefusedSnapshotLeavesTheMachineAsItWas)
{
    const std::string dir = state_scratch_dir("rewind_refused");
    std::string err;
    ASSERT_TRUE(state_power_on(dir, err)) << err;
    psx_rewind_reset();
    psx_rewind_set_enabled(1);
    psx_rewind_set_interval(4);
    ASSERT_EQ(psx_rewind_configure(memory_get_bios_checksum(), kTestEntry), 1);
    DigestRun run;
    run.step = [](uint32_t) { psx_rewind_note_frame(); };
    ASSERT_NE(digest_run(run, 120), GuestRunEnd::cannot_go_on);
    const int count = psx_rewind_snap_count();
    ASSERT_GE(count, 20);
    const uint32_t tick = psx_rewind_thumb_tick(count / 2);
    uint64_t size = 0;
    auto *blob = const_cast<uint8_t *>(rbe_snap_ring_peek(psx_rewind_ring(), tick, &size));
    ASSERT_NE(blob, nullptr);
    const std::vector<uint8_t> original(blob, blob + size);

    // A damaged header: the load refuses it before touching anything.
    blob[0] ^= 0xFF;
    const std::vector<uint8_t> before = state_raw_blob();
    const CPUState cpu_before = g_guest_machine.cpu;
    rewind_to(count / 2);
    EXPECT_EQ(psx_rewind_last_load_result(), -1);
    EXPECT_EQ(state_raw_blob(), before);
    EXPECT_EQ(std::memcmp(&g_guest_machine.cpu, &cpu_before, sizeof(CPUState)), 0);
    EXPECT_EQ(psx_rewind_snap_count(), count) << "newer snapshots kept";
    blob[0] ^= 0xFF;

    // A whole snapshot whose resume pc is the exception vector: it applies, but cannot be resumed,
    // so the machine is put back.
    CPUState bad = g_guest_machine.cpu;
    bad.pc = 0x80000080u;
    std::vector<uint8_t> bad_blob;
    ASSERT_TRUE(boot_state_save_buffer(&bad, memory_get_bios_checksum(), kTestEntry, true, bad_blob, err)) << err;
    auto *owned = static_cast<uint8_t *>(std::malloc(bad_blob.size()));
    std::memcpy(owned, bad_blob.data(), bad_blob.size());
    ASSERT_EQ(rbe_snap_ring_store(psx_rewind_ring(), tick, owned, bad_blob.size()), 1);
    rewind_to(count / 2);
    EXPECT_EQ(psx_rewind_last_load_result(), -1);
    EXPECT_EQ(state_raw_blob(), before);
    EXPECT_EQ(std::memcmp(&g_guest_machine.cpu, &cpu_before, sizeof(CPUState)), 0);
    EXPECT_EQ(psx_rewind_snap_count(), count);
    EXPECT_EQ(rbe_snap_ring_count(psx_rewind_ring()), uint32_t(count));

    // The original snapshot still loads.
    owned = static_cast<uint8_t *>(std::malloc(original.size()));
    std::memcpy(owned, original.data(), original.size());
    ASSERT_EQ(rbe_snap_ring_store(psx_rewind_ring(), tick, owned, original.size()), 1);
    rewind_to(count / 2);
    EXPECT_EQ(psx_rewind_last_load_result(), 1);
    EXPECT_EQ(psx_rewind_snap_count(), count / 2 + 1);
    psx_rewind_shutdown();
}

TEST(Rewind, BrowserKeysActOnPressWithRepeat)
{
    const std::string dir = state_scratch_dir("rewind_keys");
    std::string err;
    ASSERT_TRUE(state_power_on(dir, err)) << err;
    psx_rewind_reset();
    psx_rewind_set_enabled(1);
    psx_rewind_set_interval(1);
    ASSERT_EQ(psx_rewind_configure(memory_get_bios_checksum(), kTestEntry), 1);
    DigestRun run;
    run.step = [](uint32_t) { psx_rewind_note_frame(); };
    ASSERT_NE(digest_run(run, 40), GuestRunEnd::cannot_go_on);
    ASSERT_GE(psx_rewind_snap_count(), 20);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    const int newest = psx_rewind_snap_count() - 1;
    EXPECT_EQ(psx_rewind_selected(), newest);
    // Left held from before the browser opened: nothing until it is released.
    psx_rewind_nav_held(1, 0, 0, 0, 1000);
    psx_rewind_nav_held(1, 0, 0, 0, 2000);
    EXPECT_EQ(psx_rewind_selected(), newest);
    psx_rewind_nav_held(0, 0, 0, 0, 2010);
    // Pressed: one step; held: again after 280 ms, then every 70 ms.
    const struct {
        uint32_t t;
        int expected_back;
    } timeline[] = {{3000, 1}, {3100, 1}, {3279, 1}, {3280, 2}, {3349, 2}, {3350, 3}, {3420, 4}, {3490, 5}};
    for (const auto &k : timeline) {
        psx_rewind_nav_held(1, 0, 0, 0, k.t);
        EXPECT_EQ(psx_rewind_selected(), newest - k.expected_back) << "at " << k.t << " ms";
    }
    psx_rewind_nav_held(0, 0, 0, 0, 3500);
    psx_rewind_nav_held(0, 0, 0, 1, 3510);
    EXPECT_EQ(psx_rewind_is_open(), 0) << "cancel closes";
    psx_rewind_shutdown();
}

} // namespace
