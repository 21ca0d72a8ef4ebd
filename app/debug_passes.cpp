// debug_passes: the render-pass, stereo and OpenXR commands. They print the transaction statistics
// with the planner's admission and the GL side's generation counters, the stereo pairs and their
// capture records, arm PNG dumps of generations and pairs into a folder inside the debug output
// folder (the GL side refuses any other), switch the backend's refusal, and show and drive the OpenXR
// front end (compiled out: its records, overrides and statistics only). Emulator thread.
#include <cmath>
#include <cstring>
#include <string>

#include "app/debug_families.h"
#include "input/mod_controller.h"
#include "render/gl/gl_pass.h"
#include "render/passes/openxr.h"
#include "render/passes/render_pass.h"
#include "runtime/core/interp_call.h"

namespace {

constexpr size_t kPathBytes = 399; // a dump folder, as the GL side keeps it
// Bounds the count of a stereo dump and also sizes the record array in handle_stereo_stats. The
// error text of handle_stereo_dump spells the limit out as 1..100 and has to follow any change.
constexpr int32_t kStereoDumpMax = 100;

// uint64_t is unsigned long on some platforms and unsigned long long on others. The cast makes
// each argument match %llu on all of them, which a variadic call does not do by itself.
unsigned long long u(uint64_t v) { return static_cast<unsigned long long>(v); }

// Optional texts come as null pointers, and building a std::string from null is undefined, so they
// pass through here before being quoted.
const char *text_or_empty(const char *s) { return s ? s : ""; }

// The interpreter's code for why the last guest span failed, as a word ("" when none failed).
const char *span_failure_reason(uint32_t code)
{
    // The position in the table is the code, so the order must follow the interpreter's numbering.
    static const char *const kNames[] = {"", "pc_zero", "left_span", "bail", "budget", "declined", "bad_arguments",
                                         "stray_return"};
    // Code 3 gives "bail"; anything past the eight names, such as 8, gives "?" instead of reading
    // beyond the table.
    return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : "?";
}

// ---- render_pass_stats ----

std::string admission_json()
{
    RenderPassPlanDiag d{};
    gl_renderer_pass_plan_diag(&d);
    std::string s;
    debug_reply_append(
        s,
        "{\"plans\":%llu,\"frame\":%llu,\"zero_credit_refusals\":%llu,\"idle_ms\":%.3f,\"present_ms\":%.3f,"
        "\"prior_pass_ms\":%.3f,\"present_reserve_ms\":%.3f,\"spare_ms\":%.3f,\"frame_ms\":%.3f,\"cost_ms\":%.3f,"
        "\"budget_ms\":%.3f,\"wanted\":%u,\"planned\":%u}",
        u(d.plans), u(d.frame), u(d.zero_credit_refusals), d.idle_ms, d.present_ms, d.prior_pass_ms,
        d.present_reserve_ms, d.spare_ms, d.frame_ms, d.cost_ms, d.budget_ms, d.wanted, d.planned);
    return s;
}

// A null reason means that no attempt has failed, and the member becomes JSON null. Otherwise the
// attempt's own data comes first and the GL side's account of the same attempt is nested under gl.
std::string last_failure_json(const RenderPassAttempt &a)
{
    if (!a.reason)
        return "null";
    const RenderPassBeginDiag &g = a.gl;
    std::string s = "{\"reason\":" + debug_json_quote(a.reason);
    debug_reply_append(
        s,
        ",\"attempt\":%llu,\"plan\":%llu,\"guest_cycle\":%llu,\"status\":%u,\"alpha_q16\":%u,\"struct_size\":%u,"
        "\"rect\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u},",
        u(a.attempt), u(a.plan), u(a.guest_cycle), a.status, a.alpha_q16, a.struct_size, a.x, a.y, a.w, a.h);
    // The GL reason and resource can be null although the attempt has a reason, for they are
    // separate fields; they then print as empty strings.
    s += "\"gl\":{\"reason\":" + debug_json_quote(text_or_empty(g.reason)) +
         ",\"resource\":" + debug_json_quote(text_or_empty(g.resource));
    // The two closing braces end the gl object and the outer one opened with the reason.
    debug_reply_append(
        s,
        ",\"status\":%u,\"active\":%d,\"open_gen\":%d,\"generation\":%d,\"valid\":%d,\"promoted\":%d,"
        "\"hr_scale\":%d,\"out_scale\":%d,\"source_path\":%d,\"wide\":%d,\"requested_w\":%d,\"requested_h\":%d,"
        "\"capture_w\":%d,\"capture_h\":%d,\"generation_rect\":{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d},"
        "\"fbo_status\":%u,\"gl_error_before\":%u,\"gl_error\":%u}}",
        g.status, g.active, g.open_gen, g.generation, g.valid, g.promoted, g.hr_scale, g.out_scale, g.source_path,
        g.wide, g.requested_w, g.requested_h, g.capture_w, g.capture_h, g.generation_rect[0], g.generation_rect[1],
        g.generation_rect[2], g.generation_rect[3], g.fbo_status, g.gl_error_before, g.gl_error);
    return s;
}

// Collects counters from the transaction code, the GL side, the planner and the interpreter into
// one object. Each piece appended to s starts with a comma, because the text is a run of members
// without its own braces that debug_reply_object places after the reply's head; a new piece must
// keep to that.
void handle_render_pass_stats(const DebugRequest &req)
{
    RenderPassStats st{};
    render_pass_get_stats(&st);
    RenderPassGlDiag gd{};
    gl_renderer_pass_diag(&gd);
    std::string s;
    debug_reply_append(
        s,
        ",\"plans\":%llu,\"planned\":%llu,\"wanted\":%llu,\"refused\":%llu,\"passes\":%llu,\"aborted\":%llu,"
        "\"discarded\":%llu,\"watchdog\":%llu,\"vram_leaks\":%llu,\"nesting_repairs\":%llu,\"device_reads\":%llu,"
        "\"last_device_read\":\"0x%08X\",\"last_device_read_width\":%u,\"verify_checks\":%llu,"
        "\"verify_mismatch\":%llu",
        u(st.plans), u(st.planned), u(st.wanted), u(st.refused), u(st.passes), u(st.aborted), u(st.discarded),
        u(st.watchdog), u(st.vram_leaks), u(st.nesting_repairs), u(st.device_reads), st.last_device_read,
        st.last_device_read_width, u(st.verify_checks), u(st.verify_mismatch));
    // The names are tied to the dropped array by position alone, so the order here must match the
    // one in which the counters are indexed.
    debug_reply_append(
        s, ",\"dropped\":{\"spu\":%llu,\"cd\":%llu,\"timer\":%llu,\"dma\":%llu,\"gpu\":%llu,\"other\":%llu}",
        u(st.dropped[0]), u(st.dropped[1]), u(st.dropped[2]), u(st.dropped[3]), u(st.dropped[4]), u(st.dropped[5]));
    debug_reply_append(s,
                       ",\"last_pass_ms\":%.3f,\"avg_pass_ms\":%.3f,\"avg_begin_ms\":%.3f,\"avg_guest_ms\":%.3f,"
                       "\"avg_end_ms\":%.3f,\"avg_restore_ms\":%.3f,\"guest_cycles_last\":%llu,\"disabled\":%d",
                       st.last_pass_ms, st.avg_pass_ms, st.avg_begin_ms, st.avg_guest_ms, st.avg_end_ms,
                       st.avg_restore_ms, u(st.guest_cycles_last), st.disabled ? 1 : 0);
    debug_reply_append(s,
                       ",\"promotions\":%llu,\"pass_presents\":%llu,\"blended_presents\":%llu,\"expired\":%llu,"
                       "\"late_presents\":%llu,\"unmatched_flips\":%llu,\"early_presents\":%llu,\"cost_us\":%llu,"
                       "\"cost_rewarms\":%llu,\"frame_images\":%llu",
                       u(gd.promotions), u(gd.pass_presents), u(gd.blended_presents), u(gd.expired),
                       u(gd.late_presents), u(gd.unmatched_flips), u(gd.early_presents), u(gd.cost_us),
                       u(gd.cost_rewarms), u(gd.frame_images));
    uint64_t image_bytes = 0;
    // This call fills image_bytes through its pointer and needs a statement of its own. Inside the
    // argument list below, image_bytes might be read before the call had written it, as the order
    // of arguments is not fixed.
    const uint32_t textures = gl_renderer_pass_image_textures(&image_bytes);
    debug_reply_append(
        s, ",\"journaled\":%llu,\"image_textures\":%u,\"image_bytes\":%llu,\"status\":%u,\"backups_reused\":%llu",
        u(gl_renderer_pass_journaled()), textures, u(image_bytes), uint32_t(psx_mod_render_pass_status()),
        u(gl_renderer_pass_backups_reused()));
    debug_reply_append(
        s,
        ",\"pass_attempts\":%llu,\"argument_refused\":%llu,\"status_refused\":%llu,\"begin_refused\":%llu,"
        "\"checkpoint_refused\":%llu,\"spans\":%llu,\"span_failures\":%llu,\"local_views\":%llu,"
        "\"local_attempts\":%llu,\"local_status\":%u",
        u(st.pass_attempts), u(st.argument_refused), u(st.status_refused), u(st.begin_refused),
        u(st.checkpoint_refused), u(st.spans), u(st.span_failures), u(st.local_views), u(st.local_attempts),
        uint32_t(psx_mod_render_local_view_status()));
    s += ",\"admission\":" + admission_json();
    s += ",\"last_failure\":" + last_failure_json(st.last_failure);
    // Quoting reads up to a terminator, so the last byte of the fixed buffer is forced to zero in
    // case the text fills it. st is a local copy; the live statistics are not touched.
    st.last_abort_detail[sizeof st.last_abort_detail - 1] = 0;
    s += ",\"last_abort_detail\":" + debug_json_quote(st.last_abort_detail);
    DirtyRamSpanFailure f{};
    dirty_ram_span_last_failure(&f);
    s += ",\"span_fail\":{\"reason\":" + debug_json_quote(span_failure_reason(f.code));
    // Two members are renamed on the way out: stop is the record's end, and after is its stray_pc.
    debug_reply_append(
        s,
        ",\"pc\":\"0x%08X\",\"start\":\"0x%08X\",\"stop\":\"0x%08X\",\"ra\":\"0x%08X\",\"after\":\"0x%08X\","
        "\"insns\":%llu}",
        f.pc, f.start, f.end, f.ra, f.stray_pc, u(f.insns));
    debug_reply_object(req, s);
}

// ---- Dumps and the refusal switch ----

void handle_render_pass_dump(const DebugRequest &req)
{
    const int64_t count = debug_request_int_or(req, "count", 1);
    std::string path;
    // A path is needed even when the count asks to disarm, because this test runs before the count
    // is looked at.
    if (debug_request_text(req, "path", &path, kPathBytes) != kDebugArgOk || path.empty())
        return debug_reply_error(req, "missing path");
    // The GL side takes only folders inside the debug output folder; a count of 0 or less disarms.
    const int32_t n = int32_t(count > 0x7FFFFFFF ? 0x7FFFFFFF : (count < 0 ? 0 : count));
    // The arm call returns the count it accepted, so any other number is taken as a refusal.
    if (n > 0 && gl_renderer_pass_dump_arm(path.c_str(), n) != n)
        return debug_reply_error(req, "dump folder refused (a relative path inside the debug output folder)");
    if (n <= 0)
        gl_renderer_pass_dump_arm(nullptr, 0);
    std::string s;
    // Repeats the count as requested, not as clamped, so a request with -5 gets -5 back although 0
    // was used.
    debug_reply_append(s, ",\"count\":%lld", static_cast<long long>(count));
    debug_reply_object(req, s);
}

// Without an argument the switch is turned on; on=0 turns it off. The status is read after the
// switch has been set and so already takes the new state into account, and on reports the value
// the GL side returned.
void handle_render_pass_refuse(const DebugRequest &req)
{
    const int64_t on = debug_request_int_or(req, "on", 1);
    const int32_t now = gl_renderer_pass_force_refuse(on != 0 ? 1 : 0);
    std::string s;
    debug_reply_append(s, ",\"on\":%d,\"status\":%u", now, uint32_t(psx_mod_render_pass_status()));
    debug_reply_object(req, s);
}

void handle_stereo_dump(const DebugRequest &req)
{
    const int64_t count = debug_request_int_or(req, "count", 1);
    std::string path;
    if (debug_request_text(req, "path", &path, kPathBytes) != kDebugArgOk || path.empty())
        return debug_reply_error(req, "missing path");
    // Unlike render_pass_dump, a count of 0 is an error here and does not disarm. The test is made
    // on the 64-bit value, so the casts to int32_t below can't change it.
    if (count < 1 || count > kStereoDumpMax)
        return debug_reply_error(req, "count must be 1..100");
    if (gl_renderer_stereo_dump_arm(path.c_str(), int32_t(count)) != int32_t(count))
        return debug_reply_error(req, "dump folder refused (a relative path inside the debug output folder)");
    std::string s;
    debug_reply_append(s, ",\"count\":%lld", static_cast<long long>(count));
    debug_reply_object(req, s);
}

// ---- stereo_stats ----

void handle_stereo_stats(const DebugRequest &req)
{
    // The array and the capacity passed with it share kStereoDumpMax. The records are turned into
    // text first and kept in captures, because they are the last member of the reply.
    StereoCaptureRecord recs[kStereoDumpMax];
    const int32_t n = gl_renderer_stereo_capture_records(recs, kStereoDumpMax);
    std::string captures = "[";
    for (int32_t i = 0; i < n; ++i) {
        const StereoCaptureRecord &r = recs[i];
        // left_eye and right_eye are constants that tell the reader which row of view_offset
        // belongs to which eye: row 0 is the left one, row 1 the right.
        debug_reply_append(
            captures,
            "%s{\"pair_id\":%llu,\"guest_cycle\":%llu,\"width\":%u,\"height\":%u,\"left_eye\":0,\"right_eye\":1,"
            "\"view_offset\":[[%d,%d,%d],[%d,%d,%d]]}",
            i ? "," : "", u(r.pair_id), u(r.guest_cycle), r.width, r.height, r.view_offset[0][0], r.view_offset[0][1],
            r.view_offset[0][2], r.view_offset[1][0], r.view_offset[1][1], r.view_offset[1][2]);
    }
    captures += "]";
    RenderStereoStats st{};
    render_stereo_get_stats(&st);
    RenderStereoDiag d{};
    gl_renderer_stereo_diag(&d);
    std::string s;
    // The hashes go out as strings of 16 hex digits because many JSON readers hold numbers as
    // doubles, which are exact only up to 2^53. A hash of 255 prints as 00000000000000ff. The
    // piece ends in a comma since a quoted text is joined on next.
    debug_reply_append(s,
                       ",\"attempts\":%llu,\"pairs\":%llu,\"refused\":%llu,\"failed\":%llu,\"shed\":%llu,\"status\":%u,"
                       "\"last_pair_id\":%llu,\"last_guest_cycle\":%llu,\"eye_cycles\":[%llu,%llu],"
                       "\"eye_hashes\":[\"%016llx\",\"%016llx\"],\"eye_view\":[[%d,%d,%d],[%d,%d,%d]],\"last_eye\":%d,",
                       u(st.attempts), u(st.pairs), u(st.refused), u(st.failed), u(st.shed),
                       uint32_t(psx_mod_render_stereo_status()), u(st.last_pair_id), u(st.last_guest_cycle),
                       u(st.eye_cycles[0]), u(st.eye_cycles[1]), u(st.eye_hashes[0]), u(st.eye_hashes[1]),
                       st.eye_view[0][0], st.eye_view[0][1], st.eye_view[0][2], st.eye_view[1][0], st.eye_view[1][1],
                       st.eye_view[1][2], st.last_eye);
    s += "\"last_failure\":" + debug_json_quote(text_or_empty(st.last_failure));
    debug_reply_append(s, ",\"last_failed_attempt\":%llu,\"last_failed_eye\":%d,", u(st.last_failed_attempt),
                       st.last_failed_eye);
    s += "\"last_failed_reason\":" + debug_json_quote(text_or_empty(st.last_failed_reason));
    // The retained pair and the timings come from the stereo statistics, whereas published
    // describes what the GL side holds, so the two pair ids are read from different places and
    // need not agree.
    debug_reply_append(s,
                       ",\"retained_pair_id\":%llu,\"last_pair_ms\":%.3f,\"avg_pair_ms\":%.3f,"
                       "\"published\":{\"valid\":%u,\"pair_id\":%llu,\"guest_cycle\":%llu,\"width\":%u,\"height\":%u,"
                       "\"staged_mask\":%u,\"mode\":%u,\"presents\":%llu},\"captures\":",
                       u(st.retained_pair_id), st.last_pair_ms, st.avg_pair_ms, d.valid, u(d.pair_id), u(d.guest_cycle),
                       d.width, d.height, d.staged, d.mode, u(d.presents));
    s += captures;
    debug_reply_object(req, s);
}

// ---- OpenXR ----

std::string openxr_stats_body()
{
    // Used by both openxr_stats and openxr_control, so a control request answers with the same
    // members as the plain query. The record is fetched on each call, which lets control show the
    // state after its change.
    PsxOpenXrStats x{};
    psx_openxr_stats(&x);
    // runtime is a fixed buffer inside the local copy; the forced terminator keeps the quoting
    // below from running past it.
    x.runtime[sizeof x.runtime - 1] = 0;
    std::string s;
    debug_reply_append(s,
                       ",\"compiled\":%u,\"enabled\":%u,\"initialized\":%u,\"running\":%u,\"state\":%u,\"tracking\":%u,"
                       "\"frame_open\":%u,\"result\":%d,",
                       x.compiled, x.enabled, uint32_t(x.initialized), uint32_t(x.running), uint32_t(x.state),
                       uint32_t(x.tracking), uint32_t(x.frame_open), x.result);
    // A null stage prints as "off", while a null failure text prints as an empty string.
    s += "\"stage\":" + debug_json_quote(x.stage ? x.stage : "off") + ",\"runtime\":" + debug_json_quote(x.runtime) +
         ",\"last_failure\":" + debug_json_quote(text_or_empty(x.last_failure));
    debug_reply_append(
        s,
        ",\"last_failure_result\":%d,\"view_flags\":%llu,\"waits\":%llu,\"submitted\":%llu,\"empty\":%llu,"
        "\"failures\":%llu,\"predicted_time\":%llu,\"ipd_m\":%.6f,\"units_per_meter\":%.6f,\"gl_version\":%llu,"
        "\"min_gl_version\":%llu,\"max_gl_version\":%llu,\"swapchain_format\":%lld,\"submitted_layer\":%u,"
        "\"quad_submitted\":%llu,\"submitted_source\":%u,\"native_submitted\":%llu,"
        "\"submitted_native_frame\":%llu,\"quad_distance_m\":%.6f,\"quad_width_m\":%.6f,\"quad_height_m\":%.6f,"
        "\"losses\":%llu,\"submitted_surfaces\":%u,\"surface_uploads\":%llu,\"surface_failures\":%llu",
        x.last_failure_result, u(x.view_flags), u(x.waits), u(x.submitted), u(x.empty), u(x.failures),
        u(x.predicted_time), double(x.ipd_m), x.units_per_meter, u(x.gl_version), u(x.min_gl_version),
        u(x.max_gl_version), static_cast<long long>(x.swapchain_format), x.submitted_layer, u(x.quad_submitted),
        x.submitted_source, u(x.native_submitted), u(x.submitted_native_frame), x.quad_distance_m, x.quad_width_m,
        x.quad_height_m, u(x.losses), x.submitted_surfaces, u(x.surface_uploads), u(x.surface_failures));
    return s;
}

void handle_openxr_stats(const DebugRequest &req) { debug_reply_object(req, openxr_stats_body()); }

void handle_openxr_views(const DebugRequest &req)
{
    PsxOpenXrStats x{};
    psx_openxr_stats(&x);
    // Four pieces, each its own line; together one JSON document.
    std::string s = debug_reply_head(req);
    // The head leaves the object and the eyes array open. They are closed by the last line, so
    // nothing may return between the two or the client gets half a document.
    debug_reply_append(s,
                       ",\"predicted_time\":%llu,\"submitted_pair_id\":%llu,\"submitted_guest_cycle\":%llu,"
                       "\"submitted_predicted_time\":%llu,\"eyes\":[",
                       u(x.predicted_time), u(x.submitted_pair_id), u(x.submitted_guest_cycle),
                       u(x.submitted_predicted_time));
    debug_server_send_line(s);
    for (int eye = 0; eye < 2; ++eye) {
        const PsxOpenXrView &v = x.view[eye];
        const float *p = x.eye_position_m[eye], *q = x.eye_orientation_xyzw[eye], *f = x.fov_lrud[eye];
        // The string is reused, and without the clear the second eye's line would repeat the first
        // one.
        s.clear();
        debug_reply_append(s,
                           "%s{\"eye\":%d,\"position_m\":[%.6f,%.6f,%.6f],\"orientation_xyzw\":[%.6f,%.6f,%.6f,%.6f],"
                           "\"fov_lrud\":[%.6f,%.6f,%.6f,%.6f],\"rotation_q12\":[%d,%d,%d,%d,%d,%d,%d,%d,%d],"
                           "\"translation\":[%d,%d,%d],\"projection_q16\":[%d,%d,%d,%d]}",
                           eye ? "," : "", eye, double(p[0]), double(p[1]), double(p[2]), double(q[0]), double(q[1]),
                           double(q[2]), double(q[3]), double(f[0]), double(f[1]), double(f[2]), double(f[3]),
                           v.rotation_q12[0], v.rotation_q12[1], v.rotation_q12[2], v.rotation_q12[3],
                           v.rotation_q12[4], v.rotation_q12[5], v.rotation_q12[6], v.rotation_q12[7],
                           v.rotation_q12[8], v.translation[0], v.translation[1], v.translation[2], v.projection_q16[0],
                           v.projection_q16[1], v.projection_q16[2], v.projection_q16[3]);
        debug_server_send_line(s);
    }
    debug_server_send_line("]}");
}

// Both actions are optional and run in a fixed order, recentring first. When the enable is
// refused, the reply is an error although a recentring asked for in the same request has already
// been carried out.
void handle_openxr_control(const DebugRequest &req)
{
    if (debug_request_int_or(req, "recenter", 0) != 0)
        psx_mod_openxr_recenter();
    int64_t enable = -1;
    // A missing or negative enable skips the call and leaves the state alone; 0 turns the front
    // end off and any positive number turns it on. The && order matters, since the call at the end
    // has an effect.
    if (debug_request_int(req, "enable", &enable) == kDebugArgOk && enable >= 0 &&
        !psx_mod_openxr_enable(enable != 0 ? 1 : 0))
        return debug_reply_error(req, "OpenXR enable refused (not compiled or rendering)");
    debug_reply_object(req, openxr_stats_body());
}

// Answers the query as well as the override. It takes a new snapshot each time, so after an
// override the reply shows what the front end now reports and not merely what was sent. p1_source
// is not part of the snapshot but is asked of the controller code for index 0.
void send_input(const DebugRequest &req)
{
    PsxOpenXrInput in{};
    psx_openxr_input_snapshot(&in);
    std::string s;
    debug_reply_append(
        s,
        ",\"sequence\":%llu,\"synthetic\":%u,\"focused\":%u,\"active\":[%u,%u],"
        "\"stick\":[[%.6f,%.6f],[%.6f,%.6f]],\"trigger\":[%.6f,%.6f],\"squeeze\":[%.6f,%.6f],"
        "\"trigger_active\":[%u,%u],\"squeeze_active\":[%u,%u],\"buttons\":[%u,%u],\"buttons_active\":[%u,%u],"
        "\"p1_source\":%d",
        u(in.sequence), in.synthetic, in.focused, in.active[0], in.active[1], double(in.stick[0][0]),
        double(in.stick[0][1]), double(in.stick[1][0]), double(in.stick[1][1]), double(in.trigger[0]),
        double(in.trigger[1]), double(in.squeeze[0]), double(in.squeeze[1]), in.trigger_active[0], in.trigger_active[1],
        in.squeeze_active[0], in.squeeze_active[1], in.buttons[0], in.buttons[1], in.buttons_active[0],
        in.buttons_active[1], mod_controller_source_present(0) ? 1 : 0);
    debug_reply_object(req, s);
}

void handle_openxr_input(const DebugRequest &req) { send_input(req); }

// Builds a complete record from one request. Nothing carries over from an earlier override: an
// argument left out returns to its default. All numbers are checked before the record is handed
// over, so a bad one leaves the current input as it was.
void handle_openxr_input_override(const DebugRequest &req)
{
    // clear wins over every other argument in the request; the null pointer takes the synthetic
    // record away.
    if (debug_request_int_or(req, "clear", 0) != 0) {
        psx_openxr_input_override(nullptr);
        return send_input(req);
    }
    PsxOpenXrInput in{};
    in.struct_size = sizeof in;
    const int64_t focused = debug_request_int_or(req, "focused", 1), left = debug_request_int_or(req, "left_active", 1),
                  right = debug_request_int_or(req, "right_active", 1);
    // The check is on the 64-bit values. After narrowing to 32 bits, 4294967297 would have turned
    // into 1 and passed.
    for (int64_t v : {focused, left, right})
        if (v != 0 && v != 1)
            return debug_reply_error(req, "focused/active must be 0 or 1");
    in.focused = uint32_t(focused);
    in.active[0] = uint32_t(left);
    in.active[1] = uint32_t(right);
    const char *axes[4] = {"lx", "ly", "rx", "ry"};
    for (int i = 0; i < 4; ++i) {
        const int64_t v = debug_request_int_or(req, axes[i], 0);
        if (v < -1000 || v > 1000)
            return debug_reply_error(req, "axis must be -1000..1000");
        // Axes arrive as whole thousandths, so 500 becomes 0.5. The index splits into stick and
        // axis: ry is i = 3 and lands in stick[1][1], lx is i = 0 and lands in stick[0][0].
        in.stick[i / 2][i % 2] = float(double(v) / 1000.0);
    }
    const char *hands[2] = {"left", "right"};
    for (int h = 0; h < 2; ++h) {
        // Puts the hand before the argument's name, so h = 1 with "trigger" asks for
        // right_trigger. The string is a temporary, and its c_str() stays valid only until the
        // request call it is passed to has returned.
        auto k = [&](const char *what) { return std::string(hands[h]) + "_" + what; };
        // The activity flags default to 1 and the active mask to all four bits, so a request that
        // names just right_trigger=1000 gives a fully pulled trigger on a hand whose controls all
        // count as present.
        const int64_t trigger = debug_request_int_or(req, k("trigger").c_str(), 0),
                      squeeze = debug_request_int_or(req, k("squeeze").c_str(), 0),
                      trigger_active = debug_request_int_or(req, k("trigger_active").c_str(), 1),
                      squeeze_active = debug_request_int_or(req, k("squeeze_active").c_str(), 1),
                      buttons = debug_request_int_or(req, k("buttons").c_str(), 0),
                      buttons_active = debug_request_int_or(req, k("buttons_active").c_str(), 15);
        // The two button values are masks of four bits: 5 sets bits 0 and 2. As above, the ranges
        // are tested before the casts below narrow the values.
        const bool fits = trigger >= 0 && trigger <= 1000 && squeeze >= 0 && squeeze <= 1000 &&
                          (trigger_active == 0 || trigger_active == 1) && (squeeze_active == 0 || squeeze_active == 1) &&
                          buttons >= 0 && buttons <= 15 && buttons_active >= 0 && buttons_active <= 15;
        if (!fits)
            return debug_reply_error(req, "trigger/squeeze must be 0..1000, activity 0|1, click masks 0..15");
        in.trigger[h] = float(double(trigger) / 1000.0);
        in.squeeze[h] = float(double(squeeze) / 1000.0);
        in.trigger_active[h] = uint32_t(trigger_active);
        in.squeeze_active[h] = uint32_t(squeeze_active);
        in.buttons[h] = uint32_t(buttons);
        in.buttons_active[h] = uint32_t(buttons_active);
    }
    // The front end has the last word and can still turn down a record that passed the tests
    // above; the client then gets an error and no snapshot.
    if (!psx_openxr_input_override(&in))
        return debug_reply_error(req, "invalid synthetic input");
    send_input(req);
}

// Sends the reply only when a snapshot could be had. On false nothing has been sent, so the caller
// must answer with an error itself, or the request stays without a reply.
bool send_hands(const DebugRequest &req)
{
    PsxOpenXrHands hd{};
    // Set before the call because psx_openxr_hands takes the record in as well as filling it. The
    // other records passed with a struct_size in this code are prepared the same way.
    hd.struct_size = sizeof hd;
    if (!psx_openxr_hands(&hd))
        return false;
    std::string s;
    debug_reply_append(
        s,
        ",\"sequence\":%llu,\"synthetic\":%u,\"focused\":%u,\"origin_valid\":%u,\"predicted_time\":%llu,"
        "\"age_ms\":%u,\"origin_position_m\":[%.9f,%.9f,%.9f],\"origin_orientation_xyzw\":[%.9f,%.9f,%.9f,%.9f],"
        "\"pose\":[",
        u(hd.sequence), hd.synthetic, hd.focused, hd.origin_valid, u(hd.predicted_time), hd.age_ms,
        hd.origin_position_m[0], hd.origin_position_m[1], hd.origin_position_m[2], hd.origin_orientation_xyzw[0],
        hd.origin_orientation_xyzw[1], hd.origin_orientation_xyzw[2], hd.origin_orientation_xyzw[3]);
    for (int hand = 0; hand < 2; ++hand) {
        s += hand ? ",[" : "[";
        for (int k = 0; k < 2; ++k) {
            // The four poses lie in one flat array, two for each hand, and are printed as one
            // inner array per hand. Index 0 is the left grip, 1 the left aim, 2 the right grip and
            // 3 the right aim, matching the index used in handle_openxr_hands_override.
            const PsxOpenXrHandPose &p = hd.pose[hand * 2 + k];
            debug_reply_append(s,
                               "%s{\"active\":%u,\"flags\":%u,\"position_m\":[%.9f,%.9f,%.9f],"
                               "\"orientation_xyzw\":[%.9f,%.9f,%.9f,%.9f]}",
                               k ? "," : "", p.active, p.flags, double(p.position_m[0]), double(p.position_m[1]),
                               double(p.position_m[2]), double(p.orientation_xyzw[0]), double(p.orientation_xyzw[1]),
                               double(p.orientation_xyzw[2]), double(p.orientation_xyzw[3]));
        }
        s += "]";
    }
    s += "]";
    debug_reply_object(req, s);
    return true;
}

void handle_openxr_hands(const DebugRequest &req)
{
    if (!send_hands(req))
        debug_reply_error(req, "hand snapshot unavailable");
}

// Sets one pose of one hand per request, so filling both poses of both hands takes four requests.
// Every argument is read and checked before the current record is fetched, so a rejected request
// changes nothing.
void handle_openxr_hands_override(const DebugRequest &req)
{
    if (debug_request_int_or(req, "clear", 0) != 0) {
        psx_openxr_hands_override(nullptr);
        if (!send_hands(req))
            debug_reply_error(req, "hand snapshot unavailable");
        return;
    }
    std::string hand, pose;
    // hand and pose have no default, since a guess would overwrite a pose the client did not name.
    // Only clear works without them.
    if (debug_request_text(req, "hand", &hand, 15) != kDebugArgOk ||
        debug_request_text(req, "pose", &pose, 15) != kDebugArgOk)
        return debug_reply_error(req, "hand=left|right and pose=grip|aim required");
    const int64_t active = debug_request_int_or(req, "active", 1), focused = debug_request_int_or(req, "focused", 1),
                  flags = debug_request_int_or(req, "flags", 15);
    const bool hand_ok = hand == "left" || hand == "right", pose_ok = pose == "grip" || pose == "aim";
    // flags is a mask of four bits, and leaving it out sets all of them. The words are compared
    // exactly, so "Left" is refused.
    if (!hand_ok || !pose_ok || (active != 0 && active != 1) || (focused != 0 && focused != 1) || flags < 0 ||
        flags > 15)
        return debug_reply_error(req, "invalid hand, pose, focus, activity or flags");
    double pos[3];
    const char *pk[3] = {"px_mm", "py_mm", "pz_mm"};
    for (int i = 0; i < 3; ++i) {
        const int64_t mm = debug_request_int_or(req, pk[i], 0);
        if (mm < -100000 || mm > 100000)
            return debug_reply_error(req, "position must be -100000..100000 mm");
        // Positions come in whole millimetres and are stored in metres: 1500 becomes 1.5, and the
        // limits stand for 100 m either way.
        pos[i] = double(mm) / 1000.0;
    }
    double q[4];
    const char *qk[4] = {"qx", "qy", "qz", "qw"};
    for (int i = 0; i < 4; ++i) {
        // Components come in millionths, and only qw defaults to a full 1.0. A request without any
        // of them therefore gives 0, 0, 0, 1, which is no rotation. The length of the quaternion
        // is not tested here, just the range of each component.
        const int64_t v = debug_request_int_or(req, qk[i], i == 3 ? 1000000 : 0);
        if (v < -1000000 || v > 1000000)
            return debug_reply_error(req, "quaternion components must be -1000000..1000000");
        q[i] = double(v) / 1000000.0;
    }
    PsxOpenXrHands hd{};
    hd.struct_size = sizeof hd;
    // The first test guards the second: synthetic is looked at only when the snapshot was
    // delivered.
    if (!psx_openxr_hands(&hd) || !hd.synthetic) {
        // A hand is built up one pose per request on top of the injected record; a live one is not kept.
        hd = PsxOpenXrHands{};
        // The assignment above has zeroed the whole record, its size included, so the size has to
        // be set again.
        hd.struct_size = sizeof hd;
        hd.origin_valid = 1;
        // An all-zero quaternion is not a rotation. With w at 1 the origin is unrotated, and its
        // position stays at zero.
        hd.origin_orientation_xyzw[3] = 1.0;
    }
    // Focus belongs to the record and not to one pose, so each request sets it anew for both
    // hands. Sending focused=0 with the last pose takes the focus from those injected before.
    hd.focused = uint32_t(focused);
    // The record may have been read back from the front end, so the time it came with is cleared
    // and not fed in again.
    hd.predicted_time = 0;
    // The right hand adds 2 and aim adds 1: right aim is pose 3, left grip is pose 0. The other
    // three poses keep what the earlier requests put there.
    PsxOpenXrHandPose &p = hd.pose[(hand == "right" ? 2 : 0) + (pose == "aim" ? 1 : 0)];
    p.active = uint32_t(active);
    p.flags = uint32_t(flags);
    for (int i = 0; i < 3; ++i)
        p.position_m[i] = float(pos[i]);
    for (int i = 0; i < 4; ++i)
        p.orientation_xyzw[i] = float(q[i]);
    if (!psx_openxr_hands_override(&hd))
        return debug_reply_error(req, "invalid synthetic pose numbers");
    // The snapshot is taken again for the reply, so the client sees all four poses as they stand
    // after this request.
    if (!send_hands(req))
        debug_reply_error(req, "hand snapshot unavailable");
}

const DebugCommand kCommands[] = {
    {"render_pass_stats", handle_render_pass_stats},
    {"openxr_stats", handle_openxr_stats},
    {"openxr_views", handle_openxr_views},
    {"openxr_control", handle_openxr_control},
    {"openxr_input", handle_openxr_input},
    {"openxr_input_override", handle_openxr_input_override},
    {"openxr_hands", handle_openxr_hands},
    {"openxr_hands_override", handle_openxr_hands_override},
    {"stereo_stats", handle_stereo_stats},
    {"stereo_dump", handle_stereo_dump},
    {"render_pass_dump", handle_render_pass_dump},
    {"render_pass_refuse", handle_render_pass_refuse},
};

// The row count comes from the table, so a command is added by its row alone.
const DebugCommandFamily kFamily = {"render passes, stereo and OpenXR", kCommands,
                                    uint32_t(sizeof kCommands / sizeof kCommands[0])};

} // namespace

// The table and the handlers have internal linkage, and this function is the way to reach them
// from outside. The family is a static object, so the pointer stays valid for the whole run and
// the caller must not free it.
const DebugCommandFamily *debug_passes_family() { return &kFamily; }
