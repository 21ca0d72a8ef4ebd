// debug_gpu: the GPU, PGXP and widescreen commands: what the GPU scans out and draws, the geometry and
// texture corrections and the PGXP switches, the PGXP triangle, store and miss rings (armed as the
// diagnostic ring "pgxp"), its shadow records, and the widescreen layer's margin, HUD tag mode, tag
// statistics and aspect-cone sites. Emulator thread.
#include <string>
#include <vector>

#include "app/debug_families.h"
#include "debug/rings.h"
#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen.h"
#include "gpu/gpu.h"
#include "render/gl/gl_settings.h"

namespace {

// Widens to the exact type %llu expects, since uint64_t is unsigned long on some platforms and
// would not match the format.
unsigned long long u(uint64_t v) { return static_cast<unsigned long long>(v); }

// Gathers display, CRTC, GP0 counter, draw area and split values first, then formats them together
// and adds the widescreen layer's own JSON. Nothing is sent until the whole body exists, so a late
// failure can still become an error reply.
void handle_gpu_state(const DebugRequest &req)
{
    GpuDisplayInfo di{};
    gpu_get_display_info(&di);
    uint32_t x1 = 0, x2 = 0, y1 = 0, y2 = 0, hres1 = 0, hres2 = 0;
    gpu_get_crtc_debug(&x1, &x2, &y1, &y2, &hres1, &hres2);
    uint64_t nop = 0, fill = 0, draw = 0, env = 0, copy = 0;
    gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
    GpuDrawArea da{};
    gpu_get_draw_area(&da);
    int32_t split = 0, left_age = 0, right_age = 0;
    gpu_vertical_split_debug(&split, &left_age, &right_age);
    std::string s;
    // The body starts with a comma because its members follow the ones that open the reply; the
    // other handlers here build theirs the same way. This text also ends with a comma, ready for
    // the "ws" member.
    debug_reply_append(
        s,
        ",\"display_x\":%d,\"display_y\":%d,\"width\":%d,\"height\":%d,\"screen_offset_y\":%d,\"depth\":%d,"
        "\"depth24\":%d,\"disabled\":%d,\"h_display\":[%u,%u],\"v_display\":[%u,%u],\"hres1\":%u,\"hres2\":%u,"
        "\"gpustat\":\"0x%08X\",\"gp0_writes\":%llu,\"gp0_nop\":%llu,\"gp0_fill\":%llu,\"gp0_draw\":%llu,"
        "\"gp0_env\":%llu,\"gp0_copy\":%llu,\"draw_area\":[%d,%d,%d,%d],\"draw_offset\":[%d,%d],"
        "\"vertical_split\":{\"active\":%d,\"left_age\":%d,\"right_age\":%d},",
        di.display_x, di.display_y, di.width, di.height, di.screen_offset_y, di.depth24 ? 24 : 15, di.depth24,
        di.disabled, x1, x2, y1, y2, hres1, hres2, gpu_read_gpustat(), u(gpu_get_gp0_count()), u(nop), u(fill), u(draw),
        u(env), u(copy), da.left, da.top, da.right, da.bottom, da.offset_x, da.offset_y, split, left_age, right_age);
    std::vector<char> ws(8192);
    const int32_t n = gpu_ws_debug_json(ws.data(), int32_t(ws.size()));
    // A length of the buffer size or more means the text was cut, and cut JSON would spoil the
    // whole line, so the request fails instead. With 8192 bytes, 8191 is the longest text
    // accepted.
    if (n <= 0 || n >= int32_t(ws.size()))
        return debug_reply_error(req, "widescreen state does not fit");
    s += "\"ws\":{";
    s.append(ws.data(), size_t(n));
    s += "}";
    debug_reply_object(req, s);
}

// The PGXP switches and their tolerance as every PGXP reply shows them.
void pgxp_switches(std::string &s)
{
    // Adds members with no brace and no comma at either end, so that the text can go inside the
    // "pgxp" object of handle_geom_correction or straight into the reply of handle_pgxp.
    debug_reply_append(
        s,
        "\"enabled\":%u,\"cpu_mode\":%d,\"tolerance\":%.3f,\"position_fallback\":%d,\"preserve_projection\":%d,"
        "\"culling\":%d",
        pgxp_enabled(), pgxp_cpu_mode(), double(pgxp_tolerance()), pgxp_position_fallback(), pgxp_preserve_projection(),
        pgxp_culling());
}

// Shows three sets of counters side by side: the geometry correction's, the texture correction's
// and PGXP's. The outer "lookups" belongs to the geometry correction, while the one inside "pgxp"
// comes from PgxpStats.
void handle_geom_correction(const DebugRequest &req)
{
    uint32_t lookups = 0, hits = 0, unrecorded = 0, ambiguous = 0;
    gte_geometry_correction_stats(&lookups, &hits, &unrecorded, &ambiguous);
    // The five entries are known by position: attempts, armed, no_correction, no_source and
    // no_depth, in the order they are printed.
    uint64_t t[5] = {};
    gpu_texture_correction_stats(&t[0], &t[1], &t[2], &t[3], &t[4]);
    PgxpStats p{};
    pgxp_get_stats(&p);
    std::string s;
    debug_reply_append(
        s,
        ",\"geometry_correction\":%d,\"texture_correction\":%d,\"geometry_vertex_hits\":%u,"
        "\"perspective_triangles\":%u,\"texcorr\":{\"attempts\":%llu,\"armed\":%llu,\"no_correction\":%llu,"
        "\"no_source\":%llu,\"no_depth\":%llu},\"lookups\":%u,\"miss_unrecorded\":%u,\"miss_ambiguous\":%u,"
        "\"pgxp\":{",
        gte_geometry_correction_enabled(), gpu_texture_correction_enabled(), hits, gpu_texture_correction_hits(),
        u(t[0]), u(t[1]), u(t[2]), u(t[3]), u(t[4]), lookups, unrecorded, ambiguous);
    pgxp_switches(s);
    // Continues the "pgxp" object opened by the text before it. The two closing braces at the end
    // finish "word" first and then "pgxp".
    debug_reply_append(
        s,
        ",\"lookups\":%llu,\"dataflow_hit\":%llu,\"fallback_hit\":%llu,\"native\":%llu,\"value_mismatch\":%llu,"
        "\"trunc_reject\":%llu,\"tolerance_reject\":%llu,\"depth_only\":%llu,\"w_valid\":%llu,\"produced\":%llu,"
        "\"swc2_stores\":%llu,\"ppp_produced\":%llu,\"ppp_window_fallback\":%llu,\"tri_precise\":%llu,"
        "\"tri_mixed\":%llu,\"tri_native\":%llu,\"rect_bypass\":%llu,\"rect_partial\":%llu,"
        "\"nclip_precise\":%llu,\"nclip_disagree\":%llu,\"nclip_corrected\":%llu,\"word\":{\"lookups\":%llu,"
        "\"hit\":%llu,\"untracked\":%llu,\"mismatch\":%llu,\"partial\":%llu,\"no_z\":%llu}}",
        u(p.lookups), u(p.dataflow_hit), u(p.fallback_hit), u(p.native), u(p.value_mismatch), u(p.trunc_reject),
        u(p.tolerance_reject), u(p.depth_only), u(p.w_valid), u(p.produced), u(p.swc2_stores), u(p.ppp_produced),
        u(p.ppp_window_fallback), u(p.tri_precise), u(p.tri_mixed), u(p.tri_native), u(p.rect_bypass),
        u(p.rect_partial), u(p.nclip_precise), u(p.nclip_disagree), u(p.nclip_corrected), u(p.word_lookups),
        u(p.word_hit), u(p.word_untracked), u(p.word_mismatch), u(p.word_partial), u(p.word_no_z));
    debug_reply_object(req, s);
}

// Applies whichever switches the request names and then reports the resulting state, so a request
// without arguments is a plain query. A switch that is absent or negative keeps its setting, and
// any positive value counts as 1.
void handle_pgxp(const DebugRequest &req)
{
    int64_t v = -1;
    // Whether geometry was given is kept in its own flag, because v is reused by each later read
    // and the texture branch still needs to know.
    const bool geometry = debug_request_int(req, "geometry", &v) == kDebugArgOk && v >= 0;
    if (geometry)
        gte_geometry_correction_set(v != 0 ? 1 : 0);
    // An explicit texture value takes priority; the re-evaluation below happens only when geometry
    // was given without one.
    if (debug_request_int(req, "texture", &v) == kDebugArgOk && v >= 0)
        gpu_texture_correction_set(v != 0 ? 1 : 0);
    else if (geometry)
        // The texture correction depends on the geometry switch: it decides again.
        gpu_texture_correction_set(gpu_texture_correction_enabled());
    if (debug_request_int(req, "cpu_mode", &v) == kDebugArgOk && v >= 0)
        pgxp_set_cpu_mode(v != 0 ? 1 : 0);
    if (debug_request_int(req, "position_fallback", &v) == kDebugArgOk && v >= 0)
        pgxp_set_position_fallback(v != 0 ? 1 : 0);
    if (debug_request_int(req, "preserve_projection", &v) == kDebugArgOk && v >= 0)
        pgxp_set_preserve_projection(v != 0 ? 1 : 0);
    if (debug_request_int(req, "culling", &v) == kDebugArgOk && v >= 0)
        pgxp_set_culling(v != 0 ? 1 : 0);
    double tolerance = 0.0;
    if (debug_request_number(req, "tolerance", &tolerance) == kDebugArgOk)
        pgxp_set_tolerance(float(tolerance));
    // The render counters are read after the switches are set. The five clear reasons are again
    // known by position: config, area, fill, threshold and present.
    uint64_t depth_tris = 0, depth_clears = 0, seam_tris = 0, reasons[5] = {};
    gl_renderer_pgxp_render_stats(&depth_tris, &depth_clears, &seam_tris);
    gl_renderer_pgxp_depth_clear_reasons(reasons);
    std::string s = ",";
    pgxp_switches(s);
    debug_reply_append(s,
                       ",\"suppress\":%u,\"active\":%d,\"depth_buffer\":%d,\"depth_tris\":%llu,\"depth_clears\":%llu,"
                       "\"seam_tris\":%llu,\"depth_clear_reasons\":{\"config\":%llu,\"area\":%llu,\"fill\":%llu,"
                       "\"threshold\":%llu,\"present\":%llu}",
                       uint32_t(pgxp_test_suppress_depth()), pgxp_active(), gl_renderer_get_pgxp_depth(), u(depth_tris),
                       u(depth_clears), u(seam_tris), u(reasons[0]), u(reasons[1]), u(reasons[2]), u(reasons[3]),
                       u(reasons[4]));
    debug_reply_object(req, s);
}

// The indices of a ring's newest entries that pass, oldest first: walked back from the newest over at
// most min(total, capacity) entries until count are kept.
template <typename T, typename Pass>
std::vector<uint64_t> newest_passing(const T *base, uint32_t capacity, uint64_t total, int64_t count, Pass pass)
{
    std::vector<uint64_t> kept;
    const uint64_t available = total < capacity ? total : capacity;
    for (uint64_t k = 0; k < available && int64_t(kept.size()) < count; ++k) {
        // Sequence numbers start at 0, so the newest is total - 1. With capacity 4 and total 6,
        // the walk visits 5, 4, 3 and 2, found at places 1, 0, 3 and 2.
        const uint64_t seq = total - 1 - k;
        const T &e = base[seq % capacity];
        // An entry is kept only if it carries the number expected at its place; a place that holds
        // some other record is passed over and does not use up the count.
        if (e.seq == seq && pass(e))
            kept.push_back(seq);
    }
    // The walk gathered the newest first, so the list is reversed to give callers ascending
    // sequence numbers.
    return std::vector<uint64_t>(kept.rbegin(), kept.rend());
}

// Lists recorded triangles, filtered by frame, pass and a screen box. The filters run inside
// newest_passing, so count limits the matches and not the entries looked at.
void handle_pgxp_tri_ring(const DebugRequest &req)
{
    const PgxpTriangleDetail *base = nullptr;
    uint32_t capacity = 0;
    const uint64_t total = pgxp_tri_ring(&base, &capacity);
    if (!base || capacity == 0)
        return debug_reply_error(req, "pgxp ring not initialized");
    const int64_t frame = debug_request_int_or(req, "frame", -1), pass = debug_request_int_or(req, "pass", -1);
    int64_t x0 = -2048;
    // Only x0 turns the box on: y0, x1 or y1 without it have no effect. The sides left out default
    // to the range -2048 to 2047.
    const bool box = debug_request_int(req, "x0", &x0) == kDebugArgOk;
    const int64_t y0 = debug_request_int_or(req, "y0", -2048), x1 = debug_request_int_or(req, "x1", 2047),
                  y1 = debug_request_int_or(req, "y1", 2047);
    const int64_t count = debug_request_count(req, "count", 4096, 16384);
    const auto kept = newest_passing(base, capacity, total, count, [&](const PgxpTriangleDetail &t) {
        if (frame >= 0 && t.frame != uint32_t(frame))
            return false;
        // The checkpoint is a byte, so the requested pass is cut to its low eight bits as well:
        // 257 matches checkpoint 1.
        if (pass >= 0 && t.checkpoint != uint8_t(pass & 0xFF))
            return false;
        if (!box)
            return true;
        // One vertex inside the box is enough, edges included. A triangle that covers the box with
        // all three vertices outside it does not match.
        for (const auto &v : t.v)
            if (v.x >= x0 && v.x <= x1 && v.y >= y0 && v.y <= y1)
                return true;
        return false;
    });
    std::string s;
    // Sets aside about 400 characters per triangle to avoid repeated growth. It is an estimate and
    // not a limit.
    s.reserve(kept.size() * 400 + 256);
    debug_reply_append(s, ",\"total\":%llu,\"count\":%d,\"tris\":[", u(total), int(kept.size()));
    for (size_t i = 0; i < kept.size(); ++i) {
        const PgxpTriangleDetail &t = base[kept[i] % capacity];
        debug_reply_append(s, "%s{\"seq\":%llu,\"f\":%u,\"a\":\"0x%08X\",\"op\":\"0x%02X\",\"pass\":%u,\"v\":[",
                           i ? "," : "", u(t.seq), t.frame, t.packet, t.opcode, t.checkpoint);
        for (int k = 0; k < 3; ++k) {
            const auto &v = t.v[k];
            // Each vertex is an array without names to keep long replies small, in the order word
            // index, word, x, y, fx, fy, hit, depth. Clients read it by position, so the order
            // must stay.
            debug_reply_append(s, "%s[%u,\"0x%08X\",%d,%d,%d,%d,%u,%u]", k ? "," : "", v.word_index, v.word,
                               int(int16_t(v.x)), int(int16_t(v.y)), v.fx, v.fy, v.hit ? 1u : 0u, v.depth);
        }
        s += "]}";
    }
    s += "]";
    debug_reply_object(req, s);
}

// Lists recorded stores, filtered by frame, address range and the storing instruction's address.
// The conditions combine, so a store must meet each one given.
void handle_pgxp_store_ring(const DebugRequest &req)
{
    const PgxpStoreRecord *base = nullptr;
    uint32_t capacity = 0;
    const uint64_t total = pgxp_store_ring(&base, &capacity);
    if (!base || capacity == 0)
        return debug_reply_error(req, "pgxp store ring not allocated (engine never armed)");
    uint32_t lo = 0, hi = 0xFFFFFFFFu, pc = 0;
    debug_request_hex32(req, "addr_lo", &lo);
    debug_request_hex32(req, "addr_hi", &hi);
    // Whether pc was given is remembered apart from its value, so that 0 can be searched for like
    // any other address.
    const bool by_pc = debug_request_hex32(req, "pc", &pc) == kDebugArgOk;
    const int64_t frame = debug_request_int_or(req, "frame", -1);
    const int64_t count = debug_request_count(req, "count", 1024, 65536);
    const auto kept = newest_passing(base, capacity, total, count, [&](const PgxpStoreRecord &r) {
        // The lower bound is included and the upper one is not: 0x80010000 to 0x80010010 matches
        // addresses up to 0x8001000F. With neither bound given, the range covers everything below
        // 0xFFFFFFFF.
        return (frame < 0 || r.frame == uint32_t(frame)) && r.address >= lo && r.address < hi && (!by_pc || r.pc == pc);
    });
    std::string s;
    s.reserve(kept.size() * 200 + 256);
    debug_reply_append(s, ",\"total\":%llu,\"count\":%d,\"stores\":[", u(total), int(kept.size()));
    for (size_t i = 0; i < kept.size(); ++i) {
        const PgxpStoreRecord &r = base[kept[i] % capacity];
        debug_reply_append(
            s,
            "%s{\"seq\":%llu,\"f\":%u,\"pc\":\"0x%08X\",\"a\":\"0x%08X\",\"v\":\"0x%08X\",\"op\":\"0x%02X\","
            "\"reg\":%u,\"src_live\":%u,\"src_flags\":%u,\"dst_flags\":%u,\"x16\":%d,\"y16\":%d}",
            i ? "," : "", u(r.seq), r.frame, r.pc, r.address, r.value, r.opcode, r.source, r.source_current,
            r.source_flags, r.written_flags, r.x, r.y);
    }
    s += "]";
    debug_reply_object(req, s);
}

// Lists the newest word lookups that failed, with the reason for each. It has no filter, so the
// pass function accepts every entry.
void handle_pgxp_miss_ring(const DebugRequest &req)
{
    const PgxpMissRecord *base = nullptr;
    uint32_t capacity = 0;
    const uint64_t total = pgxp_word_miss_ring(&base, &capacity);
    if (!base || capacity == 0)
        return debug_reply_error(req, "pgxp ring not initialized");
    const int64_t count = debug_request_int_or(req, "count", 256);
    static const char *const kReasons[] = {"?", "untracked", "mismatch", "partial", "no_z"};
    // A negative count becomes 0 and gives an empty list. A large one needs no upper limit here,
    // since newest_passing stops at the ring's capacity.
    const auto kept = newest_passing(base, capacity, total, count < 0 ? 0 : count, [](const PgxpMissRecord &) {
        return true;
    });
    std::string s;
    debug_reply_append(s, ",\"total\":%llu,\"entries\":[", u(total));
    for (size_t i = 0; i < kept.size(); ++i) {
        const PgxpMissRecord &m = base[kept[i] % capacity];
        // Reasons above 4 lie past the name table and show as "?", the same text as code 0.
        debug_reply_append(
            s,
            "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"packet\":\"0x%08X\",\"shadow\":\"0x%08X\",\"flags\":%u,"
            "\"live\":%u,\"reason\":\"%s\"}",
            i ? "," : "", u(m.seq), m.address, m.word, m.record_word, m.flags, m.current,
            m.reason <= 4 ? kReasons[m.reason] : "?");
    }
    s += "]";
    debug_reply_object(req, s);
}

// Reads a run of shadow records from one of three spaces: "gpr" and "gte" are addressed by
// "index", and anything else is memory, addressed by "addr" in hex.
void handle_pgxp_shadow(const DebugRequest &req)
{
    std::string space;
    // A failed read clears the text, so a value that is missing or not accepted falls back to the
    // memory space.
    if (debug_request_text(req, "space", &space, 15) != kDebugArgOk)
        space.clear();
    const int32_t kind = space == "gpr" ? 1 : (space == "gte" ? 2 : 0);
    uint32_t key = 0;
    if (kind == 0)
        debug_request_hex32(req, "addr", &key);
    else
        key = uint32_t(debug_request_int_or(req, "index", 0));
    const int64_t count = debug_request_count(req, "count", 1, 256);
    std::string s = ",\"slots\":[";
    // Besides the count, the reply's size ends the loop. The size is tested before each record, so
    // the last one may go slightly past 28671 characters.
    for (int64_t i = 0; i < count && s.size() < 28671; ++i) {
        int32_t current = 0, flags = 0, x = 0, y = 0;
        uint32_t value = 0;
        int16_t z = 0;
        // The run ends at the first key that gives no record; later keys are not tried. If the
        // first key has none, the reply is still ok, with an empty list.
        if (!pgxp_debug_shadow(kind, key, &current, &value, &flags, &x, &y, &z))
            break;
        // z is signed, and the step through uint16_t shows its plain 16 bits: -1 prints as 65535
        // and not as 4294967295.
        debug_reply_append(
            s, "%s{\"key\":\"0x%08X\",\"live\":%d,\"value\":\"0x%08X\",\"flags\":%u,\"x16\":%d,\"y16\":%d,\"z\":%u}",
            i ? "," : "", key, current, value, uint32_t(flags), x, y, uint32_t(uint16_t(z)));
        // Memory goes forward by one 32-bit word, registers by one index: address 0x80010000 with
        // count 3 reads 80010000, 80010004 and 80010008.
        key += kind == 0 ? 4 : 1;
    }
    s += "]";
    debug_reply_object(req, s);
}

// Reports how often each outcome was reached at one aspect-cone site. The address is required, and
// one that is not configured gets an error, which keeps it apart from a site whose counters are
// all zero.
void handle_ws_aspect_cone_site(const DebugRequest &req)
{
    uint32_t address = 0;
    if (debug_request_hex32(req, "address", &address) != kDebugArgOk)
        return debug_reply_error(req, "missing address");
    WsAspectConeCounters c{};
    if (!gpu_ws_get_aspect_cone_site_debug(address, &c))
        return debug_reply_error(req, "aspect-cone site not configured");
    std::string s;
    debug_reply_append(
        s,
        ",\"address\":\"0x%08X\",\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,\"visible_keep\":%llu,"
        "\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,\"queue_reject\":%llu",
        address, u(c.calls), u(c.identity_43), u(c.vanilla_keep), u(c.visible_keep), u(c.guard_keep),
        u(c.hysteresis_keep), u(c.outside_reject), u(c.queue_reject));
    debug_reply_object(req, s);
}

void handle_ws_margin(const DebugRequest &req)
{
    int64_t value = 0;
    // The limits are -1 and the largest int32, so the narrowing below loses nothing. Missing and
    // out-of-range values share one error text.
    if (debug_request_int(req, "value", &value) != kDebugArgOk || value < -1 || value > 0x7FFFFFFF)
        return debug_reply_error(req, "missing value (>=0 to force, -1 to clear)");
    gpu_ws_set_margin_override(int32_t(value));
    // The layer's state is read after the override is set, so the reply shows the requested value
    // next to the margins the layer then reports.
    WidescreenDebugInfo d{};
    gpu_ws_get_debug(&d);
    std::string s;
    debug_reply_append(s, ",\"override\":%d,\"x_margin\":%d,\"activation_margin\":%d,\"active\":%d", int32_t(value),
                       d.x_margin, d.activation_margin, d.active);
    debug_reply_object(req, s);
}

void handle_ws_hud_mode(const DebugRequest &req)
{
    int64_t v = 0;
    // A negative value is refused like a missing one; anything above 0 switches tagging on and is
    // echoed as 1.
    if (debug_request_int(req, "tag_rects", &v) != kDebugArgOk || v < 0)
        return debug_reply_error(req, "missing tag_rects (0|1)");
    gpu_ws_set_nw_hud_tag_rects(v != 0 ? 1 : 0);
    std::string s;
    debug_reply_append(s, ",\"tag_rects\":%d", v != 0 ? 1 : 0);
    debug_reply_object(req, s);
}

// Appends one named group with its own leading comma, so it has to follow another member;
// handle_ws_tag_stats writes "frame" first.
void tag_stats(std::string &s, const char *name, const WsTagStats &t)
{
    debug_reply_append(
        s,
        ",\"%s\":{\"tag_calls\":%llu,\"tag_rejected\":%llu,\"hit\":%llu,\"stale\":%llu,\"guard_mismatch\":%llu,"
        "\"last_tag_frame\":%u,\"last_hit_frame\":%u}",
        name, u(t.calls), u(t.refused), u(t.hits), u(t.stale), u(t.mismatched), t.last_tag_frame, t.last_hit_frame);
}

void handle_ws_tag_stats(const DebugRequest &req)
{
    WsTagStats hud{}, background{};
    gpu_ws_get_tag_stats(&hud, &background);
    std::string s;
    // The current frame number is sent with the counters so that last_tag_frame and last_hit_frame
    // can be read as ages.
    debug_reply_append(s, ",\"frame\":%llu", u(s_frame_count));
    tag_stats(s, "hud", hud);
    tag_stats(s, "background", background);
    debug_reply_object(req, s);
}

// Pairs command names with handlers; the family below takes its count from this array, so a new
// command needs only a row.
const DebugCommand kCommands[] = {
    {"gpu_state", handle_gpu_state},
    {"geom_correction", handle_geom_correction},
    {"pgxp", handle_pgxp},
    {"pgxp_tri_ring", handle_pgxp_tri_ring},
    {"pgxp_store_ring", handle_pgxp_store_ring},
    {"pgxp_shadow", handle_pgxp_shadow},
    {"pgxp_miss_ring", handle_pgxp_miss_ring},
    {"ws_aspect_cone_site", handle_ws_aspect_cone_site},
    {"ws_margin", handle_ws_margin},
    {"ws_hud_mode", handle_ws_hud_mode},
    {"ws_tag_stats", handle_ws_tag_stats},
};

const DebugCommandFamily kFamily = {"GPU, PGXP and widescreen", kCommands,
                                    uint32_t(sizeof kCommands / sizeof kCommands[0])};

} // namespace

// The family is static data, so the pointer can be kept after this call returns.
const DebugCommandFamily *debug_gpu_family() { return &kFamily; }
