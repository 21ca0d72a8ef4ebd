#!/usr/bin/env python3
"""The debug server of the real program, driven by a plain python3 socket client.

The sample runs headless with --debug-port. The client checks: the I/O thread's ping; the frame
counter; the registers; RAM reads; a RAM write the guest then acts on (its title's first letter
blanked, seen in the next pictures); a screenshot inside the debug output folder whose PNG decodes
(zlib) to the displayed picture, checked against the raw VRAM of the same frame decoded here from
the 15-bit format; an unknown command; the line bound; 50 clients connecting and dropping with no
descriptor left behind (counted in /proc/<pid>/fd); quit answering ok before exit status 0. Then a
run whose top-level dispatch returns under PSX_EXIT_HALT: with the port it stays alive for ping
and quit (status 0), without it ends with status 1. Every reply must parse with json.

With --window (run under with_xvfb.sh) the sample runs in a window on the OpenGL renderer instead, and
only the pictures are checked: the display ring, taken from the renderer's surface, against the
screenshot, taken from the CPU copy of VRAM after the renderer has synchronised it.
"""
import argparse
import atexit
import ctypes
import fcntl
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raw_request(port, data, timeout=30.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            b = s.recv(1 << 20)
            if not b:
                break
            chunks.append(b)
    return b"".join(chunks)


def request(port, obj_or_line):
    line = obj_or_line if isinstance(obj_or_line, str) else json.dumps(obj_or_line)
    reply = raw_request(port, line.encode() + b"\n")
    text = reply.decode("utf-8")
    try:
        return json.loads(text)
    except ValueError:
        check(False, "reply does not parse as JSON: %r" % text[:200])
        return {}


def until(probe, seconds=20.0, interval=0.1):
    """probe's first true value, polled until the deadline (its last value then)."""
    deadline = time.time() + seconds
    value = probe()
    while not value and time.time() < deadline:
        time.sleep(interval)
        value = probe()
    return value


def wait_frames(port, n, interval=0.05):
    """True once the debug frame counter has advanced by n (within two minutes)."""
    target = request(port, "frame").get("frame", 0) + n
    return bool(until(lambda: request(port, "frame").get("frame", 0) >= target, 120, interval))


# The run folders of own_work, removed by a report of no failure.
_RUNS = []


def own_work(folder):
    """A new folder for this run in folder, the test's own (tempfile.mkdtemp: two runs of a session in
    one build tree never share one). A report of no failure removes it; else it stays for the
    finding, and the session's last line says where."""
    os.makedirs(folder, exist_ok=True)
    run = tempfile.mkdtemp(prefix="run-", dir=folder)
    _RUNS.append(run)
    atexit.register(_say_kept, run)
    return run


def _say_kept(run):
    if os.path.isdir(run):
        print("run folder kept for the finding: %s" % run, flush=True)


def report(passed="all checks passed"):
    """The session's closing line and exit status: 1 when a check failed. With no failure the run
    folders of own_work go."""
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    for run in _RUNS:
        shutil.rmtree(run, ignore_errors=True)
    print(passed)
    return 0


def ask_names(port, names, cmd_id):
    """Each command name asked with the id as one request: (name, reply text) in order."""
    for name in names:
        yield name, raw_request(port, (json.dumps({"cmd": name, "id": cmd_id}) + "\n").encode()).decode("utf-8")


def png_rows(path, colours=(2,)):
    """(w, h, colour type, rows of pixel bytes) of an 8-bit PNG as the program writes it (filter-0 rows),
    whose colour type is one of colours (2 RGB, 6 RGBA)."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat, w, h, colour = 8, b"", 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            w, h, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in colours, "%s: depth %d, colour type %d" % (path, depth, colour)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = 1 + (4 if colour == 6 else 3) * w
    rows = []
    for y in range(h):
        assert raw[y * stride] == 0, "%s: filter 0 rows" % path
        rows.append(raw[y * stride + 1:(y + 1) * stride])
    return w, h, colour, rows


def decode_png(path):
    """(w, h, rows of RGB bytes) of an 8-bit RGB PNG the program wrote."""
    w, h, _, rows = png_rows(path)
    return w, h, rows


def vram_picture(vram, x0, y0, w, h):
    """The displayed 15-bit picture: pixel (x, y) is VRAM word (x0 + x, y0 + y), 5 bits a channel."""
    rows = []
    for y in range(h):
        line = (y0 + y) & 511
        out = bytearray()
        for x in range(w):
            c = struct.unpack_from("<H", vram, (line * 1024 + ((x0 + x) & 1023)) * 2)[0]
            out += bytes(((c & 31) << 3, ((c >> 5) & 31) << 3, ((c >> 10) & 31) << 3))
        rows.append(bytes(out))
    return rows


def bright_pixels(rows, x0, y0, w, h):
    n = 0
    for y in range(y0, y0 + h):
        for x in range(x0, x0 + w):
            r, g, b = rows[y][3 * x:3 * x + 3]
            n += r >= 200 and g >= 200 and b >= 200
    return n


# The lock files of the folders this process owns, by folder (held open until it ends).
_OWNED = {}


def own_folder(folder):
    """Waits until no other process owns folder, then owns it until this one ends: a second run of the
    same session in the same build tree (two test runs at once) would otherwise remove the folder under
    the first one's program and hand it the other's files (its standard error among them)."""
    folder = os.path.abspath(folder)
    if folder in _OWNED:
        return
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    lock = open(folder + ".lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    _OWNED[folder] = lock


def install(exe, bios, folder):
    own_folder(folder)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "bios"))
    target = os.path.join(folder, "velmorath")
    try:
        os.link(exe, target)
    except OSError:
        shutil.copy2(exe, target)
    shutil.copy(bios, os.path.join(folder, "bios", "openbios.bin"))
    return target


# prctl's request to take the orphans of this process's descendants.
PR_SET_CHILD_SUBREAPER = 36
_LIBC = ctypes.CDLL(None, use_errno=True)
# The numbers of the Programs not yet reaped.
_PROGRAMS = set()


class Program(subprocess.Popen):
    """A program in a process group of its own, ended with everything it started: SDL's message box
    helper and the background compiler are processes in groups of their own, which outlive a program
    killed alone. They are found as the program's descendants, and once the program has gone as the
    orphans this process takes (it is made a child subreaper; it starts no other lasting process).
    What is left is killed once the program is seen to have ended, before it is reaped: until then
    its number and its group's cannot have gone to another process (numbers come round soon here).
    Not a session of its own: a new session is a scheduling group of its own (autogroup), which gave
    the program a share of a loaded machine beside busy loops that put it far ahead of its client."""

    def __init__(self, argv, **kwargs):
        _LIBC.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        super().__init__(argv, process_group=0, **kwargs)
        _PROGRAMS.add(self.pid)

    def ended(self, block=False):
        """Whether the program has ended (not reaped here: its number stays its own)."""
        if self.returncode is not None:
            return True
        try:
            info = os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOWAIT | (0 if block else os.WNOHANG))
        except ChildProcessError:
            return True
        return info is not None

    def signal_all(self, sig):
        """sig to the program's group and to all it left behind (left_behind); False when none was
        there."""
        if self.returncode is not None:
            return False
        sent = False
        try:
            os.killpg(self.pid, sig)
            sent = True
        except ProcessLookupError:
            pass
        for pid in left_behind(self.pid):
            try:
                os.kill(pid, sig)
                sent = True
            except ProcessLookupError:
                pass
        return sent

    def _reap(self):
        # A member forking while it is killed may leave a new one behind: a few rounds.
        for _ in range(20):
            sent = self.signal_all(signal.SIGKILL)
            reap_orphans()
            if not sent or not left_behind(self.pid, alive_only=True):
                break
            time.sleep(0.01)
        super().wait()
        _PROGRAMS.discard(self.pid)
        reap_orphans()

    def poll(self):
        if self.returncode is None and self.ended():
            self._reap()
        return self.returncode

    def wait(self, timeout=None):
        if self.returncode is not None:
            return self.returncode
        if timeout is None:
            self.ended(block=True)
        else:
            deadline = time.monotonic() + timeout
            while not self.ended():
                if time.monotonic() >= deadline:
                    raise subprocess.TimeoutExpired(self.args, timeout)
                time.sleep(0.02)
        self._reap()
        return self.returncode


def process_table():
    """Each process's (parent, group, state) by its number."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        table[int(name)] = (int(fields[1]), int(fields[2]), fields[0])  # after the name: state, ppid, pgrp
    return table


def left_behind(program, alive_only=False):
    """What a program started, itself aside: the members of its group, its descendants, and the
    orphans this process took (its children that are no Program) with theirs; zombies too unless
    alive_only."""
    table = process_table()
    me = os.getpid()
    found = {p for p, (ppid, pgrp, _) in table.items()
             if pgrp == program or ppid == program or (ppid == me and p not in _PROGRAMS)}
    while True:
        more = {p for p, (ppid, _, _) in table.items() if ppid in found and p not in found}
        if not more:
            break
        found |= more
    found.discard(program)
    return sorted(p for p in found if not (alive_only and table[p][2] in "ZX"))


def reap_orphans():
    """Reaps the ended orphans this process took (its children that are no Program)."""
    me = os.getpid()
    for pid, (ppid, _, state) in process_table().items():
        if ppid == me and pid not in _PROGRAMS and state in "ZX":
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass


def end(proc, seconds=10):
    """Ends a Program with everything it started: SIGTERM to its group and what it left behind,
    SIGKILL to them when it has not ended within seconds; reaped. Its exit status (negative: the
    signal's number)."""
    if proc.poll() is None:
        proc.signal_all(signal.SIGTERM)
        proc.signal_all(signal.SIGCONT)  # a stopped member would not take the SIGTERM before
        try:
            proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            proc.signal_all(signal.SIGKILL)
            proc.wait()
    return proc.returncode


def start(program, args, folder, env_extra=None):
    env = {"PATH": "/usr/bin:/bin", "HOME": folder}
    env.update(env_extra or {})
    out = open(os.path.join(folder, "stdout.txt"), "wb")
    err = open(os.path.join(folder, "stderr.txt"), "wb")
    return Program([program] + args, cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)


def wait_listening(port, proc, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline and proc.poll() is None:
        try:
            if request(port, {"cmd": "ping"}).get("pong"):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def stop(port, proc, seconds=30):
    """Ends the program by its debug port's quit (the reply is not a check here); ends its whole group
    (end) when it does not end."""
    if proc.poll() is None:
        try:
            raw_request(port, b'{"cmd": "quit"}\n')
            proc.wait(timeout=seconds)
        except (OSError, subprocess.TimeoutExpired):
            pass
    end(proc)


# How long a run asked to quit may take to end. Its time is no check: the kernel frees the run's few
# hundred MiB as it ends, which took up to 12 s with four sessions beside four busy loops on two cores
# (the dying thread gets little of them); the limit only ends a run that never ends.
EXIT_LIMIT = 180


def exit_status(proc):
    """The exit status of a run asked to quit; None when it has not ended within EXIT_LIMIT, its
    threads' states printed."""
    asked = time.time()
    try:
        status = proc.wait(timeout=EXIT_LIMIT)
    except subprocess.TimeoutExpired:
        print("threads of the run that did not end: %s" % thread_states(proc.pid), flush=True)
        return None
    print("the run ended %.1f s after its quit" % (time.time() - asked), flush=True)
    return status


def thread_states(pid):
    """Each thread of a process: its name, state and the kernel function it waits in."""
    rows = []
    for tid in sorted(os.listdir("/proc/%d/task" % pid)):
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            name = open(base + "comm").read().strip()
            state = open(base + "stat").read().rsplit(")", 1)[1].split()[0]
            wchan = open(base + "wchan").read().strip()
        except OSError:
            continue
        rows.append("%s %s %s" % (name, state, wchan))
    return "; ".join(rows)



def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def ring_matches_screenshot(port):
    """The screenshot is the displayed picture: one frame's VRAM in the display ring, decoded here
    from the 15-bit format, gives its pixels. A request can be served while the guest is drawing
    into the shown area, which matches no frame's end; a busy machine makes that likelier, so a
    few screenshots are tried and one must match."""
    return any(screenshot_in_ring(port, n) for n in range(3))


def screenshot_in_ring(port, n):
    f0 = request(port, "frame")["frame"]
    shot = request(port, {"cmd": "screenshot_file", "path": "shots/check_%d.png" % n})
    f1 = request(port, "frame")["frame"]
    # Several requests may be served within one frame, and the frame being shown is recorded at
    # its end: wait until frame f1 is in the ring, then look from the frame before f0 on.
    while request(port, "frame")["frame"] <= f1:
        time.sleep(0.01)
    _, _, check_rows = decode_png(shot["path"])
    for f in range(max(f0 - 1, 0), f1 + 1):
        info = request(port, {"cmd": "get_frame", "frame": f})
        aux = request(port, {"cmd": "display_ring_aux", "frame": f, "path": "ring/vram_%d.bin" % f})
        if not info.get("ok") or not aux.get("ok"):
            continue
        d = info["display"]
        vram = open(aux["path"], "rb").read()
        if vram_picture(vram, d["x"], d["y"], shot["width"], shot["height"]) == check_rows:
            return True
    return False


def display_env():
    """The X server the test runs beside: its display and its cookie (the test's X server refuses a client
    without it, and a window start the display refuses ends with exit 1)."""
    return {k: os.environ[k] for k in ("DISPLAY", "XAUTHORITY") if k in os.environ}


def window_session(args):
    folder = os.path.join(args.work, "window")
    program = install(args.exe, args.bios, folder)
    port = free_port()
    # The OpenGL renderer asked for: on llvmpipe a first start would choose the software renderer.
    proc = start(program, ["--renderer", "opengl", "--disc", args.sample, "--debug-port", str(port)], folder,
                 display_env())
    try:
        check(wait_listening(port, proc), "the server answers ping")
        while request(port, "frame").get("frame", 0) < 60 and proc.poll() is None:
            time.sleep(0.05)
        check(ring_matches_screenshot(port), "the display ring from the OpenGL surface equals the screenshot")
        check(request(port, {"cmd": "quit", "id": 1}) == {"id": 1, "ok": True}, "quit")
        status = exit_status(proc)
        check(status == 0, "exit status 0 after quit (%r)" % status)
        out = open(os.path.join(folder, "stdout.txt"), errors="replace").read()
        check("GL GPU pipeline ready" in out, "the OpenGL renderer drew")
    finally:
        end(proc)
        if FAILURES:
            for name in ("stdout.txt", "stderr.txt"):
                print("--- %s (end)\n%s" % (name, open(os.path.join(folder, name), errors="replace").read()[-3000:]),
                      flush=True)


def sample_session(args):
    folder = os.path.join(args.work, "sample")
    program = install(args.exe, args.bios, folder)
    port = free_port()
    # Idle skipping off: with it on, requests are served at points inside the sample's drawing that
    # its skipped wait loop would otherwise have covered, so a screenshot may show a picture that no
    # frame ends with, and the ring comparison below needs one that does.
    proc = start(program, ["--headless", "--disc", args.sample, "--debug-port", str(port)], folder,
                 {"PSX_IDLE_SKIP": "0"})
    try:
        check(wait_listening(port, proc), "the server answers ping")
        pong = request(port, {"cmd": "ping", "id": 5})
        check(pong == {"id": 0, "ok": True, "pong": True, "io_thread": True}, "ping from the I/O thread: %r" % pong)

        deadline = time.time() + 60
        frame = 0
        while time.time() < deadline and frame < 30:
            frame = request(port, {"cmd": "frame", "id": 1}).get("frame", 0)
            time.sleep(0.05)
        check(frame >= 30, "frames advance (%d)" % frame)
        # A disc run without a game.toml: the game starts where the BIOS enters the disc's program.
        started = request(port, {"cmd": "frame", "id": 1}).get("game_started")
        check(started == 1, "the game started at the disc program's entry (%r)" % started)

        regs = request(port, {"cmd": "get_registers", "id": 2})
        check(regs.get("ok") is True and len(regs.get("gpr", [])) == 32 and regs["gpr"][0] == "0x00000000",
              "registers: %r" % regs)

        # The sample's title text lives in RAM; find it with RAM reads of 64 KiB.
        ram = b""
        for base in range(0, 0x200000, 0x10000):
            reply = request(port, {"cmd": "read_ram", "addr": "%08X" % (0x80000000 + base), "len": 0x10000})
            check(reply.get("len") == 0x10000, "64 KiB read")
            ram += bytes.fromhex(reply.get("hex", ""))
        title = ram.find(b"VELMORATH SAMPLE\0")
        check(title > 0, "the title is in guest RAM")

        out_dir = os.path.join(folder, "debug_output")
        shot_a = request(port, {"cmd": "screenshot", "id": 3, "path": "shots/before.png"})
        check(shot_a.get("ok") is True, "screenshot: %r" % shot_a)
        path_a = shot_a.get("path", "")
        check(os.path.realpath(path_a).startswith(os.path.realpath(out_dir) + os.sep), "inside the output folder")
        w, h, before = decode_png(path_a)
        check((w, h) == (shot_a["width"], shot_a["height"]), "PNG size as replied")
        # Glyphs are 5 x 7 pixels, one every 6 pixels, the title from (8, 8).
        check(bright_pixels(before, 8, 8, 5, 7) > 0, "the title's first letter is drawn")

        check(ring_matches_screenshot(port), "the screenshot equals the displayed VRAM of its frame")

        # The guest acts on a RAM write: its title's first letter becomes a blank.
        wrote = request(port, {"cmd": "write_ram", "id": 4, "addr": "%08X" % (0x80000000 + title), "val": "20"})
        check(wrote == {"id": 4, "ok": True}, "write_ram: %r" % wrote)
        back = request(port, {"cmd": "read_ram", "addr": "%08X" % (0x80000000 + title), "len": 2})
        check(back.get("hex") == "2045", "the write reads back: %r" % back)
        start_frame = request(port, "frame")["frame"]
        while request(port, "frame")["frame"] < start_frame + 5:
            time.sleep(0.02)
        shot_b = request(port, {"cmd": "screenshot", "path": "shots/after.png"})
        _, _, after = decode_png(shot_b["path"])
        check(bright_pixels(after, 8, 8, 5, 7) == 0, "the guest drew the blank it was given")
        check(bright_pixels(after, 14, 8, 5, 7) > 0, "and the rest of its title")

        refused = request(port, {"cmd": "screenshot", "path": "../outside.png"})
        check(refused.get("ok") is False and not os.path.exists(os.path.join(folder, "outside.png")), "'..' refused")
        # An absolute path, into this session's own folder should the refusal fail.
        absolute = os.path.abspath(os.path.join(folder, "absolute.png"))
        refused = request(port, {"cmd": "screenshot", "path": absolute})
        check(refused.get("ok") is False and not os.path.exists(absolute), "absolute path refused")

        unknown = request(port, {"cmd": "no_such_command", "id": 6})
        check(unknown == {"id": 6, "ok": False, "error": "unknown command"}, "unknown command: %r" % unknown)

        line = '{"cmd":"frame","id":7,"pad":"'
        line += "p" * (8191 - len(line) - 2) + '"}'
        check(request(port, line).get("id") == 7, "an 8191-byte line is answered")
        long_reply = json.loads(raw_request(port, ('{"cmd":"frame","pad":"' + "p" * 9000 + '"}\n').encode()))
        check(long_reply.get("ok") is False, "a line past the bound gets an error")
        check(request(port, "frame").get("ok") is True, "the server goes on")

        fds = open_fds(proc.pid)
        for i in range(50):
            s = socket.create_connection(("127.0.0.1", port))
            if i % 2:
                s.send(b'{"cmd":')
            s.close()
        check(request(port, {"cmd": "ping"}).get("pong") is True, "still answering after 50 dropped clients")
        settle = time.time() + 10
        while open_fds(proc.pid) > fds and time.time() < settle:
            time.sleep(0.05)
        check(open_fds(proc.pid) <= fds, "no descriptor leaked (%d before, %d after)" % (fds, open_fds(proc.pid)))

        bye = request(port, {"cmd": "quit", "id": 8})
        check(bye == {"id": 8, "ok": True}, "quit answers ok: %r" % bye)
        code = exit_status(proc)
        check(code == 0, "exit status 0 after quit (%r)" % code)
        report = json.load(open(os.path.join(folder, "psx_last_run_report.json")))
        check(report.get("exit_origin") == "tcp_quit" and report.get("reason") == "atexit", "report after quit")
        # The software rasteriser's span paths, one per kind: the portable one on a CPU without AVX2.
        paths = report.get("span_paths") or {}
        with open("/proc/cpuinfo") as f:
            cpu_avx2 = " avx2" in f.read()
        check(sorted(paths) == ["gouraud", "shaded_textured", "textured"] and
              all(p in (("avx2", "portable") if cpu_avx2 else ("portable",)) for p in paths.values()),
              "the report names the span path of each kind: %r (CPU with AVX2: %s)" % (paths, cpu_avx2))
    finally:
        if proc.poll() is None:
            end(proc)
            check(False, "the program was still running")


def fatal_halt_runs(args):
    env = {"PSX_EXIT_HALT": "1"}
    folder = os.path.join(args.work, "halt_port")
    program = install(args.exe, args.bios, folder)
    port = free_port()
    proc = start(program, ["--headless", "--disc", args.returns, "--debug-port", str(port)], folder, env)
    try:
        deadline = time.time() + 60
        halted = False
        while time.time() < deadline and proc.poll() is None and not halted:
            halted = "emulation halted" in open(os.path.join(folder, "stderr.txt"), errors="replace").read()
            time.sleep(0.05)
        check(halted, "the fatal stop's line")
        check(request(port, {"cmd": "ping"}).get("pong") is True, "a halted run still answers ping")
        check(request(port, {"cmd": "frame", "id": 2}).get("ok") is True, "and runs commands")
        check(request(port, {"cmd": "quit", "id": 3}) == {"id": 3, "ok": True}, "quit")
        check(exit_status(proc) == 0, "exit status 0 after quit")
        report = json.load(open(os.path.join(folder, "psx_last_run_report.json")))
        check(report["reason"].startswith("top-level dispatch returned PC=0"), "the report keeps the fatal reason")
    finally:
        end(proc)

    folder = os.path.join(args.work, "halt_no_port")
    program = install(args.exe, args.bios, folder)
    proc = start(program, ["--headless", "--disc", args.returns], folder, env)
    try:
        check(proc.wait(timeout=60) == 1, "without a debug port the fatal stop ends the run with status 1")
    finally:
        end(proc)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--exe", required=True)
    p.add_argument("--bios", required=True)
    p.add_argument("--sample", required=True)
    p.add_argument("--returns", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--window", action="store_true")
    args = p.parse_args()
    for key in ("exe", "bios", "sample", "returns", "work"):
        setattr(args, key, os.path.abspath(getattr(args, key)))
    args.work = own_work(args.work)
    if args.window:
        window_session(args)
    else:
        sample_session(args)
        fatal_halt_runs(args)
    return report()


if __name__ == "__main__":
    sys.exit(main())
