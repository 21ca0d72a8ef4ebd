#!/usr/bin/env python3
"""Runs check_deps.py on small source trees made here against package lists that do and do not cover them.
The programs and modules named are ones tools/setup-deps.sh installs (webp, libwebp-dev, zip, build-essential)."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

CMAKE = """# find_program(VM_COMMENTED no-such-program-here) is a comment
find_program(VM_CWEBP cwebp REQUIRED)
find_program(VM_ZIP NAMES zip DOC "archiver")
pkg_check_modules(VM_W REQUIRED IMPORTED_TARGET libwebp>=1.0)
"""

CASES = [
    # name, package list, extra CMake text, want success, texts the report must hold
    ("covered", "webp libwebp-dev zip", "", True, ["comes from setup-deps.sh"]),
    # build-essential -> g++ -> ... -> binutils-x86-64-linux-gnu, which holds the linker.
    ("pulled in by a dependency", "webp libwebp-dev zip build-essential", "find_program(VM_LD x86_64-linux-gnu-ld)\n",
     True, []),
    ("not pulled in", "webp libwebp-dev zip", "find_program(VM_LD x86_64-linux-gnu-ld)\n", False,
     ["program 'x86_64-linux-gnu-ld' comes from binutils-x86-64-linux-gnu"]),
    ("program missing", "libwebp-dev zip", "", False, ["program 'cwebp' comes from webp"]),
    ("NAMES form", "webp libwebp-dev", "", False, ["program 'zip' comes from zip"]),
    ("module missing", "webp zip", "", False, ["module 'libwebp' comes from libwebp-dev"]),
    ("not installed", "webp libwebp-dev zip", "find_program(VM_NONE no-such-program-velmorath)\n", False,
     ["program 'no-such-program-velmorath' is not installed here"]),
]


def main():
    failures = []
    for name, packages, extra, want_ok, expect in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "CMakeLists.txt"), "w") as f:
                f.write(CMAKE + extra)
            listfile = os.path.join(tmp, "setup-deps.sh")
            with open(listfile, "w") as f:
                f.write(f'#!/bin/sh\nPACKAGES="\n{packages}\n"\n')
            r = subprocess.run([sys.executable, os.path.join(HERE, "check_deps.py"), tmp, listfile],
                               capture_output=True, text=True)
            out = r.stdout + r.stderr
            if (r.returncode == 0) != want_ok:
                failures.append(f"{name}: exit {r.returncode}, expected {'success' if want_ok else 'failure'}:\n{out}")
                continue
            for text in expect:
                if text not in out:
                    failures.append(f"{name}: the report does not say {text!r}:\n{out}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
