// Pictures decoded by the MDEC against libjpeg-turbo on the same quantised coefficients: FFmpeg's
// mjpeg encoder makes the JPEGs at build time, jpeg_read_coefficients reads their coefficients and
// quantisation tables, the test writes them as MDEC run-length codes (JPEG quantisation table, the
// textbook DCT matrix), decodes at 24 and 15 bits and compares with libjpeg's integer (ISLOW)
// decode without fancy upsampling. The pictures are smooth gradients at high quality and a sharp
// test pattern at a movie-like quality: the decoder pulls every coefficient half a quantiser step
// towards zero, which on sharp patterns at high quality adds up to more than the bound below.
#include "movie/mdec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

// JPEG's zigzag order: natural (row-major) index of the k-th coefficient (ITU-T T.81, figure A.6).
constexpr int kNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

constexpr uint32_t kData = 0x1F801820;

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo)
{
    auto *e = reinterpret_cast<JpegError *>(cinfo->err);
    cinfo->err->format_message(cinfo, e->text);
    std::longjmp(e->jump, 1);
}

// One component's quantised coefficients (natural order per block) and its quantisation table.
struct Component {
    int blocks_w = 0, blocks_h = 0;
    std::vector<JCOEF> coef; // 64 per block, blocks row-major
    int quant[64] = {};      // natural order
    const JCOEF *block(int bx, int by) const { return coef.data() + 64 * (size_t(by) * blocks_w + bx); }
};

struct Coefficients {
    int width = 0, height = 0;
    Component comp[3];
};

// Opens a JPEG, reads its header and runs body(cinfo); libjpeg's errors come back as err. The
// body keeps no object with a destructor of its own across libjpeg calls (an error jumps out).
template <class Body> bool with_jpeg(const char *path, std::string &err, Body body)
{
    std::FILE *f = std::fopen(path, "rb");
    if (!f) {
        err = std::string(path) + ": cannot open";
        return false;
    }
    jpeg_decompress_struct cinfo;
    JpegError jerr;
    cinfo.err = jpeg_std_error(&jerr.mgr);
    jerr.mgr.error_exit = on_error;
    if (setjmp(jerr.jump)) {
        err = std::string(path) + ": " + jerr.text;
        jpeg_destroy_decompress(&cinfo);
        std::fclose(f);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    const bool ok = body(cinfo);
    if (ok)
        jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    if (!ok)
        err = std::string(path) + ": not a three-component 4:2:0 JPEG";
    return ok;
}

bool is_420(const jpeg_decompress_struct &cinfo)
{
    const jpeg_component_info *c = cinfo.comp_info;
    return cinfo.num_components == 3 && c[0].h_samp_factor == 2 && c[0].v_samp_factor == 2 &&
           c[1].h_samp_factor == 1 && c[1].v_samp_factor == 1 && c[2].h_samp_factor == 1 && c[2].v_samp_factor == 1;
}

bool read_coefficients(const char *path, Coefficients &out, std::string &err)
{
    return with_jpeg(path, err, [&](jpeg_decompress_struct &cinfo) {
        jvirt_barray_ptr *arrays = jpeg_read_coefficients(&cinfo);
        if (!is_420(cinfo))
            return false;
        out.width = int(cinfo.image_width);
        out.height = int(cinfo.image_height);
        for (int c = 0; c < 3; ++c) {
            const jpeg_component_info &ci = cinfo.comp_info[c];
            Component &comp = out.comp[c];
            comp.blocks_w = int(ci.width_in_blocks);
            comp.blocks_h = int(ci.height_in_blocks);
            comp.coef.resize(size_t(comp.blocks_w) * comp.blocks_h * 64);
            for (int k = 0; k < 64; ++k)
                comp.quant[k] = ci.quant_table->quantval[k];
            for (int by = 0; by < comp.blocks_h; ++by) {
                JBLOCKARRAY row = cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c],
                                                                JDIMENSION(by), 1, FALSE);
                for (int bx = 0; bx < comp.blocks_w; ++bx)
                    std::copy(row[0][bx], row[0][bx] + 64, comp.coef.begin() + 64 * (size_t(by) * comp.blocks_w + bx));
            }
        }
        return true;
    });
}

