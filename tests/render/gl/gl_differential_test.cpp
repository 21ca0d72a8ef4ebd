// The GL backend against the software rasteriser on identical backend-call streams at scales 1, 2 and 4: the
// rasteriser tests' scenes (texture depths and CLUTs, windows, the four blend modes, mask bits, fills
// and copies across the VRAM edges, wrapping and 24-bit transfers, lines, stretched sprites) and the
// sample game's first 600 frames as recorded at the backend table. Under dual authority the GL backend
// draws every call through the software rasteriser into CPU VRAM as well, so gl_renderer_vram_diff
// compares GL with the software picture word for word. A checked replay attributes every mismatching
// word to the call that made it and to a cause; the batched replay gives the per-frame figures.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "tests/render/gl/backend_stream.h"
#include "tests/render/gl/gl_corpus.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

using bstream::Call;

std::vector<uint16_t> g_vram(1024 * 512);

// ---- Tallies ----

// Kinds of calls the figures are kept for.
enum Family { kFamTri, kFamLine, kFamSprite, kFamFill, kFamCopy, kFamUpload, kFamCount };
const char *const kFamilyNames[kFamCount] = {"triangles", "lines", "sprites", "fills", "copies", "uploads"};

Family family_of(uint32_t op)
{
    switch (op) {
    case bstream::kFlatTri:
    case bstream::kGouraudTri:
    case bstream::kTexTri:
    case bstream::kShadedTexTri:
        return kFamTri;
    case bstream::kLine:
    case bstream::kShadedLine:
        return kFamLine;
    case bstream::kFlatRect:
    case bstream::kTexRect:
    case bstream::kTexRectScaled:
        return kFamSprite;
    case bstream::kFill:
        return kFamFill;
    case bstream::kCopy:
        return kFamCopy;
    default:
        return kFamUpload;
    }
}

struct Tally {
    uint64_t calls[kFamCount] = {};
    uint64_t drawn[kFamCount] = {};      // words either side changed
    uint64_t mismatched[kFamCount] = {}; // words that differ after the call
    std::map<std::string, uint64_t> causes[kFamCount];
    std::map<std::string, std::vector<std::string>> examples; // the first mismatches of each cause

    void print(const char *title) const
    {
        std::printf("%s\n", title);
        for (int f = 0; f < kFamCount; f++) {
            if (!calls[f])
                continue;
            const double share = drawn[f] ? 100.0 * double(mismatched[f]) / double(drawn[f]) : 0.0;
            std::printf("  %-9s %7llu calls %10llu drawn words %7llu mismatching (%.4f %%)\n", kFamilyNames[f],
                        (unsigned long long)calls[f], (unsigned long long)drawn[f],
                        (unsigned long long)mismatched[f], share);
            for (const auto &[cause, n] : causes[f])
                std::printf("      %7llu  %s\n", (unsigned long long)n, cause.c_str());
        }
        for (const auto &[cause, list] : examples)
            for (const std::string &e : list)
                std::printf("  e.g. %s\n", e.c_str());
        std::fflush(stdout);
    }
};

// ---- The checked replay ----

struct Rect {
    int32_t x0, y0, x1, y1; // inclusive; empty when x1 < x0
};

Rect clip_to_area(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    int32_t l = 0, t = 0, r = 0, b = 0;
    GL_BACKEND.get_draw_area(&l, &t, &r, &b);
    return {std::max({x0, l, 0}), std::max({y0, t, 0}), std::min({x1, r, 1023}), std::min({y1, b, 511})};
}

