// vorn_ot: candidate ordering-table addresses that one game's diagnostics record for the GTE's
// ordering-table batching: a validity filter, three tagged slots in priority order and a sibling
// hint. Nothing is ever cleared. Main thread.
#pragma once

#include <cstdint>

// Tags, the bytes of "CODE", "GLOW" and "BOX_" lowest first.
constexpr uint32_t kVornTagCode = 0x45444F43u;
constexpr uint32_t kVornTagGlow = 0x574F4C47u;
constexpr uint32_t kVornTagBox = 0x5F584F42u;

// Notes a candidate (kept only when a word-aligned KSEG0 address in 0x800F0000..0x800F7FFC).
// The results carry no meaning.
uint32_t psx_vorn_note_wood_batch_ot(uint32_t address);
uint32_t psx_vorn_note_wood_batch_ot_tagged(uint32_t address, uint32_t tag);
uint32_t psx_vorn_note_sibling_ot_hint(uint32_t address);
// The "CODE" slot, else "GLOW", else "BOX_", else the last untagged or tagged note; 0 when none.
uint32_t psx_vorn_wood_batch_ot();
// The recorded sibling ordering-table address; 0 when none.
uint32_t psx_vorn_sibling_ot_hint();
