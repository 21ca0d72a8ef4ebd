// env_switches: C conversions, as launchers and tests set these variables by hand.
#include "app/env_switches.h"

#include <cerrno>
#include <cstdlib>

bool env_flag(const char *name)
{
    const char *v = std::getenv(name);
    return v && v[0] != '\0' && v[0] != '0';
}

bool env_one(const char *name, bool &on)
{
    const char *v = std::getenv(name);
    if (!v)
        return false;
    on = v[0] == '1';
    return true;
}

bool env_number(const char *name, int &value)
{
    const char *v = std::getenv(name);
    if (!v)
        return false;
    value = std::atoi(v);
    return true;
}

uint32_t parse_u32_base0(const char *text)
{
    // The 32-bit unsigned long of the original platform: Linux's is 64-bit, so the sign and the
    // saturation are applied here.
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    errno = 0;
    const unsigned long long magnitude = std::strtoull(p, nullptr, 0);
    if (errno == ERANGE || magnitude > 0xFFFFFFFFull)
        return 0xFFFFFFFFu;
    const uint32_t v = static_cast<uint32_t>(magnitude);
    return negative ? 0u - v : v;
}

uint32_t env_u32_or(const char *name, uint32_t def)
{
    const char *v = std::getenv(name);
    if (!v || !*v)
        return def;
    return parse_u32_base0(v);
}
