// game_options: the game's own options kept between plays. Up to 32 guest-RAM fields that
// game_options.toml declares are read from "<game>.options" at launch (a value outside its field's
// range is refused), offered in place of the guest's own value at its init store, and written back
// whole at exit. File-static state, no allocation but the written text; main thread only.
#pragma once

#include <cstdint>

struct DebugCommandFamily;

// Declares the fields (the first 32 of count) kept in the file at path and reads that file. A null
// name becomes "f" and a name is cut to 31 characters; a width other than 2 is 1; null mins or maxs
// leave the fields unbounded on that side. False, with nothing declared, for a null path, a count
// of 0 or less, or a path of 1024 bytes or more (refused: a shortened path names another file).
bool game_options_configure(const char *path, const uint32_t *addresses, const uint8_t *widths,
                            const char *const *names, const int32_t *mins, const int32_t *maxs, int count);

// The value the guest's init store of a field writes: the file's value when the file was read and
// accepted one for the field at addr (compared without the segment bits), else value.
uint32_t psx_game_option_store(uint32_t addr, uint32_t value);

// Writes every field's current guest value to the file, whole (temporary file, then rename). Writes
// nothing when no field is declared, when every value is 0 and no file was loaded, or when the file
// holds a newer format or could not be read (it is kept as it is). A failure is told on stderr.
void game_options_save_now();

// The module's state as JSON (texts escaped) into buffer; returns the length its pieces needed, so
// a result at or above capacity means the text was cut (fields after the cut are not counted).
int game_options_debug_json(char *buffer, int capacity);

// The debug command "game_options": {"id":..,"ok":true,"go":<the JSON above>}.
const DebugCommandFamily *game_options_debug_family();
