#!/usr/bin/env python3
"""Scenes for the frame-generation tests and their expected pictures, computed here on their own.

  fg_scene.py scene <name> <frames> <out.txt>
      The scene's triangles for each frame: lines "frame f", then one line per triangle:
      "t <id0> <id1> <id2> <X0> <Y0> <Z0> <X1> <Y1> <Z1> <X2> <Y2> <Z2> <h> <colour>" in view space
      (whole units, as the geometry transform reports them), traced ids 0 for an untraced 2D triangle
      whose X, Y are then screen pixels; "f <colour>" is the frame's background fill (BGR 5:5:5).
  fg_scene.py render <name> <frame> <phase> <out.rgb>
      The picture of the scene between frames frame - 1 and frame at the phase: the camera and every
      element moved on a straight line, projected exactly and drawn by pixel centres in drawing
      order: 320 x 240 R, G, B bytes, top row first.

Scenes:
  planes: a checkered far wall (z 1500) and a checkered near panel (z 900), the camera moving 60
          units to the left every frame, and a 16 x 16 HUD square moving 8 pixels right per frame.
"""
import struct
import sys

W, H, CX, CY, FOCAL = 320, 240, 160.0, 120.0, 300


def bgr555(r, g, b):
    return (r >> 3) | (g >> 3) << 5 | (b >> 3) << 10


FAR = (bgr555(200, 60, 40), bgr555(40, 160, 200))
NEAR = (bgr555(240, 230, 60), bgr555(90, 40, 150))
HUD = bgr555(255, 255, 255)
BACK = bgr555(16, 16, 16)


def grid(z, xs, ys, first_id, colours):
    """Points (id, X, Y, Z) of a grid and its cells as pairs of triangles with a checker colour."""
    pts = {}
    for j, y in enumerate(ys):
        for i, x in enumerate(xs):
            pts[(i, j)] = (first_id + j * len(xs) + i, x, y, z)
    tris = []
    for j in range(len(ys) - 1):
        for i in range(len(xs) - 1):
            c = colours[(i + j) & 1]
            a, b, cc, d = pts[(i, j)], pts[(i + 1, j)], pts[(i, j + 1)], pts[(i + 1, j + 1)]
            tris.append((a, b, cc, c))
            tris.append((b, d, cc, c))
    return tris


def camera_x(frame):
    return 60 * frame


def hud_x(frame):
    return 40 + 8 * frame


def planes_world():
    far = grid(1500, list(range(-1100, 2101, 200)), list(range(-875, 876, 175)), 1, FAR)
    near = grid(900, list(range(-200, 201, 100)), list(range(-150, 151, 75)), 1000, NEAR)
    return far + near


def scene(name, frames, out):
    assert name == "planes"
    world = planes_world()
    with open(out, "w") as f:
        for fr in range(frames):
            f.write("frame %d\nf %d\n" % (fr, BACK))
            cam = camera_x(fr)
            for a, b, c, colour in world:
                ids, coords = [], []
                for p in (a, b, c):
                    ids.append(p[0])
                    coords += [p[1] - cam, p[2], p[3]]
                f.write("t %s %s %d %d\n" % (" ".join(map(str, ids)), " ".join(map(str, coords)), FOCAL, colour))
            x0, y0 = hud_x(fr), 200
            for tri in (((x0, y0), (x0 + 16, y0), (x0, y0 + 16)), ((x0 + 16, y0), (x0 + 16, y0 + 16), (x0, y0 + 16))):
                coords = []
                for x, y in tri:
                    coords += [x, y, 0]
                f.write("t 0 0 0 %s 0 %d\n" % (" ".join(map(str, coords)), HUD))


def colour_rgb(c):
    """The display's 8-bit values of a BGR 5:5:5 colour: each 5-bit channel k as k x 8, the basis of the
    renderer's accurate blending (on by default)."""
    return tuple(((c >> s) & 31) << 3 for s in (0, 5, 10))


def fill_triangle(img, pts, rgb):
    (x0, y0), (x1, y1), (x2, y2) = pts
    area = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0)
    if area == 0:
        return
    lo_x, hi_x = max(int(min(x0, x1, x2)) - 1, 0), min(int(max(x0, x1, x2)) + 1, W - 1)
    lo_y, hi_y = max(int(min(y0, y1, y2)) - 1, 0), min(int(max(y0, y1, y2)) + 1, H - 1)
    for y in range(lo_y, hi_y + 1):
        py = y + 0.5
        for x in range(lo_x, hi_x + 1):
            px = x + 0.5
            w0 = (x1 - px) * (y2 - py) - (x2 - px) * (y1 - py)
            w1 = (x2 - px) * (y0 - py) - (x0 - px) * (y2 - py)
            w2 = (x0 - px) * (y1 - py) - (x1 - px) * (y0 - py)
            if (w0 >= 0 and w1 >= 0 and w2 >= 0) or (w0 <= 0 and w1 <= 0 and w2 <= 0):
                img[y][x] = rgb


def render(name, frame, phase, out):
    assert name == "planes"
    a, b = frame - 1, frame
    cam = camera_x(a) + (camera_x(b) - camera_x(a)) * phase
    img = [[colour_rgb(BACK)] * W for _ in range(H)]
    for p0, p1, p2, colour in planes_world():
        pts = [(CX + FOCAL * (p[1] - cam) / p[3], CY + FOCAL * p[2] / p[3]) for p in (p0, p1, p2)]
        fill_triangle(img, pts, colour_rgb(colour))
    x0 = hud_x(a) + (hud_x(b) - hud_x(a)) * phase
    for tri in (((x0, 200), (x0 + 16, 200), (x0, 216)), ((x0 + 16, 200), (x0 + 16, 216), (x0, 216))):
        fill_triangle(img, tri, colour_rgb(HUD))
    with open(out, "wb") as f:
        for row in img:
            f.write(b"".join(struct.pack("BBB", *p) for p in row))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "scene":
        scene(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) == 6 and sys.argv[1] == "render":
        render(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
