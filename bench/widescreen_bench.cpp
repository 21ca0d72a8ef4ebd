// The widescreen layer's costs. The pre-pass over an ordering table in guest RAM (256 ranks of world
// quads with a 40-item HUD in the front rank, as a game frame sends it) with automatic UI on at 16:9,
// and the draw-time queries every primitive pays (screen tag, HUD anchor and automatic-UI item) with
// 1,000 tags stored, against the same queries with widescreen off.
#include <benchmark/benchmark.h>

#include <cstring>

#include "debug/debug_server.h"
#include "geometry/widescreen.h"
#include "runtime/core/psx_abi.h"

namespace {

constexpr uint32_t kOt = 0x00100000u; // RAM offset of the list
constexpr uint32_t kHud = 40;

uint32_t g_source = 0xFFFFFFFFu;
uint32_t g_words[16];
int32_t g_count = 0;

void display(WsDisplay *out) { *out = WsDisplay{0, 0, 320, 240, 0, 0}; }
void packet(uint32_t *s, int32_t *w, const uint32_t **b)
{
    *s = g_source;
    *w = g_count;
    *b = g_words;
}
WsMachineHooks make_hooks()
{
    WsMachineHooks h{};
    h.display = display;
    h.packet = packet;
    return h;
}
const WsMachineHooks kHooks = make_hooks();

void poke(uint32_t off, uint32_t w) { std::memcpy(g_psx_ram + off, &w, 4); }

// 256 ranks, each an empty node and `per_rank` world quads; the HUD's rectangles after the last one.
uint32_t build_list(uint32_t per_rank)
{
    uint32_t at = kOt, nodes = 0;
    auto link = [&](uint32_t words) {
        const uint32_t here = at;
        at += 4 * (words + 1);
        poke(here, words << 24 | (at & 0xFFFFFF));
        nodes++;
        return here + 4;
    };
    for (uint32_t r = 0; r < 256; r++) {
        link(0);
        for (uint32_t q = 0; q < per_rank; q++) {
            const uint32_t c = link(5);
            const uint32_t x = (r * 7 + q * 13) % 250, y = (r * 3 + q * 5) % 200;
            poke(c, 0x28404040u);
            poke(c + 4, y << 16 | x);
            poke(c + 8, y << 16 | (x + 40));
            poke(c + 12, (y + 30) << 16 | x);
            poke(c + 16, (y + 30) << 16 | (x + 40));
        }
    }
    for (uint32_t i = 0; i < kHud; i++) {
        const uint32_t c = link(3);
        poke(c, 0x60FFFFFFu);
        poke(c + 4, (10 + (i / 10) * 12) << 16 | (8 + (i % 10) * 30));
        poke(c + 8, 8u << 16 | 16u);
    }
    poke(at - 4 * 4, (3u << 24) | 0xFFFFFF); // the last HUD node ends the list
    return nodes;
}

void wide(bool on)
{
    s_frame_count = 100;
    gpu_ws_set_machine_hooks(&kHooks);
    gpu_ws_reset_for_tests();
    gpu_ws_set_full_2d(true);
    gpu_ws_set_auto_ui_squash(true);
    gpu_ws_configure(on ? 16 : 4, on ? 9 : 3, 0, 0, on ? 1 : 0);
}

void BM_Prepass(benchmark::State &state)
{
    wide(state.range(0) != 0);
    const uint32_t nodes = build_list(uint32_t(state.range(1)));
    for (auto _ : state) {
        gpu_ws_prepass_linked_list(0x80000000u | kOt);
        benchmark::DoNotOptimize(ws_ui_prepass_count);
    }
    state.counters["nodes"] = nodes;
    state.counters["kept"] = ws_ui_prepass_count;
    state.SetItemsProcessed(int64_t(state.iterations()) * nodes);
}
BENCHMARK(BM_Prepass)->ArgsProduct({{0, 1}, {4, 16}})->ArgNames({"wide", "quads_per_rank"});

// One primitive's draw-time queries: a tagged check, the HUD anchor, the automatic-UI item.
void BM_DrawQueries(benchmark::State &state)
{
    wide(state.range(0) != 0);
    build_list(4);
    gpu_ws_prepass_linked_list(0x80000000u | kOt);
    // 1,000 tagged packets spread over guest RAM, each a 4-word textured rectangle.
    for (uint32_t i = 0; i < 1000; i++) {
        const uint32_t node = 0x00180000u + i * 32;
        poke(node + 4, 0x64808080u);
        poke(node + 8, 0x00100010u);
        poke(node + 12, 0x7FC00000u);
        poke(node + 16, 0x00100010u);
        gpu_ws_tag_screen_prim(0x80000000u | node, 160);
    }
    uint32_t i = 0;
    for (auto _ : state) {
        const uint32_t node = 0x00180000u + (i++ % 2000) * 32; // half of them tagged
        g_source = 0x80000000u | (node + 4);
        g_count = 4;
        std::memcpy(g_words, g_psx_ram + node + 4, 16);
        int32_t side = 0;
        benchmark::DoNotOptimize(psx_ws_prim_is_tagged());
        benchmark::DoNotOptimize(ws_explicit_hud_anchor(&side));
        benchmark::DoNotOptimize(ws_auto_ui_item());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DrawQueries)->Arg(0)->Arg(1)->ArgName("wide");

} // namespace
