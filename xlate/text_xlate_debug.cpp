// text_xlate_debug: the debug server's "xlate" command, which frames the translation requests
// (statistics, reload, VRAM patches, glyph labels, captured strings) in a reply line.
#include "xlate/text_xlate.h"

#include <string>
#include <vector>

#include "debug/debug_server.h"

namespace {

constexpr int32_t kReplyBytes = 1 << 20; // the largest request reply, captures included

void handle_xlate(const DebugRequest &req)
{
    const int32_t id = debug_request_id(req);
    std::string sub = "stats";
    if (debug_request_text(req, "sub", &sub, 31) == kDebugArgBad)
        return debug_server_send_error(id, "bad sub");
    std::vector<char> buf(kReplyBytes);
    const int32_t n = text_xlate_debug_json(sub.c_str(), buf.data(), kReplyBytes - 1);
    std::string line = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"xlate\":";
    line.append(buf.data(), size_t(n));
    line += "}";
    debug_server_send_line(line);
}

const DebugCommand kXlateCommands[] = {
    {"xlate", handle_xlate},
};

const DebugCommandFamily kXlateFamily = {"xlate", kXlateCommands,
                                         uint32_t(sizeof kXlateCommands / sizeof kXlateCommands[0])};

} // namespace

const DebugCommandFamily *text_xlate_debug_family() { return &kXlateFamily; }
