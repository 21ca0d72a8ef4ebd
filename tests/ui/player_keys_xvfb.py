#!/usr/bin/env python3
"""The player's keys on the real program in the software renderer, under a virtual X server (run by
CTest through with_xvfb.sh); xdotool presses the keys, ImageMagick's import takes the screen.

The sample in a window (--renderer software, rewind on):
- F writes the frame rate into the window title and on standard error; F again puts the title back;
- F6 draws scanlines: the rows of each source line darken towards its edges on the screen;
- the VIDEO page's badge reads SOFTWARE: its text is as wide on the screen as fontTools measures
  "SOFTWARE" in the badge's face (and not "OPENGL");
- the save-state menu's slot 2 is "slot 2" on standard error, in the file of slot index 01;
- the rewind browser: two quick taps of Left, then Return, load the snapshot two before the newest
  (the guest's VBlank count goes back at least two snapshot intervals); a quick tap of Escape closes it.
The pad_presses guest program in a window: two taps of Down sent while the program is stopped (so
that both fall between the same two frames) are two presses to the program.
Screenshots go to VM_MENU_SHOTS (default: player_keys_shots in the test's folder).
Usage: player_keys_xvfb.py <velmorath> <guest_sample.elf> <mipsel readelf> <pad_presses.cue>
"""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import menu_program_xvfb as base  # noqa: E402  (the debug-server client, waits, keys, symbols)
from debug_server_session import Program, end, until  # noqa: E402  (on the path menu_program_xvfb set)
from window_run import FAILURES, check  # noqa: E402

from fontTools.ttLib import TTFont  # noqa: E402
from PIL import Image  # noqa: E402

EXE, ELF, PRESSES_CUE = sys.argv[1], sys.argv[2], sys.argv[4]
SHOTS = os.environ.get("VM_MENU_SHOTS", os.path.join(os.getcwd(), "player_keys_shots"))
MONO_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"
fail = base.fail


def shot(name):
    os.makedirs(SHOTS, exist_ok=True)
    path = os.path.join(SHOTS, name + ".png")
    subprocess.run(["import", "-window", "root", path], capture_output=True, check=True)
    return Image.open(path).convert("RGB")


def geometry(window):
    out = base.xdotool("getwindowgeometry", "--shell", window).stdout
    g = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def title(window):
    return base.xdotool("getwindowname", window).stdout.strip()


def log_text(work):
    with open(os.path.join(work, "run.log"), errors="replace") as f:
        return f.read()


def start(work, port, disc, extra_env):
    env = dict(os.environ, SDL_AUDIODRIVER="dummy", PSX_DEBUG_TOGGLES="0")
    env.update(extra_env)
    log = open(os.path.join(work, "run.log"), "w")
    # A process group of its own, ended whole (the program's children with it) however the run ends.
    proc = Program([os.path.join(work, "velmorath"), "--disc", disc, "--renderer", "software",
                    "--debug-port", str(port)], cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT,
                   stdin=subprocess.DEVNULL)
    return proc, log


def picture_rect(window_geo):
    """The 4:3 picture inside the window, as the software present letterboxes it (logical 640 x 480)."""
    x, y, w, h = window_geo
    scale = min(w / 640.0, h / 480.0)
    pw, ph = int(640 * scale), int(480 * scale)
    return x + (w - pw) // 2, y + (h - ph) // 2, pw, ph, scale


def row_means(img, rect):
    x0, y0, w, h = rect
    px = img.load()
    return [sum(sum(px[x, y]) for x in range(x0, x0 + w)) / (3.0 * w) for y in range(y0, y0 + h)]


