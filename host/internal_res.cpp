// internal_res: supersampling parse, target labels and the integer scale rule.
#include "host/internal_res.h"

#include <SDL.h>

#include "host/host_video.h"
#include "host/host_window.h"
#include "mods/mod_runtime.h"
#include "runtime/config/resolution.h"

namespace {

constexpr int kSsMin = 1000;
constexpr int kSsMax = 4000;
// Checked after each digit, so a long run of digits is refused before the whole part can overflow
// an int.
constexpr int kSsIntMax = 100;
// Largest effective target with supersampling: 8640 lines times 4.
constexpr int64_t kSsTargetCap = 34560;
constexpr int kRefLinesDefault = 240;
constexpr int kMaxScaleGl = 32;
constexpr int kMaxScaleOther = 4;

// Rounds up for a of 0 or more and b above 0: 1080 over 240 is 4.5 and gives 5.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }


} // namespace

// The first non-zero source wins: environment, then mod, then the stored setting. -1 (match
// display) is non-zero and so counts as a request; 0 from all three means no target.
int psx_ir_requested_target()
{
    const HostVideoState &v = host_video_state();
    if (v.video_internal_res_env != 0)
        return v.video_internal_res_env;
    if (const int mod = psx_mod_internal_resolution_request())
        return mod;
    return v.video_internal_res;
}

// Reads a factor such as "1.5x" into thousandths, 1500. The text must start with a digit and hold
// nothing after the optional x; bad text and results outside 1000..4000 give 0.
int psx_ss_parse_milli(const char *text)
{
    if (!text || *text < '0' || *text > '9')
        return 0;
    const char *c = text;
    int whole = 0;
    for (; *c >= '0' && *c <= '9'; c++) {
        whole = whole * 10 + (*c - '0');
        if (whole > kSsIntMax)
            return 0;
    }
    int frac = 0;
    if (*c == '.') {
        c++;
        int scale = 100;
        for (; *c >= '0' && *c <= '9'; c++) {
            // The weight runs 100, 10, 1, then 0, so digits past the third are read but add
            // nothing: "1.2345" gives 1234.
            frac += (*c - '0') * scale;
            scale /= 10;
        }
    }
    if (*c == 'x' || *c == 'X')
        c++;
    if (*c != '\0')
        return 0;
    const int milli = whole * 1000 + frac;
    return milli >= kSsMin && milli <= kSsMax ? milli : 0;
}

const char *psx_ir_label_for(int lines)
{
    for (const PsxIrPreset &p : k_psx_ir_presets) {
        if (p.lines == lines)
            return p.label;
    }
    return nullptr;
}

// Smallest whole scale whose lines reach the supersampled target, held to max_scale and never
// below 1. Target 1080 at 1500 with 240 reference lines: 1620 lines, 6.75, so scale 7.
int psx_resolve_internal_scale_ss(int target, int ref_lines, int display_h, int max_scale, int ss_milli)
{
    int64_t effective = target;
    if (ss_milli > kSsMin) {
        const int64_t ss = ss_milli > kSsMax ? kSsMax : ss_milli;
        if (target == -1) {
            effective = display_h > 0 ? ceil_div(int64_t(display_h) * ss, 1000) : display_h;
        } else if (target > 1) {
            effective = int64_t(target) * ss > kSsTargetCap * 1000 ? kSsTargetCap : ceil_div(int64_t(target) * ss, 1000);
            if (effective < 2)
                return 1;
        } else {
            // Supersampling multiplies only a real line count or the display height; native (1)
            // and none (0) stay at scale 1.
            return 1;
        }
    } else {
        effective = target == -1 ? display_h : target;
        if (effective < 2)
            return 1;
    }
    const int64_t ref = ref_lines > 0 ? ref_lines : kRefLinesDefault;
    if (ref >= effective)
        return 1;
    int64_t scale = ceil_div(effective, ref);
    if (scale > max_scale)
        scale = max_scale;
    return scale < 1 ? 1 : static_cast<int>(scale);
}

// With no target the scale already in force is kept. A 2160 target over 240 lines needs 9, which
// OpenGL takes and the other renderers cut to 4.
void apply_internal_resolution(int display_pixel_height)
{
    HostVideoState &v = host_video_state();
    const int target = psx_ir_requested_target();
    if (target == 0)
        return;
    const int max_scale = v.video_renderer == 1 ? kMaxScaleGl : kMaxScaleOther;
    v.video_scale =
        psx_resolve_internal_scale_ss(target, v.video_ref_lines, display_pixel_height, max_scale, v.video_ss_milli);
}

// Each output may be null. Without a registered window the four sizes are 0.
void psx_video_resolution_info(int *target, int *ref_lines, int *requested_scale, int *hidpi, int *win_w, int *win_h,
                               int *pixel_w, int *pixel_h)
{
    const HostVideoState &v = host_video_state();
    int lw = 0, lh = 0, pw = 0, ph = 0;
    if (SDL_Window *window = host_window_get()) {
        SDL_GetWindowSize(window, &lw, &lh);
        SDL_GetWindowSizeInPixels(window, &pw, &ph);
    }
    if (target)
        *target = psx_ir_requested_target();
    if (ref_lines)
        *ref_lines = v.video_ref_lines;
    if (requested_scale)
        *requested_scale = v.video_requested_scale;
    if (hidpi)
        *hidpi = v.video_hidpi_window;
    if (win_w)
        *win_w = lw;
    if (win_h)
        *win_h = lh;
    if (pixel_w)
        *pixel_w = pw;
    if (pixel_h)
        *pixel_h = ph;
}
