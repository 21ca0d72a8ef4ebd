// Rasteriser scenes against the independent Python reference: each scene's operations are replayed
// through the software backend, on each span path the CPU runs, and a VRAM region is compared word
// for word.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu_vram_dirty.h"
#include "gpu/sw_renderer.h"

namespace {

// Laid out as 512 rows of 1024 words, so pixel (x, y) is word y * 1024 + x. The renderer draws
// straight into it and the tests read the results back from it; every scene shares it.
uint16_t g_test_vram[1024 * 512];

void clean_renderer()
{
    gpu_vram_dirty_reset();
    sw_wide_configure(0, 0);
    sw_renderer_set_scale(1);
    sw_set_faithful_authority(0);
    sw_renderer_init(g_test_vram);
    // Zeroed after init so that each replay starts from all-zero VRAM. ScenesDrawSomething relies
    // on this, since its poke-only copy also starts from zeros.
    std::fill(std::begin(g_test_vram), std::end(g_test_vram), uint16_t(0));
}

// The name is the text after "scene "; the lines stay raw, in file order, and are parsed afresh on
// each replay because operations and expected rows are mixed.
struct Scene {
    std::string name;
    std::vector<std::string> lines;
};

// A file that cannot be opened gives an empty list, not an error, so the first test checks the
// scene count before it replays anything.
std::vector<Scene> load_scenes()
{
    std::ifstream in(VM_TEST_BINARY_DIR "/sw_raster_scenes.txt");
    std::vector<Scene> scenes;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("scene ", 0) == 0) {
            scenes.push_back({line.substr(6), {}});
            continue;
        }
        // An "end" line is dropped, and the next "scene " line is what starts a new entry. Lines
        // before the first scene have no entry to go into.
        if (line == "end" || scenes.empty())
            continue;
        scenes.back().lines.push_back(line);
    }
    return scenes;
}

// Reads decimal integers up to the first token that is not one. A malformed argument therefore
// shortens the list, and the bounds-checked access in run_scene throws.
std::vector<long> numbers(std::istringstream &ss)
{
    std::vector<long> v;
    long n;
    while (ss >> n)
        v.push_back(n);
    return v;
}

// Replays one scene on a span path; returns the number of mismatching words (reporting the first
// few).
int run_scene(const Scene &sc, int32_t path)
{
    clean_renderer();
    // Has to follow clean_renderer, because init applies the measured path choice over a forced
    // one.
    EXPECT_EQ(sw_set_simd_path(path), 1);
    int bad = 0;
    for (size_t li = 0; li < sc.lines.size(); li++) {
        std::istringstream ss(sc.lines[li]);
        std::string op;
        ss >> op;
        // Handled before numbers() runs, as its weights are floats: reading "1.5" as an integer
        // would stop at the point.
        if (op == "persp") {
            float q[3] = {};
            for (float &v : q)
                ss >> v;
            sw_set_perspective_triangle(1, q[0], q[1], q[2]);
            continue;
        }
        const std::vector<long> a = numbers(ss);
        auto i = [&](size_t k) { return int32_t(a.at(k)); };
        if (op == "poke")
            g_test_vram[(i(1) & 511) * 1024 + (i(0) & 1023)] = uint16_t(i(2));
        else if (op == "semi")
            sw_set_semi_transparency(i(0), uint32_t(i(1)));
        else if (op == "mask")
            sw_set_mask_bits(i(0), i(1));
        else if (op == "mod")
            sw_set_color_modulation(i(0), i(1), i(2), i(3));
        else if (op == "window")
            sw_set_texture_window(uint32_t(i(0)));
        else if (op == "area")
            sw_set_draw_area(i(0), i(1), i(2), i(3));
        else if (op == "gouraud")
            sw_draw_gouraud_triangle(i(0), i(1), uint16_t(i(2)), i(3), i(4), uint16_t(i(5)), i(6), i(7),
                                     uint16_t(i(8)));
        else if (op == "tex")
            sw_draw_textured_triangle(i(0), i(1), i(2), i(3), i(4), i(5), i(6), i(7), i(8), i(9), i(10), i(11),
                                      i(12), i(13), uint32_t(i(14)));
        else if (op == "stex")
            sw_draw_shaded_textured_triangle(i(0), i(1), i(2), i(3), uint32_t(i(4)), i(5), i(6), i(7), i(8),
                                             uint32_t(i(9)), i(10), i(11), i(12), i(13), uint32_t(i(14)), i(15),
                                             i(16), uint32_t(i(17)), i(18));
        else if (op == "srect")
            sw_draw_textured_rect_scaled(i(0), i(1), i(2), i(3), i(4), i(5), i(6), i(7), i(8), i(9),
                                         uint32_t(i(10)));
        else if (op == "expect") {
            // The next h lines hold w hex words each. For "expect 10 20 4 2", row 1, column 3 is
            // compared with word 21 * 1024 + 13 = 21517. Unlike poke, the coordinates are not
            // wrapped, so the region must lie inside VRAM.
            const int32_t x = i(0), y = i(1), w = i(2), h = i(3);
            for (int32_t r = 0; r < h; r++) {
                // Advancing the outer index consumes the row, so the main loop resumes after the
                // block and does not take pixel data for operations.
                std::istringstream row(sc.lines.at(++li));
                for (int32_t c = 0; c < w; c++) {
                    unsigned want = 0;
                    row >> std::hex >> want;
                    const unsigned got = g_test_vram[(y + r) * 1024 + x + c];
                    // The counter moves only on a mismatch: the first eight in a scene are
                    // printed, later ones are just counted.
                    if (got != want && bad++ < 8)
                        ADD_FAILURE() << sc.name << " (span path " << path << "): pixel (" << x + c << ","
                                      << y + r << ") is " << std::hex << got << ", reference " << want;
                }
            }
        } else
            ADD_FAILURE() << sc.name << ": unknown scene operation " << op;
    }
    return bad;
}