// The VRAM rectangle a drawing call may write (clipped to the draw area), or none for calls that
// are checked against all of VRAM.
bool primitive_rect(const Call &c, Rect &r)
{
    auto i = [&](int k) { return int32_t(c.a[k]); };
    switch (c.op) {
    case bstream::kFlatTri:
        r = clip_to_area(std::min({i(0), i(2), i(4)}), std::min({i(1), i(3), i(5)}), std::max({i(0), i(2), i(4)}),
                         std::max({i(1), i(3), i(5)}));
        return true;
    case bstream::kGouraudTri:
        r = clip_to_area(std::min({i(0), i(3), i(6)}), std::min({i(1), i(4), i(7)}), std::max({i(0), i(3), i(6)}),
                         std::max({i(1), i(4), i(7)}));
        return true;
    case bstream::kTexTri:
        r = clip_to_area(std::min({i(0), i(4), i(8)}), std::min({i(1), i(5), i(9)}), std::max({i(0), i(4), i(8)}),
                         std::max({i(1), i(5), i(9)}));
        return true;
    case bstream::kShadedTexTri:
        r = clip_to_area(std::min({i(0), i(5), i(10)}), std::min({i(1), i(6), i(11)}),
                         std::max({i(0), i(5), i(10)}), std::max({i(1), i(6), i(11)}));
        return true;
    case bstream::kLine:
    case bstream::kShadedLine: {
        const int k = c.op == bstream::kLine ? 2 : 3;
        r = clip_to_area(std::min(i(0), i(k)), std::min(i(1), i(k + 1)), std::max(i(0), i(k)),
                         std::max(i(1), i(k + 1)));
        return true;
    }
    case bstream::kFlatRect:
    case bstream::kTexRect:
    case bstream::kTexRectScaled:
        r = clip_to_area(i(0), i(1), i(0) + i(2) - 1, i(1) + i(3) - 1);
        return true;
    case bstream::kVramWrite:
        // A single word ignores the draw area.
        r = {i(0) & 1023, i(1) & 511, i(0) & 1023, i(1) & 511};
        return true;
    default:
        return false;
    }
}

std::string kind_name(const Call &c, bool perspective)
{
    switch (c.op) {
    case bstream::kFlatTri:
        return "flat triangle";
    case bstream::kGouraudTri:
        return "Gouraud triangle";
    case bstream::kTexTri:
        return perspective ? "perspective textured triangle" : "textured triangle";
    case bstream::kShadedTexTri:
        return perspective ? "perspective shaded textured triangle" : "shaded textured triangle";
    default:
        return bstream::op_name(c.op);
    }
}

// Whether a textured call's rectangle overlaps the texture page or the CLUT row it samples.
bool samples_own_area(const Call &c, const Rect &r)
{
    int page_arg = -1, clut_arg = -1;
    switch (c.op) {
    case bstream::kTexTri:
        page_arg = 14, clut_arg = 12;
        break;
    case bstream::kShadedTexTri:
        page_arg = 17, clut_arg = 15;
        break;
    case bstream::kTexRect:
        page_arg = 8, clut_arg = 6;
        break;
    case bstream::kTexRectScaled:
        page_arg = 10, clut_arg = 8;
        break;
    default:
        return false;
    }
    const uint32_t page = c.a[page_arg];
    const int32_t depth = std::min<int32_t>((page >> 7) & 3, 2);
    const int32_t px = int32_t(page & 15) * 64, py = (page & 16) ? 256 : 0;
    const int32_t pw = depth == 0 ? 64 : (depth == 1 ? 128 : 256);
    auto hits = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        return !(r.x1 < x0 || x1 < r.x0 || r.y1 < y0 || y1 < r.y0);
    };
    if (hits(px, py, px + pw - 1, py + 255))
        return true;
    const int32_t cx = int32_t(c.a[clut_arg]), cy = int32_t(c.a[clut_arg + 1]) & 511;
    return depth < 2 && hits(cx, cy, cx + (depth == 0 ? 15 : 255), cy);
}

std::vector<uint16_t> cpu_rect(const Rect &r)
{
    std::vector<uint16_t> out;
    for (int32_t y = r.y0; y <= r.y1; y++)
        out.insert(out.end(), g_vram.begin() + y * 1024 + r.x0, g_vram.begin() + y * 1024 + r.x1 + 1);
    return out;
}

std::vector<uint16_t> gl_rect(const Rect &r)
{
    std::vector<uint16_t> out(size_t(r.x1 - r.x0 + 1) * size_t(r.y1 - r.y0 + 1));
    EXPECT_EQ(gl_renderer_fbo_peek(r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, out.data()), 1);
    return out;
}

// Replays a stream checking every call: drawing calls in groups of consecutive calls of one family
// whose rectangles do not overlap (one GL read covers the group; each word belongs to one call), the
// VRAM operations one by one against all of VRAM. GL is put back in step with CPU VRAM after a
// difference, so that every mismatch belongs to the call that made it.
class CheckedReplay {
  public:
    Tally tally;

