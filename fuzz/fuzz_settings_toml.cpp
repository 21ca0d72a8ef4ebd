// settings.toml: never throws; a file that loads saves to a text that loads to the same record
// and saves to the same text again (save-load-save stable); saved over itself (kept in place, its
// comments and unknown keys around the rewritten lines) it still means the same record.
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

static int one_input(const uint8_t *data, size_t size)
{
    const std::filesystem::path in = fuzz::write_scratch("settings.toml", data, size);
    const VelmorathV4::UserSettings first = VelmorathV4::load_user_settings(in);
    if (first.parse_failed) {
        fuzz::require(!first.parse_error.empty(), "a broken file has a reason");
        return 0;
    }
    fuzz::accepted();
    const std::filesystem::path a = fuzz::scratch_dir() / "saved_a.toml";
    const std::filesystem::path b = fuzz::scratch_dir() / "saved_b.toml";
    const std::filesystem::path c = fuzz::scratch_dir() / "saved_c.toml";
    // Fresh files each time: a save over an existing file keeps that file's own layout.
    std::error_code ec;
    for (const std::filesystem::path &p : {a, b, c})
        std::filesystem::remove(p, ec);
    std::string err;
    fuzz::require(VelmorathV4::save_user_settings(a, first, err), "a loaded record saves");
    const VelmorathV4::UserSettings second = VelmorathV4::load_user_settings(a);
    fuzz::require(!second.parse_failed, "what was saved loads");
    fuzz::require(VelmorathV4::save_user_settings(b, second, err), "the reloaded record saves");
    fuzz::require(read_all(a) == read_all(b), "save, load, save gives the same text");
    // Saved over the file it came from, the file may be refused (a layout the writer does not edit)
    // but never changes its meaning.
    if (VelmorathV4::save_user_settings(in, first, err)) {
        const VelmorathV4::UserSettings kept = VelmorathV4::load_user_settings(in);
        fuzz::require(!kept.parse_failed, "a file saved in place loads");
        fuzz::require(VelmorathV4::save_user_settings(c, kept, err), "the record saved in place saves");
        fuzz::require(read_all(c) == read_all(a), "a save in place keeps the record's meaning");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
