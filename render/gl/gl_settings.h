// gl_settings: renderer settings start-up hands to the OpenGL renderer before it exists.
// Placeholder: kept for the renderer to come. Main thread only.
#pragma once

// Batching across texture-window changes.
void gl_renderer_set_texture_window_batching(bool on);
// The native-widescreen fast path.
void gl_renderer_set_wide_fast(bool on);
