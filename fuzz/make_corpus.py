#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz programs (fuzz/corpus/<program>/) from small inputs made
here and by real tools (chdman, genisoimage). Run by hand when a seed should change:
    python3 fuzz/make_corpus.py fuzz/corpus
Seeds that are valid files, made by the tools or laid out as the format says, go to
corpus/<program>/good/: the smoke test fails when the program's parser refuses one of them. The
snapshot programs' full-length seeds come from the running code instead (make_snapshot_seeds.cpp,
built in the fuzz build)."""
import base64
import lzma
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

OUT = sys.argv[1]


def put(program, name, data, good=False):
    d = os.path.join(OUT, program, "good") if good else os.path.join(OUT, program)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def exe(load=0x80010000, pc=0x80010000, text=2048, bss=(0, 0)):
    h = bytearray(2048)
    h[0:8] = b"PS-X EXE"
    struct.pack_into("<IIII", h, 0x10, pc, 0, load, text)
    struct.pack_into("<II", h, 0x28, *bss)
    struct.pack_into("<I", h, 0x30, 0x801FFF00)
    code = bytearray(text)
    code[0:8] = bytes.fromhex("0800e003 00000000")
    return bytes(h + code)


def elf(vaddr=0x80010000, data=b"\x08\x00\xe0\x03" + b"\0" * 60, memsz=0x100):
    ehdr = bytearray(52)
    ehdr[0:16] = b"\x7fELF\x01\x01\x01" + b"\0" * 9
    struct.pack_into("<HHIIIIIHHHHHH", ehdr, 16, 2, 8, 1, vaddr, 52, 0, 0, 52, 32, 1, 40, 0, 0)
    phdr = struct.pack("<IIIIIIII", 1, 84, vaddr, vaddr, len(data), memsz, 7, 4)
    return bytes(ehdr) + phdr + data


def chdman_cd(cue, out, codec):
    """A CD image chdman makes of the sheet, which chdman must read back: chdman (0.251 here) writes
    some small images whose hunk map it cannot read itself, nor can the runtime's reader, and such an
    image is no seed."""
    subprocess.run(["chdman", "createcd", "-f", "-i", cue, "-o", out, "-c", codec], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if subprocess.run(["chdman", "verify", "-i", out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
        sys.exit("make_corpus.py: chdman cannot read back the image it made of %s with %s" % (cue, codec))
    with open(out, "rb") as f:
        return f.read()


def sectors(n, mode2=False):
    out = bytearray()
    for lba in range(n):
        s = bytearray(2352)
        s[0:12] = b"\x00" + b"\xff" * 10 + b"\x00"
        m, rest = divmod(lba + 150, 75 * 60)
        sec, f = divmod(rest, 75)
        bcd = lambda v: (v // 10) << 4 | v % 10
        s[12:16] = bytes([bcd(m), bcd(sec), bcd(f), 2 if mode2 else 1])
        for i in range(24, 24 + 2048):
            s[i] = (i * 7 + lba) & 0xFF
        out += s
    return bytes(out)


def resident_packs():
    """Resident pack cache files ("PSXRES01"): one whole pack (two files sharing a blob, one derived
    blob), and the same with its data cut short."""
    import hashlib
    blobs = [b"A" * 2048, b"head"]
    data = bytearray()
    table = []
    for b in blobs:
        off = (len(data) + 15) & ~15
        data += b"\0" * (off - len(data)) + b
        table.append((off, len(b), hashlib.sha256(b).digest()))
    key = hashlib.sha256(b"PSXRES01\0fuzz\0").digest()
    head = b"PSXRES01" + struct.pack("<IIII", 1, 2, 1, len(blobs)) + key + struct.pack("<Q", len(data))
    head += struct.pack("<5I", 24, 2000, 2048, 1, 0) + struct.pack("<5I", 25, 100, 2048, 0, 0)
    head += struct.pack("<II", 0, 7) + bytes(range(16)) + struct.pack("<I", 1)
    for off, size, digest in table:
        head += struct.pack("<QII", off, size, 0) + digest
    pack = head + hashlib.sha256(head).digest() + bytes(data)
    put("fuzz_resident_pack", "valid", pack, good=True)
    put("fuzz_resident_pack", "cut", pack[:-1])


def main():
    # PS-X EXE
    put("fuzz_ps1_exe", "valid_k0", exe(), good=True)
    put("fuzz_ps1_exe", "kuseg_bss", exe(load=0x00020000, pc=0x00020000, bss=(0x00020800, 0x100)), good=True)
    # elf2psx: first byte selects the stack option.
    put("fuzz_elf2psx", "simple", b"\x01" + elf(), good=True)
    put("fuzz_elf2psx", "kuseg", b"\x00" + elf(vaddr=0x00020000), good=True)
    # Cue sheets: first byte picks nothing yet but an LBA to read; a.bin is raw, b.iso cooked.
    put("fuzz_cue_sheet", "raw", b"\x05FILE \"a.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n",
        good=True)
    put("fuzz_cue_sheet", "gaps", b"\x09FILE \"a.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
        b"  TRACK 02 AUDIO\n    PREGAP 00:02:00\n    INDEX 00 00:00:20\n    INDEX 01 00:00:30\n    POSTGAP 00:01:00\n",
        good=True)
    put("fuzz_cue_sheet", "cooked", b"\x02FILE \"b.iso\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n",
        good=True)
    # TOML loaders: a regression seed each, and the test fixtures.
    bomb = b'a = ["""x"""", ' + b"[" * 2000 + b"]" * 2000 + b"]\n"
    here = os.path.dirname(os.path.abspath(__file__))
    fixtures = os.path.join(here, "..", "tests", "runtime", "config", "fixtures")
    for name in ("minimal.toml", "rich.toml"):
        with open(os.path.join(fixtures, name), "rb") as f:
            put("fuzz_game_toml", name, f.read(), good=True)
    for prog in ("fuzz_game_toml", "fuzz_settings_toml", "fuzz_game_options", "fuzz_bios_profile"):
        put(prog, "four_quote_nesting", bomb)
    put("fuzz_settings_toml", "every_section",
        b'[video]\nrenderer = "opengl"\ninternal_resolution = "1080p"\nfullscreen = 1\nscanline_strength = 0.25\n'
        b'[audio]\nfrequency = 48000\n[hotkeys]\nrewind_pad = 1272\n[netplay]\nplayer_name = "p"\n'
        b'[bios]\npath = "bios/scph1001.bin"\n[disc]\npath = "disc/game.cue"\nselected = 2\n'
        b'[memcard]\ndir = "cards"\n[controller]\np1_device = "keyboard"\np1_mode = "digital"\n'
        b'p1_deadzone = 1000\ndeadzone = 3000\n[localization]\nlanguage = "en"\n'
        b'[wendrath_timing]\nmode = "tight"\nextra_early = 3\n', good=True)
    put("fuzz_game_options", "options",
        b'[[option]]\nname = "music"\naddr = "0x800A1234"\nsize = 1\nmax = 127\nmin = -5\n'
        b'[[option]]\nname = "sfx"\naddr = "800A1236"\nsize = 2\ninit_store_pc = "80012340"\n', good=True)
    put("fuzz_xlate_table", "table",
        b'[[entry]]\nsrc_hex = "82b182f182c982bf82cd"\nen = "HELLO"\nfr = "SALUT"\nterm = "ffff"\n'
        b'ram_addr = 0x80100000\n[[glyph_label]]\naddr = 0x80180000\nsrc_hex = "83898378838b"\nwidth = 6\n'
        b'en = "OK"\n[[vram_patch]]\nx = 1000\ny = 0\nw = 2\nh = 1\nsrc_hex = "0080ff7f"\nen_hex = "11112222"\n'
        b'[[msg_sep]]\naddr = 0x80100040\n', good=True)
    put("fuzz_xlate_table", "malformed", b'[[entry]]\nsrc_hex = "82a0 "\nen = 7\n[[vram_patch]]\nx = 1000\nw = 25\n')
    put("fuzz_xlate_table", "four_quote_nesting", bomb)
    put("fuzz_bios_profile", "profile",
        b'[program]\nname = "B"\nrom = "SCPH-1001.bin"\nload_address = "BFC00000"\ntext_size = "80000"\n'
        b'[recompiler]\nseeds = "s.txt"\n[[recompiler.bios_vectors]]\nram_addr = "A0"\nindex_reg = 9\n'
        b'table_rom_addr = "BFC10000"\ntable_count = 4\n[[recompiler.address_model.copy]]\nname = "k"\n'
        b'rom_lo = "1"\nrom_hi = "2"\nram_lo = "3"\nruntime_base = "4"\ndispatch_key = "ram"\n', good=True)
    # GP0/GP1 records: port byte (0/1 GP0, 2 GP1, 3 read) and a little-endian word.
    def rec(port, word):
        return bytes([port]) + struct.pack("<I", word)
    cmds = [rec(2, 0x00000000), rec(2, 0x08000001), rec(0, 0xE1000600), rec(0, 0xE3000000), rec(0, 0xE4077E7F),
            rec(0, 0x20FF0000), rec(0, 0x00100010), rec(0, 0x00200080), rec(0, 0x00800020),
            rec(0, 0x3000FF00), rec(0, 0x00000000), rec(0, 0x0000FF00), rec(0, 0x00400040), rec(0, 0x00FF0000),
            rec(0, 0x00100080), rec(0, 0x2C808080), rec(0, 0x00000000), rec(0, 0x00000000), rec(0, 0x00400000),
            rec(0, 0x00000040), rec(0, 0x00400040), rec(0, 0x00004040), rec(0, 0x00004040), rec(0, 0x00000040),
            rec(0, 0xA0000000), rec(0, 0x00000000), rec(0, 0x00020002), rec(0, 0x12345678), rec(0, 0x9ABCDEF0),
            rec(0, 0xC0000000), rec(0, 0x00000000), rec(0, 0x00020002), rec(3, 0), rec(3, 0),
            rec(0, 0x48FFFFFF), rec(0, 0x00100010), rec(0, 0x00200020), rec(0, 0x55555555),
            rec(0, 0x80000000), rec(0, 0x00000000), rec(0, 0x00100010), rec(0, 0x00080008)]
    put("fuzz_gpu_commands", "primitives", b"".join(cmds), good=True)
    put("fuzz_gpu_snapshot", "zero", bytes(288) + struct.pack("<II", 0x20FF0000, 0x00100010), good=True)
    put("fuzz_dma_snapshot", "zero", bytes(253), good=True)
    # The root counters as the program lays its record out in memory: three counters, modes,
    # targets, toggles and fractions, each halfword array padded to a word.
    put("fuzz_timers_snapshot", "modes", struct.pack("<3H2x3I3H2x3I3I", 1, 2, 3, 0x58, 0x100, 0x200, 10, 20, 0xFFFF,
                                                     0, 1, 0, 0, 0, 0), good=True)
    put("fuzz_mod_memory_snapshot", "empty", bytes(64))
    # SIO0's section: an idle port (STAT 5, FLAG 0x08 in the three card contexts), and the 541-byte
    # layout.
    sio = bytearray(565)
    struct.pack_into("<BBH", sio, 0, 0, 0xFF, 5)
    for off in (184, 185 + 142, 328 + 142):
        sio[off] = 0x08
    sio[563:565] = b"\x01\x01"
    put("fuzz_sio_snapshot", "idle", bytes(sio), good=True)
    put("fuzz_sio_snapshot", "old541", bytes(sio[:541]), good=True)
    # Card imports: a one-block .mcs save (directory frame, then "SC" and its block) and a raw save.
    frame = bytearray(128)
    frame[0] = 0x51
    struct.pack_into("<IH", frame, 4, 8192, 0xFFFF)
    frame[10:16] = b"FUZZ-1"
    x = 0
    for v in frame[:127]:
        x ^= v
    frame[127] = x
    block = b"SC" + bytes(8190)
    put("fuzz_memcard_import", "save.mcs", bytes(frame) + block, good=True)
    put("fuzz_memcard_import", "raw", block, good=True)
    # MDEC: a 15-bit decode holding the Cr block of the first macroblock (DC 1, end code).
    mdec = struct.pack("<15I", 2, 0x38000004, 8, *([0] * 12))
    mdec += bytes([0, 0, 3, 4, 1, 0, 1, 1]) + bytes([1]) * 128 + bytes(128)
    mdec += struct.pack("<IIQ", 2, 0, 0xFFFFFFFFFFFFFFFF) + struct.pack("<HH", 1, 0xFE00)
    put("fuzz_mdec_snapshot", "decoding", mdec, good=True)
    # CHD codecs: codec index byte, frames-1 byte, then a compressed hunk.
    hunk = bytes((i * 13) & 0xFF for i in range(2448))
    put("fuzz_chd_codecs", "zlib", bytes([0, 0]) + zlib.compress(hunk)[2:-4], good=True)
    lz = lzma.compress(hunk, format=lzma.FORMAT_RAW,
                       filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 4096, "lc": 3, "lp": 0, "pb": 2}])
    put("fuzz_chd_codecs", "lzma", bytes([1, 0]) + lz, good=True)
    sect = bytes((i * 13) & 0xFF for i in range(2352))
    sub = bytes(96)
    base = zlib.compressobj(9, zlib.DEFLATED, -15)
    b = base.compress(sect) + base.flush()
    s2 = zlib.compressobj(9, zlib.DEFLATED, -15)
    sb = s2.compress(sub) + s2.flush()
    put("fuzz_chd_codecs", "cdzl", bytes([5, 0]) + b"\x00" + struct.pack(">H", len(b)) + b + sb, good=True)
    # CHD images by chdman (a data track and an audio track), and ISO9660 by genisoimage (sector 16
    # onward, trailing zeros cut).
    with tempfile.TemporaryDirectory() as t:
        with open(os.path.join(t, "d.bin"), "wb") as f:
            f.write(sectors(12, mode2=True))
        with open(os.path.join(t, "a.bin"), "wb") as f:
            f.write(bytes((i * 5) & 0xFF for i in range(2352 * 4)))
        with open(os.path.join(t, "d.cue"), "w") as f:
            f.write('FILE "d.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
                    'FILE "a.bin" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n')
        for codec in ("cdlz", "cdzl", "cdfl"):
            put("fuzz_chd_file", codec, chdman_cd(os.path.join(t, "d.cue"), os.path.join(t, codec + ".chd"), codec),
                good=True)
        os.makedirs(os.path.join(t, "root", "DIR"))
        with open(os.path.join(t, "root", "SYSTEM.CNF"), "w") as f:
            f.write("BOOT = cdrom:\\SLUS_000.01;1\r\nTCB = 4\r\n")
        with open(os.path.join(t, "root", "DIR", "A.TXT"), "w") as f:
            f.write("hello")
        iso = os.path.join(t, "d.iso")
        subprocess.run(["genisoimage", "-quiet", "-no-pad", "-V", "FUZZ", "-o", iso, os.path.join(t, "root")],
                       check=True)
        with open(iso, "rb") as f:
            data = f.read()[2048 * 16:]
        put("fuzz_iso9660", "genisoimage", data.rstrip(b"\0"), good=True)


def later_parsers():
    # Replacement-video manifests: a whole one, and names the reader refuses.
    put("fuzz_fmv_manifest", "two_movies", b'[{"name": "intro", "file": "intro.mkv", "lba0": 1000, '
        b'"lba1": 5000, "fps": 15, "frames": 300, "width": 640, "height": 480},\n'
        b' {"name": "end", "file": "movies/end.mp4", "lba0": 90000, "lba1": 99999, "fps": "15"}]\n', good=True)
    put("fuzz_fmv_manifest", "refused", b'{"file": "../x.mkv"} {"file": "/abs.mkv"} {"name": "none"} {"file": "C:/v"')
    # CD-ROM drive snapshot: first byte = size choice (0 base, 1 with ring, 2 full) + 4 to XOR the
    # rest over the live blob; the bare byte replays the live blob.
    for mode in (0x04, 0x05, 0x06, 0x02):
        put("fuzz_cdrom_snapshot", "mode%02x" % mode, bytes([mode]))
    # SPU sections: first byte = main-section length choice (+8 XOR over live), 0x80 = CD ring.
    for mode in (0x08, 0x09, 0x0A, 0x0B, 0x0E):
        put("fuzz_spu_snapshot", "mode%02x" % mode, bytes([mode]))
    put("fuzz_spu_snapshot", "cd_ring", b"\x80" + struct.pack("<I", 2) + struct.pack("<hhhh", 100, -100, 7, -7))
    # video.ini (first byte 0) and tuning.ini (1).
    put("fuzz_video_files", "video", b"\x00; video\r\nfullscreen = 1\ninternal_res = 4\n\"dynres\" = 1\n"
        b"aspect_num = 16\naspect_den = 9\nbloom_x10 = 15\nenhanced_fmv = 2\nmode = FAITHFUL\n", good=True)
    put("fuzz_video_files", "tuning", b"\x01[tuning]\nfast_load = 2000\ncd_speed  = 4\nidle_skip = 1\n"
        b"render_thread = 1\nrt_frames = 1\n", good=True)
    # input.ini (first byte 0) and keybinds.ini (1).
    put("fuzz_input_files", "input", b"\x00[controller]\nenabled = 1\ndeadzone = 8000\n\n[mapping]\n"
        b"cross = a\ncircle = b, lefttrigger+\nup = dpup, lefty-\n\n[mapping.030000005e0400008e02000014010000]\n"
        b"start = start\n", good=True)
    put("fuzz_input_files", "keybinds", b"\x01# keys\n[player1]\ncross     = X, Mouse1\nstart     = Return\n"
        b"up        = Up\n[player2]\ncircle    = Keypad 5\n", good=True)
    # The comma key bound as the menu binds it (first byte bit 1, key in the next two bytes).
    put("fuzz_input_files", "bind_comma", b"\x03" + struct.pack("<H", 54) + b"[player1]\ncross = Comma\n", good=True)
    # config.ini [KeyMap].
    put("fuzz_host_keymap", "keymap", b"[Other]\nTurbo=F1\n[KeyMap]\nFullscreen=Alt+Return\nTurbo = Tab\n"
        b"VolumeUp=Ctrl+Shift+=\nRewind=(unbound)\nScanlines=None\nCaptureMark=F9, Ctrl+M\n", good=True)
    # Data shard: a valid file of key 0x80012340 (header, one read range with its byte, one write range).
    hdr = b"PDS1" + struct.pack("<IIIIIII", 0x80012340, 1000, 0, 1, 1, 4, 4)
    hdr += struct.pack("<4I", 1, 2, 3, 4) + struct.pack("<19I", *range(19))
    body = struct.pack("<II", 0x100, 4) + b"\0\0\0\0" + struct.pack("<II", 0x800000, 4) + b"abcd"
    put("fuzz_datashard_file", "valid", hdr + body, good=True)
    # Command line: words separated by NUL bytes.
    put("fuzz_command_line", "options", b"\0".join([b"--bios", b"bios/x.bin", b"--disc", b"my", b"game.cue",
        b"--debug-port", b"65535", b"--renderer", b"opengl", b"--headless", b"--window-title", b"T"]), good=True)
    # disc.cfg / bios.cfg: one path, possibly with a Windows line end.
    put("fuzz_choice_cfg", "relative", b"disc/game.cue\r\n", good=True)
    put("fuzz_choice_cfg", "absolute", b"/tmp/bios/SCPH1001.BIN\nsecond line\n", good=True)
    # Debug server request lines: JSON commands with their argument forms, a bare word, junk.
    put("fuzz_debug_request", "read_ram", b'{"cmd":"read_ram","id":3,"addr":"80010000","len":16}\n', good=True)
    put("fuzz_debug_request", "write_ram", b'{"cmd":"write_ram","addr":2147549184,"val":"1FF"}\n', good=True)
    put("fuzz_debug_request", "frames", b'{"cmd":"frame_range","start":"0","end":12}\r\n', good=True)
    put("fuzz_debug_request", "snapshot", b'{"cmd":"set_snapshot","slot":1,"addr":"0x1F800000"}\n', good=True)
    put("fuzz_debug_request", "record", b'{"cmd":"record_frame_dump","offset":-1,"count":9,"kind":0}\n', good=True)
    put("fuzz_debug_request", "bare", b"get_registers\n", good=True)
    put("fuzz_debug_request", "nested", b'{"cmd":"history","a":[[{"b":[1,2.5e9,null,true]}]],"s":"\\u00e9"}\n')


def xor127(frame):
    x = 0
    for v in frame[:127]:
        x ^= v
    return x


def formatted_card():
    """A freshly formatted 128 KiB card as the card's format lays it out: header frame "MC", 15 free
    directory frames, 20 unused broken-sector frames, the header again at frame 63; data blocks 0xFF."""
    card = bytearray(8192) + bytearray(b"\xff" * (131072 - 8192))
    card[0:2] = b"MC"
    card[127] = xor127(card[0:128])
    for f in range(1, 16):
        d = bytearray(128)
        d[0] = 0xA0
        d[8:10] = b"\xff\xff"
        d[127] = xor127(d)
        card[f * 128:(f + 1) * 128] = d
    for f in range(16, 36):
        b = bytearray(128)
        b[0:4] = b"\xff" * 4
        b[8:10] = b"\xff\xff"
        b[127] = xor127(b)
        card[f * 128:(f + 1) * 128] = b
    card[63 * 128:64 * 128] = card[0:128]
    return card


def save_block(title):
    """The first block of a save: "SC", a one-frame icon, one block, the title, a palette and an icon."""
    blk = bytearray(8192)
    blk[0:4] = b"SC\x11\x01"
    blk[4:4 + len(title)] = title
    for i in range(16):
        struct.pack_into("<H", blk, 0x60 + 2 * i, (i * 0x0842) & 0x7FFF)
    for i in range(128):
        blk[0x80 + i] = (i * 17) & 0xFF
    return blk


def card_with_saves(names):
    """A formatted card holding one-block saves in frames 1, 2, ..."""
    card = formatted_card()
    for n, name in enumerate(names):
        f = n + 1
        d = bytearray(128)
        d[0] = 0x51
        struct.pack_into("<IH", d, 4, 8192, 0xFFFF)
        d[10:10 + len(name)] = name
        d[127] = xor127(d)
        card[f * 128:(f + 1) * 128] = d
        card[f * 8192:(f + 1) * 8192] = save_block(name[12:] if len(name) > 12 else name)
    return bytes(card)


def raw_mode2(lba, user, form2=False, sub=None):
    """A raw Mode 2 sector: sync, header, subheader twice, 2048 (Form 1) or 2324 (Form 2) bytes."""
    s = bytearray(2352)
    s[0:12] = b"\x00" + b"\xff" * 10 + b"\x00"
    a = lba + 150
    bcd = lambda v: (v // 10) << 4 | v % 10
    s[12:16] = bytes([bcd(a // 4500), bcd(a // 75 % 60), bcd(a % 75), 2])
    sub = sub or bytes([0, 0, 0x28 if form2 else 0x08, 0])
    s[16:20] = sub
    s[20:24] = sub
    s[24:24 + len(user)] = user
    return bytes(s)


def xa_sector(lba, channel, coding, seed):
    """A real-time audio sector of file 1: 18 sound groups whose unit headers use the defined filters
    (0-3) and ranges (0-12)."""
    rnd = random.Random(seed)
    body = bytearray()
    for g in range(18):
        group = bytearray(rnd.randbytes(128))
        heads = [(rnd.randrange(4) << 4) | rnd.randrange(13) for _ in range(8)]
        group[0:4] = bytes(heads[0:4])
        group[4:12] = bytes(heads)
        group[12:16] = bytes(heads[4:8])
        body += group
    return raw_mode2(lba, bytes(body), sub=bytes([1, channel, 0x64, coding]))


def strip_ac_tables(jpg):
    """The JPEG without its AC Huffman tables (DHT segments keep only their DC tables), so that its
    AC scans name tables the file never defines."""
    out = bytearray(jpg[:2])
    i = 2
    while i + 2 <= len(jpg):
        marker = jpg[i + 1]
        if marker == 0xD9:
            out += jpg[i:i + 2]
            break
        n = struct.unpack(">H", jpg[i + 2:i + 4])[0]
        end = i + 2 + n
        if marker == 0xDA:  # the scan's data runs to the next marker that is not a stuffed 0 or a restart
            while end + 1 < len(jpg) and (jpg[end] != 0xFF or jpg[end + 1] == 0 or 0xD0 <= jpg[end + 1] <= 0xD7):
                end += 1
        if marker == 0xC4:
            seg, keep, p = jpg[i + 4:end], b"", 0
            while p < len(seg):
                size = 17 + sum(seg[p + 1:p + 17])
                if seg[p] >> 4 == 0:
                    keep += seg[p:p + size]
                p += size
            if keep:
                out += b"\xff\xc4" + struct.pack(">H", len(keep) + 2) + keep
        else:
            out += jpg[i:end]
        i = end
    return bytes(out)


def png(width, height, colour, depth, pixels, interlace=False, extra=b""):
    """A PNG of rows of samples (lists of ints per pixel), filter type 0, Adam7 when interlaced."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    def pack_row(row):
        if depth == 16:
            return b"".join(struct.pack(">H", v) for px in row for v in px)
        if depth == 8:
            return bytes(v for px in row for v in px)
        bits, out = 0, bytearray()
        n = 0
        for px in row:
            for v in px:
                bits = (bits << depth) | v
                n += depth
                if n == 8:
                    out.append(bits)
                    bits, n = 0, 0
        if n:
            out.append(bits << (8 - n))
        return bytes(out)

    raw = bytearray()
    if not interlace:
        for row in pixels:
            raw += b"\x00" + pack_row(row)
    else:
        passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
        for x0, y0, dx, dy in passes:
            for y in range(y0, height, dy):
                row = [pixels[y][x] for x in range(x0, width, dx)]
                if row:
                    raw += b"\x00" + pack_row(row)
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 1 if interlace else 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + extra + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def readers_without_programs():
    here = os.path.dirname(os.path.abspath(__file__))
    # Card import: whole 128 KiB cards, bare and behind a 3,904-byte .gme header (the import's card
    # branch, which every smaller seed misses).
    card = card_with_saves([b"BASLUS-00001VELMO", b"BASLUS-00001OPTS"])
    put("fuzz_memcard_import", "card.mcd", card, good=True)
    gme = bytearray(3904)
    gme[0:12] = b"123-456-STD\x00"
    put("fuzz_memcard_import", "card.gme", bytes(gme) + card, good=True)

    # Card file bound to a slot: flags, sector, then the file. Bit 2 of the flags lays the rest over
    # a formatted card, its length moved by the signed byte after the sector, so seeds stay small.
    saves = card_with_saves([b"BASLUS-00001VELMO"])
    put("fuzz_memcard_slot", "card_write_dir", bytes([0x06, 0x00, 0x01, 0x00]) + saves[:2 * 8192], good=True)
    put("fuzz_memcard_slot", "card_read_save", bytes([0x04, 0x00, 0x40, 0x00]) + saves[:2 * 8192], good=True)
    put("fuzz_memcard_slot", "card_one_long", bytes([0x04, 0x00, 0x02, 0x01]) + saves[:256])
    put("fuzz_memcard_slot", "missing", bytes([0x01, 0x03, 0xFF]))
    put("fuzz_memcard_slot", "short_file", bytes([0x00, 0x00, 0x00]) + saves[:1000])

    # The drive reading a disc: kind, audio track LBA, steps, (operation, argument) pairs, sectors.
    def script(kind, split, steps, sectors):
        return bytes([kind, split, len(steps)]) + b"".join(bytes(st) for st in steps) + b"".join(sectors)

    SETMODE, SETLOC, READN, READS, PLAY, PAUSE, STOP, SETFILTER = 0, 1, 2, 3, 4, 5, 6, 7
    GETLOCL, GETLOCP, GETTN, GETTD, SEEKL, SEEKP, READTOC, GETID, INIT, MUTE, DEMUTE = range(8, 19)
    SERVE, RUN, VOLUME, SPEED, BYTES = 20, 21, 22, 23, 24
    rnd = random.Random(34)
    data = [raw_mode2(i, rnd.randbytes(2048)) for i in range(2)]
    xa = []
    for i in range(6):
        xa.append(xa_sector(2 + 2 * i, 0, 0x01, 100 + i))
        xa.append(xa_sector(3 + 2 * i, 1, 0x04, 200 + i))
    tail = [raw_mode2(14 + i, rnd.randbytes(2048)) for i in range(2)]
    put("fuzz_cdrom_disc", "xa", script(0, 0, [
        (SETMODE, 0xC8), (SETFILTER, 0x10), (SETLOC, 2), (READS, 0), (SERVE, 255), (SERVE, 255), (PAUSE, 0),
        (VOLUME, 0x5A), (SETMODE, 0x40), (SETLOC, 2), (READS, 0), (SERVE, 200), (MUTE, 0), (SERVE, 20),
        (DEMUTE, 0), (STOP, 0)], data + xa + tail), good=True)
    audio = [rnd.randbytes(2352) for _ in range(10)]
    put("fuzz_cdrom_disc", "cdda", script(1, 4, [
        (SETMODE, 0x05), (PLAY, 0x02), (SERVE, 255), (GETLOCP, 0), (SERVE, 255), (GETTN, 0), (GETTD, 2),
        (PAUSE, 0), (SETMODE, 0x07), (PLAY, 0x80), (SERVE, 120), (VOLUME, 0x3C), (SERVE, 60), (STOP, 0)],
        [raw_mode2(i, rnd.randbytes(2048)) for i in range(4)] + audio), good=True)
    mode1 = bytearray(raw_mode2(8, rnd.randbytes(2048)))
    mode1[15] = 1
    put("fuzz_cdrom_disc", "data", script(0, 0, [
        (SETMODE, 0x80), (SETLOC, 0), (READN, 0), (SERVE, 100), (PAUSE, 0), (SETMODE, 0xA0), (SETLOC, 3),
        (READN, 0), (SERVE, 100), (BYTES, 40), (GETTN, 0), (GETTD, 1), (READTOC, 0), (SERVE, 40), (GETID, 0),
        (SEEKL, 0), (GETLOCL, 0), (SEEKP, 0), (INIT, 0), (SPEED, 2), (SETLOC, 6), (READN, 0), (SERVE, 60),
        (RUN, 100), (SERVE, 20), (STOP, 0)],
        [raw_mode2(i, rnd.randbytes(2048)) for i in range(8)] + [bytes(mode1)]), good=True)
    put("fuzz_cdrom_disc", "cooked", script(2, 0, [
        (SETMODE, 0xA0), (SETLOC, 1), (READN, 0), (SERVE, 50), (SETMODE, 0x80), (SETLOC, 8), (READN, 0),
        (SERVE, 80), (STOP, 0)], [rnd.randbytes(2048) for _ in range(10)]), good=True)

    # Disc identity: flags, then a CHD, or the sheet's length, the sheet and sectors from LBA 16 on.
    with tempfile.TemporaryDirectory() as t:
        root = os.path.join(t, "root")
        os.makedirs(os.path.join(root, "DIR"))
        with open(os.path.join(root, "SYSTEM.CNF"), "w") as f:
            f.write("BOOT = cdrom:\\SLUS_000.01;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n")
        with open(os.path.join(root, "SLUS_000.01"), "wb") as f:
            f.write(exe())
        with open(os.path.join(root, "DIR", "A.TXT"), "w") as f:
            f.write("hello")
        iso = os.path.join(t, "d.iso")
        subprocess.run(["genisoimage", "-quiet", "-no-pad", "-sysid", "PLAYSTATION", "-V", "IDENT", "-o", iso, root],
                       check=True)
        with open(iso, "rb") as f:
            cooked = f.read()
        secs = [cooked[i:i + 2048] for i in range(0, len(cooked), 2048)]
        raw = [raw_mode2(i, s) for i, s in enumerate(secs)]
        one = b'FILE "d.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
        put("fuzz_disc_identity", "cue_bin", bytes([0x10, len(one)]) + one + b"".join(raw[16:]), good=True)
        put("fuzz_disc_identity", "bare_bin", bytes([0x02, len(one)]) + one + b"".join(raw[16:]), good=True)
        n = len(raw)
        two = ('FILE "d.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n'
               '    PREGAP 00:02:00\n    INDEX 01 00:00:%02d\n' % n).encode()
        audio = random.Random(7).randbytes(4 * 2352)
        put("fuzz_disc_identity", "cue_audio", bytes([0x20, len(two)]) + two + b"".join(raw[16:]) + audio, good=True)
        # The CHD's data track is padded with empty sectors to 80: chdman reads back none of the
        # smaller images of this disc it makes (see chdman_cd).
        padded = raw + [raw_mode2(i, bytes(2048)) for i in range(n, 80)]
        with open(os.path.join(t, "d.bin"), "wb") as f:
            f.write(b"".join(padded) + audio)
        with open(os.path.join(t, "d.cue"), "wb") as f:
            f.write(('FILE "d.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n'
                     '    INDEX 01 00:%02d:%02d\n' % divmod(len(padded), 75)).encode())
        for codec in ("cdlz,cdzl", "cdzl,cdfl"):
            chd = chdman_cd(os.path.join(t, "d.cue"), os.path.join(t, "d.chd"), codec)
            put("fuzz_disc_identity", "chd_" + codec.replace(",", "_"), bytes([0x21]) + chd, good=True)

    # The window icon: the one the build draws, and small PNGs of the other colour types, depths,
    # a palette with transparency and an interlaced image.
    with tempfile.TemporaryDirectory() as t:
        icon = os.path.join(t, "velmorath.png")
        subprocess.run([sys.executable, os.path.join(here, "..", "app", "assets", "make_icon.py"), icon], check=True)
        with open(icon, "rb") as f:
            put("fuzz_window_icon", "velmorath.png", f.read(), good=True)
    put("fuzz_window_icon", "palette_trns.png",
        png(8, 8, 3, 4, [[[(x + y) % 4] for x in range(8)] for y in range(8)],
            extra=png_chunk(b"PLTE", bytes([0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255])) +
            png_chunk(b"tRNS", bytes([0, 128]))), good=True)
    put("fuzz_window_icon", "grey_alpha16.png",
        png(6, 5, 4, 16, [[[x * 9000, y * 12000] for x in range(6)] for y in range(5)]), good=True)
    put("fuzz_window_icon", "grey1.png", png(9, 3, 0, 1, [[[(x ^ y) & 1] for x in range(9)] for y in range(3)]),
        good=True)
    put("fuzz_window_icon", "rgb_adam7.png",
        png(11, 9, 2, 8, [[[x * 20, y * 25, (x * y) & 255] for x in range(11)] for y in range(9)], interlace=True),
        good=True)
    # Regressions: files of a few bytes that made the decoder reserve a gigabyte (sides of 16,384
    # pixels; an IDAT stating 0x3A000000 bytes, whole or with the file ending after its type).
    huge = bytearray(png(1, 1, 6, 8, [[[1, 2, 3, 4]]]))
    struct.pack_into(">II", huge, 16, 16384, 16384)
    put("fuzz_window_icon", "sides_16384.png", bytes(huge))
    small = bytearray(png(2, 2, 6, 8, [[[9, 9, 9, 9]] * 2] * 2))
    idat = small.find(b"IDAT")
    struct.pack_into(">I", small, idat - 4, 0x3A000000)
    put("fuzz_window_icon", "idat_stating_a_gigabyte.png", bytes(small))
    put("fuzz_window_icon", "ends_after_idat_type.png", bytes(small[:idat + 4]))
    # An empty IDAT before the data (the decoder copied it through a null pointer).
    ok = png(2, 2, 6, 8, [[[9, 9, 9, 9]] * 2] * 2)
    put("fuzz_window_icon", "empty_first_idat.png", ok[:33] + png_chunk(b"IDAT", b"") + ok[33:])


