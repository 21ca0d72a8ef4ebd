// netplay_offline: fixed answers, the empty match record and the offline Start-button diagnostics.
#include "snapshots/netplay_offline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Constant-initialised, so the record is valid even for code that runs during static start-up.
// Nothing in this unit writes to it, so matched stays 0.
constinit PsxLobbyMatchCaps s_match_caps = {};
// Stands for every lobby record whose layout belongs to the absent lobby client.
constexpr uint8_t kZeroRecord[4096] = {};

// The default lobby endpoint: a reserved name that never resolves.
constexpr char kDefaultLobbyUrl[] = "wss://lobby.velmorath.invalid/v1";

// The shared writer for caller-supplied buffers. It cuts to size - 1 characters and always
// terminates: "off" into 3 bytes becomes "of". The text goes through "%s", so a percent sign in it
// would be copied as it is; text itself must not be null.
void copy_text(char *buffer, size_t size, const char *text)
{
    // A null buffer or size 0 is skipped, which lets callers pass optional outputs straight
    // through without testing them first.
    if (buffer && size > 0)
        std::snprintf(buffer, size, "%s", text);
}

// Time stamp for the diagnostic lines. The clock is monotonic, so only differences between stamps
// mean anything, although the lines label it wall_ms.
uint32_t mono_ms()
{
    // Zeroed first, so a failed clock call gives 0 and not an indeterminate value.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The sum is made in 64 bits and then cut to 32, so it wraps about every 49.7 days: 5,000,000
    // s is 5,000,000,000 ms and comes out as 705,032,704. Unsigned subtraction of two stamps still
    // gives the right gap across one wrap.
    return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

// A switch read once: on only for exactly "1", announced (when it has a text) the first time.
struct Switch {
    const char *variable;
    // Null for a switch that turns on silently.
    const char *announcement;
    int state; // -1 until read
};

// Looks in the environment on the first call only and answers from state afterwards, so a variable
// changed later has no effect. The cached state has no lock, in keeping with main-thread use.
int read_switch(Switch &sw)
{
    if (sw.state < 0) {
        const char *v = std::getenv(sw.variable);
        // The condition groups as (v && equal) ? 1 : 0, so an unset variable never reaches strcmp.
        // "true", "01" and "1 " all read as off.
        sw.state = v && std::strcmp(v, "1") == 0 ? 1 : 0;
        // Reached only during the first read, which is what limits the announcement to one line
        // per switch.
        if (sw.state && sw.announcement)
            std::fprintf(stderr, "%s\n", sw.announcement);
    }
    return sw.state;
}

// The final -1 matters in each of these initialisers: a 0 would pass for "already read, off" and
// the variable would never be looked up. The escaped bytes are a UTF-8 dash, and the space after
// them ends the last hex escape.
Switch s_bisect = {"PSX_START_BISECT",
                   "velmorath: start-bisect ON (PSX_START_BISECT=1 \xE2\x80\x94 every SDL/cap/stage/sio Start sample; "
                   "hold Start 1s offline + online; compare streams)",
                   -1};
// This switch and the other NO_ ones are read independently of PSX_START_BISECT; setting one does
// not turn the sample log on.
Switch s_no_gc = {"PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT",
                  "velmorath: start-bisect NO GameControllerUpdate in admit spin", -1};
Switch s_no_tiphold = {"PSX_START_BISECT_NO_TIPHOLD_CAPTURE", "velmorath: start-bisect NO TipHold capture refresh", -1};
Switch s_no_catchup = {"PSX_START_BISECT_NO_CATCHUP", "velmorath: start-bisect NO catch-up budget", -1};
Switch s_no_replay = {"PSX_START_BISECT_NO_REPLAY_PRODUCE", "velmorath: start-bisect NO Replay tip produce", -1};
// No announcement text, so read_switch stays quiet even when this is on.
Switch s_spin = {"PSX_START_BISECT_SPIN", nullptr, -1};
Switch s_consumer = {"PSX_START_CONSUMER",
                     "velmorath: start-consumer ON (PSX_START_CONSUMER=1 \xE2\x80\x94 per-sim Start bit at SIO apply; "
                     "hold Start offline + online; compare game-visible timelines)",
                     -1};

// The last note printed for one slot, against which the next one is compared.
struct ConsumerSlot {
    // Tells "nothing noted yet" apart from a real note at tick 0 with Start released, which would
    // otherwise look the same as the zeroed record.
    bool noted;
    uint32_t tick;
    bool pressed;
};

// Bisect lines, consumer lines and consumer frames are counted separately, so each stream numbers
// itself from 1 without gaps caused by another.
struct Diagnostics {
    uint32_t bisect_lines;
    uint32_t consumer_lines;
    uint32_t consumer_frames;
    // The length must match the slot range that psx_start_consumer_note accepts, 0 to 2.
    ConsumerSlot slots[3];
};

Diagnostics s_diag = {};

// Any positive value prints as "1", so a caller may pass a masked bit such as 8 without reducing
// it to 0 or 1.
const char *sample_text(int32_t state) { return state < 0 ? "na" : state ? "1" : "0"; }

} // namespace

