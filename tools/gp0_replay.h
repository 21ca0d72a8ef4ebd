// gp0_replay: replays a file of GPU port words through the GPU core with the software renderer and
// writes VRAM and the scanned-out display as PNG pictures, to look at a drawing or compare it with
// another renderer's. The gp0_replay program is a thin wrapper.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Largest word file accepted; only bounds reading.
inline constexpr uint64_t kGp0ReplayMaxFileBytes = 64ull * 1024 * 1024;

struct Gp0ReplayWord {
    bool gp1;      // a GP1 (display control) word, else GP0
    uint32_t word;
};

struct Gp0ReplayOptions {
    int32_t scale = 1; // 1..4: the display picture comes from the high-resolution surface
};

// Text of whitespace-separated hexadecimal words (optional 0x); "gp1:" before a word sends it to
// GP1; '#' starts a comment to the end of the line. Errors name the line.
bool gp0_replay_parse(const std::string &text, std::vector<Gp0ReplayWord> &out, std::string &err);

// Writes argb (0xAARRGGBB, w x h, rows packed) as an RGB PNG; errors name the path.
bool gp0_replay_write_png(const std::string &path, const uint32_t *argb, int32_t w, int32_t h, std::string &err);

// Resets the GPU with the software renderer and replays the words.
void gp0_replay_words(const std::vector<Gp0ReplayWord> &words, const Gp0ReplayOptions &opts);

// The replayed VRAM as 1024 x 512 ARGB.
std::vector<uint32_t> gp0_replay_vram_picture();

// The displayed area as ARGB (24-bit displays converted from their packed bytes); w and h receive
// the size (0 x 0 for a disabled or empty display).
std::vector<uint32_t> gp0_replay_display_picture(int32_t &w, int32_t &h);

// Reads in_path, replays it and writes <prefix>_vram.png and <prefix>_display.png (the latter
// only when a display area is set up).
bool gp0_replay_file(const std::string &in_path, const std::string &out_prefix, const Gp0ReplayOptions &opts,
                     std::string &err);
