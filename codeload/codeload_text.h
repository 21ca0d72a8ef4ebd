// codeload_text: the text helpers the folder's files share: JSON string literals for the reports and
// capture history, and the bounded error texts of the loaders. Private to codeload; no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace codeload_text {

// Appends text as a JSON string literal: the quote and the backslash escaped, bytes below 0x20 as
// \u00XX with upper-case (upper_hex) or lower-case hexadecimal digits, every other byte as it is.
void json_string(std::string &out, std::string_view text, bool upper_hex);
// Formats into err, cut to size bytes; nothing for a null or empty buffer.
void set_err(char *err, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

} // namespace codeload_text
