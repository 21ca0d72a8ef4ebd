#!/usr/bin/env python3
"""The debug server's overlay and background-compiler commands on the real program, read by python3.

The overlay test disc (its program calls the summing function it loads from OVL.BIN into RAM at
0x80100000, four times a frame for 420 frames) runs headless with the shard cache on and the toolchain
folder's compile script (the stand-in of tests/codeload/fixtures) building the shard from the capture
that autocapture writes. Every reply must parse with json. Checked, with the host pause holding the
guest between steps:
- before the shard: the call-site probe sees the interpreter run the function (no candidate);
- the loader's status, candidates, native ring and probe once the shard runs, against the function's
  CRC-32 worked out here from OVL.BIN (zlib) and the status keys in their documented order;
- the fingerprint file (each call's argument and result against n(n+1)/2), the RAM runs dumped into
  the debug output folder (CRC-32 and bytes against OVL.BIN), the capture file (its bytes decoded),
  the capture dumped to a path of the folder, and a capture that could not be written told as such;
- switches acting on the next frames: native execution off, an entry blocked, the shadow comparison
  on (calls compared, none differing), interrupt suppression, the event-step granularity;
- the background compiler's status after its run, a run asked for, a rescan; refusals (a dump
  folder outside the debug output folder, the static dispatcher's error, a missing mode);
- the guest's own results at its end: 1,680 calls, none wrong, their total.
"""
import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import zlib

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import debug_server_session as dss  # noqa: E402

check = dss.check
request = dss.request

OVL = 0x80100000
OVL_LEN = 0x20  # the summing function's bytes
STATUS_KEYS = [
    "id", "ok", "active", "registered", "regions_checked", "last_crc", "file_found", "cache_dir", "game_id",
    "last_msg", "checked", "regions", "loads", "invalidations", "revalidations", "unregistered_funcs",
    "dispatch_native", "dispatch_interp_fallback", "stale_blocked", "last_write_pc", "last_write_addr",
    "last_write_size", "r0_valid", "r0_writes_since_invalid", "r0_fn_lo", "r0_fn_hi", "r0_crc_live",
    "reval_attempts", "reval_crc_miss", "last_reval_crc", "gen_fastpath", "range_links", "range_index_overflow",
    "lazy_manifests", "lazy_manifest_overflow", "candidate_overflow", "pair_aliases", "segment_alias_interp",
    "segment_native", "irq_need_defer", "irq_need_delivery", "irq_skip_none", "irq_skip_sr", "irq_skip_cooldown",
    "irq_skip_nested", "image_warm_loaded", "image_warm_pending"]
AUTOCOMPILE_KEYS = ["id", "ok", "autocapture_enabled", "triggers", "futile_skips", "backoff_mult", "last_pressure",
                    "last_insns_pressure", "autocapture", "compile"]
AUTOCAPTURE_KEYS = ["wedged", "gate", "ms_since_sample", "capture_active", "write_state", "write_job_pending",
                    "write_job_attempts", "provider_pending", "provider_attempts"]
GATES = {"write-join", "write-retry", "provider-pending", "disabled", "write-busy", "interval", "none"}


def until(probe, seconds=60.0):
    return dss.until(probe, seconds, 0.01)


def pause(port, on):
    reply = request(port, {"cmd": "host_pause", "on": 1 if on else 0})
    check(reply.get("ok") is True, "host_pause %d: %r" % (on, reply))


def run_frames(port, n):
    """Lets the guest run n frames and holds it again."""
    target = request(port, "frame")["frame"] + n
    pause(port, False)
    check(until(lambda: request(port, "frame").get("frame", 0) >= target), "%d frames ran" % n)
    pause(port, True)


def status(port):
    return request(port, "overlay_loader_status")


def expected_total():
    total = 0
    for i in range(420 * 4):
        n = 100 + i % 200
        total += n * (n + 1) // 2
    return total & 0xFFFFFFFF


