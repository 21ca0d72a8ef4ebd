#!/usr/bin/env python3
"""Switches of the real program in a window (run by CTest under with_xvfb.sh), read from what it prints and
from its debug server.

Checked, with the sample on the OpenGL renderer:
- PSX_PRESENT_THREAD_SLOTS reaches the present thread the render thread starts: 4 slots asked, 4 used;
  unset or 0, the default 3.
- Frame generation, asked for with PSX_FRAME_GEN=1, is said at start-up to be on with the render thread,
  and the developer key 4 switches it off and on again (frame_gen_xvfb.py checks what it draws).
- The capture mark: Ctrl+M freezes the display image ring at its frame, a second Ctrl+M leaves that
  mark alone, and the debug server's capture_mark command reports it and releases it, after which the
  ring takes frames again; an unknown op is refused.
Every wait is bounded.
Usage: window_switches_xvfb.py <velmorath> <bios image> <sample cue> <work folder>
"""
import json
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_run import Run as WindowRun, check, own_work, report, request, wait_for  # noqa: E402

EXE, BIOS, SAMPLE, WORK = (os.path.abspath(a) for a in sys.argv[1:5])


class Run(WindowRun):
    def __init__(self, name, env_extra):
        super().__init__(EXE, BIOS, SAMPLE, WORK, name, env_extra)

    def frame(self):
        return request(self.port, {"cmd": "frame"}).get("frame", 0)


def present_thread_slots():
    for name, value, slots in (("slots_4", "4", 4), ("slots_unset", None, 3), ("slots_0", "0", 3)):
        env = {"PSX_RENDER_THREAD": "1", "PSX_PRESENT_THREAD": "1"}
        if value is not None:
            env["PSX_PRESENT_THREAD_SLOTS"] = value
        run = Run(name, env)
        try:
            check(run.printed("velmorath: present thread on (%d slots)" % slots),
                  "PSX_PRESENT_THREAD_SLOTS=%s: the present thread runs %d slots" % (value, slots))
        finally:
            run.end()


def frame_generation_and_capture_mark():
    run = Run("switches", {"PSX_FRAME_GEN": "1", "PSX_RENDER_THREAD": "1"})
    try:
        check(run.printed("velmorath: render thread on"), "the render thread runs")
        check(run.printed("velmorath: Smooth motion (frame generation) on (render thread, from surplus only)"),
              "start-up switches frame generation on with the render thread")
        if not run.serving():
            check(False, "the program ran")
            return
        wait_for("the sample to run", lambda: run.frame() > 60, 90)
        run.key("4")
        check(run.printed("velmorath: toggle 4: Frame generation: off"), "key 4 switches frame generation off")
        check(request(run.port, {"cmd": "frame_gen"}).get("enabled") == 0, "the report says it is off")
        run.key("4")
        check(run.printed("velmorath: toggle 4: Frame generation: on"), "key 4 switches it on again")
        check(request(run.port, {"cmd": "frame_gen"}).get("enabled") == 1, "the report says it is on")

        status = request(run.port, {"cmd": "capture_mark"})
        check(status.get("ok") is True and status.get("frozen") == 0 and status.get("count") == 0,
              "no mark before Ctrl+M: %r" % status)
        run.key("ctrl+m")
        check(run.printed("velmorath: Capture marked (debug rings frozen) at frame "), "Ctrl+M takes a mark")
        marked = wait_for("the mark", lambda: request(run.port, {"cmd": "capture_mark"}).get("frozen") == 1, 30)
        held = request(run.port, {"cmd": "capture_mark", "op": "status"})
        check(marked and held.get("count") == 1 and held["display_ring"][1] <= held["mark_frame"],
              "the mark holds the display ring at its frame: %r" % held)
        # Thirty frames on, however long the machine takes for them, the ring still holds its frames.
        later = wait_for("thirty frames past the mark", lambda: (lambda r: r if r["frame"] >= held["frame"] + 30 else None)(
            request(run.port, {"cmd": "capture_mark"})), 60) or request(run.port, {"cmd": "capture_mark"})
        check(later["frame"] >= held["frame"] + 30 and later["display_ring"] == held["display_ring"],
              "the frozen ring takes no frames while the game runs: %r then %r" % (held, later))
        run.key("ctrl+m")
        check(run.printed("velmorath: Capture mark already held (debug rings frozen) at frame %d"
                          % held["mark_frame"]), "a second Ctrl+M leaves the first mark")
        check(request(run.port, {"cmd": "capture_mark"}).get("count") == 1, "still one mark")

        released = request(run.port, {"cmd": "capture_mark", "op": "release"})
        check(released.get("ok") is True and released.get("frozen") == 0, "release: %r" % released)
        moving = wait_for("the ring to take frames again", lambda: request(
            run.port, {"cmd": "capture_mark"})["display_ring"][1] > held["display_ring"][1], 30)
        check(bool(moving), "after the release the ring takes new frames")
        bad = request(run.port, {"cmd": "capture_mark", "op": "freeze"})
        check(bad.get("ok") is False and "op must be status|mark|release" in json.dumps(bad), "unknown op: %r" % bad)
        again = request(run.port, {"cmd": "capture_mark", "op": "mark"})
        check(again.get("frozen") == 1 and again.get("count") == 2, "the command takes a new mark: %r" % again)
    finally:
        run.end()


def main():
    global WORK
    WORK = own_work(WORK)  # the run's folders; removed when every check passed
    present_thread_slots()
    frame_generation_and_capture_mark()
    sys.exit(report())


main()
