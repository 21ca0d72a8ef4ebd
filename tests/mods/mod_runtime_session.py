#!/usr/bin/env python3
"""Mods on the real velmorath, started headless on the sample disc with its debug port.

The test makes its own mod: the sample disc with its greeting and its on-screen title changed in
SAMPLE.EXE (the sectors rewrapped with their EDC/ECC by cd_sectors.py), the VCDIFF patch from the stock
image to that one made by Debian's xdelta3, a manifest deriving the disc from it, zipped by Info-ZIP
zip and installed by the package manager (mod_tool). Then:
- without mods the sample greets and draws its title as it always does;
- with the mod the runtime builds the derived disc with xdelta3, caches it under mods/cache and boots
  it: the changed greeting on the guest TTY, the changed title in a screenshot (each glyph checked
  against the sample's own font, read from font.c);
- a second start reuses the cached image (no decoder run); the image's stamp holds its SHA-256, size
  and modification time; an image changed by hand (20 bytes) is told and built again;
- a start killed during a build ends its decoder with it, and the next start removes the temporary;
- a guarded RAM write changes the greeting once the game's entry is dispatched;
- broken mods beside it (a bad manifest, a missing donor) are told and left out, the good mod applies;
- a mod whose patch was made from another image, or whose patch is cut short, is told in the launch
  notice and the stock disc boots.
"""
import argparse
import ctypes
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "cmake", "guest"))
from cd_sectors import mode2_form1_sector  # noqa: E402
from debug_server_session import (check, decode_png, end, free_port, install, own_work, report,  # noqa: E402
                                  request, start, until, wait_listening)

GREETING = b"hello from the guest"
MOD_GREETING = b"hello from your mod!"
RAM_GREETING = b"hello from RAM, mod!"
TITLE = b"VELMORATH SAMPLE"
MOD_TITLE = b"VELMORATH MODDED"
RAW = 2352
USER = 2048
PR_SET_CHILD_SUBREAPER = 36


def sha(data):
    return hashlib.sha256(data).hexdigest()


def cue_data_file(cue):
    text = open(cue).read()
    name = re.search(r'FILE\s+"([^"]+)"', text).group(1)
    return os.path.join(os.path.dirname(cue), name)


