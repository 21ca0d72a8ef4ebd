// selfcheck: the determinism self-check (PSX_RB_SELFCHECK). At intervals it snapshots the game at
// an interrupt check, records the state digests of a span of frames, then reloads the snapshot
// three times and compares the frames: replay 1 against the recording (restore drift, reported),
// replay 2 against replay 1 (cold) and replay 3 against replay 2 (warm). A window fails when a
// replay comparison differs. The pads of each recorded frame are kept with its digests and given
// back to the host at the same frame of every replay, so live input during a window changes
// nothing that is compared. Button mashing (PSX_RB_SELFCHECK_MASH) keeps port 1's pad busy from a
// seeded generator outside the replays, so that the recorded input is not all released.
#include "snapshots/selfcheck.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/core/fntrace.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/threads.h"
#include "snapshots/savestate.h"
#include "snapshots/state_digest.h"

namespace {

enum Phase { kOff = 0, kArmed, kWaitSnap, kRecording, kWaitLoad, kReplaying };

// One pad slot of a frame as the host applied it; eight slots cover a multitap on each port.
struct PadSlot {
    uint16_t buttons;
    uint8_t axis[4]; // lx, ly, rx, ry
    uint8_t kind;
    uint8_t valid;
};
constexpr int kPadSlots = 8;
using FramePads = std::array<PadSlot, kPadSlots>;

struct SelfCheck {
    int phase = kOff;
    uint32_t interval = 600, span = 32, prime = 1;
    bool fault = false;
    CPUState *cpu = nullptr;
    uint32_t checksum = 0, entry = 0;
    uint32_t boundary = 0, next_window = 900, deadline = 0, snap_boundary = 0, window_no = 0;
    std::vector<uint8_t> blob;
    std::vector<StateDigestRow> rec, r1;
    FramePads staged{};               // the pads noted during the frame being recorded
    std::vector<FramePads> rec_pads;  // per recorded frame, replayed with it
    int pass = 0;
    uint32_t prime_left = 0;
    bool warming = false;
    uint32_t replay_idx = 0;
    uint32_t drift = 0, drift_first = 0, cold = 0, cold_first = 0, warm = 0, warm_first = 0;
    std::string drift_parts, warm_parts;
    uint32_t windows_pass = 0, windows_fail = 0;
    std::string last_report;
    // Button mashing: the switch, the press chance in percent, the generator, the word in force
    // (active low), the boundary it was decided or held at, frames it stays, and its changes.
    bool mash = false;
    uint32_t mash_rate = 75, mash_rng = 12648430;
    uint16_t mash_word = 0xFFFF;
    int64_t mash_latched_boundary = -1;
    uint32_t mash_hold_left = 0, mash_edges = 0;
};

SelfCheck s;

// xorshift32; 0 would stay 0 for ever.
uint32_t mash_next(uint32_t x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x ? x : 0xA5A5A5A5u;
}

// Up, Down, Left, Right, Triangle, Circle, Cross, Square, L1, R1, L2, R2.
constexpr uint16_t kMashButtons[12] = {0x0010, 0x0040, 0x0080, 0x0020, 0x1000, 0x2000,
                                       0x4000, 0x8000, 0x0400, 0x0800, 0x0100, 0x0200};
constexpr uint16_t kStartButton = 0x0008;

// One decision: one to three buttons pressed for one to three frames more (now and then with
// Start), or all released for zero to two frames more.
void mash_decide()
{
    const uint32_t g = mash_next(s.mash_rng);
    uint32_t l = mash_next(g);
    const uint32_t m = l % 3;
    uint16_t word = 0xFFFF;
    if (g % 100 < s.mash_rate) {
        uint32_t t = mash_next(l);
        uint16_t pressed = kMashButtons[t % 12];
        for (uint32_t extra = 0; extra < m; ++extra) {
            t = mash_next(t);
            pressed |= kMashButtons[t % 12];
        }
        const uint32_t v = mash_next(t);
        l = mash_next(v);
        s.mash_hold_left = l % 3 + 1;
        if (v % 100 <= 7)
            pressed |= kStartButton;
        word = uint16_t(~pressed);
    } else {
        s.mash_hold_left = m;
    }
    s.mash_rng = l;
    if (word != s.mash_word)
        ++s.mash_edges;
    s.mash_word = word;
}

uint32_t env_u32(const char *name, uint32_t fallback)
{
    const char *v = std::getenv(name);
    return (v && v[0]) ? uint32_t(std::strtoul(v, nullptr, 10)) : fallback;
}

void say(const std::string &line)
{
    std::fprintf(stderr, "%s", line.c_str());
}

void cancel(const char *why)
{
    char b[160];
    std::snprintf(b, sizeof b, "velmorath: selfcheck win#%u aborted (%s)\n", s.window_no, why);
    say(b);
    s.blob.clear();
    s.phase = kArmed;
    s.next_window = s.boundary + s.interval;
}

void to_reload()
{
    s.phase = kWaitLoad;
    s.deadline = s.boundary + 10;
}

void report()
{
    char drift[200];
    if (s.drift)
        std::snprintf(drift, sizeof drift, "restore-drift %u/%u (first idx=%u parts=%s)", s.drift, s.span,
                      s.drift_first, s.drift_parts.c_str());
    else
        std::snprintf(drift, sizeof drift, "restore-drift 0/%u", s.span);
    const bool fail = s.warm || s.cold;
    fail ? ++s.windows_fail : ++s.windows_pass;
    char b[512];
    if (fail)
        std::snprintf(b, sizeof b,
                      "velmorath: selfcheck win#%u FAIL warm-resim(#2vs#3) mismatched=%u/%u first_idx=%u parts=%s; "
                      "cold(#1vs#2) mismatched=%u/%u first_idx=%u; %s (pass=%u fail=%u)",
                      s.window_no, s.warm, s.span, s.warm_first, s.warm ? s.warm_parts.c_str() : "-", s.cold, s.span,
                      s.cold_first, drift, s.windows_pass, s.windows_fail);
    else
        std::snprintf(b, sizeof b,
                      "velmorath: selfcheck win#%u PASS warm-resim(#2vs#3) %u/%u; cold(#1vs#2) mismatched=%u/%u; %s "
                      "(pass=%u fail=%u)",
                      s.window_no, s.span - s.warm, s.span, s.cold, s.span, drift, s.windows_pass, s.windows_fail);
    std::string line = b;
    if (s.mash)
        line += " mash_edges=" + std::to_string(s.mash_edges);
    line += "\n";
    s.last_report = line;
    say(line);
}

void replay_row()
{
    StateDigestRow row;
    state_digest_row(s.cpu, &row);
    const uint32_t i = s.replay_idx;
    char names[128];
    if (s.warming) {
        // An ambient-prime pass: caches and host state settle, nothing is compared.
    } else if (s.pass == 1) {
        s.r1[i] = row;
        if (state_digest_diff(s.rec[i], row, names, sizeof names) && s.drift++ == 0) {
            s.drift_first = i;
            s.drift_parts = names;
        }
    } else if (s.pass == 2) {
        if (state_digest_diff(s.r1[i], row, names, sizeof names) && s.cold++ == 0) {
            s.cold_first = i;
            char b[200];
            std::snprintf(b, sizeof b, "velmorath: selfcheck win#%u COLD idx=%u parts=%s\n", s.window_no, i, names);
            say(b);
        }
        s.r1[i] = row;
    } else if (s.pass == 3) {
        if (state_digest_diff(s.r1[i], row, names, sizeof names) && s.warm++ == 0) {
            s.warm_first = i;
            s.warm_parts = names;
            char b[200];
            std::snprintf(b, sizeof b, "velmorath: selfcheck win#%u DIVERGE idx=%u parts=%s\n", s.window_no, i,
                          names);
            say(b);
        }
    }
    if (++s.replay_idx < s.span)
        return;
    if (s.warming) {
        if (--s.prime_left > 0) {
            char b[120];
            std::snprintf(b, sizeof b, "velmorath: selfcheck win#%u ambient-prime pass done (%u left)\n",
                          s.window_no, s.prime_left);
            say(b);
        } else {
            char b[120];
            std::snprintf(b, sizeof b, "velmorath: selfcheck win#%u ambient-prime done — starting counted resims\n",
                          s.window_no);
            say(b);
            s.warming = false;
            s.pass = 0;
        }
        to_reload();
        return;
    }
    if (s.pass == 2 && s.fault) {
        // The warm comparison must catch this one: the replay before it is what it compares with.
        s.r1[s.span / 2].core.ram ^= 1u;
        char b[100];
        std::snprintf(b, sizeof b, "velmorath: selfcheck win#%u fault injected idx=%u\n", s.window_no, s.span / 2);
        say(b);
    }
    if (s.pass < 3) {
        to_reload();
        return;
    }
    report();
    s.blob.clear();
    s.phase = kArmed;
    s.next_window = s.boundary + s.interval;
}

} // namespace

