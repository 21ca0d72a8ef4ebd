// frame_blend_hooks: the host's clock, present-slot schedule and flip tracker handed to the OpenGL
// renderer's temporal blending (which sits below the host). Owns the one schedule and flip tracker
// that blending uses; main thread only.
#pragma once

struct GlBlendHooks;

// The table start-up gives gl_frame_blend_set_hooks: the host clock and high-resolution sleep, and
// the schedule and tracker of host/frame_pacer.h. With PSX_FRAME_BLEND_STEP=1 (read at this call) the
// clock is a stepped one that the guest's frames drive instead: blending's waits move it to the times
// they wait for, without waiting, so that blending and render passes (which plan, measure and present
// by that clock) do not depend on how fast or busy the machine is (tests of the real program).
const GlBlendHooks *frame_blend_hooks_get();
