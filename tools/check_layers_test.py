#!/usr/bin/env python3
"""Runs check_layers.py on small CMake trees made here: one layered, and one for each fault it must
report (an upward link with its cycle, an upward include, the multiplicity setting).
Usage: check_layers_test.py [cmake]"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CMAKE = sys.argv[1] if len(sys.argv) > 1 else "cmake"


def make_tree(root, a_links_b=False, a_includes_b=False, multiplicity=False):
    def write(rel, text):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    write("CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(t CXX)\n"
          "set(VM_LIBRARY_FOLDERS\n  a\n  b\n)\nadd_subdirectory(a)\nadd_subdirectory(b)\n")
    a = "add_library(vm_a STATIC a.cpp)\n"
    if a_links_b:
        a += "target_link_libraries(vm_a PUBLIC vm_b)\n"
    if multiplicity:
        a += "set_property(TARGET vm_a PROPERTY LINK_INTERFACE_MULTIPLICITY 2)\n"
    write("a/CMakeLists.txt", a)
    write("a/a.h", "int a();\n")
    write("a/a.cpp", '#include "a/a.h"\n' + ('#include "b/b.h"\n' if a_includes_b else "") + "int a() { return 1; }\n")
    write("b/CMakeLists.txt", "add_library(vm_b STATIC b.cpp)\ntarget_link_libraries(vm_b PUBLIC vm_a)\n")
    write("b/b.h", "int b();\n")
    write("b/b.cpp", '#include "b/b.h"\n#include "a/a.h"\nint b() { return a(); }\n')


def run_case(name, want_ok, expect, **faults):
    with tempfile.TemporaryDirectory() as tmp:
        src, build = os.path.join(tmp, "src"), os.path.join(tmp, "build")
        make_tree(src, **faults)
        conf = subprocess.run([CMAKE, "-S", src, "-B", build], capture_output=True, text=True)
        if conf.returncode != 0:
            return f"{name}: the test tree does not configure:\n{conf.stdout}{conf.stderr}"
        run = subprocess.run([sys.executable, os.path.join(HERE, "check_layers.py"), src, build, CMAKE],
                             capture_output=True, text=True)
        out = run.stdout + run.stderr
        if (run.returncode == 0) != want_ok:
            return f"{name}: exit {run.returncode}, expected {'success' if want_ok else 'failure'}:\n{out}"
        for text in expect:
            if text not in out:
                return f"{name}: the report does not say {text!r}:\n{out}"
    return None


def main():
    cases = [
        ("layered", True, ["2 libraries in 2 folders, layered"], {}),
        ("upward link", False, ["vm_a (a) links vm_b (b), which is not below it", "cycle in the target graph"],
         {"a_links_b": True}),
        ("upward include", False, ["a/a.cpp includes a header of b/, which vm_a does not link"],
         {"a_includes_b": True}),
        ("multiplicity", False, ["a/CMakeLists.txt: sets LINK_INTERFACE_MULTIPLICITY"], {"multiplicity": True}),
    ]
    failures = [f for f in (run_case(n, ok, exp, **kw) for n, ok, exp, kw in cases) if f]
    print("\n".join(failures) if failures else f"{len(cases)} cases pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
