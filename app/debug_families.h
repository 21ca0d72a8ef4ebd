// debug_families: the debug server's command families that read the devices and services above the
// debug library (the CD-ROM drive, the SIO and cards, the SPU and audio, the MDEC and movies,
// savestates, the host frame and window, the widescreen layer, the renderer, render passes, the mods;
// one file each). They read requests and build replies with the debug library's readers and writers.
// Emulator thread, inside a command; start-up (app/machine.cpp) registers them.
#pragma once

#include "debug/debug_server.h"

// Parity and device traces, the core's accelerations, the warm CD route and the report wrappers.
const DebugCommandFamily *debug_profiling_family();
// Mod counters, launch timings, resident packs, netplay, render thread, kernel bless.
const DebugCommandFamily *debug_status_family();
// Interrupts, VBlank rate, next events, root counters and the CD-ROM drive's state and histories.
const DebugCommandFamily *debug_irq_cdrom_family();
// SIO and memory-card state, card transactions and the card read diagnostics.
const DebugCommandFamily *debug_card_family();
// SIO byte, register, interrupt and I_MASK traces.
const DebugCommandFamily *debug_sio_trace_family();
// SPU and audio output, and WAV dumps of the audio taps.
const DebugCommandFamily *debug_audio_family();
// GP1 trace, MDEC, movie state and CD sector timing.
const DebugCommandFamily *debug_movie_timing_family();
// Savestate requests, snapshot safety, rewind, the removed pause commands and the dirty-RAM break.
const DebugCommandFamily *debug_savestate_family();
// CD-ROM loading, the disc roster, turbo loads and load transitions.
const DebugCommandFamily *debug_loading_family();

// The picture pipeline's and the host's families.
const DebugCommandFamily *debug_gpu_family();          // GPU, PGXP and widescreen state
const DebugCommandFamily *debug_host_family();         // window, host input and menus
const DebugCommandFamily *debug_widescreen_family();   // widescreen diagnostics and tuning
const DebugCommandFamily *debug_peek_family();         // memory, VRAM and GL peeks, renderer rings
const DebugCommandFamily *debug_renderer_family();     // renderer counters and switches
const DebugCommandFamily *debug_passes_family();       // render passes, stereo pairs, OpenXR
const DebugCommandFamily *debug_video_family();        // video, GPU and GTE diagnostics
