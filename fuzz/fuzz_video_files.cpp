// video.ini and tuning.ini: any text reads without a crash; what it reads is written, read and
// written again to the same text. The first input byte picks the file. A file is taken when what is
// written from it is not what an empty file gives.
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

namespace {

// What the writer leaves after the reader took the file at p (tuning.ini or video.ini).
std::string load_and_save(bool tuning, const std::filesystem::path &p)
{
    host_video_reset();
    if (tuning) {
        load_tuning_file(p.string());
        fuzz::require(save_tuning_ini(), "tuning.ini is written");
    } else {
        host_video_state().video_ini_path = p.string();
        load_video_config();
        fuzz::require(save_video_ini(), "video.ini is written");
    }
    return fuzz::read_back(p);
}

// What the writer leaves for an empty file: the defaults.
const std::string &defaults(bool tuning)
{
    static const std::string text[2] = {
        load_and_save(false, fuzz::write_scratch("defaults-video.ini", nullptr, 0)),
        load_and_save(true, fuzz::write_scratch("defaults-tuning.ini", nullptr, 0)),
    };
    return text[tuning ? 1 : 0];
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool tuning = data[0] & 1;
    const std::string &plain = defaults(tuning);
    const std::filesystem::path p = fuzz::write_scratch(tuning ? "tuning.ini" : "video.ini", data + 1, size - 1);
    const std::string first = load_and_save(tuning, p);
    fuzz::require(load_and_save(tuning, p) == first, "write, read, write is stable");
    if (first != plain)
        fuzz::accepted();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
