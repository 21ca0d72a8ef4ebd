#!/usr/bin/env python3
"""A player's road to the enhancements that mods own, on the real velmorath in a window on the
OpenGL renderer (run under with_xvfb.sh), the sample disc in the drive.

The player's road, as the README tells it: unpack a mod's ZIP into mods/installed/<id>/<version>/
(Info-ZIP unzip here) and switch its feature on in mods/state.toml. The test makes three packages:
- the sample's widescreen mod (its feature declares the sample's plugin "sample.widescreen"): the
  window shows a 16:9 picture where it showed 4:3, and the HUD keeps its 4:3 proportions (the title
  line as wide and as high as at 4:3, in a picture as high);
- an HD texture mod (the built-in "psx.hd-textures" plugin, its pack a folder in the package
  holding a replacement keyed by the CRC-32 of the sample's square texels, zlib.crc32 here): the
  plugin opens the pack the package names;
- a bezel mod (the built-in "psx.bezel" plugin, its artwork a PNG in the package, written here with
  zlib): the bars beside the 4:3 picture in a widened window show the bezel's colour.
Each run takes the presented picture (the debug server's present_shot) and leaves it beside the
test for a reader.
"""
import argparse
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
from debug_server_session import (check, decode_png, end, exit_status, free_port, install, own_work,  # noqa: E402
                                  report, request, start, wait_listening)
from mod_runtime_session import write, zipped  # noqa: E402
from sample_mods_session import title_box  # noqa: E402


