#!/usr/bin/env python3
"""Fixtures of the mod package tests, made by real tools into the build tree:
  media/  donor media: a Nintendo 64 ROM in its three byte orders, PlayStation discs as a genisoimage
          ISO, Mode 1 and Mode 2 Form 1 BIN/CUE images of it, CHDs made by chdman from those, and the
          broken kinds (audio first track, a non-data sector, no ISO9660 volume); digests.txt lists
          the size and SHA-256 (hashlib) of each medium's canonical bytes.
  zips/   package archives made by Info-ZIP zip and by python3's zipfile (stored and deflated, with
          folders), the package tree they were made from (package/), and hostile archives, each
          listed in hostile.txt with the reason the installer must give.
Usage: make_mod_fixtures.py <out dir>"""
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "guest"))
import cd_sectors  # noqa: E402

OUT = sys.argv[1]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def sha(data):
    return hashlib.sha256(data).hexdigest()


# ---- media ----

def make_media(out):
    digests = []
    rng = random.Random(61)
    rom = bytes([0x80, 0x37, 0x12, 0x40]) + bytes(rng.getrandbits(8) for _ in range(65536 - 4))
    write(os.path.join(out, "rom.z64"), rom)
    write(os.path.join(out, "rom.v64"), b"".join(rom[i + 1:i + 2] + rom[i:i + 1] for i in range(0, len(rom), 2)))
    write(os.path.join(out, "rom.n64"), b"".join(rom[i:i + 4][::-1] for i in range(0, len(rom), 4)))
    write(os.path.join(out, "rom.bad"), bytes([1, 2, 3, 4]) + rom[4:])
    write(os.path.join(out, "rom60.z64"), rom[:60])
    digests.append(("rom", len(rom), sha(rom)))
    plain = bytes(rng.getrandbits(8) for _ in range(1000))
    write(os.path.join(out, "plain.bin"), plain)
    digests.append(("plain", len(plain), sha(plain)))

    tree = os.path.join(out, "tree")
    write(os.path.join(tree, "SYSTEM.CNF"), "BOOT = cdrom:\\MAIN.EXE;1\r\n")
    write(os.path.join(tree, "DATA", "BLOB.BIN"), bytes(rng.getrandbits(8) for _ in range(100000)))
    iso_path = os.path.join(out, "disc.iso")
    run(["genisoimage", "-quiet", "-V", "DONOR", "-o", iso_path, tree])
    iso = open(iso_path, "rb").read()
    sectors = [iso[i:i + 2048] for i in range(0, len(iso), 2048)]
    digests.append(("disc", len(iso), sha(iso)))

    def bin_cue(name, raws, cue):
        write(os.path.join(out, name + ".bin"), b"".join(raws))
        write(os.path.join(out, name + ".cue"), cue.replace("@", name + ".bin"))

    mode1 = [cd_sectors.mode1_sector(i, s) for i, s in enumerate(sectors)]
    mode2 = [cd_sectors.mode2_form1_sector(i, s) for i, s in enumerate(sectors)]
    bin_cue("mode1", mode1, 'FILE "@" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n')
    bin_cue("mode2", mode2, 'FILE "@" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n')
    # A data track followed by an audio track: only the data track is the medium.
    n = len(mode1)
    audio = [bytes(rng.getrandbits(8) for _ in range(2352)) for _ in range(30)]
    start = "%02d:%02d:%02d" % (n // 4500, n // 75 % 60, n % 75)
    bin_cue("mixed", mode1 + audio, 'FILE "@" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n'
                                    '  TRACK 02 AUDIO\n    INDEX 01 ' + start + "\n")
    bin_cue("audio_first", audio + mode1, 'FILE "@" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n'
                                          '  TRACK 02 MODE1/2352\n    INDEX 01 00:00:30\n')
    broken = list(mode1)
    zero_mode = bytearray(broken[20])
    zero_mode[15] = 0
    broken[20] = bytes(zero_mode)
    bin_cue("nondata", broken, 'FILE "@" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n')
    blank = [b"\0" * 2048] * 40
    write(os.path.join(out, "blank.iso"), b"".join(blank))
    for name in ("mode1", "mode2"):
        run(["chdman", "createcd", "-f", "-i", os.path.join(out, name + ".cue"), "-o", os.path.join(out, name + ".chd")])
    with open(os.path.join(out, "digests.txt"), "w") as f:
        for name, size, digest in digests:
            f.write("%s %d %s\n" % (name, size, digest))


# ---- archives ----

MANIFEST = """format_version = 10
id = "{id}"
version = "{version}"
name = "Zipped package"

[[target]]
game_id = "*"
disc_sha256 = "{disc}"

[[feature]]
id = "main"
name = "Main"
default_enabled = true

[[overlay]]
feature = "main"
target = "disc_user"
offset = 4096
file = "data/payload.bin"
sha256 = "{payload_sha}"
"""


def package_tree(root, pid="zipped", version="1.2.0"):
    payload = b"overlay payload " * 64
    write(os.path.join(root, "manifest.toml"),
          MANIFEST.format(id=pid, version=version, disc="d" * 64, payload_sha=sha(payload)))
    write(os.path.join(root, "data", "payload.bin"), payload)
    rng = random.Random(7)
    write(os.path.join(root, "data", "noise.bin"), bytes(rng.getrandbits(8) for _ in range(5000)))
    write(os.path.join(root, "docs", "readme.txt"), "A package made for the installer tests.\n" * 40)
    write(os.path.join(root, "docs", "empty.txt"), b"")
    os.makedirs(os.path.join(root, "empty"), exist_ok=True)


def files_of(root):
    out = []
    for base, dirs, files in os.walk(root):
        dirs.sort()
        rel = os.path.relpath(base, root)
        if rel != ".":
            out.append((rel.replace(os.sep, "/") + "/", None))
        for f in sorted(files):
            p = os.path.join(base, f)
            out.append((os.path.relpath(p, root).replace(os.sep, "/"), open(p, "rb").read()))
    return out


def py_zip(path, root, method):
    with zipfile.ZipFile(path, "w", method) as z:
        for name, data in files_of(root):
            if data is None:
                z.writestr(zipfile.ZipInfo(name), b"")
            else:
                z.writestr(name, data)


def entries_zip(path, entries, comment=b""):
    """(name, data, extra options) entries written by zipfile, deflated."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
        z.comment = comment


def end_record(data):
    return data.rfind(b"PK\x05\x06")


def central_records(data):
    at = struct.unpack_from("<I", data, end_record(data) + 16)[0]
    total = struct.unpack_from("<H", data, end_record(data) + 10)[0]
    out = []
    for _ in range(total):
        n, m, k = struct.unpack_from("<HHH", data, at + 28)
        out.append(at)
        at += 46 + n + m + k
    return out


def make_zips(out):
    pkg = os.path.join(out, "package")
    package_tree(pkg)
    manifest = open(os.path.join(pkg, "manifest.toml"), "rb").read()
    cwd = os.getcwd()
    os.chdir(pkg)
    try:
        run(["zip", "-q", "-r", "-X", os.path.join(out, "info_deflated.zip"), "."])
        run(["zip", "-q", "-r", "-X", "-0", os.path.join(out, "info_stored.zip"), "."])
    finally:
        os.chdir(cwd)
    py_zip(os.path.join(out, "py_deflated.zip"), pkg, zipfile.ZIP_DEFLATED)
    py_zip(os.path.join(out, "py_stored.zip"), pkg, zipfile.ZIP_STORED)

    hostile = []

    def add(name, data, reason):
        write(os.path.join(out, "hostile", name + ".zip"), data)
        hostile.append((name, reason))

    def zip_bytes(entries, comment=b""):
        path = os.path.join(out, "scratch.zip")
        entries_zip(path, entries, comment)
        data = open(path, "rb").read()
        os.remove(path)
        return bytearray(data)

    good = [("manifest.toml", manifest), ("data/payload.bin", b"overlay payload " * 64)]
    # zipfile cleans names on write: a placeholder of the same length is replaced in the bytes.
    for i, bad in enumerate(("../evil.txt", "/evil.txt", "C:evil.txt", "..\\evil.txt", "a/../../evil.txt", "a/..",
                             "a//")):
        placeholder = "q" * len(bad)
        zipped = zip_bytes([("manifest.toml", manifest), (placeholder, b"evil")])
        zipped = zipped.replace(placeholder.encode(), bad.encode())
        add("path_%d" % i, bytes(zipped), "unsafe ZIP path: " + bad.replace("\\", "/"))
    # A link entry (Unix mode 0120777) pointing out of the package.
    info = zipfile.ZipInfo("data/link")
    info.create_system = 3
    info.external_attr = 0o120777 << 16
    path = os.path.join(out, "scratch.zip")
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("manifest.toml", manifest)
        z.writestr(info, "/etc")
    add("symlink", open(path, "rb").read(), "ZIP link entries are not supported: data/link")
    os.remove(path)
    # Declared sizes beyond the limit: nothing may be written.
    zipped = zip_bytes(good)
    for i, at in enumerate(central_records(zipped)):
        struct.pack_into("<I", zipped, at + 24, 134217728 + i)
    add("sizes_over_limit", bytes(zipped), "expanded archive exceeds the size limit")
    # A deflated entry that expands past its declared size: the decoder stops at the size.
    zipped = zip_bytes([("manifest.toml", manifest), ("data/bomb.bin", b"\0" * (4 << 20))])
    struct.pack_into("<I", zipped, central_records(zipped)[1] + 24, 1000)
    add("bomb", bytes(zipped), "cannot inflate ZIP entry: data/bomb.bin")
    zipped = zip_bytes(good)
    at = central_records(zipped)[1]
    struct.pack_into("<I", zipped, at + 16, struct.unpack_from("<I", zipped, at + 16)[0] ^ 1)
    add("crc", bytes(zipped), "ZIP entry checksum failed: data/payload.bin")
    # Two names over one stored payload.
    zipped = zip_bytes(good)
    recs = central_records(zipped)
    struct.pack_into("<I", zipped, recs[1] + 42, struct.unpack_from("<I", zipped, recs[0] + 42)[0])
    add("overlap", bytes(zipped), "ZIP entries overlap: data/payload.bin")
    # The first entry's data one byte longer: the next local header starts inside it.
    zipped = zip_bytes(good)
    recs = central_records(zipped)
    struct.pack_into("<I", zipped, recs[0] + 20, struct.unpack_from("<I", zipped, recs[0] + 20)[0] + 1)
    add("local_inside_previous", bytes(zipped), "ZIP entries overlap: data/payload.bin")
    zipped = zip_bytes(good)
    e = end_record(zipped)
    struct.pack_into("<H", zipped, e + 10, 3)
    struct.pack_into("<H", zipped, e + 8, 3)
    add("directory_short", bytes(zipped), "ZIP entry record is invalid")
    zipped = zip_bytes(good)
    e = end_record(zipped)
    struct.pack_into("<I", zipped, e + 12, struct.unpack_from("<I", zipped, e + 12)[0] + 100)
    add("directory_past_end", bytes(zipped), "ZIP central directory is invalid")
    zipped = zip_bytes(good)
    struct.pack_into("<H", zipped, central_records(zipped)[1] + 28, 0xFFFF)
    add("name_truncated", bytes(zipped), "ZIP entry name is truncated")
    zipped = zip_bytes(good)
    struct.pack_into("<H", zipped, central_records(zipped)[1] + 8, 1)
    add("encrypted", bytes(zipped), "encrypted ZIP entries are not supported")
    zipped = zip_bytes(good)
    struct.pack_into("<H", zipped, central_records(zipped)[1] + 10, 12)
    add("bzip2", bytes(zipped), "ZIP compression method is not supported")
    add("manifest_in_folder", bytes(zip_bytes([("pkg/manifest.toml", manifest)])),
        "archive root does not contain manifest.toml")
    add("empty", bytes(zip_bytes([])), "archive root does not contain manifest.toml")
    climbing = manifest.replace(b'version = "1.2.0"', b'version = "1.2.0-x/../../../../evil"')
    add("version_climbs", bytes(zip_bytes([("manifest.toml", climbing)])),
        "version is not a safe folder name")
    wrong_id = manifest.replace(b'id = "zipped"', b'id = "../zipped"')
    add("bad_id", bytes(zip_bytes([("manifest.toml", wrong_id)])), "invalid package id")
    zipped = zip_bytes(good)
    local = struct.unpack_from("<I", zipped, central_records(zipped)[1] + 42)[0]
    zipped[local:local + 4] = b"XXXX"
    add("local_header", bytes(zipped), "ZIP local entry is invalid")
    # Central records at the archive's end: one more record declared, its 46 bytes cut one short
    # (45 before the end) or just fitting (46, then its lengths, read from the end record, run past).
    for name, room, reason in (("central_one_short", 45, "ZIP entry record is invalid"),
                               ("central_at_the_end", 46, "ZIP entry name is truncated")):
        zipped = zip_bytes(good)
        e = end_record(zipped)
        extra = b"PK\x01\x02" + b"\0" * (room - 22 - 4)
        zipped = zipped[:e] + extra + zipped[e:]
        e += len(extra)
        struct.pack_into("<HH", zipped, e + 8, 3, 3)
        struct.pack_into("<I", zipped, e + 12, struct.unpack_from("<I", zipped, e + 12)[0] + len(extra))
        assert len(zipped) - (e - len(extra)) == room
        add(name, bytes(zipped), reason)
    # The last central record's comment runs one byte past the archive (over the end record).
    zipped = zip_bytes(good)
    last = central_records(zipped)[-1]
    n, m = struct.unpack_from("<HH", zipped, last + 28)
    struct.pack_into("<H", zipped, last + 32, len(zipped) - (last + 46 + n + m) + 1)
    add("comment_past_the_end", bytes(zipped), "ZIP entry name is truncated")
    add("short", b"PK\x05\x06" + b"\0" * 17, "not a ZIP archive")
    add("no_end", b"\0" * 100, "ZIP end record is missing")

    with open(os.path.join(out, "hostile.txt"), "w") as f:
        for name, reason in hostile:
            f.write("%s\t%s\n" % (name, reason))

    # Limits: a 65,535-byte comment is searched through; one more byte behind it hides the record.
    long_comment = bytes(zip_bytes(good, b"c" * 65535))
    write(os.path.join(out, "comment_65535.zip"), long_comment)
    write(os.path.join(out, "comment_hidden.zip"), long_comment + b"!")
    many = good + [("f/%04d" % i, b"") for i in range(4094)]
    write(os.path.join(out, "entries_4096.zip"), bytes(zip_bytes(many)))
    too_many = bytearray(zip_bytes(many))
    struct.pack_into("<H", too_many, end_record(too_many) + 10, 4097)
    write(os.path.join(out, "entries_4097.zip"), bytes(too_many))
    # The expanded size at its limit: a folder entry (never extracted) declares what the files leave
    # of 256 MiB; one byte more is over it.
    for name, extra in (("sizes_at_limit.zip", 0), ("sizes_one_over.zip", 1)):
        sized = zip_bytes(good + [("big/", b"")])
        recs = central_records(sized)
        files = sum(len(data) for _, data in good)
        struct.pack_into("<I", sized, recs[2] + 24, (1 << 28) - files + extra)
        write(os.path.join(out, name), bytes(sized))
    # The last central record's comment ends exactly at the archive's end (it covers the end record).
    zipped = zip_bytes(good)
    last = central_records(zipped)[-1]
    n, m = struct.unpack_from("<HH", zipped, last + 28)
    struct.pack_into("<H", zipped, last + 32, len(zipped) - (last + 46 + n + m))
    write(os.path.join(out, "comment_to_the_end.zip"), bytes(zipped))
    # Backslash names and a repeated name (the later one wins).
    path = os.path.join(out, "scratch.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.toml", manifest.replace(b'"zipped"', b'"slashes"'))
        z.writestr("data/payload.bin", b"overlay payload " * 64)
        info = zipfile.ZipInfo("dir/sub/file.txt")
        z.writestr(info, b"first")
        z.writestr("dir/sub/file.txt", b"second")
    data = bytearray(open(path, "rb").read())
    os.remove(path)
    data = data.replace(b"dir/sub/file.txt", b"dir\\sub\\file.txt")
    write(os.path.join(out, "backslashes.zip"), bytes(data))


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    make_media(os.path.join(OUT, "media"))
    make_zips(os.path.join(OUT, "zips"))
    write(os.path.join(OUT, "stamp"), "")


if __name__ == "__main__":
    main()
