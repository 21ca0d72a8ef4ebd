// text_guard: two pieces of guest-facing data start-up hands to the core: the baseline of the game
// executable's text (its PS-X EXE body, from a local copy or from the disc), against which native
// dispatch checks guest RAM, and the RAM reader of the guest cycle scale's gates. Main thread.
#pragma once

#include <cstdint>
#include <string>

// Registers the EXE body (everything after its 2048-byte header) at load's physical address: from
// exe when it is readable and longer than 2048 bytes, else from the disc file of exe's name or the
// SYSTEM.CNF boot file. Logs which one, or a warning line when none could be read.
void arm_text_image_guard(const std::string &exe, uint32_t load, const std::string &disc);

// The little-endian value of width bytes of guest RAM at addr (wrapped to the RAM size); 0 while
// guest RAM does not exist or for width 0.
uint32_t gcs_gate_read_ram(uint32_t addr, uint32_t width);
