#!/usr/bin/env python3
"""The debug server's PC-side command families on the real program, driven by a python3 client.

Every reply must parse with json. Headless (the sample on the software renderer, the GP0, GTE and PGXP
rings armed by PSX_DIAG_RINGS):
- every command of the GPU/PGXP/widescreen, window/input/menu, widescreen diagnostics, peeks and
  renderer rings, renderer switches, render-pass/stereo/OpenXR and video/GPU/GTE families answers under
  its own name with its id (never "unknown command");
- request keys and their clamps, worked out here: PGXP switches and a fractional tolerance, the
  widescreen margin and HUD mode, aspects refused by their rules, the host pause stack's limit of 8,
  guest words through the bus (quoted text is hex, a bare number its value), VRAM words beyond the
  edge, renderer switches storing their fallbacks, OpenXR overrides validated value by value, dump
  folders and imported files only inside the debug output folder;
- ring listings checked against the ring itself: the PGXP triangle filters (frame, box on one vertex)
  recomputed here from an unfiltered listing of a finished frame, the GP0 ring's frame dump against
  the opcode counts, the census CSV's rows counted here;
- the renderer's image ring fed with the render thread on (--headless-opengl, PSX_RENDER_THREAD=1).
With --window (under with_xvfb.sh) the sample in a window on the OpenGL renderer:
- the GL surface against the CPU copy of VRAM (no mismatch once paused and synchronised), GL words
  equal to the VRAM words, the coherency, present and host present rings, the GPU timeline;
- the per-frame performance ring's aggregates (recomputed relations), with and without the render
  thread; the dynamic-resolution check stepping the internal scale with VRAM unchanged; with the render
  thread the display ring read behind the drawing (no context taken for it) against a screenshot;
- host input: the shortcut menu opened by the server and by an injected F1 key, seen in screenshots of
  the X screen taken by ImageMagick's import; the host pause holds the picture still; a developer key
  toggles and toggles back.
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import debug_command_names as names_table  # noqa: E402
import debug_server_session as dss  # noqa: E402

CHECKS = [0]


def check(cond, what):
    CHECKS[0] += 1
    dss.check(cond, what)

FAMILIES = {k: names_table.FAMILIES[k] for k in ("gpu", "host", "widescreen", "peeks", "renderer", "passes", "video")}
# synth_recurse halts the program on purpose (its stack guard's self-test): asked last, alone.
NOT_ASKED_IN_TURN = {"synth_recurse"}


def request(port, obj):
    return dss.request(port, obj)


def ok(reply):
    return reply.get("ok") is True


def err(reply):
    return reply.get("error", "")


def start_program(args, name, program_args, env):
    folder = os.path.join(args.work, name)
    program = dss.install(args.exe, args.bios, folder)
    with open(os.path.join(folder, "video.ini"), "w") as f:
        f.write("fullscreen = 0\n")
    port = dss.free_port()
    extra = {"SDL_AUDIODRIVER": "dummy", "LIBGL_ALWAYS_SOFTWARE": "1", "LP_NUM_THREADS": "2"}
    # The display with_xvfb.sh started for the window session; a headless run is given none (not the
    # desktop's of whoever runs the suite).
    for key in ("DISPLAY", "XAUTHORITY"):
        if args.window and key in os.environ:
            extra[key] = os.environ[key]
    extra.update(env)
    proc = dss.start(program, program_args + ["--disc", args.sample, "--debug-port", str(port)], folder, extra)
    check(dss.wait_listening(port, proc), name + ": the server answers ping")
    return folder, port, proc


def wait_frames(port, n):
    return dss.wait_frames(port, n)


# ---- Headless ----

def every_name_answers(port):
    for family, names in FAMILIES.items():
        for name, raw in dss.ask_names(port, [n for n in names if n not in NOT_ASKED_IN_TURN], 7):
            try:
                reply = json.loads(raw)
            except ValueError:
                check(False, "%s/%s: reply is not JSON: %r" % (family, name, raw[:200]))
                continue
            check(err(reply) != "unknown command", "%s/%s is registered" % (family, name))
            check(reply.get("id") == 7, "%s/%s echoes the id: %r" % (family, name, raw[:120]))


def request_keys(port, folder):
    r = lambda o: request(port, o)  # noqa: E731
    p = r({"cmd": "pgxp", "tolerance": .5, "geometry": 1, "cpu_mode": -1})
    check(ok(p) and p["tolerance"] == 0.5 and p["enabled"] == 1, "pgxp: a fractional tolerance, geometry on: %r" % p)
    g = r("geom_correction")
    check(g["geometry_correction"] == 1 and g["pgxp"]["tolerance"] == 0.5, "geom_correction follows: %r" % g)
    check(r({"cmd": "ws_margin", "value": -1}).get("override") == -1, "ws_margin -1 clears")
    check(err(r({"cmd": "ws_margin", "value": -2})) == "missing value (>=0 to force, -1 to clear)", "ws_margin -2")
    check(r({"cmd": "ws_hud_mode", "tag_rects": 7}).get("tag_rects") == 1, "ws_hud_mode 7 reports 1")
    check(err(r({"cmd": "ws_hud_mode"})) == "missing tag_rects (0|1)", "ws_hud_mode without its key")
    check(err(r({"cmd": "ws_aspect_cone_site", "address": "80010000"})) == "aspect-cone site not configured",
          "an unconfigured aspect-cone site")
    check(r({"cmd": "ws_aspect", "num": 4, "den": 3}) == {"id": 0, "ok": True, "num": 4, "den": 3}, "ws_aspect 4 3")
    check(err(r({"cmd": "ws_aspect", "num": 4})) == "need num>0 den>0 (4 3 = squash off)", "ws_aspect without den")
    for num, den in ((3, 4), (100, 9)):
        check(err(r({"cmd": "display_aspect", "num": num, "den": den})) ==
              "invalid display aspect (4:3 or wider, terms 1..99)", "display_aspect %d:%d refused" % (num, den))
    check(not ok(r({"cmd": "display_aspect", "adaptive": 1})), "adaptive without terms refused")
    check(ok(r({"cmd": "display_aspect", "adaptive": 1, "num": 0, "den": 0})), "adaptive without an upper limit")
    check(ok(r({"cmd": "display_aspect", "num": 4, "den": 3})), "back to 4:3")
    check(err(r({"cmd": "window_size", "w": 640, "h": 480})) == "need a window and 64<=w,h<=16384",
          "window_size without a window")
    key = r({"cmd": "debug_key", "key": 10})
    check(key.get("ok") is False and key.get("state") == "", "debug_key 10 is no key: %r" % key)
    depths = [r({"cmd": "host_pause", "on": 1}) for _ in range(9)]
    check(all(ok(d) for d in depths[:8]) and depths[7]["depth"] == 8, "eight host pauses stack")
    check({k: v for k, v in depths[8].items() if k != "loop_turns"} == {"id": 0, "ok": False, "depth": 8} and
          isinstance(depths[8].get("loop_turns"), int), "a ninth is refused: %r" % depths[8])
    for _ in range(8):
        r({"cmd": "host_pause", "on": 0})
    check(r({"cmd": "host_pause"}).get("depth") == 0, "popped again")
    check(r({"cmd": "host_key", "name": "NoSuchKey"}) == {"id": 0, "ok": False}, "an unknown key name")
    check(r({"cmd": "scanline", "pct": 33})["strength_pct"] == 33, "scanline 33%")
    check(r({"cmd": "scanline", "pct": 101})["strength_pct"] == 33, "scanline 101% keeps the strength")

    # Guest words through the bus.
    w0 = r({"cmd": "mem_words", "addr": "80010000", "count": 0})
    check(len(w0["words"]) == 1, "count 0 reads one word")
    check(len(r({"cmd": "mem_words", "addr": "80010000", "count": 1000})["words"]) == 256, "count 1000 reads 256")
    check(len(r({"cmd": "mem_words", "addr": "80010000"})["words"]) == 16, "16 by default")
    bare = r({"cmd": "mem_words", "addr": 0x80010000, "count": 2})
    check(bare["addr"] == "0x80010000" and bare["words"][0] == w0["words"][0], "a bare number is its own value")
    check(r({"cmd": "mem_words", "addr": "100"})["addr"] == "0x00000100", "quoted digits are hexadecimal")
    check(r({"cmd": "mem_words", "addr": 100})["addr"] == "0x00000064", "a bare 100 is 0x64")
    check(err(r({"cmd": "mem_words"})) == "missing addr", "mem_words needs addr")
    edge = r({"cmd": "vram_peek", "x": 1020, "w": 8})
    check(edge["w"] == 8 and len(edge["hex"]) == 32 and edge["hex"][16:] == "0" * 16, "VRAM beyond x 1023 is 0")
    check(err(r({"cmd": "gpu_timeline", "from": 10, "to": 5})) == "to < from", "gpu_timeline to < from")
    check(err(r({"cmd": "gl_fbo_peek"})) == "GL pipeline inactive or rect out of range", "no GL surface headless")
    check(err(r({"cmd": "gl_vram_diff"})) == "GL pipeline inactive", "no GL diff headless")

    # Switches store their fallbacks and say what they stored.
    check(r({"cmd": "post_aa", "mode": 7})["mode"] == 0, "post_aa 7 stores 0")
    lod = r({"cmd": "texture_lod", "aniso": 32})
    check(lod["aniso"] == 16, "anisotropy 32 is 16: %r" % lod)
    check(r({"cmd": "texture_lod", "aniso": 0})["aniso"] == 1, "anisotropy 0 is 1")
    check(r({"cmd": "dithering", "mode": 3})["mode"] == 0, "dithering 3 stores 0")
    check(r({"cmd": "gl_ws_ablate", "mode": 4})["mode"] == 0, "ablation 4 stores 0")
    b0 = r("bloom")
    check(r({"cmd": "bloom", "strength": 2.5})["strength"] == b0["strength"], "bloom 2.5 keeps the strength")
    check(r({"cmd": "bloom", "threshold": 0})["threshold"] == b0["threshold"], "bloom threshold 0 keeps it")
    check(r({"cmd": "ws_backdrop_margin", "m": -2})["mode"] == "adaptive", "backdrop margin -2")
    check(r({"cmd": "ws_backdrop_margin", "m": -1})["mode"] == "whole-row", "backdrop margin -1")
    check(r({"cmd": "ws_backdrop_margin"})["margin"] == -1, "reported without m")
    dome = r({"cmd": "ws_dome", "num": 16, "den": 12})
    check(dome["num"] == 16 and dome["den"] == 12 and dome["on"] == 1, "ws_dome as asked: %r" % dome)
    check(r({"cmd": "telk_freshfix", "validate": 0})["validate_bad"] == -1, "no validation asked")
    check(err(r({"cmd": "ws_census", "action": "ON"})) == "missing start/end (or action on|off)", "census ON")

    # Render passes, stereo and OpenXR.
    st = r("render_pass_stats")
    check(st["passes"] == 0 and st["last_failure"] is None and st["admission"]["plans"] == 0 and
          st["status"] == 1 and st["local_status"] == 4, "render passes before any: %r" % st)
    check(r({"cmd": "render_pass_refuse"})["on"] == 1 and r({"cmd": "render_pass_refuse", "on": 0})["on"] == 0,
          "the refusal switch")
    check(r({"cmd": "render_pass_dump", "count": 0, "path": "gens"}) == {"id": 0, "ok": True, "count": 0},
          "count 0 disarms")
    check(err(r({"cmd": "render_pass_dump", "count": 2})) == "missing path", "render_pass_dump needs a path")
    # The absolute path is in this session's own folder, should a refusal fail.
    for path in ("../outside", os.path.abspath(os.path.join(folder, "absolute"))):
        check(not ok(r({"cmd": "render_pass_dump", "count": 1, "path": path})), "generation dump into %s refused" % path)
        check(not ok(r({"cmd": "stereo_dump", "count": 1, "path": path})), "pair dump into %s refused" % path)
    check(ok(r({"cmd": "render_pass_dump", "count": 1, "path": "gens"})), "a folder inside the output folder")
    check(err(r({"cmd": "stereo_dump", "count": 101, "path": "pairs"})) == "count must be 1..100", "101 pairs")
    check(err(r({"cmd": "stereo_dump", "count": 101})) == "missing path", "the path is checked first")
    check(ok(r({"cmd": "stereo_dump", "count": 1, "path": "pairs"})), "one pair")
    check(err(r({"cmd": "openxr_control", "enable": 1})) == "OpenXR enable refused (not compiled or rendering)",
          "OpenXR is not compiled in")
    check(r({"cmd": "openxr_control", "enable": 0}).get("stage") == "not_compiled", "enable 0 resets it")
    check(err(r({"cmd": "openxr_input_override", "lx": 1001})) == "axis must be -1000..1000", "lx 1001")
    check(err(r({"cmd": "openxr_input_override", "right_buttons": 16})) ==
          "trigger/squeeze must be 0..1000, activity 0|1, click masks 0..15", "right_buttons 16")
    check(err(r({"cmd": "openxr_input_override", "focused": 2})) == "focused/active must be 0 or 1", "focused 2")
    inj = r({"cmd": "openxr_input_override", "lx": 500})
    check(ok(inj) and inj["synthetic"] == 0, "an accepted override shows the old live record: %r" % inj)
    check(r({"cmd": "openxr_input_override", "clear": 1})["synthetic"] == 0, "cleared")
    check(err(r({"cmd": "openxr_hands_override", "hand": "left"})) == "hand=left|right and pose=grip|aim required",
          "a pose is required")
    check(err(r({"cmd": "openxr_hands_override", "hand": "middle", "pose": "aim"})) ==
          "invalid hand, pose, focus, activity or flags", "no middle hand")
    check(err(r({"cmd": "openxr_hands_override", "hand": "left", "pose": "aim", "qw": 0})) ==
          "invalid synthetic pose numbers", "a zero quaternion is refused by the front end")
    check(err(r({"cmd": "openxr_hands_override", "hand": "left", "pose": "aim", "px_mm": 100001})) ==
          "position must be -100000..100000 mm", "101 m away")
    h = r({"cmd": "openxr_hands_override", "hand": "right", "pose": "grip", "px_mm": 250, "qw": 1000000})
    pose = h["pose"][1][0] if ok(h) else {}
    check(h.get("synthetic") == 1 and pose.get("active") == 1 and abs(pose["position_m"][0] - 0.25) < 1e-6,
          "the right grip injected: %r" % h)
    h2 = r({"cmd": "openxr_hands_override", "hand": "left", "pose": "aim", "pz_mm": -500})
    check(abs(h2["pose"][1][0]["position_m"][0] - 0.25) < 1e-6 and h2["pose"][0][1]["active"] == 1,
          "a hand is built one pose per request")
    views = dss.raw_request(port, b'{"cmd":"openxr_views"}\n').decode()
    check(views.count("\n") == 4 and len(json.loads(views)["eyes"]) == 2, "openxr_views: four lines, one document")

    # mc_import (a card family command) is checked by debug_machine_families_session.
    check(r({"cmd": "hd_textures", "replacements": 2}).get("error") == "replacements and dump must be 0 or 1", "hd 2")
    check(err(r({"cmd": "dynres_check", "seq": "2,1"})) == "runtime scale steps are not available", "no steps")
    check(err(r({"cmd": "dynres_force", "scale": -1})) == "need scale (0 releases)", "dynres_force -1")


def rings_against_themselves(port, folder):
    r = lambda o: request(port, o)  # noqa: E731
    # The PGXP triangle ring of one finished frame, listed whole and with filters.
    frame = r("frame")["frame"] - 3
    whole = r({"cmd": "pgxp_tri_ring", "frame": frame, "count": 16384})
    tris = whole.get("tris", [])
    check(ok(whole) and len(tris) > 0 and all(t["f"] == frame for t in tris), "triangles of frame %d" % frame)
    if tris:
        v = tris[0]["v"][1]
        x, y = v[2], v[3]
        box = {"x0": x, "y0": y, "x1": x, "y1": y}
        want = [t["seq"] for t in tris if any(w[2] == x and w[3] == y for w in t["v"])]
        got = r(dict({"cmd": "pgxp_tri_ring", "frame": frame, "count": 16384}, **box))
        check([t["seq"] for t in got["tris"]] == want and len(want) >= 1, "a box on one vertex keeps its triangles")
        no_box = r({"cmd": "pgxp_tri_ring", "frame": frame, "count": 16384, "y0": y, "y1": y})
        check(len(no_box["tris"]) == len(tris), "y0/y1 without x0 is no box")
        seqs = [t["seq"] for t in tris]
        check(seqs == sorted(seqs) and r({"cmd": "pgxp_tri_ring", "frame": frame, "count": 1})["tris"][0]["seq"] ==
              seqs[-1], "oldest first; a count of one is the newest")
    stores = r({"cmd": "pgxp_store_ring", "count": 16})
    check(ok(stores) and stores["total"] > 0, "stores recorded: %r" % stores.get("total"))
    if stores.get("stores"):
        a = int(stores["stores"][-1]["a"], 16)
        cut = r({"cmd": "pgxp_store_ring", "count": 65536, "addr_lo": "%X" % a, "addr_hi": "%X" % a})
        check(cut["count"] == 0, "addr_hi equal to the address excludes it")
    check(r({"cmd": "pgxp_miss_ring", "count": 0})["entries"] == [], "pgxp_miss_ring count 0")
    shadow = r({"cmd": "pgxp_shadow", "space": "gprx", "addr": "80010000", "count": 2})
    check(shadow["slots"] == [] or shadow["slots"][0]["key"] == "0x80010000", "a space other than gpr reads memory")

    # The GP0 ring's dump of a finished frame against itself and the opcode counts.
    stats = r("gpu_ring_stats")
    check(stats["total"] > 0 and stats["capacity"] == 1048576 and stats["max_words"] == 12, "GP0 ring: %r" % stats)
    dump = r({"cmd": "gpu_frame_dump", "frame": stats["newest_frame"] - 2})
    entries = dump.get("entries", [])
    check(dump.get("count") == len(entries) > 0, "a frame's GP0 commands")
    ops = r("gpu_opcodes")["opcodes"]
    check(all(e["op"] in ops and len(e["w"]) == min(e["n"], 12) for e in entries), "each command's words and opcode")
    check(r({"cmd": "gpu_frame_dump", "frame": 0})["count"] == 0, "an old frame is gone from the ring")
    check(err(r("gpu_frame_dump")) == "missing frame", "gpu_frame_dump needs its frame")
    gte = r({"cmd": "gte_ring_dump", "count": 5, "render": 5})
    check(ok(gte) and gte["emitted"] == len(gte["entries"]) == 5 and gte["total"] >= 5, "render 5 is no filter")
    check(r({"cmd": "gte_frame_stats", "frames": 3})["emitted"] == 3, "three frames of GTE statistics")
    check(len(r("gte_state")["gte_ctrl"]) == 32, "the GTE registers")

    # The census: nothing recorded yet writes no file; then a CSV whose rows are counted here.
    out = os.path.join(folder, "debug_output")
    none = r({"cmd": "ws_census", "start": 0, "end": 100, "out": "empty.csv"})
    check(none.get("rows") == 0 and not os.path.exists(os.path.join(out, "empty.csv")), "no census, no file")
    check(r({"cmd": "ws_census", "action": "on"})["on"] == 1, "census on")
    wait_frames(port, 5)
    now = r("frame")["frame"]
    check(r({"cmd": "ws_census", "action": "off"})["on"] == 0, "census off")
    got = r({"cmd": "ws_census", "start": 0, "end": now + 10, "out": "census/run.csv"})
    path = os.path.join(out, "census", "run.csv")
    lines = open(path).read().splitlines() if os.path.exists(path) else []
    check(ok(got) and lines[:1] == ["frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged"] and
          got["rows"] == len(lines) - 1 > 0, "the census CSV: %r, %d lines" % (got, len(lines)))
    check(not ok(r({"cmd": "ws_census", "start": 0, "end": 5, "out": "../x.csv"})), "a census outside is refused")


def headless(args):
    folder, port, proc = start_program(args, "headless", ["--headless"],
                                       {"PSX_DIAG_RINGS": "gp0,gte,pgxp", "PSX_IDLE_SKIP": "0"})
    try:
        check(wait_frames(port, 30), "frames advance")
        every_name_answers(port)
        request_keys(port, folder)
        rings_against_themselves(port, folder)
        check(request(port, "synth_recurse") == {"id": 0, "ok": True, "armed": True}, "synth_recurse arms")
        # The stack guard's self-test halts the run with its fatal message; the port stays for queries.
        deadline = time.time() + 30
        while time.time() < deadline and "stack" not in open(os.path.join(folder, "stderr.txt")).read().lower():
            time.sleep(0.1)
        check("stack" in open(os.path.join(folder, "stderr.txt")).read().lower(), "the native stack guard halted")
    finally:
        dss.stop(port, proc)

    # The renderer's image ring with the render thread on: its captures are taken on that thread.
    folder, port, proc = start_program(args, "ring_capture", ["--headless-opengl"],
                                       {"PSX_RENDER_THREAD": "1", "PSX_DIAG_RINGS": "present_images"})
    try:
        check(wait_frames(port, 40), "frames advance with the render thread")
        out = open(os.path.join(folder, "stdout.txt")).read()
        check("render thread on" in out, "the render thread runs")
        ring = request(port, "present_image_ring_stats")
        check(ring.get("count", 0) > 10 and ring.get("height") == 120, "the image ring takes frames: %r" % ring)
    finally:
        dss.stop(port, proc)


# ---- Window ----

def x_screenshot():
    data = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
    magic, size, depth, pixels = data.split(b"\n", 3)
    w, h = map(int, size.split())
    assert magic == b"P6" and depth == b"255" and len(pixels) >= w * h * 3
    return pixels


def changed_share(a, b):
    """The share of sampled pixels whose colour moved by more than 24 in sum."""
    n = total = 0
    for i in range(0, min(len(a), len(b)) - 2, 3 * 7):
        total += 1
        n += abs(a[i] - b[i]) + abs(a[i + 1] - b[i + 1]) + abs(a[i + 2] - b[i + 2]) > 24
    return n / max(total, 1)


until = dss.until


def still_screen():
    """A screenshot equal to the one taken a moment before: the screen has settled."""
    last = [x_screenshot()]

    def same():
        shot = x_screenshot()
        settled = changed_share(last[0], shot) == 0
        last[0] = shot
        return shot if settled else None
    return until(same)


def frame_holds(port):
    """True once the program answers from inside the host pause's loop after a whole turn of it (its
    paused present included), and the frame counter stands still between two of its answers."""
    def in_loop():
        return request(port, {"cmd": "host_pause"}).get("loop_turns", 0) >= 1
    if not until(in_loop):
        return False
    frame = request(port, "frame")["frame"]
    return in_loop() and request(port, "frame")["frame"] == frame


def gl_checks(port, render_thread):
    r = lambda o: request(port, o)  # noqa: E731
    tag = " (render thread)" if render_thread else ""
    check(wait_frames(port, 40), "frames advance" + tag)
    perf = r("frame_perf")
    a = perf.get("all", {})
    check(ok(perf) and perf["samples"] > 4 and perf["frames_4_3"] == perf["samples"] and a["total_ms_avg"] > 0 and
          a["total_ms_max"] >= a["total_ms_avg"] and a["scene_gpu_ms_max"] >= a["scene_gpu_ms_avg"] and
          a["prims_avg"] > 0, "the per-frame performance ring%s: %r" % (tag, perf))
    n43 = perf.get("a4_3", {})
    if n43.get("prims_avg", 0) > 0:
        check(abs(n43["per_prim_us"] - n43["scene_gpu_ms_avg"] * 1000 / n43["prims_avg"]) < 0.01 * max(
            1, n43["per_prim_us"]) + 0.002, "per-primitive microseconds")
    coh = r({"cmd": "gl_coh_ring", "n": 50})
    kinds = {"flush", "fill", "copy_src", "copy", "draw", "pack", "ensure", "present", "upload", "peek", "diff"}
    check(coh["total"] > 0 and all(e[2] in kinds for e in coh["events"]), "coherency ring" + tag)
    check(r({"cmd": "gl_coh_ring", "frame_min": 1 << 30})["events"] == [], "frame_min past every frame")
    pres = r({"cmd": "gl_present_ring", "n": 20})
    check(pres["total"] > 0 and all(e[2] in ("vram", "wide", "cpu", "blank", "interp", "stereo") for e in pres["events"]),
          "GL present ring" + tag)
    host = r({"cmd": "present_ring", "n": 20})
    check(host["total"] > 0 and all(e[2] == "canonical" and len(e) == 14 for e in host["events"]), "host present ring")
    tl = r("gpu_timeline")
    check(ok(tl) and isinstance(tl["events"], list), "GPU timeline")
    # Paused and synchronised (the screenshot takes the CPU copy after the renderer's), GL and CPU agree.
    check(r({"cmd": "host_pause", "on": 1})["depth"] == 1, "host pause" + tag)
    check(frame_holds(port), "the frame counter holds" + tag)
    check(ok(r({"cmd": "screenshot", "path": "sync.png"})), "a screenshot synchronises the CPU copy")
    diff = r("gl_vram_diff")
    check(diff == {"id": 0, "ok": True, "mismatches": 0, "bbox": [1024, 512, -1, -1], "gpu_dirty": 0,
                   "samples_xy_fbo_cpu": []}, "GL VRAM equals CPU VRAM%s: %r" % (tag, diff))
    d = r("gpu_state")
    gl_words = r({"cmd": "gl_fbo_peek", "x": 8, "y": d["display_y"] + 8, "w": 64, "h": 4})
    cpu_words = r({"cmd": "vram_peek", "x": 8, "y": d["display_y"] + 8, "w": 64, "h": 4})
    check(ok(gl_words) and gl_words["hex"] == cpu_words["hex"] and set(gl_words["hex"]) != {"0"},
          "GL words equal the VRAM words" + tag)
    check(err(r({"cmd": "gl_fbo_peek", "x": 1020, "w": 8})) == "GL pipeline inactive or rect out of range",
          "x 1020 w 8 leaves VRAM")
    check(r({"cmd": "gl_fbo_peek", "w": 0})["w"] == 1, "w 0 is clamped to 1")
    r({"cmd": "host_pause", "on": 0})


def window(args):
    folder, port, proc = start_program(args, "window", ["--renderer", "opengl"], {})
    r = lambda o: request(port, o)  # noqa: E731
    try:
        gl_checks(port, False)
        info = r("video_info")
        check(info["backend"] == "opengl" and info["gl"] == 1 and info["dynamic"] == 1, "video_info: %r" % info)
        chk = r({"cmd": "dynres_check", "seq": "2,1"})
        check(ok(chk) and chk["mismatches"] == 0 and [s["same"] for s in chk["steps"]] == [1, 1] and
              [s["level"] for s in chk["steps"]] == [2, 1] and chk["restored"] == info["level"],
              "stepping the internal scale leaves VRAM as it was: %r" % chk)

        # Host input into the real window, seen on the X screen.
        check(r({"cmd": "host_pause", "on": 1})["depth"] == 1, "paused")
        # The pause shows its held copy of the picture, which may be a few frames older than the last one shown:
        # the still picture is taken once the pause's loop runs.
        check(frame_holds(port), "the frame counter holds in the pause")
        still = still_screen()
        check(still is not None, "the host pause holds the picture")
        still = still or x_screenshot()
        menu = r({"cmd": "shortcut_menu", "open": 1})
        check(menu.get("open") == 1, "the server opens the shortcut menu: %r" % menu)
        opened = until(lambda: (lambda shot: shot if changed_share(still, shot) > 0.1 else None)(x_screenshot()))
        check(opened is not None, "the menu is on screen")
        opened = opened or x_screenshot()
        check(r({"cmd": "shortcut_menu", "open": 0})["open"] == 0, "and closes it")
        still_frame = r("frame").get("frame")
        back = until(lambda: changed_share(still, x_screenshot()) < 0.01)
        if not back:
            # Kept for the reader of a failure: the two pictures, and whether the guest ran meanwhile.
            for name, pixels in (("still", still), ("not_back", x_screenshot())):
                with open(os.path.join(folder, name + ".rgb"), "wb") as f:
                    f.write(pixels)
        check(back, "the picture is back (changed %.3f, frame %s then %s, pause %r)" % (
            changed_share(still, x_screenshot()), still_frame, r("frame").get("frame"), r({"cmd": "host_pause"})))
        r({"cmd": "host_pause", "on": 0})
        check(until(lambda: changed_share(still, x_screenshot()) > 0.01), "running again, the sample moves")
        check(r({"cmd": "host_key", "name": "F1"}) == {"id": 0, "ok": True}, "F1 pushed")
        check(until(lambda: r("shortcut_menu")["open"] == 1), "the injected F1 opened the menu")
        check(until(lambda: changed_share(opened, x_screenshot()) < 0.05), "the same menu on screen")
        r({"cmd": "host_key", "name": "F1", "down": 1})
        r({"cmd": "host_key", "name": "F1", "down": 0})
        check(until(lambda: r("shortcut_menu")["open"] == 0), "a second F1, down then up, closed it")
        check(r({"cmd": "host_mouse", "x": 200, "y": 150}) == {"id": 0, "ok": True}, "a click pushed")
        check(r({"cmd": "host_mouse", "x": 200, "y": 150, "wheel": -1}) == {"id": 0, "ok": True}, "a wheel step")
        on, off = r({"cmd": "debug_key", "key": 7}), r({"cmd": "debug_key", "key": 7})
        check(on.get("ok") is True and off.get("ok") is True and on["state"] != off["state"] and
              on["state"].startswith("Geometry correction"), "developer key 7 toggles: %r %r" % (on, off))
        check(r({"cmd": "window_size", "w": 800, "h": 600}) == {"id": 0, "ok": True, "w": 800, "h": 600}, "resize")
        check(err(r({"cmd": "window_size", "w": 63, "h": 480})) == "need a window and 64<=w,h<=16384", "63 wide")
        check(ok(r({"cmd": "render_pass_refuse"})), "refusal switch with GL")
        r({"cmd": "render_pass_refuse", "on": 0})
    finally:
        dss.stop(port, proc)

    folder, port, proc = start_program(args, "window_rthread", ["--renderer", "opengl"], {"PSX_RENDER_THREAD": "1"})
    try:
        gl_checks(port, True)
        # The display ring's pictures are read on the render thread behind the drawing, never by taking
        # the context from it each frame; the ring still holds the screenshot's picture.
        check(dss.wait_frames(port, 20), "frames advance (render thread)")
        reasons = [a["reason"] for a in request(port, "render_thread").get("recent_acquires", [])]
        check("fbo_peek_deferred" not in reasons, "no frame's capture took the context: %r" % reasons)
        check(dss.ring_matches_screenshot(port), "the display ring equals the screenshot (render thread)")
        check("render thread on" in open(os.path.join(folder, "stdout.txt")).read(), "the render thread ran")
    finally:
        dss.stop(port, proc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--sample", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--window", action="store_true")
    args = ap.parse_args()
    for key in ("exe", "bios", "sample", "work"):
        setattr(args, key, os.path.abspath(getattr(args, key)))
    args.work = dss.own_work(args.work)
    if args.window:
        window(args)
    else:
        headless(args)
    sys.exit(dss.report("all %d checks passed" % CHECKS[0]))


if __name__ == "__main__":
    main()
