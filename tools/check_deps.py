#!/usr/bin/env python3
"""Checks that tools/setup-deps.sh installs every program and pkg-config module the build files look for.

A fresh Debian machine has only what setup-deps.sh installs: each program named by a find_program() and each
module named by a pkg_check_modules() in the tree's CMake files must come (by dpkg's file lists) from a package
that setup-deps.sh lists or that one of those pulls in through Depends or Pre-Depends (apt installs the first
alternative of an "a | b" group; recommends are not installed).

Usage: check_deps.py <source dir> [packages file]   (the packages file defaults to tools/setup-deps.sh)
"""
import os
import re
import shutil
import subprocess
import sys

FIND_PROGRAM_KEYWORDS = {
    "NAMES", "NAMES_PER_DIR", "HINTS", "PATHS", "PATH_SUFFIXES", "DOC", "REQUIRED", "ENV", "VALIDATOR",
    "REGISTRY_VIEW", "CMAKE_FIND_ROOT_PATH_BOTH", "ONLY_CMAKE_FIND_ROOT_PATH", "NO_CMAKE_FIND_ROOT_PATH",
    "NO_DEFAULT_PATH", "NO_PACKAGE_ROOT_PATH", "NO_CMAKE_PATH", "NO_CMAKE_ENVIRONMENT_PATH",
    "NO_SYSTEM_ENVIRONMENT_PATH", "NO_CMAKE_SYSTEM_PATH", "NO_CMAKE_INSTALL_PREFIX", "NO_CACHE",
}
PKG_KEYWORDS = {"REQUIRED", "QUIET", "IMPORTED_TARGET", "GLOBAL", "NO_CMAKE_PATH", "NO_CMAKE_ENVIRONMENT_PATH"}


def listed_packages(path):
    text = open(path, encoding="utf-8").read()
    m = re.search(r'^PACKAGES="(.*?)"', text, re.S | re.M)
    if not m:
        raise SystemExit(f"{path}: no PACKAGES=\"...\" list")
    return m.group(1).split()