void psx_selfcheck_init(CPUState *cpu, uint32_t bios_checksum, uint32_t entry_pc)
{
    const char *on = std::getenv("PSX_RB_SELFCHECK");
    s = SelfCheck{};
    // Idle skipping asks whether the self-check runs once per change (at its next check, after this).
    psx_idle_skip_session_changed();
    if (!on || !on[0] || on[0] == '0')
        return;
    if (!psx_hle_scheduler_enabled()) {
        say("velmorath: selfcheck disabled — requires the HLE scheduler (rewind longjmp)\n");
        return;
    }
    s.cpu = cpu;
    s.checksum = bios_checksum;
    s.entry = entry_pc;
    uint32_t v = env_u32("PSX_RB_SELFCHECK_INTERVAL", 600);
    s.interval = v <= 120 ? 120 : v > 1000000 ? 1000000 : v;
    v = env_u32("PSX_RB_SELFCHECK_SPAN", 32);
    s.span = v < 5 ? 4 : v > 120 ? 120 : v;
    s.fault = env_u32("PSX_RB_SELFCHECK_FAULT", 0) != 0;
    v = env_u32("PSX_RB_SELFCHECK_PRIME", 1);
    s.prime = v > 4 ? 4 : v;
    s.mash = env_u32("PSX_RB_SELFCHECK_MASH", 0) != 0;
    v = env_u32("PSX_RB_SELFCHECK_MASH_RATE", 75);
    s.mash_rate = v == 0 ? 1 : v > 100 ? 100 : v;
    v = env_u32("PSX_RB_SELFCHECK_MASH_SEED", 12648430);
    s.mash_rng = v == 0 ? 1 : v;
    s.mash_word = 0xFFFF;
    s.mash_latched_boundary = -1;
    s.phase = kArmed;
    s.next_window = 900;
    char b[200];
    std::snprintf(b, sizeof b,
                  "velmorath: selfcheck enabled interval=%u span=%u fault=%d prime=%u mash=%d rate=%u seed=%u\n",
                  s.interval, s.span, s.fault ? 1 : 0, s.prime, s.mash ? 1 : 0, s.mash_rate, s.mash_rng);
    say(b);
}

