#!/usr/bin/env python3
"""Independent reference of the self-check's button mashing: the pad word (active low) in force at each
of the first COUNT frames that mash, from the seed and the press rate, by the documented rule.

Usage: mash_words.py SEED RATE COUNT. Prints one word a line as four hex digits, then a last line
"edges N": how many times the word changed from the one before (released before the first).

xorshift32 is x ^= x << 13, x ^= x >> 17, x ^= x << 5 on 32 bits, a result of 0 taken as 0xA5A5A5A5.
Each frame either keeps the word (while hold frames are left, one is used up) or decides anew:
g = next(state), l = next(g), m = l mod 3; when g mod 100 < rate, t = next(l) picks a button (t mod 12
in the table), m more buttons follow (t = next(t) each), v = next(t), l = next(v), the hold is
l mod 3 + 1 frames, Start is pressed too when v mod 100 <= 7, and the word has the pressed buttons'
bits clear; otherwise every button is released and the hold is m. The state becomes l.
"""
import sys

BUTTONS = [0x0010, 0x0040, 0x0080, 0x0020, 0x1000, 0x2000, 0x4000, 0x8000, 0x0400, 0x0800, 0x0100, 0x0200]
START = 0x0008


def xorshift32(x):
    x ^= (x << 13) & 0xFFFFFFFF
    x ^= x >> 17
    x ^= (x << 5) & 0xFFFFFFFF
    return x or 0xA5A5A5A5


def words(seed, rate, count):
    state, hold, word = seed, 0, 0xFFFF
    for _ in range(count):
        if hold > 0:
            hold -= 1
            yield word
            continue
        g = xorshift32(state)
        l = xorshift32(g)
        m = l % 3
        if g % 100 < rate:
            t = xorshift32(l)
            pressed = BUTTONS[t % 12]
            for _ in range(m):
                t = xorshift32(t)
                pressed |= BUTTONS[t % 12]
            v = xorshift32(t)
            l = xorshift32(v)
            hold = l % 3 + 1
            if v % 100 <= 7:
                pressed |= START
            word = 0xFFFF & ~pressed
        else:
            word = 0xFFFF
            hold = m
        state = l
        yield word


def main():
    seed, rate, count = (int(a) for a in sys.argv[1:4])
    previous, edges = 0xFFFF, 0
    for w in words(seed, rate, count):
        print("%04X" % w)
        edges += w != previous
        previous = w
    print("edges %d" % edges)


if __name__ == "__main__":
    main()
