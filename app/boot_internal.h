// boot_internal: what the files of the boot half share: the renderer choice and its settings, the
// window, context and audio set-up, the netplay start, the CPU record's set-up and the main loop with
// the shutdown. Each returns or reports the failures its Part names; all run on the main thread.
#pragma once

#include "app/startup_context.h"
#include "runtime/core/psx_abi.h"

// The renderer backend for this launch; false after the netplay profile refused the renderer (the
// launch then ends with exit code 1).
bool boot_choose_renderer(bool netplay);
// gpu_init, then the renderer settings with their environment overrides.
void boot_renderer_settings(bool netplay);

// The window, OpenGL context, renderer and audio set-up, ending with the VBlank callback; false
// after its failure line (exit code 1).
bool boot_host_setup(StartupContext &ctx, bool netplay);
// The OpenGL 3.3 core context attributes set before any OpenGL window is created.
void configure_core_gl_context_attributes();
// Closes the audio stream and frees the resampling buffer (each only when it exists).
void boot_audio_close();
// The SDL objects that set-up made, released in shutdown's order: the OpenGL or Vulkan context, the
// streaming texture, the SDL renderer, the windows, then SDL itself.
void boot_host_release();
// The present path's texture, the SDL renderer and the game window (each only when it exists).
void boot_window_close();

// The netplay start of a launch that asked for netplay: -1 to go on, else the exit code.
int boot_netplay_start(StartupContext &ctx);

// The guest CPU record, the BIOS call plan, the host keymap, savestates and rewind, the self-check and
// the traces; leaves the record at the reset vector.
void boot_prepare_cpu(StartupContext &ctx, CPUState *cpu, bool netplay, int disc_scope);

// Runs the main loop, then writes the exit trace beside the executable and shuts down; SDL_main's
// exit code.
int boot_run_main_loop(const StartupContext &ctx, CPUState *cpu);