    ~CheckedReplay() { check_group(); }

    void call(const Call &c)
    {
        if (c.op == bstream::kSetPerspective)
            perspective_ = c.a[0] != 0;
        if (c.op == bstream::kSetSemi)
            semi_ = c.a[0] != 0;
        Rect r;
        if (primitive_rect(c, r)) {
            add_to_group(c, r);
        } else if (c.op == bstream::kFill || c.op == bstream::kCopy || c.op == bstream::kTransferIn) {
            check_group();
            whole(c);
        } else {
            bstream::play(&GL_BACKEND, c, pixels_, scratch_);
        }
        if (c.op == bstream::kFlatTri || c.op == bstream::kGouraudTri || c.op == bstream::kTexTri ||
            c.op == bstream::kShadedTexTri)
            perspective_ = false;
    }

    // Checks what is pending (call at the end of a stream).
    void finish() { check_group(); }

  private:
    struct Member {
        std::vector<uint32_t> words; // the call's op and arguments, kept for the report
        uint32_t op;
        Rect r;
        std::vector<uint16_t> before; // CPU VRAM of r before the call
        std::string kind;
        bool blended;
        bool self_sampling; // textured: draws over the texture page or CLUT it samples
        std::vector<uint8_t> half_step; // blended calls: GL held a fraction of a 5-bit step there before
    };
    std::vector<Member> group_;
    Family group_family_ = kFamTri;
    std::vector<uint16_t> pixels_;
    std::vector<uint32_t> scratch_;
    bool perspective_ = false;
    bool semi_ = false;

    static bool overlap(const Rect &a, const Rect &b)
    {
        return !(a.x1 < b.x0 || b.x1 < a.x0 || a.y1 < b.y0 || b.y1 < a.y0);
    }

    void add_to_group(const Call &c, const Rect &r)
    {
        const Family f = family_of(c.op);
        tally.calls[f]++;
        if (r.x1 < r.x0 || r.y1 < r.y0) {
            bstream::play(&GL_BACKEND, c, pixels_, scratch_);
            return;
        }
        bool clash = !group_.empty() && (f != group_family_ || group_.size() >= 64);
        for (const Member &m : group_)
            clash = clash || overlap(m.r, r);
        if (clash)
            check_group();
        group_family_ = f;
        Member m;
        m.words.assign(c.a - 1, c.a + c.n);
        m.op = c.op;
        m.r = r;
        m.before = cpu_rect(r);
        m.kind = kind_name(c, perspective_);
        m.blended = semi_;
        m.self_sampling = samples_own_area(c, r);
        if (m.blended) {
            // GL's 8-bit surface can hold half steps that earlier blends left (the 5-bit words are equal),
            // seen in the top-left sub-sample of each pixel, the one the packed words come from.
            const int32_t w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1, s = GL_BACKEND.scale();
            std::vector<uint32_t> argb(size_t(w) * size_t(h) * size_t(s) * size_t(s));
            EXPECT_GT(gl_read_display_argb(r.x0, r.y0, w, h, argb.data(), w * s * 4, int32_t(argb.size()), nullptr,
                                           nullptr),
                      0);
            m.half_step.resize(size_t(w) * size_t(h));
            for (int32_t y = 0; y < h; y++)
                for (int32_t x = 0; x < w; x++)
                    m.half_step[size_t(y) * size_t(w) + size_t(x)] =
                        (argb[size_t(y) * size_t(s) * size_t(w * s) + size_t(x) * size_t(s)] & 0x070707u) != 0;
        }
        bstream::play(&GL_BACKEND, c, pixels_, scratch_);
        group_.push_back(std::move(m));
    }

    void note(Family f, const std::string &cause, const Member &m, int32_t x, int32_t y, uint16_t gl, uint16_t cpu)
    {
        tally.mismatched[f]++;
        tally.causes[f][cause]++;
        std::vector<std::string> &list = tally.examples[cause];
        if (list.size() < 3) {
            std::string args;
            for (size_t k = 1; k < m.words.size(); k++)
                args += (k > 1 ? " " : "") + std::to_string(int32_t(m.words[k]));
            char buf[400];
            std::snprintf(buf, sizeof buf, "%s(%s) at (%d, %d): GL %04x software %04x [%s]", bstream::op_name(m.op),
                          args.c_str(), x, y, gl, cpu, cause.c_str());
            list.push_back(buf);
        }
    }

