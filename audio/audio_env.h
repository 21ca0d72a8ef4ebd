// audio_env: on/off switches of the audio path read from the environment. A switch names its state
// with a word (on, off, yes, no, true, false, 1, 0, ...), so "off" must not count as on because it
// happens to start with a letter other than '0'. No state; any thread.
#pragma once

#include <cstdint>

// 1 for an "on" word (1, on, true, yes, y, t, enable, enabled), 0 for an "off" word (0, 00, ...,
// off, false, no, n, f, disable, disabled) or empty text, case-insensitive and with surrounding
// blanks ignored; -1 for null or any other text, which the caller judges by its own rule.
int32_t audio_env_word(const char *text);
