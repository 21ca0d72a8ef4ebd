// frame_blend_hooks: the host's clock, present-slot schedule and flip tracker handed to the OpenGL
// renderer's temporal blending (which sits below the host). Owns the one schedule and flip tracker
// that blending uses; main thread only.
#pragma once

struct GlBlendHooks;

// The table start-up gives gl_frame_blend_set_hooks: the host clock and high-resolution sleep, and
// the schedule and tracker of host/frame_pacer.h.
const GlBlendHooks *frame_blend_hooks_get();
