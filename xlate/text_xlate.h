// text_xlate: in-game text translation (guest RAM strings and VRAM glyphs from translation tables).
// Placeholder: no table is loaded, so the dispatch hook changes nothing and the VRAM upload hook
// leaves the uploaded glyphs alone. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// Text translation as the dispatcher reaches it. Start-up registers
// it in the core's tables (runtime/core/machine.h).
struct PsxXlatePort;
const PsxXlatePort *text_xlate_machine_port();

// Start-up hands the project folder (translation tables live under its "translations") and the
// default language of [localization]; either may be null or empty.
void text_xlate_init(const char *base_folder, const char *default_language);
// The language chosen for this launch (PSX_LANG takes precedence); null or empty keeps the current.
void text_xlate_set_language(const char *language);
// The per-dispatch hook: rewrites known source strings in guest RAM when active.
void text_xlate_on_dispatch(CPUState *state, uint32_t pc);
// The language start-up handed over ("" when none).
const char *text_xlate_language();
// Reapplies translated glyph patches overlapping a finished CPU-to-VRAM upload.
void text_xlate_vram_upload(int32_t x, int32_t y, int32_t w, int32_t h);