def prepare(args, folder):
    """The program, game.toml, the toolchain folder and its job, beside each other."""
    program = dss.install(args.exe, args.bios, folder)
    with open(os.path.join(folder, "game.toml"), "w") as f:
        f.write('[game]\nname = "Overlay Game"\nid = "SLUS-12345"\nexe = "MAIN.EXE"\nload_address = "80010000"\n'
                'entry_pc = "80010000"\ntext_size = "1000"\nstack_base = "801FFFF0"\n\n[recompiler]\n'
                'seeds = "seeds.txt"\n\n[runtime]\noverlay_cache = true\n')
    # The start-up probe beside the same game.toml names the tier folder the program's loader reads.
    probe = os.path.join(folder, "startup_probe")
    shutil.copy2(args.probe, probe)
    out = subprocess.run([probe, "--headless"], cwd=folder, env={"PATH": "/usr/bin:/bin", "HOME": folder,
                                                                  "VM_PROBE_MODE": "overlay"},
                         capture_output=True, text=True, timeout=60).stdout
    tier = [line.split("=", 1)[1] for line in out.splitlines() if line.startswith("overlay_tier_gcc=")]
    check(len(tier) == 1, "the probe names the gcc tier folder: %r" % out)
    t = os.path.join(folder, "overlay_toolchain")
    os.makedirs(os.path.join(t, "python"))
    os.symlink("/usr/bin/python3", os.path.join(t, "python", "python3"))
    with open(os.path.join(args.source, "tests/codeload/fixtures/compile_overlays.py")) as f:
        script = f.read()
    with open(os.path.join(t, "compile_overlays.py"), "w") as f:
        f.write(script)
    for rel in ("codeload/overlay_abi.h", "runtime/core/psx_abi.h"):
        os.makedirs(os.path.join(t, "include", os.path.dirname(rel)), exist_ok=True)
        with open(os.path.join(args.source, rel)) as src, open(os.path.join(t, "include", rel), "w") as dst:
            dst.write(src.read())
    with open(os.path.join(t, "compiler.txt"), "w") as f:
        f.write("/usr/bin/cc\n")
    # The recompiler the command names (the stand-in script needs none, but a set-up without it is
    # reported as degraded).
    with open(os.path.join(t, "velmorath-game"), "w") as f:
        f.write("#!/bin/sh\nexit 1\n")
    os.chmod(os.path.join(t, "velmorath-game"), 0o755)
    job = {"shards": [{"from_capture": {"entry": "0x%08X" % OVL, "length": OVL_LEN}, "dir": tier[0] if tier else "",
                       "source": os.path.join(args.source, "tests/codeload/fixtures/shard.c"),
                       "defines": ["SHARD_LOOP_FUNCS=L(%08X)" % OVL, "SHARD_LOOP_ICACHE"]}]}
    with open(os.path.join(t, "jobs.json"), "w") as f:
        json.dump(job, f)
    return program


def raw(port, cmd):
    return dss.raw_request(port, (json.dumps(cmd) + "\n").encode()).decode()


