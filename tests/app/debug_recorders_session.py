#!/usr/bin/env python3
"""The debug server's recorders on the real program, read through its server by a python3 client.

The sample runs headless with --debug-port; every reply must parse with json. Checked:
- the ring registry: nothing but what PSX_DIAG_RINGS names holds storage; arming and disarming by
  request; a disarmed ring answers "not initialized";
- the recent-function ring (in the run report after quit) and the per-frame call profile: every
  address is a function entry of the sample or the stand-in kernel (their ELF symbol tables, read by
  mipsel-linux-gnu-nm);
- the store traces: the all-writes trace's pcs are store instructions of the width recorded (decoded
  here from RAM), the card trace and the transition trace chain each address's old and new values,
  the boot trace (PSX_WTRACE_BOOT_RANGES) keeps the first writes from frame 0, the write trace's 22
  default ranges are the documented ones and catch the kernel's stores; fingerprints and the frame
  record count;
- the PC probes from the environment: a built-in list plus a text list fill the 16 slots, the
  sample's once-a-frame function is counted once a frame;
- the function-entry trace armed from the environment (PSX_FNTRACE_ARM, a word in it skipped): the
  entries of the two functions named (the sample's VBlank handler, the kernel's wait for a pad
  acknowledge) and no others, the handler once a frame, each return address just after the call
  (decoded here from RAM: a jal to that function, or the kernel's jalr of an event handler);
- the event ring (IRQ, DMA, scheduler events) as a tail and as a file in the output folder;
- the starvation ring's PC samples, the guest cycle profile's CSV (its rows, weights and per-function
  totals recomputed here), the latency ring's p50/p95 recomputed from its raw stamps;
- the present thumbnails against the display ring's VRAM of the same frame, scaled down here;
- the phase sampler's shares and the host IP sampler's offsets, named by nm on the program;
- files: only inside the debug output folder (".." and absolute paths refused), no temporary left;
- then: the starvation watchdog ends a starved run through the orderly exit road (status 2, the run
  report names it, the dump file parses), the host-stack guard halts at its limit with the trip
  record, and a fatal stop's freeze dump holds the newest records of the armed rings.
"""
import argparse
import csv
import io
import json
import os
import re
import struct
import subprocess
import sys
import time
import zlib

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import debug_server_session as dss  # noqa: E402

check = dss.check
request = dss.request

# The write trace's default ranges, as the diagnostics documentation lists them.
DEFAULT_RANGES = [(0x79EB0, 0x79EC0), (0x79DF0, 0x79E04), (0xE044, 0xE054), (0x66940, 0x66954),
                  (0x1B6810, 0x1B6830), (0x7514, 0x7518), (0x7528, 0x7530), (0x755A, 0x755C), (0x7520, 0x7524),
                  (0x74A4, 0x74A8), (0x75C0, 0x75C8), (0x74B8, 0x74C0), (0x72F0, 0x72F4), (0xB9D0, 0xB9F0),
                  (0x66BC0, 0x66BD0), (0x97420, 0x97430), (0xB4E2C, 0xB4E40), (0xB4E50, 0xB4E68),
                  (0xB4ECC, 0xB4ED4), (0xE3880, 0xE3888), (0x13AF50, 0x13AF60), (0x7260, 0x7270)]
CARD_RANGES = [(0xE028, 0xE0EC), (0xB9D0, 0xB9F0), (0x9F20, 0x9F40), (0x72F0, 0x72F4), (0x7520, 0x7524),
               (0x7528, 0x7530)]
# Built-in PC-probe list 4 of the game's opening sequence.
PROBE_LIST_4 = [0x6A608, 0x23094, 0x53E10, 0x440A0, 0x44580, 0x441A8, 0x52F98, 0x444EC, 0x44DA4]
BOOT_RANGE = (0x1FFE00, 0x1FFF00)  # the top of the stack the boot and the sample run on
EVENT_KINDS = {"IRQ_DELIVER", "IRQ_GATE", "ISTAT_RAISE", "ISTAT_CHANGE", "DMA_KICK", "DMA_DONE", "MODE", "DMA_SCHED",
               "ENQ", "DEQ"}


def h(text):
    return int(text, 16)


