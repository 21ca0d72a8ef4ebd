// internal_res: the internal scale the renderer draws at: supersampling factors, the labels of the
// resolution targets, the scale rule, its application to the display values, and what the debug
// server asks about resolution and window size. Targets are line counts: 1 native, -1 match
// display, 0 nothing requested (parsed by psx_ir_parse). Main thread only.
#pragma once

#include <cstdint>

// A supersampling factor "1".."4" with up to three decimals counted (more digits skipped) and an
// optional trailing x or X, in thousandths 1000..4000; 0 for anything else or null.
int psx_ss_parse_milli(const char *text);
// Label of a target ("Native", "720p", ..., "Match display"); null for other values.
const char *psx_ir_label_for(int lines);
// The scale that reaches target lines (with supersampling ss_milli, display_h for match display)
// from ref_lines (240 when 0 or less), between 1 and max_scale. Pure.
int psx_resolve_internal_scale_ss(int target, int ref_lines, int display_h, int max_scale, int ss_milli);
// The requested target: the environment's, else the mods' request, else the display setting.
int psx_ir_requested_target();
// Applies the rule to the requested target (environment, else the mods' request, else the
// setting) and stores the display values' scale; no target leaves the scale as it is. The
// maximum is 32 with the OpenGL renderer and 4 otherwise.
void apply_internal_resolution(int display_pixel_height);
// Requested target, reference lines, requested scale, high-density flag, window size in logical
// units and in pixels (0 without a window); each written only when its pointer is not null.
void psx_video_resolution_info(int *target, int *ref_lines, int *requested_scale, int *hidpi, int *win_w, int *win_h,
                               int *pixel_w, int *pixel_h);
