#!/usr/bin/env python3
"""The menus on the real program, under a virtual X server (run by CTest through with_xvfb.sh).

velmorath runs the sample in a window from a folder of its own; xdotool presses the player's keys.
The sample's VBlank count is read from guest RAM through the debug server (its address from the
sample's ELF). Checked: F1 opens the shortcut menu (as the program reports it) and holds the guest; arrows and Return change
the texture smoothing, written back to settings.toml; Escape resumes the guest; the save-state menu
saves a slot with "s" and loads it with "l", after which the count is back below what it was; the
menu's QUIT TO DESKTOP ends the run in order (status 0, the exit trace written). Screenshots of
each step go to the folder in VM_MENU_SHOTS (default: the test's build folder). Every wait is
bounded.
Usage: menu_program_xvfb.py <velmorath> <guest_sample.elf> <mipsel readelf>
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
from window_run import Program, end, free_port, request, wait_for as window_wait_for  # noqa: E402

EXE, ELF, READELF = sys.argv[1], sys.argv[2], sys.argv[3]
SHOTS = os.environ.get("VM_MENU_SHOTS", os.path.join(os.getcwd(), "menu_shots"))


def fail(msg):
    print("FAIL: " + msg, flush=True)
    sys.exit(1)


def symbol(name):
    out = subprocess.run([READELF, "-sW", ELF], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 8 and parts[7] == name:
            return int(parts[1], 16) & 0xFFFFFFFF
    fail("no symbol " + name + " in " + ELF)


class Server:
    def __init__(self, port):
        self.port = port
        self.next_id = 1

    def request(self, cmd, **args):
        args.update({"cmd": cmd, "id": self.next_id})
        self.next_id += 1
        return request(self.port, args)


def wait_for(what, probe, seconds):
    """probe's first true value; the run ends (the wait said why) when none comes in time."""
    value = window_wait_for(what, probe, seconds)
    if not value:
        sys.exit(1)
    return value


def xdotool(*args):
    return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True)


def key(window, *names):
    for name in names:
        xdotool("key", name)
        time.sleep(0.35)


def shot(name):
    os.makedirs(SHOTS, exist_ok=True)
    path = os.path.join(SHOTS, name + ".png")
    subprocess.run(["import", "-window", "root", path], capture_output=True)
    print("screenshot " + path, flush=True)


def make_run_folder(prefix):
    """A folder of its own with velmorath, its BIOS, disc and assets, windowed so that the whole
    window is on the virtual screen for the pictures."""
    work = tempfile.mkdtemp(prefix=prefix)
    src = os.path.dirname(os.path.abspath(EXE))
    shutil.copy2(EXE, os.path.join(work, "velmorath"))
    for folder in ("bios", "disc", "assets"):
        shutil.copytree(os.path.join(src, folder), os.path.join(work, folder))
    with open(os.path.join(work, "video.ini"), "w") as f:
        f.write("fullscreen = 0\n")
    return work


class Guest:
    """The running program seen through its debug server: the sample's VBlank count in guest RAM."""

    def __init__(self, proc, server, addr):
        self.proc, self.server, self.addr = proc, server, addr

        def ping():
            if proc.poll() is not None:
                fail("velmorath ended early with status %d" % proc.returncode)
            try:
                return server.request("ping").get("ok")
            except OSError:
                return False

        wait_for("the debug server", ping, 90)

    def count(self):
        reply = self.server.request("read_ram", addr="0x%08X" % self.addr, len=4)
        return int.from_bytes(bytes.fromhex(reply["hex"]), "little")

    def menu_open(self):
        """The program's own word that the shortcut menu is open (its loop serves debug requests)."""
        return self.server.request("shortcut_menu").get("open") == 1

    def moves(self):
        """A probe, true once the count has moved past where it stood at the probe's first call (which
        only looks): the guest runs."""
        first = []

        def probe():
            now = self.count()
            if not first:
                first.append(now)
                return False
            return now > first[0]
        return probe

    def window(self):
        """The program's window, activated and focused."""
        window = wait_for("the window", lambda: xdotool("search", "--onlyvisible", "--pid",
                                                        str(self.proc.pid)).stdout.split(), 60)[-1]
        xdotool("windowactivate", "--sync", window)
        xdotool("windowfocus", "--sync", window)
        return window


