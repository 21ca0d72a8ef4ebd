// SIO0's savestate section: a refused section changes nothing; an accepted one writes back the same
// fields, the port then carries a card read and a pad poll without fault, and after the resync a
// deselect leaves the card idle.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "input/sio.h"
#include "input/sio_snapshot.h"

namespace {

std::vector<uint8_t> current()
{
    std::vector<uint8_t> b(sio_snapshot_bytes());
    sio_snapshot_write(b.data());
    return b;
}

void bytes_through_the_port(const uint8_t *data, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        sio_write(0x1F801040, data[i]);
        sio_advance(1258);
        (void)sio_read(0x1F801040);
        (void)sio_read(0x1F801044);
    }
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    sio_init();
    sio_connect_pad(0);
    const std::vector<uint8_t> before = current();
    const int valid = sio_snapshot_validate(data, size);
    if (!sio_snapshot_read(data, size)) {
        fuzz::require(valid == 0, "validation and reading agree");
        fuzz::require(current() == before, "a refused section changes nothing");
        return 0;
    }
    fuzz::accepted();
    fuzz::require(valid == 1, "validation and reading agree");
    const std::vector<uint8_t> after = current();
    fuzz::require(sio_snapshot_read(after.data(), after.size()) == 1, "a written section is accepted");
    fuzz::require(current() == after, "write, read, write is stable");
    static const uint8_t traffic[] = {0x81, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42};
    bytes_through_the_port(traffic, sizeof traffic);
    sio_write(0x1F80104A, 0);
    bytes_through_the_port(traffic, sizeof traffic);
    // The resync resumes the state's transfer when the section names its cards, else starts clean;
    // either way a deselect (select, then release) then leaves the card idle.
    sio_resync_after_restore();
    sio_write(0x1F80104A, 0x0002);
    sio_write(0x1F80104A, 0);
    fuzz::require(sio_card_protocol_active() == 0, "a deselect after the resync leaves the card idle");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
