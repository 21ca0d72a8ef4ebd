// netplay_offline: the rest of the netplay interface as this build answers it, with no session, no
// rollback engine and no lobby client: the families' fixed answers, the lobby's empty match record,
// the few answers that are more than a zero, and the offline Start-button diagnostics. Nothing in this
// build calls most of them; they keep the interface whole for code written against it. The
// diagnostics' switches are read once and the pad port is set at machine assembly; everything else
// has no state. Main thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/psx_abi.h"

struct PsxNetPad;

// ---- The lobby's match record: the host's offer, never filled in this build ----
// Texts are zero-terminated within their arrays when the lobby writes them; readers take a text as
// at most its array (a peer's record is never trusted to end its texts).
struct PsxLobbyMatchPackage {
    char id[96];
    char version[96];
    char features[392]; // the package's features in the netplay plan syntax
};
struct PsxLobbyMatchCaps {
    uint32_t matched;            // non-zero when a host's offer is present
    uint32_t aspect_width;       // the host's display aspect
    uint32_t aspect_height;
    char offer_fingerprint[65];  // the host's portable plan fingerprint, 64 hexadecimal digits
    int32_t package_count;
    PsxLobbyMatchPackage packages[12];
};
// The zero-initialised static record (matched 0).
const PsxLobbyMatchCaps *psx_lobby_match_caps();

