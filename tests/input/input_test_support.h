// Test support for the input folder: a scratch folder per test case and whole-file reads.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "host/host_frame.h"
#include "host/host_input.h"
#include "input/dev_input.h"
#include "input/input_config.h"
#include "input/sio.h"
#include "tests/runtime/config/scratch_util.h"
#include "tests/runtime/core/interp_test_support.h"

namespace inputtest {

// A scratch folder per test case and whole-file reads and writes, shared with the config tests.
using cfgtest::read_file;
using cfgtest::scratch_dir;
using cfgtest::write_file;

// Files in dir other than the named ones (left-over temporaries).
inline int stray_files(const std::filesystem::path &dir, std::initializer_list<const char *> keep)
{
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        bool kept = false;
        for (const char *k : keep)
            kept = kept || e.path().filename() == k;
        n += kept ? 0 : 1;
    }
    return n;
}

// A machine for the guest programs that drive SIO0: the interpreter, the GPU, the host frame run
// headless at every VBlank, the host input and the port at their power-on state.
inline void reset_sio_guest_machine(CPUState &cpu)
{
    interp_test_reset(cpu);
    gpu_init();
    host_frame_reset();
    host_input_reset();
    input_config_reset();
    dev_input_reset();
    sio_init();
    g_headless = 1;
    gpu_set_vblank_callback(sdl_vblank_present);
}

} // namespace inputtest
