// env_switches: the three ways start-up reads an environment switch, and its numeric reader.
// A switch is read once, at the step whose value it overrides, and wins for this run only.
#pragma once

#include <cstdint>

// "flag": set, not empty, and not beginning with '0'.
bool env_flag(const char *name);
// "one": true when set; on is then whether its first character is '1'.
bool env_one(const char *name, bool &on);
// "number": true when set; value is then atoi of the text.
bool env_number(const char *name, int &value);
// strtoul(text, base 0) of a set, non-empty variable, with the 32-bit rule (a magnitude above
// 0xFFFFFFFF reads as 0xFFFFFFFF, a minus sign negates modulo 2^32); def otherwise.
uint32_t env_u32_or(const char *name, uint32_t def);
// The same conversion of a text (decimal, "0x" hexadecimal, leading "0" octal).
uint32_t parse_u32_base0(const char *text);