// ---- Fixed answers by family ----
// The rollback engine: nothing to do.
void psx_netplay_rb_bind();
void psx_netplay_rb_start();
void psx_netplay_rb_shutdown();
void psx_netplay_rb_cold_reset();
void psx_netplay_rb_poll();
void psx_netplay_rb_request_snap();
void psx_netplay_rb_clear_fmv_desync_hold();
void psx_netplay_rb_request_post_fmv_heal_kf();
void psx_netplay_rb_poll_replay_stall();
void psx_netplay_rb_pump();
void psx_netplay_rb_boot_dig0_note_local();
void psx_netplay_rb_boot_dig0_note_peer();
void psx_netplay_rb_tip_hold_block_quiet();
void psx_netplay_rb_finish_frame();
void psx_netplay_rb_ownership_step();
// The rollback engine: never active, nothing held or pending.
int psx_netplay_rb_top_level_resume_active();
int psx_netplay_rb_begin_rewind();
int psx_netplay_rb_tip_extend();
int psx_netplay_rb_rewind_suppressed();
int psx_netplay_rb_fmv_defer_rewind();
int psx_netplay_rb_fmv_media_active();
int psx_netplay_rb_lockstep_no_invent();
int psx_netplay_rb_fmv_settle_active();
int psx_netplay_rb_fmv_desync_hold();
int psx_netplay_rb_post_fmv_heal_eligible();
int psx_netplay_rb_fmv_episode_unsafe();
int psx_netplay_rb_media_kf_probe_match();
int psx_netplay_rb_media_kf_on_ready();
int psx_netplay_rb_media_kf_busy();
int psx_netplay_rb_take_promote_sweep();
int psx_netplay_rb_fmv_unlock_grace_active();
int psx_netplay_rb_boot_dig0_gate();
int psx_netplay_rb_boot_dig0_mismatch_since_ms();
int psx_netplay_rb_active();
int psx_netplay_rb_is_resimulating();
int psx_netplay_rb_episode_target();
int psx_netplay_rb_tip_hold_invent_slack();
int psx_netplay_rb_tip_hold_rereplay_pending();
int psx_netplay_rb_tip_hold_rereplay_from();
int psx_netplay_rb_tip_runway();
int psx_netplay_rb_ignore_peer_frame_commit();
int psx_netplay_rb_abort_resim_core_mismatch();
int psx_netplay_rb_load_pending();
int psx_netplay_rb_baseline_fork_cap();
int psx_netplay_rb_try_admit();
int psx_netplay_rb_confirmed_frontier();
int psx_netplay_rb_confirmed_remaining();
int psx_netplay_rb_episode_count();
int psx_netplay_rb_take_replay_ticks();
int psx_netplay_rb_replay_ticks_total();
int psx_netplay_rb_phase();
int psx_netplay_rb_snap_count();
int psx_netplay_rb_sticky_bb_pc();
int psx_netplay_rb_rtt_estimate_ms();
// The input scheduler: nothing to do.
void np_sched_bind();
void np_sched_reset_session();
void np_sched_sync_delay_from_session();
void np_sched_note_remote_hit();
void np_sched_post_admit();
void np_sched_set_admit_stall();
void np_sched_clear_admit_stall();
void np_sched_note_mispredict();
void np_sched_note_episode_boundary();
void np_sched_arm_absurd_invent_catchup();
int np_sched_pre_admit();
// The session: nothing to do.
void psx_netplay_diag_tick();
void psx_netplay_present_local_view();
void psx_netplay_local_view_clear();
void psx_netplay_ice_stash_discard();
void psx_netplay_pad_trace_dev();
void psx_netplay_on_rb_snap_loaded();
void psx_netplay_hc_fork_recovery_restart();
void psx_netplay_hc_fork_recovery_clear();
void psx_netplay_cd_bisect_arm();
void psx_netplay_touch_peer_liveness();
void psx_netplay_pump();
// The session: none runs.
int psx_netplay_peer_seats();
int psx_netplay_is_running();
int psx_netplay_ice_failed();
int psx_netplay_is_spectator();
int psx_netplay_host_spectates();
int psx_netplay_input_player();
int psx_netplay_content_note();
int psx_netplay_seat_count();
int psx_netplay_sim_pad();
int psx_netplay_local_view_shed();
int psx_netplay_ice_stash_from_lobby();
int psx_netplay_ice_stash_held();
int psx_netplay_needs_local_sample();
int psx_netplay_peer_disconnected();
int psx_netplay_is_host();
int psx_netplay_in_load_barrier();
int psx_netplay_consume_load_apply_failed();
int psx_netplay_remote_lead();
int psx_netplay_resolved_through();
int psx_netplay_hash_confirm_through();
int psx_netplay_rollback_mode();
int psx_netplay_local_slot();
// The lobby: nothing to do.
void psx_lobby_set_display_name();
void psx_lobby_pump();
void psx_lobby_request_list();
void psx_lobby_set_game_identity();
void psx_lobby_set_max_slots();
void psx_lobby_set_relay_host_pref();
void psx_lobby_host_relay_release_port();
void psx_lobby_set_relay_via_ice_pref();
void psx_lobby_ice_discard();
void psx_lobby_ice_destroy_agent();
void psx_lobby_set_allow_spectators();
void psx_lobby_set_mod_offer();
void psx_lobby_set_local_match_caps();
void psx_lobby_resume_waiting_room_rtt();
void psx_lobby_clear_signals();
void psx_lobby_set_ice_signal_accept();
void psx_lobby_set_bios_offer();
void psx_lobby_set_memcard_offer();
void psx_lobby_automatch_refuse_local();
void psx_lobby_seat_swap_clear();
void psx_lobby_chat_clear();
void psx_lobby_set_last_error();
// The lobby: not connected, nothing listed.
int psx_lobby_connected();
int psx_lobby_connecting();
int psx_lobby_list_count();
int psx_lobby_list_get();
int psx_lobby_online_count();
int psx_lobby_online_get();
int psx_lobby_relay_host_pref();
int psx_lobby_host_relay_status();
int psx_lobby_relay_via_ice_pref();
int psx_lobby_ice_available();
int psx_lobby_host_ice_status();
int psx_lobby_ice_take_guest_agent();
int psx_lobby_allow_spectators_pref();
int psx_lobby_allow_spectators();
int psx_lobby_max_spectators();
int psx_lobby_spectator_count();
int psx_lobby_local_is_spectator();
int psx_lobby_in_lobby();
int psx_lobby_is_host();
int psx_lobby_need_mods_count();
int psx_lobby_need_mods_get();
int psx_lobby_need_mods_can_transfer();
int psx_lobby_encode_match_caps();
int psx_lobby_decode_match_caps();
int psx_lobby_member_count();
int psx_lobby_member_get();
int psx_lobby_server_chat_count();
int psx_lobby_server_chat_get();
int psx_lobby_member_is_host();
int psx_lobby_poll_signal();
int psx_lobby_local_ready();
int psx_lobby_all_ready();
int psx_lobby_automatch_available();
int psx_lobby_automatch_ruleset_count();
int psx_lobby_automatch_ruleset_get();
int psx_lobby_automatch_state();
int psx_lobby_automatch_queued_secs();
int psx_lobby_automatch_pool();
int psx_lobby_automatch_found_get();
int psx_lobby_automatch_room();
int psx_lobby_seat_swap_incoming();
int psx_lobby_seat_swap_outgoing();
int psx_lobby_chat_count();
int psx_lobby_chat_get();
int psx_lobby_handoff_active();
int psx_lobby_launch_pending();
// The lobby: every request refused.
int psx_lobby_connect();
int psx_lobby_create();
int psx_lobby_join();
int psx_lobby_leave();
int psx_lobby_ice_take_hub();
int psx_lobby_kick();
int psx_lobby_spectator_slot();
int psx_lobby_local_wire_slot();
int psx_lobby_move_member();
int psx_lobby_mod_xfer_start();
int psx_lobby_mod_xfer_progress();
int psx_lobby_set_match_caps();
int psx_lobby_member_latency_ms();
int psx_lobby_send_server_chat();
int psx_lobby_send_signal();
int psx_lobby_request_turn_credentials();
int psx_lobby_send_chat();
int psx_lobby_report_chat();
int psx_lobby_set_blocks();
int psx_lobby_automatch_request_rulesets();
int psx_lobby_automatch_queue();
int psx_lobby_automatch_cancel();
int psx_lobby_automatch_accept();
int psx_lobby_seat_move_self();
int psx_lobby_seat_swap_request();
int psx_lobby_seat_swap_respond();
int psx_lobby_request_start();
int psx_lobby_ready_message();
int psx_lobby_start_message();
// The lobby: empty texts.
const char *psx_lobby_display_name();
const char *psx_lobby_player_id();
const char *psx_lobby_disc_fp();
const char *psx_lobby_ice_launch_error();
const char *psx_lobby_host_player_id();
const char *psx_lobby_automatch_error();
// The lobby: zeroed records (their layout belongs to the absent lobby client).
const void *psx_lobby_join_info();
const void *psx_lobby_mod_offer();
const void *psx_lobby_turn_credentials();
const void *psx_lobby_bios_offer();
const void *psx_lobby_memcard_offer();
void psx_netplay_timesync_on_episode_boundary();
void psx_netplay_stage_local(const PsxNetPad *pad);
void psx_netplay_wait_recv(int32_t milliseconds);
// 0 (no desynchronisation); *detail, when given, becomes "".
int psx_netplay_input_desync(const char **detail);
int psx_netplay_request_save(int32_t slot);
int psx_netplay_request_load(int32_t slot);

