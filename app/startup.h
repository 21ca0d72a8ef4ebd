// startup: the process's start-up sequence. SDL_main reads the command line and the environment,
// loads the game configuration and the player's settings, hands every value to its owner,
// prepares the mods and the overlay tool chain, chooses the disc and the BIOS, and then hands the
// launch to the boot half (app/boot.h). Main thread, once per process.
#pragma once

// Returns the process exit code: 0 after a completed run, 1 for a fatal start-up exit, or the
// plug-in audit's result with "--audit-mod-plugins".
extern "C" int SDL_main(int argc, char *argv[]);
