// End to end: a guest program on a test disc uploads textures and CLUTs, overwrites part of one with a
// fill, copies VRAM and draws sprites with CLUTs, texture pages and a texture window. The GPU core's
// notes reach both packs through the HD texture hooks; every upload's CRC-32 and XXH3-64 and each
// draw's query and matches must equal what make_hd_scenario.py worked out with zlib and xxhsum.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/machine.h"
#include "devices/cdrom/iso_reader.h"
#include "gpu/gpu.h"
#include "snapshots/savestate.h"
#include "tests/runtime/core/interp_test_support.h"
#include "texture_test_support.h"
#include "textures/duck_texture_pack.h"
#include "textures/gpu_hd_textures.h"
#include "textures/hd_texture_pack.h"
#include "textures/texture_image.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMailbox = 0x80180000u;
constexpr uint32_t kMagic = 0x7E47D0E5u;

struct Seen {
    HdTextureDrawQuery query;
    int beetle = 0;
    HdTextureMatch beetle_match;
    int duck = 0;
    std::vector<DuckTextureMatch> parts;
};

struct Recorder {
    HdTexturePack *beetle = nullptr;
    DuckTexturePack *duck = nullptr;
    std::vector<Seen> draws;
};

void on_draw(const HdTextureDrawQuery &q, int semi, void *user)
{
    Recorder &r = *static_cast<Recorder *>(user);
    Seen s;
    s.query = q;
    s.beetle = hd_texture_pack_match(r.beetle, &q, &s.beetle_match);
    s.parts.resize(64);
    size_t n = 0;
    s.duck = duck_texture_pack_match_parts(r.duck, &q, semi, s.parts.data(), s.parts.size(), &n);
    s.parts.resize(n);
    r.draws.push_back(s);
}

bool boot_file(std::vector<uint8_t> &exe, std::string &err)
{
    PS1::ISOReader disc;
    if (!disc.Open(VM_HD_DISC_CUE, err))
        return false;
    exe.resize(disc.GetFileSize("HDDRAWS.EXE"));
    if (exe.empty() || disc.ReadFile("HDDRAWS.EXE", exe.data(), exe.size()) != exe.size()) {
        err = "HDDRAWS.EXE: not readable from the disc";
        return false;
    }
    return true;
}

std::vector<std::string> lines(const std::string &file)
{
    std::ifstream in(fs::path(VM_HD_SCENARIO) / file);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

class HdTexturesMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine_assemble();
        interp_test_reset(cpu);
        gpu_init();
        char err[256];
        ASSERT_EQ(hd_texture_pack_create((fs::path(VM_HD_SCENARIO) / "beetle").c_str(), &rec.beetle, err, sizeof err), 1)
            << err;
        ASSERT_EQ(duck_texture_pack_create((fs::path(VM_HD_SCENARIO) / "duck").c_str(), &rec.duck, err, sizeof err), 1)
            << err;
        GpuHdTexturesTap tap;
        tap.beetle = rec.beetle;
        tap.duck = rec.duck;
        tap.on_draw = on_draw;
        tap.user = &rec;
        gpu_hd_textures_install_for_test(&tap);
    }
    void TearDown() override
    {
        gpu_hd_textures_install_for_test(nullptr);
        hd_texture_pack_destroy(rec.beetle);
        duck_texture_pack_destroy(rec.duck);
    }
    ::testing::AssertionResult run()
    {
        std::string err;
        std::vector<uint8_t> bytes;
        if (!boot_file(bytes, err))
            return ::testing::AssertionFailure() << err;
        const fs::path exe = texturetest::scratch("hd-machine") / "boot.exe";
        texturetest::write_bytes(exe, bytes);
        ram_store_word(kMailbox, 0);
        if (!interp_test_load_exe(cpu, exe.c_str(), err))
            return ::testing::AssertionFailure() << err;
        psx_scheduler_run(&cpu);
        if (ram_word_at(kMailbox) != kMagic)
            return ::testing::AssertionFailure() << "the program did not finish";
        return ::testing::AssertionSuccess();
    }
    CPUState cpu{};
    Recorder rec;
};

