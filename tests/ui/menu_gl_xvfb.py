#!/usr/bin/env python3
"""The menus over the OpenGL present of the real program, under a virtual X server (run by CTest).

velmorath runs the sample in a window at the first-start settings with the OpenGL renderer asked
for on the command line (on Mesa's llvmpipe a first start would choose the software renderer;
rewind on through PSX_REWIND=1); xdotool presses the player's keys and ImageMagick's
import takes the screen. F1 (the shortcut menu), F7 (the save-state menu) and F8 (the rewind panel)
each hold the guest and show their picture over the held game. Checked on the pixels, against two
pictures of the running game taken before and after: the game's still light parts (text, the MDEC
picture) still stand out of the dark around them under the menu (an opaque picture would leave no
step) but much less (the menu covers them), the menu changes the pixels it should, and above the
rewind panel the game is untouched. Screenshots go to VM_MENU_SHOTS (default: gl_menu_shots in the test's folder).
Usage: menu_gl_xvfb.py <velmorath> <guest_sample.elf> <mipsel readelf>
"""
import os
import shutil
import struct
import subprocess
import sys
import time
import zlib

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import menu_program_xvfb as base  # noqa: E402  (the debug-server client, waits, keys, symbols)

EXE, ELF = sys.argv[1], sys.argv[2]
SHOTS = os.environ.get("VM_MENU_SHOTS", os.path.join(os.getcwd(), "gl_menu_shots"))
fail = base.fail


def read_png(path):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA PNG without interlace."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail(path + ": not a PNG")
    pos, idat, w, h, ctype = 8, b"", 0, 0, 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or ctype not in (2, 6) or interlace:
                fail(path + ": want 8-bit RGB(A) without interlace, got depth %d type %d" % (depth, ctype))
        elif kind == b"IDAT":
            idat += body
    bpp = 3 if ctype == 2 else 4
    raw = zlib.decompress(idat)
    stride = w * bpp
    prev = bytearray(stride)
    rows = []
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if f == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 0xFF
        elif f == 2:
            line = bytearray((a + b) & 0xFF for a, b in zip(line, prev))
        elif f == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 0xFF
        elif f == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b = prev[i]
                c = prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else (b if pb <= pc else c))) & 0xFF
        prev = line
        rows.append(bytes(line) if bpp == 3 else bytes(b for i, b in enumerate(line) if i % 4 != 3))
    return w, h, rows


class Picture:
    """The window's part of a screenshot, as RGB sums per pixel (one number carries the blend)."""

    def __init__(self, path, geo):
        w, h, rows = read_png(path)
        x0, y0, self.w, self.h = geo
        if x0 < 0 or y0 < 0 or x0 + self.w > w or y0 + self.h > h:
            fail("the window %s is not inside the %dx%d screen" % (geo, w, h))
        self.px = []
        for y in range(y0, y0 + self.h):
            row = rows[y]
            self.px.append([row[3 * x] + row[3 * x + 1] + row[3 * x + 2] for x in range(x0, x0 + self.w)])

    def region(self, fx0, fy0, fx1, fy1):
        """Pixel positions of the fractional rectangle."""
        for y in range(int(fy0 * self.h), int(fy1 * self.h)):
            for x in range(int(fx0 * self.w), int(fx1 * self.w)):
                yield x, y


def shot(name, geo):
    os.makedirs(SHOTS, exist_ok=True)
    path = os.path.join(SHOTS, name + ".png")
    subprocess.run(["import", "-window", "root", "PNG24:" + path], capture_output=True, check=True)
    print("screenshot " + path, flush=True)
    return Picture(path, geo)


class StillGame:
    """Pictures of the running game taken before and after a menu. Its text and the MDEC picture's
    light parts stand still (bright in every picture), around them the background stays dark (it
    drifts a little and the cube turns, so no pixel of it is exactly still); the held frame under
    the menu shows the same."""

    def __init__(self, pictures):
        self.w, self.h = pictures[0].w, pictures[0].h
        self.kind = [[0] * self.w for _ in range(self.h)]  # 1 bright, -1 dark, 0 neither
        self.px = [[0] * self.w for _ in range(self.h)]
        for y in range(self.h):
            for x in range(self.w):
                values = [p.px[y][x] for p in pictures]
                self.px[y][x] = sum(values) // len(values)
                if min(values) >= 450:
                    self.kind[y][x] = 1
                elif max(values) <= 250:
                    self.kind[y][x] = -1


def local_steps(game, shown, rect):
    """For each bright game pixel with dark ones beside it on its row (within 6 pixels), the game's
    step between them and the shown picture's: under a translucent picture the shown step is the
    game's times 1 - alpha, under an opaque one it is the picture's own (flat: none)."""
    x0, y0 = int(rect[0] * shown.w), int(rect[1] * shown.h)
    x1, y1 = int(rect[2] * shown.w), int(rect[3] * shown.h)
    steps = []
    for y in range(y0, y1):
        kind, g, s = game.kind[y], game.px[y], shown.px[y]
        for x in range(x0, x1):
            if kind[x] != 1:
                continue
            dark = [n for n in range(max(x0, x - 6), min(x1, x + 7)) if kind[n] == -1]
            if not dark:
                continue
            steps.append((g[x] - sum(g[n] for n in dark) / len(dark), s[x] - sum(s[n] for n in dark) / len(dark)))
    return steps


