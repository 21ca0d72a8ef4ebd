#!/usr/bin/env python3
"""The debug server's command families for the machine, on the real program, read by a python3 client.

The sample runs headless with --debug-port; every reply must parse with json. Checked:
- the registry: every name of the command table answers valid JSON, under its name, with the id it was
  given (the stack guard's self-test is the PC families' session's; quit ends this one); the compiled-out
  subsystems (Vulkan, netplay, OpenXR) answer as inactive interfaces; each reply of a table of requests
  begins with the keys the command documents, in their order;
- input driving: a press of Cross is the sample's beep in the SPU key-on record (voice 0, its pitch,
  sound-RAM address and envelope) and the pad text in a screenshot (the sample's own glyphs, read here
  from its font source); a held word with stick bytes, the pad type, unplugging, the host layer and a
  scripted route drive the sample the same way;
- savestate requests: a save through the server, a load later, and the next screenshot equals the one
  taken at the save;
- the devices through their commands, against independent readings: sound RAM against the sample's
  beep built here, a WAV of the SPU tap (written inside the debug output folder) whose pitch is counted
  here, the CD-ROM sector history against the disc image's sectors, the CD DMA history and read log
  against the disc and RAM, the DMA trace's channels, the SIO byte trace against the pad protocol, the
  card image against the card file, the video timing against NTSC, disassembly against objdump, the
  function-entry trace of a sample function, the guest's TTY text, the parity and device traces, the
  instruction-log gate and the watches, the freeze check's histogram;
- files: only inside the debug output folder; a dump refused there leaves nothing;
- a second run with a disc folder of two images: the roster, the busy guard and a forced swap.
"""
import argparse
import json
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import time
import wave

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import debug_command_names as names_table  # noqa: E402
import debug_server_session as dss  # noqa: E402

check = dss.check
request = dss.request

CROSS = 0xFFFF & ~0x4000  # pad words are active low
RELEASED = 0xFFFF
GFX_H = 240


def h(text):
    return int(text, 16)


def wait_frames(port, n):
    return dss.wait_frames(port, n, 0.02)


# ---- The command names ------------------------------------------------------------------------

# Asked last by the registry, in this order: they change the run (a state saved, the disc reinserted).
REGISTRY_LAST = ["savestate", "disc_select", "cd_reinsert"]
# Asked by their own checks: quit ends the session; synth_recurse halts the program on purpose (the PC
# families' session asks it).
REGISTRY_SKIP = {"quit", "synth_recurse"}
# Subsystems compiled out of this build: their commands answer as an inactive interface does.
COMPILED_OUT = [
    ({"cmd": "vk_perf"}, {"vk_perf": []}),
    ({"cmd": "netplay_status"}, {"active": 0, "host": 0, "rollback": 0, "architecture": "off", "players": 0,
                                 "stall": "off", "desync": 0}),
    ({"cmd": "openxr_stats"}, {"compiled": 0, "enabled": 0, "initialized": 0, "running": 0}),
    ({"cmd": "openxr_control", "enable": 1}, {"ok": False, "error": "OpenXR enable refused (not compiled or rendering)"}),
    ({"cmd": "openxr_control", "enable": 0}, {"ok": True, "compiled": 0, "stage": "not_compiled"}),
]