def png(width, height, rgb):
    """A solid RGB picture as PNG, written with zlib (no image library)."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    row = b"\0" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def square_texels_crc():
    """CRC-32 of the sample's square picture as it uploads it (main.c's make_picture): 64x64
    15-bit texels, little-endian."""
    data = bytearray()
    for y in range(64):
        for x in range(64):
            b = 31 if ((x >> 3) + (y >> 3)) & 1 else 6
            data += struct.pack("<H", (x >> 1) | ((y >> 1) << 5) | (b << 10) | 0x8000)
    return zlib.crc32(bytes(data)) & 0xFFFFFFFF


def manifest(pid, feature, plugin, extra=""):
    return ('format_version = 10\nid = "%s"\nversion = "1.0.0"\nname = "%s"\n\n[[target]]\ngame_id = "*"\n\n'
            '[[feature]]\nid = "%s"\nname = "%s"\n\n[[plugin]]\nfeature = "%s"\nid = "%s"\n%s'
            % (pid, pid, feature, feature, feature, plugin, extra))


def player_installs(game, archive, pid, feature):
    """What the README tells a player: unpack into mods/installed/<id>/<version>/, then switch the
    feature on in mods/state.toml."""
    target = os.path.join(game, "mods", "installed", pid, "1.0.0")
    os.makedirs(target, exist_ok=True)
    subprocess.run(["unzip", "-q", "-o", archive, "-d", target], check=True)
    write(os.path.join(game, "mods", "state.toml"),
          'format_version = 2\n\n[[feature]]\npackage_id = "%s"\nid = "%s"\nenabled = true\n' % (pid, feature))


# The folder the presented pictures are kept in for a reader (set by main).
SHOTS = [""]


def present(program, game, sample, shot, frames=90, window_size=None):
    """The sample in a window on the OpenGL renderer; the presented picture after some frames.
    Returns (width, height, rows, stdout)."""
    # A window at the native 480 lines, nearest texels and no post-filter: pictures a test can read.
    write(os.path.join(game, "video.ini"), "fullscreen=0\ninternal_res=480\ndynres=0\ntexfilter=0\npost_aa=0\n"
                                           "fmv_chroma=0\n")
    port = free_port()
    proc = start(program, ["--renderer", "opengl", "--disc", sample, "--debug-port", str(port)], game,
                 {"DISPLAY": os.environ.get("DISPLAY", ""), "XAUTHORITY": os.environ.get("XAUTHORITY", "")})
    picture = (0, 0, [])
    try:
        check(wait_listening(port, proc), "the debug server answers")
        if window_size:
            window = []
            until = time.time() + 60
            while not window and time.time() < until:
                window = subprocess.run(["xdotool", "search", "--pid", str(proc.pid)],
                                        capture_output=True, text=True).stdout.split()
                time.sleep(0.1)
            check(window, "the window is found")
            if window:
                subprocess.run(["xdotool", "windowsize", "--sync", window[-1], str(window_size[0]),
                                str(window_size[1])], capture_output=True, timeout=20)
        began = time.time()
        deadline = began + 60
        while request(port, "frame").get("frame", 0) < frames and proc.poll() is None and time.time() < deadline:
            time.sleep(0.05)
        print("%s: %d frames in %.1f s (limit 60 s with the picture)" % (shot, frames, time.time() - began), flush=True)
        seq = request(port, "present_shot_seq").get("seq", 0)
        staged = request(port, {"cmd": "present_shot", "path": "shots/" + shot})
        check(staged.get("ok") is True, "present_shot: %r" % staged)
        while time.time() < deadline and request(port, "present_shot_seq").get("seq", 0) <= seq:
            time.sleep(0.05)
        if staged.get("ok") and os.path.exists(staged["path"]):
            picture = decode_png(staged["path"])
            # Kept for a reader in the test's folder; the run's folder goes when every check passed.
            os.makedirs(SHOTS[0], exist_ok=True)
            shutil.copy(staged["path"], os.path.join(SHOTS[0], shot))
        request(port, {"cmd": "quit"})
        exit_status(proc)
    finally:
        end(proc)
    out = open(os.path.join(game, "stdout.txt"), errors="replace").read()
    return picture[0], picture[1], picture[2], out


def count(rows, w, h, test, x0=0, x1=None):
    n = 0
    for y in range(h):
        r = rows[y]
        for x in range(x0, x1 if x1 is not None else w):
            if test(r[3 * x], r[3 * x + 1], r[3 * x + 2]):
                n += 1
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--sample", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    a.exe, a.bios, a.sample, a.work = (os.path.abspath(p) for p in (a.exe, a.bios, a.sample, a.work))
    SHOTS[0] = os.path.join(a.work, "shots")
    a.work = own_work(a.work)

    # ---- widescreen ----
    game = os.path.join(a.work, "widescreen")
    program = install(a.exe, a.bios, game)
    w, h, rows, out = present(program, game, a.sample, "stock.png")
    check(w > 0 and abs(w * 3 - h * 4) <= 4, "without mods the window shows 4:3 (%dx%d)" % (w, h))
    stock_h = h
    stock_title = title_box((w, h, rows))[2:] if w else (0, 1)
    wide = zipped(a.work, "sample-widescreen", {"manifest.toml": manifest("sample-widescreen", "wide",
                                                                           "sample.widescreen")})
    player_installs(game, wide, "sample-widescreen", "wide")
    w, h, rows, out = present(program, game, a.sample, "widescreen.png")
    check(w > 0 and abs(w * 9 - h * 16) <= 16, "with the widescreen mod the window shows 16:9 (%dx%d)" % (w, h))
    check("mod selected fixed display aspect 16:9" in out, "the sample's plugin chose 16:9")
    # The window is as wide as 480 lines at 16:9 (853, rounded down): the picture keeps every line.
    check(h == stock_h, "the 16:9 picture is as high as the 4:3 one (%d and %d lines)" % (h, stock_h))
    wide_title = title_box((w, h, rows))[2:] if w else (0, 1)
    # The HUD keeps its 4:3 proportions: both pictures are 480 lines high, and the title is as wide at
    # 16:9 as at 4:3 (stretched to 16:9 it would be a third wider).
    print("the HUD's title %dx%d at 16:9, %dx%d at 4:3 (bounds: widths within 0.05 of each other, heights within 1)"
          % (wide_title + stock_title), flush=True)
    check(stock_title[0] > 0 and abs(wide_title[0] / stock_title[0] - 1) <= 0.05 and
          abs(wide_title[1] - stock_title[1]) <= 1,
          "the HUD keeps its 4:3 proportions (title %dx%d at 16:9, %dx%d at 4:3)" % (wide_title + stock_title))

    # ---- HD textures ----
    game = os.path.join(a.work, "hd")
    program = install(a.exe, a.bios, game)
    key = "%08X-00000000.png" % square_texels_crc()
    hd = zipped(a.work, "sample-hd", {
        "manifest.toml": manifest("sample-hd", "hd", "psx.hd-textures",
                                  '\n[[resource]]\nfeature = "hd"\nid = "pack"\nlabel = "Texture pack"\n'
                                  'format = "folder"\ndefault = "pack"\n'),
        "pack/" + key: png(128, 128, (255, 0, 255))})
    # The square's own picture has magenta cells; the replacement is magenta all over.
    magenta = lambda r, g, b: r >= 220 and b >= 220 and g <= 40  # noqa: E731
    w, h, rows, out = present(program, game, a.sample, "hd_stock.png")
    square = (w * 64 // 320) * (h * 64 // 240) if w else 0
    stock = count(rows, w, h, magenta) if w else 0
    print("without the pack %d magenta pixels (bound 0 < n < %d)" % (stock, square // 4), flush=True)
    check(0 < stock < square // 4, "without the pack a few magenta pixels (%d)" % stock)
    player_installs(game, hd, "sample-hd", "hd")
    w, h, rows, out = present(program, game, a.sample, "hd_pack.png")
    seen = count(rows, w, h, magenta) if w else 0
    print("with the pack %d magenta pixels (bound >= %d)" % (seen, square * 3 // 4), flush=True)
    check(seen >= square * 3 // 4, "the square shows the replacement (%d magenta pixels, the square covers %d)"
          % (seen, square))
    pack = os.path.join(game, "mods", "installed", "sample-hd", "1.0.0", "pack")
    check("velmorath: HD textures: %s (replacements on, dumping off)" % pack in out,
          "the plugin opened the package's pack: %s" % out[-400:])
    check("texture pack '%s': 1 replacements" % pack in out, "the pack holds the square's replacement")

    # ---- bezel ----
    game = os.path.join(a.work, "bezel")
    program = install(a.exe, a.bios, game)
    bezel = zipped(a.work, "sample-bezel", {
        "manifest.toml": manifest("sample-bezel", "frame", "psx.bezel",
                                  '\n[[resource]]\nfeature = "frame"\nid = "artwork"\nlabel = "Bezel"\n'
                                  'format = "file"\ndefault = "bezel.png"\n'),
        "bezel.png": png(64, 36, (0, 200, 60))})
    player_installs(game, bezel, "sample-bezel", "frame")
    w, h, rows, out = present(program, game, a.sample, "bezel.png", window_size=(1280, 720))
    check("mod selected bezel artwork" in out, "the bezel plugin chose the package's picture")
    green = lambda r, g, b: r <= 30 and 170 <= g <= 230 and 30 <= b <= 90  # noqa: E731
    if w > h * 4 // 3 + 8:
        bar = (w - h * 4 // 3) // 2
        shown = count(rows, w, h, green, 0, bar // 2)
        print("the bezel's green in the left bar's outer half: %d pixels (bound >= %d)" % (shown, (bar // 2) * h * 9 // 10),
              flush=True)
        check(shown >= (bar // 2) * h * 9 // 10,
              "the bars beside the 4:3 picture show the bezel (%dx%d)" % (w, h))
    else:
        check(False, "the window was widened for the bezel's bars (%dx%d)" % (w, h))

    return report("mod player session: all checks passed")


if __name__ == "__main__":
    sys.exit(main())
