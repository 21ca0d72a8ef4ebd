// Root counter snapshot: a refused state changes nothing; an accepted one reads back equal and the
// counters then advance and answer their interrupt query.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "runtime/core/timers.h"

namespace {

// The input bytes are copied straight over this struct, so field order and padding decide what a
// corpus file means: the counters take bytes 0 to 5, and mode starts at byte 8.
struct Snap {
    uint16_t counter[3];
    uint32_t mode[3];
    uint16_t target[3];
    uint32_t toggle[3];
    uint32_t frac[3];
    bool operator==(const Snap &o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};

Snap current()
{
    Snap s{};
    timers_get_snapshot(s.counter, s.mode, s.target, s.toggle, s.frac);
    return s;
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    timers_init();
    const Snap before = current();
    Snap in{};
    // A short input leaves the remaining fields zero, and bytes past the struct are ignored; 8
    // bytes set only the counters.
    std::memcpy(&in, data, size < sizeof in ? size : sizeof in);
    if (!timers_set_snapshot(in.counter, in.mode, in.target, in.toggle, in.frac)) {
        fuzz::require(current() == before, "a refused snapshot changes nothing");
        return 0;
    }
    fuzz::accepted();
    // Compared with its own read-back rather than with in, so the setter may normalise values it
    // accepts.
    const Snap after = current();
    fuzz::require(timers_set_snapshot(after.counter, after.mode, after.target, after.toggle, after.frac) == 1,
                  "a read-back state is accepted");
    fuzz::require(current() == after, "get, set, get is stable");
    (void)timers_cycles_to_irq(7);
    // Runs last because advancing may move the counters compared above; no result is checked here.
    timers_advance(100000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
