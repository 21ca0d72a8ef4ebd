#!/usr/bin/env python3
"""Lays out the sample's own mods as the catalog's bundled packages: for each package folder beside
this script, <out>/<id>/<version>/ with its manifest, and the pictures the packages carry, drawn here
(PNG written with zlib): the bezel's artwork and the HD pack's replacement of the sample's square.
The folder is the player's too (the HD pack's dumps and replacements land in it): a run replaces the
files it lays out and, of those an earlier run laid out that are no longer made, removes only the
regular files whose content is still what it wrote (<out>/.laid-out lists each with its SHA-256);
every other file stays. A symbolic link below <out>, to a folder or a file, is neither written through
nor removed: a run says on standard error what it left alone, and fails, naming the path, only when a
file the layout needs cannot be written (the other files are still laid out).
Usage: make_bundled.py <out folder (mods/bundled)>"""
import errno
import hashlib
import os
import re
import secrets
import stat
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(width, height, pixel):
    """An RGB PNG of pixel(x, y) -> (r, g, b)."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw += bytes(pixel(x, y))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def square_texels():
    """The sample's square picture as it uploads it (guest/sample/main.c, make_picture): 64x64 15-bit
    texels, little-endian (its CRC-32 names the replacement)."""
    data = bytearray()
    for y in range(64):
        for x in range(64):
            r, g, b = x >> 1, y >> 1, 31 if ((x >> 3) + (y >> 3)) & 1 else 6
            data += struct.pack("<H", r | (g << 5) | (b << 10) | 0x8000)
    return bytes(data)


def hd_square(x, y):
    """The square at four times its size: the same gradient under the same checkerboard, each cell
    drawn with a light rim and a dot in its middle that the 64x64 picture has no room for."""
    u, v = x / 4.0, y / 4.0
    r, g = int(u / 2) * 255 // 31, int(v / 2) * 255 // 31
    cx, cy = x % 32, y % 32
    blue = 255 if ((x // 32) + (y // 32)) & 1 else 50
    if cx in (0, 31) or cy in (0, 31):
        return (230, 230, 230)
    if (cx - 15.5) ** 2 + (cy - 15.5) ** 2 <= 16:
        return (255, 255, 255)
    return (r, g, blue)


def bezel(x, y):
    """A dark green frame with a lighter inner edge: the bars beside the 4:3 picture."""
    edge = min(x, y, 639 - x, 359 - y)
    return (20, 110, 60) if edge < 12 else (10, 60, 35)


RECORD = ".laid-out"


def layout():
    """{path below the out folder: bytes} of every file the bundled packages are made of."""
    files = {}
    for pid in sorted(os.listdir(HERE)):
        manifest = os.path.join(HERE, pid, "manifest.toml")
        if not os.path.isfile(manifest):
            continue
        with open(manifest, "rb") as f:
            text = f.read()
        version = re.search(rb'^version = "([^"]+)"', text, re.M).group(1).decode()
        folder = pid + "/" + version
        files[folder + "/manifest.toml"] = text
        if pid == "sample-bezel":
            files[folder + "/bezel.png"] = png(640, 360, bezel)
        if pid == "sample-hd-textures":
            name = "%08X-00000000.png" % (zlib.crc32(square_texels()) & 0xFFFFFFFF)
            files[folder + "/pack/" + name] = png(256, 256, hd_square)
    return files


class Refused(Exception):
    """A step below the out folder the layout does not go through: (its full path, why)."""


def what(fd, name):
    """What name in the folder fd is, for a message ("a symbolic link (to ...), which ..." for a
    link); None when missing."""
    try:
        st = os.stat(name, dir_fd=fd, follow_symlinks=False)
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(st.st_mode):
        return "a symbolic link (to %s), which the layout neither follows nor removes" % os.readlink(name, dir_fd=fd)
    if stat.S_ISDIR(st.st_mode):
        return "a folder"
    return "a regular file" if stat.S_ISREG(st.st_mode) else "no regular file"


def open_folder(out_fd, out, parts, make):
    """A descriptor of the folder out/parts..., each step opened without following a link (made when
    missing, if make). Raises Refused for a step that is a link, no folder, or cannot be made or
    opened; FileNotFoundError for a missing one (when not make)."""
    fd = os.dup(out_fd)
    for i, name in enumerate(parts):
        step = os.path.join(out, *parts[:i + 1])
        try:
            if make:
                try:
                    os.mkdir(name, dir_fd=fd)
                except FileExistsError:
                    pass  # a folder already, or something the open below refuses
            child = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
        except OSError as e:
            kind = what(fd, name)
            os.close(fd)
            if kind is None and not make:
                raise FileNotFoundError(errno.ENOENT, "missing", step) from None
            if kind is None or kind == "a folder":
                kind = e.strerror
            elif not kind.startswith("a symbolic link"):
                kind = "no folder"
            raise Refused(step, kind) from None
        os.close(fd)
        fd = child
    return fd


def plain(path):
    """A path below the folder that names no way out of it: no leading /, no empty, . or .. step."""
    return bool(path) and "\0" not in path and all(p not in ("", ".", "..") for p in path.split("/"))


def write(out_fd, out, path, data):
    """Writes data to out/path beside it and renames it over (a reader never meets half a file),
    never through a link nor over one. Returns an error "<path>: <reason>", or None."""
    parts, full = path.split("/"), os.path.join(out, path)
    try:
        fd = open_folder(out_fd, out, parts[:-1], make=True)
    except Refused as r:
        return "%s: cannot be laid out: %s: %s" % (full, r.args[0], r.args[1])
    name, temp = parts[-1], None
    try:
        kind = what(fd, name)
        if kind not in (None, "a regular file"):
            return "%s: cannot be laid out: it is %s" % (full, kind)
        # A name new here (O_EXCL): a fixed one may be someone's link already.
        while temp is None:
            candidate = ".%s.%s.new" % (name, secrets.token_hex(4))
            try:
                tfd = os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o666, dir_fd=fd)
            except FileExistsError:
                continue
            temp = candidate
        with os.fdopen(tfd, "wb") as f:
            f.write(data)
        os.replace(temp, name, src_dir_fd=fd, dst_dir_fd=fd)
        temp = None
        return None
    except OSError as e:
        return "%s: cannot be laid out: %s" % (full, e.strerror)
    finally:
        if temp is not None:
            try:
                os.unlink(temp, dir_fd=fd)
            except OSError:
                pass
        os.close(fd)


def note(text):
    print("make_bundled.py: " + text, file=sys.stderr)


def earlier(out_fd, out):
    """{path: SHA-256} of the files the last run laid out, from its record: only plain paths below the
    folder that carry the digest of what was written. A line without one (an older record's, or an
    edited one) proves no file is ours, so its file stays."""
    where = os.path.join(out, RECORD)
    try:
        fd = os.open(RECORD, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=out_fd)
    except FileNotFoundError:
        return {}
    except OSError as e:
        note("%s: not read (%s): no file an earlier run laid out is removed"
             % (where, what(out_fd, RECORD) or e.strerror))
        return {}
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            note("%s: not read (no regular file): no file an earlier run laid out is removed" % where)
            return {}
        raw = f.read()
    try:
        lines = raw.decode("utf-8").split("\n")
    except UnicodeDecodeError:
        note("%s: not read (not UTF-8 text): no file an earlier run laid out is removed" % where)
        return {}
    files, undigested = {}, 0
    for number, line in enumerate(lines, 1):
        m = re.fullmatch(r"([0-9a-f]{64})  (.*)", line)
        if not m:
            undigested += bool(line) and not line.startswith("#")
        elif not plain(m.group(2)):
            note("%s:%d: %r is no path below the folder: left alone" % (where, number, m.group(2)))
        else:
            files[m.group(2)] = m.group(1)
    if undigested:
        note("%s: %d of its lines carry no digest (an older record, or an edited one): the files they name stay"
             % (where, undigested))
    return files


def remove_stale(out_fd, out, path, digest):
    """Removes a file an earlier run laid out if it is still the regular file it wrote, reached with
    no link on the way, and the folders it leaves empty up to out."""
    parts, full = path.split("/"), os.path.join(out, path)
    try:
        fd = open_folder(out_fd, out, parts[:-1], make=False)
    except FileNotFoundError:
        return
    except Refused as r:
        note("%s: left alone: %s: %s" % (full, r.args[0], r.args[1]))
        return
    try:
        kind = what(fd, parts[-1])
        if kind is None:
            pass
        elif kind != "a regular file":
            note("%s: left alone: it is %s" % (full, kind))
            return
        else:
            with open(os.open(parts[-1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=fd), "rb") as f:
                if not stat.S_ISREG(os.fstat(f.fileno()).st_mode) or hashlib.sha256(f.read()).hexdigest() != digest:
                    note("%s: left alone: its content is not what the layout wrote there" % full)
                    return
            os.unlink(parts[-1], dir_fd=fd)
    except OSError as e:
        note("%s: left alone: %s" % (full, e.strerror))
        return
    finally:
        os.close(fd)
    # Only empty folders go (a player's files keep theirs); rmdir never follows a link.
    for depth in range(len(parts) - 1, 0, -1):
        try:
            fd = open_folder(out_fd, out, parts[:depth - 1], make=False)
        except OSError:
            break
        try:
            os.rmdir(parts[depth - 1], dir_fd=fd)
        except OSError:
            break
        finally:
            os.close(fd)


def main():
    out = os.path.abspath(sys.argv[1])
    files = layout()
    try:
        os.makedirs(out, exist_ok=True)
        out_fd = os.open(out, os.O_RDONLY | os.O_DIRECTORY)
    except OSError as e:
        print("make_bundled.py: %s: cannot be made: %s" % (out, e.strerror), file=sys.stderr)
        return 1
    for path, digest in sorted(earlier(out_fd, out).items()):
        if path not in files:
            remove_stale(out_fd, out, path, digest)
    errors, written = [], []
    for path, data in sorted(files.items()):
        error = write(out_fd, out, path, data)
        if error:
            errors.append(error)
        else:
            written.append("%s  %s\n" % (hashlib.sha256(data).hexdigest(), path))
    # What this run wrote, each file with its digest: a later run removes only such a file, unchanged.
    record = "# SHA-256 and path of each file make_bundled.py laid out here\n" + "".join(written)
    error = write(out_fd, out, RECORD, record.encode("utf-8"))
    if error:
        errors.append(error)
    os.close(out_fd)
    for error in errors:
        print("make_bundled.py: " + error, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