def before_the_shard(port, folder, ovl):
    r = lambda o: request(port, o)  # noqa: E731
    check(r("overlay_static_entries") == {"id": 0, "ok": False, "error":
                                          "no static overlay dispatcher linked (GAME_OVERLAY_STATIC_C unset)"},
          "no static dispatcher")
    check(r({"cmd": "overlay_native_event_granularity"}).get("error") == "missing mode (conservative|normal)",
          "the granularity needs its mode")
    check(r({"cmd": "overlay_native_event_granularity", "mode": "Conservative"}).get("event_granularity") ==
          "normal", "the match is exact")
    check(r({"cmd": "overlay_native_event_granularity", "mode": "conservative"}).get("event_granularity") ==
          "conservative", "conservative stepping")
    check(r({"cmd": "overlay_native_event_granularity", "mode": "normal"}).get("event_granularity") == "normal",
          "back to normal")
    check(raw(port, {"cmd": "overlay_irq_suppress_on", "id": 3}) == '{"id":3,"ok":true,"irq_suppress":1}\n\n',
          "one line and an empty one")
    check(r({"cmd": "overlay_irq_ratelimit"}) == {"id": 0, "ok": True, "irq_suppress": 1, "ratelimit": 1},
          "rate limit 1 by default")
    check(r({"cmd": "overlay_irq_ratelimit", "n": 0})["ratelimit"] == 1, "0 is 1")
    check(r({"cmd": "overlay_irq_ratelimit", "n": 7})["ratelimit"] == 7, "7")
    off = r("overlay_irq_suppress_off")
    check(off.get("irq_suppress") == 0 and isinstance(off.get("was_suppressed"), int), "suppression off: %r" % off)
    probe = r({"cmd": "overlay_cps_probe", "addr": "80100000"})
    check(probe == {"id": 0, "ok": True, "probe_pc": "0x00100000", "count": 0, "chosen_addr": "0x00000000", "ci": -2,
                    "chosen_nranges": -1, "cands_in_range": 0, "crc_matched": -1, "outcome": -1},
          "the probe armed: %r" % probe)
    # A capture of the interpreted overlay, taken by hand once its DMA was seen.
    check(until(lambda: r("overlay_capture_dump").get("capture_entries", 0) >= 1), "the overlay's DMA is recorded")
    pause(port, True)

    def held():
        run_frames(port, 2)
        cap = r("overlay_capture_dump")
        regions = json.load(open(os.path.join(folder, "overlay_captures.json"))) if cap.get("ok") else []
        return [g for g in regions if int(g["load_addr"], 16) <= OVL < int(g["load_addr"], 16) + g["size"]]
    region = until(held, 30)
    check(len(region) == 1 and
          base64.b64decode(region[0]["bytes_b64"])[OVL - int(region[0]["load_addr"], 16):][:OVL_LEN] == ovl[:OVL_LEN]
          and "0x%08X" % OVL in region[0]["executed_pcs"], "the capture holds the function's bytes, executed")
    # The same capture as a file of the debug output folder; a name outside it and a capture file that
    # cannot be written are errors, never a success with nothing written.
    capture_file = os.path.join(folder, "overlay_captures.json")
    named = r({"cmd": "overlay_capture_dump", "path": "captures/now.json"})
    copy = os.path.join(folder, "debug_output", "captures", "now.json")
    check(named.get("ok") is True and named.get("file") == "captures/now.json" and os.path.isfile(copy) and
          open(copy, "rb").read() == open(capture_file, "rb").read(), "the capture at its path: %r" % named)
    outside = r({"cmd": "overlay_capture_dump", "path": "../now.json"})
    check(outside.get("ok") is False and not os.path.exists(os.path.join(folder, "now.json")),
          "a path outside the folder is refused: %r" % outside)
    os.replace(capture_file, capture_file + ".kept")
    os.mkdir(capture_file)
    blocked = r("overlay_capture_dump")
    os.rmdir(capture_file)
    os.replace(capture_file + ".kept", capture_file)
    check(blocked.get("ok") is False and "nothing written: the capture file " in blocked.get("error", ""),
          "a capture file that cannot be written is an error: %r" % blocked)
    probe = r("overlay_cps_probe")
    check(probe["count"] == 0 and probe["outcome"] == -1,
          "no candidate yet: the dispatcher does not ask the loader: %r" % probe)
    pause(port, False)
    st = r("autocompile_status")
    check(list(st.keys()) == AUTOCOMPILE_KEYS and list(st["autocapture"].keys()) == AUTOCAPTURE_KEYS,
          "autocompile_status keys: %r" % list(st.keys()))
    check(st["autocapture_enabled"] == 1 and st["compile"]["configured"] == 1 and
          st["autocapture"]["gate"] in GATES and st["autocapture"]["wedged"] == 0, "autocapture and compiler: %r" % st)


def the_shard_runs(port):
    """Holds the guest while the compiler works, then lets the shard be registered."""
    triggered = until(lambda: request(port, "autocompile_status").get("triggers", 0) >= 1)
    pause(port, True)
    check(triggered, "autocapture handed a capture to the compiler")
    done = until(lambda: request(port, "autocompile_status")["compile"].get("shard_ok", 0) >= 1, 90)
    check(done, "the compiler built the shard: %r" % request(port, "autocompile_status"))
    pause(port, False)
    check(until(lambda: status(port).get("dispatch_native", 0) > 0), "the shard runs natively")
    pause(port, True)


