// json_out: a bounded text builder for the core's diagnostic JSON reports. Appends formatted text
// into a caller's buffer, never past it, always NUL-terminated; written() is what the buffer holds,
// so a writer never reports more than it wrote. Any thread (no state of its own).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

struct JsonOut {
    char *buf;     // caller's buffer (may be null when size is 0)
    int32_t size;  // its size in bytes
    int32_t len;   // characters held, at most size - 1

    JsonOut(char *b, int32_t n) : buf(b), size(n > 0 && b ? n : 0), len(0)
    {
        if (size > 0)
            buf[0] = '\0';
    }
    // Appends; text that does not fit is cut at the buffer's end.
    void put(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (len + 1 >= size)
            return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(buf + len, size_t(size - len), fmt, ap);
        va_end(ap);
        if (n > 0)
            len = (len + n < size) ? len + n : size - 1;
    }
    int32_t written() const { return len; }
};
