#!/usr/bin/env python3
"""The build step that lays out the sample's bundled mods (cmake/VelmorathBundledMods.cmake running
guest/mods/make_bundled.py, "The sample's bundled mods beside velmorath"), built again with
cmake --build after a change to the bundled packages or to what mods/bundled holds: a file of the
player's in any folder of mods/bundled (the HD pack's dumps and replacements among them, in the
folders the program makes) is still there with its content, and so is every file of the player's
that a link in mods/bundled leads to or the layout's record names (by a path outside the folder, or a
digest that is not the file's); a link is neither written through nor removed, and one in the way of
a file the layout needs fails the build, naming both; the build's own files follow the change.
Each row builds its own small project that uses the same rule on a scratch copy of guest/mods whose
package folders the row changes, in a folder this run makes (mkdtemp) below <scratch parent> and
removes at its end.
Usage: bundled_mods_layout.py <guest/mods folder> <cmake module folder> <scratch parent> <cmake>
                              <generator> [<make program>]"""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

# Each row's lines, printed in the table's order once all have run (rows run side by side).
ROW = threading.local()


def check(ok, what):
    ROW.lines.append(("ok   " if ok else "FAIL ") + what)
    ROW.fails += not ok


def run(cmd):
    """(exit status, standard output and error) of a program run in its own process group, which is
    ended if it outlives its time."""
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        output, _ = p.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        output, _ = p.communicate()
        return -1, output + "\n(ended after 120 s)"
    return p.returncode, output


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Row:
    """One row's folders: the copy of guest/mods (src), its build folder, and the laid-out folder
    (out, where the real build has it: <build>/app/mods/bundled)."""

    def __init__(self, work, tools):
        self.work, self.tools = work, tools
        self.src = os.path.join(work, "guest_mods")
        self.build_dir = os.path.join(work, "build")
        self.out = os.path.join(self.build_dir, "app", "mods", "bundled")

    def configure(self, modules):
        project = os.path.join(self.work, "project")
        write(os.path.join(project, "CMakeLists.txt"), (
            "cmake_minimum_required(VERSION 3.25)\n"
            "project(bundled_mods_layout NONE)\n"
            "list(APPEND CMAKE_MODULE_PATH \"%s\")\n"
            "include(VelmorathBundledMods)\n"
            "vm_bundled_mods(\"%s\" \"%s\")\n"
            "add_custom_target(layout ALL DEPENDS ${VM_BUNDLED_MODS_STAMP})\n"
            % (modules, self.src, self.out)).encode())
        cmake, generator, make = self.tools
        cmd = [cmake, "-S", project, "-B", self.build_dir, "-G", generator, "-DPython3_EXECUTABLE=" + sys.executable]
        if make:
            cmd.append("-DCMAKE_MAKE_PROGRAM=" + make)
        return run(cmd)

    def build(self):
        return run([self.tools[0], "--build", self.build_dir])

    def at(self, path):
        return os.path.join(self.out, path)


def players_files(out):
    """A file of the player's in every folder of the layout and in the HD pack's dumps/ and
    replacements/ (which the program makes when the pack opens): {path: content}."""
    mine = {}
    for pack in [d for d, _, _ in os.walk(out) if os.path.basename(d) == "pack"]:
        for sub in ("dumps", "replacements"):
            os.makedirs(os.path.join(pack, sub), exist_ok=True)
    for folder, _, _ in list(os.walk(out)):
        path = os.path.join(folder, "texupload-P4-%d-mine.png" % len(mine))
        mine[path] = ("the player's, in %s" % os.path.relpath(folder, out)).encode()
        write(path, mine[path])
    return mine


def set_version(manifest, version):
    text = read(manifest).decode()
    write(manifest, re.sub(r'^version = "[^"]+"', 'version = "%s"' % version, text, count=1, flags=re.M).encode())


def listing(out):
    """The files below out, as paths relative to it."""
    return sorted(os.path.relpath(os.path.join(d, n), out).replace(os.sep, "/") for d, _, names in os.walk(out)
                  for n in names)


def expect(built=None, gone=(), kept=None, links=(), fails=(), says=()):
    """What a row's change leads to: the build's files as laid out ({path: content}), its files no
    longer made (gone), files of the player's besides those in every folder ({full path: content}),
    links that stay links (paths below the folder), the paths a failing build's output names (a
    build with none succeeds) and the text its output holds (a note on what was left alone)."""
    return dict(built=built or {}, gone=list(gone), kept=kept or {}, links=list(links), fails=list(fails),
                says=list(says))


