// ui_fonts_bench: psx_ui_init and psx_ui_reset over a folder of the five menu faces, as start-up
// loads them: the faces the build ships (read and known by their SHA-256: the baseline), and the
// same folder with another fonts-dejavu-core face as the sans face (read, then walked by the kit's
// font check before stb_truetype sees it). The difference is the check's cost at start-up.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "ui/psx_ui.h"

namespace {

namespace fs = std::filesystem;

// A folder of the shipped faces with the named file as the sans face ("" keeps the shipped one).
std::string folder(const std::string &sans)
{
    const fs::path dir = fs::path(VM_BENCH_FONT_DIR) / (sans.empty() ? "shipped" : fs::path(sans).stem().string());
    fs::create_directories(dir);
    for (const char *name : {"sans.ttf", "sans-bold.ttf", "mono.ttf", "mono-bold.ttf", "symbols.ttf"})
        fs::copy_file(fs::path(VM_MENU_ASSETS) / name, dir / name, fs::copy_options::overwrite_existing);
    if (!sans.empty())
        fs::copy_file(sans, dir / "sans.ttf", fs::copy_options::overwrite_existing);
    return dir.string();
}

void load(benchmark::State &st, const std::string &sans)
{
    const std::string dir = folder(sans);
    psx_ui_reset();
    if (!psx_ui_init(dir.c_str())) {
        st.SkipWithError("the fonts do not load");
        return;
    }
    for (auto _ : st) {
        psx_ui_reset();
        benchmark::DoNotOptimize(psx_ui_init(dir.c_str()));
    }
    psx_ui_reset();
}

void BM_ShippedFaces(benchmark::State &st) { load(st, ""); }
void BM_SerifAsSans(benchmark::State &st) { load(st, "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"); }
void BM_CondensedAsSans(benchmark::State &st) { load(st, "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf"); }

} // namespace

BENCHMARK(BM_ShippedFaces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerifAsSans)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CondensedAsSans)->Unit(benchmark::kMillisecond);
