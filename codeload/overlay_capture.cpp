// overlay_capture: placeholder; capture is never on.
#include "codeload/overlay_capture.h"

void overlay_capture_before_dma(uint32_t, uint32_t) {}

void overlay_capture_on_dma(uint32_t, uint32_t, const uint8_t *) {}

void overlay_autocapture_tick() {}

void autocompile_shutdown() {}

void overlay_autocapture_shutdown() {}

void overlay_capture_wait_pending() {}

void overlay_capture_write_json() {}
