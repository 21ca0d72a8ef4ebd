// Dynamic resolution on the sample game's recorded stream (600 frames): straight replays at 2x and at
// 1x, and one that steps 2x -> 1x at frame 200 and back to 2x at frame 400. A step changes no VRAM
// word. The sample draws its whole picture every frame, so from the frame after a step on the
// stepped run's words are those of the straight run at the scale now in force (edges drawn at 1x and
// at 2x differ in about 0.4 % of the words, so the straight 2x run is not the reference for the 1x
// phase), and its last displayed picture at 2x is the straight 2x run's, pixel for pixel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "tests/render/gl/backend_stream.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);

struct Replay {
    std::vector<std::vector<uint16_t>> words; // at the end of checked frames
    std::vector<uint32_t> picture;            // the displayed area at 2x after the last frame
    int64_t step_word_changes = 0;            // words a step changed
};

std::vector<uint16_t> words()
{
    std::vector<uint16_t> w(1024 * 512);
    EXPECT_EQ(gl_renderer_fbo_peek(0, 0, 1024, 512, w.data()), 1);
    return w;
}

int64_t differing(const std::vector<uint16_t> &a, const std::vector<uint16_t> &b)
{
    int64_t n = 0;
    for (size_t i = 0; i < a.size(); i++)
        n += a[i] != b[i];
    return n;
}

bool replay(const std::vector<uint32_t> &stream, int32_t scale, bool stepped, Replay &run, std::string &err)
{
    gltest::Headless gl;
    std::fill(g_vram.begin(), g_vram.end(), uint16_t(0));
    gpu_init();
    gpu_write_gp1(0x05000000u);
    gpu_write_gp1(0x08000001u);
    gpu_write_gp1(0x03000000u);
    gl_renderer_set_dynamic_resolution(1);
    testing::internal::CaptureStdout();
    const bool up = gl.start(g_vram.data(), scale, err);
    testing::internal::GetCapturedStdout();
    if (!up)
        return false;
    std::vector<uint16_t> pixels;
    std::vector<uint32_t> scratch;
    size_t pos = 0;
    bstream::Call c{};
    int frame = 0;
    while (bstream::next(stream, pos, c)) {
        if (c.op == bstream::kSetScale)
            continue; // the recording's scale; the runs choose their own
        if (c.op != bstream::kFrame) {
            bstream::play(&GL_BACKEND, c, pixels, scratch);
            continue;
        }
        frame++;
        if (frame % 50 == 0)
            run.words.push_back(words());
        if (stepped && (frame == 200 || frame == 400)) {
            const std::vector<uint16_t> before = words();
            if (!gl_renderer_step_internal_scale_now(frame == 200 ? 1 : 2)) {
                err = "step refused at frame " + std::to_string(frame);
                gl.stop();
                return false;
            }
            run.step_word_changes += differing(before, words());
        }
    }
    run.picture.resize(size_t(320 * scale) * size_t(240 * scale));
    int32_t w = 0, h = 0;
    gl_renderer_read_display_hires(0, 0, 320, 240, run.picture.data(), int32_t(run.picture.size()), &w, &h);
    gl.stop();
    gl_renderer_set_dynamic_resolution(0);
    gpu_init();
    return true;
}

TEST(GlDynresStream, TwoToOneToTwoKeepsWordsAndPicture)
{
    std::vector<uint32_t> stream;
    std::string err;
    ASSERT_TRUE(bstream::load(VM_GL_SAMPLE_STREAM, stream, err)) << err;
    Replay straight, straight1, stepped;
    ASSERT_TRUE(replay(stream, 2, false, straight, err)) << err;
    ASSERT_TRUE(replay(stream, 1, false, straight1, err)) << err;
    ASSERT_TRUE(replay(stream, 2, true, stepped, err)) << err;
    EXPECT_EQ(stepped.step_word_changes, 0) << "a step changed VRAM words";
    ASSERT_EQ(straight.words.size(), stepped.words.size());
    for (size_t i = 0; i < straight.words.size(); i++) {
        const int frame = int(i + 1) * 50;
        const bool at_1x = frame > 200 && frame <= 400;
        EXPECT_EQ(differing(at_1x ? straight1.words[i] : straight.words[i], stepped.words[i]), 0)
            << "frame " << frame << (at_1x ? " (1x)" : " (2x)");
    }
    int64_t diff = 0;
    for (size_t i = 0; i < straight.picture.size(); i++)
        diff += straight.picture[i] != stepped.picture[i];
    EXPECT_EQ(diff, 0) << "pixels of the 2x picture differ after 2x -> 1x -> 2x";
}

} // namespace
