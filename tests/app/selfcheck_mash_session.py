#!/usr/bin/env python3
"""The determinism self-check with seeded button mashing on the real program.

The sample runs headless with --debug-port, PSX_RB_SELFCHECK and its mashing switches (seed and rate
given). Checked: the start-up line names the mashing, seed and rate; the first window passes; and the
pad word of every frame the debug server's history holds, up to the first window, is the word the
python3 reference of the mashing rule (tests/snapshots/mash_words.py) gives for the frame before it
(the history takes a frame's record before that frame samples the pads). Both memory cards are
switched off in settings.toml: the sample saves to the card when Circle is pressed, and a card's image
lies outside the self-check's snapshot, so a save inside a window would make its replays differ.
"""
import argparse
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "snapshots"))
import debug_server_session as dss  # noqa: E402
import mash_words  # noqa: E402

check = dss.check
request = dss.request

SEED, RATE = 48879, 60
FIRST_WINDOW = 900  # the earliest frame boundary a window starts at


def stderr_text(folder):
    with open(os.path.join(folder, "stderr.txt"), errors="replace") as f:
        return f.read()


def window_report(folder):
    """The first window's report line, once one is written."""
    for line in stderr_text(folder).splitlines():
        if "selfcheck win#1 " in line and (" PASS " in line or " FAIL " in line or " aborted " in line):
            return line
    return None


def history_pads(port, last):
    """Frame -> pad word of the history's records of frames 0..last (frames it skipped are absent)."""
    pads = {}
    for start in range(0, last + 1, 200):
        reply = request(port, {"cmd": "frame_range", "start": start, "end": min(start + 199, last)})
        for f in reply.get("frames", []):
            if "pad" in f:
                pads[f["frame"]] = int(f["pad"], 16)
    return pads


def main():
    p = argparse.ArgumentParser()
    for key in ("exe", "bios", "sample", "work"):
        p.add_argument("--" + key, required=True)
    args = p.parse_args()
    folder = os.path.join(dss.own_work(os.path.abspath(args.work)), "mash")
    program = dss.install(os.path.abspath(args.exe), os.path.abspath(args.bios), folder)
    with open(os.path.join(folder, "settings.toml"), "w") as f:
        f.write("[memcard]\nenable1 = false\nenable2 = false\n")
    port = dss.free_port()
    env = {"PSX_RB_SELFCHECK": "1", "PSX_RB_SELFCHECK_MASH": "1", "PSX_RB_SELFCHECK_MASH_SEED": str(SEED),
           "PSX_RB_SELFCHECK_MASH_RATE": str(RATE)}
    proc = dss.start(program, ["--headless", "--disc", os.path.abspath(args.sample), "--debug-port", str(port)],
                     folder, env)
    try:
        check(dss.wait_listening(port, proc), "the server answers ping")
        # A safety net against a hang only: the window ends after a few hundred frames.
        dss.until(lambda: window_report(folder) or proc.poll() is not None, 240, 0.2)
        # Start-up writes it after the server listens, long before the window's report.
        check("velmorath: selfcheck enabled interval=600 span=32 fault=0 prime=1 mash=1 rate=%d seed=%d\n"
              % (RATE, SEED) in stderr_text(folder), "the start-up line names the mashing")
        line = window_report(folder)
        check(line is not None and "velmorath: selfcheck win#1 PASS warm-resim(#2vs#3) 32/32; cold(#1vs#2) "
              "mismatched=0/32; restore-drift 0/32 (pass=1 fail=0) mash_edges=" in line,
              "the window with mashing passes: %r" % line)

        pads = history_pads(port, FIRST_WINDOW)
        reference = list(mash_words.words(SEED, RATE, FIRST_WINDOW))
        check(len(pads) > FIRST_WINDOW * 9 // 10, "the history holds the frames: %d" % len(pads))
        wrong = [(f, "%04X" % w, "%04X" % reference[f - 1]) for f, w in sorted(pads.items())
                 if 1 <= f <= FIRST_WINDOW and w != reference[f - 1]]
        check(not wrong, "each frame's pad word is the reference's: %r" % wrong[:6])
        pressed = sum(w != 0xFFFF for w in pads.values())
        check(pressed > len(pads) // 4, "the pad is busy: %d of %d frames pressed" % (pressed, len(pads)))
        check(request(port, {"cmd": "quit"}).get("ok") is True, "quit")
        check(proc.wait(timeout=60) == 0, "exit status 0")
    finally:
        dss.end(proc)
    return dss.report()


if __name__ == "__main__":
    sys.exit(main())