// Never null, and the same address on each call; callers test matched, not the pointer.
const PsxLobbyMatchCaps *psx_lobby_match_caps() { return &s_match_caps; }

// These operations keep no state, so they may be called in any order, repeatedly, or without a
// matching start or shutdown.
void psx_netplay_rb_bind() {}
void psx_netplay_rb_start() {}
void psx_netplay_rb_shutdown() {}
void psx_netplay_rb_cold_reset() {}
void psx_netplay_rb_poll() {}
void psx_netplay_rb_request_snap() {}
void psx_netplay_rb_clear_fmv_desync_hold() {}
void psx_netplay_rb_request_post_fmv_heal_kf() {}
void psx_netplay_rb_poll_replay_stall() {}
void psx_netplay_rb_pump() {}
void psx_netplay_rb_boot_dig0_note_local() {}
void psx_netplay_rb_boot_dig0_note_peer() {}
void psx_netplay_rb_tip_hold_block_quiet() {}
void psx_netplay_rb_finish_frame() {}
void psx_netplay_rb_ownership_step() {}

// Constant zeros, whether the caller takes the answer as a flag, a count or a position. None of
// them depends on an earlier call to the operations above.
int psx_netplay_rb_top_level_resume_active() { return 0; }
int psx_netplay_rb_begin_rewind() { return 0; }
int psx_netplay_rb_tip_extend() { return 0; }
int psx_netplay_rb_rewind_suppressed() { return 0; }
int psx_netplay_rb_fmv_defer_rewind() { return 0; }
int psx_netplay_rb_fmv_media_active() { return 0; }
int psx_netplay_rb_lockstep_no_invent() { return 0; }
int psx_netplay_rb_fmv_settle_active() { return 0; }
int psx_netplay_rb_fmv_desync_hold() { return 0; }
int psx_netplay_rb_post_fmv_heal_eligible() { return 0; }
int psx_netplay_rb_fmv_episode_unsafe() { return 0; }
int psx_netplay_rb_media_kf_probe_match() { return 0; }
int psx_netplay_rb_media_kf_on_ready() { return 0; }
int psx_netplay_rb_media_kf_busy() { return 0; }
int psx_netplay_rb_take_promote_sweep() { return 0; }
int psx_netplay_rb_fmv_unlock_grace_active() { return 0; }
int psx_netplay_rb_boot_dig0_gate() { return 0; }
int psx_netplay_rb_boot_dig0_mismatch_since_ms() { return 0; }
int psx_netplay_rb_active() { return 0; }
int psx_netplay_rb_is_resimulating() { return 0; }
int psx_netplay_rb_episode_target() { return 0; }
int psx_netplay_rb_tip_hold_invent_slack() { return 0; }
int psx_netplay_rb_tip_hold_rereplay_pending() { return 0; }
int psx_netplay_rb_tip_hold_rereplay_from() { return 0; }
int psx_netplay_rb_tip_runway() { return 0; }
int psx_netplay_rb_ignore_peer_frame_commit() { return 0; }
int psx_netplay_rb_abort_resim_core_mismatch() { return 0; }
int psx_netplay_rb_load_pending() { return 0; }
int psx_netplay_rb_baseline_fork_cap() { return 0; }
int psx_netplay_rb_try_admit() { return 0; }
int psx_netplay_rb_confirmed_frontier() { return 0; }
int psx_netplay_rb_confirmed_remaining() { return 0; }
int psx_netplay_rb_episode_count() { return 0; }
int psx_netplay_rb_take_replay_ticks() { return 0; }
int psx_netplay_rb_replay_ticks_total() { return 0; }
int psx_netplay_rb_phase() { return 0; }
int psx_netplay_rb_snap_count() { return 0; }
int psx_netplay_rb_sticky_bb_pc() { return 0; }
int psx_netplay_rb_rtt_estimate_ms() { return 0; }

