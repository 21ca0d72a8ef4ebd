#!/usr/bin/env python3
"""The first start of the real program in a window, as a player meets it on a fresh folder without video.ini
(run by CTest under with_xvfb.sh on a 1920x1080 screen, alone and under openbox).

Checked:
- the window covers the screen it is on: its place and size as the X server has them (xwininfo) are the root
  window's, on the software renderer that the first start picks on llvmpipe and on OpenGL; a picture of the
  screen (ImageMagick's import) is kept for each run;
- without a window manager only: the display settings written follow the renderer that will draw, FAITHFUL for
  the software renderer (picked by the renderer probe, written by hand in settings.toml or asked for on the
  command line) and OPTIMAL for OpenGL, read from video.ini here.
Every wait is bounded.
Usage: first_start_xvfb.py <velmorath> <bios image> <sample cue> <work folder> <nowm|openbox> [<shots folder>]
"""
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_run import Run, check, own_work, report, request, wait_for  # noqa: E402

EXE, BIOS, SAMPLE, WORK = (os.path.abspath(a) for a in sys.argv[1:5])
WM = sys.argv[5]
SHOTS = os.path.abspath(sys.argv[6]) if len(sys.argv) > 6 else WORK

# The presets as the README and the VIDEO page describe them: OPTIMAL matches the display (-1) with dynamic
# resolution and FXAA, FAITHFUL draws at native resolution (1) without either. Both start fullscreen.
PRESETS = {
    "OPTIMAL": {"fullscreen": "1", "internal_res": "-1", "dynres": "1", "post_aa": "1"},
    "FAITHFUL": {"fullscreen": "1", "internal_res": "1", "dynres": "0", "post_aa": "0"},
}

# name, settings.toml, more arguments, the preset video.ini must hold (Xvfb's OpenGL is always Mesa's
# software rasteriser, so the probe picks the software renderer), the renderer settings.toml names after it.
CASES = [
    ("probe", "", [], "FAITHFUL", "software"),
    ("settings_software", '[video]\nrenderer = "software"\n', [], "FAITHFUL", "software"),
    ("settings_opengl", '[video]\nrenderer = "opengl"\n', [], "OPTIMAL", "opengl"),
    ("cli_software", "", ["--renderer", "software"], "FAITHFUL", None),
    ("cli_opengl", "", ["--renderer", "opengl"], "OPTIMAL", None),
]
# Under a window manager the window's place is what is checked: one run per renderer.
WM_CASES = ("probe", "cli_opengl")


def xwininfo(*args):
    text = subprocess.run(["xwininfo"] + list(args), capture_output=True, text=True).stdout

    def field(name):
        m = re.search(re.escape(name) + r"\s*(-?\d+)", text)
        return int(m.group(1)) if m else None
    return (field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:"))


def frame(port):
    try:
        return request(port, {"cmd": "frame"}).get("frame", 0)
    except (OSError, ValueError):
        return 0


def game_window(pid):
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True,
                         text=True).stdout.split()
    return ids[-1] if ids else None


def ini_values(path):
    values = {}
    with open(path) as f:
        for line in f:
            if "=" in line and not line.lstrip().startswith(";"):
                key, value = line.split("=", 1)
                values[key.strip()] = value.strip().strip('"')
    return values


def settings_renderer(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        m = re.search(r'^\s*renderer\s*=\s*"([^"]*)"', f.read(), re.M)
    return m.group(1) if m else None


def first_start(name, settings, args, preset, renderer):
    tag = "%s_%s" % (WM, name)
    run = Run(EXE, BIOS, SAMPLE, WORK, tag, {}, settings=settings, video_ini=None, args=args)
    try:
        if not run.serving():
            check(False, "%s: the program ran" % tag)
            return
        # The window is made and placed before the game's first frame; some frames later it stays put.
        wait_for("%s: frames" % tag, lambda: frame(run.port) > 30 or run.proc.poll() is not None,
                 120)
        window = wait_for("%s: the window" % tag, lambda: game_window(run.proc.pid), 60)
        screen = xwininfo("-root")
        placed = xwininfo("-id", window) if window else None
        os.makedirs(SHOTS, exist_ok=True)
        shot = os.path.join(SHOTS, tag + ".png")
        subprocess.run(["import", "-window", "root", shot], capture_output=True)
        print("screen %s, window %s, picture %s" % (screen, placed, shot), flush=True)
        check(placed == (0, 0, screen[2], screen[3]),
              "%s: the window covers the screen (%s on %dx%d)" % (tag, placed, screen[2], screen[3]))
        if WM != "nowm":
            return
        ini = os.path.join(run.folder, "video.ini")
        check(os.path.exists(ini), "%s: the first start wrote video.ini" % tag)
        if os.path.exists(ini):
            values = ini_values(ini)
            check(values.get("preset") == preset, "%s: video.ini holds %s (%s)" % (tag, preset, values.get("preset")))
            for key, want in PRESETS[preset].items():
                check(values.get(key) == want, "%s: video.ini %s = %s (%s)" % (tag, key, want, values.get(key)))
        if renderer:
            got = settings_renderer(os.path.join(run.folder, "settings.toml"))
            check(got == renderer, "%s: settings.toml names the renderer %s (%s)" % (tag, renderer, got))
    finally:
        run.end()


def main():
    global WORK
    WORK = own_work(WORK)  # the run's folders; removed when every check passed (the pictures stay in SHOTS)
    for name, settings, args, preset, renderer in CASES:
        if WM == "nowm" or name in WM_CASES:
            first_start(name, settings, args, preset, renderer)
    return report()


if __name__ == "__main__":
    sys.exit(main())
