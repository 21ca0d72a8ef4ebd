// game_options: placeholder; options are declared but not persisted yet. Main thread.
#include "mods/game_options.h"

#include <cstdio>
#include <string>

#include "runtime/core/memory.h"

namespace {

constexpr uint32_t kMaxOptions = 32;

struct Option {
    std::string name;
    uint32_t addr, size, min, max;
};

struct Declared {
    std::string path;
    Option options[kMaxOptions];
    uint32_t count;
};

Declared s_declared;

} // namespace

void game_options_configure(const char *path, const uint32_t *addresses, const uint32_t *sizes,
                            const char *const *names, const uint32_t *mins, const uint32_t *maxs, uint32_t count)
{
    s_declared.path = path ? path : "";
    s_declared.count = count < kMaxOptions ? count : kMaxOptions;
    for (uint32_t i = 0; i < s_declared.count; ++i)
        s_declared.options[i] = Option{names && names[i] ? names[i] : "", addresses ? addresses[i] : 0,
                                       sizes ? sizes[i] : 0, mins ? mins[i] : 0, maxs ? maxs[i] : 0};
}

void game_options_save_now() {}

int game_options_debug_json(char *buf, int size)
{
    // Names and the path go out with the characters JSON forbids dropped (they come from game.toml).
    const auto clean = [](const std::string &text) {
        std::string out;
        for (const char c : text)
            if (uint8_t(c) >= 0x20 && uint8_t(c) < 0x7F && c != '"' && c != '\\')
                out += c;
        return out;
    };
    std::string text = "{\"count\":" + std::to_string(s_declared.count) +
                       ",\"have_file\":0,\"fopen\":0,\"matched\":0,\"rejected\":0,\"version_rejected\":0,"
                       "\"format_version\":0,\"path\":\"" + clean(s_declared.path) + "\",\"fields\":[";
    for (uint32_t i = 0; i < s_declared.count; ++i) {
        const Option &o = s_declared.options[i];
        // Read without side effects: a field outside RAM reads 0.
        uint32_t word = 0;
        psx_peek_word(o.addr & ~3u, &word);
        const uint32_t shifted = word >> (8 * (o.addr & 3u));
        const uint32_t cur = o.size == 1 ? (shifted & 0xFFu) : (shifted & 0xFFFFu);
        char part[256];
        std::snprintf(part, sizeof part,
                      "%s{\"name\":\"%s\",\"addr\":\"0x%08X\",\"size\":%u,\"min\":%u,\"max\":%u,\"loaded\":0,\"valid\":%d,"
                      "\"cur\":%u}",
                      i ? "," : "", clean(o.name).substr(0, 63).c_str(), o.addr, o.size, o.min, o.max,
                      cur >= o.min && cur <= o.max ? 1 : 0, cur);
        text += part;
    }
    text += "]}";
    if (buf && size > 0)
        std::snprintf(buf, size_t(size), "%s", text.c_str());
    return int(text.size());
}
