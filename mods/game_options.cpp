// game_options: placeholder; options are not persisted yet.
#include "mods/game_options.h"

void game_options_configure(const char *, const uint32_t *, const uint32_t *, const char *const *, const uint32_t *,
                            const uint32_t *, uint32_t)
{
}

void game_options_save_now() {}