def change_bezel_manifest(w):
    """Changes the bezel's manifest, which runs the layout again: {path: content} of it laid out."""
    manifest = os.path.join(w.src, "sample-bezel", "manifest.toml")
    write(manifest, read(manifest).replace(b'name = "', b'name = "Changed ', 1))
    return {"sample-bezel/1.0.0/manifest.toml": read(manifest)}


def changed_manifest(w, laid):
    return expect(built=change_bezel_manifest(w))


def new_version(w, laid):
    set_version(os.path.join(w.src, "sample-hd-textures", "manifest.toml"), "1.0.1")
    folder = "sample-hd-textures/1.0.1/"
    return expect(built={folder + "manifest.toml": read(os.path.join(w.src, "sample-hd-textures", "manifest.toml"))},
                  gone=[p for p in laid if p.startswith("sample-hd-textures/1.0.0/")])


def package_removed(w, laid):
    shutil.rmtree(os.path.join(w.src, "sample-widescreen"))
    return expect(gone=[p for p in laid if p.startswith("sample-widescreen/")])


def package_added_then_removed(w, laid):
    # Copied in with its dates (older than the last layout), as a copy or an unpacked archive keeps
    # them: only the set of package folders says that the layout is to run again.
    new = os.path.join(w.src, "sample-extra")
    shutil.copytree(os.path.join(w.src, "sample-widescreen"), new)
    manifest = os.path.join(new, "manifest.toml")
    text = read(manifest).replace(b'id = "sample-widescreen"', b'id = "sample-extra"')
    write(manifest, text)
    shutil.copystat(os.path.join(w.src, "sample-widescreen", "manifest.toml"), manifest)
    rc, output = w.build()
    laid_new = w.at("sample-extra/1.0.0/manifest.toml")
    ok = rc == 0 and os.path.isfile(laid_new) and read(laid_new) == text
    check(ok, "a bundled package added: the build lays out sample-extra/1.0.0/manifest.toml (exit %d)%s"
          % (rc, "" if ok else ":\n" + output))
    theirs = {w.at("sample-extra/1.0.0/texupload-P4-extra-mine.png"): b"the player's, beside the added package"}
    for path, data in theirs.items():
        write(path, data)
    shutil.rmtree(new)
    return expect(gone=["sample-extra/1.0.0/manifest.toml"], kept=theirs)


def hd_pack_and_bezel_to_players(w):
    """Moves the laid-out HD pack folder and the bezel's picture to the player's own place outside
    mods/bundled, as they are, and links them back: {link below the folder: where it leads}."""
    links = {"sample-hd-textures/1.0.0/pack": os.path.join(w.work, "players", "pack"),
             "sample-bezel/1.0.0/bezel.png": os.path.join(w.work, "players", "bezel.png")}
    for link, target in links.items():
        os.makedirs(os.path.dirname(target), exist_ok=True)
        os.rename(w.at(link), target)
        os.symlink(target, w.at(link))
    return links


def links_in_the_way(w, laid):
    links = hd_pack_and_bezel_to_players(w)
    square = [p for p in laid if p.startswith("sample-hd-textures/1.0.0/pack/") and p.endswith(".png")][0]
    # The player's own pictures under the names the layout writes: a write through a link replaces them.
    theirs = {os.path.join(links["sample-hd-textures/1.0.0/pack"], os.path.basename(square)): b"the player's square",
              links["sample-bezel/1.0.0/bezel.png"]: b"the player's bezel"}
    for path, data in theirs.items():
        write(path, data)
    return expect(built=change_bezel_manifest(w), kept=theirs, links=links,
                  fails=[(w.at(square), w.at("sample-hd-textures/1.0.0/pack")),
                         (w.at("sample-bezel/1.0.0/bezel.png"),)])


def links_no_longer_laid_out(w, laid):
    links = hd_pack_and_bezel_to_players(w)
    # What the links lead to is still what the layout wrote: only the link keeps it from removal.
    theirs = {}
    for folder, _, names in os.walk(os.path.join(w.work, "players")):
        for name in names:
            theirs[os.path.join(folder, name)] = read(os.path.join(folder, name))
    for pid in ("sample-hd-textures", "sample-bezel"):
        set_version(os.path.join(w.src, pid, "manifest.toml"), "1.0.1")
    square = [p for p in laid if p.startswith("sample-hd-textures/1.0.0/pack/") and p.endswith(".png")][0]
    return expect(built={pid + "/1.0.1/manifest.toml": read(os.path.join(w.src, pid, "manifest.toml"))
                         for pid in ("sample-hd-textures", "sample-bezel")},
                  gone=["sample-hd-textures/1.0.0/manifest.toml", "sample-bezel/1.0.0/manifest.toml"],
                  kept=theirs, links=links,
                  says=[(w.at(square), w.at("sample-hd-textures/1.0.0/pack"), "symbolic link"),
                        (w.at("sample-bezel/1.0.0/bezel.png"), "symbolic link")])


