// Fill rate of the software rasteriser: a 320x240 screen covered again and again by layers of
// Gouraud, textured (4-, 8- and 15-bit, modulated and shaded) and semi-transparent triangles,
// sprites, flat rectangles and VRAM copies. Each layer covers the screen exactly once, so the pixel
// count is exact; above scale 1 both VRAM and the high-resolution surface are counted. Reported per
// layer at scale 1 and 4, as the whole mix, and as the mix without the flat rectangles (whose cheap
// fills would otherwise carry the figure). Layers run on both span paths (portable and AVX2) and on
// the path start-up measured as the faster for the layer's kind of span (the label names it); the
// mix runs on the measured paths. Allocations made while drawing are counted too (the
// rasteriser must make none). Rates are per second of wall time.
#include <atomic>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu/sw_renderer.h"

// Counted by the operator new of sw_raster_bench_alloc.cpp.
extern std::atomic<uint64_t> g_sw_bench_allocs;

namespace {

uint16_t vram[1024 * 512];

constexpr int32_t kScreenW = 320, kScreenH = 240;

void setup_textures()
{
    // 4-bit and 8-bit indexed pages at x 512 and 576, a 15-bit page at 640, CLUTs on row 480.
    for (int y = 0; y < 256; y++)
        for (int x = 512; x < 768; x++)
            vram[y * 1024 + x] = uint16_t((x * 2654435761u + y * 40503u) >> 7);
    for (int i = 0; i < 256; i++)
        vram[480 * 1024 + i] = uint16_t(i == 0 ? 0 : (i * 131) & 0x7FFF) | (i % 5 == 0 ? 0x8000 : 0);
}

// Two triangles per tile, the tiles covering the screen: every pixel exactly once per layer.
template <class Draw> void tiled(int32_t tw, int32_t th, Draw &&draw)
{
    for (int32_t y = 0; y < kScreenH; y += th)
        for (int32_t x = 0; x < kScreenW; x += tw) {
            const int32_t x1 = std::min(x + tw, kScreenW), y1 = std::min(y + th, kScreenH);
            draw(x, y, x1, y1);
        }
}

// The scene's layers; each covers the 320x240 screen exactly once.
void layer_gouraud()
{
    sw_set_semi_transparency(0, 0);
    tiled(16, 16, [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        sw_draw_gouraud_triangle(x0, y0, 0x001F, x1, y0, 0x03E0, x0, y1, 0x7C00);
        sw_draw_gouraud_triangle(x0, y1, 0x7C00, x1, y0, 0x03E0, x1, y1, 0x7FFF);
    });
}

void layer_textured_4bit_modulated()
{
    sw_set_semi_transparency(0, 0);
    sw_set_color_modulation(200, 150, 100, 0);
    tiled(32, 24, [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        const int32_t u1 = x1 - x0, v1 = y1 - y0;
        sw_draw_textured_triangle(x0, y0, 0, 0, x1, y0, u1, 0, x0, y1, 0, v1, 0, 480, 8);
        sw_draw_textured_triangle(x0, y1, 0, v1, x1, y0, u1, 0, x1, y1, u1, v1, 0, 480, 8);
    });
    sw_set_color_modulation(128, 128, 128, 0);
}

// Semi-transparent (mode 0) on the texels with bit 15.
void layer_textured_8bit_semi()
{
    sw_set_semi_transparency(1, 0);
    tiled(64, 48, [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        const int32_t u1 = x1 - x0, v1 = y1 - y0;
        sw_draw_textured_triangle(x0, y0, 0, 0, x1, y0, u1, 0, x0, y1, 0, v1, 0, 480, 9 | 1 << 7);
        sw_draw_textured_triangle(x0, y1, 0, v1, x1, y0, u1, 0, x1, y1, u1, v1, 0, 480, 9 | 1 << 7);
    });
}

void layer_shaded_textured_15bit()
{
    sw_set_semi_transparency(0, 0);
    tiled(32, 32, [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        const int32_t u1 = x1 - x0, v1 = y1 - y0;
        sw_draw_shaded_textured_triangle(x0, y0, 0, 0, 0x8080FF, x1, y0, u1, 0, 0x80FF80, x0, y1, 0, v1, 0xFF8080,
                                         0, 480, 10 | 2 << 7, 0);
        sw_draw_shaded_textured_triangle(x0, y1, 0, v1, 0xFF8080, x1, y0, u1, 0, 0x80FF80, x1, y1, u1, v1, 0x404040,
                                         0, 480, 10 | 2 << 7, 0);
    });
}

void layer_gouraud_semi()
{
    sw_set_semi_transparency(1, 1);
    tiled(24, 20, [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        sw_draw_gouraud_triangle(x0, y0, 0x0842, x1, y0, 0x1084, x0, y1, 0x2108);
        sw_draw_gouraud_triangle(x0, y1, 0x2108, x1, y0, 0x1084, x1, y1, 0x0421);
    });
}

void layer_flat_rect_semi()
{
    sw_set_semi_transparency(1, 2);
    tiled(40, 30, [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        sw_draw_flat_rect(x0, y0, x1 - x0, y1 - y0, 0x0421);
    });
}

// Half of the sprites semi-transparent (mode 3).
void layer_sprites_4bit()
{
    tiled(16, 16, [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        sw_set_semi_transparency((x0 / 16) & 1, 3);
        sw_draw_textured_rect(x0, y0, x1 - x0, y1 - y0, 0, 0, 0, 480, 8);
    });
}

void layer_flat_rect()
{
    sw_set_semi_transparency(0, 0);
    tiled(80, 60, [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        sw_draw_flat_rect(x0, y0, x1 - x0, y1 - y0, 0x1234);
    });
}

// VRAM to VRAM copies in 64x48 blocks from the texture pages onto the screen (no mask test), and
// the same with the mask test on, which takes the per-pixel path (about half the copied texels
// carry bit 15, so later passes skip about half the pixels).
void layer_copy()
{
    sw_set_mask_bits(0, 0);
    tiled(64, 48, [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        sw_copy_rect(512 + x0 / 2, y0, x0, y0, x1 - x0, y1 - y0);
    });
}

void layer_copy_masked()
{
    sw_set_mask_bits(0, 1);
    tiled(64, 48, [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        sw_copy_rect(512 + x0 / 2, y0, x0, y0, x1 - x0, y1 - y0);
    });
    sw_set_mask_bits(0, 0);
}

struct Layer {
    const char *name;
    void (*draw)();
    bool flat_fill;    // a flat rectangle: left out of the "no flat rectangles" mix
    int32_t span_kind; // SW_SPAN_* of its triangles; -1: no triangles
};

const Layer kLayers[] = {
    {"gouraud_tri", layer_gouraud, false, SW_SPAN_GOURAUD},
    {"tex4_modulated_tri", layer_textured_4bit_modulated, false, SW_SPAN_TEXTURED},
    {"tex8_semi_tri", layer_textured_8bit_semi, false, SW_SPAN_TEXTURED},
    {"tex15_shaded_tri", layer_shaded_textured_15bit, false, SW_SPAN_SHADED_TEXTURED},
    {"gouraud_semi_tri", layer_gouraud_semi, false, SW_SPAN_GOURAUD},
    {"flat_rect_semi", layer_flat_rect_semi, true, -1},
    {"sprites_4bit", layer_sprites_4bit, false, -1},
    {"flat_rect", layer_flat_rect, true, -1},
    {"copy", layer_copy, false, -1},
    {"copy_masked", layer_copy_masked, false, -1},
};

// One pass of the scene; returns the screen pixels covered.
int64_t draw_scene(bool with_flat_fills)
{
    sw_set_color_modulation(128, 128, 128, 0);
    int64_t layers = 0;
    for (const Layer &l : kLayers) {
        if (l.flat_fill && !with_flat_fills)
            continue;
        l.draw();
        ++layers;
    }
    return layers * kScreenW * kScreenH;
}

void prepare(int32_t scale)
{
    sw_wide_configure(0, 0);
    sw_renderer_set_scale(scale);
    sw_renderer_init(vram);
    setup_textures();
}

void report(benchmark::State &state, int32_t scale, int64_t screen_pixels, uint64_t allocs)
{
    // Pixels written: VRAM plus, above scale 1, the s x s blocks of the high-resolution surface.
    const int64_t written = screen_pixels * (scale > 1 ? 1 + scale * scale : 1);
    state.counters["pixels/s"] = benchmark::Counter(double(written), benchmark::Counter::kIsRate);
    state.counters["screen_px/s"] = benchmark::Counter(double(screen_pixels), benchmark::Counter::kIsRate);
    state.counters["allocs"] = double(allocs);
    sw_renderer_set_scale(1);
}

// range(0): scale; range(1): 1 with the flat rectangles, 0 without.
void BM_sw_raster_mixed_scene(benchmark::State &state)
{
    const int32_t scale = int32_t(state.range(0));
    const bool flat = state.range(1) != 0;
    prepare(scale);
    int64_t screen_pixels = 0;
    const uint64_t allocs_before = g_sw_bench_allocs.load();
    for (auto _ : state) {
        screen_pixels += draw_scene(flat);
        benchmark::ClobberMemory();
    }
    report(state, scale, screen_pixels, g_sw_bench_allocs.load() - allocs_before);
}

// One layer alone, to see where the time of the mixed scene goes. range(0): layer; range(1): scale;
// range(2): span path (SW_SIMD_PORTABLE, SW_SIMD_AVX2 or SW_SIMD_MEASURED).
void BM_sw_raster_layer(benchmark::State &state)
{
    const Layer &layer = kLayers[state.range(0)];
    const int32_t scale = int32_t(state.range(1));
    prepare(scale);
    if (!sw_set_simd_path(int32_t(state.range(2)))) {
        state.SkipWithError("span path not available on this CPU");
        return;
    }
    std::string label = layer.name;
    if (state.range(2) == SW_SIMD_MEASURED && layer.span_kind >= 0)
        label += sw_simd_path(layer.span_kind) == SW_SIMD_AVX2 ? " (avx2)" : " (portable)";
    state.SetLabel(label);
    int64_t screen_pixels = 0;
    const uint64_t allocs_before = g_sw_bench_allocs.load();
    sw_set_color_modulation(128, 128, 128, 0);
    for (auto _ : state) {
        layer.draw();
        screen_pixels += kScreenW * kScreenH;
        benchmark::ClobberMemory();
    }
    report(state, scale, screen_pixels, g_sw_bench_allocs.load() - allocs_before);
}

BENCHMARK(BM_sw_raster_mixed_scene)
    ->ArgNames({"scale", "flat_rects"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({4, 1})
    ->Args({4, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_sw_raster_layer)
    ->ArgNames({"layer", "scale", "simd"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, int(sizeof kLayers / sizeof kLayers[0]) - 1, 1), {1, 4},
                   {SW_SIMD_PORTABLE, SW_SIMD_AVX2, SW_SIMD_MEASURED}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace
