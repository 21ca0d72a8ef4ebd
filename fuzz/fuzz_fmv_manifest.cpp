// Replacement-video manifest: any bytes give entries that all name a usable file inside the fmv
// folder, with every refused or fileless object accounted for by a problem line.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "movie/fmv_manifest.h"

static int one_input(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<FmvEntry> entries;
    std::vector<std::string> problems;
    fmv_manifest_parse(text, entries, problems);
    size_t objects = 0;
    for (size_t p = text.find('{'); p != std::string_view::npos; p = text.find('{', p + 1)) {
        const size_t close = text.find('}', p + 1);
        ++objects;
        if (close == std::string_view::npos)
            break;
        p = close;
    }
    fuzz::require(entries.size() + problems.size() == objects, "every object is an entry or a problem");
    for (const FmvEntry &e : entries) {
        std::string why;
        fuzz::require(fmv_manifest_name_ok(e.file, why), "every entry's file name is allowed");
        fuzz::require(e.file.find("..") == std::string::npos && e.file[0] != '/', "no entry leaves the folder");
    }
    if (!entries.empty() && problems.empty())
        fuzz::accepted();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
