// game_options: persistent guest options. Placeholder: the declaration is accepted and nothing is
// loaded or stored.
#pragma once

#include <cstdint>

// Declares up to 32 options (guest address, size 2 or 1, name, min, max) stored in path.
void game_options_configure(const char *path, const uint32_t *addresses, const uint32_t *sizes,
                            const char *const *names, const uint32_t *mins, const uint32_t *maxs, uint32_t count);

// Writes the options' current guest values to the options file (registered to run at exit).
void game_options_save_now();
