// fmv_external: replacement full-motion video decoded from external files and shown in place of the
// game's own movies. A placeholder until movie playback exists: no replacement video ever plays.
// Main thread only.
#pragma once

#include <cstdint>

// 1 while a replacement video plays.
int32_t fmv_external_active();
// Per-VBlank driver: non-zero when a replacement frame should be shown for the sector at lba.
int32_t fmv_external_update(int32_t lba, uint64_t color_decodes, int64_t color_age_cycles);
// The current frame's ARGB pixels and size, or null.
const uint32_t *fmv_external_frame(int32_t *width, int32_t *height);
int32_t fmv_external_frame_index();
// Changes when a new video starts.
int32_t fmv_external_generation();

// Loads the replacement-video manifest from folder/fmv (none in the placeholder).
void fmv_external_init(const char *folder);
// Replacement playback and its frame interpolation on or off.
void fmv_external_set_enabled(int on);
void fmv_external_set_interp(int on);
