// A cross-compiled guest program drives the drive through its registers and DMA channel 3 under the
// interpreter and the device scheduler (Init, Setmode, Setloc, SeekL, ReadN, Pause), finds DATA.BIN
// through the volume descriptor and root directory, and loads it; the bytes in RAM must equal the
// file genisoimage packed. The same program runs from the .iso, the .cue/.bin and the .chd form.
#include "cdrom_harness.h"
#include "runtime/core/machine.h"
#include "tests/runtime/core/interp_test_support.h"

namespace {

using cdrom_test::file_bytes;
using cdrom_test::fixture;

constexpr uint32_t kMailbox = 0x80180000u;
constexpr uint32_t kMagic = 0x0CD0F11Eu;
constexpr uint32_t kFileBuf = 0x100000u;

class GuestReader : public ::testing::TestWithParam<const char *> {
protected:
    CPUState cpu{};

    void SetUp() override
    {
        interp_test_reset(cpu);
        psx_machine_set_cdrom(cdrom_machine_port());
        cdrom_reset();
    }

    void TearDown() override
    {
        cdrom_reset();
        psx_machine_reset_ports();
    }
};

TEST_P(GuestReader, LoadsAFileByteExact)
{
    cdrom_init(fixture(GetParam()).c_str());
    ASSERT_EQ(cdrom_has_disc(), 1);
    std::string err;
    ASSERT_TRUE(interp_test_load_exe(cpu, VM_CDROM_GUEST_EXE, err)) << err;
    psx_scheduler_run(&cpu);
    ASSERT_EQ(ram_word_at(kMailbox), kMagic) << "the program did not finish";
    EXPECT_EQ(ram_word_at(kMailbox + 4), 0u) << "first failure code";
    const std::vector<uint8_t> want = file_bytes(fixture("DATA.BIN"));
    ASSERT_EQ(ram_word_at(kMailbox + 12), want.size()) << "size from the directory record";
    const uint8_t *got = memory_get_ram_ptr() + kFileBuf;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got)) << "file bytes in RAM";
    const uint32_t sectors = uint32_t((want.size() + 2047) / 2048);
    EXPECT_EQ(ram_word_at(kMailbox + 16), 2 + sectors) << "data-ready interrupts";
    EXPECT_EQ(ram_word_at(kMailbox + 28), 0u) << "no errors";
}

INSTANTIATE_TEST_SUITE_P(Forms, GuestReader, ::testing::Values("drive.iso", "drive.cue", "drive.chd"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string n = info.param;
                             return n.substr(n.find('.') + 1);
                         });

} // namespace