    void resync() { gl_renderer_restage_vram_after_savestate(); }

    // Only the group's rectangle can differ after a group: its CPU words go to GL again as a transfer
    // (under dual authority the software side writes the same words), much cheaper at high scales
    // than restaging all of VRAM.
    void resync_rect(const Rect &u)
    {
        const std::vector<uint16_t> words = cpu_rect(u);
        GL_BACKEND.vram_transfer_in(u.x0, u.y0, u.x1 - u.x0 + 1, u.y1 - u.y0 + 1, words.data());
    }

    void check_group()
    {
        if (group_.empty())
            return;
        Rect u = group_[0].r;
        for (const Member &m : group_)
            u = {std::min(u.x0, m.r.x0), std::min(u.y0, m.r.y0), std::max(u.x1, m.r.x1), std::max(u.y1, m.r.y1)};
        const std::vector<uint16_t> ga = gl_rect(u);
        const int32_t uw = u.x1 - u.x0 + 1;
        const Family f = group_family_;
        bool any = false;
        for (const Member &m : group_) {
            for (int32_t y = m.r.y0; y <= m.r.y1; y++)
                for (int32_t x = m.r.x0; x <= m.r.x1; x++) {
                    const size_t k = size_t(y - m.r.y0) * size_t(m.r.x1 - m.r.x0 + 1) + size_t(x - m.r.x0);
                    const uint16_t cb = m.before[k], ca = g_vram[y * 1024 + x];
                    const uint16_t g = ga[size_t(y - u.y0) * size_t(uw) + size_t(x - u.x0)];
                    // GL before the call equals CPU VRAM before it (resync after every difference).
                    const bool changed = ca != cb || g != cb;
                    if (changed)
                        tally.drawn[f]++;
                    if (g != ca) {
                        any = true;
                        std::string cause;
                        if (m.self_sampling)
                            cause = "samples texels it draws over (the software rasteriser reads them as drawn, GL as "
                                    "they were before the primitive) (" + m.kind + ")";
                        else if (m.blended && m.half_step[k])
                            cause = "blend over a half step an earlier blend left in GL's 8-bit surface (" +
                                    m.kind + ")";
                        else if (ca == cb)
                            cause = "pixel drawn by GL only (" + m.kind + ")";
                        else if (g == cb)
                            cause = "pixel drawn by the software rasteriser only (" + m.kind + ")";
                        else
                            cause = "colour differs (" + m.kind + ")";
                        note(f, cause, m, x, y, g, ca);
                    }
                }
        }
        group_.clear();
        if (any)
            resync_rect(u);
    }

    // Fills, copies and uploads: all of VRAM compared after the call.
    void whole(const Call &c)
    {
        const Family f = family_of(c.op);
        tally.calls[f]++;
        bstream::play(&GL_BACKEND, c, pixels_, scratch_);
        uint32_t n = 0;
        int32_t box[4], pos[16];
        uint16_t val[16];
        ASSERT_GT(gl_renderer_vram_diff(&n, box, pos, val), 0);
        int32_t w = 0, h = 0;
        switch (c.op) {
        case bstream::kFill:
        case bstream::kTransferIn:
            w = std::min(int32_t(c.a[2]), 1024);
            h = std::min(int32_t(c.a[3]), 512);
            break;
        case bstream::kCopy:
            w = std::min(int32_t(c.a[4]), 1024);
            h = std::min(int32_t(c.a[5]), 512);
            break;
        default:
            w = h = 1;
        }
        tally.drawn[f] += uint64_t(std::max(w, 0)) * uint64_t(std::max(h, 0));
        if (n == 0)
            return;
        tally.mismatched[f] += n;
        const std::string cause = std::string("VRAM differs after ") + bstream::op_name(c.op);
        tally.causes[f][cause] += n;
        std::vector<std::string> &list = tally.examples[cause];
        if (list.size() < 3) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "%s: first at (%d, %d): GL %04x software %04x", bstream::op_name(c.op),
                          pos[0], pos[1], val[0], val[1]);
            list.push_back(buf);
        }
        resync();
    }
};

