// text_xlate: in-game text translation from translation tables (TOML files in "translations" under the
// project folder): known Shift-JIS strings the game hands to its functions are swapped for translated
// copies at dispatch, fixed labels, in-place messages and separators are patched in guest RAM, and
// font glyphs are replaced in VRAM after the game uploads them. Emulator thread, except that the
// debug requests may read the counters from anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/core/psx_abi.h"

// Text translation as the dispatcher reaches it. Start-up registers
// it in the core's tables (runtime/core/machine.h).
struct PsxXlatePort;
const PsxXlatePort *text_xlate_machine_port();

// ---- Start-up ----
// The project folder (tables live under its "translations") and the default language of
// [localization]; either may be null or empty (the folder, or the language, is then kept). PSX_LANG,
// when set and not empty, wins over the default; PSX_XLATE_CAPTURE=1/0 turns the capture of
// untranslated strings on or off. Loads the tables.
void text_xlate_init(const char *base_folder, const char *default_language);
// The language chosen for this launch; reloads the tables when it differs from the current one.
// PSX_LANG, when set and not empty, pins the language for the whole run. Null means "".
// "", "off" and "jp" switch translation off (tables still load, so captures know what is covered).
void text_xlate_set_language(const char *language);
// The language in force ("en" before anything sets it).
const char *text_xlate_language();

// ---- Hooks ----
// Before every dispatched guest function: replaces known strings that a0..a3 point at with
// translated scratch copies below the guest stack, and every 512th call patches pending labels,
// messages and separators. Costs one flag test when translation and capture are both off.
void text_xlate_on_dispatch(CPUState *state, uint32_t pc);
// After a CPU-to-VRAM upload of the rectangle: writes the glyph patches that lie wholly inside it
// and hold their expected pixels.
void text_xlate_vram_upload(int32_t x, int32_t y, int32_t w, int32_t h);

// How the glyph patches reach VRAM (the current renderer's pixels). Start-up fills it
// (app/machine.cpp); until then reads answer 0 and writes go nowhere. Null restores that.
struct XlateVramAccess {
    uint16_t (*read)(int32_t x, int32_t y);
    void (*write)(int32_t x, int32_t y, uint16_t pixel);
};
void text_xlate_set_vram_access(const XlateVramAccess *access);

// ---- Requests ----
// One JSON value for a request: "stats" (also for null), "reload", "vpatch" (re-applies every patch
// whose pixels match, wherever), "glyph", "todo" (captured strings without a translation), anything
// else all captured strings. Never writes past cap (not NUL-terminated); returns the length, 0 for
// a null buffer or a cap below 1. A list that does not fit stops early and is still closed.
int32_t text_xlate_debug_json(const char *request, char *out, int32_t cap);
// The debug server's "xlate" command ({"cmd":"xlate","sub":"stats"}). Start-up registers it.
struct DebugCommandFamily;
const DebugCommandFamily *text_xlate_debug_family();

// ---- Table text (the loader's reader, for tools and fuzzing) ----
// Reads one table file's text as the loader does, for the language in force, without loading it:
// false with err ("<name>:<line>: <reason>") for a text the loader would skip whole.
bool text_xlate_check_table_text(std::string_view text, const std::string &name, std::string &err);
// The full-width Shift-JIS code (lead byte high) the translated text uses for an ASCII character;
// 0x8140 (full-width space) for anything without one.
uint16_t text_xlate_fullwidth(uint32_t ch);

// Back to the state before text_xlate_init (tables, captures, counters, environment switches). Tests.
void text_xlate_reset();
