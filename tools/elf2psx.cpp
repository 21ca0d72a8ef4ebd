// elf2psx: command-line front of the ELF -> PS-X EXE converter used to build guest test programs.
// Usage: elf2psx [--stack ADDR] <input.elf> <output.exe>
#include "tools/elf2psx.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Collects the arguments into an options value and two paths, passes them to elf2psx_convert_file
// and reports the outcome as an exit code: 0 for success, 1 for a failed conversion, 2 for a bad
// command line.
static bool parse_u32(const char *text, uint32_t &out)
{
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 0);
    // Base 0 takes 0x801FFF00 as hex and 010 as octal 8. strtoull negates a value after a minus
    // sign instead of failing, so the sign is tested separately.
    if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFull || text[0] == '-')
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

int main(int argc, char **argv)
{
    Elf2PsxOptions opts;
    const char *paths[2] = {nullptr, nullptr};
    int npaths = 0;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--stack") == 0 && i + 1 < argc) {
            if (!parse_u32(argv[++i], opts.stack_addr)) {
                std::fprintf(stderr, "elf2psx: bad --stack value '%s'\n", argv[i]);
                return 2;
            }
            continue;
        }
        // A --stack with no value after it also lands here and gets the usage text.
        if (argv[i][0] == '-' || npaths == 2) {
            std::fprintf(stderr, "usage: elf2psx [--stack ADDR] <input.elf> <output.exe>\n");
            return 2;
        }
        paths[npaths++] = argv[i];
    }
    if (npaths != 2) {
        std::fprintf(stderr, "usage: elf2psx [--stack ADDR] <input.elf> <output.exe>\n");
        return 2;
    }
    std::string err;
    if (!elf2psx_convert_file(paths[0], paths[1], opts, err)) {
        std::fprintf(stderr, "elf2psx: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