# A request and the keys its success reply begins with, in order.
ID = ["id", "ok"]
KEYS = [
    ({"cmd": "idle_skip"}, ID + ["enabled", "skips", "cycles_skipped", "last_pc", "last_quantum"]),
    ({"cmd": "lockstep"}, ID + ["lockstep"]),
    ({"cmd": "lockstep_func"}, ID + ["lockstep_func"]),
    ("ping", ID + ["frame", "dispatch_miss_total", "dispatch_miss_unique", "segment_miss_total"]),
    ({"cmd": "xprobe"}, ID + ["xprobe"]),
    ({"cmd": "xprobe_arm"}, ID + ["frame_trip", "stk_kb", "warmup"]),
    ({"cmd": "xprobe_watch", "targets": ""}, ID + ["count", "watching", "note"]),
    ({"cmd": "parity_ctl"}, ID + ["armed", "frozen", "total"]),
    ({"cmd": "parity_dump", "count": 4}, ID + ["total", "armed", "frozen", "count", "entries", "emitted"]),
    ({"cmd": "devtrace_ctl"}, ID + ["armed", "total"]),
    ({"cmd": "devtrace_dump", "count": 4}, ID + ["total", "armed", "count", "events", "emitted"]),
    ({"cmd": "xlate"}, ID + ["xlate"]),
    ({"cmd": "vk_perf"}, ID + ["vk_perf"]),
    ({"cmd": "game_options"}, ID + ["go"]),
    ({"cmd": "stack_profile"}, ID + ["sp"]),
    ({"cmd": "ce_profile"}, ID + ["ce"]),
    ({"cmd": "latency"}, ID + ["summary"]),
    ({"cmd": "gcp_ring"}, ID + ["period", "total", "capacity", "oldest_frame", "newest_frame", "oldest_cycle",
                                "newest_cycle"]),
    ({"cmd": "capture_mark"}, ID + ["frozen", "mark_frame", "count", "wide_path", "wide_ok", "display_ring",
                                    "gp0_ring", "frame"]),
    ({"cmd": "present_image_ring_stats"}, ID + ["oldest", "newest", "count", "oldest_sequence", "newest_sequence",
                                                "frozen", "capacity", "height"]),
    ({"cmd": "frame_gen"}, ID + ["enabled"]),
    ({"cmd": "mod_counters"}, ID + ["frame", "counters", "overflow"]),
    ({"cmd": "host_launch_timings"}, ID + ["clock", "nested_durations_overlap", "capacity", "total", "overwritten",
                                           "entries"]),
    ({"cmd": "resident_status"}, ID + ["packs"]),
    ({"cmd": "resident_events"}, ID + ["total", "capacity", "entries"]),
    ({"cmd": "netplay_status"}, ID + ["active", "host", "rollback", "architecture", "max_players", "players", "tick",
                                      "resolved_through", "stall", "remote_lead", "desync", "desync_tick",
                                      "local_hash", "remote_hash"]),
    ({"cmd": "kernel_bless"}, ID + ["entries", "clean", "mismatch", "native_hits", "verifies", "invalidations",
                                    "patch_ranges", "patch_skips"]),
    ({"cmd": "irq_state"}, ID + ["i_stat", "i_mask", "pending", "cop0_sr", "IEc", "IM2", "BEV", "dpcr", "dicr"]),
    ({"cmd": "vblank_rate"}, ID + ["cycle_paced_raise", "delivered", "pollhack_raise", "doff_min", "doff_max",
                                   "doff_cnt", "video_standard", "vblank_cycles", "hblank_cycles", "lines_per_frame",
                                   "video_standard_changes"]),
    ({"cmd": "cycles_to_next_event"}, ID + ["i_stat", "i_mask", "cycles_to_next_event", "timers", "cdrom", "dma",
                                            "sio"]),
    ({"cmd": "timers_state"}, ID + ["timers"]),
    ({"cmd": "cdrom_state"}, ID + ["seq", "has_disc", "index", "stat", "request", "irq_enable", "irq_flag", "mode",
                                   "param_count", "response_read", "response_count", "sector_available",
                                   "sector_read_pos", "sector_size", "reading", "read_msf", "read_cmd", "read_delay",
                                   "read_hold_cycles", "read_hold_events", "int1_pended", "int1_lost",
                                   "int1_pending_now", "accel_consumer_waits", "accel_consumer_wait_cycles",
                                   "ring_starved", "ring_dropped", "filter_file", "filter_channel", "muted",
                                   "seek_msf", "pending", "last_sector", "i_stat"]),
    ({"cmd": "cdrom_sector_dump"}, ID + ["current", "last", "offset", "len", "hex"]),
    ({"cmd": "cdrom_sector_history", "count": 2}, ID + ["total", "oldest", "entries", "emitted"]),
    ({"cmd": "cdrom_command_history", "count": 2}, ID + ["total", "oldest", "entries", "emitted"]),
    ({"cmd": "cdrom_trace_dump", "count": 2}, ID + ["total", "oldest", "entries", "emitted"]),
    ({"cmd": "dma_state"}, ID + ["dpcr", "dicr", "channels", "gpu_ot", "gpu_ot_chcr", "gpu_ot_cancels"]),
    ({"cmd": "dma_trace_dump", "count": 2}, ID + ["total", "oldest", "entries", "emitted"]),
    ({"cmd": "dma_cdrom_history", "count": 2}, ID + ["total", "oldest", "entries", "emitted"]),
    ({"cmd": "sio_state"}, ID + ["sio_stat", "sio_ctrl", "sio_rx", "pad_buttons", "mc_probes", "mc_acks", "mc_cmds",
                                 "mc_reads", "mc_read_done", "mc_last_caller", "mc_aborts", "mc_abort_state",
                                 "mc_abort_ctrl", "mc_max_state", "tx_writes", "tx_gated", "last_ctrl_on_tx"]),
    ({"cmd": "mc_status"}, ID + ["slot0", "slot1"]),
    ({"cmd": "card_buffer_dump", "len": 4}, ID + ["slot", "offset", "len", "hex"]),
    ({"cmd": "sio_arm_audit"}, ID + ["countdown_after_last_card", "by_device"]),
    ({"cmd": "sio_burst_stats"}, ID + ["calls", "iters_total", "iter_max", "break_idle", "break_mode_clear",
                                       "break_capped", "fires_in_burst", "last_iters", "last_break_reason"]),
    ({"cmd": "pace_state"}, ID + ["sio_model", "sio_quantum_cycles", "timing_active", "shift_active",
                                  "shift_remaining", "tx_buffered", "ack_active", "ack_remaining", "bus_owner",
                                  "bus_byte_index", "tx_writes_buffered", "tx_writes_dropped_busy",
                                  "tx_writes_dropped_cross_device", "tx_buffer_promoted",
                                  "tx_buffer_promoted_during_card", "pad_byte_processed_in_card_data",
                                  "cross_device_pad_during_card"]),
    ({"cmd": "card_txn_dump", "count": 2}, ID + ["total_closed", "open", "slot_filter", "count", "entries",
                                                 "emitted"]),
    ({"cmd": "card_read_summary"}, ID + ["count", "cap", "entries"]),
    ({"cmd": "card_data_writes", "count": 2}, ID + ["total_seq", "avail", "count", "entries"]),
    ({"cmd": "card_handoff", "count": 2}, ID + ["armed", "total", "count", "entries"]),
    ({"cmd": "chain_trace", "count": 2}, ID + ["total", "available", "entries"]),
    ({"cmd": "sio_trace", "count": 2}, ID + ["total", "count", "entries"]),
    ({"cmd": "sio_trace_window", "seq": 10}, ID + ["total", "oldest", "seq", "entries", "emitted"]),
    ({"cmd": "sio_pc_trace", "count": 2}, ID + ["total", "available", "entries"]),
    ({"cmd": "sio_pc_window", "byte_seq": 10}, ID + ["total", "available", "byte_seq", "entries", "emitted"]),
    ({"cmd": "sio_ctrl_reg_trace", "count": 2}, ID + ["total", "available", "entries"]),
    ({"cmd": "sio_ctrl_reg_window", "byte_seq": 10}, ID + ["total", "available", "byte_seq", "entries", "emitted"]),
    ({"cmd": "sio_irq_dump", "count": 2}, ID + ["total", "shown", "src_filter", "entries", "emitted"]),
    ({"cmd": "sio_irq_window", "byte_seq": 10}, ID + ["total", "available", "byte_seq", "src_filter", "entries",
                                                      "emitted"]),
    ({"cmd": "imask_trace", "count": 2}, ID + ["bit7_sets", "bit7_clears", "total", "count", "entries"]),
    ({"cmd": "spu_status"}, ID + ["ctrl", "active_mask", "main_l", "main_r", "cd_l", "cd_r", "key_on_count",
                                  "render_frames", "nonzero_frames", "last_peak", "peak", "cd_frames",
                                  "cd_push_frames", "cd_overflow_frames", "cd_underflow_frames", "pmon", "non", "eon",
                                  "endx", "irq_flag", "irq_addr", "reverb_on", "reverb_mbase", "reverb_cur",
                                  "capture_pos", "noise_lfsr", "sweep_l_mask", "sweep_r_mask", "sweep_main"]),
    ({"cmd": "spu_voices"}, ID + ["ctrl", "main_l", "main_r", "kon", "koff", "pmon", "non", "eon", "endx",
                                  "active_mask", "voices"]),
    ({"cmd": "spu_ram"}, ID + ["addr", "len", "hex"]),
    ({"cmd": "spu_events", "count": 2}, ID + ["total", "count", "events"]),
    ({"cmd": "audio_stats"}, ID + ["taps", "pump_calls", "pump_skips", "underruns", "queue_hiwater", "queue_lowater",
                                   "mutes", "unmutes", "events_total", "out", "spu_out"]),
    ({"cmd": "audio_events", "count": 2}, ID + ["total", "count", "events"]),
    ({"cmd": "thread_ctx_ring", "count": 2}, ID + ["total", "available", "entries"]),
    ({"cmd": "dirty_ram_stats"}, ID + ["blocks_run", "insns_run", "aborts", "guard_yields", "native_handoffs",
                                       "dirty_bitmap", "per_pc", "per_pc_matching", "per_pc_skipped",
                                       "per_pc_emitted", "dirty_bitmap_words", "text_native_blocked",
                                       "text_diverged_pages", "text_exact_mismatches", "text_exact_last_range",
                                       "text_exact_last_len", "text_exact_last_mismatch", "text_exact_last_live",
                                       "text_exact_last_ref", "text_modified_bitmap_words",
                                       "text_diverged_bitmap_words"]),
    ({"cmd": "dirty_ram_unsupported"}, ID + ["aborts", "midblock", "entry", "entry_ra", "entry_sp", "entry_insns",
                                             "last_pc", "last_insn", "reason"]),
    ({"cmd": "dirty_block_log", "count": 2}, ID + ["total", "available", "target_lo", "target_hi", "entries",
                                                   "emitted"]),
    ({"cmd": "dirty_flow_log", "count": 2}, ID + ["total", "available", "target_lo", "target_hi", "entries",
                                                  "emitted"]),
    ({"cmd": "dirty_insn_log", "count": 2}, ID + ["total", "available", "pc_lo", "pc_hi", "changed_only", "entries",
                                                  "emitted"]),
    ({"cmd": "fntrace_armed"}, ID + ["count", "targets"]),
    ({"cmd": "fntrace_dump", "count": 2}, ID + ["total", "available", "seq_lo", "seq_hi", "target_lo", "target_hi",
                                                "armed", "entries", "emitted"]),
    ({"cmd": "bioscall_dump"}, ID + ["total", "unique", "counts"]),
    ({"cmd": "bioscall_dump", "tail": 2}, ID + ["total", "tail", "entries"]),
    ({"cmd": "unknown_dispatch_log", "tail": 2}, ID + ["total", "unique", "tail", "entries"]),
    ({"cmd": "guest_tty_dump"}, ID + ["total", "tail", "hex"]),
    ({"cmd": "bios_info"}, ID + ["image_id", "sha256", "crc32", "size", "bundled", "kbless_ram_lo", "kbless_ram_hi",
                                 "kbless_rom_off", "shell_entry_phys", "deliver_event_ret", "image_wordsum",
                                 "loaded_wordsum", "match"]),
    ({"cmd": "hle_dump"}, ID + ["backend", "boot_skip", "boot_turbo_active", "total"]),
    ({"cmd": "hle_dump", "tail": 2}, ID + ["total", "start", "entries", "truncated"]),
    ({"cmd": "evcb_snapshot"}, ID + ["snapshot"]),
    ({"cmd": "evcb_walk_stats"}, ID + ["total", "entry_count", "exit_count", "unwound_count", "pending_active",
                                       "ring_cap", "max_entries"]),
    ({"cmd": "pad_status"}, ID + ["pad", "slot0", "slot1", "override", "override_frames", "override_pad_type",
                                  "override_p2", "override_p2_frames", "override_axes", "override_axes_valid",
                                  "host_layer", "host_buttons", "host_axes", "host_lt", "host_rt"]),
    ({"cmd": "input_route_status"}, ID + ["active", "steps", "index", "remaining"]),
    ({"cmd": "turbo_state"}, ID + ["enabled"]),
    ({"cmd": "freeze_check"}, ID + [
        "current_func", "last_store_pc", "total_checks", "dispatch_count", "in_exception", "post_exception_cooldown",
        "exception_entries", "exception_reentry_blocks", "sio_irq_pending", "sio_irq_countdown", "sio_stat",
        "sio_ctrl", "sio_card_active", "i_stat", "i_mask", "async_rfe_resume_pc", "dirty_safe_resume_pc",
        "async_rfe_set", "async_rfe_fire", "reach_dirty", "reach_traps", "reach_async", "dirty_ram_blocks",
        "dirty_ram_insns", "dirty_ram_aborts", "dirty_ram_guard_yields", "slice_fired", "slice_irq_taken",
        "slice_block", "slice_first_pc", "slice_first_insn", "slice_committed", "slice_istat", "slice_imask",
        "slice_sr", "slice_entry_deliverable", "fn_entry_total", "sio_irq_total", "sio_byte_seq", "mc_max_state",
        "mc_aborts", "mc_read_done", "tx_writes", "psx_cycle_count", "frame_count", "paused", "step_count", "run_to",
        "client_connected", "window", "recent_func_min", "recent_func_max", "recent_total", "pczero_count",
        "pczero_addr", "pczero_ra", "pczero_in_exc", "pczero_async_rfe", "pczero_dirty_safe", "nestgate_depth",
        "nestgate_rfepend", "nestgate_escreason", "nestgate_iec", "hist"]),
    ({"cmd": "d44_ring"}, ID + ["total", "entries"]),
    ({"cmd": "irqctx_ring", "count": 2}, ID + ["total", "entries", "emitted"]),
    ({"cmd": "irq_exc_stats"}, ID + ["cycle", "frame", "deliveries", "exits", "exc_cycles", "src"]),
    ({"cmd": "dma_hold_stats"}, ID + ["frame", "count", "held_cycles", "host_us", "words", "steps", "exc_count",
                                      "exc_held_cycles", "exc_host_us"]),
    ({"cmd": "dma_hold_ring", "count": 2}, ID + ["total", "entries", "emitted"]),
    ({"cmd": "sp_ring", "count": 2}, ID + ["total", "entries"]),
    ({"cmd": "disp_ring", "count": 2}, ID + ["total", "entries"]),
    ({"cmd": "cdrom_timing_dump", "tail": 2}, ID + ["total", "entries"]),
    ({"cmd": "gp1_dump", "count": 2}, ID + ["total", "available", "entries", "emitted"]),
    ({"cmd": "mdec_state"}, ID + ["command", "expected_halfwords", "input_count", "output_size", "output_pos",
                                  "output_depth", "output_signed", "output_bit15", "busy", "input_full",
                                  "enable_dma_in", "enable_dma_out", "last_status", "decode_macroblocks",
                                  "decode_blocks", "decode_stop_reason", "decode_input_pos", "decode_input_end",
                                  "dma_in_words", "dma_out_words", "dma_read_underflows", "trace_total"]),
    ({"cmd": "mdec_trace", "count": 2}, ID + ["total", "oldest", "seq_lo", "seq_hi", "entries", "emitted"]),
    ({"cmd": "fmv_state"}, ID + ["config_path", "auto_skip_fmv", "fmv_skip_no_xa_hold", "fmv_skip_total_table",
                                 "fmv_skip_movie_id", "mdec_decode_count", "mdec_decode_macroblocks",
                                 "mdec_dma_out_words", "xa_stream_active", "cd_dataready_fires", "cd_irq_delivered",
                                 "pad1"]),
    ({"cmd": "rewind_status"}, ID + ["enabled", "open", "title_blocked", "snaps", "selected"]),
    ({"cmd": "savestate_status"}, ID + ["generation", "pending", "last_ok", "last_op", "last_slot"]),
    ({"cmd": "snapshot_status"}, ID + ["callback_active", "host_call_depth", "site", "pc", "safe"]),
    ({"cmd": "dirty_break_state"}, ID + ["active", "lo", "hi", "hits", "target", "ra", "a0", "a1", "a2", "a3", "sp",
                                         "frame", "paused"]),
    ({"cmd": "dispatch_stats"}, ID + ["static_hits", "miss_total", "miss_unique", "segment_miss_total",
                                      "segment_miss_unique"]),
    ({"cmd": "segment_misses"}, ID + ["total", "unique", "summary"]),
    ({"cmd": "dispatch_check", "addr": "0x80010000"}, ID + ["addr", "found", "total"]),
    ({"cmd": "dispatch_tail", "count": 2}, ID + ["total", "count", "addrs"]),
    ({"cmd": "card_mgr_trace", "count": 2}, ID + ["total", "oldest", "entries"]),
    ({"cmd": "fn_stats"}, ID + ["entry_total", "exit_total", "stack_top", "unmatched_returns", "stack_overflows",
                                "tail_calls", "entry_capacity", "exit_capacity", "filter_lo", "filter_hi", "active",
                                "direct_seen", "direct_no_cpu", "direct_filtered"]),
    ({"cmd": "disasm", "addr": "0x80010000", "count": 2}, ID + ["addr", "count", "lines"]),
    ({"cmd": "cd_read_log", "tail": 2}, ID + ["total", "count", "entries"]),
    ({"cmd": "event_ring_tail", "n": 2}, ID + ["ring"]),
    ({"cmd": "cdrom_instant_rate"}, ID + ["instant_max_per_frame"]),
    ({"cmd": "cd_overwrite"}, ID + ["overwrites", "first", "last"]),
    ({"cmd": "cdrom_bursts"}, ID + ["total", "instant_max_per_frame", "bursts"]),
    ({"cmd": "turbo_loads"}, ID + ["enabled", "load_active", "game_started", "turbo_frames"]),
    ({"cmd": "turbo_audio_sink"}, ID + ["enabled", "active", "discarded_spu_frames"]),
    ({"cmd": "load_transitions"}, ID + ["total", "edges"]),
    ({"cmd": "insn_freeze_status"}, ID + ["freeze_addr", "nth", "count", "frozen", "insn_log_seq"]),
    ({"cmd": "wtrace_stats"}, ID + ["total", "capacity", "oldest_seq", "newest_seq", "ranges"]),
    ({"cmd": "wtrace_ranges"}, ID + ["count", "ranges"]),
    ({"cmd": "wtrace_boot_stats"}, ID + ["total", "stored", "capacity", "newest_seq", "ranges", "full", "env_ranges",
                                         "env_error"]),
    ({"cmd": "wtrace_trans_stats"}, ID + ["total", "capacity", "oldest_seq", "newest_seq", "ranges", "env_ranges",
                                          "env_error"]),
    ({"cmd": "wtrace_all_stats"}, ID + ["total", "capacity", "oldest_seq", "newest_seq"]),
    ({"cmd": "call_focus_stats"}, ID + ["total", "capacity", "oldest_seq", "newest_seq"]),
    ({"cmd": "cyc_watch_dump"}, ID + ["anchor", "anchor_phys", "end", "end_phys", "region", "armed", "max_hits", "hits",
                                      "entries"]),
    ({"cmd": "pc_probe_dump"}, ID + ["armed", "n_pcs", "sample_max", "samples_n", "slots", "samples"]),
    ({"cmd": "mmio_dump", "count": 2}, ID + ["total", "available", "entries", "emitted"]),
    ({"cmd": "rtrace_ranges"}, ID + ["count", "ranges"]),
    ({"cmd": "rtrace_stats"}, ID + ["total", "capacity", "oldest_seq", "newest_seq", "ranges"]),
    ({"cmd": "capture_freeze"}, ID + ["freeze_frame", "cur_frame", "frozen"]),
    ({"cmd": "restore_trace", "count": 2}, ID + ["total", "available", "entries"]),
    ({"cmd": "thread_trace", "count": 2}, ID + ["total", "available", "entries", "emitted", "oldest_seq"]),
    ({"cmd": "probe_trace", "count": 2}, ID + ["total", "available", "entries"]),
    ({"cmd": "evcb_walk_dump", "count": 1}, ID + ["total", "entry_count", "exit_count", "shown", "snapshots"]),
    ({"cmd": "s3_smear_watch"}, ID + ["armed", "lo", "hi", "excl", "valid", "pc", "insn", "s3_old", "s3_new",
                                      "call_target", "frame"]),
    ({"cmd": "callret_watch"}, ID + ["armed", "lo", "hi", "total", "entries"]),
    ({"cmd": "insn_freeze_snapshot"}, ID + ["valid", "pc", "insn", "tcb", "target", "regs"]),
    ({"cmd": "ra_load_watch"}, ID + ["watch", "valid", "load_pc", "insn", "before_ra", "src_addr", "regs"]),
]


