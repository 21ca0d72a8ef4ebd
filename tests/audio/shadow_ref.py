"""Independent reference for the float mix of one looping voice: what a cubic (Catmull-Rom)
re-mix of the voice's samples must give, computed here from the ADPCM nibbles without the runtime.

Usage: shadow_ref.py NIBBLES PITCH ENV VOL MAIN
  NIBBLES  comma-separated signed 4-bit nibbles of one looping block (shift 0, filter 0: each
           sample is nibble x 4096)
  PITCH    the pitch register (4096 = one sample per output frame)
  ENV      envelope level (0-32767); VOL, MAIN effective voice and main volumes (register x 2)

Prints one period of output frames as integers, starting where the play position is at sample 0
with fraction 0: y(t) x ENV/32768 x VOL/32768 x MAIN/32768, truncated toward zero.
"""
import math
import sys

nib = [int(x) for x in sys.argv[1].split(",")]
pitch, env, vol, main = (int(x) for x in sys.argv[2:6])
s = [n * 4096 for n in nib]
n = len(s)


def cr(p0, p1, p2, p3, t):
    a = -0.5 * p0 + 1.5 * p1 - 1.5 * p2 + 0.5 * p3
    b = p0 - 2.5 * p1 + 2.0 * p2 - 0.5 * p3
    c = 0.5 * (p2 - p0)
    return ((a * t + b) * t + c) * t + p1


out = []
pos = 0  # in 1/4096 sample
frames = (n * 4096) // math.gcd(n * 4096, pitch)
for _ in range(frames):
    i, t = pos // 4096, (pos % 4096) / 4096.0
    y = cr(s[(i - 1) % n], s[i % n], s[(i + 1) % n], s[(i + 2) % n], t)
    v = y * env / 32768.0 * vol / 32768.0 * main / 32768.0
    out.append(int(max(-32768.0, min(32767.0, v))))
    pos += pitch
print(" ".join(str(v) for v in out))