// ---- Fixture: GL at the internal scale of the parameter under dual authority over g_vram ----

// At scales above 1 gl_renderer_fbo_peek packs the top-left sub-sample of each VRAM pixel, so the
// same words are expected at every scale.
class GlDifferential : public testing::TestWithParam<int32_t> {
  protected:
    gltest::Headless gl;

    void SetUp() override
    {
        std::fill(g_vram.begin(), g_vram.end(), uint16_t(0));
        std::string err;
        testing::internal::CaptureStdout();
        const bool ok = gl.start(g_vram.data(), GetParam(), err);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << err;
        gl_renderer_set_cpu_auth_dual(1);
        // The software rasteriser never dithers; GL's dither is compared on its own elsewhere.
        gl_renderer_set_dithering(0);
        // The software rasteriser's state starts where the GPU core's reset puts it.
        GL_BACKEND.set_draw_area(0, 0, 1023, 511);
        GL_BACKEND.set_semi_transparency(0, 0);
        GL_BACKEND.set_mask_bits(0, 0);
        GL_BACKEND.set_texture_window(0);
        GL_BACKEND.set_color_modulation(128, 128, 128, 0);
    }

    void TearDown() override
    {
        gl_renderer_set_cpu_auth_dual(0);
        gl_renderer_set_dithering(1);
        if (gl.up)
            gl.stop();
    }
};

// ---- Scenes of our own, written as backend-call streams (gl_corpus.h) ----

using glcorpus::scene;
using glcorpus::StreamBuilder;

void replay(const std::vector<uint32_t> &words, CheckedReplay &r)
{
    size_t pos = 0;
    Call c;
    while (bstream::next(words, pos, c))
        r.call(c);
    r.finish();
    EXPECT_EQ(pos, words.size()) << "stream ends in a malformed record";
}

const char *const kScenes[] = {
    "sprites of every depth, modulation and blend mode",
    "stretched and mirrored sprites",
    "texture windows",
    "triangles of every kind, blend mode and mask rule",
    "perspective textured triangles",
    "lines in every direction",
    "fills across the VRAM edges",
    "overlapping and wrapping copies",
    "wrapping and 24-bit transfers",
};

// Causes that are not the primitive's own rasterisation. A primitive that draws over the texels it
// samples reads them as drawn in the software rasteriser (row by row) but as they were before the
// primitive in GL (a texture). And a sprite blended over a fraction of a 5-bit step that an earlier
// blend left in GL's 8-bit surface inherits that fraction (the packed words were equal, so nothing
// resynchronised); the sprite itself maps texels one to one, as the exact families require.
bool rule_difference(Family f, const std::string &cause, bool self_sampling_allowed)
{
    if (f == kFamSprite && cause.rfind("blend over a half step", 0) == 0)
        return true;
    return self_sampling_allowed && cause.rfind("samples texels it draws over", 0) == 0;
}

uint64_t counted_mismatches(const Tally &t, Family f, bool self_sampling_allowed)
{
    uint64_t n = t.mismatched[f];
    for (const auto &[cause, count] : t.causes[f])
        if (rule_difference(f, cause, self_sampling_allowed))
            n -= count;
    return n;
}

// Fills, copies, uploads and sprites equal word for word (but for the rule differences) at every
// scale; triangles and lines under 0.5 % of the words they drew, every cause counted. Above scale 1
// the top-left sub-sample of a triangle is evaluated on the console's grid, so the same limit holds.
void expect_within_limits(const Tally &t, bool self_sampling_allowed = false)
{
    for (Family f : {kFamFill, kFamCopy, kFamUpload, kFamSprite})
        EXPECT_EQ(counted_mismatches(t, f, self_sampling_allowed), 0u) << kFamilyNames[f];
    const uint64_t lines_drawn = t.drawn[kFamLine];
    const uint64_t lines_bad = counted_mismatches(t, kFamLine, self_sampling_allowed);
    EXPECT_LE(lines_bad * 200, lines_drawn) << lines_bad << " of " << lines_drawn << " words of lines";
    const uint64_t drawn = t.drawn[kFamTri] + t.drawn[kFamLine];
    const uint64_t bad = counted_mismatches(t, kFamTri, self_sampling_allowed) + lines_bad;
    EXPECT_LE(bad * 200, drawn) << bad << " of " << drawn << " words of triangles and lines";
    std::printf("  triangles and lines: %llu of %llu drawn words differ (%.4f %%) besides the rule differences\n",
                (unsigned long long)bad, (unsigned long long)drawn, drawn ? 100.0 * double(bad) / double(drawn) : 0.0);
}

