// End to end: a cross-compiled scene program loaded from a test disc draws five objects in a row,
// culling them by their screen x as a game does. A game.toml names its two cull instructions as
// widescreen sites; at 4:3 the two outer objects are culled, at 16:9 (projection mode) the GTE
// squeezes the picture and the widened cull keeps them, so they appear in the columns that the 16:9
// presentation reveals. The pair of pictures is written to widescreen-shots/ in the test's build
// folder as PNGs. With widescreen off, the same program under the live layer gives the same VRAM,
// registers and GTE state as under the inert one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/config_handoff.h"
#include "app/machine.h"
#include "app/startup_context.h"
#include "debug/png_writer.h"
#include "geometry/gte.h"
#include "geometry/widescreen.h"
#include "gpu/gpu.h"
#include "runtime/config/game_config.h"
#include "runtime/core/machine.h"
#include "tests/devices/cdrom/disc_boot_file.h"
#include "tests/runtime/core/interp_test_support.h"
#include "tests/test_temp.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMailbox = 0x80180000u;
constexpr uint32_t kMagic = 0x57D5CE2Eu;
constexpr uint32_t kBltzWord = 0x05800002u; // bltz t4, +2
constexpr uint32_t kSltiWord = 0x298D0140u; // slti t5, t4, 320

// A fresh folder of the test's own, removed by its TearDown.
fs::path scratch() { return vmtest::make_temp_dir("velmorath-ws-scene-"); }

