// The sample game on the whole machine with replacement video: when its MDEC picture is decoded and
// a manifest lists a video for the disc's sectors, the host frame's driver offers that video's frames
// (checked against ffmpeg's own BGRA of the file); without a manifest it offers nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "guest_machine.h"
#include "movie/fmv_external.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 64, kH = 48;

struct Shown {
    int presents = 0;     // VBlanks on which the driver offered a replacement frame
    int wrong_pixels = 0; // offered frames that differ from ffmpeg's frame of the same index
    int max_index = -1;
};
Shown g_shown;
std::vector<uint8_t> g_ref;

// The host frame's inputs to the driver, once per VBlank (what the windowed present does).
void vblank_with_fmv()
{
    int32_t lba = cdrom_get_delivered_lba();
    if (lba < 0)
        lba = cdrom_get_setloc_lba();
    int32_t r = fmv_external_update(lba, mdec_color_decode_count(), mdec_color_age_cycles());
    // The run is unpaced, far faster than the video's clock; give the decoder thread the time a
    // real-time frame would before looking at what is offered.
    for (int i = 0; i < 5000 && fmv_external_active() && fmv_external_frame_index() != fmv_external_want(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        r = fmv_external_update(lba, mdec_color_decode_count(), mdec_color_age_cycles());
    }
    if (r) {
        int32_t w = 0, h = 0;
        const uint8_t *px = reinterpret_cast<const uint8_t *>(fmv_external_frame(&w, &h));
        const int index = fmv_external_frame_index();
        g_shown.presents++;
        g_shown.max_index = std::max(g_shown.max_index, index);
        const size_t n = size_t(kW) * kH * 4;
        if (!px || w != kW || h != kH || index < 0 || (size_t(index) + 1) * n > g_ref.size() ||
            !std::equal(px, px + n, g_ref.begin() + std::ptrdiff_t(size_t(index) * n)))
            g_shown.wrong_pixels++;
    }
    guest_machine_vblank();
}

std::string folder(const std::string &tag)
{
    const fs::path dir = fs::path(VM_TEST_BINARY_DIR) / ("fmv_sample_" + tag);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

void run_sample(const std::string &dir)
{
    std::string err;
    ASSERT_TRUE(guest_machine_power_on(err, VM_SAMPLE_CUE)) << err;
    fmv_external_init(dir.c_str());
    fmv_external_set_enabled(1);
    fmv_external_set_interp(1);
    gpu_set_vblank_callback(vblank_with_fmv);
    g_shown = Shown{};
    ASSERT_EQ(guest_machine_run(400), GuestRunEnd::frame_limit) << guest_tty_text();
}

} // namespace

TEST(FmvSample, AManifestReplacesTheMdecPicture)
{
    const std::string dir = folder("with");
    fs::create_directories(dir + "/fmv");
    const std::string video = dir + "/fmv/picture.mkv";
    // Lossless, so the offered frames must equal ffmpeg's bytes exactly.
    const std::string make = std::string(VM_FFMPEG) + " -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" +
                             std::to_string(kW) + "x" + std::to_string(kH) +
                             ":rate=30:duration=4 -vf format=bgra -c:v ffv1 " + video;
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const std::string raw = std::string(VM_FFMPEG) + " -hide_banner -loglevel error -y -i " + video +
                            " -f rawvideo -pix_fmt bgra " + video + ".bgra";
    ASSERT_EQ(std::system(raw.c_str()), 0) << raw;
    std::ifstream in(video + ".bgra", std::ios::binary);
    g_ref.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_EQ(g_ref.size(), size_t(kW) * kH * 4 * 120);
    // The whole disc: the sample's picture is decoded while the drive sits somewhere on it.
    std::ofstream(dir + "/fmv/manifest.json")
        << R"([{"name": "sample picture", "file": "picture.mkv", "lba0": 0, "lba1": 400000, "fps": 15}])";

    run_sample(dir);
    std::printf("replacement frames offered on %d VBlanks, newest index %d\n", g_shown.presents, g_shown.max_index);
    EXPECT_GT(g_shown.presents, 0) << fmv_external_status();
    EXPECT_EQ(g_shown.wrong_pixels, 0);
    // The sample decodes one picture: the video stays at its first frames, then the MDEC falls
    // quiet and the game's own picture is back.
    EXPECT_LE(g_shown.max_index, 1);
    EXPECT_GT(mdec_color_decode_count(), 0u);
    fmv_external_shutdown();
}

TEST(FmvSample, WithoutAManifestNothingChanges)
{
    run_sample(folder("without"));
    EXPECT_EQ(g_shown.presents, 0);
    EXPECT_STREQ(fmv_external_status(), "no manifest");
    EXPECT_GT(mdec_color_decode_count(), 0u);
    fmv_external_shutdown();
}