// ---- Answers that are more than a zero ----
// Copies the CPU record and zeroes the copy's pc; nothing when either is null.
void psx_netplay_rb_cpu_for_present_digest(CPUState *dst, const CPUState *src);
uint32_t np_sched_wire_for_sim(uint32_t tick); // the tick unchanged
int np_sched_real_delay_enabled();             // 1
// 1, with *reason (when given) "stub".
int np_sched_on_remote_miss(uint32_t tick, const char **reason);
const char *np_sched_admit_stall_tag();            // ""
int psx_netplay_poll_admit();                      // 1: always admitted
int psx_netplay_input_delay();                     // 2
int psx_netplay_running_liveness_timeout_ms();     // 1500
const char *psx_netplay_transport_name();          // "none"
// 0, with *buttons (when given) 0xFFFF: nothing pressed.
int psx_netplay_live_pad_buttons(uint16_t *buttons);
// Puts both pads into the canonical state a session starts from (connected, digital, released,
// sticks centred, protocol idle), through the pad port below.
void psx_netplay_release_pads();
// The SIO pads as this interface reaches them: machine assembly hands over the canonical reset
// (null: nothing happens).
struct PsxNetplayPadPort {
    void (*canonicalize_session_pads)();
};
void psx_netplay_set_pad_port(const PsxNetplayPadPort *port);
// "off" into buffer (cut to size and terminated; nothing for size 0).
void psx_netplay_link_diag(char *buffer, size_t size);
// "off" into buffer as above, both outs zeroed.
void psx_netplay_admit_wait_info(char *buffer, size_t size, uint32_t *a, uint32_t *b);
// The status "off" as above, both outs zeroed; 0.
int psx_netplay_diag_snapshot(char *buffer, size_t size, uint32_t *a, uint32_t *b);
int psx_lobby_spectator_slot_base(); // 64
int psx_lobby_seat_valid(int32_t seat); // seat below 8, taken unsigned
const char *psx_lobby_game_version(); // "0.2.0"
const char *psx_lobby_mod_xfer_failed(); // ""
// "" into buffer as above; 0.
int psx_lobby_json_str(const char *json, const char *key, char *buffer, size_t size);
// PSX_NET_LOBBY_URL when set and not empty, else the built-in endpoint (a name that never resolves:
// this build has no lobby to reach).
const char *psx_lobby_default_url();
// -1 for a null buffer or one under 9 bytes; else "openbios", *crc 0 and an empty text; 0.
int psx_lobby_settle_session_bios(char *buffer, size_t size, uint32_t *crc, char *text, size_t text_size);
// "this build has no lobby client" into error as above; -1.
int psx_lobby_replay_room(const char *room, char *error, size_t size);
int psx_lobby_ingest_record(const char *record, char *error, size_t size);

// ---- Start-button diagnostics (offline) ----
// Each switch reads its variable once and is on only for exactly "1": PSX_START_BISECT and its
// _NO_GC_UPDATE_IN_ADMIT, _NO_TIPHOLD_CAPTURE, _NO_CATCHUP, _NO_REPLAY_PRODUCE and _SPIN variants;
// all but the last announce themselves on stderr when first read on.
int psx_start_bisect_enabled();
int psx_start_bisect_no_gc_update_in_admit();
int psx_start_bisect_no_tiphold_capture();
int psx_start_bisect_no_catchup();
int psx_start_bisect_no_replay_produce();
int psx_start_bisect_spin_log();
// With the bisect switch on, one numbered stderr line of the path (null: "?"), the monotonic
// milliseconds, the sim tick, the four sample states ("0", "1", or "na" when negative) and the flags.
void psx_start_bisect_log(const char *path, uint32_t sim_tick, int32_t sdl, int32_t cap, int32_t deb, int32_t sio,
                          int32_t latch, int32_t tip_hold, int32_t resim);
// PSX_START_CONSUMER: the Start bit's timeline as the game sees it.
int psx_start_consumer_enabled();
// 1, 2, 3, ... per call while the consumer switch is on; else 0.
uint32_t psx_start_consumer_offline_frame();
// Slots 0-2: a line when Start (bit 3 clear = pressed) changed, or in a new sim tick; the first note
// of a slot has the edge "-".
void psx_start_consumer_note(int32_t slot, uint32_t sim_tick, uint16_t buttons);
