// sample_plugins: the sample game's own mod plugins. Widescreen belongs to mods: the display aspect
// is widened only by a mod's plugin, and this one is the sample's. In-between frames are render
// passes: at each frame's end the plugin re-runs the sample's own drawing code, part of the way to the
// next frame, for every present a faster display makes before that frame comes.
#include "guest/sample_plugins.h"

#include <cstdio>

#include "geometry/ws_session.h"
#include "gpu/gpu.h"
#include "guest/sample_symbols.h"
#include "host/mod_present.h"
#include "mods/mod_plugins.h"
#include "mods/mod_runtime.h"
#include "render/passes/render_pass.h"
#include "runtime/core/interp_sites.h"

namespace {

constexpr const char *kWidescreen = "sample.widescreen";
constexpr const char *kInBetween = "sample.in-between-frames";
// The bundled package and feature whose option "rate" names the presents a second.
constexpr const char *kInBetweenPackage = "sample-in-between-frames";
constexpr const char *kInBetweenFeature = "in-between";

// Every frame of the sample is its 3D scene: the widescreen layer widens each one.
int sample_world_scene() { return 1; }

// 16:9, the world revealed at the sides and the 2D layer drawn at its own size. The wider view also
// draws as far as the game description's draw-distance clamp sites allow.
void widescreen_activate()
{
    psx_mod_set_fixed_display_aspect(16, 9);
    psx_mod_set_world_scene_predicate(sample_world_scene);
    psx_mod_set_widescreen_hud_size(1);
    psx_mod_set_draw_distance_clamp(1);
}

// One in-between picture: the sample's scene_in_between(alpha) as a guest span, returning to its own
// end (the span's stop). It draws into the buffer on screen, as the frame's list would.
int draw_in_between(CPUState *ctx, void *, uint32_t alpha)
{
    using namespace sample_symbols;
    ctx->gpr[4] = alpha;
    ctx->gpr[31] = kSceneInBetween + kSceneInBetweenSize;
    return psx_mod_run_guest_span(ctx, kSceneInBetween, kSceneInBetween + kSceneInBetweenSize);
}

// The frame's end, before it shows the next picture: the passes of the presents until that picture.
// Its own re-run of the frame end inside a pass comes here too and is left alone.
void in_between_frame_end(CPUState *cpu, uint32_t)
{
    if (render_pass_transaction_open())
        return;
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    if (d.disabled || d.width <= 0 || d.height <= 0)
        return;
    const RenderPassFrameRequest req{20, 1, 0, uint16_t(d.display_x), uint16_t(d.display_y), uint16_t(d.width),
                                     uint16_t(d.height)};
    const int committed = psx_mod_render_pass_frame(cpu, &req, draw_in_between, nullptr);
    if (committed > 0)
        psx_mod_counter_add("sample.in_between_passes", uint32_t(committed));
}

// Presentation from the guest's flips, held between the passes' pictures; a generation belongs to the
// frame whose display origin moved (the sample draws its passes into the buffer on screen).
void in_between_activate()
{
    if (!psx_mod_activate_render_pass_rate(kInBetweenPackage, kInBetweenFeature, "rate", 1))
        std::printf("velmorath: in-between frames: presentation setters refused\n");
}

} // namespace

int sample_plugins_register()
{
    int ok = psx_mod_register_activation_plugin(kWidescreen, widescreen_activate);
    ok &= psx_mod_register_activation_plugin(kInBetween, in_between_activate);
    ok &= VelmorathV4::mod_register_function_entry_plugin(kInBetween, sample_symbols::kGfxEndFrame,
                                                          in_between_frame_end)
              ? 1
              : 0;
    return ok;
}
