// text_xlate: in-game text translation. Only the least form exists yet: translation is off, so the
// VRAM upload hook leaves the uploaded glyphs alone. Main thread only.
#pragma once

#include <cstdint>

// Reapplies translated glyph patches overlapping a finished CPU-to-VRAM upload.
void text_xlate_vram_upload(int32_t x, int32_t y, int32_t w, int32_t h);