def loader_views(port, folder, crc, ovl):
    r = lambda o: request(port, o)  # noqa: E731
    st = status(port)
    want = [k for k in STATUS_KEYS if k != "checked" or st.get("regions_checked", 0) > 0]
    check(list(st.keys()) == want, "status keys in order:\n  %r" % list(st.keys()))
    check(st["active"] == 1 and st["registered"] >= 1 and st["regions"] == 1 and st["loads"] == 1 and
          st["game_id"] == "SLUS-12345" and os.path.realpath(st["cache_dir"]) ==
          os.path.realpath(os.path.join(folder, "cache")), "the loader: %r" % st)
    probe = r("overlay_cps_probe")
    check(probe["chosen_addr"] == "0x%08X" % OVL and probe["ci"] >= 0 and probe["chosen_nranges"] == 1 and
          probe["cands_in_range"] == 1 and probe["crc_matched"] == 1 and probe["outcome"] == 1,
          "the probe saw the shard chosen: %r" % probe)
    line = raw(port, {"cmd": "overlay_native_ring", "id": 9})
    check(line.endswith("}\n") and not line.endswith("\n\n"), "the ring is one line")
    ring = json.loads(line)["ring"]
    check(ring["native_exec"] == 1 and ring["calls_total"] == st["dispatch_native"] and len(ring["recent"]) > 0 and
          all(e["addr"] == "0x%08X" % OVL and e["crc"] == "0x%08X" % crc for e in ring["recent"]),
          "the native ring holds the shard's calls: %r" % {k: ring[k] for k in ("native_exec", "calls_total")})
    cands = r("overlay_candidates")["candidates"]
    check([(c["addr"], c["crc"], c["live"], c["state"]) for c in cands] ==
          [("0x%08X" % (OVL & 0x1FFFFFFF), "0x%08X" % crc, "0x%08X" % crc, 0)], "one valid candidate: %r" % cands)
    at = r({"cmd": "overlay_candidates", "pc": "80100000"})["candidates"]
    check(len(at) == 1 and at[0]["crc"] == "0x%08X" % crc, "the candidate holding pc: %r" % at)

    # Files: fingerprints, the RAM runs, the capture.
    out = os.path.join(folder, "debug_output")
    fp = r({"cmd": "overlay_fp_dump", "path": "fp/calls.json"})
    records = json.load(open(os.path.join(out, "fp", "calls.json"))) if fp.get("ok") else []
    check(fp.get("file") == "fp/calls.json" and fp.get("entries") == len(records) > 0, "fingerprints: %r" % fp)
    natives = [rec for rec in records if rec["native"] == 1]
    check(len(natives) > 0 and all(int(rec["out_regs"][2], 16) == (lambda n: n * (n + 1) // 2)(
        int(rec["in_regs"][4], 16)) for rec in records), "every call's result is n(n+1)/2")
    check(not r({"cmd": "overlay_fp_dump", "path": "../fp.json"}).get("ok") and
          not os.path.exists(os.path.join(folder, "fp.json")), "a fingerprint file outside is refused")
    dump = r("overlay_dump")
    runs = [g for g in dump.get("regions", []) if int(g["addr"], 16) <= 0x100000 < int(g["addr"], 16) + g["size"]]
    check(len(runs) == 1, "one RAM run holds the overlay: %r" % dump)
    for g in runs:
        data = open(os.path.join(out, "overlays", g["file"]), "rb").read()
        check(len(data) == g["size"] and g["file"] == "%08X.bin" % (zlib.crc32(data) & 0xFFFFFFFF) and
              g["crc32"] == "0x%08X" % (zlib.crc32(data) & 0xFFFFFFFF), "the run's file and CRC-32: %r" % g)
        at = 0x100000 - int(g["addr"], 16)
        check(data[at:at + len(ovl)] == ovl, "the run holds OVL.BIN at 0x100000")
    high = r({"cmd": "overlay_dump", "lo": "0x100000", "dir": "high"})
    check(high.get("ok") and all(int(g["addr"], 16) >= 0x100000 for g in high["regions"]), "lo 0x100000: %r" % high)
    empty = r({"cmd": "overlay_dump", "lo": 0x800000, "dir": "empty/runs"})
    check(empty == {"id": 0, "ok": True, "regions": []} and os.path.isdir(os.path.join(out, "empty", "runs")),
          "nothing after lo: no runs, the folder made")
    check(not r({"cmd": "overlay_dump", "dir": "../runs"}).get("ok") and
          not os.path.exists(os.path.join(folder, "runs")), "a dump folder outside is refused")
    # The compiler after its run.
    ac = r("autocompile_status")
    c = ac["compile"]
    check(ac["triggers"] >= 1 and c["runs"] >= 1 and c["shard_ok"] >= 1 and c["fails"] == 0 and c["degraded"] == 0
          and c["output_tail"].startswith("PSX_SHARD_PUBLISHED ") and c["publish_prepare_count"] >= 1,
          "the compiler's run: %r" % ac)
    run = r("autocompile_run")
    check(run.get("backend") == "gcc" and run.get("started") in (0, 1), "a run asked for: %r" % run)