TEST_P(GlDifferential, SceneTable)
{
    CheckedReplay r;
    for (const char *name : kScenes) {
        SCOPED_TRACE(name);
        replay(scene(name), r);
    }
    r.tally.print("GL against the software rasteriser, scenes of the GL tests:");
    expect_within_limits(r.tally);
    for (Family f : {kFamTri, kFamLine, kFamSprite, kFamFill, kFamCopy, kFamUpload})
        EXPECT_GT(r.tally.drawn[f], 0u) << kFamilyNames[f] << " drew nothing";
}

// The rasteriser reference scenes of tests/gpu (Python-generated), replayed through GL.
TEST_P(GlDifferential, RasteriserReferenceScenes)
{
    std::ifstream in(VM_SW_RASTER_SCENES);
    ASSERT_TRUE(in.good()) << VM_SW_RASTER_SCENES;
    StreamBuilder s;
    std::string line, scene_name;
    bool in_expect = false;
    int scenes = 0;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string word;
        ss >> word;
        std::vector<long> n;
        long v;
        while (ss >> v)
            n.push_back(v);
        auto arg = [&](size_t k) { return k < n.size() ? int64_t(n[k]) : int64_t(0); };
        if (word == "scene") {
            scenes++;
            // Each scene starts from cleared VRAM and default state, as the reference does.
            s.op(bstream::kFill, {0, 0, 1024, 512, 0});
            s.op(bstream::kSetSemi, {0, 0});
            s.op(bstream::kSetMask, {0, 0});
            s.op(bstream::kSetWindow, {0});
            s.op(bstream::kSetModulation, {128, 128, 128, 0});
            s.op(bstream::kSetDrawArea, {0, 0, 1023, 511});
            in_expect = false;
        } else if (word == "expect") {
            in_expect = true;
        } else if (word == "end") {
            in_expect = false;
        } else if (in_expect) {
            continue;
        } else if (word == "semi") {
            s.op(bstream::kSetSemi, {arg(0), arg(1)});
        } else if (word == "mask") {
            s.op(bstream::kSetMask, {arg(0), arg(1)});
        } else if (word == "mod") {
            s.op(bstream::kSetModulation, {arg(0), arg(1), arg(2), arg(3)});
        } else if (word == "window") {
            s.op(bstream::kSetWindow, {arg(0)});
        } else if (word == "area") {
            s.op(bstream::kSetDrawArea, {arg(0), arg(1), arg(2), arg(3)});
        } else if (word == "poke") {
            s.op(bstream::kVramWrite, {arg(0), arg(1), arg(2)});
        } else if (word == "gouraud") {
            s.op(bstream::kGouraudTri, {arg(0), arg(1), arg(2), arg(3), arg(4), arg(5), arg(6), arg(7), arg(8)});
        } else if (word == "persp") {
            std::istringstream fs(line.substr(6));
            float q[3] = {};
            fs >> q[0] >> q[1] >> q[2];
            s.op(bstream::kSetPerspective, {1, bstream::fbits(q[0]), bstream::fbits(q[1]), bstream::fbits(q[2])});
        } else if (word == "tex") {
            s.op(bstream::kTexTri, {arg(0), arg(1), arg(2), arg(3), arg(4), arg(5), arg(6), arg(7), arg(8), arg(9),
                                    arg(10), arg(11), arg(12), arg(13), arg(14)});
        } else if (word == "stex") {
            s.op(bstream::kShadedTexTri, {arg(0), arg(1), arg(2), arg(3), arg(4), arg(5), arg(6), arg(7), arg(8),
                                          arg(9), arg(10), arg(11), arg(12), arg(13), arg(14), arg(15), arg(16),
                                          arg(17), arg(18)});
        } else if (word == "srect") {
            s.op(bstream::kTexRectScaled, {arg(0), arg(1), arg(2), arg(3), arg(4), arg(5), arg(6), arg(7), arg(8),
                                           arg(9), arg(10)});
        }
    }
    ASSERT_GT(scenes, 0);
    CheckedReplay r;
    replay(s.words, r);
    r.tally.print("GL against the software rasteriser, the rasteriser reference scenes:");
    // One reference scene draws a triangle over its own texture page.
    expect_within_limits(r.tally, true);
}

