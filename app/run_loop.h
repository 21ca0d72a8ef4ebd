// run_loop: the end of a launch: the main loop hand-off, the exit trace and the shutdown routines
// other code calls before the process ends (for instance when the window is closed). Main thread.
#pragma once

// Releases what the runtime holds, in a fixed order: the local mouse, netplay, rewind, the memory
// cards (flushed), the background compiler and overlay captures, the audio stream and its resampler,
// both players' devices, the debug server. Leaves the renderer, the windows and SDL alone.
void shutdown_runtime();
// Ends a game session but keeps the process (and the lobby): netplay only, so never in this build.
void teardown_game_session_keep_lobby();
