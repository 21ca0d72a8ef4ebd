// debug_widescreen: the widescreen diagnostics and tuning commands: the backdrop ring and the automatic
// UI groups, the backdrop preload margin, the renderer's backdrop stretch (switch, strength, phase mode
// and threshold) with its diagnostics, the backdrop debug gate, the far-depth threshold with its depth
// statistics, the sky-dome expansion and its probe, the primitive census written as a CSV inside the
// debug output folder, and the fresh-column fix of the tile streamer. Emulator thread.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/debug_families.h"
#include "geometry/gte.h"
#include "geometry/widescreen.h"
#include "render/gl/gl_renderer.h"

namespace {

// Answers debug requests about widescreen rendering. A handler typically reads optional arguments,
// passes the given ones to the geometry, GPU or renderer layer, then reads state back, so that
// most replies show what is in force rather than what was asked. The handlers keep no state
// between requests; settings live in those layers or in their g_ws globals. Reply text is a run of
// JSON members, each led by a comma, handed to debug_reply_object. The family object at the end
// exposes the command table.
unsigned long long u(uint64_t v) { return static_cast<unsigned long long>(v); }

// The layer's JSON writers fill members (no braces) into a buffer of the command's size.
void json_members(const DebugRequest &req, size_t bytes, int32_t (*writer)(char *, int32_t))
{
    // The larger caller asks for 524288 bytes; a failed allocation becomes an error reply instead
    // of an exception leaving the handler.
    std::vector<char> buf;
    try {
        buf.resize(bytes);
    } catch (...) {
        return debug_reply_error(req, "alloc failed");
    }
    const int32_t n = writer(buf.data(), int32_t(buf.size()));
    std::string s = ",";
    // The count is capped one below the buffer size: a writer returning 70000 for 65536 bytes
    // yields 65535 characters and no read past the end. Zero or less sends no extra members, since
    // a lone comma would break the JSON.
    if (n > 0)
        s.append(buf.data(), size_t(std::min<int32_t>(n, int32_t(buf.size()) - 1)));
    debug_reply_object(req, n > 0 ? s : "");
}

void handle_ws_backdrop_ring(const DebugRequest &req) { json_members(req, 65536, psx_ws_backdrop_ring_json); }

void handle_ws_ui_groups(const DebugRequest &req) { json_members(req, 524288, psx_ws_ui_groups_json); }

void handle_ws_backdrop_margin(const DebugRequest &req)
{
    int64_t m = 0;
    // The value -123456789 counts as no argument, as does a number outside 32 bits; the margin
    // then stays and is only reported.
    if (debug_request_int(req, "m", &m) == kDebugArgOk && m != -123456789 && m >= INT32_MIN && m <= INT32_MAX)
        gpu_ws_set_backdrop_margin(int32_t(m));
    const int32_t now = gpu_ws_backdrop_margin();
    // -2 has to be tested before the general negative case: -2 reads adaptive, -1 whole-row, 0 off
    // and 8 widen-cols.
    const char *mode = now == -2 ? "adaptive" : (now < 0 ? "whole-row" : (now == 0 ? "off" : "widen-cols"));
    std::string s;
    debug_reply_append(s, ",\"margin\":%d,\"mode\":\"%s\"", now, mode);
    debug_reply_object(req, s);
}

// The renderer's backdrop settings and diagnostics, and the layer's backdrop value range.
void backdrop_dbg(std::string &s)
{
    GlBackdropDiag d{};
    gl_renderer_backdrop_diag(&d);
    WsBackdropDebugGate g{};
    gpu_ws_backdrop_debug_gate(&g);
    debug_reply_append(s,
                       ",\"dbg\":{\"applied\":%llu,\"prims\":%llu,\"wide_cur\":%d,\"base\":%d,\"wide_w\":%d,\"off\":%d,"
                       "\"bd_lo\":\"%08x\",\"bd_hi\":\"%08x\",\"src_lo\":\"%08x\",\"src_hi\":\"%08x\"}",
                       u(d.applied), u(d.prims), d.cur, d.base, d.wide_w, d.off, g_ws_backdrop_lo, g_ws_backdrop_hi,
                       g.src_lo, g.src_hi);
}

void handle_ws_backdrop_stretch(const DebugRequest &req)
{
    // The default of -1 stands for not given: on=0 switches the stretch off, while leaving on out
    // keeps the switch. For pct, too, 0 is a real value.
    const int64_t on = debug_request_int_or(req, "on", -1), pct = debug_request_int_or(req, "pct", -1),
                  thresh = debug_request_int_or(req, "thresh", -1), mode = debug_request_int_or(req, "mode", -1);
    if (on >= 0)
        g_ws_bd_stretch_on = on != 0 ? 1 : 0;
    if (pct >= 0)
        g_ws_bd_stretch_pct = int32_t(std::min<int64_t>(pct, INT32_MAX));
    // Mode and threshold are passed on even when absent, as -1. The reply takes both from the
    // diagnostics, so that read has to follow this call.
    gl_renderer_set_backdrop_phase(int32_t(std::min<int64_t>(mode, INT32_MAX)),
                                   int32_t(std::min<int64_t>(thresh, INT32_MAX)));
    GlBackdropDiag d{};
    gl_renderer_backdrop_diag(&d);
    std::string s;
    debug_reply_append(s, ",\"on\":%d,\"pct\":%d,\"thresh\":%d,\"mode\":%d", g_ws_bd_stretch_on, g_ws_bd_stretch_pct,
                       d.phase_threshold, d.phase_mode);
    backdrop_dbg(s);
    debug_reply_object(req, s);
}

// A hexadecimal text key (0x optional; a bare number arrives as hexadecimal text): false when absent
// or unreadable.
bool hex_text(const DebugRequest &req, const char *key, uint32_t *out)
{
    std::string t;
    if (debug_request_text(req, key, &t, 39) != kDebugArgOk)
        return false;
    // Text of just 0x leaves no digits and is refused. So are more than eight digits, leading
    // zeros included, which keeps the 32-bit value below from overflowing.
    size_t i = t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') ? 2 : 0;
    if (i == t.size() || t.size() - i > 8)
        return false;
    uint32_t v = 0;
    // Each digit shifts the value four bits: 1F gives 1, then 1 * 16 + 15 = 31. A failed parse
    // leaves the caller's variable untouched.
    for (; i < t.size(); ++i) {
        const char c = t[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : (c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1));
        if (d < 0)
            return false;
        v = v << 4 | uint32_t(d);
    }
    *out = v;
    return true;
}

void handle_ws_dbg_stretch(const DebugRequest &req)
{
    // The gate is written back whole, so its present contents are loaded first; a key missing from
    // the request then keeps its earlier value.
    WsBackdropDebugGate g{};
    gpu_ws_backdrop_debug_gate(&g);
    const int64_t mode = debug_request_int_or(req, "mode", -1), pct = debug_request_int_or(req, "pct", -1);
    // Giving a mode, even 0, also turns the stretch on and sets the phase to mode 1 with -1 as
    // threshold.
    if (mode >= 0) {
        g.mode = int32_t(std::min<int64_t>(mode, INT32_MAX));
        g_ws_bd_stretch_on = 1;
        gl_renderer_set_backdrop_phase(1, -1);
    }
    if (pct >= 0)
        g_ws_bd_stretch_pct = int32_t(std::min<int64_t>(pct, INT32_MAX));
    // lo and hi keep their low 29 bits, so 80012345 becomes 00012345 and the signed field is never
    // negative. clut keeps 16 bits, which fits its four-digit print.
    uint32_t v = 0;
    if (hex_text(req, "lo", &v))
        g.lo = int32_t(v & 0x1FFFFFFFu);
    if (hex_text(req, "hi", &v))
        g.hi = int32_t(v & 0x1FFFFFFFu);
    if (hex_text(req, "clut", &v))
        g.clut = v & 0xFFFFu;
    gpu_ws_set_backdrop_debug_gate(g.mode, g.lo, g.hi, g.clut);
    gpu_ws_backdrop_debug_gate(&g);
    GlBackdropDiag d{};
    gl_renderer_backdrop_diag(&d);
    std::string s;
    debug_reply_append(
        s,
        ",\"mode\":%d,\"on\":%d,\"pct\":%d,\"lo\":\"%08x\",\"hi\":\"%08x\",\"clut\":\"%04x\",\"matched\":%u,"
        "\"matched_tagged\":%u,\"applied\":%llu",
        g.mode, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, uint32_t(g.lo), uint32_t(g.hi), g.clut, g.matched,
        g.matched_tagged, u(d.applied));
    debug_reply_object(req, s);
}

void handle_ws_far_threshold(const DebugRequest &req)
{
    int64_t t = 0;
    if (debug_request_int(req, "t", &t) == kDebugArgOk && t != -123456789 && t >= INT32_MIN && t <= INT32_MAX)
        gte_ws_set_far_threshold(int32_t(t));
    uint32_t mn = 0;
    int32_t mx = 0, n = 0, far = 0;
    gte_ws_get_sz_stats(&mn, &mx, &n, &far);
    std::string s;
    debug_reply_append(s, ",\"threshold\":%d,\"sz_min\":%u,\"sz_max\":%d,\"sz_n\":%u,\"sz_far\":%u",
                       gte_ws_get_far_threshold(), n > 0 ? mn : 0u, mx, uint32_t(n), uint32_t(far));
    debug_reply_object(req, s);
}

void handle_ws_dome(const DebugRequest &req)
{
    // Missing arguments have real defaults here, so a bare ws_dome switches the expansion on with
    // 16 over 9 instead of just reporting. The reply echoes the clamped arguments.
    const int64_t on = debug_request_int_or(req, "on", 1), num = debug_request_int_or(req, "num", 16),
                  den = debug_request_int_or(req, "den", 9);
    const int32_t n = int32_t(std::clamp<int64_t>(num, INT32_MIN, INT32_MAX)),
                  d = int32_t(std::clamp<int64_t>(den, INT32_MIN, INT32_MAX));
    gte_ws_set_dome_expand(on != 0 ? 1 : 0, n, d);
    std::string s;
    debug_reply_append(s, ",\"on\":%d,\"num\":%d,\"den\":%d", on != 0 ? 1 : 0, n, d);
    debug_reply_object(req, s);
}

void handle_ws_dome_probe(const DebugRequest &req)
{
    const int64_t on = debug_request_int_or(req, "on", -1), thr = debug_request_int_or(req, "thr", -1);
    // Without on the probe's settings are left alone and the request just dumps; thr counts only
    // together with on.
    if (on >= 0)
        gte_dome_probe(on != 0 ? 1 : 0, int32_t(std::clamp<int64_t>(thr, INT32_MIN, INT32_MAX)));
    constexpr int32_t kMax = 48;
    uint32_t sites[kMax] = {}, counts[kMax] = {}, maxes[kMax] = {};
    int32_t n = gte_dome_probe_dump(sites, counts, maxes, kMax);
    n = std::clamp(n, 0, kMax);
    std::vector<int32_t> order(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        order[size_t(i)] = i;
    // Sorting indices keeps the three parallel arrays matched. Counts 3, 9, 3 give the order 1, 0,
    // 2: highest first, ties in dump order.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return counts[a] > counts[b]; });
    std::string s;
    debug_reply_append(s, ",\"n\":%d,\"funcs\":[", n);
    // An entry takes fewer than 60 characters, so 48 of them stay under 4016; the size test would
    // cut the list only if kMax grew.
    for (int32_t k = 0; k < n && s.size() < 4016; ++k) {
        const int32_t i = order[size_t(k)];
        debug_reply_append(s, "%s{\"ra\":\"0x%08X\",\"n\":%u,\"max_sz\":%d}", k ? "," : "", sites[i], counts[i],
                           int32_t(maxes[i]));
    }
    s += "]";
    debug_reply_object(req, s);
}

void handle_ws_census(const DebugRequest &req)
{
    std::string action;
    // An unreadable action counts as none; text other than on or off falls through to the range
    // dump, which needs both start and end.
    if (debug_request_text(req, "action", &action, 15) != kDebugArgOk)
        action.clear();
    std::string s;
    if (action == "on" || action == "off") {
        gpu_ws_census_set(action == "on" ? 1 : 0);
        debug_reply_append(s, ",\"on\":%d,\"seq\":%llu", action == "on" ? 1 : 0, u(gpu_ws_census_seq()));
        return debug_reply_object(req, s);
    }
    int64_t start = -1, end = -1;
    if (debug_request_int(req, "start", &start) != kDebugArgOk || debug_request_int(req, "end", &end) != kDebugArgOk ||
        start < 0 || end < 0 || start > int64_t(UINT32_MAX) || end > int64_t(UINT32_MAX))
        return debug_reply_error(req, "missing start/end (or action on|off)");
    std::string client;
    if (debug_request_text(req, "out", &client, 255) != kDebugArgOk || client.empty())
        client = "psx_census.csv";
    std::string csv;
    const int64_t rows = gpu_ws_census_csv(uint32_t(start), uint32_t(end), csv);
    // The CSV goes into the debug output folder through its confined writer; nothing recorded yet
    // writes no file.
    if (rows >= 0) {
        std::filesystem::path written;
        std::string err;
        if (!debug_server_write_output(client, csv, written, err))
            return debug_reply_error(req, "census dump: cannot open file (" + err + ")");
    }
    debug_reply_append(s, ",\"rows\":%lld,\"path\":", static_cast<long long>(rows < 0 ? 0 : rows));
    s += debug_json_quote(client);
    debug_reply_append(s, ",\"seq\":%llu", u(gpu_ws_census_seq()));
    debug_reply_object(req, s);
}

void handle_telk_freshfix(const DebugRequest &req)
{
    const int64_t on = debug_request_int_or(req, "on", -1), validate = debug_request_int_or(req, "validate", 0);
    if (on >= 0)
        gpu_ws_telk_set_freshfix(on != 0 ? 1 : 0);
    uint32_t total = 0, bad = 0;
    const bool ran = validate > 0;
    if (ran)
        total = gpu_ws_telk_validate(&bad);
    std::string s;
    // validate_bad is -1 when no check ran, which tells that apart from a check that found 0 bad.
    debug_reply_append(s, ",\"freshfix\":%d,\"last_refill_cols\":%ld,\"validate_total\":%u,\"validate_bad\":%lld",
                       gpu_ws_telk_freshfix_get(), long(gpu_ws_telk_refill_cols()), ran ? total : 0u,
                       ran ? static_cast<long long>(bad) : -1LL);
    debug_reply_object(req, s);
}

const DebugCommand kCommands[] = {
    {"ws_backdrop_ring", handle_ws_backdrop_ring},
    {"ws_ui_groups", handle_ws_ui_groups},
    {"ws_backdrop_margin", handle_ws_backdrop_margin},
    {"ws_backdrop_stretch", handle_ws_backdrop_stretch},
    {"ws_dbg_stretch", handle_ws_dbg_stretch},
    {"ws_far_threshold", handle_ws_far_threshold},
    {"ws_dome", handle_ws_dome},
    {"ws_dome_probe", handle_ws_dome_probe},
    {"ws_census", handle_ws_census},
    {"telk_freshfix", handle_telk_freshfix},
};

const DebugCommandFamily kFamily = {"widescreen diagnostics", kCommands,
                                    uint32_t(sizeof kCommands / sizeof kCommands[0])};

} // namespace

const DebugCommandFamily *debug_widescreen_family() { return &kFamily; }
