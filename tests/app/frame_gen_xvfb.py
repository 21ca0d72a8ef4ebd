#!/usr/bin/env python3
"""Frame generation in the real program (run by CTest under with_xvfb.sh): the sample in a window on the
OpenGL renderer with the render thread, frame generation switched on in settings.toml and the host's
refresh said to be 240 Hz against the guest's 60 frames a second (three generated frames between two
real ones). What is generated must not depend on how fast or busy the machine is: the run plans every
flip whatever it costs (PSX_FRAME_GEN_FORCE=1) and the guest's frames drive the render thread's clock
(PSX_FRAME_GEN_STEP=1: every generated frame is drawn at its slot, the guest waiting for it).

Checked:
- start-up says frame generation is on; the debug server's frame_gen command reports its status
  members in their order, generated frames beside real ones, and its frame report says both rates;
- a burst of consecutive window pictures (present_shot with PSX_PRESENT_SHOT_BURST) holds generated
  frames between real ones, and in each generated frame every vertex of the sample's turning triangle
  (a 2D element, interpolated between the two real frames; found here by its pure vertex colours) lies
  on the line between its places in the real frames before and after, at the share of the way its
  slot gives (0.25, 0.5 or 0.75, as the picture's place in the cycle says; give or take a display pixel
  for the measure), within 2 display pixels of that line (the vertex is found as the tip of its colour
  region, to about a pixel);
- the developer key 4 switches it off (no more generated frames over the next 30 frames shown) and on
  again;
- the frame_gen command sets the method and the switch.
The display image ring is off (PSX_DISPLAY_RING=0): while it runs, the render thread hands its context
over at every frame, which ends every generation cycle.
Usage: frame_gen_xvfb.py <velmorath> <bios image> <sample cue> <work folder> [<folder for the shots>]
"""
import json
import os
import re
import shutil
import struct
import sys
import zlib

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from debug_server_session import decode_png as read_png  # noqa: E402
from window_run import Run as WindowRun, check, own_work, report, request_text, wait_for  # noqa: E402

EXE, BIOS, SAMPLE, WORK = (os.path.abspath(a) for a in sys.argv[1:5])
SHOTS_OUT = os.path.abspath(sys.argv[5]) if len(sys.argv) > 5 else None

# The frame_gen status members, in order, as the renderer's report lists them.
KEYS = ["enabled", "active", "forced", "generated", "real", "flips", "dups", "flushed", "not_planned", "last_n",
        "slots", "flip_vblanks", "refresh_hz", "real_ms", "gen_ms", "gen_cpu_ms", "gen_gpu_ms", "swap_ms",
        "match_ms", "prims", "views", "pairs", "inliers", "src_triangles", "breaker_s", "trips", "last_trip",
        "held_s", "last_hold", "swaps", "gen_samples", "gen_cold", "gen_probes", "ignored_late", "ignored_bp",
        "real_cpu_ms", "real_gpu_ms", "ceiling", "trips_late", "trips_backed_up", "trips_behind", "place_camera",
        "place_object", "place_neighbour", "place_unchanged", "cam_angle_deg", "cam_shift", "clamped", "guessed",
        "verdict_ok", "rejected", "reject_why", "noplan_why", "rp_ms", "rp_zn", "reprojected",
        "reproject_fallback", "reproject", "np", "end_ahead", "end_bp", "end_phase"]


