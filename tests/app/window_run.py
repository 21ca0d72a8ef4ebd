"""The real program on the sample disc in a window (the sessions CTest runs under with_xvfb.sh): a folder of
its own with the program, the stand-in BIOS and a windowed video.ini, a debug port, standard output kept
in a file, keys sent to its window with xdotool. The checks of a session go to FAILURES."""
import json
import os
import shutil
import socket
import subprocess

from debug_server_session import (FAILURES, Program, end, free_port, own_work, report, stop,  # noqa: F401  (for the sessions too)
                                  until)


def check(cond, what):
    print(("ok:   " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        FAILURES.append(what)


def request_text(port, obj):
    """The reply line as the server sent it (for checks on the order of its members)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall((json.dumps(obj) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.decode()


def request(port, obj):
    return json.loads(request_text(port, obj))


def wait_for(what, probe, seconds):
    value = until(probe, seconds)
    if not value:
        check(False, "timed out waiting for " + what)
        return None
    return value


class Run:
    """velmorath with the sample, in a window, from the folder work/name, with a debug port; settings is the
    text of its settings.toml (none when empty), video_ini that of its video.ini (none for a first start:
    None), args more of its command line."""

    def __init__(self, exe, bios, sample, work, name, env_extra, settings="", video_ini="fullscreen = 0\n",
                 args=()):
        self.folder = os.path.join(work, name)
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(os.path.join(self.folder, "bios"))
        program = os.path.join(self.folder, "velmorath")
        shutil.copy2(exe, program)
        shutil.copy(bios, os.path.join(self.folder, "bios", "openbios.bin"))
        if video_ini is not None:
            with open(os.path.join(self.folder, "video.ini"), "w") as f:
                f.write(video_ini)
        if settings:
            with open(os.path.join(self.folder, "settings.toml"), "w") as f:
                f.write(settings)
        self.port = free_port()
        # XAUTHORITY too: without it SDL takes EGL for the window, where the present thread cannot share it.
        env = {"PATH": "/usr/bin:/bin", "HOME": self.folder, "DISPLAY": os.environ.get("DISPLAY", ""),
               "XAUTHORITY": os.environ.get("XAUTHORITY", ""), "SDL_AUDIODRIVER": "dummy"}
        env.update(env_extra)
        self.out_path = os.path.join(self.folder, "stdout.txt")
        self.out = open(self.out_path, "wb")
        self.err = open(os.path.join(self.folder, "stderr.txt"), "wb")
        # A process group of its own, which end() ends whole (the program's children with it).
        self.proc = Program([program, "--disc", sample, "--debug-port", str(self.port)] + list(args), cwd=self.folder,
                            env=env, stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err)

    def stdout(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(os.path.join(self.folder, "stderr.txt"), errors="replace") as f:
            return f.read()

    def printed(self, text, seconds=90):
        return wait_for("'%s' on standard output" % text, lambda: text in self.stdout() or self.proc.poll() is not None,
                        seconds) and text in self.stdout()

    def serving(self):
        def ping():
            if self.proc.poll() is not None:
                return True
            try:
                return request(self.port, {"cmd": "ping"}).get("pong")
            except OSError:
                return False
        wait_for("the debug server", ping, 90)
        return self.proc.poll() is None

    def key(self, name):
        window = wait_for("the window", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)], capture_output=True,
            text=True).stdout.split(), 60)
        if not window:
            return
        subprocess.run(["xdotool", "windowactivate", "--sync", window[-1]], capture_output=True)
        subprocess.run(["xdotool", "windowfocus", "--sync", window[-1]], capture_output=True)
        subprocess.run(["xdotool", "key", name], capture_output=True)

    def end(self):
        stop(self.port, self.proc)
        self.out.close()
        self.err.close()
        print("---- %s standard output (end)\n%s" % (os.path.basename(self.folder), self.stdout()[-2500:]), flush=True)
