// End to end: a guest program on a test disc uploads textures and CLUTs, overwrites part of one with a
// fill, copies VRAM and draws sprites with CLUTs, texture pages and a texture window. The GPU core's
// notes reach both packs through the HD texture hooks; every upload's CRC-32 and XXH3-64 and each
// draw's query and matches must equal what make_hd_scenario.py worked out with zlib and xxhsum.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/machine.h"
#include "devices/cdrom/iso_reader.h"
#include "gpu/gpu.h"
#include "tests/runtime/core/interp_test_support.h"
#include "texture_test_support.h"
#include "textures/duck_texture_pack.h"
#include "textures/gpu_hd_textures.h"
#include "textures/hd_texture_pack.h"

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

} // namespace
