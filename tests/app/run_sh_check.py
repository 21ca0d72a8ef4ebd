#!/usr/bin/env python3
"""run.sh on a built tree: it goes straight to the program. The package check passes, the build
folder is not configured again, ninja finds nothing to rebuild but the build identity (read at every
build, rewritten only when the revision moved), and the program runs with the arguments given
(--help: the usage, status 0)."""
import argparse
import os
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    env = dict(os.environ, BUILD_DIR=os.path.abspath(args.build))
    run = subprocess.run(["sh", os.path.join(args.source, "run.sh"), "--help"], env=env, cwd=args.source,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    out = run.stdout.decode(errors="replace")
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
            print("FAIL: " + what)

    check(run.returncode == 0, "exit status 0 (got %d)" % run.returncode)
    check("Usage: velmorath [options] [BIOS image]" in out, "the program ran and printed its usage")
    check("-- Configuring" not in out and "Re-running CMake" not in out, "the built tree is not configured again")
    steps = [line for line in out.splitlines() if line.startswith("[") and "/" in line.split("]")[0]]
    rebuilt = [s for s in steps if "Re-checking globbed directories" not in s and "Build identity" not in s]
    check(not rebuilt, "nothing rebuilt: %r" % rebuilt)
    if failures:
        print(out)
        return 1
    print("run.sh on a built tree: straight to the program")
    return 0


if __name__ == "__main__":
    sys.exit(main())
