#!/usr/bin/env python3
"""The sample's own mods, the catalog's bundled packages beside velmorath, on the real program as a
player meets them: the mods/bundled folder of the build copied beside the program and a feature
switched on in mods/state.toml as the README shows. One scenario a run:

in-between --presents N (a window under with_xvfb.sh, PSX_RENDER_PASS_VERIFY on, temporal blending's clock
  driven by the guest's frames with PSX_FRAME_BLEND_STEP, so that the host's presents fall at the same
  places in every frame on any machine): at a host refresh of N (2 or 4) times the sample's 59.94 Hz,
  every frame plans, and commits, a pass at each present before the next frame (exactly 1/2, or 1/4,
  2/4 and 3/4 of the way); every generation the GL side promotes is presented at each of the frame's
  presents (its images dumped by render_pass_dump hold exactly those phases; in the in-between picture
  at alpha the sample's turning triangle, its corners found where its sides meet, has turned on from
  the real frame's as the sample turns it by alpha, nearer to that than to its turn at either
  neighbouring phase, and further at each later phase); every pass restored the guest to the state
  hash it had before (no mismatch, no rollback fault); the mod's own counter (mod_counters) equals
  the committed passes of render_pass_stats, read in one host pause. At a refresh equal to the
  game's (N = 1) no present falls between two frames: no pass is wanted.
first-start (a window on a 1280x720 screen, no video.ini or settings.toml: the first start's
  fullscreen settings; the software renderer, which llvmpipe's first start picks, and OpenGL): with
  the widescreen mod off the picture is 4:3 between black bars; with it on the sample's world fills
  the sides and the HUD's title stays where and as large as it was. The pictures stay in the scratch
  folder (first_start_<renderer>_<off|on>.png).
draw-distance (headless): a game.toml naming the sample's draw-distance comparison (its global label
  sample_draw_distance, the word read from the sample's EXE) as a [[draw_distance.clamp]] site; with
  the widescreen mod on the sample's far beacon is drawn, without it (or without the site) it is not.
packages (a window): the bezel's artwork in the bars of a widened window; the HD pack's square; with
  no mod on, developer toggle 3's lines name no mod; the README's small manifest, installed as the
  README says, opens its pack; the HD pack, given a pack folder of the player's as the README says,
  dumps there (its "dump" option on), and the dump moved into its replacements/ under its own name and
  recoloured replaces the sample's font at the next start; with settings.toml naming the software
  renderer, the HD pack's start says that renderer draws no replacements, and the in-between frames'
  and the bezel's starts that the run draws with OpenGL; a switched-on mod whose manifest is broken gets the
  "Mod Not Applied" box and an actionable line on standard output, and one not installed a line too.
Usage: sample_mods_session.py <scenario> --exe ... --bios ... --sample ... --bundled ... --work ...
       [--presents N (in-between)] [--nm ... --elf ... --sample-exe ... (draw-distance)] [--readme ... (packages)]
"""
import argparse
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(HERE, "..", "app"))
from debug_server_session import (check, free_port, install, own_work, png_rows, report, request, start,  # noqa: E402
                                  stop, wait_listening)

ARGS = None
STATE_HEAD = "format_version = 2\n"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def switched_on(*features):
    """mods/state.toml as the README writes it: one [[feature]] block per (package, feature, values)."""
    text = STATE_HEAD
    for pid, fid, values in features:
        text += '\n[[feature]]\npackage_id = "%s"\nid = "%s"\nenabled = true\n' % (pid, fid)
        if values:
            text += "\n[feature.values]\n" + "".join("%s = %s\n" % kv for kv in values.items())
    return text


def game_folder(name, state, video_ini=None):
    """A folder with the program, the BIOS, the bundled mods and state.toml (none when empty)."""
    folder = os.path.join(ARGS.run, name)
    program = install(ARGS.exe, ARGS.bios, folder)
    shutil.copytree(ARGS.bundled, os.path.join(folder, "mods", "bundled"))
    if state:
        write(os.path.join(folder, "mods", "state.toml"), state)
    if video_ini is not None:
        write(os.path.join(folder, "video.ini"), video_ini)
    return folder, program


def display_env(extra=None):
    env = {"DISPLAY": os.environ.get("DISPLAY", ""), "XAUTHORITY": os.environ.get("XAUTHORITY", ""),
           "SDL_AUDIODRIVER": "dummy"}
    env.update(extra or {})
    return env