void np_sched_bind() {}
void np_sched_reset_session() {}
void np_sched_sync_delay_from_session() {}
void np_sched_note_remote_hit() {}
void np_sched_post_admit() {}
void np_sched_set_admit_stall() {}
void np_sched_clear_admit_stall() {}
void np_sched_note_mispredict() {}
void np_sched_note_episode_boundary() {}
void np_sched_arm_absurd_invent_catchup() {}

int np_sched_pre_admit() { return 0; }

void psx_netplay_diag_tick() {}
void psx_netplay_present_local_view() {}
void psx_netplay_local_view_clear() {}
void psx_netplay_ice_stash_discard() {}
void psx_netplay_pad_trace_dev() {}
void psx_netplay_on_rb_snap_loaded() {}
void psx_netplay_hc_fork_recovery_restart() {}
void psx_netplay_hc_fork_recovery_clear() {}
void psx_netplay_cd_bisect_arm() {}
void psx_netplay_touch_peer_liveness() {}
void psx_netplay_pump() {}

int psx_netplay_peer_seats() { return 0; }
int psx_netplay_is_running() { return 0; }
int psx_netplay_ice_failed() { return 0; }
int psx_netplay_is_spectator() { return 0; }
int psx_netplay_host_spectates() { return 0; }
int psx_netplay_input_player() { return 0; }
int psx_netplay_content_note() { return 0; }
int psx_netplay_seat_count() { return 0; }
int psx_netplay_sim_pad() { return 0; }
int psx_netplay_local_view_shed() { return 0; }
int psx_netplay_ice_stash_from_lobby() { return 0; }
int psx_netplay_ice_stash_held() { return 0; }
int psx_netplay_needs_local_sample() { return 0; }
int psx_netplay_peer_disconnected() { return 0; }
int psx_netplay_is_host() { return 0; }
int psx_netplay_in_load_barrier() { return 0; }
int psx_netplay_consume_load_apply_failed() { return 0; }
int psx_netplay_remote_lead() { return 0; }
int psx_netplay_resolved_through() { return 0; }
int psx_netplay_hash_confirm_through() { return 0; }
int psx_netplay_rollback_mode() { return 0; }

// -1 and not 0, because 0 is a real slot number and would claim that the local player holds a
// seat.
int psx_netplay_local_slot() { return -1; }

void psx_lobby_set_display_name() {}
void psx_lobby_pump() {}
void psx_lobby_request_list() {}
void psx_lobby_set_game_identity() {}
void psx_lobby_set_max_slots() {}
void psx_lobby_set_relay_host_pref() {}
void psx_lobby_host_relay_release_port() {}
void psx_lobby_set_relay_via_ice_pref() {}
void psx_lobby_ice_discard() {}
void psx_lobby_ice_destroy_agent() {}
void psx_lobby_set_allow_spectators() {}
void psx_lobby_set_mod_offer() {}
void psx_lobby_set_local_match_caps() {}
void psx_lobby_resume_waiting_room_rtt() {}
void psx_lobby_clear_signals() {}
void psx_lobby_set_ice_signal_accept() {}
void psx_lobby_set_bios_offer() {}
void psx_lobby_set_memcard_offer() {}
void psx_lobby_automatch_refuse_local() {}
void psx_lobby_seat_swap_clear() {}
void psx_lobby_chat_clear() {}
void psx_lobby_set_last_error() {}

