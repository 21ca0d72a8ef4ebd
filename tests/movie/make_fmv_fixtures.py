#!/usr/bin/env python3
"""Makes the replacement-video test fixtures with the ffmpeg CLI: small testsrc2 clips in several
codecs, each with its frames as raw BGRA from ffmpeg itself (the reference the decoder is checked
against), an audio-only file, and damaged copies.

usage: make_fmv_fixtures.py <out dir> <ffmpeg>"""
import os
import subprocess
import sys

out, ffmpeg = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)

W, H, RATE, SECONDS = 160, 120, 30, 2
SRC = ["-f", "lavfi", "-i", f"testsrc2=size={W}x{H}:rate={RATE}:duration={SECONDS}"]

# name -> encoder options. Every clip is 30 fps, 60 frames.
CLIPS = {
    "mpeg1.mpg": ["-c:v", "mpeg1video", "-q:v", "3", "-g", "12", "-bf", "2"],
    "h264.mkv": ["-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "20", "-pix_fmt", "yuv420p"],
    "mjpeg.avi": ["-c:v", "mjpeg", "-q:v", "3"],
    "ffv1.mkv": ["-vf", "format=bgra", "-c:v", "ffv1", "-g", "10"],
}


def run(args):
    subprocess.run([ffmpeg, "-hide_banner", "-loglevel", "error", "-y"] + args, check=True)


for name, opts in CLIPS.items():
    path = os.path.join(out, name)
    run(SRC + opts + [path])
    # The reference frames, converted the way the decoder converts (fast bilinear, no rescale).
    run(["-sws_flags", "fast_bilinear", "-i", path, "-f", "rawvideo", "-pix_fmt", "bgra", path + ".bgra"])

run(["-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "flac", os.path.join(out, "audio_only.mka")])

with open(os.path.join(out, "h264.mkv"), "rb") as f:
    whole = f.read()
# Cut in the middle of the stream: the first part still decodes.
with open(os.path.join(out, "truncated.mkv"), "wb") as f:
    f.write(whole[: len(whole) * 2 // 5])
# Garbage over the middle third (a fixed pattern, so every run sees the same bytes).
third = len(whole) // 3
junk = bytes((i * 151 + 7) & 0xFF for i in range(third))
with open(os.path.join(out, "corrupt.mkv"), "wb") as f:
    f.write(whole[:third] + junk + whole[2 * third:])
# Not a video at all.
with open(os.path.join(out, "not_video.mkv"), "wb") as f:
    f.write(b"this is not a video file\n" * 40)
open(os.path.join(out, "stamp"), "w").close()
