// gp0_replay: command-line front of the GPU word replayer.
// Usage: gp0_replay [--scale N] <words.txt> <output-prefix>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/gp0_replay.h"

// Gathers one option and two paths, runs gp0_replay_file and exits with 0 for success, 1 for a
// failed replay or 2 for a bad command line.
int main(int argc, char **argv)
{
    Gp0ReplayOptions opts;
    const char *paths[2] = {nullptr, nullptr};
    int npaths = 0;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) {
            char *end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            // Needs no errno check: on overflow strtol returns the largest or smallest long, which
            // the range test refuses.
            if (end == argv[i] || *end != '\0' || v < 1 || v > 4) {
                std::fprintf(stderr, "gp0_replay: bad --scale value '%s' (1..4)\n", argv[i]);
                return 2;
            }
            opts.scale = int32_t(v);
            continue;
        }
        if (npaths == 2) {
            // A third path makes the count 3, so the check after the loop prints the usage text.
            npaths = 3;
            break;
        }
        paths[npaths++] = argv[i];
    }
    if (npaths != 2) {
        std::fprintf(stderr, "usage: gp0_replay [--scale N] <words.txt> <output-prefix>\n");
        return 2;
    }
    std::string err;
    if (!gp0_replay_file(paths[0], paths[1], opts, err)) {
        std::fprintf(stderr, "gp0_replay: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
