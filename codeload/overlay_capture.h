// overlay_capture: evidence of overlay code delivered by DMA (diagnostic only). Placeholder: off.
#pragma once

#include <cstdint>

void overlay_capture_before_dma(uint32_t ram_addr, uint32_t length);
void overlay_capture_on_dma(uint32_t ram_addr, uint32_t length, const uint8_t *bytes);

// Per-VBlank step of overlay autocapture (placeholder: nothing captured).
void overlay_autocapture_tick();

// ---- Shutdown (placeholder: no background compiler or capture writer runs) ----
void autocompile_shutdown();
void overlay_autocapture_shutdown();
void overlay_capture_wait_pending();
void overlay_capture_write_json();