def add_to_record(w, lines):
    with open(w.at(".laid-out"), "a", encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in lines))


def record_names_players_files(w, laid):
    # A hand-edited line (a path alone) and a line copied from another tree's record (the digest of
    # what that tree laid out there) for each of the player's files.
    mine = sorted(os.path.relpath(os.path.join(d, n), w.out) for d, _, names in os.walk(w.out) for n in names
                  if "-mine" in n)
    add_to_record(w, ["%s  %s" % (sha256(b"another tree's file"), p) if i % 2 else p for i, p in enumerate(mine)])
    return expect(built=change_bezel_manifest(w))


def players_outside(w):
    """A file of the player's outside mods/bundled and one in it, with their paths: {full path: content}."""
    theirs = {os.path.join(w.work, "players", "own.png"): b"the player's, outside mods/bundled",
              w.at("sample-bezel/own.png"): b"the player's, in mods/bundled"}
    for path, data in theirs.items():
        write(path, data)
    return theirs


def record_names_absolute_paths(w, laid):
    # With the files' own digests: only the path keeps them.
    theirs = players_outside(w)
    add_to_record(w, ["%s  %s" % (sha256(data), path) for path, data in theirs.items()])
    return expect(built=change_bezel_manifest(w), kept=theirs, says=[(w.at(".laid-out"), p) for p in theirs])


def record_names_dot_dot_paths(w, laid):
    theirs = players_outside(w)
    lines = []
    for path, data in theirs.items():
        below = os.path.relpath(path, w.out)
        for way in (below, "sample-bezel/1.0.0/../../" + below):
            if ".." in way.split("/"):
                lines.append("%s  %s" % (sha256(data), way))
    add_to_record(w, lines)
    return expect(built=change_bezel_manifest(w), kept=theirs, says=[(w.at(".laid-out"), "..")])


def older_record(w, laid):
    # The record as the layout wrote it before digests: the paths alone. What it names that is no
    # longer made cannot be shown to be the layout's, and stays.
    write(w.at(".laid-out"), "".join(p + "\n" for p in laid if p != ".laid-out").encode())
    manifest = os.path.join(w.src, "sample-bezel", "manifest.toml")
    set_version(manifest, "1.0.1")
    old = {w.at(p): read(w.at(p)) for p in laid if p.startswith("sample-bezel/1.0.0/")}
    return expect(built={"sample-bezel/1.0.1/manifest.toml": read(manifest)}, kept=old)


def laid_out_file_changed(w, laid):
    # The player drew over the bezel's picture in place: no longer made, it is the player's now.
    theirs = {w.at("sample-bezel/1.0.0/bezel.png"): b"the player's own bezel"}
    for path, data in theirs.items():
        write(path, data)
    manifest = os.path.join(w.src, "sample-bezel", "manifest.toml")
    set_version(manifest, "1.0.1")
    return expect(built={"sample-bezel/1.0.1/manifest.toml": read(manifest)},
                  gone=["sample-bezel/1.0.0/manifest.toml"], kept=theirs)


def record_entries(out):
    """{path: digest} of the record as an independent reader takes it: lines '<sha256>  <path>' below
    a comment line; None when a line is neither."""
    entries = {}
    for line in read(os.path.join(out, ".laid-out")).decode().splitlines():
        m = re.fullmatch(r"([0-9a-f]{64})  (\S+)", line)
        if m:
            entries[m.group(2)] = m.group(1)
        elif not line.startswith("#"):
            return None
    return entries


def run_row(name, change, mods, modules, scratch, tools):
    """The row's lines and how many of its checks failed."""
    ROW.lines, ROW.fails = [], 0
    try:
        check_row(name, change, mods, modules, scratch, tools)
    except Exception as e:  # a row that breaks is a failed row, and the others still run
        check(False, "%s: the row ran to its end: %s: %s" % (name, type(e).__name__, e))
    return ROW.lines, ROW.fails


