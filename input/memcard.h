// memcard: the memory-card files behind SIO0's card slots. A placeholder until the cards exist: no
// slot holds an image, so there is never anything to write back. Main thread only.
#pragma once

#include <string>

// Writes every dirty card image back to its file.
void memcard_flush_all();

// One card slot as start-up binds it: an explicit file (empty: folder/cardN.mcd) and its enable flag.
struct MemcardSlotConfig {
    std::string path;
    int enabled;
};
// Binds slots 1 and 2 to their files (placeholder: nothing is bound).
void memcard_init_slots(const std::string &folder, const MemcardSlotConfig slots[2]);
