// video.ini and tuning.ini: any text reads without a crash; what it reads is written, read and
// written again to the same text. The first input byte picks the file.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/host_video.h"
#include "host/video_files.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The readers log every load on stdout.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool tuning = data[0] & 1;
    host_video_reset();
    const std::filesystem::path p = fuzz::write_scratch(tuning ? "tuning.ini" : "video.ini", data + 1, size - 1);
    if (tuning) {
        load_tuning_file(p.string());
        fuzz::require(save_tuning_ini(), "tuning.ini is written");
        const std::string first = fuzz::read_back(p);
        host_video_reset();
        load_tuning_file(p.string());
        fuzz::require(save_tuning_ini(), "tuning.ini is written again");
        fuzz::require(fuzz::read_back(p) == first, "tuning.ini write, read, write is stable");
        return 0;
    }
    host_video_state().video_ini_path = p.string();
    load_video_config();
    fuzz::require(save_video_ini(), "video.ini is written");
    const std::string first = fuzz::read_back(p);
    host_video_reset();
    host_video_state().video_ini_path = p.string();
    load_video_config();
    fuzz::require(save_video_ini(), "video.ini is written again");
    fuzz::require(fuzz::read_back(p) == first, "video.ini write, read, write is stable");
    return 0;
}