TEST_F(HdTexturesMachine, UploadHashesAndDrawMatchesAreTheExpectedOnes)
{
    ASSERT_TRUE(run());
    DuckTexturePackInfo info;
    duck_texture_pack_get_info(rec.duck, &info);
    EXPECT_STREQ(info.notes, "") << "every scenario name is valid";

    // Uploads: every one tracked by the CRC-32 pack with its CRC; the DuckStation pack keeps all but
    // the one the fill touched, each with its XXH3-64.
    std::vector<HdTextureUploadView> beetle_uploads;
    hd_texture_pack_tracked_uploads(rec.beetle, beetle_uploads);
    std::vector<DuckTextureUploadView> duck_uploads;
    duck_texture_pack_tracked_uploads(rec.duck, duck_uploads);
    const std::vector<std::string> expected_uploads = lines("expected_uploads.txt");
    ASSERT_EQ(beetle_uploads.size(), expected_uploads.size());
    size_t d = 0;
    for (size_t i = 0; i < expected_uploads.size(); ++i) {
        SCOPED_TRACE(expected_uploads[i]);
        std::istringstream s(expected_uploads[i]);
        int x, y, w, h, kept;
        std::string crc, xxh;
        s >> x >> y >> w >> h >> crc >> xxh >> kept;
        EXPECT_EQ(beetle_uploads[i].crc, uint32_t(std::stoul(crc, nullptr, 16)));
        EXPECT_EQ(beetle_uploads[i].width, w);
        EXPECT_EQ(beetle_uploads[i].height, h);
        if (!kept)
            continue;
        ASSERT_LT(d, duck_uploads.size());
        EXPECT_EQ((std::vector<int>{duck_uploads[d].x, duck_uploads[d].y, duck_uploads[d].w, duck_uploads[d].h}),
                  (std::vector<int>{x, y, w, h}));
        EXPECT_EQ(duck_uploads[d].source_hash, std::stoull(xxh, nullptr, 16));
        ++d;
    }
    EXPECT_EQ(d, duck_uploads.size());

    const std::vector<std::string> expected = lines("expected_draws.txt");
    ASSERT_EQ(rec.draws.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("draw " + std::to_string(i + 1) + ": " + expected[i]);
        const Seen &seen = rec.draws[i];
        std::istringstream s(expected[i]);
        int q[9];
        for (int &v : q)
            s >> v;
        const HdTextureDrawQuery &g = seen.query;
        EXPECT_EQ((std::vector<int>{g.page_x, g.page_y, g.mode, g.u_min, g.u_max, g.v_min, g.v_max, g.clut_x, g.clut_y}),
                  std::vector<int>(q, q + 9));
        std::string bar, file;
        int off_x, off_y;
        s >> bar >> file >> off_x >> off_y;
        if (file == "-") {
            EXPECT_EQ(seen.beetle, 0);
        } else {
            ASSERT_EQ(seen.beetle, 1);
            EXPECT_EQ(fs::path(seen.beetle_match.path).filename(), file);
            EXPECT_EQ(seen.beetle_match.offset_x, off_x);
            EXPECT_EQ(seen.beetle_match.offset_y, off_y);
        }
        size_t n;
        s >> bar >> n;
        EXPECT_EQ(seen.duck, n ? 1 : 0);
        ASSERT_EQ(seen.parts.size(), n);
        for (size_t p = 0; p < n; ++p) {
            int vu, vv, vw, vh;
            s >> file >> vu >> vv >> vw >> vh;
            EXPECT_EQ(fs::path(seen.parts[p].path).filename(), file);
            EXPECT_EQ((std::vector<int>{seen.parts[p].visible_u, seen.parts[p].visible_v, seen.parts[p].visible_width,
                                        seen.parts[p].visible_height}),
                      (std::vector<int>{vu, vv, vw, vh}));
        }
    }
}

