// Fill rate of the software rasteriser on a mixed scene: a 320x240 screen covered again and again
// by layers of Gouraud, textured (4-, 8- and 15-bit, modulated and shaded) and semi-transparent
// triangles and rectangles, at scale 1 and scale 4. Each layer covers the screen exactly once, so
// the pixel count is exact; at scale 4 both VRAM and the high-resolution surface are counted.
// Allocations made while drawing are counted too (the rasteriser must make none).
#include <atomic>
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

// One pass of the scene; returns the screen pixels covered (layers x 320 x 240).
int64_t draw_scene()
{
    int64_t layers = 0;
    sw_set_semi_transparency(0, 0);
    sw_set_color_modulation(128, 128, 128, 0);

    // Gouraud, 16x16 tiles.
    tiled(16, 16, [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        sw_draw_gouraud_triangle(x0, y0, 0x001F, x1, y0, 0x03E0, x0, y1, 0x7C00);
        sw_draw_gouraud_triangle(x0, y1, 0x7C00, x1, y0, 0x03E0, x1, y1, 0x7FFF);
    });
    layers++;

    // Textured 4-bit with modulation, 32x24 tiles.
    sw_set_color_modulation(200, 150, 100, 0);
    tiled(32, 24, [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        const int32_t u1 = x1 - x0, v1 = y1 - y0;
        sw_draw_textured_triangle(x0, y0, 0, 0, x1, y0, u1, 0, x0, y1, 0, v1, 0, 480, 8);
        sw_draw_textured_triangle(x0, y1, 0, v1, x1, y0, u1, 0, x1, y1, u1, v1, 0, 480, 8);
    });
    layers++;

    // Textured 8-bit, semi-transparent (mode 0) on the texels with bit 15, 64x48 tiles.
    sw_set_color_modulation(128, 128, 128, 0);
    sw_set_semi_transparency(1, 0);
    tiled(64, 48, [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        const int32_t u1 = x1 - x0, v1 = y1 - y0;
        sw_draw_textured_triangle(x0, y0, 0, 0, x1, y0, u1, 0, x0, y1, 0, v1, 0, 480, 9 | 1 << 7);
        sw_draw_textured_triangle(x0, y1, 0, v1, x1, y0, u1, 0, x1, y1, u1, v1, 0, 480, 9 | 1 << 7);
    });
    layers++;

    // Shaded textured 15-bit, 32x32 tiles.
    sw_set_semi_transparency(0, 0);
    tiled(32, 32, [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        const int32_t u1 = x1 - x0, v1 = y1 - y0;
        sw_draw_shaded_textured_triangle(x0, y0, 0, 0, 0x8080FF, x1, y0, u1, 0, 0x80FF80, x0, y1, 0, v1, 0xFF8080,
                                         0, 480, 10 | 2 << 7, 0);
        sw_draw_shaded_textured_triangle(x0, y1, 0, v1, 0xFF8080, x1, y0, u1, 0, 0x80FF80, x1, y1, u1, v1, 0x404040,
                                         0, 480, 10 | 2 << 7, 0);
    });
    layers++;

    // Semi-transparent Gouraud triangles (mode 1), 24x20 tiles.
    sw_set_semi_transparency(1, 1);
    tiled(24, 20, [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        sw_draw_gouraud_triangle(x0, y0, 0x0842, x1, y0, 0x1084, x0, y1, 0x2108);
        sw_draw_gouraud_triangle(x0, y1, 0x2108, x1, y0, 0x1084, x1, y1, 0x0421);
    });
    layers++;

    // Flat semi-transparent rectangles (mode 2), 40x30.
    sw_set_semi_transparency(1, 2);
    tiled(40, 30, [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        sw_draw_flat_rect(x0, y0, x1 - x0, y1 - y0, 0x0421);
    });
    layers++;

    // Sprites: 4-bit textured rectangles, 16x16, half of them semi-transparent (mode 3).
    sw_set_semi_transparency(0, 0);
    tiled(16, 16, [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        sw_set_semi_transparency((x0 / 16) & 1, 3);
        sw_draw_textured_rect(x0, y0, x1 - x0, y1 - y0, 0, 0, 0, 480, 8);
    });
    layers++;

    // Opaque flat rectangles (tiles), 80x60.
    sw_set_semi_transparency(0, 0);
    tiled(80, 60, [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        sw_draw_flat_rect(x0, y0, x1 - x0, y1 - y0, 0x1234);
    });
    layers++;

    return layers * kScreenW * kScreenH;
}

void BM_sw_raster_mixed_scene(benchmark::State &state)
{
    const int32_t scale = int32_t(state.range(0));
    sw_wide_configure(0, 0);
    sw_renderer_set_scale(scale);
    sw_renderer_init(vram);
    setup_textures();
    int64_t screen_pixels = 0;
    const uint64_t allocs_before = g_sw_bench_allocs.load();
    for (auto _ : state) {
        screen_pixels += draw_scene();
        benchmark::ClobberMemory();
    }
    const uint64_t allocs = g_sw_bench_allocs.load() - allocs_before;
    // Pixels written: VRAM plus, above scale 1, the s x s blocks of the high-resolution surface.
    const int64_t written = screen_pixels * (scale > 1 ? 1 + scale * scale : 1);
    state.counters["pixels/s"] = benchmark::Counter(double(written), benchmark::Counter::kIsRate);
    state.counters["screen_px/s"] = benchmark::Counter(double(screen_pixels), benchmark::Counter::kIsRate);
    state.counters["allocs"] = double(allocs);
    sw_renderer_set_scale(1);
}

BENCHMARK(BM_sw_raster_mixed_scene)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

} // namespace
