// overlay_debug: the debug server's "overlay" command, which returns the native overlay loader's
// diagnostics as JSON (status, native call ring, candidates, lazy entries, shadow diff records) and
// writes its fingerprint log into the debug output folder, nowhere else.
#include "app/overlay_debug.h"

#include <cstdio>
#include <string>
#include <vector>

#include "codeload/overlay_loader.h"
#include "debug/debug_server.h"

namespace {

constexpr size_t kReplyBytes = 4u << 20; // the native ring at its fullest fits

std::string status_json()
{
    int32_t active = 0, valid = 0, nbases = 0, copied = 0, lazy = 0;
    uint32_t bases[256] = {}, last_crc = 0;
    char root[1024] = {}, game[64] = {};
    overlay_loader_get_status(&active, &valid, &nbases, root, sizeof root, game, sizeof game, bases, 256, &copied,
                              &last_crc, &lazy);
    int32_t dlls = 0, invalidations = 0, no_manifest = 0, revalidations = 0;
    uint64_t native = 0, interp = 0, stale = 0;
    overlay_loader_get_counters(&dlls, &invalidations, &no_manifest, &native, &interp, &stale, nullptr, nullptr,
                                nullptr, nullptr, &revalidations);
    char head[512];
    std::snprintf(head, sizeof head,
                  "{\"active\":%d,\"valid\":%d,\"dlls\":%d,\"native\":%llu,\"interp\":%llu,\"stale\":%llu,"
                  "\"invalidations\":%d,\"revalidations\":%d,\"no_manifest\":%d,\"last_crc\":\"0x%08X\","
                  "\"lazy_tried\":%d,",
                  active, valid, dlls, static_cast<unsigned long long>(native),
                  static_cast<unsigned long long>(interp), static_cast<unsigned long long>(stale), invalidations,
                  revalidations, no_manifest, last_crc, lazy);
    std::string s = head;
    s += "\"cache_root\":" + debug_json_quote(root) + ",\"game_id\":" + debug_json_quote(game) +
         ",\"last_msg\":" + debug_json_quote(overlay_loader_last_msg()) + ",\"region_bases\":[";
    for (int32_t i = 0; i < copied; ++i) {
        char b[16];
        std::snprintf(b, sizeof b, "%s\"0x%08X\"", i ? "," : "", bases[i]);
        s += b;
    }
    return s + "]}";
}

void reply(int32_t id, const std::string &json)
{
    debug_server_send_line("{\"id\":" + std::to_string(id) + ",\"ok\":true,\"overlay\":" + json + "}");
}

void handle_overlay(const DebugRequest &req)
{
    const int32_t id = debug_request_id(req);
    std::string sub = "status";
    if (debug_request_text(req, "sub", &sub, 31) == kDebugArgBad)
        return debug_server_send_error(id, "bad sub");
    if (sub == "status")
        return reply(id, status_json());
    if (sub == "fp_write") {
        std::string client = "overlay_fp.json";
        if (debug_request_text(req, "path", &client) == kDebugArgBad)
            return debug_server_send_error(id, "bad path");
        std::string text, err;
        const int32_t n = overlay_loader_fp_json(text);
        std::filesystem::path written;
        if (!debug_server_write_output(client, text, written, err))
            return debug_server_send_error(id, err);
        return reply(id, "{\"records\":" + std::to_string(n) + ",\"path\":" + debug_json_quote(client) + "}");
    }
    uint32_t address = 0;
    const bool at = sub == "candidates_at" || sub == "lazy_at";
    if (at && debug_request_hex32(req, "addr", &address) != kDebugArgOk)
        return debug_server_send_error(id, "bad or missing addr");
    std::vector<char> buf(kReplyBytes);
    size_t n = 0;
    if (sub == "native_ring")
        n = overlay_loader_dump_native_ring(buf.data(), buf.size());
    else if (sub == "candidates")
        n = overlay_loader_dump_candidates(buf.data(), buf.size());
    else if (sub == "candidates_at")
        n = overlay_loader_dump_candidates_at(address, buf.data(), buf.size());
    else if (sub == "lazy_at")
        n = overlay_loader_dump_lazy_at(address, buf.data(), buf.size());
    else if (sub == "shadow")
        n = overlay_loader_dump_shadow(buf.data(), buf.size());
    else if (sub == "shadow_detail")
        n = overlay_loader_dump_shadow_detail(buf.data(), buf.size());
    else
        return debug_server_send_error(id, "unknown sub " + sub);
    if (n >= buf.size())
        return debug_server_send_error(id, "reply too large");
    reply(id, std::string(buf.data(), n));
}

const DebugCommand kOverlayCommands[] = {
    {"overlay", handle_overlay},
};

const DebugCommandFamily kOverlayFamily = {"overlay", kOverlayCommands,
                                           uint32_t(sizeof kOverlayCommands / sizeof kOverlayCommands[0])};

} // namespace

const DebugCommandFamily *overlay_debug_family() { return &kOverlayFamily; }
