// Records the sample game's backend-call stream: the sample booted from its disc on the stand-in BIOS,
// headless, with a recording table in front of the software renderer, for a number of VBlanks. With
// "fg" the frame-generation sources of traced triangles are recorded too, as the GPU core hands them
// to a renderer whose frame generation is on.
// Usage: gl_sample_stream_record OUT FRAMES [fg]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/gpu_state.h"
#include "gpu/gr_backend.h"
#include "tests/guest/guest_machine.h"
#include "tests/render/gl/backend_stream.h"

int main(int argc, char **argv)
{
    const bool fg = argc == 4 && std::string(argv[3]) == "fg";
    if (argc != 3 && !fg) {
        std::fprintf(stderr, "usage: %s OUT FRAMES [fg]\n", argv[0]);
        return 2;
    }
    const long frames = std::strtol(argv[2], nullptr, 10);
    if (frames <= 0 || frames > 100000) {
        std::fprintf(stderr, "%s: FRAMES must be 1..100000\n", argv[2]);
        return 2;
    }
    std::vector<uint32_t> words;
    bstream::g_rec = &words;
    // The GPU core traces triangles to their projections only for the OpenGL renderer, so a stream
    // with sources records as that kind of backend (the drawing still goes to the software one).
    gr_install_backend_for_test(&bstream::kRecorder, fg ? 1 : 0);
    std::string err;
    if (!guest_machine_power_on(err, VM_SAMPLE_CUE)) {
        std::fprintf(stderr, "sample boot: %s\n", err.c_str());
        return 1;
    }
    if (fg) {
        GpuUpperHooks hooks = g_gpu_upper;
        hooks.gl_frame_generation = [] { return 1; };
        hooks.gl_fg_source = [](const int32_t ids[3], const int32_t coords[9], const int32_t extra[3],
                                const int32_t xs[3], const int32_t ys[3]) {
            std::vector<uint32_t> &w = *bstream::g_rec;
            w.push_back(bstream::kFgSource | 21u << 8);
            for (const int32_t *part : {ids, coords, extra, xs, ys})
                for (int k = 0; k < (part == coords ? 9 : 3); ++k)
                    w.push_back(uint32_t(part[k]));
        };
        gpu_set_upper_hooks(&hooks);
    }
    gpu_set_vblank_callback([] {
        bstream::mark_frame();
        guest_machine_vblank();
    });
    if (const GuestRunEnd end = guest_machine_run(uint32_t(frames)); end != GuestRunEnd::frame_limit) {
        std::fprintf(stderr, "the sample's %ld frames: %s\n", frames, guest_run_end_name(end));
        return 1;
    }
    if (!bstream::save(argv[1], words, err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    std::printf("%zu words, %ld frames\n", words.size(), frames);
    return 0;
}
