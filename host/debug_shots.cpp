// debug_shots: the picture commands and the capture mark. Pictures are converted through the GPU's
// own display colour path and written through the debug server's output writer (inside its folder, links
// not followed, within its cap) to a temporary name that is renamed into place, so a client never finds
// half a file. Main thread, inside the debug server's poll (the mark also from the host's key events).
#include "host/debug_shots.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "debug/png_writer.h"
#include "debug/rings.h"
#include "geometry/widescreen.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "host/present_ring.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "runtime/core/machine.h"

namespace {

// Picture handlers share one shape: check that there is something to show, settle the output name,
// gather pixels into an RGB or ARGB vector, write the file, answer with JSON. A helper that
// returns false has already sent the error, so its caller just returns and a request gets one
// answer. The sources differ: the live display, the wide surface, or the display ring's stored
// VRAM. The capture mark is the state kept between requests; it freezes the rings so that the ring
// commands can read a past moment at leisure. The table near the end binds command names to
// handlers.
struct CaptureMark {
    bool held;       // the rings are frozen at the mark
    uint32_t frame;  // the debug frame counter at the mark
    uint64_t count;  // marks taken this run
};

// The frame and the count outlive a release, so a status request still reports the last mark; only
// held says whether it is in force.
CaptureMark s_mark = {false, 0, 0};

// The client's name for a file in the output folder: the path key or its default, checked before
// any picture is made; false when an error was sent.
struct OutputName {
    // The writers take this name and resolve it themselves; path below is what the answers quote.
    std::string client;          // as the client gave it
    std::filesystem::path path;  // inside the output folder
};

// A null fallback makes the path key compulsory. After false the caller must return without
// answering again.
bool output_path(const DebugRequest &req, const char *fallback, OutputName &out)
{
    const DebugArg a = debug_request_text(req, "path", &out.client);
    if (a == kDebugArgBad) {
        debug_server_send_error(debug_request_id(req), "bad path");
        return false;
    }
    if (a == kDebugArgAbsent) {
        if (!fallback) {
            debug_server_send_error(debug_request_id(req), "missing path");
            return false;
        }
        out.client = fallback;
    }
    std::string err;
    // Default names pass through the same resolution as the client's, which also fills out.path
    // for the answer.
    if (!debug_server_output_path(out.client, out.path, err)) {
        debug_server_send_error(debug_request_id(req), err);
        return false;
    }
    return true;
}

// Writes the picture; false when an error was sent.
bool save_png(const DebugRequest &req, const OutputName &name, const std::vector<uint8_t> &rgb, uint32_t w, uint32_t h)
{
    std::string err;
    std::filesystem::path written;
    if (debug_server_write_png(name.client, rgb.data(), w, h, written, err))
        return true;
    debug_server_send_error(debug_request_id(req), "cannot write file: " + err);
    return false;
}

// n counts pixels, not bytes. The top byte is dropped: 0xFF102030 becomes the bytes 10 20 30.
std::vector<uint8_t> argb_to_rgb(const uint32_t *px, size_t n)
{
    std::vector<uint8_t> rgb(n * 3);
    for (size_t i = 0; i < n; ++i) {
        rgb[i * 3] = uint8_t(px[i] >> 16);
        rgb[i * 3 + 1] = uint8_t(px[i] >> 8);
        rgb[i * 3 + 2] = uint8_t(px[i]);
    }
    return rgb;
}

GpuDisplayInfo to_gpu(const DebugDisplayInfo &d)
{
    // The members are filled by position, so this list has to follow the order in which
    // GpuDisplayInfo declares them.
    return GpuDisplayInfo{d.display_x, d.display_y,     d.width,           d.height,  d.frame_height,
                          d.top_offset, d.source_skip, d.screen_offset_y, d.depth24, d.disabled};
}

// extra is a ready piece of JSON that goes in before the closing brace, so it must bring its own
// leading comma, as in ,"scale":2. Null or an empty string adds nothing.
void send_picture(const DebugRequest &req, const OutputName &name, uint32_t w, uint32_t h, const char *extra)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":%s,\"width\":%u,\"height\":%u%s}", debug_request_id(req),
                          debug_json_quote(name.path.string()).c_str(), w, h, extra ? extra : "");
}