def main():
    vblanks_addr = symbol("vblanks")
    work = make_run_folder("velmorath-menu-")
    port = free_port()
    env = dict(os.environ, SDL_AUDIODRIVER="dummy", PSX_DEBUG_TOGGLES="0")
    log = open(os.path.join(work, "run.log"), "w")
    # The menus are composited by the software present (the OpenGL presents show no menu pictures).
    # A process group of its own, ended whole (the program's children with it) however the run ends.
    proc = Program([os.path.join(work, "velmorath"), "--disc", os.path.join(work, "disc", "sample.cue"),
                    "--renderer", "software", "--debug-port", str(port)], cwd=work, env=env, stdout=log,
                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        run(proc, work, Server(port), vblanks_addr)
    finally:
        end(proc)
        log.close()
        print(open(os.path.join(work, "run.log")).read()[-3000:], flush=True)
        print("files: " + " ".join(sorted(os.listdir(work))), flush=True)
        for name in ("settings.toml", "video.ini"):
            path = os.path.join(work, name)
            if os.path.exists(path):
                print("---- " + name + "\n" + open(path).read(), flush=True)
        shutil.rmtree(work, ignore_errors=True)


def run(proc, work, server, addr):
    guest = Guest(proc, server, addr)
    count, moves, menu_open = guest.count, guest.moves, guest.menu_open
    wait_for("the sample to run", lambda: count() > 60, 90)
    window = guest.window()
    time.sleep(0.5)
    shot("01_sample_running")

    # The shortcut menu holds the guest while it is open: once the program says it is open, the count
    # never moves.
    key(window, "F1")
    wait_for("the shortcut menu to open", menu_open, 30)
    shot("02_shortcut_menu_open")
    # Ten answers of the menu's loop between two counts: had the guest run between its turns, the count
    # would have moved.
    held = count()
    if not all(menu_open() for _ in range(10)) or count() != held:
        fail("the guest ran while the menu was open")

    # VIDEO page: SMOOTHING (TEXTURES) steps to its next filter, saved at once. Five steps down from
    # GRAPHICS MODE: ENHANCED FMV cannot take the selection without replacement videos.
    settings = os.path.join(work, "settings.toml")

    def texture_filtering():
        if not os.path.exists(settings):
            return None
        for line in open(settings).read().splitlines():
            if line.replace(" ", "").startswith("texture_filtering="):
                return line.split("=", 1)[1].strip()
        return None

    before = texture_filtering()
    key(window, "Right")
    shot("03_video_page")
    key(window, "Down", "Down", "Down", "Down", "Down", "Return")
    after = wait_for("settings.toml to take the new texture filter",
                     lambda: texture_filtering() not in (None, before) and texture_filtering(), 30)
    print("settings.toml texture_filtering: %s -> %s" % (before, after), flush=True)
    shot("04_texture_smoothing_changed")
    key(window, "Escape")
    wait_for("the guest to resume after the menu", moves(), 30)

    # Save in slot 1 from the save-state menu, run on, then load it: the count goes back.
    # The save-state menu's loop serves no debug requests (they wait until it closes): no count here.
    key(window, "F7")
    time.sleep(1.0)
    shot("05_savestate_menu")
    key(window, "s")
    wait_for("the slot file", lambda: glob.glob(os.path.join(work, "**", "*_slot00.pst"), recursive=True), 60)
    saved = count()
    wait_for("the guest to run past the save", lambda: count() > saved + 180, 60)
    shot("06_before_load")
    before_load = count()
    key(window, "F7", "l")
    wait_for("the load to take the count back", lambda: count() < before_load, 60)
    after = count()
    print("vblanks: saved about %d, %d before the load, %d after it" % (saved, before_load, after), flush=True)
    wait_for("the guest to run after the load", moves(), 30)
    shot("07_after_load")

    # QUIT TO DESKTOP on the root page: the run ends in order.
    key(window, "F1")
    wait_for("the shortcut menu to open", menu_open, 30)
    key(window, "Escape")  # the GAME page closes; open again and quit from the GAME page's row
    wait_for("the guest to resume", moves(), 30)
    key(window, "F1", "Up", "Up", "Return")
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        fail("QUIT TO DESKTOP did not end the run")
    if proc.returncode != 0:
        fail("the run ended with status %d" % proc.returncode)
    if not os.path.exists(os.path.join(work, "psx_cps_exit_trace.json")):
        fail("no exit trace: the run did not end through its ordered shutdown")
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
