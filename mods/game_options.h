// game_options: persistent guest options. Placeholder: the declaration is kept and reported, and
// nothing is loaded or stored yet.
#pragma once

#include <cstdint>

// Declares up to 32 options (guest address, size 2 or 1, name, min, max) stored in path.
void game_options_configure(const char *path, const uint32_t *addresses, const uint32_t *sizes,
                            const char *const *names, const uint32_t *mins, const uint32_t *maxs, uint32_t count);

// Writes the options' current guest values to the options file (registered to run at exit).
void game_options_save_now();

// The options' state as one JSON object (count, have_file, fopen, matched, rejected,
// version_rejected, format_version, path, fields with name, addr, size, min, max, loaded, valid,
// cur); returns the length printing reported (the text is cut at size - 1).
int game_options_debug_json(char *buf, int size);
