#!/usr/bin/env python3
"""Checks that the libraries of the tree are layered.

The top-level CMakeLists.txt lists the library folders lowest first (VM_LIBRARY_FOLDERS). This reads
the build's target graph (cmake --graphviz) and fails when
  - any cycle joins targets of the build,
  - a library links a library of a folder that does not come before its own in that list,
  - a library's sources include a header of a folder it does not link (directly or through the
    libraries it links), which for the guest machine core means anything but itself and platform/,
  - a test program under tests/<folder>/ includes a header of a library above <folder> without
    linking the machine that start-up assembles (vm_app): unit tests use their library and below,
  - a CMake file sets LINK_INTERFACE_MULTIPLICITY (a cycle held together on the link line).
Usage: check_layers.py <source dir> <build dir> [cmake]
"""
import os
import re
import subprocess
import sys
import tempfile


def library_folders(src):
    text = open(os.path.join(src, "CMakeLists.txt"), encoding="utf-8").read()
    m = re.search(r"set\(VM_LIBRARY_FOLDERS\s+(.*?)\)", text, re.S)
    if not m:
        sys.exit("CMakeLists.txt: no VM_LIBRARY_FOLDERS list")
    return [f for f in m.group(1).split() if os.path.isfile(os.path.join(src, f, "CMakeLists.txt"))]


def folder_targets(src, folders):
    """Library target name -> folder, from each folder's vm_module() or add_library()."""
    owner = {}
    for folder in folders:
        text = open(os.path.join(src, folder, "CMakeLists.txt"), encoding="utf-8").read()
        for name in re.findall(r"(?:vm_module|add_library)\(\s*(vm_\w+)", text):
            owner[name] = folder
    return owner


def read_graph(build, cmake):
    with tempfile.TemporaryDirectory() as tmp:
        dot = os.path.join(tmp, "graph.dot")
        run = subprocess.run([cmake, "--graphviz=" + dot, build], cwd=tmp, capture_output=True, text=True)
        if run.returncode != 0 or not os.path.exists(dot):
            sys.exit("cmake --graphviz failed:\n" + run.stdout + run.stderr)
        text = open(dot, encoding="utf-8").read()
    labels = dict(re.findall(r'"(node\d+)" \[ label = "([^"]+)"', text))
    edges = set()
    for a, b in re.findall(r'"(node\d+)" -> "(node\d+)"', text):
        edges.add((labels[a], labels[b]))
    return set(labels.values()), edges


def find_cycle(nodes, edges):
    succ = {n: [] for n in nodes}
    for a, b in edges:
        succ.setdefault(a, []).append(b)
    state = {}
    for start in sorted(succ):
        if state.get(start):
            continue
        stack = [(start, iter(succ[start]))]
        path = [start]
        state[start] = 1
        while stack:
            node, it = stack[-1]
            nxt = next(it, None)
            if nxt is None:
                state[node] = 2
                stack.pop()
                path.pop()
                continue
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if not state.get(nxt):
                state[nxt] = 1
                stack.append((nxt, iter(succ.get(nxt, []))))
                path.append(nxt)
    return None


def project_includes(src, folder, folders):
    """(file, included folder) for every quoted include of another library folder."""
    found = []
    base = os.path.join(src, folder)
    nested = [f for f in folders if f != folder and f.startswith(folder + "/")]
    for root, dirs, files in os.walk(base):
        rel_root = os.path.relpath(root, src)
        if any(rel_root == n or rel_root.startswith(n + "/") for n in nested):
            continue
        for name in files:
            if not name.endswith((".h", ".cpp", ".c")):
                continue
            path = os.path.join(root, name)
            for line in open(path, encoding="utf-8", errors="replace"):
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if not m:
                    continue
                target = max((f for f in folders if m.group(1).startswith(f + "/")), key=len, default=None)
                if target and target != folder:
                    found.append((os.path.relpath(path, src), target))
    return found


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    src, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    cmake = sys.argv[3] if len(sys.argv) > 3 else "cmake"
    problems = []

    for root, _, files in os.walk(src):
        if "/build" in root or "/.git" in root:
            continue
        for name in files:
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                path = os.path.join(root, name)
                if "LINK_INTERFACE_MULTIPLICITY" in open(path, encoding="utf-8", errors="replace").read():
                    problems.append(f"{os.path.relpath(path, src)}: sets LINK_INTERFACE_MULTIPLICITY")

    folders = library_folders(src)
    rank = {f: i for i, f in enumerate(folders)}
    owner = folder_targets(src, folders)
    nodes, edges = read_graph(build, cmake)

    cycle = find_cycle(nodes, edges)
    if cycle:
        problems.append("cycle in the target graph: " + " -> ".join(cycle))

    links = {}
    for a, b in edges:
        if a in owner and b in owner:
            links.setdefault(a, set()).add(b)
            if rank[owner[b]] >= rank[owner[a]]:
                problems.append(f"{a} ({owner[a]}) links {b} ({owner[b]}), which is not below it")

    def below(target, seen=None):
        seen = set() if seen is None else seen
        for dep in links.get(target, ()):
            if dep not in seen:
                seen.add(dep)
                below(dep, seen)
        return seen

    for target, folder in sorted(owner.items(), key=lambda kv: rank[kv[1]]):
        allowed = {owner[t] for t in below(target)} | {folder}
        for path, included in project_includes(src, folder, folders):
            if included not in allowed:
                problems.append(f"{path} includes a header of {included}/, which {target} does not link")

    tests = os.path.join(src, "tests")
    for root, _, files in os.walk(tests):
        rel = os.path.relpath(root, tests)
        folder = max((f for f in folders if rel == f or rel.startswith(f + "/")), key=len, default=None)
        if folder is None:
            continue
        for name in files:
            if not name.endswith((".cpp", ".c")):
                continue
            target = os.path.splitext(name)[0]
            if (target, "vm_app") in edges:
                continue
            path = os.path.join(root, name)
            for line in open(path, encoding="utf-8", errors="replace"):
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if not m:
                    continue
                included = max((f for f in folders if m.group(1).startswith(f + "/")), key=len, default=None)
                if included and rank[included] > rank[folder]:
                    problems.append(f"{os.path.relpath(path, src)} includes a header of {included}/, above the "
                                    f"{folder}/ it tests, without linking the assembled machine")

    if problems:
        print("\n".join(problems))
        return 1
    print(f"{len(owner)} libraries in {len(folders)} folders, layered; no cycle among {len(nodes)} targets")
    return 0


if __name__ == "__main__":
    sys.exit(main())