def corner(picture, channel, scale):
    """Where the sample's turning triangle has its vertex of one pure colour (0 red, 1 green, 2 blue;
    guest/sample/main.c): among the pixels near the triangle's circle (centre 160, 120, radius 80 in
    display pixels) whose channel is above 235 and the other two below 30, the mean of those farthest
    from the centre (the vertex is the triangle's point on the circle); None without any."""
    w, h, rows = picture
    cx, cy, r = 160 * scale, 120 * scale, 90 * scale
    found = []
    for y in range(max(cy - r, 0), min(cy + r, h)):
        row = rows[y]
        for x in range(max(cx - r, 0), min(cx + r, w)):
            p = row[3 * x:3 * x + 3]
            if p[channel] > 235 and all(p[c] < 30 for c in range(3) if c != channel):
                found.append(((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2, x + 0.5, y + 0.5))
    if not found:
        return None
    far = max(f[0] for f in found) ** 0.5
    tip = [f for f in found if f[0] ** 0.5 >= far - 1.5 * scale]
    return (sum(f[1] for f in tip) / len(tip), sum(f[2] for f in tip) / len(tip))


class Run(WindowRun):
    """The sample with frame generation switched on in settings.toml and a 240 Hz host refresh."""

    def __init__(self, name, env_extra):
        env = {"PSX_HOST_REFRESH_HZ": "240", "PSX_DISPLAY_RING": "0", "PSX_INTERNAL_RESOLUTION": "native",
               "PSX_AA_MODE": "off", "PSX_DYNRES": "0", "PSX_FRAME_REPORT_MS": "1000"}
        env.update(env_extra)
        super().__init__(EXE, BIOS, SAMPLE, WORK, name, env,
                         "[video]\nrenderer = \"opengl\"\nrender_thread = true\nframe_generation = true\n")

    def status(self, extra=None):
        req = {"cmd": "frame_gen"}
        req.update(extra or {})
        text = request_text(self.port, req)
        return text, json.loads(text)


SHOT_NAME = re.compile(r"^shot_(\d\d)_([rg])_f(\d+)\.png$")


def burst(run, n):
    """Twelve consecutive window pictures: (kind, flip count, path) in the order they were swapped."""
    text = request_text(run.port, {"cmd": "present_shot", "path": "fg%d/shot" % n})
    check(json.loads(text).get("ok") is True, "present_shot staged: " + text)
    folder = os.path.join(run.folder, "debug_output", "fg%d" % n)

    def written():
        names = sorted(name for name in os.listdir(folder) if SHOT_NAME.match(name)) if os.path.isdir(folder) else []
        return names if len(names) >= 12 else None
    names = wait_for("the burst", written, 60) or []
    shots = []
    for name in names:
        m = SHOT_NAME.match(name)
        shots.append((m.group(2), int(m.group(3)), os.path.join(folder, name)))
    return shots


def generated_between_real(run):
    """Generated frames lie between the real ones around them: in the burst, a real frame is read when
    its cycle starts, so the generated frames that follow the real frame b lead up to b from a, the
    real frame read before b, the k-th of them at k quarters of the way."""
    shots = burst(run, 0)
    check(len(shots) == 12, "a burst of twelve pictures: %r" % [os.path.basename(s[2]) for s in shots])
    kinds = "".join(s[0] for s in shots)
    check("rggg" in kinds, "the burst holds three generated frames after a real one: " + kinds)
    triples = []
    for i in range(len(shots)):
        if shots[i][0] != "g":
            continue
        b = next((j for j in range(i - 1, -1, -1) if shots[j][0] == "r"), None)
        a = next((j for j in range(b - 1, -1, -1) if shots[j][0] == "r"), None) if b is not None else None
        if a is not None and shots[b][1] == shots[a][1] + 1:
            triples.append((a, i, b, 0.25 * (i - b)))
    if not shots:
        return
    scale = read_png(shots[0][2])[0] // 320
    check(len(triples) >= 2, "generated frames with a real frame on either side: %d" % len(triples))
    measured = 0
    for a, g, b, want in triples:
        pictures = [read_png(shots[k][2]) for k in (a, g, b)]
        for channel, name in ((0, "red"), (1, "green"), (2, "blue")):
            pa, pg, pb = (corner(p, channel, scale) for p in pictures)
            if not (pa and pg and pb):
                continue
            dx, dy = pb[0] - pa[0], pb[1] - pa[1]
            span = (dx * dx + dy * dy) ** 0.5
            if span < 3 * scale:
                continue  # hardly moved between these two frames
            if span > 12 * scale:
                continue  # the tip was found elsewhere in one of the real frames (a tip moves about 5 a frame)
            share = ((pg[0] - pa[0]) * dx + (pg[1] - pa[1]) * dy) / (span * span)
            off = abs((pg[0] - pa[0]) * dy - (pg[1] - pa[1]) * dx) / span
            slack = 1.5 * scale / span  # the tip is found to about a display pixel in each picture
            check(abs(share - want) <= slack and off <= 2.0 * scale,
                  "the triangle's %s vertex in the generated frame lies %.2f of the way (its slot: %.2f; off by %.2f, "
                  "bound <= %.2f) between the real frames (%.1f, %.1f) -> (%.1f, %.1f), %.1f px off the line "
                  "(bound <= %.1f)" % (name, share, want, abs(share - want), slack, pa[0], pa[1], pb[0], pb[1], off,
                                       2.0 * scale))
            measured += 1
        if SHOTS_OUT and measured and not os.path.isdir(SHOTS_OUT):
            os.makedirs(SHOTS_OUT)
            for tag, k in (("1_real", a), ("2_generated", g), ("3_next_real", b)):
                shutil.copy(shots[k][2], os.path.join(SHOTS_OUT, "%s_%s" % (tag, os.path.basename(shots[k][2]))))
    check(measured >= 3, "vertices of the turning triangle measured in generated frames: %d" % measured)


def start():
    """The run: every flip planned, the guest's frames driving the render thread's clock."""
    run = Run("frame_gen", {"PSX_PRESENT_SHOT_BURST": "12", "PSX_FRAME_GEN_FORCE": "1", "PSX_FRAME_GEN_STEP": "1"})
    check(run.printed("velmorath: Smooth motion (frame generation) on (render thread, from surplus only)"),
          "start-up switches frame generation on with the render thread (settings.toml)")
    if not run.serving():
        check(False, "the program ran")
        return run
    check("velmorath: the render thread's clock driven by the guest's frames for the rest of the run "
          "(PSX_FRAME_GEN_STEP, debug)" in run.stderr(), "the stepped clock is said on standard error")
    st = wait_for("60 generated frames", lambda: run.status()[1].get("generated", 0) > 60 and run.status()[1], 120)
    check(bool(st), "generated frames: %s" % (st["generated"] if st else run.status()[0]))
    return run


def checks(run):
    text, st = run.status()
    keys = [k for k in json.loads(text, object_pairs_hook=lambda pairs: [p[0] for p in pairs])]
    check(keys[2:] == KEYS, "the status members in order: %r" % keys)
    check(st["enabled"] == 1 and st["forced"] == 1 and st["refresh_hz"] == 240.0 and st["slots"] == 4 and
          st["last_n"] == 3, "on, forced, three frames in each cycle of 4 slots: %s" % text)
    check(st["generated"] > 0 and st["real"] > 0 and st["verdict_ok"] == 1, "generated and real frames: %s" % text)
    report = wait_for("a frame report with generated frames", lambda: [
        line for line in run.stdout().splitlines() if "gen_fps=" in line and " gen_fps=0.0 " not in line], 30)
    check(bool(report), "the frame report counts generated frames per second")
    generated_between_real(run)

    run.key("4")
    check(run.printed("velmorath: toggle 4: Frame generation: off"), "key 4 switches it off")
    off = run.status()[1]
    later = wait_for("30 more frames shown", lambda: (lambda st: st if st["swaps"] >= off["swaps"] + 30 else None)(
        run.status()[1]), 60) or off
    check(off["enabled"] == 0 and later["swaps"] >= off["swaps"] + 30 and later["generated"] == off["generated"],
          "off: no more generated frames over %d frames shown (%d then %d)"
          % (later["swaps"] - off["swaps"], off["generated"], later["generated"]))
    run.key("4")
    check(run.printed("velmorath: toggle 4: Frame generation: on"), "key 4 switches it on again")
    check(bool(wait_for("generated frames again",
                        lambda: run.status()[1].get("generated", 0) > later["generated"] + 10, 30)),
          "on again: generated frames again: " + run.status()[0])

    text, st = run.status({"method": "reprojection"})
    check(st.get("reproject") == 1, "the command sets the reprojection method: " + text)
    text, st = run.status({"method": "redraw", "on": 0})
    check(st.get("reproject") == 0 and st.get("enabled") == 0, "and redraw, and switches it off: " + text)
    bad = json.loads(request_text(run.port, {"cmd": "frame_gen", "method": "warp"}))
    check(bad.get("ok") is False, "an unknown method is refused: %r" % bad)


def main():
    global WORK
    WORK = own_work(WORK)  # the run's folders; removed when every check passed
    run = start()
    try:
        if run.proc.poll() is None:
            checks(run)
        else:
            check(False, "the program kept running")
    finally:
        run.end()
    sys.exit(report())


main()