class Game:
    """velmorath on the sample disc in folder with a debug port."""

    def __init__(self, folder, program, args, env):
        self.folder = folder
        self.port = free_port()
        self.proc = start(program, args + ["--disc", ARGS.sample, "--debug-port", str(self.port)], folder, env)

    def listening(self):
        ok = wait_listening(self.port, self.proc, 120)
        check(ok, "%s: the debug server answers" % os.path.basename(self.folder))
        return ok

    def frames(self, n, seconds=120):
        began = time.time()
        deadline = began + seconds
        while self.proc.poll() is None and time.time() < deadline:
            if request(self.port, "frame").get("frame", 0) >= n:
                print("%s: %d frames in %.1f s (limit %d s)" % (os.path.basename(self.folder), n, time.time() - began,
                                                             seconds), flush=True)
                return True
            time.sleep(0.05)
        check(False, "%s: %d frames ran" % (os.path.basename(self.folder), n))
        return False

    def shot(self, name):
        """The next presented picture (present_shot) as (w, h, rows of RGB bytes)."""
        seq = request(self.port, "present_shot_seq").get("seq", 0)
        staged = request(self.port, {"cmd": "present_shot", "path": name})
        check(staged.get("ok") is True, "present_shot: %r" % staged)
        deadline = time.time() + 60
        while time.time() < deadline and request(self.port, "present_shot_seq").get("seq", 0) <= seq:
            time.sleep(0.05)
        return read_png(staged["path"]) if staged.get("ok") and os.path.exists(staged["path"]) else (0, 0, [])

    def end(self):
        stop(self.port, self.proc)

    def out(self):
        return open(os.path.join(self.folder, "stdout.txt"), errors="replace").read()

    def err(self):
        return open(os.path.join(self.folder, "stderr.txt"), errors="replace").read()


def read_png(path):
    """(w, h, rows) of an 8-bit RGB or RGBA PNG the program wrote, rows as RGB bytes; alpha dropped."""
    w, h, colour, rows = png_rows(path, (2, 6))
    return w, h, rows if colour == 2 else [bytes(b for i, b in enumerate(r) if i % 4 != 3) for r in rows]


def read_rgba(path):
    """(w, h, RGBA bytes) of an 8-bit RGBA PNG (the texture dumps)."""
    w, h, _, rows = png_rows(path, (6,))
    return w, h, b"".join(rows)


