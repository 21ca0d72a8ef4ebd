#!/usr/bin/env python3
"""Runs hd_textures_bench as interleaved pairs (no pack, then the 500-texture pack, the order swapped
every round) pinned to one core, so that a change in the machine's load hits both halves of a pair
alike; prints each case's process CPU time per frame and the pack's added share per pair, as the
median with the lowest and highest value.
Usage: hd_textures_pairs.py <hd_textures_bench> [rounds (8)] [core (7)]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile


def one(bench, core, gl, pack):
    # llvmpipe rasterises on the calling thread: its worker threads, all on the one core, would add
    # their scheduling to the figure.
    env = dict(os.environ, LP_NUM_THREADS="0")
    # The program's own lines go to standard output, so the figures go to a file.
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(["taskset", "-c", str(core), bench,
                        "--benchmark_filter=^BM_HdTextureFrame/gl:%d/pack:%d/" % (gl, pack),
                        "--benchmark_out=" + out.name, "--benchmark_out_format=json", "--benchmark_min_time=0.3"],
                       check=True, capture_output=True, env=env)
        rows = json.load(open(out.name))["benchmarks"]
    med = [r for r in rows if r.get("aggregate_name") == "median"]
    if not med:
        sys.exit("no median in the output of %s" % bench)
    return med[0]["cpu_time"], med[0]["real_time"]


def spread(xs):
    return "%.1f (%.1f .. %.1f)" % (statistics.median(xs), min(xs), max(xs))


def main():
    bench = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    core = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    for gl in (0, 1):
        cpu = {0: [], 1: []}
        wall = {0: [], 1: []}
        added_cpu, added_wall = [], []
        for r in range(rounds):
            got = {}
            for pack in ((0, 1) if r % 2 == 0 else (1, 0)):
                got[pack] = one(bench, core, gl, pack)
            for pack in (0, 1):
                cpu[pack].append(got[pack][0])
                wall[pack].append(got[pack][1])
            added_cpu.append(100.0 * (got[1][0] / got[0][0] - 1.0))
            added_wall.append(100.0 * (got[1][1] / got[0][1] - 1.0))
        name = "OpenGL" if gl else "software"
        print("%s, %d pairs on core %d: CPU us/frame no pack %s, pack %s; added %s %%" %
              (name, rounds, core, spread(cpu[0]), spread(cpu[1]), spread(added_cpu)))
        print("%s: wall us/frame no pack %s, pack %s; added %s %%" %
              (name, spread(wall[0]), spread(wall[1]), spread(added_wall)))


if __name__ == "__main__":
    main()
