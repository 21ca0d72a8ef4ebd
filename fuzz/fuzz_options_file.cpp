// The per-game ".options" file through game_options_configure: three fields (a byte "volume" with
// the range 0..3, a halfword "speed" and an unnamed "f") read from a file made of the input. The
// property is a whole-line reading: a field takes a value only from a line of its own that begins
// "<name>=" (not a comment, not the tail of a longer line), the last such line in its range wins,
// and a newer format_version anywhere before it keeps the whole file unused; worked out here line
// by line over the same bytes.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "mods/game_options.h"

namespace {

struct Field {
    const char *name;
    uint32_t addr;
    uint8_t width;
    int32_t lo, hi;
};
const Field kFields[] = {
    {"volume", 0x80100000u, 1, 0, 3},
    {"speed", 0x80100010u, 2, INT32_MIN, INT32_MAX},
    {"f", 0x80100020u, 1, INT32_MIN, INT32_MAX},
};
constexpr int kCount = 3;
constexpr uint32_t kGuest = 0xC0DE; // what the guest's init store writes; kept when no value applies

int32_t clamped(const std::string &text)
{
    const long long v = std::strtoll(text.c_str(), nullptr, 0);
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v);
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    const std::filesystem::path file = fuzz::write_scratch("game.options", data, size);
    const std::string text(reinterpret_cast<const char *>(data), size);
    // The model: lines split at every line feed, each taken whole.
    bool taken[kCount] = {};
    int32_t value[kCount] = {};
    bool any = false, newer = false;
    for (size_t at = 0; at <= text.size() && !newer;) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (line.empty() || line[0] == '#' || line[0] == '\r')
            continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string name = line.substr(0, eq);
        const int32_t v = clamped(line.substr(eq + 1));
        if (name == "format_version") {
            newer = v > 1;
            continue;
        }
        for (int i = 0; i < kCount; ++i) {
            if (name != kFields[i].name)
                continue;
            if (v >= kFields[i].lo && v <= kFields[i].hi) {
                taken[i] = true;
                value[i] = v;
                any = true;
            }
            break;
        }
    }
    uint32_t addrs[kCount];
    uint8_t widths[kCount];
    const char *names[kCount];
    int32_t los[kCount], his[kCount];
    for (int i = 0; i < kCount; ++i) {
        addrs[i] = kFields[i].addr;
        widths[i] = kFields[i].width;
        names[i] = kFields[i].name;
        los[i] = kFields[i].lo;
        his[i] = kFields[i].hi;
    }
    fuzz::require(game_options_configure(file.c_str(), addrs, widths, names, los, his, kCount), "the fields declare");
    for (int i = 0; i < kCount; ++i) {
        const uint32_t want = !newer && any && taken[i] ? uint32_t(value[i]) : kGuest;
        fuzz::require(psx_game_option_store(kFields[i].addr, kGuest) == want, "a field takes its own lines' value");
    }
    if (!newer && any)
        fuzz::accepted();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
