// run_loop: the end of a launch: the main loop hand-off, the exit trace and the shutdown routines
// other code calls before the process ends (for instance when the window is closed). Main thread.
#pragma once

// Releases what the runtime holds, in a fixed order: the local mouse, netplay, rewind, the memory
// cards (flushed), the background compiler and overlay captures, the audio stream and its resampler,
// both players' devices, the debug server. Leaves the renderer, the windows and SDL alone.
void shutdown_runtime();
// The host's quit handler (window close, the menus' quit): records origin as the exit origin and
// the status, and ends the main loop, which then takes the ordered end above (exit trace,
// shutdown_runtime, renderer and window release) and returns the status. Outside the main loop
// only the status is kept.
void runtime_request_quit(const char *origin, int status);
// Ends a game session but keeps the process (and the lobby): netplay only, so never in this build.
void teardown_game_session_keep_lobby();