def check_row(name, change, mods, modules, scratch, tools):
    w = Row(tempfile.mkdtemp(prefix=re.sub(r"[^a-z]+", "_", name) + "-", dir=scratch), tools)
    shutil.copytree(mods, w.src, ignore=shutil.ignore_patterns("__pycache__"))
    rc, output = w.configure(modules)
    check(rc == 0, "%s: the project configures (exit %d)%s" % (name, rc, "" if rc == 0 else ":\n" + output))
    rc, output = w.build()
    check(rc == 0, "%s: the first build lays out the packages (exit %d)%s"
          % (name, rc, "" if rc == 0 else ":\n" + output))
    laid = listing(w.out)
    check(any(p.startswith("sample-hd-textures/1.0.0/pack/") for p in laid),
          "%s: the first layout holds the HD pack's pack folder: %r" % (name, laid))
    mine = players_files(w.out)
    exp = change(w, laid)
    link_targets = {p: os.readlink(w.at(p)) for p in exp["links"]}
    rc, output = w.build()
    shown = output.strip().replace("\n", "\n     ")
    if exp["fails"]:
        check(rc != 0, "%s: the build fails (exit %d):\n     %s" % (name, rc, shown))
        for paths in exp["fails"]:
            check(any(all(p + ":" in line for p in paths) for line in output.splitlines()),
                  "%s: the build's error names %s" % (name, " and ".join(paths)))
        rc, _ = w.build()
        check(rc != 0, "%s: the next build fails too, until the player's link goes (exit %d)" % (name, rc))
    else:
        check(rc == 0, "%s: the build succeeds (exit %d):\n     %s" % (name, rc, shown))
    for says in exp["says"]:
        check(any(all(s in line for s in says) for line in output.splitlines()),
              "%s: the build's output says %s" % (name, " with ".join(repr(s) for s in says)))
    theirs = dict(mine)
    theirs.update(exp["kept"])
    kept = [p for p, data in theirs.items() if os.path.isfile(p) and read(p) == data]
    check(len(kept) == len(theirs), "%s: the player's files are all kept (%d of %d; lost: %r)"
          % (name, len(kept), len(theirs), sorted(p for p in theirs if p not in kept)))
    for path, target in link_targets.items():
        check(os.path.islink(w.at(path)) and os.readlink(w.at(path)) == target,
              "%s: the player's link %s stays, leading to %s" % (name, path, target))
    for path, data in exp["built"].items():
        full = w.at(path)
        check(os.path.isfile(full) and read(full) == data, "%s: the build lays out %s as changed" % (name, path))
    check(len(exp["built"]) + len(exp["gone"]) > 0, "%s: the change alters the layout" % name)
    for path in exp["gone"]:
        check(not os.path.lexists(w.at(path)), "%s: the build's own %s, no longer made, is gone" % (name, path))
    entries = record_entries(w.out)
    ok = entries is not None and all(p in entries for p in exp["built"]) and all(
        not os.path.islink(w.at(p)) and os.path.isfile(w.at(p)) and sha256(read(w.at(p))) == d
        for p, d in entries.items())
    check(ok, "%s: the record names each file laid out with the SHA-256 of its content%s"
          % (name, "" if ok else ": %r" % entries))


def main():
    mods, modules, parent = (os.path.abspath(a) for a in sys.argv[1:4])
    tools = (sys.argv[4], sys.argv[5], sys.argv[6] if len(sys.argv) > 6 else "")
    rows = (("a bundled manifest changed", changed_manifest),
            ("a bundled package's new version", new_version),
            ("a bundled package removed", package_removed),
            ("a bundled package added, then removed", package_added_then_removed),
            ("links in the way of files the layout writes", links_in_the_way),
            ("links in the way of files no longer laid out", links_no_longer_laid_out),
            ("the record names the player's files", record_names_players_files),
            ("the record names absolute paths", record_names_absolute_paths),
            ("the record names paths with ..", record_names_dot_dot_paths),
            ("an older record without digests", older_record),
            ("a laid-out file the player changed, no longer laid out", laid_out_file_changed))
    os.makedirs(parent, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="run-", dir=parent)
    start, fails = time.monotonic(), 0
    try:
        with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
            results = list(pool.map(lambda row: run_row(*row, mods, modules, scratch, tools), rows))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for lines, failed in results:
        print("\n".join(lines), flush=True)
        fails += failed
    print("bundled mods layout: %d rows in %.1f s: %s" % (len(rows), time.monotonic() - start,
                                                         "%d checks failed" % fails if fails else "all checks passed"))
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
