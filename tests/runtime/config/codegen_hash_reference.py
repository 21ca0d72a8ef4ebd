#!/usr/bin/env python3
"""Reference codegen configuration hash of a game.toml, written apart from the C++ code.

Follows the documented fold order directly on the TOML text (Python's tomllib), so the
expected value in codegen_hash_test.cpp does not come from the code it checks. Only handles
well-formed files whose hex strings are plain digits. Usage: codegen_hash_reference.py FILE
"""
import sys
import tomllib

M32 = 0xFFFFFFFF
PHYS = 0x1FFFFFFF


class Hash:
    def __init__(self):
        self.h = 0x8FA669A6

    def byte(self, b):
        self.h = ((self.h ^ b) * 16777619) & M32

    def u32(self, v):
        v &= M32
        for i in range(4):
            self.byte((v >> (8 * i)) & 0xFF)

    def name(self, s):
        for b in s.encode():
            self.byte(b)
        self.byte(0)

    def words(self, name, values):
        self.name(name)
        vals = sorted(set(values))
        self.u32(len(vals))
        for v in vals:
            self.u32(v)


def hx(s):
    return int(s, 16)


def hexes(table, key, default=()):
    if key not in table:
        return list(default)
    return [hx(s) for s in table[key]]


def main(path):
    with open(path, "rb") as f:
        doc = tomllib.load(f)
    ws = doc.get("widescreen", {})
    cull = ws.get("cull", {})
    cone = cull.get("aspect_cone")
    rec = doc.get("recompiler", {})
    net = doc.get("netplay", {})
    bg = ws.get("bg2d", {})
    backdrop = ws.get("backdrop", {})

    h = Hash()
    h.words("sprite_tag_funcs", hexes(ws, "sprite_tag_funcs"))
    h.words("mod_function_entry_funcs", hexes(rec, "mod_function_entry_funcs"))
    masked = [(hx(e["address"]) & PHYS, hx(e["expected"]), hx(e["reject_mask"]))
              for e in cull.get("masked_reject", [])]
    if masked:
        h.name("cull_masked_reject")
        h.u32(len(masked))
        for site in sorted(masked):
            for v in site:
                h.u32(v)
    if hexes(rec, "mod_instruction_sites"):
        h.words("mod_instruction_sites", hexes(rec, "mod_instruction_sites"))
    h.words("cull_bias", hexes(cull, "bias_sites"))
    if hexes(cull, "bias_lower_sites"):
        h.words("cull_bias_lower", hexes(cull, "bias_lower_sites"))
    w_imms = hexes(cull, "screen_w_imms", [320, 321])
    h_imms = hexes(cull, "screen_h_imms", [224, 241])
    for name, values in [
        ("cull_range", hexes(cull, "range_sites")),
        ("cull_a1", hexes(cull, "a1_sites")),
        ("cull_screen_x", hexes(cull, "screen_x_sites")),
        ("cull_slti", hexes(cull, "slti_sites")),
        ("cull_slti_lower", hexes(cull, "slti_lower_sites")),
        ("cull_bltz", hexes(cull, "bltz_sites")),
        ("cull_negsub", hexes(cull, "negsub_sites")),
        ("cull_vxrange", hexes(cull, "vxrange_sites")),
        ("cull_depth", hexes(cull, "depth_sites")),
        ("cull_plane_nx", hexes(cull, "plane_nx_sites")),
        ("cull_xclip_load", hexes(cull, "xclip_load_sites")),
        ("cull_nclip_keep", hexes(cull, "nclip_keep_sites")),
        ("cull_nclip_exact", hexes(cull, "nclip_exact_sites")),
        ("cull_branch_keep", hexes(cull, "branch_keep_sites")),
        ("cull_w_imms", w_imms),
        ("cull_h_imms", h_imms),
        ("backdrop_x", hexes(backdrop, "x_sites")),
        ("backdrop_unsquash", hexes(backdrop, "unsquash_funcs")),
    ]:
        h.words(name, values)
    if hexes(cull, "bgez_sites"):
        h.words("cull_bgez", hexes(cull, "bgez_sites"))
    clip = hexes(cull, "clip_edge_x_load_sites")
    if clip:
        h.words("cull_clip_edge_x_load", clip)
        width = cull.get("clip_edge_width", 0)
        if width == 0:
            width = w_imms[0] if w_imms else 0x140
        h.u32(width)
    if hexes(net, "local_viewport_width_sites"):
        h.words("local_viewport_width", hexes(net, "local_viewport_width_sites"))

    h.name("flags")
    h.u32(int(cull.get("auto_screen_x", False)))
    h.u32(int(cull.get("auto_backdrop", False)))
    h.u32(hx(bg["init_func"]) if "init_func" in bg else 0)
    h.u32(cull.get("guard_pixels", 0))
    h.u32(cull.get("activation_guard_pixels", 0))

    bounds = sorted((hx(e["address"]), hx(e["expected"])) for e in ws.get("signed_x_bound", []))
    h.name("signed_x_bounds")
    h.u32(len(bounds))
    for site in bounds:
        for v in site:
            h.u32(v)

    keep = sorted((hx(e["address"]), hx(e["expected"]), e["result"]) for e in cull.get("keep", []))
    h.name("cull_keep")
    h.u32(len(keep))
    for site in keep:
        for v in site:
            h.u32(v)

    scale = sorted((hx(e["address"]), hx(e["expected"]), 0 if e["operand"] == "rs" else 1, e["half_extent"])
                   for e in cull.get("scale", []))
    if scale:
        h.name("cull_scale")
        h.u32(len(scale))
        for site in scale:
            for v in site:
                h.u32(v)

    angle = sorted((hx(e["address"]), hx(e["expected"])) for e in cull.get("angle", []))
    h.name("cull_angle")
    h.u32(len(angle))
    for site in angle:
        for v in site:
            h.u32(v)

    block = [0] * 17
    sites = []
    if cone is not None:
        regs = [cone["object_reg"], cone["x_reg"], cone["z_reg"], cone["y_reg"]]
        block = ([hx(cone["forward_addr"]), cone["object_type_offset"]] + regs +
                 [cone.get("hysteresis_pixels", 0), cone.get("queue_reserve", 0)] +
                 [hx(s) for s in cone["queue_count_addrs"]] + list(cone["queue_capacities"]) +
                 [hx(s) for s in cone["queue_type_masks"]])
        for e in cone["sites"]:
            expected = hx(e["expected"])
            cosine = e.get("cosine_threshold", expected & 0xFFFF)
            site_regs = [e.get(k, d) for k, d in zip(("object_reg", "x_reg", "z_reg", "y_reg"), regs)]
            sites.append([hx(e["address"]), expected, cosine] + site_regs + [int(e.get("queue_guard", True))])
    h.name("aspect_cone")
    h.u32(len(sites))
    for site in sorted(sites, key=lambda s: (s[0], s[1])):
        for v in site:
            h.u32(v)
    for v in block:
        h.u32(v)

    patches = sorted((hx(p["address"]) & PHYS, hx(p["expected"]), hx(p["replacement"]))
                     for p in rec.get("patch", []))
    h.name("instruction_patches")
    h.u32(len(patches))
    for p in patches:
        for v in p:
            h.u32(v)

    batch = rec.get("load_charge_batch", False)
    funcs = hexes(rec, "load_charge_batch_funcs")
    if batch and not funcs:
        funcs = hexes(rec, "hot_funcs")
    h.name("load_charge_batch")
    h.u32(int(batch))
    h.u32(len(funcs))
    for v in sorted(funcs):
        h.u32(v)
    print(f"0x{h.h:08X}")


if __name__ == "__main__":
    main(sys.argv[1])
