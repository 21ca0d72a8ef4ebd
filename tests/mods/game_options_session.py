#!/usr/bin/env python3
"""Persistent game options on the real program, with a guest program that keeps two options.

The guest (calls_option) initialises a byte and a halfword of its own at two labelled stores, prints
what it reads back, changes both as a player would and returns. game_options.toml declares them with
those stores (found here by nm); the halfword is declared through KSEG1 with the range 0..100, and the
byte's name holds a quote and a backslash. Checked:
- a first play writes "<game id>.options" at exit with the changed values, byte for byte;
- the next play's init stores take the file's accepted value (the halfword's out-of-range one is
  refused and the guest keeps its own), the debug command "game_options" reports it all as valid JSON
  (the name and path escaped), and the exit rewrites the file whole, leaving no temporary file;
- a file of a newer format is neither used nor overwritten.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
from debug_server_session import check, end, exit_status, free_port, own_work, report, request  # noqa: E402
from debug_server_session import start as start_program  # noqa: E402

HEADER = "# Persistent game options (issue #5). Written by the runtime on exit.\n"
BYTE_NAME = 'vol"ume\\'


def symbols(nm, elf):
    out = subprocess.run([nm, "--defined-only", elf], check=True, capture_output=True, text=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16) & 0xFFFFFFFF  # nm prints them sign-extended
    return syms


def toml_text(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def setup(args, folder, syms):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "bios"))
    program = os.path.join(folder, "velmorath")
    try:
        os.link(args.exe, program)
    except OSError:
        shutil.copy2(args.exe, program)
    shutil.copy2(args.bios, os.path.join(folder, "bios", "OpenBIOS.BIN"))
    with open(os.path.join(folder, "game.toml"), "w") as f:
        f.write('[game]\nname = "Options Test"\nid = "SLUS-12345"\nexe = "MAIN.EXE"\nload_address = "80010000"\n'
                'entry_pc = "80010000"\ntext_size = "1000"\nstack_base = "801FFFF0"\n\n[recompiler]\n'
                'seeds = "seeds.txt"\n')
    with open(os.path.join(folder, "game_options.toml"), "w") as f:
        f.write("[[option]]\nname = %s\naddr = \"801E0200\"\nsize = 1\ninit_store_pc = \"%08X\"\n\n"
                % (toml_text(BYTE_NAME), syms["option_init_byte"]))
        f.write("[[option]]\nname = \"speed\"\naddr = \"A01E0202\"\nsize = 2\nmin = 0\nmax = 100\n"
                "init_store_pc = \"%08X\"\n" % syms["option_init_half"])
    return program


def start(program, folder, extra):
    return start_program(program, ["--headless", "--disc", ARGS.disc] + extra, folder, {"PSX_EXIT_HALT": "1"})


def read(folder, name):
    with open(os.path.join(folder, name), errors="replace") as f:
        return f.read()


def run_to_halt(program, folder, port=None):
    """Runs the guest to its end; with a port the run stays for requests, else it is killed there
    (exit status 1 is the fatal stop's without a port)."""
    extra = ["--debug-port", str(port)] if port else []
    proc = start(program, folder, extra)
    deadline = time.time() + 60
    while time.time() < deadline and proc.poll() is None and "emulation halted" not in read(folder, "stderr.txt"):
        time.sleep(0.05)
    return proc


def finish(proc):
    """The run's exit status: its own when it ends within 30 s (a run without a port ends at the fatal
    stop), else its whole group is ended."""
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        pass
    return end(proc)


def first_play(program, folder):
    options = os.path.join(folder, "SLUS-12345.options")
    proc = run_to_halt(program, folder)
    code = finish(proc)
    check(code == 1, "the guest returned (fatal stop without a port): %r" % code)
    out = read(folder, "stdout.txt")
    check("velmorath: game options persistence armed (2 field(s)) -> %s\n" % options in out, "armed: %r" % out[-600:])
    tty = read(folder, "stderr.txt")
    check("tty: options: volume 2 speed 40\n" in tty, "no file: the guest keeps its defaults")
    check("tty: options changed: volume 5 speed 47\n" in tty, "the player's change")
    check(os.path.exists(options), "the exit wrote the file")
    if os.path.exists(options):
        with open(options, "rb") as f:
            data = f.read()
        want = (HEADER + "format_version=1\n" + BYTE_NAME + "=5\nspeed=47\n").encode()
        check(data == want, "the file, byte for byte: %r" % data)
    return options


def second_play(program, folder, options):
    # The player's file with a comment, and a speed beyond the declared range.
    with open(options, "w") as f:
        f.write("# kept by hand\nformat_version=1\n%s=5\nspeed=150\n" % BYTE_NAME)
    port = free_port()
    proc = run_to_halt(program, folder, port)
    try:
        tty = read(folder, "stderr.txt")
        check("tty: options: volume 5 speed 40\n" in tty, "the file's volume taken, its speed refused: %r" % tty[-400:])
        check("tty: options changed: volume 8 speed 47\n" in tty, "the player's change on top")
        reply = request(port, {"cmd": "game_options", "id": 9})
        check(reply.get("id") == 9 and reply.get("ok") is True, "reply head: %r" % reply)
        go = reply.get("go", {})
        want = {"count": 2, "have_file": 1, "fopen": 1, "matched": 1, "rejected": 1, "version_rejected": 0,
                "format_version": 1, "path": options}
        check({k: go.get(k) for k in want} == want, "the state: %r" % go)
        fields = go.get("fields", [])
        check(len(fields) == 2, "two fields: %r" % fields)
        if len(fields) == 2:
            check(fields[0] == {"name": BYTE_NAME, "addr": "0x801E0200", "size": 1, "min": -2147483648,
                                "max": 2147483647, "loaded": 5, "valid": 1, "cur": 8}, "byte field: %r" % fields[0])
            check(fields[1] == {"name": "speed", "addr": "0xA01E0202", "size": 2, "min": 0, "max": 100,
                                "loaded": 0, "valid": 0, "cur": 47}, "halfword field: %r" % fields[1])
        check(request(port, {"cmd": "quit", "id": 1}) == {"id": 1, "ok": True}, "quit")
        check(exit_status(proc) == 0, "exit status 0 after quit")
    finally:
        finish(proc)
    with open(options, "rb") as f:
        data = f.read()
    want = (HEADER + "format_version=1\n" + BYTE_NAME + "=8\nspeed=47\n").encode()
    check(data == want, "rewritten whole at exit: %r" % data)
    leftovers = [n for n in os.listdir(folder) if n.endswith(".tmp")]
    check(not leftovers, "no temporary file left: %r" % leftovers)


def newer_format(program, folder, options):
    text = "format_version=2\n%s=9\nspeed=9\n" % BYTE_NAME
    with open(options, "w") as f:
        f.write(text)
    code = finish(run_to_halt(program, folder))
    check(code == 1, "ran to its end: %r" % code)
    check("tty: options: volume 2 speed 40\n" in read(folder, "stderr.txt"), "a newer file is not used")
    err = read(folder, "stderr.txt")
    check("velmorath: game options file %s has format_version 2, newer than 1; it is not used and kept as it is\n"
          % options in err, "told why: %r" % err[-600:])
    check(read(folder, os.path.basename(options)) == text, "and kept as it is")


def main():
    global ARGS
    p = argparse.ArgumentParser()
    for key in ("exe", "bios", "disc", "elf", "nm", "work"):
        p.add_argument("--" + key, required=True)
    ARGS = p.parse_args()
    syms = symbols(ARGS.nm, ARGS.elf)
    folder = os.path.join(own_work(os.path.abspath(ARGS.work)), "game")
    program = setup(ARGS, folder, syms)
    options = first_play(program, folder)
    second_play(program, folder, options)
    newer_format(program, folder, options)
    return report()


if __name__ == "__main__":
    sys.exit(main())
