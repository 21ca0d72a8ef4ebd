// debug_families: the debug server's command families that read the devices and services above the
// debug library (the CD-ROM drive, the SIO and cards, the SPU and audio, the MDEC and movies,
// savestates, the host frame and window, the widescreen layer, the renderer, render passes, the mods;
// one file each) and what they share: request keys read with a default, reply text built with bounded
// formatted printing, the reply head and the error line. Emulator thread, inside a command; start-up
// (app/machine.cpp) registers them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "debug/debug_server.h"

namespace dbgf {

// An integer key, or def when it is absent or not a whole number.
int64_t key_int(const DebugRequest &req, const char *key, int64_t def);
// An integer key when present and a whole number.
bool key_given(const DebugRequest &req, const char *key, int64_t *out);
// A count: def when absent; values below 2 become 1, above max become max.
int64_t key_count(const DebugRequest &req, const char *key, int64_t def, int64_t max);
// A text key of at most max_len bytes (an integer arrives as "0x%llX"); false when absent or unfit.
bool key_text(const DebugRequest &req, const char *key, size_t max_len, std::string *out);
// A number key (whole or with a fraction); false when absent or not a finite number.
bool key_number(const DebugRequest &req, const char *key, double *out);
// A hexadecimal text key (a leading 0x optional; an integer is its own value); false when absent or
// not a 32-bit value.
bool key_hex(const DebugRequest &req, const char *key, uint32_t *out);

// Appends formatted text.
void append(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// {"id":N,"ok":true  (the caller closes it)
std::string head(const DebugRequest &req);
// Sends head(req) + body + "}" as one line; body starts with a comma or is empty.
void reply(const DebugRequest &req, std::string_view body);
void error(const DebugRequest &req, std::string_view text);
// text as a JSON string (quoted and escaped).
std::string quote(std::string_view text);

} // namespace dbgf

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
