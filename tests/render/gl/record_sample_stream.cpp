// Records the sample game's backend-call stream: the sample booted from its disc on the stand-in BIOS,
// headless, with a recording table in front of the software renderer, for a number of VBlanks.
// Usage: gl_sample_stream_record OUT FRAMES
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/gr_backend.h"
#include "tests/guest/guest_machine.h"
#include "tests/render/gl/backend_stream.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUT FRAMES\n", argv[0]);
        return 2;
    }
    const long frames = std::strtol(argv[2], nullptr, 10);
    if (frames <= 0 || frames > 100000) {
        std::fprintf(stderr, "%s: FRAMES must be 1..100000\n", argv[2]);
        return 2;
    }
    std::vector<uint32_t> words;
    bstream::g_rec = &words;
    gr_install_backend_for_test(&bstream::kRecorder, 0);
    std::string err;
    if (!guest_machine_power_on(err, VM_SAMPLE_CUE)) {
        std::fprintf(stderr, "sample boot: %s\n", err.c_str());
        return 1;
    }
    gpu_set_vblank_callback([] {
        bstream::mark_frame();
        guest_machine_vblank();
    });
    guest_machine_run(uint32_t(frames));
    if (!bstream::save(argv[1], words, err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    std::printf("%zu words, %ld frames\n", words.size(), frames);
    return 0;
}