def check_registry(port):
    names = [n for n in names_table.NAMES if n not in REGISTRY_SKIP and n not in REGISTRY_LAST] + REGISTRY_LAST
    for name, raw in dss.ask_names(port, names, 41):
        try:
            reply = json.loads(raw)
        except ValueError:
            check(False, "%s: the reply is not JSON: %r" % (name, raw[:200]))
            continue
        # The quoted word "ping" is the I/O thread's own answer.
        want_id = 0 if name == "ping" else 41
        check(reply.get("id") == want_id and isinstance(reply.get("ok"), bool) and
              reply.get("error") != "unknown command", "%s is registered: %r" % (name, reply))
    for req, want in COMPILED_OUT:
        reply = request(port, req)
        check({k: reply.get(k) for k in want} == want, "%r answers as compiled out: %r" % (req, reply))
    for req, keys in KEYS:
        reply = request(port, req)
        got = list(reply.keys())
        check(reply.get("ok") is True and got[:len(keys)] == keys,
              "%r answers with its keys:\n  want %r\n  got  %r" % (req, keys, got))


# ---- The sample's pictures ---------------------------------------------------------------------

def read_glyphs(font_c):
    """The sample's 5 x 7 glyphs from its font source, ' ' to 'Z' in order."""
    rows = re.findall(r'\{("[.#]{5}"(?:, "[.#]{5}"){6})\}', open(font_c).read())
    glyphs = {}
    for i, row in enumerate(rows):
        glyphs[chr(ord(" ") + i)] = re.findall(r'"([.#]{5})"', row)
    return glyphs


def ink_mask(rows, x0, y0, w, h):
    """The text pixels of a box: the sample prints white-tinted glyphs, (248, 248, 248) on screen."""
    return [[rows[y][3 * x:3 * x + 3] == b"\xf8\xf8\xf8" for x in range(x0, x0 + w)] for y in range(y0, y0 + h)]


def text_mask(glyphs, text, w):
    """The mask a line of text draws from its origin: a glyph every 6 pixels, 7 rows."""
    mask = [[False] * w for _ in range(7)]
    for i, ch in enumerate(text):
        for r, line in enumerate(glyphs.get(ch, ["....."] * 7)):
            for c, dot in enumerate(line):
                x = 6 * i + c
                if dot == "#" and x < w:
                    mask[r][x] = True
    return mask


def line_shows(rows, glyphs, y, text):
    w = 6 * 40
    return ink_mask(rows, 8, y, w, 7) == text_mask(glyphs, text, w)


def screenshot(port, name):
    reply = request(port, {"cmd": "screenshot_file", "path": "shots/%s.png" % name})
    check(reply.get("ok") is True, "screenshot %s: %r" % (name, reply))
    return dss.decode_png(reply["path"])[2] if reply.get("ok") else []