// libjpeg's own decode: integer IDCT, chroma replicated (no fancy upsampling), RGB.
bool libjpeg_rgb(const char *path, std::vector<uint8_t> &rgb, std::string &err)
{
    return with_jpeg(path, err, [&](jpeg_decompress_struct &cinfo) {
        cinfo.dct_method = JDCT_ISLOW;
        cinfo.do_fancy_upsampling = FALSE;
        cinfo.out_color_space = JCS_RGB;
        jpeg_start_decompress(&cinfo);
        const size_t stride = size_t(cinfo.output_width) * 3;
        rgb.assign(stride * cinfo.output_height, 0);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = rgb.data() + stride * cinfo.output_scanline;
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        return true;
    });
}

// libjpeg's integer IDCT output of every component (raw_data_out: no colour conversion, no
// upsampling), each plane blocks_w * 8 samples wide.
bool libjpeg_planes(const char *path, std::vector<uint8_t> planes[3], std::string &err)
{
    return with_jpeg(path, err, [&](jpeg_decompress_struct &cinfo) {
        if (!is_420(cinfo))
            return false;
        cinfo.dct_method = JDCT_ISLOW;
        cinfo.raw_data_out = TRUE;
        jpeg_start_decompress(&cinfo);
        size_t widths[3];
        for (int c = 0; c < 3; ++c) {
            widths[c] = size_t(cinfo.comp_info[c].width_in_blocks) * 8;
            planes[c].assign(widths[c] * cinfo.comp_info[c].height_in_blocks * 8, 0);
        }
        // One call reads an MCU row: 16 luminance rows and 8 of each chrominance plane.
        JSAMPROW rows[3][16];
        JSAMPARRAY arrays[3] = {rows[0], rows[1], rows[2]};
        for (size_t mcu_row = 0; cinfo.output_scanline < cinfo.output_height; ++mcu_row) {
            for (int c = 0; c < 3; ++c) {
                const size_t per_mcu = size_t(cinfo.comp_info[c].v_samp_factor) * 8;
                for (size_t r = 0; r < per_mcu; ++r)
                    rows[c][r] = planes[c].data() + (mcu_row * per_mcu + r) * widths[c];
            }
            jpeg_read_raw_data(&cinfo, arrays, JDIMENSION(cinfo.max_v_samp_factor * 8));
        }
        return true;
    });
}

void send(uint32_t word) { mdec_write(kData, word); }

void send_halfwords(const std::vector<uint16_t> &h)
{
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        send(uint32_t(h[i]) | uint32_t(h[i + 1]) << 16);
}

// JPEG tables (natural order) in zigzag order as MDEC quantisation bytes, two to a halfword.
void zigzag_table(const int *quant, std::vector<uint16_t> &h)
{
    for (int k = 0; k < 64; k += 2)
        h.push_back(uint16_t(quant[kNatural[k]] | quant[kNatural[k + 1]] << 8));
}

// The DCT basis scaled by 2^15, as the guest sends it: row u holds c(u) cos((2x + 1) u pi / 16)
// with c(0) = 1/sqrt(2).
void load_dct_matrix()
{
    std::vector<uint16_t> m(64);
    for (int u = 0; u < 8; ++u)
        for (int x = 0; x < 8; ++x) {
            const double cu = u == 0 ? std::sqrt(0.5) : 1.0;
            m[8 * u + x] = uint16_t(int16_t(std::lround(32768.0 * cu * std::cos((2 * x + 1) * u * M_PI / 16.0))));
        }
    send(0x60000000);
    send_halfwords(m);
}