def modded_image(stock):
    """The stock raw image with the two texts replaced in their sectors' user data."""
    out = bytearray(stock)
    user = b"".join(stock[i * RAW + 24:i * RAW + 24 + USER] for i in range(len(stock) // RAW))
    changed = bytearray(user)
    for old, new in ((GREETING, MOD_GREETING), (TITLE + b"\0", MOD_TITLE + b"\0")):
        at = user.find(old)
        assert at > 0 and user.find(old, at + 1) < 0, old
        changed[at:at + len(new)] = new
    for lba in range(len(stock) // RAW):
        sector = stock[lba * RAW:(lba + 1) * RAW]
        part = bytes(changed[lba * USER:(lba + 1) * USER])
        assert mode2_form1_sector(lba, sector[24:24 + USER], sector[18]) == sector, "rewrapping keeps a sector"
        if part != sector[24:24 + USER]:
            out[lba * RAW:(lba + 1) * RAW] = mode2_form1_sector(lba, part, sector[18])
    return bytes(out)


def font_glyphs(font_c):
    """char -> 7 rows of 5 characters ('#' ink), as the sample's font.c lists them from ' '."""
    rows = re.findall(r'\{("[.#]{5}"(?:, "[.#]{5}"){6})\}', open(font_c).read())
    glyphs = {}
    for i, row in enumerate(rows):
        glyphs[chr(32 + i)] = re.findall(r'"([.#]{5})"', row)
    return glyphs


def title_matches(rows, glyphs, text):
    """The title at (8, 8), a 5x7 glyph every 6 pixels: ink exactly where the font has it."""
    for i, ch in enumerate(text.decode()):
        for gy, line in enumerate(glyphs[ch]):
            for gx, cell in enumerate(line):
                x, y = 8 + 6 * i + gx, 8 + gy
                r, g, b = rows[y][3 * x:3 * x + 3]
                if (r >= 200 and g >= 200 and b >= 200) != (cell == "#"):
                    return False
    return True


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def make_zip(folder, zip_path):
    if os.path.exists(zip_path):
        os.remove(zip_path)
    subprocess.run(["zip", "-q", "-r", "-X", zip_path, "."], cwd=folder, check=True)


def legacy_manifest(pid, patch, output):
    return ('format_version = 10\nid = "%s"\nversion = "1.0.0"\nname = "%s"\n\n[[target]]\ngame_id = "*"\n\n'
            '[[derived_disc]]\npatch = "disc.vcdiff"\npatch_sha256 = "%s"\noutput_size = %d\n'
            'output_sha256 = "%s"\n' % (pid, pid, sha(patch), len(output), sha(output)))


def ram_manifest(address):
    """A guarded write of the greeting in RAM, laid down when the game's entry is dispatched."""
    return ('format_version = 10\nid = "ram-text"\nversion = "1.0.0"\nname = "RAM text"\n\n[[target]]\n'
            'game_id = "*"\n\n[[patch]]\ntarget = "main_exe"\naddress = %d\nexpected = "%s"\nreplace = "%s"\n'
            % (address, GREETING.hex(), RAM_GREETING.hex()))


def greeting_address(stock):
    """Where the sample's program holds its greeting in RAM: its load address plus the text's place
    in the program file, both read from the disc's user data."""
    user = b"".join(stock[i * RAW + 24:i * RAW + 24 + USER] for i in range(len(stock) // RAW))
    exe = user.find(b"PS-X EXE")
    load = int.from_bytes(user[exe + 0x18:exe + 0x1C], "little")
    return load + user.find(GREETING) - exe - 0x800


def donor_manifest(disc_sha):
    return ('format_version = 10\nid = "needs-donor"\nversion = "1.0.0"\nname = "Needs a donor"\n\n'
            '[[target]]\ngame_id = "*"\ndisc_sha256 = "%s"\n\n[[feature]]\nid = "main"\nname = "Main"\ndefault_enabled = true\n\n'
            '[[resource]]\nfeature = "main"\nid = "donor"\nlabel = "Donor file"\nformat = "file"\nrequired = true\n'
            'size = 4096\nsha256 = "%s"\n\n'
            '[[overlay]]\nfeature = "main"\ntarget = "disc_user"\noffset = 0\nresource = "donor"\nsize = 16\n'
            'sha256 = "%s"\nexpected_sha256 = "%s"\n' % (disc_sha, "a" * 64, "b" * 64, "c" * 64))


def zipped(work, pid, files):
    """The package's files (name: bytes) written to a folder of their own and zipped: the ZIP's path."""
    folder = os.path.join(work, "packages", pid)
    shutil.rmtree(folder, ignore_errors=True)
    for name, data in files.items():
        write(os.path.join(folder, name), data)
    archive = os.path.join(work, "packages", pid + ".zip")
    make_zip(folder, archive)
    return archive


def package(work, pid, files, tool, mods, enable):
    """The package folder zipped, installed from the ZIP by the package manager, switched on."""
    archive = zipped(work, pid, files)
    done = subprocess.run([tool, "install", mods, archive], capture_output=True, text=True)
    check(done.returncode == 0, "%s installs from its ZIP: %s" % (pid, done.stderr))
    if enable:
        done = subprocess.run([tool, "enable", mods, pid], capture_output=True, text=True)
        check(done.returncode == 0, "%s is switched on: %s" % (pid, done.stderr))


def run_game(program, folder, cue, glyphs):
    """The sample started headless with a debug port: what its TTY greeted with, whether the
    screenshot's title is the stock or the modded one, and its standard output and error."""
    port = free_port()
    proc = start(program, ["--headless", "--disc", cue, "--debug-port", str(port)], folder)
    result = {"greeting": None, "title": None}
    try:
        check(wait_listening(port, proc), "the debug server answers")
        err_path = os.path.join(folder, "stderr.txt")
        deadline = time.time() + 30
        while time.time() < deadline and result["greeting"] is None:
            text = open(err_path, errors="replace").read()
            m = re.search(r"tty: Velmorath sample: (hello from [^\n]*)", text)
            if m:
                result["greeting"] = m.group(1).encode()
            time.sleep(0.05)
        start_frame = request(port, "frame").get("frame", 0)
        while request(port, "frame").get("frame", 0) < start_frame + 10 and time.time() < deadline:
            time.sleep(0.02)
        shot = request(port, {"cmd": "screenshot", "path": "shots/title.png"})
        check(shot.get("ok") is True, "screenshot: %r" % shot)
        if shot.get("ok"):
            _, _, rows = decode_png(shot["path"])
            if title_matches(rows, glyphs, TITLE):
                result["title"] = TITLE
            elif title_matches(rows, glyphs, MOD_TITLE):
                result["title"] = MOD_TITLE
        request(port, {"cmd": "quit"})
        proc.wait(timeout=30)
    finally:
        end(proc)
    result["out"] = open(os.path.join(folder, "stdout.txt"), errors="replace").read()
    result["err"] = open(os.path.join(folder, "stderr.txt"), errors="replace").read()
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--sample", required=True, help="the sample disc's cue sheet (raw image)")
    ap.add_argument("--tool", required=True, help="mod_tool")
    ap.add_argument("--font", required=True, help="the sample's font.c")
    ap.add_argument("--xdelta3", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()

    glyphs = font_glyphs(a.font)
    check(len(glyphs) == ord("Z") - 31, "the font lists ' ' to 'Z' (%d glyphs)" % len(glyphs))
    stock = open(cue_data_file(a.sample), "rb").read()
    modded = modded_image(stock)
    a.work = own_work(os.path.abspath(a.work))
    write(os.path.join(a.work, "stock.bin"), stock)
    write(os.path.join(a.work, "modded.bin"), modded)
    patch_path = os.path.join(a.work, "disc.vcdiff")
    subprocess.run([a.xdelta3, "-e", "-f", "-s", os.path.join(a.work, "stock.bin"), os.path.join(a.work, "modded.bin"),
                    patch_path], check=True)
    patch = open(patch_path, "rb").read()
    # A patch made for another image (one byte differs): what it copies from that image reads
    # other bytes here, so the disc it makes is not the one it declares.
    other = bytearray(stock)
    other[30 * RAW + 100] ^= 0xFF
    other_modded = bytearray(modded)
    other_modded[30 * RAW + 100] ^= 0xFF
    write(os.path.join(a.work, "other.bin"), bytes(other))
    write(os.path.join(a.work, "other_modded.bin"), bytes(other_modded))
    wrong_path = os.path.join(a.work, "wrong.vcdiff")
    subprocess.run([a.xdelta3, "-e", "-f", "-s", os.path.join(a.work, "other.bin"),
                    os.path.join(a.work, "other_modded.bin"), wrong_path], check=True)
    wrong = open(wrong_path, "rb").read()
    truncated = patch[:len(patch) // 2]

    # Without mods: the sample as it is.
    plain = os.path.join(a.work, "plain")
    program = install(a.exe, a.bios, plain)
    r = run_game(program, plain, a.sample, glyphs)
    check(r["greeting"] == GREETING, "without mods the stock greeting (%r)" % r["greeting"])
    check(r["title"] == TITLE, "without mods the stock title on the screen (%r)" % r["title"])

    # The mod, with two broken ones beside it.
    folder = os.path.join(a.work, "modded")
    program = install(a.exe, a.bios, folder)
    mods = os.path.join(folder, "mods")
    package(a.work, "sample-text", {"manifest.toml": legacy_manifest("sample-text", patch, modded),
                                    "disc.vcdiff": patch}, a.tool, mods, True)
    package(a.work, "needs-donor", {"manifest.toml": donor_manifest(sha(stock))}, a.tool, mods, False)
    # A manifest made broken after its install, as a hand edit would leave it.
    broken = os.path.join(mods, "installed", "needs-donor", "0.9.0")
    write(os.path.join(broken, "manifest.toml"), 'format_version = 10\nid = "needs-donor"\nversion = "0.9.0"\n')
    r = run_game(program, folder, a.sample, glyphs)
    check(r["greeting"] == MOD_GREETING, "with the mod its greeting on the TTY (%r)" % r["greeting"])
    check(r["title"] == MOD_TITLE, "with the mod its title in the screenshot (%r)" % r["title"])
    check("velmorath: building derived disc for sample-text..." in r["out"], "the derived disc is built:\n" + r["out"])
    cache = os.path.join(mods, "cache")
    listed = sorted(os.listdir(cache)) if os.path.isdir(cache) else []
    cached = [n for n in listed if n.endswith(".bin")]
    check(len(cached) == 1 and len(cached[0]) == 68 and listed == [cached[0], cached[0][:-4] + ".stamp"],
          "one cached image and its stamp: %r" % listed)
    image_path = os.path.join(cache, cached[0]) if cached else os.path.join(cache, "none.bin")
    if cached:
        image = open(image_path, "rb").read()
        check(image == modded, "the cached image is the modded disc")
        check("mounting private mod cache " + image_path in r["out"], "it is mounted")
        st = os.stat(image_path)
        check(open(image_path[:-4] + ".stamp").read() == "%s %d %d\n" % (sha(modded), st.st_size, st.st_mtime_ns),
              "the stamp holds the image's SHA-256, size and modification time")
    check(re.search(r"velmorath: mod manifest ignored: .*needs-donor/0\.9\.0/manifest\.toml", r["err"]) is not None,
          "the broken manifest is told:\n" + r["err"])
    check(re.search(r"Mod Not Applied: needs-donor/main: .*required resource not selected: donor", r["err"]),
          "the mod without its donor is told in the launch notice:\n" + r["err"])
    check("cannot launch with selected mods" in r["err"], "the failed commit is said")

    # The second start takes the cached image: no decoder run.
    r = run_game(program, folder, a.sample, glyphs)
    check(r["greeting"] == MOD_GREETING and r["title"] == MOD_TITLE, "the cached image boots again")
    check("building derived disc" not in r["out"], "no second build:\n" + r["out"])

    # 20 bytes of the cached image changed by hand, its size kept: the image no longer matches its
    # stamp, is read again, fails its checksum and is built anew.
    with open(image_path, "r+b") as f:
        f.seek(40 * RAW)
        f.write(b"\xAA" * 20)
    st = os.stat(image_path)
    os.utime(image_path, ns=(st.st_atime_ns, st.st_mtime_ns + 5 * 10**9))  # an edit's new time
    r = run_game(program, folder, a.sample, glyphs)
    check("velmorath: cached derived disc %s no longer matches its checksum; building it again" % image_path
          in r["out"] and "velmorath: building derived disc for sample-text..." in r["out"],
          "the changed image is told and built again:\n" + r["out"])
    check(os.path.isfile(image_path) and open(image_path, "rb").read() == modded, "the image is the modded disc again")
    check(r["greeting"] == MOD_GREETING and r["title"] == MOD_TITLE, "the rebuilt image boots")

    # A start killed while it builds: the decoder (a stand-in beside the mods folder that waits) ends
    # with the program, and the next start removes the whole-image temporary the build left.
    os.remove(image_path)
    stand_in = os.path.join(folder, "xdelta3")
    pid_file = os.path.join(a.work, "decoder.pid")
    write(stand_in, "#!/bin/sh\necho $$ > '%s.part'\nmv '%s.part' '%s'\nexec sleep 60\n" % ((pid_file,) * 3))
    os.chmod(stand_in, 0o755)
    # The decoder, orphaned by the kill, is handed to this process, which can then wait for it.
    libc = ctypes.CDLL(None, use_errno=True)
    check(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0, "this process takes orphans")
    proc = start(program, ["--headless", "--disc", a.sample], folder)
    try:
        check(until(lambda: os.path.exists(pid_file) or proc.poll() is not None, 60) and os.path.exists(pid_file),
              "the build runs the decoder")
        temps = [n for n in os.listdir(cache) if ".tmp." in n]
        check(temps == [cached[0][:-4] + ".tmp.%d" % proc.pid], "the build writes its temporary: %r" % temps)
        # The program alone is killed, and its end awaited without reaping it: ending what it left
        # behind (as reaping does) would end the decoder too, whether or not the program's own way works.
        proc.kill()
        proc.ended(block=True)
        if os.path.exists(pid_file):
            _, status = os.waitpid(int(open(pid_file).read()), 0)
            check(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL,
                  "the decoder ended with the killed program (status %r)" % status)
    finally:
        end(proc)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
    os.remove(stand_in)
    r = run_game(program, folder, a.sample, glyphs)
    check("velmorath: removed 1 derived-disc temporary of interrupted builds from " + cache in r["out"],
          "the next start removes the temporary:\n" + r["out"])
    check(sorted(os.listdir(cache)) == [cached[0], cached[0][:-4] + ".stamp"], "only the image and its stamp stay")
    check(r["greeting"] == MOD_GREETING, "and builds the image again")

    # A guarded RAM write: the disc run's game entry is the program the disc boots.
    folder = os.path.join(a.work, "ram")
    program = install(a.exe, a.bios, folder)
    mods = os.path.join(folder, "mods")
    package(a.work, "ram-text", {"manifest.toml": ram_manifest(greeting_address(stock))}, a.tool, mods, True)
    r = run_game(program, folder, a.sample, glyphs)
    check(r["greeting"] == RAM_GREETING, "the RAM write reaches the greeting (%r)" % r["greeting"])
    check("velmorath: applied mod plan " in r["out"], "the plan is applied:\n" + r["out"])

    # Patches that fail: the notice, and the stock disc boots.
    for name, bad, output, reason in (
            ("wrong-patch", wrong, bytes(other_modded), "sample-text: derived disc checksum failed"),
            ("cut-patch", truncated, modded, "trusted xdelta3 decoder failed with exit code")):
        folder = os.path.join(a.work, name)
        program = install(a.exe, a.bios, folder)
        mods = os.path.join(folder, "mods")
        package(a.work, "sample-text", {"manifest.toml": legacy_manifest("sample-text", bad, output),
                                        "disc.vcdiff": bad}, a.tool, mods, True)
        r = run_game(program, folder, a.sample, glyphs)
        check("Mod Not Applied: " in r["err"] and reason in r["err"], "%s: told (%s):\n%s" % (name, reason, r["err"]))
        check(r["greeting"] == GREETING and r["title"] == TITLE, "%s: the stock disc boots" % name)
        leftovers = os.listdir(os.path.join(mods, "cache")) if os.path.isdir(os.path.join(mods, "cache")) else []
        check(leftovers == [], "%s: nothing left in the cache: %r" % (name, leftovers))

    return report("mod runtime session: all checks passed")


if __name__ == "__main__":
    sys.exit(main())
