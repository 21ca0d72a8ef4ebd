// debug_shots: the debug server's picture commands (screenshots of the displayed picture, of raw
// VRAM and of past frames in the display image ring, staged shots of the presented window). They
// live here because they read the GPU, the renderer and the present path; start-up registers the
// family with the debug server. Every file goes inside the debug output folder.
#pragma once

struct DebugCommandFamily;

const DebugCommandFamily *debug_shots_family();