// The luminance and chrominance tables and the matrix for a colour decode.
void load_tables(const Coefficients &c)
{
    std::vector<uint16_t> h;
    zigzag_table(c.comp[0].quant, h);
    zigzag_table(c.comp[1].quant, h);
    send(0x40000001);
    send_halfwords(h);
    load_dct_matrix();
}

// One table (monochrome decodes use the luminance table) and the matrix.
void load_tables_for(const int *quant)
{
    std::vector<uint16_t> h;
    zigzag_table(quant, h);
    send(0x40000000);
    send_halfwords(h);
    load_dct_matrix();
}

// Run-length codes of one block. The AC quantiser scale 8 makes the MDEC's step (2 x quant x scale,
// against 16 x quant for DC) equal the JPEG table's.
void encode_block(const JCOEF *coef, std::vector<uint16_t> &out)
{
    constexpr uint32_t kScale = 8;
    out.push_back(uint16_t(kScale << 10 | (uint32_t(coef[0]) & 0x3FF)));
    uint32_t run = 0;
    for (int k = 1; k < 64; ++k) {
        const int v = coef[kNatural[k]];
        if (v == 0) {
            run++;
            continue;
        }
        out.push_back(uint16_t(run << 10 | (uint32_t(v) & 0x3FF)));
        run = 0;
    }
    out.push_back(0xFE00);
}

// Every coefficient fits the MDEC's 10-bit levels and every step its 8-bit table.
void check_representable(const Coefficients &c)
{
    for (const Component &comp : c.comp) {
        for (int q : comp.quant)
            ASSERT_TRUE(q >= 1 && q <= 255) << "quantisation step " << q;
        for (JCOEF v : comp.coef)
            ASSERT_TRUE(v >= -512 && v <= 511) << "coefficient " << v;
    }
    for (int k = 0; k < 64; ++k)
        ASSERT_EQ(c.comp[1].quant[k], c.comp[2].quant[k]) << "Cb and Cr share the MDEC's chroma table";
}

// The picture as the MDEC decodes it: one decode command per row of macroblocks. depth 2 gives
// RGB bytes, depth 3 little-endian 15-bit pixels.
std::vector<uint8_t> mdec_decode(const Coefficients &c, uint32_t depth, uint32_t *macroblocks)
{
    mdec_init();
    load_tables(c);
    const int mbw = c.comp[1].blocks_w, mbh = c.comp[1].blocks_h;
    const int bpp = depth == 2 ? 3 : 2;
    const size_t stride = size_t(mbw) * 16 * bpp;
    std::vector<uint8_t> picture(stride * mbh * 16);
    *macroblocks = 0;
    for (int my = 0; my < mbh; ++my) {
        std::vector<uint16_t> h;
        for (int mx = 0; mx < mbw; ++mx) {
            encode_block(c.comp[2].block(mx, my), h);
            encode_block(c.comp[1].block(mx, my), h);
            for (int b = 0; b < 4; ++b)
                encode_block(c.comp[0].block(2 * mx + (b & 1), 2 * my + (b >> 1)), h);
        }
        if (h.size() & 1)
            h.push_back(0xFE00);
        send(0x20000000 | depth << 27 | uint32_t(h.size() / 2));
        send_halfwords(h);
        const size_t mb_bytes = size_t(256) * bpp;
        std::vector<uint32_t> words(mb_bytes * mbw / 4);
        EXPECT_EQ(mdec_dma_read_words(words.data(), uint32_t(words.size())), words.size()) << "row " << my;
        EXPECT_EQ(mdec_dma_read_ready(), 0) << "row " << my;
        const auto *bytes = reinterpret_cast<const uint8_t *>(words.data());
        for (int mx = 0; mx < mbw; ++mx)
            for (int y = 0; y < 16; ++y)
                std::copy_n(bytes + mb_bytes * mx + size_t(y) * 16 * bpp, 16 * bpp,
                            picture.begin() + stride * (16 * my + y) + size_t(mx) * 16 * bpp);
        MdecDebugState st;
        mdec_debug_get_state(&st);
        *macroblocks += st.decode_macroblocks;
    }
    return picture;
}

