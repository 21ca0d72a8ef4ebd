// keybinds: placeholder; nothing is claimed.
#include "input/keybinds.h"

#include <cstring>

void psx_keybinds_host_keys(const uint8_t *state, uint8_t out[512])
{
    if (!out)
        return;
    if (!state)
        std::memset(out, 0, 512);
    else
        std::memcpy(out, state, 512);
}