def texture_inputs():
    """Replacement images (the first byte picks the decode budget) made by ImageMagick, cwebp and
    img2webp, the decoder regressions of the window icon, and config.yaml files."""
    with tempfile.TemporaryDirectory() as t:
        src = os.path.join(t, "src.png")
        subprocess.run(["convert", "-size", "12x6", "gradient:red-blue", "-alpha", "set", "-channel", "A",
                        "-evaluate", "set", "60%", "png32:" + src], check=True)
        made = {
            "rgba.png": ["convert", src, "png32:{out}"],
            "palette.png": ["convert", src, "png8:{out}"],
            "grey16.png": ["convert", src, "-colorspace", "Gray", "-depth", "16", "png:{out}"],
            "interlaced.png": ["convert", src, "-interlace", "PNG", "png32:{out}"],
            "baseline.jpg": ["convert", src, "-quality", "90", "{out}"],
            "progressive.jpg": ["convert", src, "-interlace", "JPEG", "{out}"],
            "lossless.webp": ["cwebp", "-quiet", "-lossless", src, "-o", "{out}"],
            "lossy.webp": ["cwebp", "-quiet", "-q", "50", src, "-o", "{out}"],
        }
        for name, cmd in made.items():
            out = os.path.join(t, name)
            subprocess.run([c.replace("{out}", out) for c in cmd], check=True)
            with open(out, "rb") as f:
                put("fuzz_texture_image", name, bytes([0]) + f.read(), good=True)
        # A Huffman table stating more than 256 codes, which stb_image would build past its array.
        with open(os.path.join(t, "baseline.jpg"), "rb") as f:
            jpg = f.read()
        put("fuzz_texture_image", "huffman_counts_past_256.jpg",
            bytes([0]) + jpg[:2] + b"\xff\xc4" + struct.pack(">H", 19) + b"\x00" + bytes([32] * 16) + jpg[2:])
        frame, frame2 = os.path.join(t, "f.png"), os.path.join(t, "g.png")
        subprocess.run(["convert", "-size", "4x4", "xc:green", frame], check=True)
        subprocess.run(["convert", "-size", "4x4", "xc:red", frame2], check=True)
        anim = os.path.join(t, "anim.webp")
        subprocess.run(["img2webp", "-loop", "0", frame, frame2, "-o", anim], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(anim, "rb") as f:
            put("fuzz_texture_image", "animated.webp", bytes([0]) + f.read())
    for name in ("idat_stating_a_gigabyte.png", "empty_first_idat.png", "sides_16384.png"):
        with open(os.path.join(OUT, "fuzz_window_icon", name), "rb") as f:
            put("fuzz_texture_image", name, bytes([1]) + f.read())
    put("fuzz_texture_image", "inflates_to_4mib.png", bytes([2]) + png_chunk_file(16, 16, zlib.compress(bytes(4 << 20), 9)))

    put("fuzz_texture_config", "options.yaml",
        b"# pack options\nReducePaletteRange: off\nDumpC16Textures: \"yes\"\nMaxVRAMWriteSplits: 3 # note\n"
        b"MaxHashCacheEntries: 100000\nMaxHashCacheVRAMUsageMB: 8\nMaxReplacementCacheVRAMUsage: '200'\n"
        b"  Nested: 1\nUnknown: x\nno colon\n")
    put("fuzz_texture_config", "aliases.yaml",
        b"Aliases:\n  texupload-C16-00000000000000AA-16x16-0-0-16x16: sub/a.png\n"
        b"  texupload-P4-00000000000000BB-00000000000000CC-16x64-0-0-64x64-P0-15.png: |\n      sub/a.png\n"
        b"  texupload-C16-00000000000000DD-16x16-0-0-16x16: ../a.png\n"
        b"  texpage-C16-00000000000000EE-256x256-0-0-256x256: >-\n  sub/a.png\n"
        b"  bad: sub/a.png\nDumpTexturePages: true\n")
    put("fuzz_texture_config", "pack.yaml",
        b"# a pack's own options\nReducePaletteRange: false\nDumpC16Textures: true\nMaxVRAMWriteSplits: 2\n"
        b"Aliases:\n  texupload-C16-00000000000000AA-16x16-0-0-16x16: sub/a.png\n", good=True)


def tracking_state_inputs():
    """Tracking state blobs "HDT1": header, then uploads with their fragments (all little-endian)."""
    def blob(next_id, uploads):
        out = struct.pack("<IIIIII", 0x31544448, 1, next_id & 0xFFFFFFFF, next_id >> 32, len(uploads), 0)
        for uid, crc, w, h, frags in uploads:
            out += struct.pack("<IIIHHI", uid & 0xFFFFFFFF, uid >> 32, crc, w, h, len(frags))
            for f in frags:
                out += struct.pack("<6H", *f)
        return out
    put("fuzz_texture_tracking_state", "empty.bin", blob(1, []), good=True)
    put("fuzz_texture_tracking_state", "wrapped.bin",
        blob(3, [(1, 0xDEADBEEF, 48, 8, [(1000, 10, 24, 8, 0, 0), (0, 10, 24, 8, 24, 0)]),
                 (2, 7, 16, 16, [(300, 40, 16, 6, 0, 0), (300, 50, 16, 6, 0, 10), (300, 46, 6, 4, 0, 6),
                                 (310, 46, 6, 4, 10, 6)])]), good=True)
    put("fuzz_texture_tracking_state", "overlap.bin",
        blob(2, [(1, 7, 32, 24, [(0, 0, 16, 16, 0, 0), (8, 8, 16, 16, 8, 8)])]))


def longer_inputs():
    """Seeds as long as the inputs that matter, so that the programs start there rather than grow
    towards it (libFuzzer lengthens inputs only slowly past the longest seed)."""
    # GP0/GP1: a 64 x 32 upload (1,024 words), its readback through GPUREAD, a textured quad from it,
    # a 250-vertex polyline and a shaded one, copies and fills.
    def rec(port, word):
        return bytes([port]) + struct.pack("<I", word)
    up = [rec(2, 0), rec(2, 0x03000000), rec(2, 0x08000001), rec(0, 0xE1000200), rec(0, 0xE3000000),
          rec(0, 0xE4077E7F), rec(0, 0xA0000000), rec(0, 0x00000040), rec(0, 0x00200040)]
    up += [rec(0, (i * 0x9E3779B1) & 0x7FFF7FFF) for i in range(1024)]
    up += [rec(0, 0xC0000000), rec(0, 0x00000000), rec(0, 0x00100020)] + [rec(3, 0)] * 256
    up += [rec(0, 0x2C808080), rec(0, 0x00100010), rec(0, 0x7FC00000), rec(0, 0x00100050),
           rec(0, 0x00020F3F), rec(0, 0x00500010), rec(0, 0x00001F00), rec(0, 0x00500050), rec(0, 0x00001F3F)]
    put("fuzz_gpu_commands", "upload_readback", b"".join(up), good=True)
    poly = [rec(2, 0), rec(0, 0xE3000000), rec(0, 0xE4077E7F), rec(0, 0x4800FF00)]
    poly += [rec(0, ((i * 37) % 480) << 16 | (i * 53) % 640) for i in range(250)] + [rec(0, 0x55555555)]
    poly += [rec(0, 0x58FF0000), rec(0, 0x00000000)]
    for i in range(100):
        poly += [rec(0, (i * 0x030507) & 0xFFFFFF), rec(0, ((i * 11) % 480) << 16 | (i * 29) % 640)]
    poly += [rec(0, 0x50005000)]
    put("fuzz_gpu_commands", "long_polylines", b"".join(poly), good=True)
    cf = [rec(2, 0), rec(0, 0xE3000000), rec(0, 0xE4077E7F)]
    for i in range(60):
        cf += [rec(0, 0x02000000 | (i * 0x040404)), rec(0, (i * 8) << 16 | i * 16), rec(0, 0x00400080)]
        cf += [rec(0, 0x80000000), rec(0, (i * 8) << 16 | i * 16), rec(0, (i * 3) << 16 | (1000 - i * 7)),
               rec(0, 0x00300040)]
    put("fuzz_gpu_commands", "copies_fills", b"".join(cf), good=True)

    # config.yaml: a line past the 4,096-character bound, notes filling up, hundreds of aliases.
    put("fuzz_texture_config", "long_lines.yaml",
        b"MaxVRAMWriteSplits: " + b"9" * 5000 + b"\nAliases:\n  texupload-C16-0000000000000001-16x16-0-0-16x16: " +
        b"sub/" * 1000 + b"a.png\n  texupload-C16-0000000000000002-16x16-0-0-16x16: sub/a.png\nDumpC16Textures: yes\n")
    put("fuzz_texture_config", "many_notes.yaml",
        b"".join(b"UnknownOption%03d: value %d # note\n" % (i, i) for i in range(320)) + b"no colon at all\n" * 40)
    put("fuzz_texture_config", "many_aliases.yaml",
        b"Aliases:\n" + b"".join(b"  texupload-C16-%016X-16x16-0-0-16x16: sub/a.png\n" % (i + 1) for i in range(220)) +
        b"ReducePaletteRange: true\n")

    # Debug request lines at the bound (8,191 bytes), one past it, nesting at and past its limit,
    # command names at and past 63 characters, and a long string of bytes that are not UTF-8.
    def padded(total):
        head, tail = b'{"cmd":"read_ram","addr":"80010000","len":16,"pad":"', b'"}'
        return head + b"a" * (total - len(head) - len(tail)) + tail + b"\n"
    put("fuzz_debug_request", "longest_line", padded(8191))
    put("fuzz_debug_request", "line_over_bound", padded(8192))
    put("fuzz_debug_request", "depth_8", b'{"cmd":"history","a":' + b"[" * 7 + b"1" + b"]" * 7 + b"}\n")
    put("fuzz_debug_request", "depth_9", b'{"cmd":"history","a":' + b"[" * 8 + b"1" + b"]" * 8 + b"}\n")
    put("fuzz_debug_request", "cmd_63", b'{"cmd":"' + b"c" * 63 + b'","id":7}\n')
    put("fuzz_debug_request", "cmd_64", b'{"cmd":"' + b"c" * 64 + b'","id":7}\n')
    put("fuzz_debug_request", "not_utf8", b'{"cmd":"get_frame","note":"' + bytes(range(0x80, 0x100)) * 16 + b'"}\n')

    # video.ini with every key, long values and repeated keys; a long tuning.ini.
    keys = [b"preset", b"fullscreen", b"internal_res", b"dynres", b"dynres_min", b"aspect_num", b"aspect_den",
            b"texfilter", b"fmv_filter", b"post_aa", b"fmv_chroma", b"scanlines", b"dithering", b"bloom_x10", b"lod",
            b"aniso", b"accurate", b"pgxp_tex", b"pgxp_depth", b"pgxp_color", b"enhanced_fmv", b"mode"]
    video = b"".join(b"%s = %d\r\n" % (k, i) for i, k in enumerate(keys))
    video += b"".join(b" %s\t=\t-%s\n" % (k, b"9" * 300) for k in keys)
    video += b"; comment\n[section]\n=\n==\nno equals\n" + b"internal_res = 2\n" * 200
    put("fuzz_video_files", "every_key_long", b"\x00" + video)
    tuning = b"[tuning]\n" + b"".join(b"%s = %d\n" % (k, i) for i in range(40)
                                      for k in (b"fast_load", b"cd_speed", b"idle_skip", b"render_thread", b"rt_frames"))
    put("fuzz_video_files", "tuning_long", b"\x01" + tuning + b"cd_speed = " + b"1" * 3000 + b"\n")

    # disc.cfg / bios.cfg: a path past the system's 4,096-byte limit, one just under it, a chain of
    # ".." past the root and a name longer than a file name may be.
    put("fuzz_choice_cfg", "past_path_max", b"dir/" * 1100 + b"game.cue\n")
    put("fuzz_choice_cfg", "under_path_max", (b"d" * 254 + b"/") * 15 + b"g" * 200 + b".cue\n")
    put("fuzz_choice_cfg", "dotdot_chain", b"../" * 1300 + b"bios/SCPH1001.BIN\r\n")
    put("fuzz_choice_cfg", "long_name", b"disc/" + b"n" * 300 + b".cue\n")


def new_readers():
    """Seeds of the cover art, slot thumbnails, post-effect presets, Hashes.ini and the debug
    server's socket framing."""
    # Cover art: PNG and JPEG made by ImageMagick, and the decoder regressions of the other loaders.
    with tempfile.TemporaryDirectory() as t:
        src = os.path.join(t, "src.png")
        subprocess.run(["convert", "-size", "24x32", "gradient:orange-navy", "-alpha", "set", "-channel", "A",
                        "-evaluate", "set", "80%", "png32:" + src], check=True)
        made = {
            "rgba.png": ["convert", src, "png32:{out}"],
            "palette.png": ["convert", src, "png8:{out}"],
            "grey16.png": ["convert", src, "-colorspace", "Gray", "-depth", "16", "png:{out}"],
            "interlaced.png": ["convert", src, "-interlace", "PNG", "png32:{out}"],
            "baseline.jpg": ["convert", src, "-quality", "85", "{out}"],
            "progressive.jpg": ["convert", src, "-interlace", "JPEG", "{out}"],
            "grey.jpg": ["convert", src, "-colorspace", "Gray", "{out}"],
        }
        for name, cmd in made.items():
            out = os.path.join(t, name)
            subprocess.run([c.replace("{out}", out) for c in cmd], check=True)
            with open(out, "rb") as f:
                put("fuzz_cover_art", name, f.read(), good=True)
    for name in ("idat_stating_a_gigabyte.png", "empty_first_idat.png", "sides_16384.png", "ends_after_idat_type.png"):
        with open(os.path.join(OUT, "fuzz_window_icon", name), "rb") as f:
            put("fuzz_cover_art", name, f.read())
    with open(os.path.join(OUT, "fuzz_texture_image", "huffman_counts_past_256.jpg"), "rb") as f:
        put("fuzz_cover_art", "huffman_counts_past_256.jpg", f.read()[1:])
    # A progressive JPEG whose AC scans name tables it never defines (the decoder used whatever its
    # memory held before).
    with open(os.path.join(OUT, "fuzz_cover_art", "good", "progressive.jpg"), "rb") as f:
        no_ac = strip_ac_tables(f.read())
    put("fuzz_cover_art", "no_ac_tables.jpg", no_ac)
    put("fuzz_texture_image", "no_ac_tables.jpg", bytes([0]) + no_ac)
    # Found by the fuzz program: a JPEG whose scan runs the bit reader dry (stb_image then shifts by 32
    # bits, undefined; textures/CMakeLists.txt says why that check is off there). Kept as found.
    put("fuzz_cover_art", "bit_reader_runs_dry.jpg", base64.b64decode(
        "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgICAgMCAgIDAwMDBAYEBAQEBAgGBgUGCQgKCgkICQkKDA8MCgsOCwkJDRENDg8Q"
        "EBEQCgwSExIQEw8QEBL/wAALCAAgABgBAREA/8QAFQABAQAAAAAAAAAAAAAAAAAAAAf/xAAZEAACAwEAAAAAAAAAAAAAAABd6vZT"
        "Y6H/2gAIAQEAAD8AorfNvQ0AAAAAAAAAAAAAAE8AAAAAAAAAAAAAAAAAAAAAAAAAAIlQTkcNChoKAAAAAAAAAAAAAAAAAAAAAAAA"
        "B//EABkQAAIDAQAAAAAAAAAAAAAAAAAWAVNjof/aAAgBAQAAPwCit829Dahx1PNvQ3zb0hzjqHHUOOpEG+behvm3ob5t6Q5x1AB1"
        "MGVhdGUAMjAyNi0xMi0xOFQxMDowMTo1MiswMDowMDYAAAAAAAAAAAAAALnAzAAAACV0RTjqHFh0ZGF0ZTptb3U+ZGlmeQ=="
    ))

    # Slot thumbnails: shape byte (0 whole file, 1 header + pixels padded, 2 header + any length),
    # slot byte, then the bytes.
    header = b"PSTH" + struct.pack("<II", 128, 96)
    pixels = b"".join(struct.pack("<I", 0xFF000000 | (y * 2) << 16 | (x * 2) << 8 | ((x ^ y) & 0xFF))
                      for y in range(96) for x in range(128))
    put("fuzz_savestate_thumb", "whole", bytes([0, 3]) + header + pixels, good=True)
    put("fuzz_savestate_thumb", "padded", bytes([1, 0]) + pixels[:64], good=True)
    put("fuzz_savestate_thumb", "short", bytes([2, 11]) + pixels[:40])
    put("fuzz_savestate_thumb", "header_only", bytes([0, 5]) + header)

    # Post-effect presets (a.glsl and sub/b.glsl lie beside the preset, outside.glsl one folder up).
    put("fuzz_post_preset", "chain.pfx",
        b"pfx 1\n# a user chain\npass bright\nshader a.glsl\ninput u_tex source_down\ninput u_mask mask\n"
        b"scale 0.5\nformat rgba16f\nfilter nearest\ngenerated reuse\nuniform u_k 0.5\npass blur\n"
        b"shader builtin:blur   # inline comment\ninput u_tex previous\nscale 2x\nuniform u_dir 1 0\n"
        b"pass out\nshader sub/b.glsl\ninput u_tex bright\ninput u_b blur\ninput u_src source\n"
        b"uniform u_k -1.5e-2 +2 .5 3.\nblend screen\n", good=True)
    put("fuzz_post_preset", "fxaa.pfx", b"pfx 1\r\npass fxaa\r\nshader builtin:fxaa\r\ninput u_tex source\r\n"
        b"uniform u_quality 1\r\n", good=True)
    put("fuzz_post_preset", "refused_paths.pfx", b"pfx 1\npass p\nshader ../outside.glsl\npass q\n"
        b"shader /etc/hostname\n")
    put("fuzz_post_preset", "limits.pfx", b"pfx 1\n" + b"".join(
        b"pass p%d\nshader builtin:blur\ninput a previous\ninput b source\ninput c mask\ninput d source_down\n"
        b"uniform u0 1\nuniform u1 1 2\nuniform u2 1 2 3\nuniform u3 1 2 3 4\nuniform u4 1\nuniform u5 1\n"
        b"uniform u6 1\nuniform u7 1\n" % i for i in range(17)).replace(b"input a previous\n", b"", 1))
    put("fuzz_post_preset", "long_words.pfx", b"pfx 1\npass " + b"n" * 100 + b"\nshader " + b"s" * 600 +
        b"\nuniform " + b"u" * 40 + b" 1" + b"0" * 60 + b"\n")

    # Hashes.ini: layout byte (0 beside a *-texture-replacements folder, 1 inside the keyed folder,
    # 2 one folder above it), then the file.
    ini = (b"; names\n# more\n[Hashes]\n0000ABCD-00001234 = title logo\nDEADBEEF-00000000=font\n"
           b"1-2 =  padded name  \t\n0000000a-0000000b = ambiguous\nzzzz-0000 = not a key\n"
           b"0000ABCD-00001234 = title logo again\n123456789-1 = nine digits\n1-2-3 = two dashes\n")
    for layout in range(3):
        put("fuzz_hashes_ini", "names_%d" % layout, bytes([layout]) + ini, good=True)
    put("fuzz_hashes_ini", "crlf", b"\x00" + ini.replace(b"\n", b"\r\n"), good=True)
    put("fuzz_hashes_ini", "long_lines", b"\x01" + b"".join(
        b"%08X-%08X = %s\n" % (i, i * 7, b"x" * (i * 13 % 500)) for i in range(24)) + b"DEADBEEF-0 = " + b"y" * 2000 + b"\n")

    # Debug server framing: steps of (h = slot | kind << 2 | 0x10 to serve), see the program.
    def send(slot, data, serve=False, piece=256):
        out = b""
        for i in range(0, len(data), piece):
            part = data[i:i + piece]
            out += bytes([slot | (0x10 if serve else 0), len(part) - 1]) + part
        return out

    def run(slot, count, value):
        return bytes([slot | 1 << 2]) + struct.pack("<H", count) + bytes([value])

    def half(slot):
        return bytes([slot | 2 << 2])

    def drop(slot):
        return bytes([slot | 3 << 2])

    line = b'{"cmd":"read_ram","id":4,"addr":"80010000","len":16}\n'
    put("fuzz_debug_socket", "pieces", send(0, line, serve=True, piece=7), good=True)
    put("fuzz_debug_socket", "interleaved",
        send(0, line[:20]) + send(1, b'{"cmd":"get_registers","id":9}\n', serve=True) + send(2, b"\n") +
        send(0, line[20:]) + send(3, b"frame\r\n", serve=True), good=True)
    put("fuzz_debug_socket", "over_bound", send(1, b'{"cmd":"frame","x":"') + run(1, 8200, 0x61) + send(1, b'"}\n'))
    put("fuzz_debug_socket", "at_bound", send(2, b'{"cmd":"frame","x":"') + run(2, 8191 - 22, 0x62) +
        send(2, b'"}\n', serve=True), good=True)
    put("fuzz_debug_socket", "after_the_break", send(0, b"get_registers\nquit\n{\"cmd\":\"ping\"}\n"))
    put("fuzz_debug_socket", "closed_mid_line",
        send(0, b'{"cmd":"fra') + half(0) + send(1, b'{"cmd":"ping","id":3}') + drop(1) +
        send(1, b'{"cmd":"ping","id":3}\n') + send(2, b"not json\n") + send(3, b"{\"cmd\":1}\n"))
    # A bare CRLF asks nothing, on a socket as without one.
    put("fuzz_debug_socket", "bare_crlf", send(1, b'{"cmd":"frame"}\n', serve=True) + send(2, b"\r\n"))


def fault_readers():
    """Seeds of the per-game .options file, shard .ranges manifests, state.toml and the menu's font
    files (whose main seeds, the build's own faces, the smoke run adds from the build tree)."""
    put("fuzz_options_file", "written", b"# Persistent game options (issue #5). Written by the runtime on exit.\n"
        b"format_version=1\nvolume=2\nspeed=4660\nf=7\n", good=True)
    put("fuzz_options_file", "long_lines", b"#" + b" " * 300 + b"speed=7\nvolume=" + b" " * 300 + b"3\n" +
        b"x" * 255 + b"f=9\r\nspeed=0x10")
    put("fuzz_options_file", "newer", b"volume=1\nformat_version=2\nspeed=3\n")
    # Range starts are RAM addresses in KSEG0 whatever the manifest's segment (the reader refuses
    # physical ones, as the refused seed shows).
    put("fuzz_ranges_manifest", "pair", b"# velmorath overlay provenance hosted-v1\nS 80000000\nP 0123456789ABCDEF\n"
        b"F 80100000 1A2B3C4D\nR 80100000 00000020\nR 80100040 00000010\nF 80100100 00000000\n"
        b"R 80100100 00000008\n", good=True)
    put("fuzz_ranges_manifest", "kseg1", b"S A0000000\r\nF A0180000 FFFFFFFF\r\n  R 80180000 4\r\n"
        b"# a comment\nX ignored\n", good=True)
    put("fuzz_ranges_manifest", "refused", b"F 80100000 0\nR 00100000 0\n")
    put("fuzz_state_toml", "everything", b'format_version = 2\n\n[sources]\n"game-disc" = "/discs/game.cue"\n\n'
        b'[[package]]\nid = "legacy"\nversion = "1.0.0"\nenabled = true\n[package.values]\n"a.b" = "x"\n'
        b'level = 7\nflag = true\n\n[[package]]\nid = "gone"\nenabled = true\n\n[[feature]]\n'
        b'package_id = "feat"\nid = "off"\nenabled = false\n[feature.values]\nspeed = "3"\n'
        b'[feature.resources]\npack = "/p/a \\"b\\"\\n"\n', good=True)
    put("fuzz_state_toml", "controls", b'format_version = 2\n[[package]]\nid = "a"\nversion = "x\\u0000y\\u007f"\n'
        b'[package.values]\n"k\\u0000" = "\\u001f"\n')
    # Inputs past libFuzzer's default 4 KiB: a manifest of 600 guarded patches, a 160 x 120 picture.
    patches = b"".join(b'[[patch]]\ntarget = "main_exe"\naddress = %d\nexpected = "00112233"\nreplace = "44556677"\n'
                       % (0x80010000 + 16 * i) for i in range(600))
    put("fuzz_mod_manifest", "many_patches.toml", b'format_version = 10\nid = "many"\nversion = "1.0.0"\n'
        b'name = "Many"\n[[target]]\ngame_id = "*"\n' + patches, good=True)
    with tempfile.TemporaryDirectory() as t:
        out = os.path.join(t, "large.png")
        subprocess.run(["convert", "-size", "160x120", "plasma:fractal", "-seed", "7", "png24:" + out], check=True)
        with open(out, "rb") as f:
            put("fuzz_cover_art", "large.png", f.read(), good=True)
    put("fuzz_state_toml", "version1", b'format_version = 1\n[[package]]\nid = "a"\nenabled = "yes"\n'
        b'[[feature]]\npackage_id = "a"\nid = "b"\n', good=True)
    put("fuzz_ui_font", "sfnt_header", struct.pack(">IHHHH", 0x00010000, 1, 16, 0, 0) + b"cmap" +
        struct.pack(">III", 0, 28, 4) + b"\0" * 4)
    # Small whole fonts fontTools makes (Debian's python3 has it): composites, curves, every character
    # map format the rasteriser reads, a collection.
    fonts = os.path.join(OUT, "fuzz_ui_font", "good")
    os.makedirs(fonts, exist_ok=True)
    subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ui",
                                                     "make_test_fonts.py"), fonts], check=True)


def png_chunk_file(width, height, idat):
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            png_chunk(b"IDAT", idat) + png_chunk(b"IEND", b""))


if __name__ == "__main__":
    main()
    later_parsers()
    resident_packs()
    readers_without_programs()
    texture_inputs()
    tracking_state_inputs()
    longer_inputs()
    new_readers()
    fault_readers()