// Takes the displayed area at the console's own resolution, one pixel at a time, whatever the
// backend's scale.
void handle_screenshot_file(const DebugRequest &req)
{
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    if (info.disabled || info.width == 0 || info.height == 0)
        return debug_server_send_error(debug_request_id(req), "display disabled");
    // Comes before the pixel loop, which would otherwise read while the renderer is not yet
    // synced; a 24-bit display skips it.
    if (!info.depth24)
        gl_renderer_sync_cpu();
    OutputName name;
    if (!output_path(req, "psx_screenshot.png", name))
        return;
    // A larger display is cut at the right and bottom, not scaled: 700 by 240 would give 640 by
    // 240.
    const uint32_t w = uint32_t(info.width < 640 ? info.width : 640);
    const uint32_t h = uint32_t(info.height < 512 ? info.height : 512);
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Three bytes a pixel, rows packed without padding: at w = 320, the pixel x = 2, y = 1
            // starts at byte (320 + 2) * 3 = 966.
            uint8_t *p = &rgb[(size_t(y) * w + x) * 3];
            gpu_display_pixel_rgb(&info, int32_t(x), int32_t(y), &p[0], &p[1], &p[2]);
        }
    if (save_png(req, name, rgb, w, h))
        send_picture(req, name, w, h, nullptr);
}

const char kNoWide[] = "active backend has no wide compositor";

// Renders the displayed buffer with its extra columns at the backend's scale. A width of 320 with
// 106 extra, 240 rows and scale 2 gives 852 by 480.
void handle_wide_shot(const DebugRequest &req)
{
    const int32_t id = debug_request_id(req);
    if (!gr_wide_supported())
        return debug_server_send_error(id, kNoWide);
    const int32_t extra = ws_nw_extra();
    if (extra < 1)
        return debug_server_send_error(id, "native-wide not engaged (extra=0; need a wide game frame)");
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    if (info.disabled || info.width == 0 || info.height == 0)
        return debug_server_send_error(id, "display disabled");
    OutputName name;
    if (!output_path(req, "psx_wide.png", name))
        return;
    const int32_t scale = gr_scale() < 1 ? 1 : gr_scale();
    // Worked out in 64 bits so that the limit below tests the true product, not a wrapped one.
    const int64_t w = int64_t(info.width + extra) * scale, h = int64_t(info.height) * scale;
    // The limit is 67,108,864 pixels, 256 MiB at four bytes each. It also keeps the row pitch w *
    // 4 within the int32_t passed to the renderer.
    if (w <= 0 || h <= 0 || w * h > (int64_t(1) << 26))
        return debug_server_send_error(id, "alloc failed");
    std::vector<uint32_t> px(size_t(w * h));
    if (gr_render_wide_display(px.data(), int32_t(w * 4), info.display_x, info.display_y, info.height) <= 0)
        return debug_server_send_error(id, "no wide surface for displayed buffer");
    if (save_png(req, name, argb_to_rgb(px.data(), px.size()), uint32_t(w), uint32_t(h)))
        send_picture(req, name, uint32_t(w), uint32_t(h), nullptr);
}

void handle_screenshot(const DebugRequest &req)
{
    // The choice is made once: if the wide picture then fails, the client gets that error and no
    // narrow picture in its place. The default file name follows the choice too.
    if (gr_wide_supported() && ws_nw_extra() > 0)
        return handle_wide_shot(req);
    handle_screenshot_file(req);
}