int psx_lobby_connected() { return 0; }
int psx_lobby_connecting() { return 0; }
int psx_lobby_list_count() { return 0; }
int psx_lobby_list_get() { return 0; }
int psx_lobby_online_count() { return 0; }
int psx_lobby_online_get() { return 0; }
int psx_lobby_relay_host_pref() { return 0; }
int psx_lobby_host_relay_status() { return 0; }
int psx_lobby_relay_via_ice_pref() { return 0; }
int psx_lobby_ice_available() { return 0; }
int psx_lobby_host_ice_status() { return 0; }
int psx_lobby_ice_take_guest_agent() { return 0; }
int psx_lobby_allow_spectators_pref() { return 0; }
int psx_lobby_allow_spectators() { return 0; }
int psx_lobby_max_spectators() { return 0; }
int psx_lobby_spectator_count() { return 0; }
int psx_lobby_local_is_spectator() { return 0; }
int psx_lobby_in_lobby() { return 0; }
int psx_lobby_is_host() { return 0; }
int psx_lobby_need_mods_count() { return 0; }
int psx_lobby_need_mods_get() { return 0; }
int psx_lobby_need_mods_can_transfer() { return 0; }
// Neither encode nor decode touches the match record; it stays empty whatever is called.
int psx_lobby_encode_match_caps() { return 0; }
int psx_lobby_decode_match_caps() { return 0; }
int psx_lobby_member_count() { return 0; }
int psx_lobby_member_get() { return 0; }
int psx_lobby_server_chat_count() { return 0; }
int psx_lobby_server_chat_get() { return 0; }
int psx_lobby_member_is_host() { return 0; }
int psx_lobby_poll_signal() { return 0; }
int psx_lobby_local_ready() { return 0; }
int psx_lobby_all_ready() { return 0; }
int psx_lobby_automatch_available() { return 0; }
int psx_lobby_automatch_ruleset_count() { return 0; }
int psx_lobby_automatch_ruleset_get() { return 0; }
int psx_lobby_automatch_state() { return 0; }
int psx_lobby_automatch_queued_secs() { return 0; }
int psx_lobby_automatch_pool() { return 0; }
int psx_lobby_automatch_found_get() { return 0; }
int psx_lobby_automatch_room() { return 0; }
int psx_lobby_seat_swap_incoming() { return 0; }
int psx_lobby_seat_swap_outgoing() { return 0; }
int psx_lobby_chat_count() { return 0; }
int psx_lobby_chat_get() { return 0; }
int psx_lobby_handoff_active() { return 0; }
int psx_lobby_launch_pending() { return 0; }

// Refusals are -1, which is true in a plain C++ condition, so callers must test for a negative
// value and not just for non-zero. The slot and latency queries in this group use -1 too, since 0
// could pass for a real slot or delay.
int psx_lobby_connect() { return -1; }
int psx_lobby_create() { return -1; }
int psx_lobby_join() { return -1; }
int psx_lobby_leave() { return -1; }
int psx_lobby_ice_take_hub() { return -1; }
int psx_lobby_kick() { return -1; }
int psx_lobby_spectator_slot() { return -1; }
int psx_lobby_local_wire_slot() { return -1; }
int psx_lobby_move_member() { return -1; }
int psx_lobby_mod_xfer_start() { return -1; }
int psx_lobby_mod_xfer_progress() { return -1; }
int psx_lobby_set_match_caps() { return -1; }
int psx_lobby_member_latency_ms() { return -1; }
int psx_lobby_send_server_chat() { return -1; }
int psx_lobby_send_signal() { return -1; }
int psx_lobby_request_turn_credentials() { return -1; }
int psx_lobby_send_chat() { return -1; }
int psx_lobby_report_chat() { return -1; }
int psx_lobby_set_blocks() { return -1; }
int psx_lobby_automatch_request_rulesets() { return -1; }
int psx_lobby_automatch_queue() { return -1; }
int psx_lobby_automatch_cancel() { return -1; }
int psx_lobby_automatch_accept() { return -1; }
int psx_lobby_seat_move_self() { return -1; }
int psx_lobby_seat_swap_request() { return -1; }
int psx_lobby_seat_swap_respond() { return -1; }
int psx_lobby_request_start() { return -1; }
int psx_lobby_ready_message() { return -1; }
int psx_lobby_start_message() { return -1; }

// String literals with static lifetime: never null, and not for the caller to free or modify.
const char *psx_lobby_display_name() { return ""; }
const char *psx_lobby_player_id() { return ""; }
const char *psx_lobby_disc_fp() { return ""; }
const char *psx_lobby_ice_launch_error() { return ""; }
const char *psx_lobby_host_player_id() { return ""; }
const char *psx_lobby_automatch_error() { return ""; }

// All five records share one address, so they can't be told apart by pointer. A reader must stay
// within the 4096 bytes of the block.
const void *psx_lobby_join_info() { return &kZeroRecord; }
const void *psx_lobby_mod_offer() { return &kZeroRecord; }
const void *psx_lobby_turn_credentials() { return &kZeroRecord; }
const void *psx_lobby_bios_offer() { return &kZeroRecord; }
const void *psx_lobby_memcard_offer() { return &kZeroRecord; }

void psx_netplay_timesync_on_episode_boundary() {}
// The pad pointer is ignored and never dereferenced, so null is accepted.
void psx_netplay_stage_local(const PsxNetPad *) {}
// Returns at once whatever the time given, so it does not pace a loop that relies on it to wait.
void psx_netplay_wait_recv(int32_t) {}

