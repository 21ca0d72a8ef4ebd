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
rewind panel the game is untouched (the panel's see-through is judged on its plain card alone, away
from its opaque thumbnails, title and chips). The program runs in a process group of its own, ended
whole at the end. Screenshots go to VM_MENU_SHOTS (default: gl_menu_shots in the test's folder).
Usage: menu_gl_xvfb.py <velmorath> <guest_sample.elf> <mipsel readelf>
"""
import math
import os
import shutil
import signal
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
    """The window's part of the screen: cut out by import, a quarter of the screen's pixels to write
    and read back (the test reads every one of them in Python, over twenty times)."""
    os.makedirs(SHOTS, exist_ok=True)
    path = os.path.join(SHOTS, name + ".png")
    subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (geo[2], geo[3], geo[0], geo[1]), "+repage",
                    "PNG24:" + path], capture_output=True, check=True)
    print("screenshot " + path, flush=True)
    return Picture(path, (0, 0, geo[2], geo[3]))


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


def local_steps(game, shown, rect, judged=None):
    """For each bright game pixel with dark ones beside it on its row (within 6 pixels), the game's
    step between them and the shown picture's: under a translucent picture the shown step is the
    game's times 1 - alpha, under an opaque one it is the picture's own (flat: none). judged(x, y),
    where given, names the pixels to look at, the bright one and its dark neighbours alike."""
    x0, y0 = int(rect[0] * shown.w), int(rect[1] * shown.h)
    x1, y1 = int(rect[2] * shown.w), int(rect[3] * shown.h)
    steps = []
    for y in range(y0, y1):
        kind, g, s = game.kind[y], game.px[y], shown.px[y]
        keep = [judged is None or judged(x, y) for x in range(shown.w)]
        for x in range(x0, x1):
            if kind[x] != 1 or not keep[x]:
                continue
            dark = [n for n in range(max(x0, x - 6), min(x1, x + 7)) if kind[n] == -1 and keep[n]]
            if not dark:
                continue
            steps.append((g[x] - sum(g[n] for n in dark) / len(dark), s[x] - sum(s[n] for n in dark) / len(dark)))
    return steps


def expect_blended(what, game, shown, rect, judged=None):
    """The game shows through the menu: a good share of its light pixels still stand out of the
    dark beside them (an opaque picture shows its own flat pixels there: as many small steps down as
    up, from its own text and frames), and the menu covers it: those that do, much less than in the
    game. judged(x, y), where given, keeps the count to the pixels where the menu draws only its
    translucent ground: what it draws opaquely over the game (pictures of the game itself among
    them) is no measure of the see-through."""
    steps = local_steps(game, shown, rect, judged)
    if len(steps) < 200:
        fail(what + ": too few still light game pixels to judge (%d)" % len(steps))
    up = sum(1 for _, b in steps if b >= 3) / len(steps)
    down = sum(1 for _, b in steps if b <= -3) / len(steps)
    kept = sorted(b / a for a, b in steps if b >= 3)
    kept = kept[len(kept) // 2] if kept else 0.0
    print("%s: of %d light game pixels beside dark ones, %.2f still stand out under the menu (bound >= 0.2; "
          "%.2f the other way, bound up >= 3 x that = %.2f), keeping a median %.3f of their step (bound <= 0.5)"
          % (what, len(steps), up, down, 3 * down, kept), flush=True)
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


def rewind_plain_card(w, h, count, sel, margin=3):
    """judged(x, y) for a w x h window with the rewind panel slid in: true where the panel draws
    only its translucent card. The layout is the panel's own (ui/rewind_panel.cpp, drawn at the
    window's width and 176/480 of its height, at the bottom): the header's icon card, title and
    chips lie in its rows 10..40 and the hint chips in its rows H-30..H-8 (of a 176-row panel; their
    widths follow the font, so whole rows go), each thumbnail (of count, the selected one raised,
    later ones shifted by its extra width) with its frame in its own box, the card's rounded
    corners and 1-pixel border at its edge. margin: the edges' antialiasing (a pixel) and a pixel or
    two of rounding where the panel is placed."""
    H = h * 176 // 480
    top = h - H
    s = max(0.75, H / 176.0)

    def S(n):  # lround of a positive number
        return int(math.floor(n * s + 0.5))

    content = S(640)
    L = max(0, (w - content) // 2)
    boxes = [(0, S(10), w, S(40)), (0, H - S(30), w, H - S(8))]
    iw, ih, sw, sh, pitch = S(96), S(72), S(120), S(90), S(96) + S(10)
    sx = L + (content - sw) // 2
    for i in range(count):
        x = sx + (i - sel) * pitch + (sw - iw if i > sel else 0)
        bw, bh = (sw, sh) if i == sel else (iw, ih)
        y = S(44) - (S(8) if i == sel else 0)
        if x - 2 < L or x + bw + 2 > L + content:
            continue  # the panel leaves out a thumbnail that does not fit
        boxes.append((x - 2, y - 2, x + bw + 2, y + bh + 2))
    r = S(16) + margin
    boxes = [(x0 - margin, y0 - margin, x1 + margin, y1 + margin) for x0, y0, x1, y1 in boxes]

    def judged(x, y):
        py = y - top
        if py < 1 + margin or py >= H - 1 - margin or x < 1 + margin or x >= w - 1 - margin:
            return False
        if (py < r or py >= H - r) and (x < r or x >= w - r):
            return False
        return not any(x0 <= x < x1 and y0 <= py < y1 for x0, y0, x1, y1 in boxes)

    return judged


def end_group(proc):
    """Ends the program and whatever it started: its own process group, asked first, then killed."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)  # a child left in the group goes with it
    except ProcessLookupError:
        pass
    proc.wait()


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
                            stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        run(proc, base.Server(port), vblanks_addr, work)
    finally:
        end_group(proc)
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

    def menu_over_game(tag, what, open_keys, close_keys, covered, while_open=None):
        """The menu's picture once it is on screen and settled: screenshots are taken (a bounded wait)
        until covered(game before it, screenshot), the share of the game's light pixels it changed,
        reaches 0.8 and the screenshot is the one before it pixel for pixel (the held game under a
        still menu), however long the program takes to open the menu and show it whole (a panel
        slides in: judged where its parts stand once it is in, it must be in). while_open(), where
        given, asks the program what it shows before the menu closes; its answer is returned too."""
        before = game_shots(tag + "a", 3)
        base.key(window, *open_keys)
        if what == "the shortcut menu":
            base.wait_for(what + " to open", lambda: server.request("shortcut_menu").get("open") == 1, 30)
        early = StillGame(before)
        shown, last = None, None
        for _ in range(120):
            shown = shot(tag + "b_" + what.replace(" ", "_") + "_gl", geo)
            share = covered(early, shown)
            if share >= 0.8 and last is not None and shown.px == last.px:
                break
            last = shown
            time.sleep(0.25)
        else:
            print("%s: its picture did not settle in 120 screenshots (%.2f changed in the last)" % (what, share),
                  flush=True)
        state = while_open() if while_open else None
        base.key(window, *close_keys)
        base.wait_for("the guest to resume after " + what, moves(), 30)
        return StillGame(before + game_shots(tag + "c", 2)), shown, state

    def covers_window(game, shown):
        return changed_share(game, shown, (0, 0, 1, 1))

    band = 176.0 / 480.0

    def covers_band(game, shown):
        return changed_share(game, shown, (0, 1 - band + 0.02, 1, 1))

    # The shortcut menu and the save-state menu (whose loop serves no debug requests until it closes):
    # their pictures cover the whole window.
    for tag, what, keys in (("1", "the shortcut menu", ["F1"]), ("2", "the save-state menu", ["F7"])):
        game, shown, _ = menu_over_game(tag, what, keys, ["Escape"], covers_window)
        share = changed_share(game, shown, (0, 0, 1, 1))
        print("%s: %.2f of the still light game pixels changed (bound >= 0.8)" % (what, share), flush=True)
        if share < 0.8:
            fail(what + " does not cover the window (%.2f changed)" % share)
        expect_blended(what, game, shown, (0, 0, 1, 1))

    # The rewind panel: slid in over the lower 176/480 of the window; the game above it untouched.
    # The browser's loop serves debug requests: its snapshots and the selected one place the strip.
    game, shown, status = menu_over_game("3", "the rewind panel", ["F8"], ["F8"], covers_band,
                                         lambda: server.request("rewind_status"))
    if not status.get("open"):
        fail("the rewind browser is not open while its panel is shown: %s" % status)
    above = changed_share(game, shown, (0, 0, 1, 1 - band - 0.02))
    inside = changed_share(game, shown, (0, 1 - band + 0.02, 1, 1))
    print("the rewind panel: %.3f changed above it (bound <= 0.03), %.2f inside it (bound >= 0.8)" % (above, inside),
          flush=True)
    # The turning cube can leave a few pixels light in every game picture that the held frame shows dark.
    if above > 0.03:
        fail("the game above the rewind panel changed (%.3f)" % above)
    if inside < 0.8:
        fail("the rewind panel does not cover its band (%.2f changed)" % inside)
    # Judged where the panel draws its plain card only: its thumbnails are opaque pictures of the
    # game's earlier frames, light where the held frame is dark and dark where it is light, and its
    # title and chips are opaque too; counted, they made the see-through's share hang on where the
    # game stood when the key came.
    print("the rewind panel: %d snapshots, the selected one %d" % (status["snaps"], status["selected"]), flush=True)
    expect_blended("the rewind panel", game, shown, (0, 1 - band, 1, 1),
                   rewind_plain_card(geo[2], geo[3], status["snaps"], status["selected"]))
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