def symbols(nm, elf):
    """Address -> name of the functions in an ELF, by nm."""
    out = subprocess.run([nm, "--defined-only", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tT":
            table[int(parts[0], 16) & 0xFFFFFFFF] = parts[2]
    return table


def host_symbols(exe):
    """(start, end, name) of the program's own functions, by nm with sizes."""
    out = subprocess.run(["nm", "-C", "-S", "--defined-only", exe], check=True, capture_output=True,
                         text=True).stdout
    funcs = []
    for line in out.splitlines():
        m = re.match(r"([0-9a-f]+) ([0-9a-f]+) [tTwW] (.*)", line)
        if m:
            start, size = int(m.group(1), 16), int(m.group(2), 16)
            funcs.append((start, start + size, m.group(3)))
    return funcs


def wait_frames(port, n):
    return dss.wait_frames(port, n)


def rings(port):
    return {r["name"]: r for r in request(port, {"cmd": "diag_rings"})["rings"]}


def read_word(port, addr):
    reply = request(port, {"cmd": "read_ram", "addr": "%08X" % addr, "len": 4})
    return struct.unpack("<I", bytes.fromhex(reply["hex"]))[0]


def store_width(word):
    """The bytes a MIPS store instruction writes, or 0 when the word is no store."""
    return {0x28: 1, 0x29: 2, 0x2A: 4, 0x2B: 4, 0x2E: 4}.get(word >> 26, 0)


def chained(entries, key_addr, key_old, key_new):
    """Each address's records follow one another: a record's old value is the previous one's new."""
    last = {}
    for e in entries:
        a = e[key_addr]
        if a in last and e[key_old] != last[a]:
            return False
        last[a] = e[key_new]
    return True


def decode_png(path):
    return dss.decode_png(path)


# ---- The main session ----------------------------------------------------------------------------

def main_session(args, syms):
    folder = os.path.join(args.work, "main")
    program = dss.install(args.exe, args.bios, folder)
    port = dss.free_port()
    # Functions of the sample, by name: its once-a-frame frame start, its glyph routine (many times a
    # frame), then others; the eighth is one too many for the 16 slots.
    by_name = {name: addr for addr, name in syms.items()}
    sample_probes = [by_name[n] for n in ("gfx_begin_frame", "gfx_glyph", "gte_draw_cube", "mdec_draw", "spu_frame",
                                          "pads_draw", "card_frame", "card_draw")]
    # The dispatcher sees the kernel's functions and the handlers it calls, not the sample's own calls.
    fntrace_targets = [by_name["on_vblank"], by_name["wait_ack"]]
    env = {"PSX_IDLE_SKIP": "0", "PSX_VORN_INTRO_PROBE": "4",
           "PSX_FNTRACE_ARM": "frames,0x%08X; 0x%08X" % tuple(fntrace_targets),
           "PSX_PC_PROBE": ",".join("0x%08X" % a for a in sample_probes),
           "PSX_WTRACE_BOOT_RANGES": "%X-%X" % BOOT_RANGE,
           "PSX_DIAG_RINGS": "wtrace_boot,wtrace_trans,dispatch,card_trace",
           "PSX_RECORD_FRAME": "100"}
    proc = dss.start(program, ["--headless", "--disc", args.sample, "--debug-port", str(port)], folder, env)
    try:
        check(dss.wait_listening(port, proc), "the server answers ping")
        out = open(os.path.join(folder, "stdout.txt"), errors="replace").read()
        check("pc_probe armed (16 pcs)" in out, "the PC probes are armed from the environment: %r" % out[-400:])

        # Only what PSX_DIAG_RINGS named holds storage.
        table = rings(port)
        for name, r in table.items():
            want = name in ("wtrace_boot", "wtrace_trans", "dispatch", "card_trace")
            check(r["armed"] == want and (r["bytes"] > 0) == want, "ring %s armed only when named: %r" % (name, r))
        check(request(port, {"cmd": "wtrace_all_dump"}) == {"id": 0, "ok": False, "error": "wtrace_all not initialized"},
              "an unarmed ring answers not initialized")
        armed = ["calls", "wtrace_all", "event", "starvation", "gcp", "latency", "present_images",
                 "phase_sampler", "host_sampler", "mmio"]
        for name in armed:
            reply = request(port, {"cmd": "diag_rings", "op": "arm", "name": name, "id": 9})
            check(reply.get("ok") is True and reply.get("id") == 9, "arm %s: %r" % (name, reply))
        table = rings(port)
        check(all(table[n]["bytes"] > 0 for n in armed), "armed rings hold storage")
        bad = request(port, {"cmd": "diag_rings", "op": "arm", "name": "no_such_ring"})
        check(bad.get("ok") is False and "unknown diagnostic ring" in bad.get("error", ""), "unknown ring: %r" % bad)

        check(wait_frames(port, 150), "the sample runs on")
        check_calls(port, syms)
        check_store_traces(port)
        check_probes(port, sample_probes)
        check_fntrace(port, fntrace_targets)
        check_events(port, folder)
        check_profiles(port, folder)
        check_thumbnails(port)
        check_samplers(port, args)
        check_files(port, folder)

        # Disarming gives the storage back and the ring answers not initialized again.
        reply = request(port, {"cmd": "diag_rings", "op": "disarm", "name": "wtrace_all"})
        check(reply.get("ok") is True and rings(port)["wtrace_all"]["bytes"] == 0, "wtrace_all disarmed")
        check(request(port, {"cmd": "wtrace_all_dump"}).get("error") == "wtrace_all not initialized", "and unreadable")

        # Every command of the family answers JSON with no arguments at all.
        for cmd in ["wtrace_stats", "wtrace_ranges", "wtrace_boot_stats", "wtrace_trans_stats", "wtrace_all_stats",
                    "call_focus_stats", "call_focus_dump", "restore_trace", "restore_trace_window", "thread_trace",
                    "thread_ctx_ring", "sreg_trace_dump", "sreg_trace_find", "sreg_trace_stats", "probe_trace",
                    "cyc_watch_dump", "pc_probe_dump", "mmio_dump", "rtrace_dump", "rtrace_ranges", "rtrace_stats",
                    "capture_freeze", "card_trace_dump", "event_ring_tail", "starv_ring", "gcp_ring", "latency",
                    "ce_profile", "present_image_ring_stats", "present_image_ring_get", "phase_profile", "phase_hot",
                    "host_profile", "wtrace_boot_summary", "wtrace_trans_dump", "wtrace_boot_dump", "watch",
                    "cyc_watch", "rtrace_arm", "wtrace_del"]:
            reply = request(port, {"cmd": cmd, "id": 77})
            check(reply.get("id") == 77 and "ok" in reply, "%s answers: %r" % (cmd, reply))

        bye = request(port, {"cmd": "quit", "id": 8})
        check(bye == {"id": 8, "ok": True}, "quit")
        check(dss.exit_status(proc) == 0, "exit status 0 after quit")
        report = json.load(open(os.path.join(folder, "psx_last_run_report.json")))
        recent = report["recent_fn"]
        check(recent["count"] == 64 and recent["total"] > 64 and len(recent["addrs"]) == 64,
              "the run report's recent-function ring: %r" % {k: recent[k] for k in ("total", "count")})
        unknown = [a for a in recent["addrs"] if h(a) not in syms and h(a) not in (0xA0, 0xB0, 0xC0)]
        check(not unknown, "every recent function is a function entry: %r" % unknown[:8])
    finally:
        dss.end(proc)


def check_calls(port, syms):
    ce = request(port, "ce_profile")["ce"]
    frames = ce["frames"]
    check(ce["cur_entries"] > 0 and len(frames) > 50, "the call profile counts: %d frames" % len(frames))
    check([f["f"] for f in frames] == sorted(f["f"] for f in frames), "profile records in frame order")
    check(all(f["e"] > 0 and f["mkb"] > 0 for f in frames), "every profiled frame has entries and a stack depth")
    deepest = {f["mf"] for f in frames}
    check(all(h(a) in syms for a in deepest), "the deepest calls are function entries: %r" % sorted(deepest)[:5])


def check_store_traces(port):
    # All-writes: each record's pc is a store instruction of the recorded width (decoded from RAM).
    allw = request(port, {"cmd": "wtrace_all_dump", "count": 200, "newest": 1})
    entries = allw["entries"]
    check(allw["total"] > 1000 and len(entries) == 200, "the all-writes trace fills: %d" % allw["total"])
    seqs = [e["seq"] for e in entries]
    check(seqs == list(range(seqs[0], seqs[0] - 200, -1)), "newest first, no gap")
    words = {}
    wrong = []
    for e in entries:
        pc = h(e["pc"])
        if pc not in words:
            words[pc] = read_word(port, pc)
        if store_width(words[pc]) != e["w"]:
            wrong.append((e["pc"], "%08X" % words[pc], e["w"]))
    check(not wrong, "all-writes pcs are stores of the recorded width: %r" % wrong[:4])

    # Card trace: inside its ranges, each address's values chained.
    card = request(port, {"cmd": "card_trace_dump", "count": 500})
    check(card["total"] > 0, "the card trace, armed from the start, holds the kernel's card state")
    check(all(any(lo <= h(e["phys"]) < hi for lo, hi in CARD_RANGES) for e in card["entries"]), "card ranges")
    check(chained(card["entries"], "phys", "old", "new"), "card trace values chain")

    # Write trace with its default ranges.
    ranges = request(port, "wtrace_ranges")
    got = [(h(r["lo"]), h(r["hi"])) for r in ranges["ranges"]]
    check(got == DEFAULT_RANGES, "the 22 default ranges: %r" % got)
    stats = request(port, "wtrace_stats")
    check(stats["ranges"] == 22 and stats["capacity"] == 262144, "write trace stats: %r" % stats)
    rings_now = rings(port)
    check(not rings_now["wtrace"]["armed"], "the range write trace is not armed yet")
    # The defaults catch the kernel's stores at boot, before the ring was armed; a range on the stack
    # the sample runs on catches stores every frame.
    armed = request(port, {"cmd": "wtrace_add", "lo": "0x%08X" % (0x80000000 | BOOT_RANGE[0]),
                           "hi": "0x%08X" % (0x80000000 | BOOT_RANGE[1])})
    check(armed.get("slot") == 22 and armed.get("lo") == "0x%08X" % BOOT_RANGE[0], "wtrace_add arms slot 22: %r" % armed)
    check(wait_frames(port, 30), "frames go on")
    dump = request(port, {"cmd": "wtrace_dump", "count": 300})
    check(dump["total"] > 0 and dump["emitted"] > 0, "the write trace fills: %r" % {k: dump[k] for k in ("total",)})
    ranges23 = DEFAULT_RANGES + [BOOT_RANGE]
    check(all(any(lo <= h(e["addr"]) < hi for lo, hi in ranges23) for e in dump["entries"]), "inside the ranges")
    check(all(e["dma_ch"] == 255 or 0 <= e["dma_ch"] < 7 for e in dump["entries"]), "DMA channel or CPU")
    check(request(port, {"cmd": "wtrace_del", "slot": 22}).get("ok") is True, "wtrace_del")

    # Transition trace: only changes, inside the default and environment ranges; values chain.
    trans = request(port, {"cmd": "wtrace_trans_dump", "count": 2000})
    check(trans["total"] > 0, "the transition trace fills")
    check(all(e["old"] != e["new"] for e in trans["entries"]), "transitions change the value")
    check(all(BOOT_RANGE[0] <= h(e["addr"]) < BOOT_RANGE[1] or 0x97420 <= h(e["addr"]) < 0x97430
              for e in trans["entries"]), "transition ranges")
    tstats = request(port, "wtrace_trans_stats")
    check(tstats["env_ranges"] == 1 and tstats["env_error"] == "" and tstats["ranges"] == 2, "env ranges: %r" % tstats)

    # Boot trace: from the start of the run, never wrapped.
    boot = request(port, {"cmd": "wtrace_boot_dump", "count": 50})
    check(boot["stored"] > 0 and boot["entries"][0]["seq"] == 0 and boot["entries"][0]["frame"] <= 1,
          "the boot trace holds the first writes: %r" % boot["entries"][:1])
    summary = request(port, {"cmd": "wtrace_boot_summary", "max_addrs": 4})
    check(summary["distinct"] <= 4 and all(s["writes"] >= 1 for s in summary["entries"]), "boot summary")

    # Fingerprints count the stores; the frame record holds frame 100's accesses.
    fp = request(port, {"cmd": "frame_fingerprint", "count": 2})["entries"]
    check(len(fp) == 2 and fp[1]["wc"] > fp[0]["wc"], "fingerprints count stores")
    rec = request(port, {"cmd": "record_frame_dump", "count": 50})
    check(rec["frame"] == 100 and rec["total"] > 0, "the frame record of frame 100: %r" % rec.get("total"))


def check_probes(port, sample_probes):
    dump = request(port, "pc_probe_dump")
    pcs = [h(s["pc"]) for s in dump["slots"]]
    expect = PROBE_LIST_4 + [a & 0x1FFFFFFF for a in sample_probes[:7]]
    check(dump["armed"] == 1 and dump["n_pcs"] == 16 and pcs == expect, "16 slots from the two lists: %r" % pcs)
    check(dump["sample_max"] == 48 and dump["samples_n"] <= 48, "sample limit 48")
    f0 = request(port, "frame")["frame"]
    c0 = dump["slots"][9]["count"]  # gfx_begin_frame: once a frame
    check(wait_frames(port, 60), "frames")
    f1 = request(port, "frame")["frame"]
    c1 = request(port, "pc_probe_dump")["slots"][9]["count"]
    check(0.5 * (f1 - f0) <= c1 - c0 <= 1.5 * (f1 - f0) + 2,
          "the once-a-frame function is counted once a frame (%d over %d frames)" % (c1 - c0, f1 - f0))
    check(dump["slots"][10]["count"] > dump["slots"][9]["count"], "the glyph routine runs more often")
    check(all(s["count"] == 0 for s in dump["slots"][:9]), "the game's own addresses are never reached here")


def check_fntrace(port, targets):
    armed = request(port, "fntrace_armed")
    check(armed["count"] == 2 and [h(a) for a in armed["targets"]] == targets,
          "PSX_FNTRACE_ARM armed the two functions: %r" % armed)
    dump = request(port, {"cmd": "fntrace_dump", "count": 4096})
    entries = dump["entries"]
    check(dump["armed"] == 2 and dump["total"] > 100 and len(entries) == min(dump["total"], 4096),
          "the function-entry trace records: %r" % {k: dump[k] for k in ("total", "available", "emitted")})
    check(all(h(e["target"]) in targets for e in entries), "only the armed functions are recorded")
    frames = [e["frame"] for e in reversed(entries) if h(e["target"]) == targets[0]]
    check(len(frames) > 50 and frames == list(range(frames[0], frames[0] + len(frames))),
          "the VBlank handler once a frame: %r" % frames[:8])
    check(sum(h(e["target"]) == targets[1] for e in entries) > len(frames), "the acknowledge wait, many a frame")
    calls = {(h(e["ra"]), h(e["target"])) for e in entries}
    wrong = []
    for ra, target in sorted(calls):
        word = read_word(port, ra - 8)
        jal = word >> 26 == 3 and ((ra - 8) & 0xF0000000) | ((word & 0x03FFFFFF) << 2) == target
        jalr = target == targets[0] and word >> 26 == 0 and word & 0x3F == 9
        if not (jal or jalr):
            wrong.append(("0x%08X" % ra, "%08X" % word, "0x%08X" % target))
    check(not wrong, "each entry returns to just after its call: %r" % wrong[:4])


def check_events(port, folder):
    tail = request(port, {"cmd": "event_ring_tail", "n": 300})["ring"]
    events = tail["events"]
    check(tail["total"] >= 300 and len(events) == 300, "the event ring fills")
    check([e["seq"] for e in events] == list(range(events[0]["seq"], events[0]["seq"] + 300)), "consecutive")
    check(all(e["kind"] in EVENT_KINDS for e in events), "known kinds")
    check(all(a["cycle"] <= b["cycle"] for a, b in zip(events, events[1:])), "cycles never go back")
    kinds = {e["kind"] for e in events}
    check({"DMA_KICK", "DMA_DONE", "ENQ", "DEQ"} <= kinds, "DMA and scheduler events: %r" % kinds)
    check(request(port, {"cmd": "event_ring_tail", "n": 0})["ring"]["events"].__len__() == 1, "n clamps to 1")
    dump = request(port, {"cmd": "event_ring_dump", "path": "events/ring.json"})
    path = os.path.join(folder, "debug_output", "events", "ring.json")
    check(dump.get("ok") is True and os.path.realpath(dump["file"]) == os.path.realpath(path), "dump: %r" % dump)
    listed = json.load(open(path))
    check(len(listed) == dump["entries"] and listed[-1]["seq"] == len(listed) - 1 + listed[0]["seq"], "file events")
    check(request(port, "event_ring_clear").get("cleared") is True, "clear")


def check_profiles(port, folder):
    # Starvation ring: the cycle core's PC samples.
    starv = request(port, {"cmd": "starv_ring", "count": 20, "kind": 15})
    check(starv["returned"] == 20 and all(e["kind"] == 15 for e in starv["entries"]), "starvation PC samples")
    check([e["seq"] for e in starv["entries"]] == sorted(e["seq"] for e in starv["entries"]), "oldest first")
    tx = request(port, {"cmd": "starv_ring", "count": 50, "kind": 1})
    check(tx["returned"] > 0 and all(e["kind"] == 1 for e in tx["entries"]), "SIO0's bytes sent to the pads")

    # Guest cycle profile: the CSV and the per-function totals, recomputed here over past frames.
    now = request(port, "frame")["frame"]
    lo, hi = 20, now - 5
    gcp = request(port, {"cmd": "gcp_ring", "path": "prof/gcp.csv", "frame_lo": lo, "frame_hi": hi})
    check(gcp.get("ok") is True and gcp["period"] == 4096 and gcp["capacity"] == 524288, "gcp: %r" % gcp)
    path = os.path.join(folder, "debug_output", "prof", "gcp.csv")
    rows = list(csv.DictReader(open(path)))
    check(open(path).readline() == "seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp\n", "CSV header")
    check(len(rows) == gcp["rows"] and sum(int(r["weight"]) for r in rows) == gcp["weight"], "rows and weight")
    check(all(lo <= int(r["frame"]) <= hi for r in rows), "frames inside the window")
    cycles = [int(r["cycle"]) for r in rows]
    check(cycles == sorted(cycles) and len(rows) > 100, "samples in cycle order")
    totals = {}
    for r in rows:
        totals[int(r["fn"], 16)] = totals.get(int(r["fn"], 16), 0) + int(r["weight"])
    top = request(port, {"cmd": "gcp_ring", "key": "fn", "top": 5, "frame_lo": lo, "frame_hi": hi})
    mine = sorted(totals.items(), key=lambda kv: -kv[1])[:5]
    check([(h(t["addr"]), t["weight"]) for t in top["top"]] == mine, "per-function totals: %r vs %r" % (top["top"], mine))

    # Latency: p50 and p95 of the frame period, from the raw stamps of the same ring.
    # The statistics over a window of 100 frames pair each with the frame before it, so the raw list
    # holds one frame more.
    lat = request(port, {"cmd": "latency", "window": 100, "raw": 1, "count": 101})
    frames = lat["frames"]
    check(len(frames) == 101 and frames[0]["input"] == 0.0, "101 raw frames")
    periods = sorted(b["input"] - a["input"] for a, b in zip(frames, frames[1:]) if b["f"] == a["f"] + 1)
    fp = lat["summary"]["frame_period"]
    k = len(periods)
    check(fp["n"] == k, "frame periods counted: %d vs %d" % (fp["n"], k))
    check(abs(fp["p50_us"] - periods[k // 2]) <= 0.2 and abs(fp["p95_us"] - periods[int(k * 0.95)]) <= 0.2,
          "p50/p95: %r vs %r %r" % (fp, periods[k // 2], periods[int(k * 0.95)]))


def check_thumbnails(port):
    stats = request(port, "present_image_ring_stats")
    check(stats["count"] > 10 and stats["capacity"] == 600 and stats["height"] == 120, "thumbnails: %r" % stats)
    # The thumbnail of a frame is the displayed VRAM of that frame scaled down by box averaging.
    for attempt in range(5):
        frame = request(port, "present_image_ring_stats")["newest"] - 2 - attempt
        got = request(port, {"cmd": "present_image_ring_get", "frame": frame, "path": "thumbs/t%d.png" % frame})
        if not got.get("ok"):
            continue
        w, hgt, rows = decode_png(got["path"])
        check((w, hgt) == (got["width"], 120), "thumbnail size")
        for f in (frame - 1, frame):
            info = request(port, {"cmd": "get_frame", "frame": f})
            aux = request(port, {"cmd": "display_ring_aux", "frame": f, "path": "ring/vram_%d.bin" % f})
            if not info.get("ok") or not aux.get("ok"):
                continue
            d = info["display"]
            if w != (d["w"] * 120 + d["h"] // 2) // d["h"]:
                continue
            pic = dss.vram_picture(open(aux["path"], "rb").read(), d["x"], d["y"], d["w"], d["h"])
            if box_thumbnail(pic, d["w"], d["h"], w) == rows:
                return
    check(False, "a thumbnail equals the scaled display of its frame")


def box_thumbnail(pic, sw, sh, tw):
    out = []
    for r in range(120):
        y0 = sh * r // 120
        y1 = min(max(y0 + 1, sh * (r + 1) // 120), sh)
        row = bytearray()
        for c in range(tw):
            x0 = sw * c // tw
            x1 = min(max(x0 + 1, sw * (c + 1) // tw), sw)
            sums = [0, 0, 0]
            n = 0
            for y in range(y0, y1):
                line = pic[y]
                for x in range(x0, x1):
                    for k in range(3):
                        sums[k] += line[3 * x + k]
                    n += 1
            row += bytes(((sums[0] // n) & 0xF8, (sums[1] // n) & 0xFC, (sums[2] // n) & 0xF8))
        out.append(bytes(row))
    return out


def check_samplers(port, args):
    # Both samplers have taken 500 samples since they were armed, however slowly a busy machine lets
    # them run (their rate is a speed figure, not a state); the last whole seconds' buckets add up.
    dss.until(lambda: request(port, {"cmd": "phase_profile", "window": 2})["samples_total"] > 500 and
              request(port, {"cmd": "host_profile", "top": 1})["samples"] > 500, 120)
    ph = request(port, {"cmd": "phase_profile", "window": 2})
    parts = ph["interp_samples"] + ph["native_samples"] + ph["static_samples"] + ph["gpu_samples"] + ph["other_samples"]
    check(ph["samples_total"] > 500 and ph["samples"] > 0 and parts == ph["samples"], "the phase sampler: %r" % ph)
    check(ph["interp_share"] > 0.5, "the sample runs on the interpreter")
    hp = request(port, {"cmd": "host_profile", "top": 40})
    check(hp["supported"] == 1 and hp["samples"] > 500, "the host sampler: %r" % {k: hp[k] for k in ("supported", "samples")})
    funcs = host_symbols(args.exe)
    named, weight = {}, 0
    for off, count in hp["top"]:
        rva = h(off)
        weight += count
        for start, end, name in funcs:
            if start <= rva < end:
                named[name] = named.get(name, 0) + count
                break
    in_program = sum(named.values())
    check(in_program > 0.3 * weight, "samples name the program's functions: %d of %d" % (in_program, weight))
    check(any("fast_run" in n or "exec" in n or "interp" in n or "run_straight" in n for n in named),
          "the interpreter is among them: %r" % sorted(named, key=lambda n: -named[n])[:8])


def check_files(port, folder):
    # The absolute path is in this session's own folder, should a refusal fail.
    absolute = os.path.abspath(os.path.join(folder, "absolute.json"))
    for bad in ("../outside.json", absolute, "a/../../b.json"):
        reply = request(port, {"cmd": "event_ring_dump", "path": bad})
        check(reply.get("ok") is False, "event_ring_dump refuses %s" % bad)
        reply = request(port, {"cmd": "gcp_ring", "path": bad})
        check(reply.get("ok") is False, "gcp_ring refuses %s" % bad)
    check(not os.path.exists(os.path.join(folder, "outside.json")) and not os.path.exists(absolute),
          "nothing written outside")
    left = [n for _, _, files in os.walk(os.path.join(folder, "debug_output")) for n in files if n.endswith(".tmp")]
    check(not left, "no temporary file left: %r" % left)


# ---- Starvation: the orderly road --------------------------------------------------------------------

def starvation_session(args):
    folder = os.path.join(args.work, "starved")
    program = dss.install(args.exe, args.bios, folder)
    env = {"PSX_IDLE_SKIP": "0", "PSX_DIAG_RINGS": "starvation", "PSX_STARVATION_TIMEOUT_US": "1"}
    proc = dss.start(program, ["--headless", "--disc", args.sample], folder, env)
    try:
        code = proc.wait(timeout=120)
    finally:
        dss.end(proc)
    err = open(os.path.join(folder, "stderr.txt"), errors="replace").read()
    check(code == 2, "a starved run ends with status 2 (%r): %s" % (code, err[-300:]))
    check("starvation_watchdog:" in err and "ring dumped to starvation_dump.jsonl" in err, "its message")
    # The main loop returned and the shutdown ran (an exit from inside the guest would skip both).
    out = open(os.path.join(folder, "stdout.txt"), errors="replace").read()
    check("velmorath runtime: execution completed" in out and
          os.path.exists(os.path.join(folder, "psx_cps_exit_trace.json")), "the main loop ended: %s" % out[-300:])
    report = json.load(open(os.path.join(folder, "psx_last_run_report.json")))
    check(report["exit_origin"] == "starvation_watchdog" and report["reason"] == "atexit",
          "through the normal exit road: %r" % {k: report[k] for k in ("reason", "exit_origin")})
    lines = open(os.path.join(folder, "starvation_dump.jsonl")).read().splitlines()
    meta = json.loads(lines[0])["meta"]
    entries = [json.loads(line) for line in lines[1:]]
    check(meta["shown"] == len(entries) and meta["total"] >= len(entries), "the dump's meta line")
    check(all(e["kind"] in ("PC_SAMPLE", "TX_WRITE", "RX_READ", "STAT_READ", "CTRL_WRITE", "MODE_WRITE",
                            "BAUD_WRITE") or e["kind"] for e in entries), "entries")


# ---- A fatal stop's freeze dump ----------------------------------------------------------------------

def fatal_dump_session(args):
    folder = os.path.join(args.work, "fatal")
    program = dss.install(args.exe, args.bios, folder)
    port = dss.free_port()
    env = {"PSX_EXIT_HALT": "1", "PSX_DIAG_RINGS": "wtrace_all,wtrace,context,sio_trace,fn_trace"}
    proc = dss.start(program, ["--headless", "--disc", args.returns, "--debug-port", str(port)], folder, env)
    try:
        deadline = time.time() + 60
        while time.time() < deadline and "emulation halted" not in open(os.path.join(folder, "stderr.txt"),
                                                                         errors="replace").read():
            time.sleep(0.05)
        dumps = [n for n in os.listdir(folder) if n.startswith("psx_freeze_dump_")]
        check(len(dumps) == 1, "one freeze dump: %r" % dumps)
        dump = json.load(open(os.path.join(folder, dumps[0])))
        stats = request(port, "wtrace_all_stats")
        allw = dump["wtrace_all"]
        check(len(allw) > 0 and allw[-1]["seq"] == stats["newest_seq"],
              "the dump ends with the newest all-writes record (%r, %r)" % (allw[-1:], stats))
        restores = request(port, {"cmd": "restore_trace", "count": 1})
        if restores["total"]:
            check(dump["restore_trace"][-1]["seq"] == restores["entries"][-1]["seq"], "and the newest restore")
        check(request(port, {"cmd": "quit"}).get("ok") is True, "quit")
        check(dss.exit_status(proc) == 0, "status 0")
    finally:
        dss.end(proc)


# ---- The host-stack guard ----------------------------------------------------------------------------

def stack_guard_session(args, syms):
    """PSX_STACK_GUARD_KB below the depth the sample's calls reach halts at the first call with the
    early-trip reason; the trip record and the tripping function stay readable."""
    folder = os.path.join(args.work, "guard")
    program = dss.install(args.exe, args.bios, folder)
    port = dss.free_port()
    proc = dss.start(program, ["--headless", "--disc", args.sample, "--debug-port", str(port)], folder,
                     {"PSX_STACK_GUARD_KB": "2"})
    try:
        deadline = time.time() + 60
        while time.time() < deadline and "emulation halted" not in open(os.path.join(folder, "stderr.txt"),
                                                                         errors="replace").read():
            time.sleep(0.05)
        trip = request(port, "ce_profile")["ce"]["trip"]
        check(trip["kb"] > 2 and h(trip["sp"]) < h(trip["base"]), "the trip record: %r" % trip)
        check(request(port, {"cmd": "quit"}).get("ok") is True, "quit")
        check(dss.exit_status(proc) == 0, "status 0")
        report = json.load(open(os.path.join(folder, "psx_last_run_report.json")))
        check(report["reason"].startswith("PSX_STACK_GUARD_KB early trip"), "the reason: %r" % report["reason"])
        check(h(report["recursion_func"]) in syms, "the tripping function is an entry: %r" % report["recursion_func"])
    finally:
        dss.end(proc)


def main():
    p = argparse.ArgumentParser()
    for key in ("exe", "bios", "sample", "returns", "work", "sample_elf", "kernel_elf", "nm"):
        p.add_argument("--" + key.replace("_", "-"), required=True)
    args = p.parse_args()
    for key in ("exe", "bios", "sample", "returns", "work", "sample_elf", "kernel_elf"):
        setattr(args, key, os.path.abspath(getattr(args, key)))
    args.work = dss.own_work(args.work)
    syms = symbols(args.nm, args.sample_elf)
    syms.update(symbols(args.nm, args.kernel_elf))
    main_session(args, syms)
    starvation_session(args)
    stack_guard_session(args, syms)
    fatal_dump_session(args)
    return dss.report()


if __name__ == "__main__":
    sys.exit(main())
