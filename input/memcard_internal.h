// memcard_internal: what the card-file module's own files share. Private to input/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "input/memcard.h"

// The slot record (null for a bad slot), for the import.
MemcardSlot *memcard_slot_record(int slot);
// Writes image to the slot's bound file and, only once that succeeded, makes it the slot's clean
// card. False with the reason in err (bad slot, no bound file, failed write); the slot is then
// unchanged. Waits for the writer thread's copy of the slot first, so none lands afterwards.
bool memcard_save_and_install(int slot, const uint8_t *image, std::string &err);

// XOR of n bytes: the checksum byte of a card frame covers its first 127 bytes.
inline uint8_t mc_xor_bytes(const uint8_t *p, size_t n)
{
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i)
        x ^= p[i];
    return x;
}