def switches(port, crc):
    r = lambda o: request(port, o)  # noqa: E731
    # Native execution off: the calls go to the interpreter, the probe says why.
    check(r("overlay_native_off") == {"id": 0, "ok": True, "native_exec": 0}, "native off")
    before = status(port)
    run_frames(port, 6)
    after = status(port)
    check(after["dispatch_native"] == before["dispatch_native"] and
          after["dispatch_interp_fallback"] > before["dispatch_interp_fallback"], "no native call while off")
    check(r("overlay_cps_probe")["outcome"] == 3, "the probe: held back")
    check(r("overlay_native_on") == {"id": 0, "ok": True, "native_exec": 1}, "native on")
    run_frames(port, 3)
    check(status(port)["dispatch_native"] > after["dispatch_native"], "native again")

    # The block list.
    block = r({"cmd": "overlay_native_block", "addr": "80100000"})
    check(block["count"] == 1 and block["blocked"] == ["0x00100000"], "blocked: %r" % block)
    before = status(port)
    run_frames(port, 6)
    block = r("overlay_native_block")
    check(block["hits"] > 0 and status(port)["dispatch_native"] == before["dispatch_native"],
          "calls refused by the list: %r" % block)
    both = r({"cmd": "overlay_native_block", "clear": 1, "addr": "80100100"})
    check(both["count"] == 1 and both["hits"] == 0 and both["blocked"] == ["0x00100100"], "cleared, then added")
    check(r({"cmd": "overlay_native_block", "clear": 1}) == {"id": 0, "ok": True, "count": 0, "hits": 0,
                                                             "blocked": []}, "cleared")

    # The shadow comparison: a correct shard differs from the interpreter nowhere.
    check(r("overlay_diff_on") == {"id": 0, "ok": True, "diff_mode": 1}, "diff on")
    run_frames(port, 6)
    shadow = r("overlay_shadow_dump")["shadow"]
    check(shadow["diff_mode"] == 1 and shadow["shadow_calls"] > 0 and shadow["divergences"] == 0 and
          shadow["records"] == [], "shadow runs agree: %r" % shadow)
    check(r("overlay_shadow_detail")["detail"]["captured"] == 0, "no divergence detail")
    check(r("overlay_diff_off") == {"id": 0, "ok": True, "diff_mode": 0}, "diff off")

    # A rescan keeps the loader and its shard.
    check(raw(port, {"cmd": "overlay_rescan", "id": 4}) == '{"id":4,"ok":true}\n\n', "rescan")
    before = status(port)
    run_frames(port, 3)
    after = status(port)
    check(after["active"] == 1 and after["dispatch_native"] > before["dispatch_native"], "native after the rescan")
    # Rescanned, the cache's shard is known by its manifest as well: loaded.
    lazy = r({"cmd": "overlay_candidates", "pc": "80100000", "lazy": 1})["candidates"]
    check(len(lazy["entries"]) == 1 and lazy["entries"][0]["file"].endswith("_%08X.dll" % crc) and
          lazy["entries"][0]["loaded"] == 1, "the shard's manifest entry: %r" % lazy)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--disc", required=True)
    ap.add_argument("--ovl", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    for key in ("exe", "bios", "probe", "disc", "ovl", "source", "work"):
        setattr(args, key, os.path.abspath(getattr(args, key)))
    folder = os.path.join(dss.own_work(args.work), "overlay")
    program = prepare(args, folder)
    ovl = open(args.ovl, "rb").read()
    crc = zlib.crc32(ovl[:OVL_LEN]) & 0xFFFFFFFF
    port = dss.free_port()
    proc = dss.start(program, ["--headless", "--disc", args.disc, "--bios", args.bios, "--debug-port", str(port)],
                     folder, {"SDL_AUDIODRIVER": "dummy", "PSX_OVERLAY_FP_LOG": "1"})
    try:
        check(dss.wait_listening(port, proc), "the server answers ping")
        before_the_shard(port, folder, ovl)
        the_shard_runs(port)
        loader_views(port, folder, crc, ovl)
        switches(port, crc)
        pause(port, False)
        check(proc.wait(timeout=120) == 0, "the program ends with its guest")
        tty = open(os.path.join(folder, "stderr.txt"), errors="replace").read()
        check("tty: overlay: done calls=1680 wrong=0 total=%d" % expected_total() in tty,
              "the guest's own results: %s" % tty[-400:])
    finally:
        dss.end(proc)
    return dss.report()


if __name__ == "__main__":
    sys.exit(main())