int psx_netplay_input_desync(const char **detail)
{
    // Written even though there is nothing to report, so the caller never prints an unset pointer.
    if (detail)
        *detail = "";
    return 0;
}

// Nothing is saved or loaded for any slot number; the argument is ignored.
int psx_netplay_request_save(int32_t) { return 0; }
int psx_netplay_request_load(int32_t) { return 0; }

// After this, two CPU records that differ only in pc compare as equal. dst should be a separate
// record: passing the same pointer twice would clear the pc of the source itself.
void psx_netplay_rb_cpu_for_present_digest(CPUState *dst, const CPUState *src)
{
    if (!dst || !src)
        return;
    *dst = *src;
    // Must follow the whole-record copy, which would otherwise bring the source's pc back.
    dst->pc = 0;
}

// The input delay is not added here: tick 100 stays 100, although psx_netplay_input_delay answers
// 2.
uint32_t np_sched_wire_for_sim(uint32_t tick) { return tick; }
int np_sched_real_delay_enabled() { return 1; }

// Gives the same answer for any tick, since the tick is not looked at.
int np_sched_on_remote_miss(uint32_t, const char **reason)
{
    if (reason)
        *reason = "stub";
    return 1;
}

const char *np_sched_admit_stall_tag() { return ""; }
// A loop that polls until admitted ends on its first pass.
int psx_netplay_poll_admit() { return 1; }
int psx_netplay_input_delay() { return 2; }
int psx_netplay_running_liveness_timeout_ms() { return 1500; }
const char *psx_netplay_transport_name() { return "none"; }

int psx_netplay_live_pad_buttons(uint16_t *buttons)
{
    // Pad bits are active low, so all ones means every button is released; 0 here would read as
    // everything held down.
    if (buttons)
        *buttons = 0xFFFF;
    // The 0 comes back even though *buttons was filled, so callers should check the result before
    // treating the value as a live sample.
    return 0;
}

namespace {
// Starts with a null hook, so releasing the pads before a port is set does nothing.
PsxNetplayPadPort s_pads{};
} // namespace

// The port is copied, so the caller's struct need not outlive the call, though the function it
// points to must. Null puts back the empty port and detaches the pads.
void psx_netplay_set_pad_port(const PsxNetplayPadPort *port) { s_pads = port ? *port : PsxNetplayPadPort{}; }

void psx_netplay_release_pads()
{
    // Covers both no port set and a port handed over with a null hook.
    if (s_pads.canonicalize_session_pads)
        s_pads.canonicalize_session_pads();
}

void psx_netplay_link_diag(char *buffer, size_t size) { copy_text(buffer, size, "off"); }

void psx_netplay_admit_wait_info(char *buffer, size_t size, uint32_t *a, uint32_t *b)
{
    copy_text(buffer, size, "off");
    // Each output is optional by itself; a null one is skipped and the other is still zeroed.
    if (a)
        *a = 0;
    if (b)
        *b = 0;
}

int psx_netplay_diag_snapshot(char *buffer, size_t size, uint32_t *a, uint32_t *b)
{
    // Delegates, so the status text and the two zeroed outputs can't drift apart from those of the
    // wait info.
    psx_netplay_admit_wait_info(buffer, size, a, b);
    return 0;
}

// Lies well above the seats 0 to 7 that psx_lobby_seat_valid accepts, so a spectator slot never
// passes as a player seat.
int psx_lobby_spectator_slot_base() { return 64; }
// The unsigned cast checks both ends at once: 7 passes, 8 fails, and -1 becomes 4294967295 and
// fails too.
int psx_lobby_seat_valid(int32_t seat) { return uint32_t(seat) < 8u ? 1 : 0; }
const char *psx_lobby_game_version() { return "0.2.0"; }
const char *psx_lobby_mod_xfer_failed() { return ""; }

int psx_lobby_json_str(const char *, const char *, char *buffer, size_t size)
{
    // The JSON and key are not read. Emptying the buffer keeps a caller that ignores the result
    // from using stale text.
    copy_text(buffer, size, "");
    return 0;
}

const char *psx_lobby_default_url()
{
    // Looked up on every call, unlike the cached switches. The pointer may refer to the
    // environment's own storage, so copy the text if it must survive a later change to the
    // environment.
    const char *v = std::getenv("PSX_NET_LOBBY_URL");
    return v && *v ? v : kDefaultLobbyUrl;
}

