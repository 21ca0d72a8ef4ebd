// The host frame's present dispatch on a real OpenGL context (Mesa llvmpipe, an EGL pbuffer as the
// window) while a replacement video plays: the dynamic-resolution step asked for during the movie is
// taken at its presents, new frame or repeated, as at the game's own VRAM presents. The video's
// frames come from a stand-in decoder the replacement-video driver offers for tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devices/cdrom/cdrom.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "host/host_frame.h"
#include "host/host_video.h"
#include "host/present_dispatch.h"
#include "movie/fmv_external.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "tests/render/gl/gl_test_support.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint16_t> g_vram(1024 * 512);

// The stand-in decoder: always active, opens anything, offers frame g_offer (2 x 1 pixels).
int32_t g_offer = 0;
bool active(uint32_t) { return true; }
bool open_any(const std::string &, int32_t, int32_t, std::string &) { return true; }
void close_none() {}
void want_any(int32_t) {}
FmvFrameRef pick()
{
    auto f = std::make_shared<FmvFrame>();
    f->index = g_offer;
    f->width = 2;
    f->height = 1;
    f->pixels.assign(8, 0x80);
    return f;
}
const FmvExternalSources kStandIn = {active, open_any, close_none, want_any, pick};

// A 320 x 240 NTSC display, enabled, so that the dispatch presents.
void display_320x240()
{
    gpu_write_gp1(0x08000001u);
    gpu_write_gp1(0x06000000u | (3168u << 12) | 608u);
    gpu_write_gp1(0x07000000u | (256u << 10) | 16u);
    gpu_write_gp1(0x05000000u);
    gpu_write_gp1(0x03000000u);
}

// Setloc to 00:02:10 (sector 10) through the drive's registers, as a game seeks to its movie.
void drive_at_sector_10()
{
    cdrom_write(0x1F801800u, 0);
    for (uint32_t bcd : {0x00u, 0x02u, 0x10u})
        cdrom_write(0x1F801802u, bcd);
    cdrom_write(0x1F801801u, 0x02);
}

std::string movie_folder()
{
    const fs::path dir = fs::path(VM_TEST_BINARY_DIR) / "present_dispatch_gl_movie";
    fs::remove_all(dir);
    fs::create_directories(dir / "fmv");
    std::ofstream(dir / "fmv" / "manifest.json")
        << R"([{"name": "movie", "file": "movie.mkv", "lba0": 0, "lba1": 1000, "fps": 15}])";
    std::ofstream(dir / "fmv" / "movie.mkv") << "x";
    return dir.string();
}

int32_t scale_now()
{
    DynresStats st{};
    gl_renderer_dynres_stats(&st);
    return st.scale;
}

int32_t pending_now()
{
    DynresStats st{};
    gl_renderer_dynres_stats(&st);
    return st.pending;
}

TEST(PresentDispatchGl, StepAskedDuringAReplacementVideoIsTakenAtItsPresents)
{
    host_video_reset();
    host_frame_reset();
    gr_set_backend(0);
    gpu_init();
    cdrom_reset();
    drive_at_sector_10();
    ASSERT_EQ(cdrom_get_setloc_lba(), 10);
    display_320x240();
    gltest::Headless gl;
    std::string err;
    testing::internal::CaptureStdout();
    const bool up = gl.start(g_vram.data(), 4, err, 320, 240);
    ASSERT_TRUE(up) << err;
    gl_renderer_set_dynamic_resolution(1);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(gl_renderer_dynamic_resolution_ceiling(), 4);
    g_gl_active = true;

    fmv_external_set_sources(&kStandIn);
    testing::internal::CaptureStdout();
    ASSERT_EQ(fmv_external_init(movie_folder().c_str()), 1);
    testing::internal::GetCapturedStdout();
    fmv_external_set_enabled(1);

    // The driver opens the video after six calls inside its sectors; from then on each present shows
    // its frame. A step asked for then waits for the next present.
    for (int i = 0; i < 8; ++i)
        present_dispatch();
    ASSERT_EQ(fmv_external_active(), 1) << fmv_external_status();
    struct Row {
        const char *what;
        int32_t frame; // the frame the decoder offers at that present
        int32_t step;
    } rows[] = {{"a new video frame", 1, 2}, {"the same frame again", 1, 3}, {"the next frame", 2, 1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        g_offer = r.frame;
        ASSERT_EQ(gl_renderer_request_internal_scale(r.step), 1);
        EXPECT_EQ(pending_now(), r.step) << "the step waits for a present";
        present_dispatch();
        EXPECT_EQ(pending_now(), 0);
        EXPECT_EQ(scale_now(), r.step);
    }

    g_gl_active = false;
    fmv_external_shutdown();
    fmv_external_set_sources(nullptr);
    testing::internal::CaptureStdout();
    gl.stop();
    testing::internal::GetCapturedStdout();
}

} // namespace
