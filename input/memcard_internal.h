// memcard_internal: what the card-file module's own files share. Private to input/.
#pragma once

#include "input/memcard.h"

// The slot record (null for a bad slot), for the import.
MemcardSlot *memcard_slot_record(int slot);
