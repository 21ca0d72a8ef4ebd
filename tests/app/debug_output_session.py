#!/usr/bin/env python3
"""The debug server's output folder and connections on the real program, driven by a python3 client.

Headless, the sample running with --debug-port: symbolic links put inside debug_output/ (to a folder
outside it, to a file outside it) refuse screenshots and raw VRAM dumps and leave what they point at
untouched, while names inside the folder are written; the folder holds at most 256 MiB (a sparse
filler brings it near its cap: dumps are written until one would pass it, then refused with the
reason; a same-size replacement still goes; room made gives room again); and 40 idle connections do
not keep a ping waiting: it is answered while most of them are still open, and a client part-way
through its request line before they came is answered too (idle ones are given up first).

With --window (run under with_xvfb.sh) the sample runs in a window on the OpenGL renderer, and
present_shot writes the presented picture inside the folder (a PNG decoded here), but not through a
link out of it.
"""
import argparse
import os
import socket
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import debug_server_session as dss  # noqa: E402

check = dss.check
request = dss.request

CAP = 256 << 20


def plant_links(folder):
    """debug_output/ with links out of it, and the file outside they lead to."""
    out = os.path.join(folder, "debug_output")
    outside = os.path.join(folder, "outside")
    os.makedirs(out, exist_ok=True)
    os.makedirs(outside, exist_ok=True)
    victim = os.path.join(outside, "victim.txt")
    with open(victim, "w") as f:
        f.write("keep me")
    os.symlink(outside, os.path.join(out, "away"))
    os.symlink(victim, os.path.join(out, "victim.png"))
    os.symlink(victim, os.path.join(out, "victim.bin"))
    return out, outside, victim


def outside_untouched(outside, victim):
    return sorted(os.listdir(outside)) == ["victim.txt"] and open(victim).read() == "keep me"


def folder_bytes(out):
    total = 0
    for root, dirs, files in os.walk(out):
        for name in files:
            path = os.path.join(root, name)
            if not os.path.islink(path):
                total += os.path.getsize(path)
    return total


def vram_dump(port, path):
    """A raw VRAM dump of the newest frame the display ring holds."""
    return request(port, {"cmd": "display_ring_aux", "frame": request(port, "frame")["frame"] - 1, "path": path})


def links_refused(port, folder):
    out, outside, victim = plant_links(folder)
    rows = [
        ({"cmd": "screenshot", "path": "away/shot.png"}, "is a link or not a folder"),
        ({"cmd": "screenshot_file", "path": "away/deeper/shot.png"}, "is a link or not a folder"),
        ({"cmd": "display_ring_aux", "path": "away/vram.bin"}, "is a link or not a folder"),
        ({"cmd": "screenshot", "path": "victim.png"}, "is a link"),
        ({"cmd": "display_ring_aux", "path": "victim.bin"}, "is a link"),
        ({"cmd": "screenshot", "path": "inside/shot.png"}, None),
        ({"cmd": "display_ring_aux", "path": "inside/vram.bin"}, None),
    ]
    for req, refusal in rows:
        reply = vram_dump(port, req["path"]) if req["cmd"] == "display_ring_aux" else request(port, req)
        what = "%s %s" % (req["cmd"], req["path"])
        if refusal is None:
            path = os.path.join(out, req["path"])
            check(reply.get("ok") is True and os.path.isfile(path) and not os.path.islink(path),
                  "%s is written inside the folder: %r" % (what, reply))
        else:
            check(reply.get("ok") is False and refusal in reply.get("error", ""),
                  "%s is refused (%s): %r" % (what, refusal, reply))
        check(outside_untouched(outside, victim), "%s leaves the outside untouched" % what)
    check(os.path.islink(os.path.join(out, "victim.png")), "the link itself stays")
    return out


def cap_holds(port, out):
    filler = os.path.join(out, "filler.bin")
    with open(filler, "wb") as f:
        f.truncate(CAP - folder_bytes(out) - (5 << 19))  # 2.5 MiB of room left
    written = []
    refused = None
    for n in range(8):
        reply = vram_dump(port, "cap/vram_%d.bin" % n)
        if not reply.get("ok"):
            refused = reply
            break
        written.append(reply["path"])
    check(len(written) == 2, "two 1 MiB dumps fit in the room left (%d written)" % len(written))
    check(refused is not None and "is full" in refused.get("error", "") and "256 MiB" in refused["error"],
          "the next is refused with the reason: %r" % refused)
    check(folder_bytes(out) <= CAP, "the folder holds at most 256 MiB (%d bytes)" % folder_bytes(out))
    again = vram_dump(port, "cap/vram_0.bin")
    check(again.get("ok") is True, "a file replaced by one of its size still goes: %r" % again)
    with open(filler, "r+b") as f:
        f.truncate(CAP - folder_bytes(out) + os.path.getsize(filler) - 1024)  # 1 KiB of room left
    shot = request(port, {"cmd": "screenshot", "path": "cap/shot.png"})
    check(shot.get("ok") is False and "is full" in shot.get("error", ""), "a screenshot is refused too: %r" % shot)
    check(folder_bytes(out) <= CAP, "the folder still holds at most 256 MiB")
    os.remove(filler)
    room = vram_dump(port, "cap/vram_9.bin")
    check(room.get("ok") is True, "room made gives room again: %r" % room)


# Ten minutes: past every limit of the session's own.
READ_DEADLINE_MS = 600000