// ---- The sample game's first 600 frames ----

struct FrameFigures {
    uint64_t frames = 0;
    uint64_t mismatch_sum = 0; // words differing at the frame marks (gl_renderer_vram_diff)
    uint64_t colour_sum = 0;   // of which the colour bits differ
    uint64_t worst = 0;
};

TEST_P(GlDifferential, SampleGameChecked)
{
    std::vector<uint32_t> words;
    std::string err;
    ASSERT_TRUE(bstream::load(VM_GL_SAMPLE_STREAM, words, err)) << err;
    CheckedReplay r;
    replay(words, r);
    r.tally.print("GL against the software rasteriser, the sample game's first 600 frames (per call):");
    expect_within_limits(r.tally);
    EXPECT_GT(r.tally.drawn[kFamTri], 0u);
    EXPECT_GT(r.tally.drawn[kFamSprite], 0u);
}

TEST_P(GlDifferential, SampleGameBatchedFrames)
{
    std::vector<uint32_t> words;
    std::string err;
    ASSERT_TRUE(bstream::load(VM_GL_SAMPLE_STREAM, words, err)) << err;
    std::vector<uint16_t> pixels;
    std::vector<uint32_t> scratch;
    FrameFigures fig;
    std::vector<uint16_t> gl_words(1024 * 512);
    const uint64_t coh_start = gl_renderer_coh_total();
    size_t pos = 0;
    Call c;
    while (bstream::next(words, pos, c)) {
        if (c.op != bstream::kFrame) {
            bstream::play(&GL_BACKEND, c, pixels, scratch);
            continue;
        }
        gl_renderer_flush_cpu_uploads();
        uint32_t n = 0;
        ASSERT_GT(gl_renderer_vram_diff(&n, nullptr, nullptr, nullptr), 0);
        fig.frames++;
        fig.mismatch_sum += n;
        fig.worst = std::max<uint64_t>(fig.worst, n);
        ASSERT_EQ(gl_renderer_fbo_peek(0, 0, 1024, 512, gl_words.data()), 1);
        for (size_t k = 0; k < gl_words.size(); k++)
            fig.colour_sum += ((gl_words[k] ^ g_vram[k]) & 0x7FFF) != 0;
        // Dual authority: CPU VRAM is exact, so nothing is ever read back.
        gl_renderer_sync_cpu();
    }
    EXPECT_EQ(fig.frames, 600u);
    uint64_t readbacks = 0;
    for (uint64_t seq = coh_start; seq < gl_renderer_coh_total(); seq++) {
        GlCohEvent e{};
        if (gl_renderer_coh_get(seq, &e) && e.kind == 7)
            readbacks++;
    }
    EXPECT_EQ(readbacks, 0u) << "dual authority read GL pixels back";
    std::printf("sample game, batched: %llu frames; summed over the frame marks %llu mismatching words "
                "(worst frame %llu), %llu of them in colour bits\n",
                (unsigned long long)fig.frames, (unsigned long long)fig.mismatch_sum, (unsigned long long)fig.worst,
                (unsigned long long)fig.colour_sum);
    // Every frame shows 1024 x 512 words; under 0.5 % of them may differ in colour.
    EXPECT_LE(fig.colour_sum * 200, fig.frames * 1024 * 512);
}

INSTANTIATE_TEST_SUITE_P(Scales, GlDifferential, testing::Values(1, 2, 4),
                         [](const testing::TestParamInfo<int32_t> &p) { return "Scale" + std::to_string(p.param); });

} // namespace
