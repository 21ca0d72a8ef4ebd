#!/usr/bin/env python3
"""Runs one case of exe_bench as interleaved pairs, the program of this build against another build's
(a baseline: VM_EXE_BENCH_PROGRAM), the order swapped every round, pinned to one core (the window's
Xvfb and llvmpipe too), so that a change in the machine's load hits both halves of a pair alike.
Prints each counter's median with the lowest and highest value for either program, and the per-pair
ratio (this build over the baseline) of the headline counter.
Usage: exe_bench_pairs.py <exe_bench> <baseline velmorath> [rounds (5)] [core (14)] [case (0/1/0)]
       [counter (guest_fps_cpu)]
The case is windowed/idle_skip/setup as exe_bench's arguments name them; VM_EXE_BENCH_SECONDS sets
each run's length as for exe_bench itself.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

SHOWN = ("guest_fps", "guest_fps_cpu", "guest_fps_cpu_same_work", "guest_fps_main_cpu", "main_cpu_ms_per_frame",
         "main_cpu_share", "presented_fps", "real_fps", "cpu_share")


def one(bench, core, case, program):
    windowed, idle_skip, setup = case.split("/")
    env = dict(os.environ)
    env.pop("VM_EXE_BENCH_PROGRAM", None)
    if program:
        env["VM_EXE_BENCH_PROGRAM"] = program
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(["taskset", "-c", str(core), bench,
                        "--benchmark_filter=^BM_Velmorath/windowed:%s/idle_skip:%s/setup:%s/" % (windowed, idle_skip,
                                                                                                  setup),
                        "--benchmark_out=" + out.name, "--benchmark_out_format=json"],
                       check=True, capture_output=True, env=env)
        rows = json.load(open(out.name))["benchmarks"]
    if not rows or rows[0].get("error_occurred"):
        sys.exit("the run failed: %s" % (rows[0].get("error_message") if rows else "no result"))
    return rows[0]


def spread(xs):
    return "%.3f (%.3f .. %.3f)" % (statistics.median(xs), min(xs), max(xs))


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    bench, baseline = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    core = int(sys.argv[4]) if len(sys.argv) > 4 else 14
    case = sys.argv[5] if len(sys.argv) > 5 else "0/1/0"
    counter = sys.argv[6] if len(sys.argv) > 6 else "guest_fps_cpu"
    got = {"baseline": [], "this build": []}
    ratios = []
    for r in range(rounds):
        pair = {}
        for name in (("baseline", "this build") if r % 2 == 0 else ("this build", "baseline")):
            pair[name] = one(bench, core, case, baseline if name == "baseline" else None)
            got[name].append(pair[name])
        ratios.append(pair["this build"][counter] / pair["baseline"][counter] if pair["baseline"][counter] else 0.0)
        print("round %d: baseline %.3f, this build %.3f, ratio %.3f" %
              (r + 1, pair["baseline"][counter], pair["this build"][counter], ratios[-1]), flush=True)
    print("case %s, %d pairs on core %d, median (min .. max):" % (case, rounds, core))
    for key in SHOWN:
        if key in got["baseline"][0]:
            print("  %-22s baseline %s   this build %s" % (key, spread([x[key] for x in got["baseline"]]),
                                                           spread([x[key] for x in got["this build"]])))
    print("  %s ratio, this build over baseline, per pair: %s" % (counter, spread(ratios)))


if __name__ == "__main__":
    main()
