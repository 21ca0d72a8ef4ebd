#!/usr/bin/env python3
"""The build step that lays out the sample's bundled mods (guest/mods/make_bundled.py, the command of
"The sample's bundled mods beside velmorath") run again after the bundled packages changed, as a
rebuild runs it: a file of the player's in any folder of mods/bundled (the HD pack's dumps and
replacements among them, in the folders the program makes) is still there with its content, and the
build's own files follow the change. The script runs from a scratch copy of guest/mods whose package
folders each row changes; the scratch folder is the test's.
Usage: bundled_mods_layout.py <guest/mods folder> <scratch folder>"""
import os
import re
import shutil
import subprocess
import sys

FAILS = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILS.append(what)


def lay_out(src, out):
    r = subprocess.run([sys.executable, os.path.join(src, "make_bundled.py"), out], capture_output=True, text=True)
    check(r.returncode == 0, "the layout ran: %s" % r.stderr.strip())


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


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


def changed_manifest(src, laid):
    manifest = os.path.join(src, "sample-bezel", "manifest.toml")
    write(manifest, read(manifest).replace(b'name = "', b'name = "Changed ', 1))
    # The build's files after the change: the manifest as changed.
    return {"sample-bezel/1.0.0/manifest.toml": read(manifest)}, []


def new_version(src, laid):
    set_version(os.path.join(src, "sample-hd-textures", "manifest.toml"), "1.0.1")
    folder = "sample-hd-textures/1.0.1/"
    return ({folder + "manifest.toml": read(os.path.join(src, "sample-hd-textures", "manifest.toml"))},
            [p for p in laid if p.startswith("sample-hd-textures/1.0.0/")])


def package_removed(src, laid):
    shutil.rmtree(os.path.join(src, "sample-widescreen"))
    return {}, [p for p in laid if p.startswith("sample-widescreen/")]


def main():
    mods, scratch = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rows = (("a bundled manifest changed", changed_manifest), ("a bundled package's new version", new_version),
            ("a bundled package removed", package_removed))
    for name, change in rows:
        work = os.path.join(scratch, re.sub(r"[^a-z]+", "_", name))
        shutil.rmtree(work, ignore_errors=True)
        src, out = os.path.join(work, "guest_mods"), os.path.join(work, "app", "mods", "bundled")
        shutil.copytree(mods, src, ignore=shutil.ignore_patterns("__pycache__"))
        lay_out(src, out)
        laid = listing(out)
        check(any(p.startswith("sample-hd-textures/1.0.0/pack/") for p in laid),
              "%s: the first layout holds the HD pack's pack folder: %r" % (name, laid))
        mine = players_files(out)
        built, gone = change(src, laid)
        lay_out(src, out)
        kept = [p for p, data in mine.items() if os.path.isfile(p) and read(p) == data]
        check(len(kept) == len(mine), "%s: the player's files are all kept (%d of %d; lost: %r)"
              % (name, len(kept), len(mine), sorted(os.path.relpath(p, out) for p in mine if p not in kept)))
        for path, data in built.items():
            full = os.path.join(out, path)
            check(os.path.isfile(full) and read(full) == data, "%s: the build lays out %s as changed" % (name, path))
        check(len(built) + len(gone) > 0, "%s: the change alters the layout" % name)
        for path in gone:
            check(not os.path.exists(os.path.join(out, path)), "%s: the build's own %s, no longer made, is gone"
                  % (name, path))
    print("bundled mods layout: %s" % ("all checks passed" if not FAILS else "%d checks failed" % len(FAILS)))
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