void write_text(const fs::path &p, const std::string &text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

struct SceneRun {
    std::vector<uint16_t> vram;     // the 320 x 240 display
    uint32_t drawn = 0;
    uint32_t gpr[32] = {};
    uint32_t gte_data[32] = {}, gte_ctrl[32] = {};
};

class WsScene : public ::testing::Test {
protected:
    CPUState cpu{};
    fs::path dir = scratch();
    fs::path exe_path = dir / "MAIN.EXE";
    uint32_t bltz_site = 0, slti_site = 0;

    void SetUp() override
    {
        std::string err;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(disctest::boot_file_from_disc(VM_WS_DISC_CUE, bytes, err)) << err;
        write_text(exe_path, std::string(bytes.begin(), bytes.end()));
        // The configuration names the cull instructions by address, as a game.toml does.
        for (size_t i = 0x800; i + 4 <= bytes.size(); i += 4) {
            uint32_t w;
            std::memcpy(&w, bytes.data() + i, 4);
            const uint32_t address = 0x80010000u + uint32_t(i - 0x800);
            if (w == kBltzWord)
                bltz_site = address;
            if (w == kSltiWord)
                slti_site = address;
        }
        ASSERT_NE(bltz_site, 0u);
        ASSERT_NE(slti_site, 0u);
    }
    void TearDown() override
    {
        gpu_ws_reset_for_tests();
        gte_set_display_aspect(4, 3);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // game.toml of the test title: the two sites, and the aspect given.
    VelmorathV4::GameConfig config(const char *aspect)
    {
        char sites[256];
        std::snprintf(sites, sizeof sites,
                      "[widescreen]\nfull_2d = true\n\n[widescreen.cull]\nguard_pixels = 8\nbltz_sites = [\"%08X\"]\n"
                      "slti_sites = [\"%08X\"]\n",
                      bltz_site, slti_site);
        write_text(dir / "licenses" / "velmorath-LICENSE", "");
        write_text(dir / "seeds.txt", "");
        write_text(dir / "game.toml", std::string("[game]\nname = 'Wide'\nexe = 'MAIN.EXE'\n"
                                                  "load_address = '80010000'\nentry_pc = '80010000'\n"
                                                  "text_size = '1000'\nstack_base = '801FFFF0'\n\n"
                                                  "[recompiler]\nseeds = 'seeds.txt'\n\n[video]\naspect_ratio = \"") +
                                          aspect + "\"\n\n" + sites);
        return VelmorathV4::load_game_config(dir / "game.toml");
    }

    // The program run under the whole machine; live = the widescreen layer registered (else the inert
    // table), with the configuration handed over and projection mode chosen from its aspect.
    SceneRun run(const VelmorathV4::GameConfig *cfg, bool live)
    {
        machine_assemble();
        if (!live)
            psx_machine_set_widescreen(nullptr);
        gpu_ws_reset_for_tests();
        interp_test_reset(cpu);
        gpu_init();
        if (cfg) {
            StartupContext ctx;
            testing::internal::CaptureStdout();
            hand_off_game_config(ctx, *cfg);
            testing::internal::GetCapturedStdout();
            const int num = cfg->runtime.aspect_num, den = cfg->runtime.aspect_den;
            const int mode = num * 3 != den * 4 ? 1 : 0;
            gte_set_display_aspect(mode ? num : 4, mode ? den : 3);
            gpu_ws_configure(num, den, 0, 0, mode);
        }
        std::string err;
        EXPECT_TRUE(interp_test_load_exe(cpu, exe_path.c_str(), err)) << err;
        psx_scheduler_run(&cpu);
        SceneRun r;
        EXPECT_EQ(ram_word_at(kMailbox), kMagic) << "the program did not finish";
        r.drawn = ram_word_at(kMailbox + 4);
        const uint16_t *v = gpu_get_vram_ptr();
        for (int y = 0; y < 240; ++y)
            r.vram.insert(r.vram.end(), v + y * 1024, v + y * 1024 + 320);
        std::memcpy(r.gpr, cpu.gpr, sizeof r.gpr);
        std::memcpy(r.gte_data, cpu.gte_data, sizeof r.gte_data);
        std::memcpy(r.gte_ctrl, cpu.gte_ctrl, sizeof r.gte_ctrl);
        return r;
    }
};

// Columns of the 320-wide display that hold any lit pixel.
std::vector<int> lit_columns(const SceneRun &r)
{
    std::vector<int> cols;
    for (int x = 0; x < 320; ++x) {
        bool lit = false;
        for (int y = 0; y < 240 && !lit; ++y)
            lit = (r.vram[size_t(y) * 320 + size_t(x)] & 0x7FFF) != 0;
        if (lit)
            cols.push_back(x);
    }
    return cols;
}

// The picture as presented: 320 columns stretched to width w (nearest), doubled vertically.
void save_png(const SceneRun &r, uint32_t w, const char *name)
{
    const uint32_t h = 480;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint16_t p = r.vram[size_t(y / 2) * 320 + size_t(x) * 320 / w];
            uint8_t *o = &rgb[(size_t(y) * w + x) * 3];
            o[0] = uint8_t((p & 31) << 3);
            o[1] = uint8_t(((p >> 5) & 31) << 3);
            o[2] = uint8_t(((p >> 10) & 31) << 3);
        }
    std::error_code ec;
    const fs::path shots = fs::path(VM_TEST_BINARY_DIR) / "widescreen-shots";
    fs::create_directories(shots, ec);
    std::string err;
    EXPECT_TRUE(png_save_rgb((shots / name).c_str(), rgb.data(), w, h, err)) << err;
}

TEST_F(WsScene, OffCentreObjectsAppearInTheMarginsAt16By9)
{
    const VelmorathV4::GameConfig narrow = config("4:3");
    const SceneRun a = run(&narrow, true);
    EXPECT_EQ(a.drawn, 3u) << "x = -1200 and 1200 are off the 4:3 screen";
    const VelmorathV4::GameConfig wide = config("16:9");
    const SceneRun b = run(&wide, true);
    EXPECT_EQ(b.drawn, 5u) << "the widened cull keeps them";
    EXPECT_EQ(psx_ws_x_margin(), 61) << "16:9 with the file's 8 guard pixels";
    EXPECT_EQ(psx_ws_is_cull_bltz_site(bltz_site), 1);
    EXPECT_EQ(psx_ws_is_cull_slti_site(slti_site), 1);

    // 4:3: quads 16 wide at x 63, 160 and 256 (python: ((160 << 16) + x * ceil(160 * 65536 / 1000)) >> 16,
    // the GTE's rounded-up reciprocal and its floor).
    const std::vector<int> ca = lit_columns(a);
    ASSERT_FALSE(ca.empty());
    EXPECT_EQ(ca.front(), 55);
    EXPECT_EQ(ca.back(), 263);
    // 16:9: every x squeezed by 3/4 about 160: 15, 88, 160, 232, 304; the outer two fall in the
    // columns the stretched presentation shows beyond the 4:3 picture (x < 40 or x >= 280 of 320).
    const std::vector<int> cb = lit_columns(b);
    ASSERT_FALSE(cb.empty());
    EXPECT_EQ(cb.front(), 7);
    EXPECT_EQ(cb.back(), 311);
    save_png(a, 640, "scene-4x3.png");
    save_png(b, 854, "scene-16x9.png");
}

// Widescreen off: the live layer with the configuration handed over (sites listed, aspect 4:3)
// changes nothing against the inert table: every VRAM word of the display, every register and the
// GTE's registers agree.
TEST_F(WsScene, OffStateIsTheConsole)
{
    const VelmorathV4::GameConfig narrow = config("4:3");
    const SceneRun inert = run(nullptr, false);
    const SceneRun live = run(&narrow, true);
    EXPECT_EQ(inert.drawn, 3u);
    EXPECT_EQ(live.drawn, 3u);
    EXPECT_EQ(inert.vram, live.vram);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(inert.gpr[i], live.gpr[i]) << "r" << i;
        EXPECT_EQ(inert.gte_data[i], live.gte_data[i]) << "GTE data " << i;
        EXPECT_EQ(inert.gte_ctrl[i], live.gte_ctrl[i]) << "GTE control " << i;
    }
}

} // namespace
