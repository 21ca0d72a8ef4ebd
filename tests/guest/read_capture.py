"""An independent reader of an overlay capture file ("velmorath overlay capture v3"): prints, for the
region holding ENTRY, whether its bytes from ENTRY equal the file CODE, which of the words of CODE
it lists as executed, and whether ENTRY is a dispatch entry; then the FNV-1a 64 signature of the
capture file with the runtime's offset basis.
usage: read_capture.py CAPTURE CODE ENTRY"""
import base64
import json
import sys

capture, code_path, entry = sys.argv[1], sys.argv[2], int(sys.argv[3], 16)
raw = open(capture, "rb").read()
regions = json.loads(raw)
code = open(code_path, "rb").read()
for r in regions:
    assert r["schema"] == "velmorath overlay capture v3"
    base = int(r["load_addr"], 16)
    data = base64.b64decode(r["bytes_b64"], validate=True)
    assert len(data) == r["size"], (len(data), r["size"])
    if not base <= entry < base + r["size"]:
        continue
    off = entry - base
    print("region 0x%08X size %d guard %d" % (base, r["size"], r["guard_bytes"]))
    print("code equal %d" % (data[off:off + len(code)] == code))
    executed = {int(a, 16) for a in r["executed_pcs"]}
    print("executed " + " ".join("%08X" % (entry + 4 * i) for i in range(len(code) // 4)
                                 if entry + 4 * i in executed))
    print("dispatch entry %d" % (entry in {int(a, 16) for a in r["dispatch_entry_pcs"]}))
h = 0x14650fb0739d0383
for b in raw:
    h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
print("fnv64 %016X" % h)
