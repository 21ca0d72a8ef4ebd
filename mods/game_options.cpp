// game_options: the fields, the values the file gave them and what the last read of the file found.
// The file is a text of "name=value" lines after a header line and a "format_version=1" line; the
// reader is lenient (comments, blank lines, unknown names, any integer base), the writer replaces
// the whole file in one rename so a crash at exit never leaves half a file.
#include "mods/game_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "debug/debug_server.h"
#include "platform/atomic_file.h"
#include "runtime/core/psx_abi.h"

namespace {

constexpr int kMaxFields = 32;
constexpr int kPathBytes = 1024;
constexpr int kNameBytes = 32;
constexpr int kFormatVersion = 1;
constexpr char kHeader[] = "# Persistent game options (issue #5). Written by the runtime on exit.\n";

struct OptionsState {
    int count;                         // declared fields, 0..32
    char path[kPathBytes];             // the options file
    uint32_t addr[kMaxFields];         // guest address as declared
    uint8_t size[kMaxFields];          // 1 or 2 bytes
    char name[kMaxFields][kNameBytes]; // at most 31 characters
    int32_t vmin[kMaxFields];          // lowest value taken from the file
    int32_t vmax[kMaxFields];          // highest value taken from the file
    int32_t loaded[kMaxFields];        // the value the file gave the field
    uint8_t loaded_valid[kMaxFields];  // the file gave the field an accepted value
    uint8_t have_file;                 // read to its end with at least one accepted line
    uint8_t keep_file;                 // refused or unreadable: never written over
    uint8_t dbg_fopen;                 // the last configure could open the file
    int dbg_matched;                   // accepted lines
    int dbg_rejected;                  // lines of a field whose value lay outside its range
    uint8_t dbg_ver_bad;               // refused for its format version
};

constinit OptionsState s = {};

// Signed integer of any base (0x.., 0.., decimal) with leading blanks and sign; stops at the first
// other character; no digits give 0; beyond 32 bits clamps.
int32_t parse_value(const char *text)
{
    const long long v = std::strtoll(text, nullptr, 0);
    if (v < INT32_MIN)
        return INT32_MIN;
    if (v > INT32_MAX)
        return INT32_MAX;
    return int32_t(v);
}

uint32_t current_value(int i)
{
    uint32_t v = 0;
    for (uint32_t j = 0; j < s.size[i]; ++j)
        v |= (psx_read_byte(s.addr[i] + j) & 0xFFu) << (8 * j);
    return v;
}

// A file of 32 fields is a few hundred bytes; one this large is not an options file.
constexpr std::uintmax_t kMaxFileBytes = 1u << 20;

void read_file()
{
    // Temporaries of saves killed before their rename; the file itself is always whole.
    host_remove_stale_temporaries(s.path);
    std::string text, err;
    struct stat st;
    if (::stat(s.path, &st) != 0 && errno == ENOENT)
        return;
    if (!host_read_file_bounded(s.path, kMaxFileBytes, text, err)) {
        // A file that exists but cannot be read must not be replaced by what this run knows.
        s.keep_file = 1;
        std::fprintf(stderr, "velmorath: game options file %s; it is kept as it is\n", err.c_str());
        return;
    }
    s.dbg_fopen = 1;
    int matched = 0;
    // Whole lines, however long: a long comment's tail is never read as a setting of its own.
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        const size_t end = nl == std::string::npos ? text.size() : nl;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '\r' || line[0] == '#')
            continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string name = line.substr(0, eq);
        const int32_t value = parse_value(line.c_str() + eq + 1);
        if (name == "format_version") {
            if (value > kFormatVersion) {
                // A newer program's file: its values stay unused, and the file stays for that program.
                s.dbg_ver_bad = 1;
                s.keep_file = 1;
                std::fprintf(stderr, "velmorath: game options file %s has format_version %d, newer than %d; "
                                     "it is not used and kept as it is\n",
                             s.path, value, kFormatVersion);
                return;
            }
            continue;
        }
        for (int i = 0; i < s.count; ++i) {
            if (name != s.name[i])
                continue;
            if (value < s.vmin[i] || value > s.vmax[i]) {
                s.dbg_rejected++;
            } else {
                s.loaded[i] = value;
                s.loaded_valid[i] = 1;
                matched++;
            }
            break;
        }
    }
    s.dbg_matched = matched;
    s.have_file = matched > 0 ? 1 : 0;
}

// Appends to a caller's buffer the way the reply is built: each piece at the current length with
// what is left (nothing once it is full), the total of what the pieces needed returned.
struct JsonOut {
    char *buf;
    int cap;
    int len;

    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        const int at = len < cap ? len : cap;
        const int n = std::vsnprintf(buf ? buf + at : nullptr, size_t(cap - at), fmt, ap);
        va_end(ap);
        len += n > 0 ? n : 0;
    }
};