def write_rgba(path, w, h, rgba):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + rgba[y * 4 * w:(y + 1) * 4 * w] for y in range(h))
    write(path, b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
          chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def count(picture, test, x0=0, x1=None, y0=0, y1=None):
    w, h, rows = picture
    n = 0
    for y in range(y0, h if y1 is None else y1):
        r = rows[y]
        for x in range(x0, w if x1 is None else x1):
            if test(r[3 * x], r[3 * x + 1], r[3 * x + 2]):
                n += 1
    return n


def title_box(picture):
    """x, y, width and height of the white ink of the sample's title line (the top 34 of 480 lines)."""
    w, h, rows = picture
    xs, ys = [], []
    for y in range(h * 34 // 480):
        r = rows[y]
        for x in range(w):
            if r[3 * x] >= 200 and r[3 * x + 1] >= 200 and r[3 * x + 2] >= 200:
                xs.append(x)
                ys.append(y)
    return (min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1) if xs else (0, 0, 0, 0)


# ---- in-between frames ----

def sample_sine_table():
    """quarter_sine of the sample's guest/sample/main.c (sin(i * pi / 128) * 4096 for i = 0..64), read there."""
    text = open(os.path.join(HERE, "..", "..", "guest", "sample", "main.c")).read()
    body = re.search(r"quarter_sine\[65\] = \{(.*?)\};", text, re.S).group(1)
    return [int(v) for v in body.split(",") if v.strip()]


QUARTER_SINE = sample_sine_table()


def c_div(a, b):
    """C's integer division (towards zero), as the sample computes."""
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def sample_isin_fine(a):
    def isin(i):
        i &= 255
        if i < 128:
            return QUARTER_SINE[i] if i < 64 else QUARTER_SINE[128 - i]
        return -QUARTER_SINE[i - 128] if i < 192 else -QUARTER_SINE[256 - i]
    u = a & 0xFFFFFFFF
    lo, hi = isin(u >> 8), isin((u >> 8) + 1)
    return lo + c_div((hi - lo) * (u & 255), 256)


def sample_triangle(t):
    """The sample's turning triangle at its time t (256 a frame; draw_layers in main.c): its red, green and
    blue corners in display pixels, each placed at a whole pixel as the guest places it."""
    corners = []
    for i in range(3):
        ang = t * 2 + ((i * 85) << 8)
        corners.append((160 + c_div(sample_isin_fine(ang + (64 << 8)) * 80, 4096),
                        120 + c_div(sample_isin_fine(ang) * 80, 4096)))
    return corners


def line_through(points):
    """The total-least-squares line through points: a point on it and its unit direction."""
    n = len(points)
    mx, my = sum(p[0] for p in points) / n, sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    syy = sum((p[1] - my) ** 2 for p in points)
    sxy = sum((p[0] - mx) * (p[1] - my) for p in points)
    a = 0.5 * math.atan2(2 * sxy, sxx - syy)
    return (mx, my), (math.cos(a), math.sin(a))


def drawn_triangle(picture):
    """The red, green and blue corners (display pixels) of the sample's Gouraud triangle as a picture
    shows it, None when a side of it shows for less than about a third of its length. Found in two
    steps, past the square, the cube and the text over it. Its pixels (those whose colours add up to
    full, as the background's do not) each place themselves by their shares of red, green and blue in
    the unturned triangle (centre 160, 120, radius 80, the red corner at angle 0; main.c): the turn
    most of them agree on places the triangle to a pixel or two. Then each side is the line through
    the triangle's pixels along it that border the background (the share of the corner across is nil
    there), and each corner is where two sides meet: within a few tenths of a pixel of where the guest
    put it, where the few pure pixels at a corner move by a pixel with the dithering."""
    w, h, rows = picture
    scale = w / 320.0
    every = max(1, int(scale))  # a pixel of each display pixel is enough for the votes
    unturned = [2 * math.pi * i * 85 / 256 for i in range(3)]
    ux = [80 * math.cos(a) for a in unturned]
    uy = [80 * math.sin(a) for a in unturned]
    votes = [0] * 720
    for y in range(int(30 * scale), int(210 * scale), every):
        row = rows[y]
        dy = (y + 0.5) / scale - 120
        for x in range(int(70 * scale), int(250 * scale), every):
            r, g, b = row[3 * x], row[3 * x + 1], row[3 * x + 2]
            total = r + g + b
            if total < 190 or total > 290:
                continue
            dx = (x + 0.5) / scale - 160
            qx = (r * ux[0] + g * ux[1] + b * ux[2]) / total
            qy = (r * uy[0] + g * uy[1] + b * uy[2]) / total
            d = math.hypot(dx, dy)
            if d > 25 and abs(d - math.hypot(qx, qy)) < 8:
                votes[int((math.atan2(dy, dx) - math.atan2(qy, qx)) % (2 * math.pi) * 720 / (2 * math.pi)) % 720] += 1
    peak = max(range(720), key=lambda v: sum(votes[(v + k) % 720] for k in range(-4, 5)))
    turned = (peak + 0.5) * math.pi / 360
    rough = [(160 + 80 * math.cos(turned + a), 120 + 80 * math.sin(turned + a)) for a in unturned]
    cos_t, sin_t = math.cos(turned), math.sin(turned)

    def dark(x, y):
        return sum(rows[y][3 * x:3 * x + 3]) < 190
    sides = []
    for k in range(3):  # the side across corner k
        a, b = [rough[j] for j in range(3) if j != k]
        length = math.hypot(b[0] - a[0], b[1] - a[1])
        ex, ey = (b[0] - a[0]) / length, (b[1] - a[1]) / length
        points = []
        for y in range(int((min(a[1], b[1]) - 5) * scale), int((max(a[1], b[1]) + 5) * scale)):
            row = rows[y]
            py = (y + 0.5) / scale
            for x in range(int((min(a[0], b[0]) - 5) * scale), int((max(a[0], b[0]) + 5) * scale)):
                px = (x + 0.5) / scale
                along = (px - a[0]) * ex + (py - a[1]) * ey
                if along < 8 or along > length - 8 or abs((px - a[0]) * ey - (py - a[1]) * ex) > 4:
                    continue
                colour = row[3 * x:3 * x + 3]
                total = sum(colour)
                if total < 190 or total > 290 or colour[k] > 0.08 * total:
                    continue
                # Only the triangle's own pixels: their colours place them where they are in the turned
                # triangle (the square's cells, some of them as bright, do not).
                qx = (colour[0] * ux[0] + colour[1] * ux[1] + colour[2] * ux[2]) / total
                qy = (colour[0] * uy[0] + colour[1] * uy[1] + colour[2] * uy[2]) / total
                if math.hypot(160 + qx * cos_t - qy * sin_t - px, 120 + qx * sin_t + qy * cos_t - py) > 8:
                    continue
                if dark(x - 1, y) or dark(x + 1, y) or dark(x, y - 1) or dark(x, y + 1):
                    points.append((px, py))
        for within in (1.5, 0.75):
            if len(points) < 0.25 * length * scale:
                return None
            (mx, my), (dx, dy) = line_through(points)
            points = [p for p in points if abs((p[0] - mx) * dy - (p[1] - my) * dx) < within]
        if len(points) < 0.25 * length * scale:
            return None
        sides.append(line_through(points))
    corners = []
    for k in range(3):
        (a, da), (b, db) = [sides[j] for j in range(3) if j != k]
        along = ((b[0] - a[0]) * db[1] - (b[1] - a[1]) * db[0]) / (da[0] * db[1] - da[1] * db[0])
        corners.append((a[0] + along * da[0], a[1] + along * da[1]))
    return corners


def turn(a, b):
    """How far triangle b is turned from triangle a (radians): the mean of its corners' turns about its
    centre."""
    ca = (sum(p[0] for p in a) / 3, sum(p[1] for p in a) / 3)
    cb = (sum(p[0] for p in b) / 3, sum(p[1] for p in b) / 3)
    turns = [(math.atan2(q[1] - cb[1], q[0] - cb[0]) - math.atan2(p[1] - ca[1], p[0] - ca[0]) + math.pi) %
             (2 * math.pi) - math.pi for p, q in zip(a, b)]
    return sum(turns) / 3


def stats(game):
    return request(game.port, "render_pass_stats")


def paused(game):
    """render_pass_stats, mod_counters and the frame, read in one host pause (the frames stand still)."""
    check(request(game.port, {"cmd": "host_pause", "on": 1}).get("ok") is True, "the host pauses")
    st = stats(game)
    counters = request(game.port, "mod_counters")
    frame = request(game.port, "frame").get("frame", 0)
    request(game.port, {"cmd": "host_pause", "on": 0})
    mine = [c for c in counters.get("counters", []) if c.get("name") == "sample.in_between_passes"]
    return st, (mine[0]["count"] if len(mine) == 1 else None), frame


def in_between_run(name, presents):
    """One run at a host refresh of presents times the sample's 59.94 frames a second: presents - 1
    presents fall between two frames, at k / presents of the way, each a phase every frame plans."""
    refresh = 59.94 * presents
    phases = [round(k * 65536 / presents) for k in range(1, presents)]
    state = switched_on(("sample-in-between-frames", "in-between", None))
    video = "fullscreen=0\ninternal_res=480\ndynres=0\ntexfilter=0\npost_aa=0\n"
    env = display_env({"PSX_HOST_REFRESH_HZ": "%.2f" % refresh, "PSX_RENDER_PASS_VERIFY": "1",
                       "PSX_DISPLAY_RING": "0", "PSX_FRAME_BLEND_STEP": "1"})
    folder, program = game_folder(name, state, video)
    game = Game(folder, program, ["--renderer", "opengl"], env)
    try:
        if not game.listening() or not game.frames(30):
            return
        check("frame-interpolation blend = hold (render passes supply in-between frames)" in game.out(),
              "%s: the mod presents from render passes: %s" % (name, game.out()[-1500:]))
        check(re.search(r"GL temporal frame blending enabled: %s presents/s" % re.escape("%.1f" % refresh),
                        game.out()) is not None, "%s: blending at the host's %.2f Hz" % (name, refresh))
        check("temporal blending's clock driven by the guest's frames" in game.err(),
              "%s: the guest's frames drive blending's clock" % name)
        # Past the first frames, whose passes made their GL objects and taught the planner their cost.
        game.frames(90)
        a, _, frame_a = paused(game)
        # Two generations dumped at four turns of the scene, 21 frames (a sixth of a turn) apart: the
        # triangle's corners hide under the square and the cube for stretches of some 13 frames, which
        # hold one pair at most.
        folder_gens = os.path.join(folder, "debug_output", "gens")
        for k in range(4):
            game.frames(frame_a + 21 * k)
            dump = request(game.port, {"cmd": "render_pass_dump", "path": "gens", "count": 2})
            check(dump.get("ok") is True, "%s: generation dumps armed: %r" % (name, dump))
        game.frames(frame_a + 84)
        b, counted, frame_b = paused(game)

        def delta(key):
            return b.get(key, 0) - a.get(key, 0)
        frames = frame_b - frame_a
        if not phases:
            check(b.get("wanted") == 0 and b.get("plans") == 0 and b.get("passes") == 0 and b.get("aborted") == 0,
                  "%s: no present between two frames, no pass: %r" % (name, b))
            return
        # Every frame plans a phase for each present before the next frame, and commits each one.
        check(frames >= 84 and delta("plans") == frames,
              "%s: each of %d frames planned its passes (%d plans)" % (name, frames, delta("plans")))
        check(delta("wanted") == len(phases) * frames and delta("planned") == delta("wanted") and
              delta("passes") == delta("planned") and delta("refused") == 0,
              "%s: %d passes a frame wanted, planned and committed (%d frames: %d, %d, %d; %d refused)"
              % (name, len(phases), frames, delta("wanted"), delta("planned"), delta("passes"), delta("refused")))
        adm = b.get("admission", {})
        check(adm.get("wanted") == len(phases) and adm.get("planned") == len(phases),
              "%s: the last plan: %r" % (name, adm))
        # Each frame's generation is promoted at the next frame and shows at each of its presents.
        check(delta("promotions") == frames and delta("pass_presents") == presents * frames and
              delta("unmatched_flips") == 0 and delta("expired") == 0,
              "%s: %d generations promoted and presented %d times a frame (%d, %d; %d unmatched, %d expired)"
              % (name, frames, presents, delta("promotions"), delta("pass_presents"), delta("unmatched_flips"),
                 delta("expired")))
        check(b.get("aborted") == 0 and b.get("watchdog") == 0 and b.get("device_reads") == 0 and
              b.get("vram_leaks") == 0 and b.get("disabled") == 0, "%s: no pass rolled back as a fault: %r" % (name, b))
        check(b.get("verify_mismatch") == 0 and b.get("verify_checks", 0) >= b.get("passes", 1) > 0,
              "%s: every pass left the guest's state hash as it was (%s checks, %s mismatches)"
              % (name, b.get("verify_checks"), b.get("verify_mismatch")))
        check(b.get("span_failures") == 0 and b.get("spans", 0) >= b.get("passes", 1),
              "%s: each pass ran the sample's in-between code to its end" % name)
        check(counted == b.get("passes"), "%s: the mod's counter is the committed passes: %r against %s"
              % (name, counted, b.get("passes")))

        # The dumped generations: the real frame (image 0) and an in-between picture at each phase,
        # whose triangle has turned on from the real frame's as the sample turns it by that phase.
        gens = {}
        for n in sorted(os.listdir(folder_gens)) if os.path.isdir(folder_gens) else []:
            m = re.match(r"g(\d+)_(\d+)_a(\d+)\.png$", n)
            if m:
                gens.setdefault(int(m.group(1)), []).append((int(m.group(3)), os.path.join(folder_gens, n)))
        check(len(gens) == 8, "%s: generations dumped: %d" % (name, len(gens)))
        step = 2 * 2 * math.pi / 256  # a frame's turn (main.c)
        spacing = 65536 // presents
        between = 0
        for serial in sorted(gens):
            images = dict(gens[serial])
            check(sorted(images) == [0] + phases, "%s: generation %d holds the real frame and the phases %r: %r"
                  % (name, serial, phases, sorted(images)))
            real = drawn_triangle(read_png(images[0])) if 0 in images else None
            if not real:
                continue
            # The frame the real picture shows: the one whose triangle it is turned least from (a turn
            # of the scene is 128 frames). The sample places each corner at a whole pixel, so its
            # triangle at a phase is turned by the phase give or take 0.13 of a frame, more than half
            # the phases' spacing at 240 Hz: each picture is held to the sample's own triangle at its
            # phase, and must be nearer to it than to the one at either neighbouring phase (the real
            # frames at 0 and 1 included), so that a picture drawn at a neighbouring phase fails.
            frame = min(range(128), key=lambda f: abs(turn(sample_triangle(256 * f), real)))

            def expected(alpha):
                return turn(sample_triangle(256 * frame), sample_triangle(256 * frame + (alpha >> 8))) / step
            measured = []
            for alpha, path in sorted(gens[serial]):
                if alpha == 0:
                    continue
                drawn = drawn_triangle(read_png(path))
                if not drawn:
                    continue
                share = turn(real, drawn) / step
                own, before, after = expected(alpha), expected(alpha - spacing), expected(alpha + spacing)
                within = min(own - before, after - own) / 2
                what = ("%s: generation %d (frame %d): the in-between picture at %.3f shows the scene turned %.3f "
                        "of a frame on, the sample's own %.3f (off by %.3f, bound < %.3f; the neighbouring phases' "
                        "%.3f and %.3f)" % (name, serial, frame, alpha / 65536.0, share, own, abs(share - own), within,
                                            before, after))
                print(what, flush=True)
                check(abs(share - own) < within, what)
                measured.append((alpha, round(share, 3)))
                between += 1
            print("%s: generation %d (frame %d): turned %r" % (name, serial, frame, measured), flush=True)
            # Each later phase shows the scene turned further on.
            check(all(a[1] < b[1] for a, b in zip(measured, measured[1:])),
                  "%s: generation %d: the scene turns further at each later phase: %r" % (name, serial, measured))
        print("%s: %d of %d in-between pictures measured" % (name, between, 8 * len(phases)), flush=True)
        check(between >= 2 * len(phases), "%s: in-between pictures measured: %d" % (name, between))
    finally:
        game.end()


def in_between():
    # Temporal blending's clock stepped by the guest's frames (PSX_FRAME_BLEND_STEP): the presents fall
    # at the same places in every frame, and the passes' spare time is the same, on any machine. At
    # --presents 1 the display is no faster than the game: no present falls between two frames.
    in_between_run("in_between_%d" % (60 * ARGS.presents), ARGS.presents)


# ---- first start ----

def first_start():
    near_black = lambda r, g, b: max(r, g, b) <= 6  # noqa: E731
    for renderer, args in (("software", []), ("opengl", ["--renderer", "opengl"])):
        pictures = {}
        for wide in (False, True):
            state = switched_on(("sample-widescreen", "wide", None)) if wide else ""
            name = "first_start_%s_%s" % (renderer, "on" if wide else "off")
            folder, program = game_folder(name, state)
            game = Game(folder, program, args, display_env())
            try:
                if game.listening() and game.frames(90):
                    pictures[wide] = game.shot(name + ".png")
                    shutil.copy(os.path.join(folder, "debug_output", name + ".png"),
                                os.path.join(ARGS.work, name + ".png"))
            finally:
                game.end()
            check("wrote FAITHFUL defaults (fullscreen" in game.out() or
                  "wrote OPTIMAL defaults (fullscreen" in game.out(), "%s: the first start's fullscreen" % name)
        off, on = pictures.get(False, (0, 0, [])), pictures.get(True, (0, 0, []))
        if not off[0] or not on[0]:
            check(False, "%s: both pictures taken" % renderer)
            continue
        w, h = off[0], off[1]
        check((w, h) == (1280, 720) and (on[0], on[1]) == (1280, 720), "%s: fullscreen on the 1280x720 screen" % renderer)
        bar = (w - h * 4 // 3) // 2
        side = bar * h * 2
        dark_off = count(off, near_black, 0, bar - 4) + count(off, near_black, w - bar + 4, w)
        dark_on = count(on, near_black, 0, bar - 4) + count(on, near_black, w - bar + 4, w)
        print("%s: %d of the bars' %d pixels dark at 4:3 (bound >= %d), %d at 16:9 (bound <= %d)"
              % (renderer, dark_off, side, (side - 16 * h) * 99 // 100, dark_on, side // 100), flush=True)
        check(dark_off >= (side - 16 * h) * 99 // 100, "%s, widescreen off: 4:3 between black bars (%d of %d dark)"
              % (renderer, dark_off, side))
        check(dark_on <= side // 100, "%s, widescreen on: the sample's world fills the sides (%d of %d dark)"
              % (renderer, dark_on, side))
        t_off, t_on = title_box(off), title_box(on)
        check(t_off[2] > 0 and all(abs(a - b) <= 2 for a, b in zip(t_off, t_on)),
              "%s: the HUD's title stays where and as large as it was (%r at 4:3, %r at 16:9)" % (renderer, t_off, t_on))


# ---- draw distance ----

def sample_draw_distance_site():
    """The address of the sample's label sample_draw_distance and the word there, from its ELF and EXE."""
    listing = subprocess.run([ARGS.nm, ARGS.elf], capture_output=True, text=True, check=True).stdout
    addr = next(int(line.split()[0], 16) & 0xFFFFFFFF for line in listing.splitlines()
                if line.endswith(" sample_draw_distance"))
    exe = open(ARGS.sample_exe, "rb").read()
    t_addr = struct.unpack("<I", exe[0x18:0x1C])[0]
    word = struct.unpack("<I", exe[0x800 + addr - t_addr:0x800 + addr - t_addr + 4])[0]
    return addr, word


def draw_distance():
    addr, word = sample_draw_distance_site()
    check(word >> 26 == 0x0A and (word >> 21) & 31 == 8, "the site is SLTI reading $8: %08X" % word)
    game_toml = ('[game]\nname = "Velmorath sample"\nexe = "SAMPLE.EXE"\nload_address = "80010000"\n'
                 'entry_pc = "80010000"\ntext_size = "4000"\nstack_base = "801FFFF0"\n\n[recompiler]\n'
                 'seeds = "seeds.txt"\n')
    clamp = '\n[[draw_distance.clamp]]\naddress = "%08X"\nexpected = "%08X"\nreg = 8\nmax = 8191\n' % (addr, word)
    orange = lambda r, g, b: r >= 230 and 100 <= g <= 150 and b <= 30  # noqa: E731
    for name, wide, site, seen in (("clamp_wide", True, True, True), ("clamp_no_mod", False, True, False),
                                   ("wide_no_site", True, False, False)):
        state = switched_on(("sample-widescreen", "wide", None)) if wide else ""
        folder, program = game_folder("draw_distance_" + name, state)
        write(os.path.join(folder, "game.toml"), game_toml + (clamp if site else ""))
        game = Game(folder, program, ["--headless"], {})
        try:
            if game.listening() and game.frames(60):
                r = request(game.port, {"cmd": "screenshot", "path": name + ".png"})
                picture = read_png(r["path"]) if r.get("ok") else (0, 0, [])
                beacon = count(picture, orange) if picture[0] else -1
                check(beacon >= 200 if seen else beacon == 0,
                      "%s: the far beacon is %s (%d orange pixels)" % (name, "drawn" if seen else "not drawn", beacon))
        finally:
            game.end()


# ---- packages ----

def window_of(proc, name=None, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        cmd = ["xdotool", "search"] + (["--name", name] if name else ["--pid", str(proc.pid)])
        found = subprocess.run(cmd, capture_output=True, text=True).stdout.split()
        if found:
            return found[-1]
        time.sleep(0.1)
    return None


def widescreen_toggle(game):
    """Developer toggle 3 (widescreen), pressed in the window of a run with no mod switched on: its lines
    name no mod."""
    window = window_of(game.proc)
    check(window is not None, "the window is found")
    if not window:
        return
    subprocess.run(["xdotool", "key", "--window", window, "3"], capture_output=True, timeout=20)
    deadline = time.time() + 60
    while time.time() < deadline and "velmorath: toggle 3: " not in game.out():
        time.sleep(0.1)
    out = game.out()
    check("velmorath: toggle 3: Widescreen: 16:9 native-wide (engine only)" in out, "toggle 3 turns widescreen on")
    check("velmorath: fixed display aspect 16:9\n" in out and "mod selected" not in out,
          "toggle 3 says the display aspect it fixed, and names no mod: %s" % out[-600:])


def packages():
    video = "fullscreen=0\ninternal_res=480\ndynres=0\ntexfilter=0\npost_aa=0\nfmv_chroma=0\n"
    # The bezel in the bars of a window widened to 16:9.
    folder, program = game_folder("bezel", switched_on(("sample-bezel", "frame", None)), video)
    game = Game(folder, program, ["--renderer", "opengl"], display_env())
    try:
        if game.listening():
            window = window_of(game.proc)
            check(window is not None, "the window is found")
            if window:
                subprocess.run(["xdotool", "windowsize", "--sync", window, "1280", "720"], capture_output=True,
                               timeout=20)
            game.frames(90)
            w, h, rows = game.shot("bezel.png")
            green = lambda r, g, b: r <= 30 and (50 <= g <= 70 or 100 <= g <= 120) and 25 <= b <= 70  # noqa: E731
            bar = (w - h * 4 // 3) // 2 if w else 0
            shown = count((w, h, rows), green, 0, bar // 2)
            print("the bundled bezel's green in the left bar's outer half: %d pixels (bound >= %d)"
                  % (shown, (bar // 2) * h * 9 // 10), flush=True)
            check(bar > 8 and shown >= (bar // 2) * h * 9 // 10,
                  "the bars beside the 4:3 picture show the bundled bezel (%dx%d)" % (w, h))
    finally:
        game.end()
    check("mod selected bezel artwork " + os.path.join(folder, "mods", "bundled", "sample-bezel", "1.0.0",
                                                       "bezel.png") in game.out(), "the bundled artwork")
    check("needs OpenGL" not in game.out(), "no renderer moved where OpenGL draws already")

    # The HD pack's square: its cells' white dots and light rims, which the 64x64 picture has no room for
    # (white is 248 in the 15-bit picture the GPU draws).
    white = lambda r, g, b: r >= 240 and g >= 240 and b >= 240  # noqa: E731
    seen = {}
    for name, on in (("hd_off", False), ("hd_on", True)):
        folder, program = game_folder(name, switched_on(("sample-hd-textures", "hd", None)) if on else "", video)
        game = Game(folder, program, ["--renderer", "opengl"], display_env())
        try:
            if game.listening() and game.frames(120):
                picture = game.shot(name + ".png")
                seen[on] = count(picture, white, 0, None, picture[1] * 34 // 480, None) if picture[0] else 0
                if not on:
                    widescreen_toggle(game)
        finally:
            game.end()
    pack = os.path.join(ARGS.run, "hd_on", "mods", "bundled", "sample-hd-textures", "1.0.0", "pack")
    check("velmorath: HD textures: %s (replacements on, dumping off)" % pack in game.out(),
          "the bundled pack is opened: %s" % game.out()[-600:])
    check("draws no replacements" not in game.out(), "the OpenGL renderer draws them: no word against it")
    print("white pixels below the title: %r off, on (bound: on >= off + 300)" % seen, flush=True)
    check(seen.get(True, 0) >= seen.get(False, 0) + 300,
          "the square shows the HD picture's dots (%r white pixels off, on)" % seen)

    # The dump road as the README walks it: the bundled pack given a folder of the player's, out of the
    # build's mods/bundled, by its full path in [feature.resources], with the bundled square copied in;
    # the pack's dump of the sample's font, recoloured and moved into replacements/.
    folder, program = game_folder("hd_dump", "", video)
    pack = os.path.join(folder, "my-sample-pack")
    bundled_pack = os.path.join(ARGS.bundled, "sample-hd-textures", "1.0.0", "pack")
    for n in os.listdir(bundled_pack):
        if n.endswith("-00000000.png"):
            write(os.path.join(pack, n), open(os.path.join(bundled_pack, n), "rb").read())

    def own_pack(values):
        resources = "\n[feature.resources]\npack = %s\n" % json.dumps(pack)
        return switched_on(("sample-hd-textures", "hd", values)) + resources
    write(os.path.join(folder, "mods", "state.toml"), own_pack({"dump": "true"}))
    dumps = os.path.join(pack, "dumps")
    game = Game(folder, program, ["--renderer", "opengl"], display_env())
    try:
        if game.listening():
            game.frames(120)
            deadline = time.time() + 60
            while time.time() < deadline and not (os.path.isdir(dumps) and os.listdir(dumps)):
                time.sleep(0.2)
    finally:
        game.end()
    check("velmorath: HD textures: %s (replacements on, dumping on)" % pack in game.out(),
          "the player's folder, dumping on: %s" % game.out()[-600:])
    check(os.path.isdir(os.path.join(pack, "replacements")), "the program made the folder's replacements/")
    names = sorted(os.listdir(dumps)) if os.path.isdir(dumps) else []
    font = [n for n in names if n.startswith("texupload-P4-")]
    check(len(font) == 1, "the font's texture is dumped: %r" % names)
    if font:
        w, h, rgba = read_rgba(os.path.join(dumps, font[0]))
        green = bytearray(rgba)
        for i in range(0, len(green), 4):
            if green[i + 3]:
                green[i:i + 3] = b"\x00\xff\x00"
        write_rgba(os.path.join(pack, "replacements", font[0]), w, h, bytes(green))
        shutil.rmtree(dumps)
        write(os.path.join(folder, "mods", "state.toml"), own_pack(None))
        game = Game(folder, program, ["--renderer", "opengl"], display_env())
        try:
            if game.listening() and game.frames(120):
                picture = game.shot("dump_moved.png")
                band = picture[1] * 34 // 480 if picture[0] else 0
                greens = count(picture, lambda r, g, b: r <= 40 and g >= 220 and b <= 40, 0, None, 0, band)
                whites = count(picture, white, 0, None, 0, band)
                print("the title band: %d green pixels (bound >= 200), %d white (bound 0)" % (greens, whites),
                      flush=True)
                check(greens >= 200 and whites == 0, "the title is drawn with the moved dump: %d green, %d white"
                      % (greens, whites))
        finally:
            game.end()
        check("texture pack '%s': 2 replacements" % pack in game.out(),
              "the moved dump counts beside the square's: %s" % game.out()[-800:])

    # The software renderer that settings.toml names (as the first start on a software OpenGL saves it):
    # the HD pack's replacements are not drawn, and the in-between frames' and the bezel's mods run the
    # game on OpenGL; with --renderer software they stay on it and draw nothing, which the run says.
    kept = ("velmorath: a mod switched on needs OpenGL (%s): --renderer software keeps the software renderer, "
            "which draws none of it\n")
    for name, feature, said, backend, args in (
            ("in_between_software_named", ("sample-in-between-frames", "in-between", None),
             kept % "temporal blending", "software", ["--renderer", "software"]),
            ("bezel_software_named", ("sample-bezel", "frame", None), kept % "bezel artwork", "software",
             ["--renderer", "software"]),
            ("hd_software", ("sample-hd-textures", "hd", None),
             "velmorath: HD textures: the software renderer draws no replacements; the OpenGL renderer does "
             "(--renderer opengl, or renderer = \"opengl\" in settings.toml's [video])\n", "software", []),
            ("in_between_software", ("sample-in-between-frames", "in-between", None),
             "velmorath: a mod switched on needs OpenGL (temporal blending): this run draws with the OpenGL "
             "renderer, not the software renderer named in settings.toml or game.toml\n", "opengl", []),
            ("bezel_software", ("sample-bezel", "frame", None),
             "velmorath: a mod switched on needs OpenGL (bezel artwork): this run draws with the OpenGL "
             "renderer, not the software renderer named in settings.toml or game.toml\n", "opengl", [])):
        folder, program = game_folder(name, switched_on(feature), video)
        write(os.path.join(folder, "settings.toml"), '[video]\nrenderer = "software"\n')
        game = Game(folder, program, args, display_env())
        try:
            if game.listening():
                game.frames(30)
        finally:
            game.end()
        out = game.out()
        check(said in out and "velmorath: renderer backend requested: %s\n" % backend in out,
              "%s: the run says what draws: %s" % (name, out[-1500:]))

    # The README's own small manifest, installed as it says with the sample pack's image in pack/.
    readme = open(ARGS.readme, encoding="utf-8").read()
    m = re.search(r"holding this `manifest.toml`.*?```toml\n(.*?)```", readme, re.S)
    check(m is not None, "the README shows a complete manifest")
    if m:
        folder, program = game_folder("readme", switched_on(("my-textures", "hd", None)), video)
        mine = os.path.join(folder, "mods", "installed", "my-textures", "1.0.0")
        write(os.path.join(mine, "manifest.toml"), m.group(1))
        shutil.copytree(os.path.join(ARGS.bundled, "sample-hd-textures", "1.0.0", "pack"), os.path.join(mine, "pack"))
        game = Game(folder, program, ["--renderer", "opengl"], display_env())
        try:
            if game.listening():
                game.frames(30)
        finally:
            game.end()
        check("velmorath: HD textures: %s (replacements on, dumping off)" % os.path.join(mine, "pack") in game.out(),
              "the README's manifest works as written: %s %s" % (game.out()[-600:], game.err()[-600:]))

    # A broken manifest and a mod that is not installed, both switched on beside a working one.
    state = switched_on(("sample-broken", "main", None), ("sample-missing", "main", None),
                        ("sample-widescreen", "wide", None))
    folder, program = game_folder("broken", state, video)
    broken = os.path.join(folder, "mods", "installed", "sample-broken", "1.0.0", "manifest.toml")
    write(broken, 'format_version = 10\nid = "sample-broken"\nversion = "1.0.0"\nname = "Broken\n')
    game = Game(folder, program, ["--renderer", "opengl"], display_env())
    try:
        box = window_of(game.proc, "Mod Not Applied", 60)
        check(box is not None, "the broken mod gets the Mod Not Applied box")
        if box:
            subprocess.run(["xdotool", "windowactivate", "--sync", box], capture_output=True, timeout=20)
            subprocess.run(["xdotool", "key", "--window", box, "Return"], capture_output=True, timeout=20)
        if game.listening():
            game.frames(30)
    finally:
        game.end()
    out, err = game.out(), game.err()
    check(re.search(r"Mod Not Applied: sample-broken: its manifest cannot be read: %s: " % re.escape(broken), err)
          is not None, "the box names the manifest and its reason: %s" % err[-800:])
    check("velmorath: mod sample-broken is switched on but cannot be used: %s: " % broken in out and
          "Mend its manifest.toml, or switch the mod off in %s" % os.path.join(folder, "mods", "state.toml") in out,
          "standard output says what to do: %s" % out[-1200:])
    check("velmorath: mod sample-missing is switched on in %s but is not installed: put its folder in %s"
          % (os.path.join(folder, "mods", "state.toml"),
             os.path.join(folder, "mods", "installed", "sample-missing", "<version>")) in out,
          "and for the mod that is not installed")
    check("not in this build's mod catalog" not in out, "no catalog jargon")
    check("mod selected fixed display aspect 16:9" in out, "the working mod still applies")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("scenario", choices=["in-between", "first-start", "draw-distance", "packages"])
    for name in ("exe", "bios", "sample", "bundled", "work"):
        ap.add_argument("--" + name, required=True)
    for name in ("nm", "elf", "sample-exe", "readme"):
        ap.add_argument("--" + name)
    ap.add_argument("--presents", type=int, choices=[1, 2, 4], default=2)
    ARGS = ap.parse_args()
    for name in ("exe", "bios", "sample", "bundled", "work"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    # The run's game folders in a folder of its own; the pictures kept for a look go to ARGS.work.
    ARGS.run = own_work(ARGS.work)
    {"in-between": in_between, "first-start": first_start, "draw-distance": draw_distance,
     "packages": packages}[ARGS.scenario]()
    return report("sample mods session (%s): all checks passed" % ARGS.scenario)


if __name__ == "__main__":
    sys.exit(main())