def check_input(port, glyphs):
    # Cross through the server: the sample keys voice 0 on and names the button.
    check(request(port, {"cmd": "spu_events_reset"}).get("ok") is True, "spu_events_reset")
    check(wait_frames(port, 4), "frames run")
    quiet = request(port, {"cmd": "spu_events", "count": 16})
    check(quiet["total"] == 0, "no key-on without a press: %r" % quiet)
    check(request(port, {"cmd": "press", "buttons": CROSS, "frames": 40}) == {"id": 0, "ok": True}, "press Cross")
    check(wait_frames(port, 8), "frames run")
    events = request(port, {"cmd": "spu_events", "count": 16})["events"]
    keyons = [e for e in events if e["kind"] == "KEYON"]
    check(len(keyons) == 1, "one key-on for one press: %r" % events)
    if keyons:
        k = keyons[0]
        check((k["v"], k["pitch"], k["addr"], k["adsr_lo"], k["adsr_hi"], k["vol_l"]) ==
              (0, "0x1000", "0x01000", "0x00FF", "0x1FC0", "0x3FFF"), "the sample's beep: %r" % k)
    status = request(port, {"cmd": "pad_status"})
    check(status["pad"] == "0x%04X" % CROSS and status["override"] == CROSS and status["override_frames"] > 0,
          "the pad model holds Cross: %r" % {k: status[k] for k in ("pad", "override", "override_frames")})
    rows = screenshot(port, "cross")
    check(line_shows(rows, glyphs, GFX_H - 28, "CROSS"), "the screenshot names the button")
    check(line_shows(rows, glyphs, GFX_H - 16, "PAD 1: 4000"), "and shows the pad word")
    # The press ends by itself after its frames.
    deadline = time.time() + 30
    while request(port, {"cmd": "pad_status"})["override"] != -1 and time.time() < deadline:
        time.sleep(0.02)
    check(wait_frames(port, 3), "frames run")
    rows = screenshot(port, "released")
    check(line_shows(rows, glyphs, GFX_H - 28, "NO BUTTON PRESSED"), "released after its frames")

    # A held word with stick bytes: the analog pad reports them (right stick first in its bytes).
    reply = request(port, {"cmd": "set_input", "buttons": "FFFF", "lx": 10, "ly": 20, "rx": 30, "ry": 300})
    check(reply.get("ok") is True, "set_input with sticks: %r" % reply)
    check(wait_frames(port, 4), "frames run")
    check(line_shows(screenshot(port, "sticks"), glyphs, GFX_H - 40, "STICKS L 010,020 R 030,255"),
          "the stick override reaches the game (ry clamped to 255)")
    # A digital pad type hides the sticks line; unplugging leaves no pad.
    request(port, {"cmd": "set_input", "buttons": "FFFF", "pad_type": 0})
    check(wait_frames(port, 6), "frames run")
    rows = screenshot(port, "digital")
    check(ink_mask(rows, 8, GFX_H - 40, 240, 7) == text_mask(glyphs, "", 240), "a digital pad shows no sticks")
    check(request(port, {"cmd": "pad_status"})["slot0"]["type"] == 0, "the pad model's type is digital")
    request(port, {"cmd": "set_input", "buttons": "FFFF", "connected": 0})
    check(wait_frames(port, 6), "frames run")
    check(line_shows(screenshot(port, "unplugged"), glyphs, GFX_H - 28, "NO PAD IN PORT 1"), "unplugged")
    check(request(port, {"cmd": "set_input", "buttons": "FFFF", "connected": 2}).get("error") ==
          "connected must be -1 (automatic), 0, or 1", "a bad connected value is refused")
    check(request(port, {"cmd": "clear_input"}) == {"id": 0, "ok": True}, "clear_input")
    check(wait_frames(port, 6), "frames run")
    check(line_shows(screenshot(port, "plugged"), glyphs, GFX_H - 28, "NO BUTTON PRESSED"), "plugged in again")

    # The host layer stands in for the local gamepad: its Cross reaches the game too.
    request(port, {"cmd": "spu_events_reset"})
    check(request(port, {"cmd": "set_input", "layer": "host", "buttons": "%04X" % CROSS}).get("ok") is True,
          "host layer on")
    check(wait_frames(port, 6), "frames run")
    check(request(port, {"cmd": "pad_status"})["host_layer"] is True, "the host layer is on")
    check(line_shows(screenshot(port, "host_layer"), glyphs, GFX_H - 28, "CROSS"), "the host layer's Cross")
    request(port, {"cmd": "clear_input", "port": 1})
    check(wait_frames(port, 4), "frames run")
    check(sum(e["kind"] == "KEYON" for e in request(port, {"cmd": "spu_events"})["events"]) == 1,
          "one beep for the host layer's press")

    # A scripted route: Cross for 3 frames, released for 4, Cross again for 3: two beeps.
    request(port, {"cmd": "spu_events_reset"})
    request(port, {"cmd": "input_route_clear"})
    for frames, buttons in ((3, CROSS), (4, RELEASED), (3, CROSS), (4, RELEASED)):
        reply = request(port, {"cmd": "input_route_append", "frames": frames, "buttons": buttons})
        check(reply.get("ok") is True, "append: %r" % reply)
    check(request(port, {"cmd": "input_route_append", "frames": 0, "buttons": 70000}).get("error") ==
          "frames must be positive", "the frames error comes first")
    start = request(port, {"cmd": "input_route_start"})
    check(start.get("steps") == 4, "route start: %r" % start)
    check(request(port, {"cmd": "input_route_append", "frames": 1, "buttons": 1}).get("error") ==
          "input route is active", "no append while it plays")
    deadline = time.time() + 30
    while request(port, {"cmd": "input_route_status"})["active"] and time.time() < deadline:
        time.sleep(0.02)
    check(wait_frames(port, 3), "frames run")
    status = request(port, {"cmd": "input_route_status"})
    check(status == {"id": 0, "ok": True, "active": False, "steps": 4, "index": 4, "remaining": 0},
          "the route played to its end: %r" % status)
    keyons = [e for e in request(port, {"cmd": "spu_events"})["events"] if e["kind"] == "KEYON"]
    check(len(keyons) == 2 and keyons[1]["frame"] - keyons[0]["frame"] == 7,
          "two beeps, seven frames apart: %r" % [e["frame"] for e in keyons])

    # Turbo is the host frame's fast-forward switch.
    check(request(port, {"cmd": "turbo", "enabled": -1, "on": 1}).get("enabled") == 1, "turbo on by 'on'")
    check(request(port, {"cmd": "turbo_state"}).get("enabled") == 1, "turbo state")
    check(request(port, {"cmd": "turbo"}).get("error") == "missing enabled", "turbo without a value")
    check(request(port, {"cmd": "turbo", "enabled": 0}).get("enabled") == 0, "turbo off")


def ring_picture(port, frame, width, height):
    """The picture the display ring holds for a frame, decoded here from its 15-bit VRAM."""
    info = request(port, {"cmd": "get_frame", "frame": frame})
    aux = request(port, {"cmd": "display_ring_aux", "frame": frame, "path": "ring/vram_%d.bin" % frame})
    if not info.get("ok") or not aux.get("ok"):
        return None
    d = info["display"]
    return dss.vram_picture(open(aux["path"], "rb").read(), d["x"], d["y"], width, height)


def check_savestate(port):
    bad = request(port, {"cmd": "savestate", "slot": 12, "op": "save"})
    check(bad.get("error") == "slot 12 out of range (0..11)", "slot 12: %r" % bad)
    check(request(port, {"cmd": "savestate", "slot": -1, "op": "save"}).get("error") == "missing slot", "slot -1")
    check(request(port, {"cmd": "savestate", "slot": 0, "op": "SAVE"}).get("error") == "op must be save|load", "SAVE")
    before = request(port, {"cmd": "savestate_status"})
    for attempt in range(3):
        # The save is carried out at the guest's next safe point, a moment after the reply: the picture
        # at the save is one the display ring recorded between the request and its completion.
        f0 = request(port, "frame")["frame"]
        reply = request(port, {"cmd": "savestate", "slot": 2, "op": "save"})
        check(reply == {"id": 0, "ok": True, "op": "save", "slot": 2}, "save queued: %r" % reply)
        at_save = screenshot(port, "at_save_%d" % attempt)
        status = wait_request_done(port)
        f1 = request(port, "frame")["frame"]
        check(status["last_op"] == "save" and status["last_ok"] == 1 and status["last_slot"] == 2 and
              status["generation"] > before["generation"], "the save was carried out: %r" % status)
        # The ring records a frame once it has been presented: the frames up to f1 + 1 are read once
        # it holds them (the save may have been carried out at f1 itself), with the guest held, since
        # the unpaced guest fills the ring's 64 slots within a tenth of a second on a fast machine.
        check(reach_frame(port, f1 + 2), "the frames after the save are recorded")
        hold_guest(port)
        candidates = [at_save] + [ring_picture(port, f, 320, 240) for f in range(max(f0 - 1, 0), f1 + 2)]
        release_guest(port)
        check(wait_frames(port, 30), "the game runs on")
        check(screenshot(port, "later_%d" % attempt) not in candidates, "the picture moved on")
        status = load_and_wait(port)
        check(status["last_op"] == "load" and status["last_ok"] == 1, "the load was carried out: %r" % status)
        check(shown_after_load(port, status, "after_load_%d" % attempt, candidates),
              "the next screenshot after the load is the picture at the save")
        # Loaded again later, the state brings the same moment back.
        check(wait_frames(port, 10), "the game runs on")
        status = load_and_wait(port)
        check(shown_after_load(port, status, "after_reload_%d" % attempt, candidates), "a second load shows it again")


def load_and_wait(port):
    """Loads slot 2 and waits for the load to be carried out; the status also holds the frames the
    request and its completion were seen at."""
    first = request(port, "frame")["frame"]
    reply = request(port, {"cmd": "savestate", "slot": 2, "op": "load"})
    check(reply.get("ok") is True, "load queued: %r" % reply)
    status = wait_request_done(port)
    status["frames"] = (first, request(port, "frame")["frame"])
    return status


def shown_after_load(port, status, name, candidates):
    """Whether the picture right after a load is one of the pictures at the save: a screenshot taken at
    once, or the display ring's pictures of the frames between the request and the frame after the one
    its end was seen at (on a loaded machine a frame can pass, or none be presented yet, before the
    screenshot is served; the frames before the load show the moved-on game)."""
    first, done = status["frames"]
    shown = [screenshot(port, name)]
    reach_frame(port, done + 2)  # the ring has recorded the frame after the one the end was seen at
    hold_guest(port)  # before newer frames take the ring's slots
    shown += [ring_picture(port, f, 320, 240) for f in range(first, done + 2)]
    release_guest(port)
    return any(p in candidates for p in shown if p)


