// Text-image guard: the EXE body comes from a local file longer than its 2048-byte header, else
// from the disc by name or through SYSTEM.CNF; and the little-endian RAM reader of the cycle-scale
// gates.
#include "app/text_guard.h"

#include <cstring>

#include "runtime/core/dirty_ram.h"
#include "runtime/core/memory.h"
#include "tests/app/app_test_support.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFix = apptest::kFixtures;

class TextGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        memory_reset();
        dir = apptest::scratch_dir();
    }
    std::string arm(const std::string &exe, uint32_t load, const std::string &disc)
    {
        testing::internal::CaptureStdout();
        arm_text_image_guard(exe, load, disc);
        return testing::internal::GetCapturedStdout();
    }
    fs::path dir;
};

TEST_F(TextGuard, LocalExeBodyIsRegisteredAtThePhysicalLoadAddress)
{
    apptest::write_file(dir / "MAIN.EXE", std::string(2048, 'h') + std::string(4096, 'b'));
    EXPECT_EQ(arm((dir / "MAIN.EXE").string(), 0x80010000u, ""),
              "velmorath: text image guard armed (0x80010000..0x80011000, local EXE)\n");
    EXPECT_EQ(dirty_ram_text_image_registered(), 1);
}

TEST_F(TextGuard, HeaderOnlyExeFallsBackToTheDiscBootFile)
{
    // The local EXE has no body, and the disc has no file of its name: SYSTEM.CNF names the boot file.
    apptest::write_file(dir / "MAIN.EXE", std::string(2048, 'h'));
    const uint32_t body = static_cast<uint32_t>(fs::file_size(kFix / "game_ok.body"));
    char expected[160];
    std::snprintf(expected, sizeof expected, "velmorath: text image guard armed (0x80010000..0x%08X, disc SLUS_123.45)\n",
                  0x80010000u + body);
    EXPECT_EQ(arm((dir / "MAIN.EXE").string(), 0x80010000u, (kFix / "game_ok.iso").string()), expected);
    EXPECT_EQ(dirty_ram_text_image_registered(), 1);
}

TEST_F(TextGuard, ExeNamedOnTheDiscIsTakenByName)
{
    const std::string out = arm("/nowhere/SLUS_123.45", 0x80010000u, (kFix / "game_ok.iso").string());
    EXPECT_NE(out.find(", disc SLUS_123.45)"), std::string::npos) << out;
}

TEST_F(TextGuard, NothingReadableGivesTheWarningLine)
{
    EXPECT_EQ(arm("", 0x80010000u, (kFix / "nohdr.bin").string()),
              "velmorath: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) \xE2\x80\x94 native "
              "text dispatch will be conservative\n");
    EXPECT_EQ(dirty_ram_text_image_registered(), 0);
}

TEST_F(TextGuard, GateReaderIsLittleEndianAndWrapsToRam)
{
    uint8_t *ram = memory_get_ram_ptr();
    ASSERT_NE(ram, nullptr);
    ram[0x1000] = 0x34;
    ram[0x1001] = 0x12;
    ram[0x1002] = 0x78;
    ram[0x1003] = 0x56;
    EXPECT_EQ(gcs_gate_read_ram(0x80001000u, 2), 0x1234u);
    EXPECT_EQ(gcs_gate_read_ram(0x00001000u, 4), 0x56781234u);
    EXPECT_EQ(gcs_gate_read_ram(0x80001001u, 1), 0x12u);
    EXPECT_EQ(gcs_gate_read_ram(0x80001000u + memory_get_ram_bytes(), 1), 0x34u); // mirrors wrap
    EXPECT_EQ(gcs_gate_read_ram(0x80001000u, 0), 0u);
}

} // namespace
