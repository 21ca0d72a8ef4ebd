// The GL differential corpus's scenes of our own, written as backend-call streams: textures of every
// depth with their CLUTs, then one family of calls per named scene (random within its rules, seeded by
// the name). Shared by the differential test and the frame-generation capture test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "tests/render/gl/backend_stream.h"

namespace glcorpus {

// Builds the flat word stream that bstream::next reads back: a header word for each call, directly
// followed by its arguments.
struct StreamBuilder {
    std::vector<uint32_t> words;
    // The header holds the operation in its low byte and the argument count from bit 8, so a
    // five-argument call adds 0x500. Taking int64_t lets signed and unsigned values share one
    // braced list without narrowing errors; the cast to 32 bits keeps negative coordinates in
    // two's complement for the reader to cast back.
    void op(uint32_t op, std::initializer_list<int64_t> args)
    {
        words.push_back(op | uint32_t(args.size()) << 8);
        for (int64_t a : args)
            words.push_back(uint32_t(a));
    }
    // The header counts only the four arguments, not the pixels after them, so px must hold
    // exactly w * h words or the reader loses its place. Two pixels share a stream word, the first
    // in the low half; an odd count leaves the last high half zero, so three pixels take two
    // words.
    void transfer(int32_t x, int32_t y, int32_t w, int32_t h, const std::vector<uint16_t> &px)
    {
        op(bstream::kTransferIn, {x, y, w, h});
        for (size_t i = 0; i < px.size(); i += 2)
            words.push_back(uint32_t(px[i]) | (i + 1 < px.size() ? uint32_t(px[i + 1]) << 16 : 0u));
    }
};

// Both bounds are inclusive. Every call advances the shared generator, so adding, removing or
// reordering calls changes all the random data that follows.
inline std::vector<uint16_t> random_words(std::mt19937 &rng, size_t n, uint32_t lo, uint32_t hi)
{
    std::uniform_int_distribution<uint32_t> d(lo, hi);
    std::vector<uint16_t> v(n);
    for (uint16_t &w : v)
        w = uint16_t(d(rng));
    return v;
}

// Textures of every depth with CLUTs (index 0 transparent, some entries with STP), a background
// with some mask bits, then the named scene's calls.
inline std::vector<uint32_t> scene(const std::string &name)
{
    // The same name gives the same scene with one standard library, but std::hash may differ in
    // another. Renaming a scene changes its contents.
    std::mt19937 rng(std::hash<std::string>{}(name) & 0xFFFFFFFF);
    StreamBuilder s;
    // Bit 15 is clear in all of these words, so mask bits in the drawing area come from the
    // scene's own calls.
    s.transfer(0, 0, 320, 240, random_words(rng, 320 * 240, 0, 0x7FFF));
    // 256 texels of 4 bits take 64 words; the 8-bit page below needs 128 and the 15-bit page 256.
    s.transfer(512, 0, 64, 256, random_words(rng, 64 * 256, 0, 0xFFFF));  // 4-bit page 8 (16 words wide)
    s.transfer(576, 0, 128, 256, random_words(rng, 128 * 256, 0, 0xFFFF)); // 8-bit page 9
    s.transfer(640, 256, 256, 256, random_words(rng, 256 * 256, 0, 0xFFFF)); // 15-bit page 26
    // Starting at 1 keeps the zero word, which is transparent, out of every entry but index 0, set
    // below. 4-bit textures use the first 16 entries of the same row.
    std::vector<uint16_t> clut = random_words(rng, 256, 1, 0xFFFF);
    clut[0] = 0;
    s.transfer(0, 480, 256, 1, clut);
    const uint32_t page4 = 8, page8 = 9 | 1 << 7, page15 = 10 | 16 | 2 << 7;
    std::uniform_int_distribution<int32_t> any(0, 1 << 30);
    // Inclusive at both ends, and hi must not be below lo. The elements of a braced list are
    // evaluated left to right, so a list of rnd calls takes its numbers in a fixed order; as plain
    // function arguments they would not.
    auto rnd = [&](int32_t lo, int32_t hi) { return lo + any(rng) % (hi - lo + 1); };

    if (name == "sprites of every depth, modulation and blend mode") {
        for (int k = 0; k < 120; k++) {
            const uint32_t page = k % 3 == 0 ? page4 : (k % 3 == 1 ? page8 : page15);
            s.op(bstream::kSetSemi, {rnd(0, 1), rnd(0, 3)});
            s.op(bstream::kSetModulation, {rnd(0, 255), rnd(0, 255), rnd(0, 255), rnd(0, 4) == 0});
            s.op(bstream::kSetMask, {rnd(0, 3) == 0, rnd(0, 3) == 0});
            s.op(bstream::kTexRect, {rnd(0, 300), rnd(0, 220), rnd(1, 64), rnd(1, 64), rnd(0, 255), rnd(0, 255), 0,
                                     480, page});
        }
    } else if (name == "stretched and mirrored sprites") {
        for (int k = 0; k < 60; k++) {
            const uint32_t page = k % 2 ? page8 : page15;
            s.op(bstream::kSetSemi, {rnd(0, 1), rnd(0, 3)});
            const int32_t u0 = rnd(0, 200), v0 = rnd(0, 200);
            // The second texture corner lies up to 40 texels either side of the first: a smaller
            // one mirrors the sprite, an equal one gives no span at all.
            s.op(bstream::kTexRectScaled, {rnd(0, 280), rnd(0, 200), rnd(1, 48), rnd(1, 48), u0, v0,
                                           u0 + rnd(-40, 40), v0 + rnd(-40, 40), 0, 480, page});
        }
    } else if (name == "texture windows") {
        for (int k = 0; k < 60; k++) {
            // Four 5-bit fields packed into one 20-bit value.
            s.op(bstream::kSetWindow, {rnd(0, 31) | rnd(0, 31) << 5 | rnd(0, 31) << 10 | rnd(0, 31) << 15});
            if (k % 2)
                s.op(bstream::kTexRect, {rnd(0, 280), rnd(0, 200), rnd(8, 40), rnd(8, 40), rnd(0, 255), rnd(0, 255),
                                         0, 480, k % 4 == 1 ? page4 : page15});
            else
                s.op(bstream::kTexTri, {rnd(0, 300), rnd(0, 220), rnd(0, 63), rnd(0, 63), rnd(0, 300), rnd(0, 220),
                                        rnd(0, 63), rnd(0, 63), rnd(0, 300), rnd(0, 220), rnd(0, 63), rnd(0, 63), 0,
                                        480, k % 4 == 0 ? page8 : page15});
        }
    } else if (name == "triangles of every kind, blend mode and mask rule") {
        for (int k = 0; k < 200; k++) {
            s.op(bstream::kSetSemi, {rnd(0, 1), rnd(0, 3)});
            s.op(bstream::kSetMask, {rnd(0, 3) == 0, rnd(0, 3) == 0});
            s.op(bstream::kSetModulation, {rnd(0, 255), rnd(0, 255), rnd(0, 255), rnd(0, 5) == 0});
            const int32_t cx = rnd(0, 320), cy = rnd(0, 240), sp = rnd(4, 120);
            auto px = [&] { return cx + rnd(-sp, sp); };
            auto py = [&] { return cy + rnd(-sp, sp); };
            // Depth repeats every 3 calls and kind every 4, so in 12 calls both textured kinds
            // meet all three depths.
            const uint32_t page = k % 3 == 0 ? page4 : (k % 3 == 1 ? page8 : page15);
            switch (k % 4) {
            case 0:
                s.op(bstream::kFlatTri, {px(), py(), px(), py(), px(), py(), rnd(0, 0x7FFF)});
                break;
            case 1:
                s.op(bstream::kGouraudTri,
                     {px(), py(), rnd(0, 0x7FFF), px(), py(), rnd(0, 0x7FFF), px(), py(), rnd(0, 0x7FFF)});
                break;
            case 2:
                s.op(bstream::kTexTri, {px(), py(), rnd(0, 255), rnd(0, 255), px(), py(), rnd(0, 255), rnd(0, 255),
                                        px(), py(), rnd(0, 255), rnd(0, 255), 0, 480, page});
                break;
            default:
                s.op(bstream::kShadedTexTri,
                     {px(), py(), rnd(0, 255), rnd(0, 255), rnd(0, 0xFFFFFF), px(), py(), rnd(0, 255), rnd(0, 255),
                      rnd(0, 0xFFFFFF), px(), py(), rnd(0, 255), rnd(0, 255), rnd(0, 0xFFFFFF), 0, 480, page,
                      rnd(0, 4) == 0});
            }
        }
    } else if (name == "perspective textured triangles") {
        for (int k = 0; k < 40; k++) {
            // Sent before every triangle because the setting lasts for one. The three floats
            // travel as bit patterns, since the stream holds integers, and range from 0.2 to 2.2,
            // so none is zero.
            s.op(bstream::kSetPerspective, {1, bstream::fbits(0.2f + float(rnd(0, 100)) / 50.0f),
                                            bstream::fbits(0.2f + float(rnd(0, 100)) / 50.0f),
                                            bstream::fbits(0.2f + float(rnd(0, 100)) / 50.0f)});
            s.op(bstream::kTexTri, {rnd(0, 300), rnd(0, 220), rnd(0, 63), rnd(0, 63), rnd(0, 300), rnd(0, 220),
                                    rnd(0, 63), rnd(0, 63), rnd(0, 300), rnd(0, 220), rnd(0, 63), rnd(0, 63), 0, 480,
                                    page15});
        }
    } else if (name == "lines in every direction") {
        for (int k = 0; k < 150; k++) {
            s.op(bstream::kSetSemi, {rnd(0, 1), rnd(0, 3)});
            // Offsets of either sign on both axes give every slope and drawing direction, with
            // some ends left of or above VRAM.
            const int32_t x0 = rnd(0, 320), y0 = rnd(0, 240), x1 = x0 + rnd(-120, 120), y1 = y0 + rnd(-120, 120);
            if (k % 2)
                s.op(bstream::kLine, {x0, y0, x1, y1, rnd(0, 0x7FFF)});
            else
                s.op(bstream::kShadedLine, {x0, y0, rnd(0, 0x7FFF), x1, y1, rnd(0, 0x7FFF)});
        }
    } else if (name == "fills across the VRAM edges") {
        // The first three cross the right edge, the bottom and both; the last two have no width or
        // no height. The fourth covers all of VRAM and wipes out the ones before it, so a replay
        // has to compare after each fill to see them.
        const int32_t fills[][4] = {{1000, 10, 48, 20}, {16, 500, 64, 24}, {992, 496, 64, 32}, {0, 0, 1024, 512},
                                    {1008, 0, 1024, 4}, {32, 100, 0, 10},  {48, 40, 16, 0}};
        for (const auto &f : fills)
            s.op(bstream::kFill, {f[0], f[1], f[2], f[3], rnd(0, 0x7FFF)});
    } else if (name == "overlapping and wrapping copies") {
        // Overlaps in every direction, within one row, across both edges, and a copy one row down.
        const int32_t copies[][6] = {{10, 10, 14, 12, 40, 30},    {14, 12, 10, 10, 40, 30},
                                     {20, 20, 20, 25, 32, 40},    {20, 25, 20, 20, 32, 40},
                                     {50, 50, 53, 50, 60, 8},     {53, 50, 50, 50, 60, 8},
                                     {1000, 10, 100, 10, 48, 4},  {10, 500, 10, 20, 8, 24},
                                     {100, 100, 1010, 505, 30, 20}, {0, 0, 0, 1, 64, 200}};
        // Each entry is source, destination, size. The first three pairs swap source and
        // destination to reverse the overlap.
        for (const auto &c : copies) {
            s.op(bstream::kSetMask, {rnd(0, 1), rnd(0, 2) == 0});
            s.op(bstream::kCopy, {c[0], c[1], c[2], c[3], c[4], c[5]});
        }
    } else if (name == "wrapping and 24-bit transfers") {
        s.transfer(1000, 500, 100, 20, random_words(rng, 100 * 20, 0, 0xFFFF));
        s.transfer(1020, 100, 8, 3, random_words(rng, 24, 0, 0xFFFF));
        // A 24-bit picture: three bytes a pixel packed into the words, 2 words per 1.33 pixels.
        s.transfer(320, 0, 480, 240, random_words(rng, 480 * 240, 0, 0xFFFF));
        s.op(bstream::kVramWrite, {1023, 511, 0x8123});
        s.op(bstream::kVramWrite, {5, 5, 0x7FFF});
        // Page 5 starts at column 320, so this sprite reads the picture just transferred as 15-bit
        // texels.
        s.op(bstream::kTexRect, {0, 300, 200, 100, 0, 0, 0, 480, 5 | 2 << 7});
    }
    // An unknown name is not an error: it returns the shared textures and no scene calls. No scene
    // resets the drawing state either, so windows, masks and blending carry over when several are
    // replayed in a row.
    return s.words;
}

} // namespace glcorpus
