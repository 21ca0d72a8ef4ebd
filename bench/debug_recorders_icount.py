#!/usr/bin/env python3
"""The debug recorders' armed cost as instructions per guest frame, counted by callgrind.

Runs each case of debug_recorders_bench's BM_RecorderFamilyInstructions under valgrind's callgrind
(nothing instrumented until the bench's window of guest frames starts; the window dumped by itself),
reads the emulator thread's instruction count of the window and prints, per case, the instructions
per guest frame and their difference to the server listening with nothing armed. The count of one
case is the same from run to run (the sample is deterministic), so a few tenths of a percent are a
real difference, not the machine's load. The "server_off" case runs without the debug server, so
"none" against it is what the server costs when nothing is armed; the per-file split of "none" says
which code that is.

Usage: debug_recorders_icount.py <debug_recorders_bench> <work folder> [--jobs N] [--cores LIST]
"""
import argparse
import concurrent.futures
import glob
import os
import re
import shutil
import subprocess
import sys


def cases(bench):
    out = subprocess.run([bench, "--benchmark_list_tests"], check=True, capture_output=True, text=True).stdout
    return sorted({int(m.group(1)) for m in re.finditer(r"BM_RecorderFamilyInstructions/(\d+)/", out)})


def run_case(bench, work, case, cores):
    folder = os.path.join(work, "case%02d" % case)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    cmd = ["taskset", "-c", cores, "valgrind", "--tool=callgrind", "--instr-atstart=no", "--separate-threads=yes",
           "--callgrind-out-file=" + os.path.join(folder, "cg.%p"), bench,
           "--benchmark_filter=^BM_RecorderFamilyInstructions/%d/" % case]
    run = subprocess.run(cmd, cwd=folder, capture_output=True, text=True)
    label = re.search(r"manual_time\s+.*\s(\S+)\s*$", run.stdout.strip().splitlines()[-1] if run.stdout.strip() else "")
    dumps = [p for p in glob.glob(os.path.join(folder, "cg.*.1-01"))]
    if run.returncode != 0 or not dumps:
        return case, label.group(1) if label else "?", None, {}
    text = open(dumps[0]).read()
    total = int(re.search(r"^totals:\s+(\d+)", text, re.M).group(1))
    folders = by_folder(dumps[0])
    folders["_debug_functions"] = debug_functions(dumps[0])
    return case, label.group(1) if label else "?", total, folders


def debug_functions(dump, n=8):
    """The debug library's functions with the most instructions in the window (self cost)."""
    out = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", dump], capture_output=True,
                         text=True).stdout
    rows = []
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+\S*/debug/[^:]+:(.*?)(?: \[|$)", line)
        if m:
            rows.append((int(m.group(1).replace(",", "")), m.group(2).split("(")[0]))
    return rows[:n]


def by_folder(dump):
    """Instructions of the window by source folder (debug/, runtime/core/, ...), self cost."""
    out = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", dump], capture_output=True,
                         text=True).stdout
    folders = {}
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(\S+?):", line)
        if not m:
            continue
        ir = int(m.group(1).replace(",", ""))
        path = m.group(2)
        parts = path.split("/")
        key = "?"
        for top in ("debug", "runtime", "gpu", "audio", "devices", "input", "host", "geometry", "movie", "app",
                    "render", "snapshots", "guest", "tests"):
            if top in parts:
                key = top
                break
        folders[key] = folders.get(key, 0) + ir
    return folders


def main():
    p = argparse.ArgumentParser()
    p.add_argument("bench")
    p.add_argument("work")
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--cores", default="2-14")
    args = p.parse_args()
    bench = os.path.abspath(args.bench)
    os.makedirs(args.work, exist_ok=True)
    todo = cases(bench)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = sorted(pool.map(lambda c: run_case(bench, args.work, c, args.cores), todo))
    frames = 60
    base = {label: total for _, label, total, _ in results}
    none = base.get("none")
    print("%-14s %14s %12s %9s" % ("case", "Ir in window", "Ir/frame", "vs none"))
    for case, label, total, _ in results:
        if total is None:
            print("%-14s %14s" % (label, "failed"))
            continue
        rel = "%+8.2f%%" % (100.0 * (total - none) / none) if none else ""
        print("%-14s %14d %12d %9s" % (label, total, total // frames, rel))
    for case, label, total, folders in results:
        if label in ("none", "server_off") and folders:
            funcs = folders.pop("_debug_functions")
            share = ", ".join("%s %.2f%%" % (k, 100.0 * v / total) for k, v in sorted(folders.items(),
                                                                                      key=lambda kv: -kv[1]))
            print("%s by folder: %s" % (label, share))
            print("%s, the debug library's functions per frame: %s" %
                  (label, ", ".join("%s %d" % (name, ir // frames) for ir, name in funcs) or "none"))
    return 0 if all(total is not None for _, _, total, _ in results) else 1


if __name__ == "__main__":
    sys.exit(main())
