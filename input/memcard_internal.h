// memcard_internal: what the card-file module's own files share. Private to input/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/memcard.h"

// The slot record (null for a bad slot), for the import.
MemcardSlot *memcard_slot_record(int slot);

// XOR of n bytes: the checksum byte of a card frame covers its first 127 bytes.
inline uint8_t mc_xor_bytes(const uint8_t *p, size_t n)
{
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i)
        x ^= p[i];
    return x;
}
