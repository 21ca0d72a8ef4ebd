// overlay_watch: least form; no page is watched until the overlay watch is built.
#include "runtime/core/overlay_watch.h"

void overlay_watch_reset() {}

void overlay_watch_note_write(uint32_t, uint32_t) {}
