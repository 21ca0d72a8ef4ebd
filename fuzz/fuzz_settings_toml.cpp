// settings.toml: never throws; a file that loads saves to a text that loads to the same record
// and saves to the same text again (save-load-save stable).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/config/user_settings.h"

namespace {

std::string read_all(const std::filesystem::path &p)
{
    std::FILE *f = std::fopen(p.c_str(), "rb");
    if (!f)
        std::abort();
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::filesystem::path in = fuzz::write_scratch("settings.toml", data, size);
    const VelmorathV4::UserSettings first = VelmorathV4::load_user_settings(in);
    if (first.parse_failed) {
        fuzz::require(!first.parse_error.empty(), "a broken file has a reason");
        return 0;
    }
    const std::filesystem::path a = fuzz::scratch_dir() / "saved_a.toml";
    const std::filesystem::path b = fuzz::scratch_dir() / "saved_b.toml";
    std::string err;
    fuzz::require(VelmorathV4::save_user_settings(a, first, err), "a loaded record saves");
    const VelmorathV4::UserSettings second = VelmorathV4::load_user_settings(a);
    fuzz::require(!second.parse_failed, "what was saved loads");
    fuzz::require(VelmorathV4::save_user_settings(b, second, err), "the reloaded record saves");
    fuzz::require(read_all(a) == read_all(b), "save, load, save gives the same text");
    return 0;
}
