// codeload_text: the folder's shared text helpers.
#include "codeload/codeload_text.h"

#include <cstdarg>
#include <cstdio>

namespace codeload_text {

// Builds JSON string literals and bounded error texts, each in the storage its caller passes.
void json_string(std::string &out, std::string_view text, bool upper_hex)
{
    out += '"';
    // Read as unsigned char, since a plain signed char would make bytes from 0x80 up negative and
    // escape them as control characters.
    for (const unsigned char c : text) {
        if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, upper_hex ? "\\u%04X" : "\\u%04x", c);
            out += b;
        } else {
            if (c == '"' || c == '\\')
                out += '\\';
            out += char(c);
        }
    }
    out += '"';
}

void set_err(char *err, size_t size, const char *format, ...)
{
    if (!err || size == 0)
        return;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(err, size, format, ap);
    va_end(ap);
}

} // namespace codeload_text