def reach_frame(port, frame):
    """True once the debug frame counter has reached frame (polled closely: an unpaced guest runs
    hundreds of frames a second)."""
    return bool(dss.until(lambda: request(port, "frame").get("frame", 0) >= frame, 120, 0.001))


def hold_guest(port):
    """Holds the guest in the host pause, answered from inside its loop, so that the display ring keeps
    its frames while they are read."""
    check(request(port, {"cmd": "host_pause", "on": 1}).get("ok") is True, "host pause on")
    check(dss.until(lambda: request(port, {"cmd": "host_pause"}).get("loop_turns", 0) >= 1, 30, 0.001),
          "the guest is held in the host pause")


def release_guest(port):
    check(request(port, {"cmd": "host_pause", "on": 0}).get("depth") == 0, "host pause off")


def wait_request_done(port):
    deadline = time.time() + 30
    status = request(port, {"cmd": "savestate_status"})
    while status.get("pending") and time.time() < deadline:
        time.sleep(0.01)
        status = request(port, {"cmd": "savestate_status"})
    return status


# ---- The devices through their commands -----------------------------------------------------------

def sample_beep():
    """The sample's beep as it builds it: 40 blocks of 16 bytes."""
    out = bytearray()
    for b in range(40):
        block = bytearray(16)
        block[0] = b * 12 // 40
        block[1] = 0x04 if b == 0 else 0x01 if b == 39 else 0x00
        for i in range(2, 9):
            block[i] = 0x77
        for i in range(9, 16):
            block[i] = 0x99
        out += block
    return bytes(out)