void handle_game_options(const DebugRequest &req)
{
    // The reply must be whole JSON: a text that was cut is made again in a larger buffer (a cut
    // text counts only the fields it began, so its length is a lower bound).
    std::vector<char> buf(3072);
    for (int n = game_options_debug_json(buf.data(), int(buf.size())); n >= int(buf.size());
         n = game_options_debug_json(buf.data(), int(buf.size())))
        buf.resize(std::max(buf.size() * 2, size_t(n) + 1));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"go\":%s}", debug_request_id(req), buf.data());
}

const DebugCommand kCommands[] = {{"game_options", handle_game_options}};
const DebugCommandFamily kFamily = {"game options", kCommands, uint32_t(sizeof kCommands / sizeof kCommands[0])};

} // namespace

bool game_options_configure(const char *path, const uint32_t *addresses, const uint8_t *widths,
                            const char *const *names, const int32_t *mins, const int32_t *maxs, int count)
{
    s.count = 0;
    if (!path || count <= 0 || std::strlen(path) >= size_t(kPathBytes))
        return false;
    std::memcpy(s.path, path, std::strlen(path) + 1);
    const int n = count < kMaxFields ? count : kMaxFields;
    for (int i = 0; i < n; ++i) {
        s.addr[i] = addresses[i];
        s.size[i] = widths[i] == 2 ? 2 : 1;
        const char *name = names && names[i] ? names[i] : "f";
        std::snprintf(s.name[i], sizeof s.name[i], "%s", name);
        s.vmin[i] = mins ? mins[i] : INT32_MIN;
        s.vmax[i] = maxs ? maxs[i] : INT32_MAX;
        s.loaded_valid[i] = 0; // loaded keeps what an earlier configure left
    }
    s.count = n;
    s.have_file = s.keep_file = s.dbg_fopen = s.dbg_ver_bad = 0;
    s.dbg_matched = s.dbg_rejected = 0;
    read_file();
    return true;
}

uint32_t psx_game_option_store(uint32_t addr, uint32_t value)
{
    if (s.have_file != 1)
        return value;
    for (int i = 0; i < s.count; ++i) {
        if (((s.addr[i] ^ addr) & 0x1FFFFFFFu) != 0)
            continue;
        return s.loaded_valid[i] ? uint32_t(s.loaded[i]) : value;
    }
    return value;
}

void game_options_save_now()
{
    if (s.count == 0 || s.keep_file)
        return;
    uint32_t values[kMaxFields];
    bool any = false;
    for (int i = 0; i < s.count; ++i) {
        values[i] = current_value(i);
        any = any || values[i] != 0;
    }
    // A play in which the game never set an option, with no file before it, leaves no file.
    if (!any && !s.have_file)
        return;
    std::string text = kHeader;
    char line[64];
    std::snprintf(line, sizeof line, "format_version=%d\n", kFormatVersion);
    text += line;
    for (int i = 0; i < s.count; ++i) {
        std::snprintf(line, sizeof line, "%s=%u\n", s.name[i], values[i]);
        text += line;
    }
    std::string err;
    if (!host_write_file_atomic(s.path, text, err))
        std::fprintf(stderr, "velmorath: game options not saved: %s\n", err.c_str());
}

int game_options_debug_json(char *buffer, int capacity)
{
    JsonOut out{buffer, capacity > 0 ? capacity : 0, 0};
    if (out.cap > 0)
        buffer[0] = '\0';
    out.add("{\"count\":%d,\"have_file\":%d,\"fopen\":%d,\"matched\":%d,\"rejected\":%d,\"version_rejected\":%d,"
            "\"format_version\":%d,\"path\":%s,\"fields\":[",
            s.count, s.have_file, s.dbg_fopen, s.dbg_matched, s.dbg_rejected, s.dbg_ver_bad, kFormatVersion,
            debug_json_quote(s.path).c_str());
    for (int i = 0; i < s.count && out.len < out.cap; ++i)
        out.add("%s{\"name\":%s,\"addr\":\"0x%08X\",\"size\":%d,\"min\":%d,\"max\":%d,\"loaded\":%u,\"valid\":%d,"
                "\"cur\":%u}",
                i ? "," : "", debug_json_quote(s.name[i]).c_str(), s.addr[i], s.size[i], s.vmin[i], s.vmax[i],
                uint32_t(s.loaded[i]), s.loaded_valid[i], current_value(i));
    out.add("]}");
    return out.len;
}

const DebugCommandFamily *game_options_debug_family() { return &kFamily; }
