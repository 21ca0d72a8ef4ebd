#!/usr/bin/env python3
"""The window tests' X server wrapper (tests/with_xvfb.sh), run the way a many-core machine runs the
suite: forty runs started at once each get a server of their own (xvfb-run -a, started so, left
several of forty without one), reachable with the cookie it hands over and alive for the whole
command; the command's status is the wrapper's; a server that cannot start ends the wrapper with a
reason and runs nothing; every server and folder is gone afterwards.
Usage: with_xvfb_test.py <with_xvfb.sh>
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

WRAPPER = sys.argv[1]
RUNS = 40
FAILURES = []


def check(cond, what):
    print(("ok:   " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        FAILURES.append(what)


def wrapped(scratch, server_args, command, timeout=240):
    """The wrapper's run of command in a session of its own, ended whole (a server it left behind
    too) when it has not ended in time: returncode is then None."""
    env = dict(os.environ, TMPDIR=scratch)
    for name in ("DISPLAY", "XAUTHORITY"):
        env.pop(name, None)
    proc = subprocess.Popen([WRAPPER, "-s", server_args] + command, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
        code = proc.returncode
    except subprocess.TimeoutExpired:
        code = None
        err_note = "not ended within %d s (a server left running holds its output open)\n" % timeout
        out, err = "", err_note
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if proc.returncode is None:
            proc.communicate()
    return subprocess.CompletedProcess(proc.args, code, out, err)


def main():
    scratch = tempfile.mkdtemp(prefix="with-xvfb-test-")
    try:
        run(scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES), flush=True)
        sys.exit(1)
    print("PASS", flush=True)


def run(scratch):
    # Each command asks its server for the screen size with the cookie it was given, then holds the
    # server until every run has one (a marker per run), so the displays seen are all alive at once.
    gate = os.path.join(scratch, "gate")
    os.mkdir(gate)
    hold = ('xdotool getdisplaygeometry || exit 1; echo "display=$DISPLAY"; : > "%s/$$"; n=0; '
            'while [ "$(ls "%s" | wc -l)" -lt %d ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done; '
            'xdotool getdisplaygeometry') % (gate, gate, RUNS)
    with ThreadPoolExecutor(max_workers=RUNS) as pool:
        results = list(pool.map(lambda _: wrapped(scratch, "-noreset -screen 0 320x240x24", ["sh", "-c", hold]),
                                range(RUNS)))
    good = [r for r in results if r.returncode == 0 and r.stdout.count("320 240") == 2]
    for r in results:
        if r not in good:
            print("a run that failed (status %s):\n%s%s" % (r.returncode, r.stdout, r.stderr[-2000:]), flush=True)
    check(len(good) == RUNS, "%d of %d runs started at once reached a server of their own, before and after "
          "all %d held theirs" % (len(good), RUNS, RUNS))
    displays = [line.split("=", 1)[1] for r in good for line in r.stdout.splitlines() if line.startswith("display=")]
    check(len(set(displays)) == len(displays) == len(good),
          "every run had a display of its own (%d distinct of %d)" % (len(set(displays)), len(displays)))
    left = [d for d in displays if os.path.exists("/tmp/.X11-unix/X" + d.lstrip(":"))]
    check(not left, "no server is left once its command has ended (sockets left: %s)" % (left or "none"))

    # The command's exit status is the wrapper's.
    r = wrapped(scratch, "-noreset -screen 0 320x240x24", ["sh", "-c", "exit 7"])
    check(r.returncode == 7, "the command's status 7 is the wrapper's (got %s)" % r.returncode)

    # A server that cannot start: the wrapper says so and the command never runs.
    marker = os.path.join(scratch, "ran")
    r = wrapped(scratch, "-screen 0 notasize", ["sh", "-c", ": > '%s'" % marker])
    check(r.returncode == 2 and "no X server started" in r.stderr and not os.path.exists(marker),
          "a server that cannot start ends the wrapper with status 2 and a reason, the command not run "
          "(status %s, stderr %r)" % (r.returncode, r.stderr[:200]))

    leftovers = [n for n in os.listdir(scratch) if n.startswith("with-xvfb.")]
    check(not leftovers, "the wrapper's folders are removed (%s)" % (leftovers or "none left"))


if __name__ == "__main__":
    main()