def expect_blended(what, game, shown, rect):
    """The game shows through the menu: a good share of its light pixels still stand out of the
    dark beside them (an opaque picture shows its own flat pixels there: as many small steps down as
    up, from its own text and frames), and the menu covers it: those that do, much less than in the
    game."""
    steps = local_steps(game, shown, rect)
    if len(steps) < 200:
        fail(what + ": too few still light game pixels to judge (%d)" % len(steps))
    up = sum(1 for _, b in steps if b >= 3) / len(steps)
    down = sum(1 for _, b in steps if b <= -3) / len(steps)
    kept = sorted(b / a for a, b in steps if b >= 3)
    kept = kept[len(kept) // 2] if kept else 0.0
    print("%s: of %d light game pixels beside dark ones, %.2f still stand out under the menu (%.2f the "
          "other way), keeping a median %.3f of their step" % (what, len(steps), up, down, kept), flush=True)
    if up < 0.2 or up < 3 * down:
        fail(what + ": the game does not show through the menu")
    if kept > 0.5:
        fail(what + ": the menu hardly covers the game")


def changed_share(game, shown, rect):
    """Share of the still light game pixels that the shown picture changed."""
    pairs = [(game.px[y][x], shown.px[y][x]) for x, y in shown.region(*rect) if game.kind[y][x] == 1]
    if not pairs:
        fail("no still light game pixels in %s" % (rect,))
    return sum(1 for a, b in pairs if abs(a - b) > 40) / len(pairs)


def main():
    vblanks_addr = base.symbol("vblanks")
    # The first-start settings (a fresh folder), windowed.
    work = base.make_run_folder("velmorath-glmenu-")
    port = base.free_port()
    env = dict(os.environ, SDL_AUDIODRIVER="dummy", PSX_DEBUG_TOGGLES="0", PSX_REWIND="1")
    log = open(os.path.join(work, "run.log"), "w")
    proc = subprocess.Popen([os.path.join(work, "velmorath"), "--renderer", "opengl",
                             "--disc", os.path.join(work, "disc", "sample.cue"),
                             "--debug-port", str(port)], cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    try:
        run(proc, base.Server(port), vblanks_addr, work)
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        log.close()
        print(open(os.path.join(work, "run.log")).read()[-3000:], flush=True)
        shutil.rmtree(work, ignore_errors=True)


def run(proc, server, addr, work):
    guest = base.Guest(proc, server, addr)
    count, moves = guest.count, guest.moves
    # Past the sample's start and enough frames for a few rewind snapshots.
    base.wait_for("the sample to run", lambda: count() > 240, 120)
    window = guest.window()
    geo_text = base.xdotool("getwindowgeometry", "--shell", window).stdout
    geo = dict(line.split("=", 1) for line in geo_text.split() if "=" in line)
    geo = (int(geo["X"]), int(geo["Y"]), int(geo["WIDTH"]), int(geo["HEIGHT"]))
    print("window at %d,%d size %dx%d" % geo, flush=True)
    time.sleep(0.5)

    def game_shots(tag, n):
        pictures = []
        for i in range(n):
            if i:
                time.sleep(0.5)
            pictures.append(shot("%s_game_%d" % (tag, i), geo))
        return pictures

    def menu_over_game(tag, what, open_keys, close_keys, covered):
        """The menu's picture once it is on screen and settled: screenshots are taken (a bounded wait)
        until covered(game before it, screenshot), the share of the game's light pixels it changed,
        reaches 0.8 and stays within 0.01 of the one before, however long the program takes to open
        the menu and show it whole (a panel slides in)."""
        before = game_shots(tag + "a", 3)
        base.key(window, *open_keys)
        if what == "the shortcut menu":
            base.wait_for(what + " to open", lambda: server.request("shortcut_menu").get("open") == 1, 30)
        early = StillGame(before)
        shown, last = None, None
        for _ in range(120):
            shown = shot(tag + "b_" + what.replace(" ", "_") + "_gl", geo)
            share = covered(early, shown)
            if share >= 0.8 and last is not None and abs(share - last) <= 0.01:
                break
            last = share
            time.sleep(0.25)
        base.key(window, *close_keys)
        base.wait_for("the guest to resume after " + what, moves(), 30)
        return StillGame(before + game_shots(tag + "c", 2)), shown

    def covers_window(game, shown):
        return changed_share(game, shown, (0, 0, 1, 1))

    band = 176.0 / 480.0

    def covers_band(game, shown):
        return changed_share(game, shown, (0, 1 - band + 0.02, 1, 1))

    # The shortcut menu and the save-state menu (whose loop serves no debug requests until it closes):
    # their pictures cover the whole window.
    for tag, what, keys in (("1", "the shortcut menu", ["F1"]), ("2", "the save-state menu", ["F7"])):
        game, shown = menu_over_game(tag, what, keys, ["Escape"], covers_window)
        share = changed_share(game, shown, (0, 0, 1, 1))
        print("%s: %.2f of the still light game pixels changed" % (what, share), flush=True)
        if share < 0.8:
            fail(what + " does not cover the window (%.2f changed)" % share)
        expect_blended(what, game, shown, (0, 0, 1, 1))

    # The rewind panel: slid in over the lower 176/480 of the window; the game above it untouched.
    game, shown = menu_over_game("3", "the rewind panel", ["F8"], ["F8"], covers_band)
    above = changed_share(game, shown, (0, 0, 1, 1 - band - 0.02))
    inside = changed_share(game, shown, (0, 1 - band + 0.02, 1, 1))
    print("the rewind panel: %.3f changed above it, %.2f inside it" % (above, inside), flush=True)
    # The turning cube can leave a few pixels light in every game picture that the held frame shows dark.
    if above > 0.03:
        fail("the game above the rewind panel changed (%.3f)" % above)
    if inside < 0.8:
        fail("the rewind panel does not cover its band (%.2f changed)" % inside)
    expect_blended("the rewind panel", game, shown, (0, 1 - band + 0.02, 1, 1))
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
