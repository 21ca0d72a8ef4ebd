"""Independent measurement of a tone in a raw recording (signed 16-bit little-endian, interleaved).

Usage: tone_check.py RAW RATE CHANNELS END_FRAME NIBBLES GAIN
  END_FRAME  frames of the file to analyse at most
  NIBBLES    comma-separated signed 4-bit ADPCM nibbles of one period (shift 0, filter 0: each is
             a sample of nibble x 4096)
  GAIN       the voice's linear gain (volumes and envelope)

Prints, space-separated: onset frame (first non-zero left sample), frequency in Hz from the
upward zero crossings, the measured amplitude of the fundamental, the expected amplitude of the
fundamental (first DFT bin of the nibble period times GAIN), and the lowest and highest 10 ms
window RMS after the onset relative to their median, in dB.
"""
import math
import struct
import sys

raw, rate, channels, end = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
nibbles = [int(x) for x in sys.argv[5].split(",")]
gain = float(sys.argv[6])

with open(raw, "rb") as f:
    data = f.read()
frames = min(len(data) // (2 * channels), end)
left = [struct.unpack_from("<h", data, 2 * channels * i)[0] for i in range(frames)]

onset = next((i for i, v in enumerate(left) if v != 0), -1)
if onset < 0:
    print("no sound")
    sys.exit(1)
start = onset + rate // 50  # past the resampler's 3 ms fade-in

ups = [i for i in range(start + 1, frames) if left[i - 1] < 0 <= left[i]]
hz = (len(ups) - 1) * rate / (ups[-1] - ups[0])

# Fundamental, measured over spans of 16 periods between upward crossings at each span's own
# frequency (the rate control may bend pitch slightly over the run), averaged over the spans.
amps = []
for j in range(0, len(ups) - 16, 16):
    a, b = ups[j], ups[j + 16]
    f = 16.0 / (b - a)
    re = im = 0.0
    for i in range(a, b):
        ph = 2.0 * math.pi * f * (i - a)
        re += left[i] * math.cos(ph)
        im += left[i] * math.sin(ph)
    amps.append(2.0 * math.hypot(re, im) / (b - a))
amp = sum(amps) / len(amps)

p = len(nibbles)
sre = sum(v * 4096 * math.cos(2 * math.pi * k / p) for k, v in enumerate(nibbles))
sim = sum(v * 4096 * math.sin(2 * math.pi * k / p) for k, v in enumerate(nibbles))
want = 2.0 * math.hypot(sre, sim) / p * gain

win = rate // 100
levels = []
for w0 in range(start, frames - win + 1, win):
    s = sum(v * v for v in left[w0:w0 + win])
    levels.append(math.sqrt(s / win))
levels_sorted = sorted(levels)
median = levels_sorted[len(levels) // 2]
lo = 20 * math.log10(max(levels_sorted[0], 1e-9) / median)
hi = 20 * math.log10(levels_sorted[-1] / median)
print("%d %.4f %.2f %.2f %.3f %.3f" % (onset, hz, amp, want, lo, hi))