// Tries the display at the backend's scale first and falls back to the native size, so the client
// has to read the scale from the answer.
void handle_screenshot_hires(const DebugRequest &req)
{
    const int32_t id = debug_request_id(req);
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    if (info.disabled || info.width == 0 || info.height == 0)
        return debug_server_send_error(id, "display disabled");
    if (info.depth24)
        return debug_server_send_error(id, "24bpp scanout (unsupported)");
    OutputName name;
    if (!output_path(req, "psx_screenshot_hires.png", name))
        return;
    int32_t scale = gr_scale() < 1 ? 1 : gr_scale();
    const int32_t w = info.width < 640 ? info.width : 640, h = info.height < 512 ? info.height : 512;
    int32_t W = w * scale, H = h * scale;
    std::vector<uint32_t> px(size_t(W) * size_t(H), 0);
    // Any count below the full W * H is a failure, even if some pixels were drawn. For 320 by 240
    // at scale 4 that means 1,228,800 pixels; the second try needs 76,800.
    if (gr_render_display_hires(px.data(), W * 4, info.display_x, info.display_y, w, h) < W * H) {
        px.assign(size_t(w) * size_t(h), 0);
        if (gr_render_display(px.data(), w * 4, info.display_x, info.display_y, w, h) < w * h)
            return debug_server_send_error(id, "no display surface");
        // Scale and size must change together with px: the conversion below takes its length from
        // px.size(), while the PNG takes its size from W and H.
        scale = 1;
        W = w;
        H = h;
    }
    char extra[32];
    std::snprintf(extra, sizeof extra, ",\"scale\":%d", scale);
    if (save_png(req, name, argb_to_rgb(px.data(), px.size()), uint32_t(W), uint32_t(H)))
        send_picture(req, name, uint32_t(W), uint32_t(H), extra);
}

// Only asks for the picture: the answer says "staged" because the presenter writes the file later.
// The client follows up with present_shot_seq.
void handle_present_shot(const DebugRequest &req)
{
    OutputName name;
    if (!output_path(req, "psx_present_shot.png", name))
        return;
    // Read before the request is made, so the answer carries the number from before this shot, for
    // the client to compare with later ones.
    const uint32_t seq = present_shot_seq();
    // The presenter writes the client's name through the output folder's own writer.
    if (!present_shot_request(name.client.c_str()))
        return debug_server_send_error(debug_request_id(req),
                                       "present_shot unavailable (headless, or the Vulkan backend which has no present "
                                       "readback)");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":%s,\"staged\":true,\"seq\":%u}", debug_request_id(req),
                          debug_json_quote(name.path.string()).c_str(), seq);
}

// The polling half of present_shot: the current sequence number, and in "wrote" the presenter's
// result flag.
void handle_present_shot_seq(const DebugRequest &req)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"seq\":%u,\"wrote\":%d}", debug_request_id(req), present_shot_seq(),
                          present_shot_ok());
}

// Ends in an error on each path; the name is still checked first, so a missing or bad path is
// reported as such.
void handle_host_osd_shot(const DebugRequest &req)
{
    OutputName name;
    if (!output_path(req, nullptr, name))
        return;
    // The host's on-screen messages are drawn straight into the picture; there is no text layer.
    debug_server_send_error(debug_request_id(req), "no host OSD text image");
}

// The frame and path keys of the display ring commands; false when an error was sent.
bool ring_args(const DebugRequest &req, int64_t *frame, OutputName &name)
{
    const int32_t id = debug_request_id(req);
    // The key is compulsory here. The range check lets the callers narrow the value to uint32_t
    // without changing it; absent, malformed and out-of-range values share one message.
    if (debug_request_int(req, "frame", frame) != kDebugArgOk || *frame < 0 || *frame > int64_t(UINT32_MAX)) {
        debug_server_send_error(id, "missing frame");
        return false;
    }
    if (!output_path(req, nullptr, name))
        return false;
    // Called with null outputs, purely to learn whether the ring is running.
    if (!debug_display_ring_stats(nullptr, nullptr, nullptr)) {
        debug_server_send_error(id, "display ring not started");
        return false;
    }
    return true;
}

