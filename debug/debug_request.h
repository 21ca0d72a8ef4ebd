// debug_request: one request line of the debug protocol, parsed by a JSON library into its command
// name, id and arguments, with the bounds every line is held to. Private to the debug library.
// No state; any thread (the I/O thread parses, the emulator thread reads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Longest request line in bytes, without its line break.
constexpr size_t kDebugMaxLine = 8191;
// Deepest nesting of arrays and objects a request may have.
constexpr int kDebugMaxDepth = 8;

struct DebugRequest {
    int32_t id = 0;           // "id" when it is a whole number that fits, else 0
    bool json = false;        // the line was a JSON object (a bare command word is not)
    char cmd[64] = {};        // command name, at most 63 characters
    nlohmann::json args;      // the whole object; null for a bare word
};

// Parses a line (no line break; a carriage return at its end is ignored). A line is either a JSON
// object with a string member "cmd" or a bare command word of letters, digits and '_'. False with
// err (a text for the client; the id, when one could be read, is left in out) for anything else:
// a line too long, not JSON, too deep, not an object, no "cmd", a name too long.
bool debug_request_parse(std::string_view line, DebugRequest &out, std::string &err);
