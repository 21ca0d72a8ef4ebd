// memcard: placeholder with no card images.
#include "input/memcard.h"

void memcard_flush_all() {}

void memcard_init_slots(const std::string &, const MemcardSlotConfig *) {}