// Decodes a past frame from the VRAM and display settings stored with it, so the live display's
// present mode has no influence on the picture.
void handle_display_ring_get(const DebugRequest &req)
{
    int64_t frame = 0;
    OutputName name;
    if (!ring_args(req, &frame, name))
        return;
    DebugDisplayInfo dinfo{};
    const uint16_t *vram = nullptr;
    // A recording render thread fills the ring's pictures behind the drawing: wait for it.
    gl_renderer_render_thread_sync("display_ring");
    if (!debug_display_ring_get(uint32_t(frame), &dinfo, &vram))
        return debug_server_send_error(debug_request_id(req), "frame not in display ring");
    const GpuDisplayInfo info = to_gpu(dinfo);
    const uint32_t w = uint32_t(info.width < 640 ? info.width : 640);
    const uint32_t h = uint32_t(info.height < 512 ? info.height : 512);
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t *p = &rgb[(size_t(y) * w + x) * 3];
            gpu_display_pixel_rgb_in(vram, &info, int32_t(x), int32_t(y), &p[0], &p[1], &p[2]);
        }
    if (!save_png(req, name, rgb, w, h))
        return;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%u,\"path\":%s,\"width\":%u,\"height\":%u,\"depth24\":%d}",
                          debug_request_id(req), uint32_t(frame), debug_json_quote(name.path.string()).c_str(), w, h,
                          info.depth24 ? 1 : 0);
}

// Writes the frame's whole VRAM as raw bytes, not as a PNG and not cropped to the display. The
// display settings are not needed, hence the null.
void handle_display_ring_aux(const DebugRequest &req)
{
    int64_t frame = 0;
    OutputName name;
    if (!ring_args(req, &frame, name))
        return;
    const uint16_t *vram = nullptr;
    gl_renderer_render_thread_sync("display_ring");
    if (!debug_display_ring_get(uint32_t(frame), nullptr, &vram))
        return debug_server_send_error(debug_request_id(req), "frame not in display ring");
    // 1024 by 512 halfwords make a file of 1,048,576 bytes. The low byte goes first whatever the
    // host's byte order: 0x7C1F is stored as 1F 7C.
    std::string bytes(1024 * 512 * 2, '\0');
    for (size_t i = 0; i < 1024 * 512; ++i) {
        bytes[i * 2] = char(vram[i] & 0xFF);
        bytes[i * 2 + 1] = char(vram[i] >> 8);
    }
    std::string err;
    std::filesystem::path written;
    if (!debug_server_write_output(name.client, bytes, written, err))
        return debug_server_send_error(debug_request_id(req), "cannot write file: " + err);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%u,\"path\":%s,\"vram_words\":%u}", debug_request_id(req),
                          uint32_t(frame), debug_json_quote(name.path.string()).c_str(), 1024u * 512u);
}

// Carries out the operation, if one is given, and then answers with the state after it. A mark
// made while another is held changes nothing and is no error; the client can tell by the unchanged
// count.
void handle_capture_mark(const DebugRequest &req)
{
    const int32_t id = debug_request_id(req);
    std::string op = "status";
    if (debug_request_text(req, "op", &op, 15) == kDebugArgBad || (op != "status" && op != "mark" && op != "release"))
        return debug_server_send_error(id, "op must be status|mark|release");
    if (op == "mark")
        debug_capture_mark();
    else if (op == "release")
        debug_capture_release();
    // Lets pending frames reach the display ring, so that the span read below includes them.
    gl_renderer_render_thread_sync("display_ring");
    int32_t valid = 0;
    uint32_t oldest = 0, newest = 0;
    debug_display_ring_stats(&valid, &oldest, &newest);
    int32_t gp0_first = 0, gp0_last = 0;
    gpu_gp0_ring_frame_span(&gp0_first, &gp0_last);
    // The mark keeps no picture of its own here (wide_path empty, wide_ok 0): the rings hold the frames.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frozen\":%d,\"mark_frame\":%u,\"count\":%llu,"
                          "\"wide_path\":\"\",\"wide_ok\":0,\"display_ring\":[%u,%u],\"gp0_ring\":[%d,%d],\"frame\":%u}",
                          id, s_mark.held ? 1 : 0, s_mark.frame, static_cast<unsigned long long>(s_mark.count),
                          oldest, newest, gp0_first, gp0_last, s_frame_count);
}

