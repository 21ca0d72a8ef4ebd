// debug_shots: the debug server's picture commands (screenshots of the displayed picture, of raw
// VRAM and of past frames in the display image ring, staged shots of the presented window) and the
// capture mark that freezes those rings. They live here because they read the GPU, the renderer and
// the present path; start-up registers the family with the debug server. Every file goes inside the
// debug output folder.
#pragma once

#include <cstdint>

struct DebugCommandFamily;

const DebugCommandFamily *debug_shots_family();

// The capture mark (Ctrl+M, or the capture_mark command): the display image ring, the present-image
// ring and the GP0 ring stop taking frames, so they keep what led up to this frame. While a mark
// holds, another changes nothing and returns 0; the release (the capture_mark command's "release")
// lets the rings take frames again.
int debug_capture_mark();
void debug_capture_release();
// 1 while a mark holds; the frame it was taken at (the debug frame counter).
int debug_capture_marked(uint32_t *frame);
