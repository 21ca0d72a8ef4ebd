// text_xlate_internal: the state the translation files share (tables, patch lists, captures,
// counters) and the helpers more than one of them uses. Private to xlate/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "xlate/text_xlate.h"

// Terminator modes of a table entry and terminator kinds of a guest string.
enum : int32_t { kXlateTermNone = 0, kXlateTermNul = 1, kXlateTermFFFF = 2 };

struct XlateEntry {
    std::string text; // UTF-8
    int32_t term;
};
// A fixed-width label overwritten once its expected bytes are in RAM.
struct XlateGlyphLabel {
    uint32_t addr;
    uint32_t width;
    std::vector<uint8_t> src;
    std::string text;
    uint8_t patched;
};
// A message that lies permanently at addr, rewritten in place.
struct XlateMsgInplace {
    uint32_t addr;
    std::vector<uint8_t> src;
    std::string text;
    int32_t term;
    uint8_t patched;
};
struct XlateVramPatch {
    int32_t x, y, w, h;
    std::vector<uint16_t> src; // expected pixels, row by row
    std::vector<uint16_t> dst; // replacement pixels
    uint64_t applied;
};
// A full-width space the game uses as a message separator, turned into the 0xFFFF end code.
struct XlateNulSep {
    uint32_t addr;
    uint8_t patched;
};
// An untranslated-string sighting kept for translators.
struct XlateCapture {
    uint8_t head[96];
    uint8_t head_len;
    uint16_t len;
    uint32_t addr, pc, ra;
    uint64_t count;
    uint32_t term;
    bool xl; // the table holds a translation
};

// Everything but the atomics is guarded by mtx.
struct XlateState {
    std::unordered_map<uint64_t, XlateEntry> table;
    std::vector<XlateGlyphLabel> glyph_labels;
    std::vector<XlateMsgInplace> msg_inplace;
    std::vector<XlateVramPatch> vram_patches;
    std::vector<XlateNulSep> msg_seps;
    std::unordered_map<uint64_t, XlateCapture> inv; // kept across reloads
    std::string lang = "en";
    std::string dir; // the table folder; empty until a project folder is given
    std::mutex mtx;
    std::atomic<bool> capture_on{false};
    std::atomic<bool> apply_armed{false};
    int32_t glyph_pending = 0, msg_inplace_pending = 0, msg_sep_pending = 0, vram_patch_n = 0;
    std::atomic<uint64_t> calls{0}; // dispatches that passed the early-out
    std::atomic<uint64_t> hits{0};  // argument registers redirected
    uint32_t scratch_ring[32] = {}; // recent scratch copies, so a callee passing one on is left alone
    std::atomic<uint32_t> scratch_pos{0};
    int8_t allow_nul = -1, le = -1; // PSX_XLATE_ALLOW_NUL / PSX_XLATE_LE, read on first use
    XlateVramAccess vram = {};
};
extern XlateState g_xlate;

// Recomputes the dispatch hook's single early-out (capture_on || apply_armed) from the two
// switches; call whenever either changes.
void xlate_refresh_active();
// The 64-bit key of a source string (FNV-1a with this module's own offset basis).
uint64_t xlate_key(const uint8_t *bytes, size_t n);
// Hex text to bytes / little-endian halfwords; empty for text that is not hex (see the loader).
std::vector<uint8_t> xlate_hex_to_bytes(std::string_view text);
std::vector<uint16_t> xlate_hex_to_halfwords(std::string_view text);
// Rebuilds every table and list from the folder; the caller holds mtx.
void xlate_load_tables_locked();
// Writes the patches inside the rectangle (anywhere when forced) that hold their expected pixels;
// the caller holds mtx. Returns how many were written.
int32_t xlate_vram_patches_apply_locked(int32_t x, int32_t y, int32_t w, int32_t h, bool force);
// 1 for the languages that switch translation off ("", "off", "jp").
bool xlate_language_is_off(const std::string &lang);
