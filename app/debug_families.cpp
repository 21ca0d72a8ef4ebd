// debug_families: the request and reply helpers the program's own debug command families share.
#include "app/debug_families.h"

#include <cstdarg>
#include <cstdio>

namespace dbgf {

int64_t key_int(const DebugRequest &req, const char *key, int64_t def)
{
    int64_t v = def;
    // The default is returned on any failed read, whatever the reader may have left in v.
    return debug_request_int(req, key, &v) == kDebugArgOk ? v : def;
}

bool key_given(const DebugRequest &req, const char *key, int64_t *out)
{
    return debug_request_int(req, key, out) == kDebugArgOk;
}

int64_t key_count(const DebugRequest &req, const char *key, int64_t def, int64_t max)
{
    const int64_t v = key_int(req, key, def);
    // Values below 2 become 1, so 0 and -5 both give 1; with max 256, 300 gives 256. The default
    // passes through the same limits.
    return v < 2 ? 1 : (v > max ? max : v);
}

bool key_text(const DebugRequest &req, const char *key, size_t max_len, std::string *out)
{
    return debug_request_text(req, key, out, max_len) == kDebugArgOk;
}

bool key_number(const DebugRequest &req, const char *key, double *out)
{
    return debug_request_number(req, key, out) == kDebugArgOk;
}

bool key_hex(const DebugRequest &req, const char *key, uint32_t *out)
{
    return debug_request_hex32(req, key, out) == kDebugArgOk;
}

void append(std::string &out, const char *fmt, ...)
{
    char local[1024];
    va_list ap;
    va_start(ap, fmt);
    // The return value is the full length wanted, even if the text was cut. A result of 1023 still
    // fits beside the terminator; 1024 needs the second pass.
    const int n = std::vsnprintf(local, sizeof local, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (size_t(n) < sizeof local) {
        out.append(local, size_t(n));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    // The first pass used up the argument list, so it must be started again before formatting into
    // the larger buffer.
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    out.append(big.data(), size_t(n));
}

// Leaves the JSON object open; reply adds the body, which must bring its own leading comma, and
// the closing brace.
std::string head(const DebugRequest &req)
{
    return "{\"id\":" + std::to_string(debug_request_id(req)) + ",\"ok\":true";
}

void reply(const DebugRequest &req, std::string_view body)
{
    std::string line = head(req);
    line.append(body);
    line += '}';
    debug_server_send_line(line);
}

void error(const DebugRequest &req, std::string_view text) { debug_server_send_error(debug_request_id(req), text); }

std::string quote(std::string_view text) { return debug_json_quote(text); }

} // namespace dbgf