// Does not wait for the render thread, unlike the commands that fetch a frame, so the newest frame
// may lag behind the drawing. The capacity is a literal in the answer, not read from the ring.
void handle_display_ring_stats(const DebugRequest &req)
{
    int32_t valid = 0;
    uint32_t oldest = 0, newest = 0;
    debug_display_ring_stats(&valid, &oldest, &newest);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"capacity\":64,\"valid\":%d,\"oldest_frame\":%u,\"newest_frame\":%u}",
                          debug_request_id(req), valid, oldest, newest);
}

// Shows a fixed 512 by 240 window of VRAM from column 0, whatever the display is set to, which
// makes a buffer that is not on screen visible.
void handle_dump_buffer(const DebugRequest &req)
{
    int64_t y0 = 0;
    if (debug_request_int(req, "y", &y0) == kDebugArgBad)
        return debug_server_send_error(debug_request_id(req), "bad y");
    OutputName name;
    if (!output_path(req, "psx_buffer.png", name))
        return;
    gl_renderer_sync_cpu();
    GpuDisplayInfo info{};
    info.width = 512;
    info.height = 240;
    // Wraps the start line into VRAM's 512 lines: 600 becomes 88 and -1 becomes 511. The answer
    // repeats y as the client sent it.
    info.display_y = int32_t(y0 & 511);
    std::vector<uint8_t> rgb(512 * 240 * 3);
    for (uint32_t r = 0; r < 240; ++r)
        for (uint32_t x = 0; x < 512; ++x) {
            uint8_t *p = &rgb[(size_t(r) * 512 + x) * 3];
            gpu_display_pixel_rgb(&info, int32_t(x), int32_t(r), &p[0], &p[1], &p[2]);
        }
    if (save_png(req, name, rgb, 512, 240))
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":%s,\"y\":%d}", debug_request_id(req),
                              debug_json_quote(name.path.string()).c_str(), int(y0));
}

// The whole wide surface (wide_full) or its displayed band (screenshot_wide_hires).
void wide_dump(const DebugRequest &req, bool band)
{
    const int32_t id = debug_request_id(req);
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    // Only the band depends on the display; the full surface can be dumped while the display is
    // off.
    if (band && (info.disabled || info.height == 0))
        return debug_server_send_error(id, "display disabled");
    // The preset value stands when the client sends no base_x. The bounds are those of the int32_t
    // it is narrowed to below.
    int64_t base_x = band ? info.display_x : 0;
    if (debug_request_int(req, "base_x", &base_x) == kDebugArgBad || base_x < INT32_MIN || base_x > INT32_MAX)
        return debug_server_send_error(id, "bad base_x");
    OutputName name;
    if (!output_path(req, band ? "psx_screenshot_wide_hires.png" : "psx_wide_full.png", name))
        return;
    gl_renderer_sync_cpu();
    // Counted in pixels: 16 MiB of buffer, enough for 2048 by 2048.
    constexpr int32_t kCapacity = 4194304;
    std::vector<uint32_t> px(kCapacity);
    int32_t W = 0, H = 0;
    // W and H come back from the backend and index px below, so they are checked against the
    // buffer as well as the return value.
    if (gr_wide_dump_full(px.data(), kCapacity, &W, &H, int32_t(base_x)) <= 0 || W <= 0 || H <= 0 ||
        int64_t(W) * H > kCapacity)
        return debug_server_send_error(id, band ? "no wide surface (native-wide not engaged?)"
                                                : "no wide surface (SW backend? native-wide engaged?)");
    const int32_t scale = gr_scale() < 1 ? 1 : gr_scale();
    int32_t top = 0, rows = H;
    if (band) {
        // The band is in scaled rows. With display_y 240, height 240 and scale 2 it starts at row
        // 480 and has 480 rows; a surface of 800 rows leaves 320, and one of 400 gives -80, which
        // is refused below. Columns are not cropped.
        top = info.display_y > 0 ? scale * info.display_y : 0;
        rows = H < scale * info.height + top ? H - top : scale * info.height;
        if (rows <= 0)
            return debug_server_send_error(id, "display band outside the surface");
    }
    std::vector<uint8_t> rgb = argb_to_rgb(px.data() + size_t(top) * size_t(W), size_t(rows) * size_t(W));
    if (!save_png(req, name, rgb, uint32_t(W), uint32_t(rows)))
        return;
    char extra[32] = "";
    if (band)
        std::snprintf(extra, sizeof extra, ",\"scale\":%d", scale);
    send_picture(req, name, uint32_t(W), uint32_t(rows), extra);
}