// Dumping on, the software path: the session offers every textured draw; at the flush each texture
// is written once under its canonical name (worked out by make_hd_scenario.py with xxhsum), with the
// palette colours widened to 8 bits. The page-11 copy of the first texture adds no second file.
TEST_F(HdTexturesMachine, DumpingWritesEachNewTextureOnceUnderItsName)
{
    const fs::path pack = texturetest::scratch("hd-dumps") / "pack";
    fs::create_directories(pack / "replacements");
    char err[256];
    ASSERT_EQ(gpu_hd_textures_configure(pack.c_str(), 0, 1, err, sizeof err), 1) << err;
    ASSERT_TRUE(run());
    gpu_hd_textures_set_dump_enabled(0);
    HdTexturesDiag diag;
    gpu_hd_textures_get_diag(&diag);
    EXPECT_STREQ(diag.diagnostic, "");
    EXPECT_EQ(diag.dump, 0);

    std::vector<std::string> written;
    for (const fs::directory_entry &e : fs::directory_iterator(pack / "dumps"))
        written.push_back(e.path().filename().string());
    std::sort(written.begin(), written.end());
    std::vector<std::string> expected;
    for (const std::string &name : lines("expected_dumps.txt"))
        expected.push_back(name + ".png");
    ASSERT_EQ(written, expected);
    for (const std::string &name : lines("expected_dumps.txt")) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> png = texturetest::read_bytes(pack / "dumps" / (name + ".png"));
        DecodedTextureImage img;
        std::string why;
        ASSERT_TRUE(texture_image_decode(png.data(), png.size(), 1u << 24, img, why)) << why;
        EXPECT_EQ(img.rgba, texturetest::read_bytes(fs::path(VM_HD_SCENARIO) / (name + ".rgba")));
    }

    // A second run with the same session writes nothing new (the history knows every name).
    gpu_hd_textures_set_dump_enabled(1);
    fs::remove_all(pack / "dumps");
    fs::create_directories(pack / "dumps");
    ASSERT_TRUE(run());
    gpu_hd_textures_set_dump_enabled(0);
    EXPECT_TRUE(fs::is_empty(pack / "dumps"));
}

// The CRC-32 pack's tracking is kept beside a savestate slot (".hdres") and put back from it: after a
// reset of all tracking, reading the slot's companion makes the first sprite replaced again; once VRAM
// differs from what the companion was taken with, it is refused.
TEST_F(HdTexturesMachine, TrackingRoundTripsThroughASavestateSlot)
{
    char err[256];
    ASSERT_EQ(gpu_hd_textures_configure((fs::path(VM_HD_SCENARIO) / "beetle").c_str(), 1, 0, err, sizeof err), 1) << err;
    ASSERT_TRUE(run());
    const fs::path root = texturetest::scratch("hd-slots");
    savestate_configure(root.c_str(), 0x12345678u, 0x80010000u, "openbios", 0);
    fs::create_directories(savestate_dir());
    std::string why;
    ASSERT_TRUE(savestate_write_hd_residency(4, why)) << why;
    ASSERT_TRUE(fs::is_regular_file(savestate_slot_path(4, ".hdres")));

    const int32_t limits[4] = {0, 0, 63, 63};
    GpuHdTextureImage img;
    auto replaced = [&] {
        for (int i = 0; i < 1000; ++i) {
            if (gpu_hd_textures_acquire_draw(10, 0, 480, limits, 0, 0, &img))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    };
    ASSERT_TRUE(replaced());
    gpu_hd_textures_release_image(&img);
    gpu_hd_textures_reset_tracking();
    EXPECT_EQ(gpu_hd_textures_acquire_draw(10, 0, 480, limits, 0, 0, &img), 0);
    ASSERT_EQ(savestate_read_hd_residency(4), 1);
    ASSERT_TRUE(replaced());
    EXPECT_EQ(img.mode, 1);
    // The first draw's file, as make_hd_scenario.py named it with zlib's CRC-32.
    std::istringstream first(lines("expected_draws.txt")[0]);
    std::string token, file;
    while (first >> token && token != "|") {
    }
    first >> file;
    char key[32];
    std::snprintf(key, sizeof key, "%08X-%08X.png", uint32_t(img.key >> 32), uint32_t(img.key));
    EXPECT_EQ(file, key);
    gpu_hd_textures_release_image(&img);

    gpu_get_vram_ptr()[100] ^= 1;
    EXPECT_EQ(savestate_read_hd_residency(4), 0) << "another VRAM content";
    gpu_get_vram_ptr()[100] ^= 1;
    EXPECT_EQ(savestate_read_hd_residency(5), 0) << "no companion";
}

} // namespace