int psx_selfcheck_enabled() { return s.phase != kOff; }
int psx_selfcheck_resim_active() { return s.phase >= kRecording ? 1 : 0; }
int psx_selfcheck_input_locked() { return s.phase >= kRecording ? 1 : 0; }
int32_t psx_selfcheck_replay_input() { return s.phase == kWaitLoad || s.phase == kReplaying ? 1 : 0; }
int psx_selfcheck_mash_override(uint16_t *word)
{
    if (!s.mash || s.phase < kArmed || s.phase > kRecording || !word)
        return 0;
    // One decision per frame boundary, however often the frame asks.
    if (s.mash_latched_boundary != int64_t(s.boundary)) {
        s.mash_latched_boundary = int64_t(s.boundary);
        if (s.mash_hold_left > 0)
            --s.mash_hold_left;
        else
            mash_decide();
    }
    *word = s.mash_word;
    return 1;
}

void psx_selfcheck_note_pad(int slot, uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry, uint8_t kind)
{
    if ((s.phase != kWaitSnap && s.phase != kRecording) || slot < 0 || slot >= kPadSlots)
        return;
    s.staged[size_t(slot)] = PadSlot{buttons, {lx, ly, rx, ry}, kind, 1};
}

int psx_selfcheck_replay_pad(int slot, uint16_t *buttons, uint8_t axis[4], uint8_t *kind)
{
    if (s.phase != kReplaying || slot < 0 || slot >= kPadSlots || s.replay_idx >= s.rec_pads.size())
        return 0;
    const PadSlot &p = s.rec_pads[s.replay_idx][size_t(slot)];
    if (!p.valid)
        return 0;
    if (buttons)
        *buttons = p.buttons;
    for (int i = 0; axis && i < 4; ++i)
        axis[i] = p.axis[i];
    if (kind)
        *kind = p.kind > 3 ? 0 : p.kind;
    return 1;
}
void psx_selfcheck_flush_load() {}
uint32_t psx_selfcheck_windows_passed() { return s.windows_pass; }
uint32_t psx_selfcheck_windows_failed() { return s.windows_fail; }
const char *psx_selfcheck_last_report() { return s.last_report.c_str(); }