// One component decoded block by block at depth 0 (unsigned 8-bit samples) with its own table,
// laid out as a plane blocks_w * 8 samples wide.
std::vector<uint8_t> mdec_plane(const Component &comp)
{
    mdec_init();
    load_tables_for(comp.quant);
    std::vector<uint8_t> plane(size_t(comp.blocks_w) * 8 * comp.blocks_h * 8);
    for (int by = 0; by < comp.blocks_h; ++by) {
        std::vector<uint16_t> h;
        for (int bx = 0; bx < comp.blocks_w; ++bx)
            encode_block(comp.block(bx, by), h);
        if (h.size() & 1)
            h.push_back(0xFE00);
        send(0x20000000 | uint32_t(h.size() / 2));
        send_halfwords(h);
        std::vector<uint32_t> words(16 * size_t(comp.blocks_w));
        EXPECT_EQ(mdec_dma_read_words(words.data(), uint32_t(words.size())), words.size()) << "block row " << by;
        const auto *bytes = reinterpret_cast<const uint8_t *>(words.data());
        for (int bx = 0; bx < comp.blocks_w; ++bx)
            for (int y = 0; y < 8; ++y)
                std::copy_n(bytes + 64 * bx + 8 * y, 8,
                            plane.begin() + (size_t(by) * 8 + y) * comp.blocks_w * 8 + size_t(bx) * 8);
    }
    return plane;
}

struct Diff {
    int max = 0;
    double psnr = 0;
};

// Compares two pictures channel by channel over w x h pixels of `channels` values each, with the
// given peak value for the signal-to-noise ratio.
Diff compare(const std::vector<int> &a, const std::vector<int> &b, int peak)
{
    Diff d;
    double sq = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int e = std::abs(a[i] - b[i]);
        d.max = std::max(d.max, e);
        sq += double(e) * e;
    }
    const double mse = sq / double(a.size());
    d.psnr = mse == 0 ? 99.0 : 10.0 * std::log10(double(peak) * peak / mse);
    return d;
}

std::vector<int> rgb24_channels(const std::vector<uint8_t> &rgb, int stride_px, int w, int h)
{
    std::vector<int> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 3 * w; ++x)
            v.push_back(rgb[size_t(y) * stride_px * 3 + x]);
    return v;
}

std::vector<int> rgb15_channels(const std::vector<uint8_t> &px, int stride_px, int w, int h)
{
    std::vector<int> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t o = 2 * (size_t(y) * stride_px + x);
            const int p = px[o] | px[o + 1] << 8;
            v.push_back(p & 31);
            v.push_back((p >> 5) & 31);
            v.push_back((p >> 10) & 31);
        }
    return v;
}

// The reference reduced to five bits the way the 15-bit format is documented to round.
std::vector<int> to_five_bits(const std::vector<int> &v)
{
    std::vector<int> out;
    for (int c : v)
        out.push_back(std::min(31, (c + 4) >> 3));
    return out;
}

struct Picture {
    const char *name;
    const char *path;
};

const Picture kPictures[] = {
    {"gradients, high quality", MDEC_GRADIENTS_JPG},
    {"test pattern, movie quality", MDEC_PATTERN_JPG},
};

class MdecJpeg : public ::testing::Test {
protected:
    void load(const char *path)
    {
        std::string err;
        ASSERT_TRUE(read_coefficients(path, coef, err)) << err;
        ASSERT_TRUE(libjpeg_rgb(path, reference, err)) << err;
        check_representable(coef);
    }
    Coefficients coef;
    std::vector<uint8_t> reference;
};