int psx_lobby_settle_session_bios(char *buffer, size_t size, uint32_t *crc, char *text, size_t text_size)
{
    // "openbios" is 8 characters plus the terminator, hence 9. Checking first means a short buffer
    // is refused rather than given a cut name, and *crc and text are left untouched on that path.
    if (!buffer || size < 9)
        return -1;
    copy_text(buffer, size, "openbios");
    if (crc)
        *crc = 0;
    // text is optional: copy_text skips it when it is null or text_size is 0, and the call still
    // succeeds.
    copy_text(text, text_size, "");
    return 0;
}

int psx_lobby_replay_room(const char *, char *error, size_t size)
{
    // The full message needs 31 bytes with its terminator; a smaller buffer gets a shortened one.
    // The room argument is not looked at.
    copy_text(error, size, "this build has no lobby client");
    return -1;
}

int psx_lobby_ingest_record(const char *, char *error, size_t size)
{
    copy_text(error, size, "this build has no lobby client");
    return -1;
}

// The first call to each of these may print that switch's announcement, so it appears at first use
// and not necessarily at start-up.
int psx_start_bisect_enabled() { return read_switch(s_bisect); }
int psx_start_bisect_no_gc_update_in_admit() { return read_switch(s_no_gc); }
int psx_start_bisect_no_tiphold_capture() { return read_switch(s_no_tiphold); }
int psx_start_bisect_no_catchup() { return read_switch(s_no_catchup); }
int psx_start_bisect_no_replay_produce() { return read_switch(s_no_replay); }
int psx_start_bisect_spin_log() { return read_switch(s_spin); }
int psx_start_consumer_enabled() { return read_switch(s_consumer); }

void psx_start_bisect_log(const char *path, uint32_t sim_tick, int32_t sdl, int32_t cap, int32_t deb, int32_t sio,
                          int32_t latch, int32_t tip_hold, int32_t resim)
{
    // Leaves before the counter is touched, so the n= values run 1, 2, 3 with no gaps over the
    // lines printed.
    if (!psx_start_bisect_enabled())
        return;
    std::fprintf(stderr,
                 "velmorath: start-bisect n=%u mode=%s path=%s wall_ms=%u sim=%u sdl=%s cap=%s deb=%s sio=%s latch=%d "
                 "tip_hold=%d resim=%d\n",
                 ++s_diag.bisect_lines, "offline", path ? path : "?", mono_ms(), sim_tick, sample_text(sdl),
                 sample_text(cap), sample_text(deb), sample_text(sio), latch ? 1 : 0, tip_hold ? 1 : 0, resim ? 1 : 0);
}

// The counter moves only while the switch is on, so the first counted frame is 1 and a 0 can stand
// for "off".
uint32_t psx_start_consumer_offline_frame() { return psx_start_consumer_enabled() ? ++s_diag.consumer_frames : 0; }

// Example for one slot: tick 10 with 0xFFFF prints edge "-"; tick 10 with 0xFFF7 prints a down
// arrow; the same again at tick 10 prints nothing; tick 11 with 0xFFF7 prints edge "-" with
// start=1.
void psx_start_consumer_note(int32_t slot, uint32_t sim_tick, uint16_t buttons)
{
    // The range test comes first and guards the array index below; a rejected slot does not even
    // cause the switch to be read.
    if (slot < 0 || slot > 2 || !psx_start_consumer_enabled())
        return;
    ConsumerSlot &s = s_diag.slots[slot];
    // Active low: 0xFFF7 has bit 3 clear and counts as pressed, 0xFFFF does not.
    const bool pressed = (buttons & 0x0008u) == 0;
    // Requires an earlier note, so a slot whose first sample is already pressed is not reported as
    // a press edge.
    const bool changed = s.noted && pressed != s.pressed;
    // Drops only an exact repeat within one tick. The tick is compared for equality, so a step
    // back to an earlier tick prints as well.
    if (s.noted && !changed && s.tick == sim_tick)
        return;
    // The bytes are UTF-8 arrows, down for a press and up for a release.
    const char *edge = !changed ? "-" : pressed ? "\xE2\x86\x93" : "\xE2\x86\x91";
    std::fprintf(stderr,
                 "velmorath: start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s buttons=%04x wall_ms=%u "
                 "resim=%d\n",
                 ++s_diag.consumer_lines, "offline", sim_tick, slot, pressed ? 1 : 0, edge, unsigned(buttons), mono_ms(),
                 0);
    // Stored after edge has been worked out from the old values. The suppressed path can skip this
    // because it would store the same tick and state again.
    s = ConsumerSlot{true, sim_tick, pressed};
}
