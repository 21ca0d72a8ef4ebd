// HD texture replacement per frame: the test draw program (uploads of textures and CLUTs, a fill, a
// copy and ten textured sprites) run once per iteration, with no pack and with a 500-texture
// CRC-32-keyed pack whose images are already decoded, on the software renderer and on the OpenGL
// renderer (llvmpipe on an EGL pbuffer, scale 4; each frame ends with a readback so GL's work counts).
// CPU time is the whole process's; bench/hd_textures_pairs.py runs the cases as interleaved pairs on one core.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/machine.h"
#include "devices/cdrom/iso_reader.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "render/gl/gl_host.h"
#include "render/gl/gl_renderer.h"
#include "runtime/core/psx_abi.h"
#include "tests/runtime/core/interp_test_support.h"
#include "tests/test_temp.h"
#include "textures/gpu_hd_textures.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMailbox = 0x80180000u;
constexpr uint32_t kMagic = 0x7E47D0E5u;

const fs::path &boot_exe()
{
    static const fs::path path = [] {
        PS1::ISOReader disc;
        std::string err;
        const fs::path p = vmtest::process_temp_dir("hd_bench_") / "HDDRAWS.EXE";
        if (!disc.Open(VM_HD_DISC_CUE, err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            std::exit(1);
        }
        std::vector<uint8_t> exe(disc.GetFileSize("HDDRAWS.EXE"));
        disc.ReadFile("HDDRAWS.EXE", exe.data(), exe.size());
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(exe.data()), std::streamsize(exe.size()));
        return p;
    }();
    return path;
}

bool frame(CPUState &cpu, bool gl)
{
    std::string err;
    ram_store_word(kMailbox, 0);
    if (!interp_test_load_exe(cpu, boot_exe().c_str(), err))
        return false;
    psx_scheduler_run(&cpu);
    if (gl) {
        uint16_t word = 0;
        gl_renderer_fbo_peek(0, 0, 1, 1, &word);
    }
    return ram_word_at(kMailbox) == kMagic;
}

// Arguments: renderer (0 software, 1 OpenGL), pack (0 none, 1 the 500-texture pack).
void BM_HdTextureFrame(benchmark::State &state)
{
    const bool gl = state.range(0) != 0, pack = state.range(1) != 0;
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    machine_assemble();
    CPUState cpu{};
    interp_test_reset(cpu);
    gpu_init();
    void *surface = nullptr;
    if (gl) {
        std::string err;
        surface = gl_host_egl_open(64, 64, err);
        GL_BACKEND.init(gpu_get_vram_ptr());
        GL_BACKEND.set_scale(4);
        if (!surface || gl_renderer_init_context_on(gl_host_egl(), surface) != 1) {
            state.SkipWithError(("OpenGL unavailable: " + err).c_str());
            return;
        }
        gr_set_backend(1);
        gpu_hd_textures_bind_vram(gpu_get_vram_ptr());
    }
    if (pack) {
        char err[256];
        if (gpu_hd_textures_configure(VM_HD_BENCH_PACK, 1, 0, err, sizeof err) != 1) {
            state.SkipWithError(err);
            return;
        }
    }
    // Warm-up: the first frames queue the decodes, later ones draw the decoded images.
    for (int i = 0; i < 3; ++i) {
        frame(cpu, gl);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (auto _ : state) {
        if (!frame(cpu, gl)) {
            state.SkipWithError("the program did not finish");
            break;
        }
    }
    HdTexturesDiag diag;
    gpu_hd_textures_get_diag(&diag);
    state.counters["ready_draws"] = double(diag.ready_draws);
    gpu_hd_textures_shutdown();
    if (gl) {
        gr_set_backend(0);
        gl_renderer_shutdown();
        gl_host_egl_close(surface);
    }
}

BENCHMARK(BM_HdTextureFrame)
    ->ArgNames({"gl", "pack"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond)
    // The decode worker and llvmpipe's threads count too.
    ->MeasureProcessCPUTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace
