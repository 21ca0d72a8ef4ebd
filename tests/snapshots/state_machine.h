// Test support: the sample game on the whole machine with savestates configured into a scratch
// folder, runs that record each VBlank's state digests once a save or load has been served, and a
// raw blob of the machine for exact before/after comparisons.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/core/memory.h"
#include "snapshots/savestate.h"
#include "snapshots/state_digest.h"
#include "tests/guest/guest_machine.h"
#include "tests/test_temp.h"

constexpr uint32_t kTestEntry = 0x80010000u;

// A fresh, empty folder called name in this process's own scratch folder under the build tree (made by
// mkdtemp, removed when the process exits: a crash leaves it for the finding).
inline std::string state_scratch_dir(const char *name)
{
    const std::filesystem::path d =
        vmtest::process_temp_dir("velmorath-state-", std::filesystem::path(VM_TEST_BINARY_DIR) / "scratch") / name;
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    std::filesystem::create_directories(d);
    return d.string();
}

// The machine powered on with a disc (the sample's by default) and savestates configured into dir.
inline bool state_power_on(const std::string &dir, std::string &err, const char *cue = VM_SAMPLE_CUE)
{
    if (!guest_machine_power_on(err, cue))
        return false;
    savestate_set_title_blocked(0);
    savestate_set_disc_scope(0);
    savestate_configure(dir.c_str(), memory_get_bios_checksum(), kTestEntry, "openbios", 0);
    return true;
}

// Raw blob of the machine now (identity of this run's BIOS).
inline std::vector<uint8_t> state_raw_blob()
{
    std::vector<uint8_t> out;
    std::string err;
    boot_state_save_buffer(&g_guest_machine.cpu, memory_get_bios_checksum(), kTestEntry, true, out, err);
    return out;
}

// A recording run: at each VBlank `step` may request something; once `ready` answers true the
// VBlank's digests are kept, until `count` rows are kept (the run then stops). A machine the loop
// cannot start on (guest_machine_can_continue) runs no VBlank and keeps no row (the reason on stderr).
struct DigestRun {
    std::vector<StateDigestRow> rows;
    uint32_t count = 600;
    std::function<void(uint32_t frame)> step;
    std::function<bool()> ready;
    bool recording = false;
};

inline DigestRun *g_digest_run = nullptr;

inline void digest_run_vblank()
{
    DigestRun &r = *g_digest_run;
    ++g_guest_machine.frames;
    if (!r.recording && r.ready && r.ready())
        r.recording = true;
    if (r.recording) {
        StateDigestRow row;
        state_digest_row(&g_guest_machine.cpu, &row);
        r.rows.push_back(row);
        if (r.rows.size() >= r.count)
            psx_request_return_to_lobby();
    } else if (r.step) {
        r.step(g_guest_machine.frames);
    }
    if (g_guest_machine.frames >= g_guest_machine.frame_limit)
        psx_request_return_to_lobby();
}

// Records the run's rows (DigestRun); the answer as guest_machine_run's: a machine the loop cannot
// start on records nothing and answers cannot_go_on, which no caller may take for rows compared.
inline GuestRunEnd digest_run(DigestRun &r, uint32_t frame_limit)
{
    if (std::string why; !guest_machine_can_continue(why)) {
        g_guest_machine.frames = 0;
        std::fprintf(stderr, "digest_run: %s\n", why.c_str());
        return GuestRunEnd::cannot_go_on;
    }
    g_digest_run = &r;
    gpu_set_vblank_callback(digest_run_vblank);
    g_guest_machine.frames = 0;
    g_guest_machine.frame_limit = frame_limit;
    psx_clear_return_to_lobby();
    psx_scheduler_run(&g_guest_machine.cpu);
    const bool ended = !psx_return_to_lobby_requested();
    psx_clear_return_to_lobby();
    gpu_set_vblank_callback(guest_machine_vblank);
    g_digest_run = nullptr;
    return ended ? GuestRunEnd::program_ended : GuestRunEnd::frame_limit;
}

// Index of the first differing row and its part names (every part, SIO0's included); -1 when equal
// (and of equal length).
inline int first_difference(const std::vector<StateDigestRow> &a, const std::vector<StateDigestRow> &b,
                            std::string &parts)
{
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        char names[128];
        if (state_digest_diff(a[i], b[i], names, sizeof names)) {
            parts = names;
            return int(i);
        }
    }
    if (a.size() != b.size()) {
        parts = "length";
        return int(std::min(a.size(), b.size()));
    }
    return -1;
}