def check_audio(port, folder):
    beep = sample_beep()
    ram = request(port, {"cmd": "spu_ram", "addr": 0x1000, "len": len(beep)})
    check(bytes.fromhex(ram["hex"]) == beep and ram["len"] == len(beep), "sound RAM holds the sample's beep")
    edge = request(port, {"cmd": "spu_ram", "addr": 0x7FFF0, "len": 64})
    check(edge["len"] == 16, "sound RAM ends at 512 KiB: %r" % edge["len"])
    check(request(port, {"cmd": "spu_ram", "addr": 0x80000})["len"] == 0, "nothing past it")
    voice = request(port, {"cmd": "spu_voices"})["voices"][0]
    check((voice["start"], voice["pitch"], voice["adsr_lo"]) == ("0x01000", "0x1000", "0x00FF"),
          "voice 0's registers: %r" % voice)
    # A fresh beep, then the SPU tap from just before it as a WAV: a square wave of one period per
    # 28-sample block.
    check(wait_frames(port, 12), "the last beep is over")
    start = request(port, {"cmd": "audio_stats"})["taps"][0]["frames"]
    request(port, {"cmd": "press", "buttons": CROSS, "frames": 2})
    check(wait_frames(port, 12), "frames run")
    reply = request(port, {"cmd": "audio_wav", "path": "audio/spu.wav", "tap": 0, "start": start})
    check(reply.get("ok") is True and reply.get("rate") == 44100, "audio_wav: %r" % reply)
    out_dir = os.path.realpath(os.path.join(folder, "debug_output"))
    path = reply.get("path", "")
    check(os.path.realpath(path).startswith(out_dir + os.sep), "the WAV is inside the debug output folder")
    if reply.get("ok"):
        with wave.open(path, "rb") as w:
            check((w.getnchannels(), w.getsampwidth(), w.getframerate()) == (2, 2, 44100), "16-bit stereo 44,100 Hz")
            frames = w.readframes(w.getnframes())
            check(w.getnframes() == reply["frames"], "frames as replied")
        left = [struct.unpack_from("<h", frames, 4 * i)[0] for i in range(len(frames) // 4)]
        rises = [i for i in range(1, len(left)) if left[i - 1] <= 0 < left[i]]
        gaps = sorted(b - a for a, b in zip(rises, rises[1:]))
        # One square-wave period per 28-sample block, 40 blocks: a 1575 Hz beep of 40 periods.
        check(38 <= len(rises) <= 41 and gaps and gaps[len(gaps) // 2] == 28,
              "the beep's pitch: %d rises, median gap %r" % (len(rises), gaps[len(gaps) // 2] if gaps else None))
    refused = request(port, {"cmd": "audio_wav", "path": "../outside.wav"})
    check(refused.get("ok") is False and "err" in refused and not os.path.exists(os.path.join(folder, "outside.wav")),
          "a WAV outside the folder is refused: %r" % refused)
    check(request(port, {"cmd": "audio_wav", "path": "x.wav", "tap": 4}).get("err") ==
          "dump failed (bad tap/path or empty ring)", "tap 4")
    stats = request(port, {"cmd": "audio_stats"})
    check([t["name"] for t in stats["taps"]] == ["spu_out", "cd_in", "host"] and stats["taps"][0]["frames"] > 0,
          "the audio taps: %r" % stats["taps"])


def disc_sector(image, lba):
    """User data of a Mode 2 Form 1 sector of the raw image (2352-byte sectors, data after 24 bytes)."""
    with open(image, "rb") as f:
        f.seek(lba * 2352 + 24)
        return f.read(2048)


def check_cdrom(port, image):
    hist = request(port, {"cmd": "cdrom_sector_history", "count": 64})
    entries = hist["entries"]
    check(hist["total"] > 10 and len(entries) > 10, "the sample's boot read sectors: %d" % hist["total"])
    wrong = [e["lba"] for e in entries if bytes.fromhex(e["hex"]) != disc_sector(image, e["lba"])[:e["bytes_len"]]]
    check(not wrong and all(e["bytes_len"] == 128 for e in entries), "each sector's bytes are the disc's: %r" % wrong)
    check([e["seq"] for e in entries] == sorted((e["seq"] for e in entries), reverse=True), "newest first")
    one = entries[-1]["lba"]
    only = request(port, {"cmd": "cdrom_sector_history", "count": 8192, "lba": "%X" % one})["entries"]
    check(only and all(e["lba"] == one for e in only), "the lba filter")
    cmds = request(port, {"cmd": "cdrom_command_history", "count": 256})["entries"]
    setlocs = [e for e in cmds if e["cmd"] == "0x02"]
    check(setlocs and all(e["param_count"] == 3 and len(e["params"]) == 3 for e in setlocs), "Setloc with its MSF")
    check(any(e["cmd"] in ("0x06", "0x1B") for e in cmds), "a read command ran")
    check(request(port, {"cmd": "cdrom_command_history", "frame_lo": 100, "frame_hi": 50})["entries"] == [],
          "an empty frame window")
    state = request(port, {"cmd": "cdrom_state"})
    check(state["has_disc"] == 1 and state["last_sector"]["lba"] >= 16, "the drive: %r" % state["last_sector"])
    dump = request(port, {"cmd": "cdrom_sector_dump", "offset": 2400})
    check(dump["len"] == 0 and dump["hex"] == "", "no bytes past the sector")
    # The CD DMA history and log: the words moved into RAM are the disc's.
    dma = request(port, {"cmd": "dma_cdrom_history", "count": 64})["entries"]
    check(dma, "CD-ROM DMA transfers recorded")
    wrong = []
    for e in dma:
        if e["lba"] < 0 or e["sector_size"] != 2048 or e["moved_words"] < 16:
            continue
        data = disc_sector(image, e["lba"])
        first = [struct.unpack_from("<I", data, 4 * i)[0] for i in range(16)]
        if [h(w) for w in e["first_words"]] != first:
            wrong.append(e["lba"])
    check(not wrong, "the first words of each transfer are its sector's: %r" % wrong)
    log = request(port, {"cmd": "cd_read_log", "tail": 65536})
    check(log["total"] > 0 and log["entries"], "the CD DMA log: %r" % log["total"])
    # The log's first transfer of the program: RAM at its destination holds the program's sector now
    # (the log names the read's start, so only the first sector of each read is checked).
    exe = [e for e in log["entries"] if e["size"] == 2048 and h(e["dest"]) == 0x10000]
    check(exe, "the program's first sector went to 0x80010000: %r" % log["entries"][:3])
    for e in exe[:1]:
        ram = bytes.fromhex(request(port, {"cmd": "read_ram", "addr": "80010000", "len": 2048})["hex"])
        check(ram == disc_sector(image, e["lba"]), "RAM holds the sector the log names")
    sixteen = request(port, {"cmd": "cd_read_log", "tail": 65536, "lba_lo": 16, "lba_hi": 16})["entries"]
    check(all(e["lba"] == 16 for e in sixteen), "cd_read_log lba window: %r" % sixteen[:3])


def check_dma_irq(port):
    state = request(port, {"cmd": "dma_state"})
    check(len(state["channels"]) == 7 and [c["ch"] for c in state["channels"]] == list(range(7)), "seven channels")
    check(state["gpu_ot"]["starts"] > 0 and state["gpu_ot"]["completes"] > 0, "the sample's ordering-table walks")
    trace = request(port, {"cmd": "dma_trace_dump", "count": 2000})
    chans = {(e["ch"], e["kind"]) for e in trace["entries"]}
    check((2, "start") in chans and (6, "start") in chans and (2, "complete") in chans,
          "the OT clear (6) and the display list (2) run each frame: %r" % sorted(chans)[:12])
    check(request(port, {"cmd": "dma_trace_clear"}) == {"id": 0, "ok": True}, "dma_trace_clear")
    cleared = request(port, {"cmd": "dma_trace_dump"})
    check(cleared["total"] < trace["total"], "the trace starts again")
    irq = request(port, {"cmd": "irq_state"})
    check(h(irq["pending"]) == h(irq["i_stat"]) & h(irq["i_mask"]), "pending is I_STAT & I_MASK")
    rate = request(port, {"cmd": "vblank_rate"})
    check((rate["video_standard"], rate["vblank_cycles"], rate["lines_per_frame"]) == ("NTSC", 564480, 263),
          "NTSC timing: %r" % rate)
    check(rate["delivered"] > 100 and rate["cycle_paced_raise"] >= rate["delivered"], "VBlanks raised and delivered")
    timers = request(port, {"cmd": "timers_state"})["timers"]
    check([t["ch"] for t in timers] == [0, 1, 2], "three root counters")
    ctx = request(port, {"cmd": "irqctx_ring", "count": 64})["entries"]
    # A request may be served inside a handler: its delivery has no exit yet.
    closed = [e for e in ctx if e["exit_cycle"]]
    check(len(closed) >= len(ctx) - 1 and all(e["exit_cycle"] >= e["cycle"] for e in closed) and
          any(e["vblank"] for e in closed), "interrupt deliveries with their exits")
    stats = request(port, {"cmd": "irq_exc_stats"})
    check(stats["src"]["vblank"]["n"] > 0 and stats["exits"] == sum(s["n"] for s in stats["src"].values()),
          "each exit counted once, by source")
    fc = request(port, {"cmd": "freeze_check", "window": 0})
    check(fc["window"] == 1 and fc["recent_total"] <= 1, "window 0 examines one record")


def check_sio(port, card_file):
    trace = request(port, {"cmd": "sio_trace", "count": 64})
    entries = trace["entries"]
    check(trace["total"] > 100 and len(entries) == 64, "the SIO byte trace: %d" % trace["total"])
    starts = [e for e in entries if e["tx"] == "0x01" and e["dev_post"] != 0]
    # A pad exchange: 0x01 selects the pad, 0x42 reads it; the pad answers its id (0x41 digital, 0x73 analog).
    pairs = [(a, b) for a, b in zip(entries, entries[1:]) if a["tx"] == "0x01" and b["tx"] == "0x42"]
    check(pairs and all(b["rx"] in ("0x41", "0x73", "0x23", "0x53") for _, b in pairs),
          "pad reads in the byte trace: %r" % [(a["tx"], b["tx"], b["rx"]) for a, b in pairs[:4]])
    check(starts, "the pad device is selected")
    seqs = [e["seq"] for e in entries]
    check(seqs == list(range(seqs[0], seqs[0] + 64)), "oldest first, consecutive")
    centre = seqs[30]
    win = request(port, {"cmd": "sio_trace_window", "seq": centre, "before": 2, "after": 3})
    check([e["seq"] for e in win["entries"]] == list(range(centre - 2, centre + 4)), "the byte window")
    irqs = request(port, {"cmd": "sio_irq_dump", "count": 32, "src": 2})
    check(irqs["emitted"] > 0 and all(e["src"] == "pad" for e in irqs["entries"]), "pad /ACK interrupts")
    status = request(port, {"cmd": "mc_status"})
    slot0 = status["slot0"]
    check(slot0["present"] is True and os.path.exists(card_file), "card 1 is present: %r" % slot0)
    data = open(card_file, "rb").read() if os.path.exists(card_file) else b""
    if slot0["present"] and data:
        check(slot0["magic"] == data[:2].decode("latin-1") and slot0["magic_hex"] == data[:2].hex().upper(),
              "the card's magic: %r" % slot0)
        dump = request(port, {"cmd": "card_buffer_dump", "slot": 0, "offset": 131000})
        check(dump["len"] == 72 and bytes.fromhex(dump["hex"]) == data[131000:], "the card image's last 72 bytes")
    # Refused arguments; a negative offset (a blank before its sign too) is no huge one.
    for args, error in (({"slot": 2}, "bad slot"), ({"offset": -1}, "bad offset"), ({"offset": " -4"}, "bad offset")):
        reply = request(port, dict({"cmd": "card_buffer_dump"}, **args))
        check(reply.get("error") == error, "card_buffer_dump %r: %r" % (args, reply))
    # A card image imported from the debug output folder replaces card 2; paths elsewhere are refused.
    folder = os.path.dirname(card_file)
    imports = os.path.join(folder, "debug_output", "import")
    os.makedirs(imports, exist_ok=True)
    shutil.copy(card_file, os.path.join(imports, "card.mcd"))
    reply = request(port, {"cmd": "mc_import", "card": 2, "path": "import/card.mcd", "mode": "card"})
    check(reply == {"id": 0, "ok": True, "kind": "card", "name": "CARD IMAGE", "error": ""}, "mc_import: %r" % reply)
    dump = request(port, {"cmd": "card_buffer_dump", "slot": 1, "len": 131072})
    check(bytes.fromhex(dump.get("hex", "")) == data, "card 2 now holds the imported image")
    os.symlink(os.path.join(folder, "card1.mcd"), os.path.join(imports, "link.mcd"))
    for path in ("../card1.mcd", os.path.join(folder, "card1.mcd"), "import/link.mcd"):
        reply = request(port, {"cmd": "mc_import", "card": 2, "path": path})
        check(reply.get("ok") is False and reply.get("kind") == "" and reply.get("error"),
              "an import from %s is refused: %r" % (path, reply))
    wrong = request(port, {"cmd": "mc_import", "card": 2, "path": "import/card.mcd", "mode": "save"})
    check(wrong.get("ok") is False and wrong.get("kind") == "" and "memory card image" in wrong.get("error", ""),
          "a card image is no single save: %r" % wrong)
    check(request(port, {"cmd": "card_buffer_dump", "offset": 131072}).get("error") == "slot empty or read failed",
          "nothing at the end of the image")


def check_calls(port, syms, kernel_syms, objdump, sample_elf, nm_name):
    # The dispatcher sees the kernel's interpreted functions: trace them all a moment, then one.
    request(port, {"cmd": "fntrace_clear"})
    request(port, {"cmd": "fntrace_arm", "target": "FFFFFFFF"})
    check(wait_frames(port, 3), "frames run")
    request(port, {"cmd": "fntrace_arm_clear"})
    seen = {}
    for e in request(port, {"cmd": "fntrace_dump", "count": 5000})["entries"]:
        seen[e["target"]] = seen.get(e["target"], 0) + 1
    # Dispatches resume inside functions too: every target lies in the kernel's code in RAM or in the
    # sample's, whose handlers the kernel calls.
    spans = [(min(kernel_syms), max(kernel_syms) + 0x1000), (min(syms.values()), max(syms.values()) + 0x1000)]
    outside = [t for t in seen if not any(lo <= h(t) < hi for lo, hi in spans)]
    check(seen and not outside, "every traced target is guest code: %r" % outside[:5])
    target = max(seen, key=seen.get) if seen else "0x00000000"
    request(port, {"cmd": "fntrace_clear"})
    armed = request(port, {"cmd": "fntrace_arm", "target": target})
    check(armed.get("armed") == 1 and armed.get("target") == target, "fntrace_arm: %r" % armed)
    check(wait_frames(port, 6), "frames run")
    dump = request(port, {"cmd": "fntrace_dump", "count": 20})
    check(dump["entries"] and {e["target"] for e in dump["entries"]} == {target}, "only the armed target")
    seqs = [e["seq"] for e in dump["entries"]]
    check(seqs == sorted(seqs, reverse=True), "newest first")
    ranged = request(port, {"cmd": "fntrace_dump", "seq_lo": seqs[-1] if seqs else 0, "count": 5})
    check([e["seq"] for e in ranged["entries"]] == sorted(e["seq"] for e in ranged["entries"]), "a range: oldest first")
    check(request(port, {"cmd": "fntrace_arm", "target": "0"}) == {"id": 0, "ok": True}, "target 0 disarms")
    check(request(port, {"cmd": "fntrace_armed"})["count"] == 0, "none armed")
    tty = bytes.fromhex(request(port, {"cmd": "guest_tty_dump", "tail": 65536})["hex"]).decode("latin-1")
    check("Velmorath sample: hello from the guest" in tty, "the guest's TTY text: %r" % tty[:80])
    info = request(port, {"cmd": "bios_info"})
    check(info["match"] == 1 and info["image_wordsum"] == info["loaded_wordsum"], "the BIOS image: %r" % info)
    # Disassembly beside objdump's, word by word.
    addr = syms[nm_name]
    lines = request(port, {"cmd": "disasm", "addr": "%08X" % (addr + 2), "count": 12})
    check(lines["addr"] == "0x%08X" % addr, "rounded down to a word")
    out = subprocess.run([objdump, "-d", "--start-address=0x%x" % (addr | 0xFFFFFFFF00000000),
                          "--stop-address=0x%x" % ((addr + 48) | 0xFFFFFFFF00000000), sample_elf],
                         check=True, capture_output=True, text=True).stdout
    ref = []
    for line in out.splitlines():
        m = re.match(r"\s*[0-9a-f]+:\s+([0-9a-f]{8})\s+(\S+)", line)
        if m:
            ref.append((int(m.group(1), 16), m.group(2)))
    mine = [(h(l["word"]), l["text"].split()[0]) for l in lines["lines"]]
    # objdump folds some forms into pseudo-instructions (move, nop, b, li...): compare words always and
    # mnemonics where objdump keeps the machine form.
    pseudo = {"move", "nop", "b", "li", "negu", "not", "beqz", "bnez", "bal", "lui"}
    check([w for w, _ in mine] == [w for w, _ in ref], "the words are the ELF's")
    diff = [(m, r) for m, r in zip(mine, ref) if r[1] not in pseudo and m[1].lower() != r[1]]
    check(not diff, "the mnemonics are objdump's: %r" % diff)
    check(request(port, {"cmd": "disasm", "addr": "0x1F801810"})["lines"][0]["text"] == "<unreadable>",
          "an I/O register is unreadable")
    check(request(port, {"cmd": "disasm", "addr": "0x180000000"}).get("error") == "bad addr", "bad addr")
    # The function trace's filter: every call entry the interpreter makes, then one function's.
    f = request(port, {"cmd": "fn_filter", "lo": "0", "hi": "FFFFFFFF"})
    check(f.get("active") == 1, "fn_filter: %r" % f)
    check(wait_frames(port, 2), "frames run")
    calls = {}
    for e in request(port, {"cmd": "fn_entry_dump", "count": 2000})["entries"]:
        calls.setdefault(e["func"], set()).add(e["frame"])
    entries_known = kernel_syms | set(syms.values())
    check(calls and all(h(a) in entries_known for a in calls), "every call entry is a function entry: %r" %
          [a for a in calls if h(a) not in entries_known][:5])
    # The function called in most frames, so that a few frames see it.
    fn = h(max(calls, key=lambda a: len(calls[a]))) if calls else 0
    request(port, {"cmd": "fn_filter", "lo": "%08X" % fn, "hi": "%08X" % (fn + 4)})
    request(port, {"cmd": "fn_clear"})
    check(wait_frames(port, 6), "frames run")
    entries = request(port, {"cmd": "fn_entry_dump", "count": 50})["entries"]
    check(entries and all(e["func"] == "0x%08X" % fn for e in entries),
          "entries of the filtered function 0x%08X: %r" % (fn, sorted({e["func"] for e in entries})))
    tail = request(port, {"cmd": "fn_entry_tail", "count": 5})
    check(tail["emitted"] == min(5, tail["total"]) and all(e["func"] == "0x%08X" % fn for e in tail["entries"]),
          "fn_entry_tail")
    request(port, {"cmd": "fn_disable"})
    request(port, {"cmd": "fn_clear"})
    stats = request(port, {"cmd": "fn_stats"})
    check(stats["entry_total"] == 0 and stats["stack_top"] == 0 and stats["active"] == 0, "fn_clear: %r" % stats)
    check(request(port, {"cmd": "dispatch_tail", "count": 0})["addrs"] == [], "dispatch_tail count 0")
    return target


def read_word(port, addr):
    return struct.unpack("<I", bytes.fromhex(request(port, {"cmd": "read_ram", "addr": "%08X" % addr,
                                                             "len": 4})["hex"]))[0]


def check_traces(port, target):
    # The parity trace records dispatches once armed; the device trace notes each VBlank.
    request(port, {"cmd": "parity_ctl", "reset": 1, "arm": 1})
    f0 = request(port, "frame")["frame"]
    request(port, {"cmd": "devtrace_ctl", "reset": 1, "arm": 1})
    f1 = request(port, "frame")["frame"]
    check(wait_frames(port, 5), "frames run")
    f2 = request(port, "frame")["frame"]
    request(port, {"cmd": "devtrace_ctl", "arm": 0})
    f3 = request(port, "frame")["frame"]
    request(port, {"cmd": "parity_ctl", "arm": 0})
    parity = request(port, {"cmd": "parity_dump", "count": 1000})
    check(parity["count"] > 0 and all(e["kind"] in ("dispatch", "yield", "trigger") for e in parity["entries"]),
          "parity entries: %r" % parity["count"])
    folded = request(port, {"cmd": "parity_dump", "count": 1000, "transitions": 1})
    check(sum(e["reps"] for e in folded["entries"]) == parity["emitted"], "folded runs count every entry")
    dev = request(port, {"cmd": "devtrace_dump", "src": 0})
    vblanks = [e for e in dev["events"] if e["src"] == "vblank"]
    # Two notes a VBlank: the interrupt raised, and the scheduled VBlank event.
    check(2 * (f2 - f1) <= len(vblanks) <= 2 * (f3 - f0 + 1) and dev["emitted"] == len(dev["events"]),
          "two VBlank events a frame: %d in %d..%d frames" % (len(vblanks), f2 - f1, f3 - f0 + 1))
    cyc = vblanks[1]["cycle"] if len(vblanks) > 1 else 0
    cut = request(port, {"cmd": "devtrace_dump", "src": 0, "cyc_hi": str(cyc)})
    check(all(e["cycle"] < cyc for e in cut["events"]), "cyc_hi excludes its own cycle")
    # The instruction-log gate is the interpreter's: the kernel's RAM code it interprets is logged
    # once the gate covers it, each record the instruction word RAM holds at its pc.
    g = request(port, {"cmd": "dirty_insn_gate", "lo": "2000", "hi": "4000"})
    check((g["gate_lo"], g["gate_hi"]) == ("0x00002000", "0x00004000"), "the gate: %r" % g)
    check(wait_frames(port, 2), "frames run")
    log = request(port, {"cmd": "dirty_insn_log", "count": 40, "pc_lo": "80002000", "pc_hi": "80004000"})
    entries = log["entries"]
    check(log["total"] > 0 and len(entries) == 40, "the gate fills the instruction log: %r" % log["total"])
    wrong = [e["pc"] for e in entries[:12] if h(e["insn"]) != read_word(port, h(e["pc"]))]
    check(not wrong, "each logged instruction is RAM's word at its pc: %r" % wrong)
    check([e["seq"] for e in entries] == sorted((e["seq"] for e in entries), reverse=True), "newest first")
    # Reaching a target freezes the log and keeps one snapshot.
    request(port, {"cmd": "insn_freeze_target", "target": target})
    check(wait_frames(port, 3), "frames run")
    snap = request(port, {"cmd": "insn_freeze_snapshot"})
    status = request(port, {"cmd": "insn_freeze_status"})
    check(snap["valid"] == 1 and snap["target"] == target and status["frozen"] == 1, "frozen at the target: %r" % snap)
    check(len(snap["regs"]) == 32 and snap["regs"]["zero"] == "0x00000000", "the snapshot's registers")
    check(wait_frames(port, 2), "frames run")
    check(request(port, {"cmd": "insn_freeze_status"})["insn_log_seq"] == status["insn_log_seq"], "the log stays")
    request(port, {"cmd": "insn_freeze_target", "target": "0"})
    request(port, {"cmd": "dirty_insn_gate", "lo": "0", "hi": "0"})
    fz = request(port, {"cmd": "insn_freeze", "addr": "80012345", "nth": 0})
    check((fz["freeze_addr"], fz["nth"]) == ("0x00012345", 0), "insn_freeze masks the address: %r" % fz)
    check(request(port, {"cmd": "insn_freeze_status"})["frozen"] == 0, "insn_freeze unfreezes the log")
    cr = request(port, {"cmd": "callret_watch", "lo": "80010000"})
    check(cr.get("ok") is False and cr.get("error") == "lo without hi", "callret lo without hi: %r" % cr)
    cr = request(port, {"cmd": "callret_watch", "lo": "80020000", "hi": "80010000"})
    check(cr.get("armed") is False and "NOT recording" in cr.get("note", ""), "an empty window")
    check(request(port, {"cmd": "callret_watch", "disarm": True}).get("armed") is False, "disarm")
    s3 = request(port, {"cmd": "s3_smear_watch", "lo": "2000", "hi": "1000"})
    check(s3["armed"] is False, "s3 window with lo above hi")
    br = request(port, {"cmd": "dirty_break_range", "lo": "1000", "hi": "1000"})
    check(br.get("error") == "invalid range", "dirty break with equal bounds")
    for cmd, text in (("pause", "pause is removed"), ("step", "step is removed")):
        check(request(port, {"cmd": cmd}).get("error", "").startswith(text), "%s answers that it is removed" % cmd)
    # A dump file inside the output folder, and refused outside it.
    dump = request(port, {"cmd": "dirty_insn_dump_file", "path": "logs/insn.json"})
    check(dump.get("ok") is True, "dirty_insn_dump_file: %r" % dump)
    refused = request(port, {"cmd": "dirty_block_dump_file", "path": "../block.json"})
    check(refused.get("ok") is False and refused.get("error", "").startswith("open failed"), "'..' refused")
    watch = request(port, {"cmd": "xprobe_watch", "targets": "0x80010000,0x80020000"})
    check(watch["count"] == 2 and len(watch["watching"]) == 2 and "note" not in watch, "two watched targets: %r" % watch)
    check(request(port, {"cmd": "idle_skip", "enable": 2})["enabled"] == 0, "idle_skip keeps its switch for 2")
    # The lockstep compare windows and the probe's thresholds are the core's; the commands set them.
    ls = request(port, {"cmd": "lockstep", "lo": 900000, "hi": 900005})["lockstep"]
    check(ls["window"] == [900000, 900005], "the block compare window: %r" % ls["window"])
    lf = request(port, {"cmd": "lockstep_func", "lo": 900000, "hi": 900003})["lockstep_func"]
    check(lf["window"] == [900000, 900003], "the function compare window: %r" % lf["window"])
    request(port, {"cmd": "lockstep", "lo": 0, "hi": 0})
    request(port, {"cmd": "lockstep_func", "lo": 0, "hi": 0})
    armed = request(port, {"cmd": "xprobe_arm", "warmup": 5})
    probe = request(port, {"cmd": "xprobe"})["xprobe"]
    check((armed["warmup"], probe["warmup"], probe["frame_trip"], probe["stk_kb_trip"], probe["tripped"]) ==
          (5, 5, 0, 0, 0), "the probe's thresholds: %r" % {k: probe[k] for k in ("warmup", "frame_trip", "tripped")})


def main_session(args, glyphs, syms, kernel_syms):
    folder = os.path.join(args.work, "main")
    program = dss.install(args.exe, args.bios, folder)
    port = dss.free_port()
    env = {"PSX_IDLE_SKIP": "0",
           "PSX_DIAG_RINGS": "spu_events,audio_trace,sio,cdrom,dma,dispatch,fn_trace,mmio,evcb,context,event"}
    proc = dss.start(program, ["--headless", "--disc", args.sample, "--debug-port", str(port)], folder, env)
    try:
        check(dss.wait_listening(port, proc), "the server answers ping")
        check(wait_frames(port, 40), "the sample runs")
        check_cdrom(port, args.sample_bin)
        check_input(port, glyphs)
        check_audio(port, folder)
        check_sio(port, os.path.join(folder, "card1.mcd"))
        check_savestate(port)
        check_dma_irq(port)
        target = check_calls(port, syms, kernel_syms, args.objdump, args.sample_elf, "pads_draw")
        check_traces(port, target)
        # Last: the registry runs every command, the clearing ones among them.
        check_registry(port)
        bye = request(port, {"cmd": "quit", "id": 8})
        check(bye == {"id": 8, "ok": True}, "quit")
        check(dss.exit_status(proc) == 0, "exit status 0 after quit")
        stray = [n for n in os.listdir(folder) if n.endswith((".wav", ".json")) and n.startswith(("outside", "block"))]
        check(not stray, "nothing written outside the debug output folder: %r" % stray)
    finally:
        if proc.poll() is None:
            dss.end(proc)
            check(False, "the program was still running")


def roster_session(args):
    """Two discs in game.toml's roster: the listing, the busy guard, a forced swap, a disc too many."""
    folder = os.path.join(args.work, "roster")
    program = dss.install(args.exe, args.bios, folder)
    discs = os.path.join(folder, "disc")
    os.makedirs(discs)
    shutil.copy(args.sample, os.path.join(discs, "a_sample.cue"))
    shutil.copy(args.sample_bin, os.path.join(discs, os.path.basename(args.sample_bin)))
    shutil.copy(os.path.splitext(args.sample)[0] + ".iso", os.path.join(discs, "b_sample.iso"))
    with open(os.path.join(folder, "game.toml"), "w") as f:
        f.write('[game]\nname = "Sample"\nid = "SLUS-00000"\nexe = "SAMPLE.EXE"\nload_address = "80010000"\n'
                'entry_pc = "80010000"\ntext_size = "4000"\nstack_base = "801FFFF0"\n'
                'discs = ["disc/a_sample.cue", "disc/b_sample.iso"]\n\n[recompiler]\nseeds = "seeds.txt"\n')
    port = dss.free_port()
    proc = dss.start(program, ["--headless", "--debug-port", str(port)], folder, {"PSX_IDLE_SKIP": "0"})
    try:
        check(dss.wait_listening(port, proc), "the server answers ping")
        check(wait_frames(port, 30), "the sample runs from the roster's first disc")
        listing = request(port, {"cmd": "disc_select"})
        check(listing.get("ok") is True and listing["count"] == 2 and listing["selected"] == 1 and
              [os.path.basename(p) for p in listing["discs"]] == ["a_sample.cue", "b_sample.iso"] and
              listing["has_disc"] is True and listing["sectors"] == 184 and listing["tracks"] == 1,
              "the roster: %r" % listing)
        # A drive command through the bus (GetStat at index 0) makes the drive busy for half a second.
        request(port, {"cmd": "write_ram", "addr": "1F801800", "val": "00"})
        request(port, {"cmd": "write_ram", "addr": "1F801801", "val": "01"})
        busy = request(port, {"cmd": "disc_select", "n": 2})
        check(busy.get("ok") is False and busy.get("selected") == 1 and
              busy.get("error") == "disc busy (active read/transition); add force:true to override",
              "a swap while the drive is busy is refused: %r" % busy)
        forced = request(port, {"cmd": "disc_select", "n": 2, "force": True})
        check(forced.get("ok") is True and forced["selected"] == 2 and forced["has_disc"] is False,
              "a forced swap opens the lid on disc 2: %r" % forced)
        beyond = request(port, {"cmd": "disc_select", "n": 3, "force": 1})
        check(beyond.get("ok") is False and beyond["selected"] == 2, "a disc beyond the roster: %r" % beyond)
        check(request(port, {"cmd": "cd_reinsert"}).get("ok") is True, "cd_reinsert")
        check(request(port, {"cmd": "quit"}).get("ok") is True, "quit")
        check(dss.exit_status(proc) == 0, "exit status 0")
    finally:
        dss.end(proc)


def elf_load_bytes(elf, vaddr, n):
    """n bytes at vaddr from the ELF's loadable segments (an independent read of the program)."""
    data = open(elf, "rb").read()
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    for i in range(phnum):
        kind, off, va, _, filesz = struct.unpack_from("<IIIII", data, phoff + i * phentsize)
        if kind == 1 and va <= vaddr and vaddr + n <= va + filesz:
            return data[off + vaddr - va:off + vaddr - va + n]
    return b""


def readme_script(readme):
    """The shell lines of the README's scripted check, continuation lines joined."""
    text = open(readme).read()
    block = text[text.index("## Driving it from a script"):]
    lines, out = [], []
    for line in block.splitlines()[1:]:
        if line.startswith("## "):
            break
        if line.startswith("    "):
            lines.append(line[4:])
    for line in lines:
        if out and out[-1].endswith("\\"):
            out[-1] = out[-1][:-1] + line.strip()
        else:
            out.append(line)
    return out


def title_in_vram(vram, glyphs, y):
    """The title's glyphs at (8, y) of the VRAM's left 320 columns."""
    rows = [bytes(3 * 320)] * 8 + dss.vram_picture(vram, 0, y, 320, 7)
    return line_shows(rows, glyphs, 8, "VELMORATH SAMPLE")


def conformance_session(args, glyphs):
    """The README's headless check, run as written (the program, disc, client and port filled in)."""
    folder = os.path.join(args.work, "conformance")
    program = dss.install(args.exe, args.bios, folder)
    port = str(dss.free_port())
    script = readme_script(args.readme)
    check(len(script) == 3 and script[0].startswith("velmorath ") and "debug_client.py" in script[1],
          "the README's script: %r" % script)
    shell = "\n".join(script).replace("velmorath ", shlex.quote(program) + " ", 1)
    shell = shell.replace("game.cue", shlex.quote(args.sample)).replace("4370", port)
    shell = shell.replace("tools/debug_client.py", shlex.quote(args.client))
    run = subprocess.run(["bash", "-c", "set -e\n" + shell], cwd=folder, capture_output=True, text=True, timeout=120,
                         env={"PATH": "/usr/bin:/bin", "HOME": folder})
    check(run.returncode == 0, "the script ends with status 0: %r" % run.stderr[-400:])
    replies = [json.loads(line) for line in open(os.path.join(folder, "replies.jsonl"))]
    check(len(replies) == 4 and all(r.get("ok") is True for r in replies), "four ok replies")
    if len(replies) != 4:
        return
    ram = bytes.fromhex(replies[0]["hex"])
    check(ram == elf_load_bytes(args.sample_elf, 0x80010000, 4096), "the RAM read is the sample's program")
    vram = open(replies[1]["path"], "rb").read()
    check(len(vram) == 1024 * 512 * 2, "the VRAM file holds 1024 x 512 words")
    w, hgt, rows = dss.decode_png(replies[2]["path"])
    check((w, hgt) == (320, 240) and line_shows(rows, glyphs, 8, "VELMORATH SAMPLE"),
          "the screenshot shows the sample's title")
    # The frame's VRAM holds the title too, in one of its buffers.
    check(any(title_in_vram(vram, glyphs, y) for y in range(0, 512 - 7)), "the VRAM holds the sample's title")
    out_dir = os.path.realpath(os.path.join(folder, "debug_output"))
    check(all(os.path.realpath(r["path"]).startswith(out_dir + os.sep) for r in replies[1:3]),
          "the files are in the debug output folder")


def elf_symbols(nm, elf):
    out = subprocess.run([nm, "--defined-only", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tT":
            table[parts[2]] = int(parts[0], 16) & 0xFFFFFFFF
    return table


def main():
    p = argparse.ArgumentParser()
    for key in ("exe", "bios", "sample", "sample-elf", "kernel-elf", "font", "nm", "objdump", "readme", "client",
                "work"):
        p.add_argument("--" + key, required=True)
    args = p.parse_args()
    for key in ("exe", "bios", "sample", "sample_elf", "kernel_elf", "font", "readme", "client", "work"):
        setattr(args, key, os.path.abspath(getattr(args, key)))
    args.sample_bin = os.path.join(os.path.dirname(args.sample),
                                   re.search(r'FILE "([^"]+)"', open(args.sample).read()).group(1))
    args.work = dss.own_work(args.work)
    glyphs = read_glyphs(args.font)
    check(len(glyphs) == ord("Z") - ord(" ") + 1, "the font source's glyphs: %d" % len(glyphs))
    main_session(args, glyphs, elf_symbols(args.nm, args.sample_elf),
                 set(elf_symbols(args.nm, args.kernel_elf).values()))
    roster_session(args)
    conformance_session(args, glyphs)
    return dss.report()


if __name__ == "__main__":
    sys.exit(main())