TEST_F(MdecJpeg, PicturesMatchLibjpegAt24And15Bits)
{
    for (const Picture &p : kPictures) {
        SCOPED_TRACE(p.name);
        ASSERT_NO_FATAL_FAILURE(load(p.path));
        const int w = coef.width, h = coef.height, stride = coef.comp[1].blocks_w * 16;
        uint32_t mbs = 0;
        const std::vector<uint8_t> rgb = mdec_decode(coef, 2, &mbs);
        EXPECT_EQ(mbs, uint32_t(coef.comp[1].blocks_w * coef.comp[1].blocks_h));
        const std::vector<int> want = rgb24_channels(reference, w, w, h);
        const Diff d24 = compare(rgb24_channels(rgb, stride, w, h), want, 255);
        EXPECT_LE(d24.max, 3);
        EXPECT_GE(d24.psnr, 45.0);
        // At 15 bits, against the reference rounded to five bits: a difference of up to 3 in eight
        // bits moves a five-bit value by at most one step.
        const std::vector<uint8_t> px = mdec_decode(coef, 3, &mbs);
        const Diff d15 = compare(rgb15_channels(px, stride, w, h), to_five_bits(want), 31);
        EXPECT_LE(d15.max, 1);
        EXPECT_GE(d15.psnr, 45.0);
        std::printf("%s: 24-bit max %d, PSNR %.2f dB; 15-bit max %d, PSNR %.2f dB (5-bit units)\n", p.name, d24.max,
                    d24.psnr, d15.max, d15.psnr);
    }
}

// Blocks without AC coefficients decode to exactly libjpeg's samples, and a flat grey macroblock
// to exactly its pixels. (Coloured pixels may differ by one: the decoder's colour factors are
// 359, 88, 183 and 454 / 256, not JFIF's.)
TEST_F(MdecJpeg, DcOnlyBlocksAreExact)
{
    const Picture pictures[] = {{"flat colours", MDEC_FLAT_JPG}, kPictures[0], kPictures[1]};
    for (const Picture &p : pictures) {
        SCOPED_TRACE(p.name);
        ASSERT_NO_FATAL_FAILURE(load(p.path));
        std::vector<uint8_t> planes[3];
        std::string err;
        ASSERT_TRUE(libjpeg_planes(p.path, planes, err)) << err;
        int dc_only = 0;
        for (int c = 0; c < 3; ++c) {
            const Component &comp = coef.comp[c];
            const std::vector<uint8_t> got = mdec_plane(comp);
            ASSERT_EQ(got.size(), planes[c].size());
            for (int by = 0; by < comp.blocks_h; ++by)
                for (int bx = 0; bx < comp.blocks_w; ++bx) {
                    const JCOEF *b = comp.block(bx, by);
                    if (std::any_of(b + 1, b + 64, [](JCOEF v) { return v != 0; }))
                        continue;
                    dc_only++;
                    for (int i = 0; i < 64; ++i) {
                        const size_t o = (size_t(by) * 8 + i / 8) * comp.blocks_w * 8 + size_t(bx) * 8 + i % 8;
                        ASSERT_EQ(got[o], planes[c][o]) << "component " << c << " block " << bx << "," << by;
                    }
                }
        }
        EXPECT_GT(dc_only, 0);
    }
    // The flat picture's bottom band is grey: its RGB pixels are exact too.
    ASSERT_NO_FATAL_FAILURE(load(MDEC_FLAT_JPG));
    const int w = coef.width;
    uint32_t mbs = 0;
    const std::vector<uint8_t> rgb = mdec_decode(coef, 2, &mbs);
    for (size_t i = size_t(64) * w * 3; i < rgb.size(); ++i)
        ASSERT_EQ(rgb[i], reference[i]) << "grey pixel " << i / 3 % w << "," << i / 3 / w;
    EXPECT_EQ(reference[size_t(64) * w * 3], 128);
}

} // namespace