// The span paths this CPU can run: the portable one always, AVX2 where present.
std::vector<int32_t> span_paths()
{
    std::vector<int32_t> paths{SW_SIMD_PORTABLE};
    // The probe leaves AVX2 selected when it succeeds, which is harmless because run_scene forces
    // its own path.
    if (sw_set_simd_path(SW_SIMD_AVX2))
        paths.push_back(SW_SIMD_AVX2);
    return paths;
}

TEST(SwRasterReference, EveryScenePixelMatchesTheReference)
{
    const std::vector<Scene> scenes = load_scenes();
    ASSERT_GE(scenes.size(), 8u) << "scene file missing or short";
    const std::vector<int32_t> paths = span_paths();
    if (paths.size() < 2)
        std::printf("note: this CPU has no AVX2; only the portable span path is checked\n");
    for (const Scene &sc : scenes) {
        size_t expects = 0;
        for (const std::string &l : sc.lines)
            expects += l.rfind("expect", 0) == 0;
        // Without an expect block run_scene would compare nothing and return 0, a pass that proves
        // nothing.
        ASSERT_GT(expects, 0u) << sc.name;
        for (const int32_t path : paths)
            EXPECT_EQ(run_scene(sc, path), 0) << "scene: " << sc.name << ", span path " << path;
    }
}

// The reference scenes must actually draw: a region left all background would prove nothing.
TEST(SwRasterReference, ScenesDrawSomething)
{
    for (const Scene &sc : load_scenes()) {
        clean_renderer();
        size_t pokes = 0;
        for (const std::string &l : sc.lines)
            pokes += l.rfind("poke", 0) == 0;
        run_scene(sc, SW_SIMD_PORTABLE);
        size_t changed = 0;
        // Count words that differ from what the pokes alone left: replay the pokes into a copy.
        std::vector<uint16_t> pokes_only(1024 * 512, 0);
        for (const std::string &l : sc.lines) {
            if (l.rfind("poke", 0) != 0)
                continue;
            int x, y, v;
            std::sscanf(l.c_str(), "poke %d %d %d", &x, &y, &v);
            // Wraps coordinates as the replay does, so both pokes hit the same word: x 1030
            // becomes column 6.
            pokes_only[size_t(y & 511) * 1024 + (x & 1023)] = uint16_t(v);
        }
        // Covers all of VRAM, not just the expected regions; a drawn pixel equal to its background
        // does not count.
        for (size_t k = 0; k < pokes_only.size(); k++)
            changed += pokes_only[k] != g_test_vram[k];
        EXPECT_GT(changed, 100u) << "scene draws too little: " << sc.name << " (" << pokes << " pokes)";
    }
}

} // namespace
