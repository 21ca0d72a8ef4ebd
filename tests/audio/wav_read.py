"""Independent reader for the audio trace's WAV dumps: the standard library's wave module.

Each argument is PATH or PATH@I,J,...: one output line per argument, "channels sample_width rate
frames" followed by the left and right samples of frames I, J, ... of that file, or "error: ..."
with the module's message when it refuses the file.
"""
import struct
import sys
import wave


def describe(arg):
    path, _, picks = arg.partition("@")
    try:
        with wave.open(path, "rb") as w:
            channels, width, rate = w.getnchannels(), w.getsampwidth(), w.getframerate()
            frames = w.getnframes()
            data = w.readframes(frames)
    except (wave.Error, EOFError, OSError) as e:
        return "error: %s" % e
    if len(data) != frames * channels * width:
        return "error: short data, %d bytes for %d frames" % (len(data), frames)
    out = ["%d %d %d %d" % (channels, width, rate, frames)]
    for i in (int(p) for p in picks.split(",") if p):
        out.append("%d %d" % struct.unpack_from("<hh", data, 4 * i))
    return " ".join(out)


for a in sys.argv[1:]:
    print(describe(a))