void psx_selfcheck_finish_frame(int32_t hold)
{
    if (s.phase == kOff)
        return;
    const uint32_t index = s.boundary - s.snap_boundary;
    ++s.boundary;
    if (s.phase == kReplaying)
        psx_scheduler_top_level_resume_clear();
    switch (s.phase) {
    case kArmed:
        if (!hold && s.boundary >= s.next_window && fntrace_is_game_started() && !savestate_pending()) {
            ++s.window_no;
            s.staged = FramePads{};
            s.phase = kWaitSnap;
            s.deadline = s.boundary + 10;
        }
        break;
    case kWaitSnap:
        // Pads noted before the snapshot belong to no recorded frame.
        s.staged = FramePads{};
        if (s.boundary > s.deadline)
            cancel("no BB-edge save opportunity");
        break;
    case kRecording:
        if (savestate_pending()) {
            cancel("user savestate during record");
            break;
        }
        if (index < s.span) {
            state_digest_row(s.cpu, &s.rec[index]);
            s.rec_pads[index] = s.staged;
        }
        s.staged = FramePads{};
        if (s.boundary - s.snap_boundary >= s.span) {
            s.pass = 0;
            s.prime_left = s.prime;
            s.warming = s.prime > 0;
            s.drift = s.cold = s.warm = 0;
            s.drift_parts.clear();
            s.warm_parts.clear();
            to_reload();
        }
        break;
    case kWaitLoad:
        if (s.boundary > s.deadline)
            cancel("no BB-edge load opportunity");
        break;
    case kReplaying:
        if (savestate_pending()) {
            cancel("user savestate during replay");
            break;
        }
        replay_row();
        break;
    default: break;
    }
}

void psx_selfcheck_poll(CPUState *state, uint32_t resume_pc)
{
    if (s.phase != kWaitSnap && s.phase != kWaitLoad)
        return;
    if (!state) {
        cancel("load with null cpu");
        return;
    }
    if (s.phase == kWaitSnap) {
        const uint32_t pc = savestate_pick_resume_pc(state, resume_pc);
        if (!pc)
            return; // tried again at the next interrupt check, until the deadline
        CPUState copy = *state;
        copy.pc = pc;
        std::string err;
        if (!boot_state_save_buffer(&copy, s.checksum, s.entry, true, s.blob, err)) {
            cancel("snap save failed");
            return;
        }
        s.rec.assign(s.span, StateDigestRow{});
        s.r1.assign(s.span, StateDigestRow{});
        s.rec_pads.assign(s.span, FramePads{});
        s.snap_boundary = s.boundary;
        s.phase = kRecording;
        return;
    }
    if (s.blob.empty()) {
        cancel("no snap blob");
        return;
    }
    {
        // In a scope of its own: the resume below leaves by the scheduler's escape, skipping destructors.
        std::string err;
        if (!boot_state_load_buffer(s.blob.data(), s.blob.size(), s.checksum, s.entry, state, err)) {
            cancel("snap load failed");
            return;
        }
    }
    savestate_resync_after_load(state);
    if (!s.warming)
        ++s.pass;
    s.replay_idx = 0;
    s.snap_boundary = s.boundary;
    s.phase = kReplaying;
    psx_scheduler_resume_at(state->pc);
}
