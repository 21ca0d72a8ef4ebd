// The OpenGL renderer probe for real, run by CTest under with_xvfb.sh: a virtual X server gives Mesa's
// software renderer, which must be named and classified as software rendering (tier 0).
#include <cstdio>
#include <cctype>
#include <cstring>

#include <SDL.h>
#include <gtest/gtest.h>

#include "runtime/config/quality_engine.h"
#include "runtime/config/quality_host.h"

namespace {

TEST(QualityGlProbeXvfb, NamesAndClassifiesTheRenderer)
{
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << "no display: " << SDL_GetError();
    char renderer[128] = "stale";
    const int ok = psx_quality_probe_gl_renderer(renderer, sizeof renderer);
    EXPECT_EQ(SDL_GL_GetCurrentContext(), nullptr) << "the probe leaves no context current";
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    ASSERT_EQ(ok, 1);
    ASSERT_STRNE(renderer, "");

    PsxHostInfo host;
    psx_quality_probe_host(&host);
    std::snprintf(host.gpu_name, sizeof host.gpu_name, "%s", renderer);
    char summary[256];
    char reason[192];
    psx_quality_summary(&host, summary, sizeof summary);
    const int tier = psx_quality_classify(&host, reason, sizeof reason);
    std::printf("renderer: %s\nhost: %s\nclassified: %s\n", renderer, summary, reason);

    // A virtual X server has no GPU behind it: Mesa draws in software.
    const char *label = nullptr;
    char lower[128];
    for (size_t i = 0; i < sizeof lower; ++i)
        lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(renderer[i])));
    EXPECT_EQ(gpu_tier(lower, &label), 0);
    EXPECT_STREQ(label, "software rendering");
    EXPECT_EQ(tier, 0);
    EXPECT_EQ(std::strncmp(reason, "software rendering", 18), 0) << reason;
}

// The start-up decision with the real probe: a fresh detection names the renderer, counts as
// probed (so it is recorded) and lands on the lowest offered preset.
TEST(QualityGlProbeXvfb, DecisionWithTheRealProbe)
{
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << "no display: " << SDL_GetError();
    PsxHostInfo host;
    psx_quality_probe_host(&host);
    const psxq::Decision d = psxq::decide(0b1110, VelmorathV4::UserSettings(), host, nullptr, false,
                                          psx_quality_probe_gl_renderer, false);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    std::printf("graphics preset detected: %s (%s; %s)\n", psx_quality_name(d.preset), d.reason.c_str(),
                d.summary.c_str());
    EXPECT_TRUE(d.detected);
    EXPECT_TRUE(d.gl_probed);
    EXPECT_TRUE(d.should_record);
    EXPECT_EQ(d.detected_tier, 0);
    EXPECT_EQ(d.preset, 1) << "lowest offered preset above the tier";
    EXPECT_EQ(d.reason.rfind("software rendering", 0), 0u) << d.reason;
}

} // namespace