void handle_wide_full(const DebugRequest &req) { wide_dump(req, false); }

void handle_screenshot_wide_hires(const DebugRequest &req) { wide_dump(req, true); }

// The names are what clients send. An added entry is picked up by the family's count, which is
// computed from the array's size.
const DebugCommand kShotCommands[] = {
    {"screenshot", handle_screenshot},
    {"screenshot_file", handle_screenshot_file},
    {"screenshot_hires", handle_screenshot_hires},
    {"present_shot", handle_present_shot},
    {"present_shot_seq", handle_present_shot_seq},
    {"host_osd_shot", handle_host_osd_shot},
    {"display_ring_get", handle_display_ring_get},
    {"display_ring_aux", handle_display_ring_aux},
    {"display_ring_stats", handle_display_ring_stats},
    {"capture_mark", handle_capture_mark},
    {"dump_buffer", handle_dump_buffer},
    {"wide_full", handle_wide_full},
    {"screenshot_wide_hires", handle_screenshot_wide_hires},
    {"wide_shot", handle_wide_shot},
};

const DebugCommandFamily kShotFamily = {"screenshots", kShotCommands,
                                        uint32_t(sizeof kShotCommands / sizeof kShotCommands[0])};

} // namespace

// Points to a static object: the caller must not free it.
const DebugCommandFamily *debug_shots_family() { return &kShotFamily; }

// Returns 1 when a new mark was taken and 0 when one was already held; the first mark's frame and
// rings are then kept until a release.
int debug_capture_mark()
{
    if (s_mark.held)
        return 0;
    s_mark = CaptureMark{true, s_frame_count, s_mark.count + 1};
    // The GP0 ring stops before the wait, the two picture rings after it. Freezing the pictures
    // first would shut out frames that were drawn before the mark but not yet presented.
    gpu_gp0_ring_set_frozen(1);
    // Frames the render thread has yet to present belong before the mark.
    gl_renderer_render_thread_sync("capture_mark");
    debug_display_ring_set_frozen(1);
    present_image_ring_set_frozen(1);
    return 1;
}

// May be called with no mark held. The rings start recording again, so the marked frames can be
// overwritten from here on.
void debug_capture_release()
{
    s_mark.held = false;
    gpu_gp0_ring_set_frozen(0);
    debug_display_ring_set_frozen(0);
    present_image_ring_set_frozen(0);
}

// The frame is filled in even when nothing is held: it is then the last mark's, or 0 before the
// first, so the return value has to be checked. Null skips it.
int debug_capture_marked(uint32_t *frame)
{
    if (frame)
        *frame = s_mark.frame;
    return s_mark.held ? 1 : 0;
}
