// VRAM glyph patches on a VRAM of our own: written only after an upload that covers the patch whole
// and only while its pixels are the expected ones, re-applied on demand by "vpatch" (not while
// translation is off), and the translation requests as the debug server's "xlate" command frames
// them: valid JSON with escaped label texts, lists cut before the buffer ends and still closed.
#include <cstdlib>

#include "debug/debug_server.h"
#include "tests/xlate/xlate_test_support.h"

namespace {

uint16_t g_vram[512][1024];
uint64_t g_vram_writes = 0;

uint16_t vram_read(int32_t x, int32_t y) { return g_vram[y][x]; }
void vram_write(int32_t x, int32_t y, uint16_t p)
{
    g_vram[y][x] = p;
    g_vram_writes++;
}
const XlateVramAccess kVram = {vram_read, vram_write};

// A 2 x 2 patch at (10, 20): expected pixels 0x8000 0x7fff / 0x0001 0x0002, replacement 0x1111...
const char *kPatch = "[[vram_patch]]\nx = 10\ny = 20\nw = 2\nh = 2\nsrc_hex = \"0080ff7f01000200\"\n"
                     "en_hex = \"1111222233334444\"\n";

void put_expected_glyph()
{
    g_vram[20][10] = 0x8000;
    g_vram[20][11] = 0x7FFF;
    g_vram[21][10] = 0x0001;
    g_vram[21][11] = 0x0002;
}

class XlateVram : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("PSX_LANG");
        std::memset(g_vram, 0, sizeof g_vram);
        g_vram_writes = 0;
        text_xlate_set_vram_access(&kVram);
    }
    void TearDown() override
    {
        text_xlate_set_vram_access(nullptr);
        text_xlate_reset();
        debug_server_clear_families();
    }
    XlateProject project;
};

TEST_F(XlateVram, WrittenOnlyWhenAnUploadCoversItWhole)
{
    project.write("t.toml", kPatch);
    project.load();
    put_expected_glyph();
    text_xlate_vram_upload(10, 20, 1, 2); // half of it
    text_xlate_vram_upload(11, 20, 8, 8); // the other half
    EXPECT_EQ(g_vram[20][10], 0x8000);
    EXPECT_EQ(g_vram_writes, 0u);
    text_xlate_vram_upload(0, 0, 64, 64);
    EXPECT_EQ(g_vram[20][10], 0x1111); // pixels row by row, little-endian halfwords
    EXPECT_EQ(g_vram[20][11], 0x2222);
    EXPECT_EQ(g_vram[21][10], 0x3333);
    EXPECT_EQ(g_vram[21][11], 0x4444);
    text_xlate_vram_upload(0, 0, 64, 64); // its pixels are no longer the expected ones
    EXPECT_EQ(g_vram_writes, 4u);
    const nlohmann::json st = xlate_request("stats");
    EXPECT_EQ(st["vram_applied"], 1);

    // The game uploads its glyph again: written again, from a rectangle that is exactly the patch.
    put_expected_glyph();
    text_xlate_vram_upload(10, 20, 2, 2);
    EXPECT_EQ(g_vram[21][11], 0x4444);
}

TEST_F(XlateVram, PatchEqualToItsPixelsIsWrittenEveryTime)
{
    project.write("t.toml", "[[vram_patch]]\nx = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"3412\"\nen_hex = \"3412\"\n");
    project.load();
    g_vram[0][0] = 0x1234;
    for (int i = 0; i < 3; ++i)
        text_xlate_vram_upload(0, 0, 1024, 512);
    const nlohmann::json vp = xlate_request("vpatch");
    EXPECT_EQ(vp["applied_now"], 1) << "vpatch re-applies too";
    EXPECT_EQ(vp["patches"][0]["applied"], 4);
}

TEST_F(XlateVram, VpatchWhileTranslationIsOff)
{
    project.write("t.toml", kPatch + std::string("[[entry]]\nsrc_hex = \"82b182f1\"\nen = \"A\"\n"));
    project.load("en");
    testing::internal::CaptureStderr();
    text_xlate_set_language("off");
    testing::internal::GetCapturedStderr();
    put_expected_glyph();
    const nlohmann::json vp = xlate_request("vpatch");
    EXPECT_EQ(vp["applied_now"], 0);
    EXPECT_EQ(vp["patches"].size(), 0u) << "no patch loads while translation is off";
    EXPECT_EQ(g_vram_writes, 0u);

}

TEST_F(XlateVram, XlateCommandRepliesAreValidJson)
{
    project.write("t.toml", "[[glyph_label]]\naddr = 0x80100000\nsrc_hex = \"81408140\"\n"
                            "en = \"say \\\"hi\\\" \\\\ back\"\n");
    project.load();
    std::string err;
    ASSERT_TRUE(debug_server_register_family(text_xlate_debug_family(), err)) << err;

    std::string reply;
    debug_server_run_line(R"({"cmd":"xlate","id":7,"sub":"glyph"})", reply);
    const nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << reply;
    EXPECT_EQ(j["id"], 7);
    EXPECT_EQ(j["ok"], true);
    ASSERT_EQ(j["xlate"].size(), 1u);
    EXPECT_EQ(j["xlate"][0]["en"], "say \"hi\" \\ back");
    EXPECT_EQ(j["xlate"][0]["patched"], false);

    debug_server_run_line(R"({"cmd":"xlate"})", reply);
    const nlohmann::json st = nlohmann::json::parse(reply, nullptr, false);
    ASSERT_FALSE(st.is_discarded()) << reply;
    EXPECT_EQ(st["xlate"]["lang"], "en") << "no sub: the statistics";
    EXPECT_EQ(st["xlate"]["glyph_labels"], 1);

    debug_server_run_line(R"({"cmd":"xlate","sub":"0123456789012345678901234567890123"})", reply);
    EXPECT_EQ(nlohmann::json::parse(reply, nullptr, false)["ok"], false) << reply;
}

TEST_F(XlateVram, CaptureListStopsBeforeTheBufferEndsAndStillCloses)
{
    setenv("PSX_XLATE_CAPTURE", "1", 1);
    project.load();
    unsetenv("PSX_XLATE_CAPTURE");
    CPUState cpu;
    xlate_guest_reset(cpu);
    // 200 distinct Japanese strings of 40 bytes each (hiragana 82 9f + i), each after a NUL.
    for (uint32_t i = 0; i < 200; ++i) {
        std::vector<uint8_t> s = {0};
        for (uint32_t k = 0; k < 20; ++k) {
            s.push_back(0x82);
            s.push_back(uint8_t(0x9F + (i + k) % 80));
        }
        s.push_back(0);
        const uint32_t addr = 0x80100000u + i * 64;
        guest_put(addr - 1, s);
        cpu.gpr[4] = addr;
        text_xlate_on_dispatch(&cpu, 0x80010000u);
    }
    EXPECT_EQ(xlate_request("stats")["distinct_captured"], 80) << "strings repeat every 80";
    for (int32_t cap : {4096, 2000, 700}) {
        SCOPED_TRACE(cap);
        const nlohmann::json all = xlate_request("all", cap);
        ASSERT_TRUE(all.is_array()) << "the list stays valid JSON";
        EXPECT_LT(all.size(), 80u);
    }
    EXPECT_EQ(xlate_request("all").size(), 80u);
    char one[1];
    EXPECT_EQ(text_xlate_debug_json("stats", one, 0), 0);
    EXPECT_EQ(text_xlate_debug_json("stats", nullptr, 100), 0);
}

} // namespace