def cmake_files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        # Build trees (anything holding a CMakeCache.txt) and hidden folders are not sources.
        dirnames[:] = [d for d in dirnames
                       if not d.startswith(".") and not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt"))]
        for f in filenames:
            if f == "CMakeLists.txt" or f.endswith(".cmake"):
                yield os.path.join(dirpath, f)


def calls(path, command):
    """Yields (line, argument tokens) of each call of `command` in a CMake file (comments dropped)."""
    text = open(path, encoding="utf-8", errors="replace").read()
    text = re.sub(r"#[^\n]*", "", text)
    for m in re.finditer(r"\b" + command + r"\s*\(", text, re.I):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        line = text.count("\n", 0, m.start()) + 1
        yield line, re.findall(r'"[^"]*"|[^\s()]+', text[m.end():i - 1])


def wanted(root):
    """Returns [(kind, name, where)] for every program and pkg-config module the build files look for."""
    out = []
    for path in sorted(cmake_files(root)):
        rel = os.path.relpath(path, root)
        for line, args in calls(path, "find_program"):
            rest = args[1:]
            if "NAMES" in rest:
                rest = rest[rest.index("NAMES") + 1:]
                names = []
                for a in rest:
                    if a in FIND_PROGRAM_KEYWORDS:
                        break
                    names.append(a)
            else:
                names = rest[:1]
            for n in names:
                if "${" not in n:
                    out.append(("program", n.strip('"'), f"{rel}:{line}"))
        for line, args in calls(path, "pkg_check_modules"):
            for a in args[1:]:
                if a not in PKG_KEYWORDS and "${" not in a:
                    out.append(("module", re.split(r"[<>=]", a.strip('"'))[0], f"{rel}:{line}"))
    return out


def dpkg_db():
    """Installed packages: name -> (depends groups), and virtual name -> providers."""
    fmt = "${Package}\x1f${db:Status-Abbrev}\x1f${Depends}\x1f${Pre-Depends}\x1f${Provides}\n"
    text = subprocess.run(["dpkg-query", "-W", "-f=" + fmt], capture_output=True, text=True, check=True).stdout
    deps, provides = {}, {}
    for row in text.splitlines():
        name, status, dep, predep, prov = row.split("\x1f")
        if not status.startswith("ii"):
            continue
        groups = []
        for field in (dep, predep):
            for group in filter(None, (g.strip() for g in field.split(","))):
                groups.append([re.split(r"[\s(:]", alt.strip())[0] for alt in group.split("|")])
        deps[name] = groups
        for p in filter(None, (p.strip() for p in prov.split(","))):
            provides.setdefault(re.split(r"[\s(]", p)[0], []).append(name)
    return deps, provides


def closure(packages, deps, provides):
    seen, todo = set(), list(packages)
    while todo:
        p = todo.pop()
        names = [p] if p in deps else provides.get(p, [])
        for n in names:
            if n in seen:
                continue
            seen.add(n)
            for group in deps.get(n, []):
                # apt takes the first alternative that exists; a virtual one brings whatever provides it here.
                first = next((a for a in group if a in deps or a in provides), group[0])
                todo.append(first)
    return seen


def link_chain(path):
    """`path`, each hop of its symbolic links, and each of those under the /bin <-> /usr/bin merge."""
    chain, p = [], path
    while p and p not in chain:
        chain.append(p)
        p = os.path.normpath(os.path.join(os.path.dirname(p), os.readlink(p))) if os.path.islink(p) else None
    out = []
    for p in chain:
        out.append(p)
        out.append(p[4:] if p.startswith("/usr/") else "/usr" + p)
    return out


def owners(paths):
    """Maps each path to the packages whose file lists hold it (one dpkg-query for all of them)."""
    r = subprocess.run(["dpkg-query", "-S"] + sorted(set(paths)), capture_output=True, text=True)
    found = {}
    for line in r.stdout.splitlines():
        if line.startswith("diversion") or ": " not in line:
            continue
        pkgs, path = line.split(": ", 1)
        for p in pkgs.split(","):
            found.setdefault(path, set()).add(p.split(":")[0].strip())
    return found


def locate(kind, name):
    """Every file that could answer the lookup: each match on PATH for a program, the .pc file for a module."""
    if kind == "program":
        hits = []
        for d in os.environ.get("PATH", "").split(os.pathsep):
            p = os.path.join(d, name)
            if os.path.isfile(p) and os.access(p, os.X_OK) and p not in hits:
                hits.append(p)
        return hits
    r = subprocess.run(["pkg-config", "--variable=pcfiledir", name], capture_output=True, text=True)
    pc = os.path.join(r.stdout.strip(), name + ".pc")
    return [pc] if r.returncode == 0 and os.path.exists(pc) else []


def check(root, packages_file):
    listed = listed_packages(packages_file)
    deps, provides = dpkg_db()
    have = closure(listed, deps, provides)
    faults = [f"{packages_file}: '{p}' is listed but not installed here" for p in listed
              if p not in deps and p not in provides]
    items = [(kind, name, where, locate(kind, name)) for kind, name, where in wanted(root)]
    found = owners([c for *_, hits in items for h in hits for c in link_chain(h)])
    for kind, name, where, hits in items:
        if not hits:
            faults.append(f"{where}: {kind} '{name}' is not installed here")
            continue
        # A copy outside the package system (a local wrapper earlier on PATH) does not count: a fresh machine
        # finds the packaged one.
        pkgs = set().union(*(found.get(c, set()) for h in hits for c in link_chain(h)))
        if not pkgs:
            faults.append(f"{where}: {kind} '{name}' ({', '.join(hits)}) belongs to no Debian package")
        elif not pkgs & have:
            faults.append(f"{where}: {kind} '{name}' comes from {', '.join(sorted(pkgs))}, which "
                          f"{os.path.basename(packages_file)} neither lists nor pulls in")
    return faults


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    root = sys.argv[1]
    packages_file = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "tools", "setup-deps.sh")
    faults = check(root, packages_file)
    for f in faults:
        print(f)
    if faults:
        return 1
    print(f"every program and module the build files look for comes from {os.path.basename(packages_file)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
