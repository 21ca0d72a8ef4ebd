// debug_frame_gen: the debug server's "frame_gen" command. Without members it answers frame
// generation's status; "on" (0 or 1) switches it and "method" ("redraw" or "reprojection") chooses
// the method first, as the host frame and the display settings do, and the answer is the status after
// that. Emulator thread, like every debug request.
#include "host/debug_frame_gen.h"

#include <cstdint>
#include <string>

#include "debug/debug_server.h"
#include "host/host_video.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"

namespace {

constexpr int kStatusBytes = 4096;

void handle_frame_gen(const DebugRequest &req)
{
    const int32_t id = debug_request_id(req);
    std::string method;
    const DebugArg m = debug_request_text(req, "method", &method, 31);
    if (m == kDebugArgBad || (m == kDebugArgOk && method != "redraw" && method != "reprojection"))
        return debug_server_send_error(id, "method must be \"redraw\" or \"reprojection\"");
    int64_t on = 0;
    const DebugArg o = debug_request_int(req, "on", &on);
    if (o == kDebugArgBad || (o == kDebugArgOk && on != 0 && on != 1))
        return debug_server_send_error(id, "on must be 0 or 1");
    HostVideoState &v = host_video_state();
    if (m == kDebugArgOk) {
        v.frame_generation_method = method == "reprojection" ? 1 : 0;
        gl_renderer_set_frame_generation_method(v.frame_generation_method);
    }
    if (o == kDebugArgOk) {
        v.frame_generation = int32_t(on);
        gl_renderer_set_frame_generation(int32_t(on));
    }
    char status[kStatusBytes];
    const int n = gl_renderer_frame_gen_json(status, kStatusBytes);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, n > 0 && status[0] ? status : "\"enabled\":0");
}

const DebugCommand kCommands[] = {{"frame_gen", handle_frame_gen}};

const DebugCommandFamily kFamily = {"frame_gen", kCommands, uint32_t(sizeof kCommands / sizeof kCommands[0])};

} // namespace

const DebugCommandFamily *debug_frame_gen_family() { return &kFamily; }
