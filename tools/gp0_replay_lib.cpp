// gp0_replay: word-file parsing, replay through the GPU core and PNG output.
#include "tools/gp0_replay.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "gpu/gpu.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/gr_backend.h"
#include "gpu/sw_renderer.h"

namespace {

// Turns text into port words, runs them through the emulated GPU and saves the result as pictures,
// with gp0_replay_file driving the whole path. The drawing itself is not passed along: it stays in
// the GPU core's shared state, where the two picture functions read it. They therefore show
// whatever the last gp0_replay_words call left behind and must run after it.
bool parse_hex(const std::string &tok, uint32_t &out)
{
    std::string t = tok;
    // A bare "0x" keeps its prefix and then fails on the x in the digit loop.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        t = t.substr(2);
    // Eight digits fill 32 bits, so the shifts below lose nothing; leading zeros count towards the
    // eight. The token is empty when "gp1:" has no word attached.
    if (t.empty() || t.size() > 8)
        return false;
    uint32_t v = 0;
    for (char c : t) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // Each digit moves the earlier ones up by four bits: "e1" gives 14, then 14 * 16 + 1 =
        // 225.
        v = v << 4 | uint32_t(d);
    }
    out = v;
    return true;
}

} // namespace

bool gp0_replay_parse(const std::string &text, std::vector<Gp0ReplayWord> &out, std::string &err)
{
    // Collected locally so that a bad line leaves out unchanged.
    std::vector<Gp0ReplayWord> words;
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        std::istringstream ls(line);
        std::string tok;
        // Extraction skips any whitespace, including the carriage return that CRLF files keep
        // because they are opened in binary mode.
        while (ls >> tok) {
            Gp0ReplayWord w{false, 0};
            if (tok.rfind("gp1:", 0) == 0) {
                w.gp1 = true;
                tok = tok.substr(4);
            }
            if (!parse_hex(tok, w.word)) {
                err = "line " + std::to_string(n) + ": not a hexadecimal word: '" + tok + "'";
                return false;
            }
            words.push_back(w);
        }
    }
    out = std::move(words);
    return true;
}

bool gp0_replay_write_png(const std::string &path, const uint32_t *argb, int32_t w, int32_t h, std::string &err)
{
    if (!argb || w <= 0 || h <= 0) {
        err = path + ": empty picture";
        return false;
    }
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    for (size_t i = 0; i < size_t(w) * size_t(h); i++) {
        // Alpha is dropped: 0xFF102030 is stored as the bytes 10 20 30.
        rgb[i * 3] = uint8_t(argb[i] >> 16);
        rgb[i * 3 + 1] = uint8_t(argb[i] >> 8);
        rgb[i * 3 + 2] = uint8_t(argb[i]);
    }
    if (!stbi_write_png(path.c_str(), w, h, 3, rgb.data(), w * 3)) {
        err = path + ": cannot write the PNG file";
        return false;
    }
    return true;
}

// All setup comes before the first word, so the whole drawing is made at the chosen scale. GP0 and
// GP1 words then go out in file order, because a control word must take effect between the same
// drawing words as in the file.
void gp0_replay_words(const std::vector<Gp0ReplayWord> &words, const Gp0ReplayOptions &opts)
{
    gr_set_backend(0);
    gpu_vram_dirty_reset();
    sw_wide_configure(0, 0);
    sw_renderer_set_scale(opts.scale);
    gpu_init();
    for (const Gp0ReplayWord &w : words) {
        if (w.gp1)
            gpu_write_gp1(w.word);
        else
            gpu_write_gp0(w.word);
    }
}

std::vector<uint32_t> gp0_replay_vram_picture()
{
    std::vector<uint32_t> out(1024 * 512);
    // The second argument is the row length in bytes, 4096 for 1024 pixels. This picture keeps its
    // size whatever scale was chosen.
    gr_render_display(out.data(), 1024 * 4, 0, 0, 1024, 512);
    return out;
}

std::vector<uint32_t> gp0_replay_display_picture(int32_t &w, int32_t &h)
{
    GpuDisplayInfo di{};
    gpu_get_display_info(&di);
    // Cleared before the early return, so an empty result comes with a size of 0 x 0.
    w = h = 0;
    if (di.width <= 0 || di.height <= 0)
        return {};
    // A 24-bit display is converted row by row at its native size; the scale does not enlarge it.
    if (di.depth24) {
        w = di.width;
        h = di.height;
        std::vector<uint32_t> out(size_t(w) * size_t(h));
        for (int32_t r = 0; r < h; r++)
            gpu_depth24_present_row(&di, uint32_t(r), out.data() + size_t(r) * w, uint32_t(w));
        return out;
    }
    // Only the output grows with the scale, while the source area stays in VRAM units: 320 x 240
    // at scale 2 fills 640 x 480 pixels with 2560-byte rows.
    const int32_t sc = gr_scale();
    w = di.width * sc;
    h = di.height * sc;
    std::vector<uint32_t> out(size_t(w) * size_t(h));
    gr_render_display_hires(out.data(), w * 4, di.display_x, di.display_y, di.width, di.height);
    return out;
}

bool gp0_replay_file(const std::string &in_path, const std::string &out_prefix, const Gp0ReplayOptions &opts,
                     std::string &err)
{
    std::ifstream in(in_path, std::ios::binary);
    if (!in) {
        err = in_path + ": " + std::strerror(errno);
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // Checked before the string is allocated, so the limit also bounds memory.
    if (size < 0 || uint64_t(size) > kGp0ReplayMaxFileBytes) {
        err = in_path + ": file too large (limit " + std::to_string(kGp0ReplayMaxFileBytes) + " bytes)";
        return false;
    }
    in.seekg(0);
    std::string text(size_t(size), '\0');
    in.read(text.data(), size);
    std::vector<Gp0ReplayWord> words;
    std::string perr;
    if (!gp0_replay_parse(text, words, perr)) {
        err = in_path + ": " + perr;
        return false;
    }
    gp0_replay_words(words, opts);
    const std::vector<uint32_t> v = gp0_replay_vram_picture();
    if (!gp0_replay_write_png(out_prefix + "_vram.png", v.data(), 1024, 512, err))
        return false;
    int32_t w, h;
    const std::vector<uint32_t> d = gp0_replay_display_picture(w, h);
    // No display area counts as success, with the VRAM picture as the only output.
    if (d.empty())
        return true;
    return gp0_replay_write_png(out_prefix + "_display.png", d.data(), w, h, err);
}