def idle_clients_do_not_block_ping(port):
    """The server runs with a read deadline far beyond the test's own limits (READ_DEADLINE_MS), so no idle
    client is given up at its deadline here: those closed were given up for newcomers."""
    # A client part-way through its request line, connected before the idle ones.
    busy = socket.create_connection(("127.0.0.1", port), timeout=30)
    busy.sendall(b'{"cmd":"frame",')
    idle = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(40)]
    try:
        try:
            pong = request(port, {"cmd": "ping"})
        except OSError as e:
            pong = {"error": repr(e)}
        check(pong.get("pong") is True, "ping answered with 40 idle clients connected: %r" % pong)
        open_now = []
        for s in idle:
            s.setblocking(False)
            try:
                s.recv(1, socket.MSG_PEEK)
                open_now.append(False)  # the server's end: given up
            except BlockingIOError:
                open_now.append(True)
            except OSError:
                open_now.append(False)
        still_open = sum(open_now)
        # 32 places: the newcomers (the idle ones past the places, then the ping) each take the place of
        # the longest-connected client that has sent nothing, never the one part-way through its line.
        first_open = open_now.index(True) if still_open else len(idle)
        check(still_open >= 24 and all(open_now[first_open:]),
              "the longest-connected idle clients were given up for the newcomers (%d of 40 still open: %s)" %
              (still_open, "".join("o" if o else "-" for o in open_now)))
        try:
            busy.sendall(b'"id":3}\n')
            reply = busy.recv(1 << 16)
        except OSError as e:
            reply = repr(e).encode()
        check(reply.startswith(b'{"id":3,"ok":true'), "the client part-way through its line is answered: %r" % reply)
    finally:
        busy.close()
        for s in idle:
            s.close()


def headless_session(args):
    folder = os.path.join(args.work, "headless")
    program = dss.install(args.exe, args.bios, folder)
    port = dss.free_port()
    proc = dss.start(program, ["--headless", "--disc", args.sample, "--debug-port", str(port)], folder,
                     {"PSX_DEBUG_READ_DEADLINE_MS": str(READ_DEADLINE_MS)})
    try:
        check(dss.wait_listening(port, proc), "the server answers ping")
        while request(port, "frame").get("frame", 0) < 30 and proc.poll() is None:
            time.sleep(0.05)
        # No overlay capture in this run: a dump writes nothing and says so.
        cap = request(port, {"cmd": "overlay_capture_dump", "path": "cap.json"})
        check(cap.get("ok") is False and "the capture store is not active" in cap.get("error", "") and
              not os.path.exists(os.path.join(folder, "debug_output", "cap.json")),
              "an overlay capture dump without a capture is an error: %r" % cap)
        out = links_refused(port, folder)
        cap_holds(port, out)
        idle_clients_do_not_block_ping(port)
        check(request(port, {"cmd": "quit", "id": 1}) == {"id": 1, "ok": True}, "quit")
        check(dss.exit_status(proc) == 0, "exit status 0 after quit")
    finally:
        dss.end(proc)


def present_shot(port, path, timeout=60):
    """Stages a present_shot and waits for the presenter to complete it: (reply, wrote)."""
    before = request(port, {"cmd": "present_shot_seq"})["seq"]
    reply = request(port, {"cmd": "present_shot", "path": path})
    deadline = time.time() + timeout
    while time.time() < deadline:
        done = request(port, {"cmd": "present_shot_seq"})
        if done["seq"] > before:
            return reply, done["wrote"]
        time.sleep(0.05)
    return reply, None


def window_session(args):
    folder = os.path.join(args.work, "window")
    program = dss.install(args.exe, args.bios, folder)
    port = dss.free_port()
    proc = dss.start(program, ["--disc", args.sample, "--debug-port", str(port)], folder, dss.display_env())
    try:
        check(dss.wait_listening(port, proc), "the server answers ping")
        while request(port, "frame").get("frame", 0) < 30 and proc.poll() is None:
            time.sleep(0.05)
        out, outside, victim = plant_links(folder)
        reply, wrote = present_shot(port, "present/shot.png")
        path = os.path.join(out, "present", "shot.png")
        check(reply.get("ok") is True and os.path.realpath(reply.get("path", "")) == os.path.realpath(path),
              "present_shot staged: %r" % reply)
        check(wrote == 1, "the presenter wrote the picture (%r)" % wrote)
        if os.path.isfile(path):
            w, h, rows = dss.decode_png(path)
            check(w > 0 and h > 0 and len(rows) == h, "the picture decodes (%dx%d)" % (w, h))
            check(any(any(row) for row in rows), "and shows something")
        else:
            check(False, "present_shot's file is there")
        reply, wrote = present_shot(port, "away/shot.png")
        check(wrote == 0, "a present_shot through a link out of the folder is not written (%r)" % wrote)
        check(outside_untouched(outside, victim), "and leaves the outside untouched")
        check(request(port, {"cmd": "quit", "id": 1}) == {"id": 1, "ok": True}, "quit")
        check(dss.exit_status(proc) == 0, "exit status 0 after quit")
        err = open(os.path.join(folder, "stderr.txt"), errors="replace").read()
        check("screenshot not written: " + os.path.join(os.path.realpath(out), "away", "shot.png") in err,
              "the refused shot is named with its reason")
    finally:
        dss.end(proc)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--exe", required=True)
    p.add_argument("--bios", required=True)
    p.add_argument("--sample", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--window", action="store_true")
    args = p.parse_args()
    for key in ("exe", "bios", "sample", "work"):
        setattr(args, key, os.path.abspath(getattr(args, key)))
    args.work = dss.own_work(args.work)
    if args.window:
        window_session(args)
    else:
        headless_session(args)
    return dss.report()


if __name__ == "__main__":
    sys.exit(main())