def scanline_checks(window, geo):
    """Rows of the picture's still upper band before and after F6: with scanlines each source line's
    rows darken towards its edges, so within a line the middle rows are brighter than the edge rows."""
    px, py, pw, ph, scale = picture_rect(geo)
    rows_per_line = ph / 240.0
    band = (px + pw // 20, py + int(ph * 0.15), pw // 4, int(ph * 0.3))
    before = row_means(shot("10_before_scanlines"), band)
    base.key(window, "F6")

    # Per source line: the mean of its middle row against the mean of its edge rows.
    def contrast(rows):
        mids, edges = [], []
        first_line = int(band[1] - py) // rows_per_line + 1
        for k in range(int(first_line), int(first_line + band[3] // rows_per_line) - 1):
            top = (k * rows_per_line) - (band[1] - py)
            lo, hi = int(round(top)), int(round(top + rows_per_line)) - 1
            if lo < 0 or hi >= len(rows) or hi - lo < 2:
                continue
            mids.append(rows[(lo + hi) // 2])
            edges.append((rows[lo] + rows[hi]) / 2.0)
        m, e = sum(mids) / max(len(mids), 1), sum(edges) / max(len(edges), 1)
        return m, e
    mb, eb = contrast(before)

    def with_scanlines():
        """Screenshots until the picture shows the scanlines (however long the program takes to draw
        them after the key), the last one's figures either way."""
        m = e = 0.0
        for _ in range(60):
            m, e = contrast(row_means(shot("11_scanlines"), band))
            if m > 8.0 and e < m * 0.8:
                break
            time.sleep(0.5)
        return m, e
    ma, ea = with_scanlines()
    print("rows per source line %.2f; middle/edge brightness before %.1f/%.1f, with scanlines %.1f/%.1f"
          % (rows_per_line, mb, eb, ma, ea), flush=True)
    check(rows_per_line >= 3.0, "the window shows three or more rows per source line (%.2f)" % rows_per_line)
    check(abs(mb - eb) < 2.0, "without scanlines a source line's rows are alike")
    check(ma > 8.0 and ea < ma * 0.8, "F6: each source line's edge rows are darker than its middle (scanlines)")
    base.key(window, "F6")


def text_ink_width(text, size, scale):
    """How wide the ink of text is on the screen: the badge's face at its pixel size (ascent to
    descent), one pixel of tracking a character, the window's scale; measured with fontTools."""
    font = TTFont(MONO_BOLD)
    k = size / float(font["hhea"].ascent - font["hhea"].descent)
    cmap, hmtx, glyf = font.getBestCmap(), font["hmtx"], font["glyf"]
    pen, first, last = 0.0, None, None
    for ch in text:
        name = cmap[ord(ch)]
        g = glyf[name]
        if hasattr(g, "xMin"):
            lo, hi = pen + g.xMin * k, pen + g.xMax * k
            first = lo if first is None else first
            last = hi
        pen += int(hmtx[name][0] * k + 1.0 + 0.5)
    return (last - first) * scale


def badge_check(window, geo):
    """The VIDEO page's header badge: its accent-coloured text, measured in the band of the header of
    screenshots taken until it is as wide as SOFTWARE (however long the program takes to show the page;
    the page before it may show another badge there), the last one either way."""
    for _ in range(60):
        seen, want, other = badge_width(geo)
        if abs(seen - want) <= 3 * picture_rect(geo)[4]:
            break
        time.sleep(0.5)
    print("badge text %d px wide on the screen; SOFTWARE %.1f, OPENGL %.1f" % (seen, want, other), flush=True)
    check(abs(seen - want) <= 3 * picture_rect(geo)[4], "the VIDEO badge is as wide as SOFTWARE")
    check(abs(seen - other) > abs(seen - want), "and not as wide as OPENGL")


def badge_width(geo):
    """The width of the badge's text on a screenshot (0 when none is there), and the widths fontTools
    measures for SOFTWARE and OPENGL."""
    px, py, pw, ph, scale = picture_rect(geo)
    img = shot("20_video_page")
    # The menu is drawn at the logical 640 x 480 and laid out for an 800 x 600 output.
    s = max(0.75, min(3.6, min(480 / 600.0, 640 / 800.0)))
    S = lambda n: int(n * s + 0.5)  # noqa: E731
    m = S(24)
    chip_top, chip_h = m + (S(72) - m) // 2, m
    cx = m + S(300) + S(16)
    y0, y1 = py + int((chip_top + 2) * scale), py + int((chip_top + chip_h - 2) * scale)
    x0, x1 = px + int((cx + (640 - cx - m) // 2) * scale), px + int((640 - m) * scale)
    pix = img.load()
    cols = [x for x in range(x0, x1) if any(
        pix[x, y][2] > 150 and pix[x, y][1] > 150 and pix[x, y][0] < pix[x, y][2] - 60 for y in range(y0, y1))]
    seen = (cols[-1] - cols[0] + 1) if cols else 0
    want, other = text_ink_width("SOFTWARE", S(11), scale), text_ink_width("OPENGL", S(11), scale)
    return seen, want, other


def sample_session(readelf):
    vblanks_addr = base.symbol("vblanks")
    work = base.make_run_folder("velmorath-keys-")
    port = base.free_port()
    proc, log = start(work, port, os.path.join(work, "disc", "sample.cue"), {"PSX_REWIND": "1"})
    try:
        guest = base.Guest(proc, base.Server(port), vblanks_addr)
        count, moves = guest.count, guest.moves
        base.wait_for("the sample to run", lambda: count() > 120, 90)
        window = guest.window()
        # The X server holds the window at the size the program gave it before its picture is measured.
        server = base.Server(port)
        sized = until(lambda: (lambda v, g: v.get("window_w", 0) > 0 and (g[2], g[3]) == (
            v["window_w"], v["window_h"]) and g)(server.request("video_info"), geometry(window)), 30)
        check(bool(sized), "the window has the program's size: %r against %r" % (
            geometry(window), {k: server.request("video_info").get(k) for k in ("window_w", "window_h")}))
        geo = geometry(window)
        print("window %r" % (geo,), flush=True)

        # F: the frame rate in the window title and on standard error; F again puts the title back.
        plain = title(window)
        base.key(window, "f")
        shown = until(lambda: "fps" in title(window) and title(window), 30) or ""
        check(shown.startswith(plain) and re.search(r"\[Game \d+ fps", shown) is not None,
              "F: the window title shows the frame rate: %r" % shown)
        check(until(lambda: "[FPS] game:" in log_text(work), 30), "F: the read-out on standard error")
        base.key(window, "f")
        check(until(lambda: title(window) == plain, 30), "F again: the title is back")

        scanline_checks(window, geo)

        # The VIDEO page's badge.
        base.key(window, "F1")
        base.wait_for("the shortcut menu to open", guest.menu_open, 30)
        base.key(window, "Right")
        badge_check(window, geo)
        base.key(window, "Escape")
        base.wait_for("the guest to resume after the menu", moves(), 30)

        # Slot 2 of the save-state menu is slot 2 on standard error.
        base.key(window, "F7", "2", "s")
        base.wait_for("the slot file", lambda: glob.glob(os.path.join(work, "**", "*_slot01.pst"), recursive=True),
                      60)
        saved = base.wait_for("the save's line", lambda: re.search(r"savestate: SAVED slot (\d+) ", log_text(work)),
                              30)
        check(saved.group(1) == "2", "the save of the menu's slot 2 says slot %s on standard error" % saved.group(1))
        base.wait_for("the guest to resume after the save", moves(), 30)

        # Rewind: two quick taps of Left, then Return, load two snapshots back.
        base.wait_for("a few snapshots", lambda: base.Server(port).request("rewind_status").get("snaps", 0) >= 5, 60)
        before = count()
        base.key(window, "F8")
        base.wait_for("the browser open", lambda: base.Server(port).request("rewind_status").get("open"), 30)
        shot("30_rewind_open")
        # Each tap is sent once the browser has taken the one before (its selection moved).
        selected = [base.Server(port).request("rewind_status")["selected"]]
        for _ in range(2):
            base.xdotool("key", "Left")
            moved = until(lambda: (lambda s: s if s != selected[-1] else None)(
                base.Server(port).request("rewind_status")["selected"]), 10)
            selected.append(moved if moved is not None else selected[-1])
        check(selected[1] == selected[0] - 1 and selected[2] == selected[0] - 2,
              "each tap of Left selects the snapshot before (selected %r)" % selected)
        base.xdotool("key", "Return")
        closed = until(lambda: not base.Server(port).request("rewind_status")["open"], 10)
        check(closed, "a quick tap of Return loads and closes the rewind browser")
        if not closed:
            base.key(window, "F8")
        else:
            base.wait_for("the load", lambda: count() < before, 30)
            back = before - count()
            print("rewind: the count went back %d VBlanks" % back, flush=True)
            check(back > 2 * 15, "two taps of Left chose the snapshot two before the newest (back %d > 30)" % back)
        base.wait_for("the guest to run after the load", moves(), 30)
        base.key(window, "F8")
        base.wait_for("the browser open", lambda: base.Server(port).request("rewind_status").get("open"), 30)
        base.xdotool("key", "Escape")
        check(until(lambda: not base.Server(port).request("rewind_status")["open"], 10),
              "a quick tap of Escape closes the rewind browser")
    finally:
        if proc.poll() is None:
            try:
                base.Server(port).request("quit")
                proc.wait(timeout=30)
            except Exception:  # noqa: BLE001  (end() below ends it either way)
                pass
        end(proc)
        log.close()
        print(log_text(work)[-3000:], flush=True)
        shutil.rmtree(work, ignore_errors=True)


def presses_session():
    work = base.make_run_folder("velmorath-presses-")
    port = base.free_port()
    proc, log = start(work, port, PRESSES_CUE, {})
    try:
        base.Guest(proc, base.Server(port), 0)
        base.wait_for("the program counting", lambda: "pad presses: counting" in log_text(work), 60)
        window = base.wait_for("the window", lambda: base.xdotool("search", "--onlyvisible", "--pid",
                                                                   str(proc.pid)).stdout.split(), 60)[-1]
        base.xdotool("windowactivate", "--sync", window)
        base.xdotool("windowfocus", "--sync", window)
        server = base.Server(port)
        # Two host frames after the focus: the program has drained the focus events.
        focused_at = server.request("frame")["frame"]
        base.wait_for("two frames after the focus", lambda: server.request("frame")["frame"] >= focused_at + 2, 30)
        # Stopped, the program reads no events: both taps wait for the same event drain.
        os.kill(proc.pid, signal.SIGSTOP)
        base.xdotool("key", "--delay", "60", "Down", "Down")
        base.xdotool("getwindowfocus")  # a round trip: the server has taken both taps
        os.kill(proc.pid, signal.SIGCONT)
        until(lambda: "pad presses: Down 2" in log_text(work), 10)
        # No third press comes later: 30 more frames have read the pad.
        seen_at = server.request("frame")["frame"]
        base.wait_for("30 frames after the presses", lambda: server.request("frame")["frame"] >= seen_at + 30, 60)
        presses = re.findall(r"pad presses: Down (\d+)", log_text(work))
        check(presses == ["1", "2"], "two taps between two frames are two presses: %r" % presses)
    finally:
        if proc.poll() is None:
            try:
                base.Server(port).request("quit")
                proc.wait(timeout=30)
            except Exception:  # noqa: BLE001
                pass
        end(proc)
        log.close()
        print(log_text(work)[-1500:], flush=True)
        shutil.rmtree(work, ignore_errors=True)


def main():
    sample_session(sys.argv[3])
    presses_session()
    if FAILURES:
        fail("%d check(s) failed: %s" % (len(FAILURES), "; ".join(FAILURES)))
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
