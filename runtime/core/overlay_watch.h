// overlay_watch: watched RAM pages and their write generations. Least form: nothing is watched.
#pragma once

#include <cstdint>

void overlay_watch_reset();
// Bus note before every store to RAM.
void overlay_watch_note_write(uint32_t phys, uint32_t size);
