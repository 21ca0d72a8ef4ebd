// What a disc image says about itself before it boots: the program it boots (SYSTEM.CNF's BOOT
// line or PSX.EXE) with the entry point the BIOS jumps to, checked against the entry readelf reads
// from the program's ELF, on the guest discs in their three forms; and an image cut short of what
// its file system describes (the ISO's own size in 2,048-byte sectors).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devices/cdrom/disc_identity.h"
#include "tests/app/app_test_support.h"

namespace fs = std::filesystem;

namespace {

std::string guest(const std::string &file) { return std::string(VM_GUEST_PROG_DIR) + "/" + file; }

// The ELF's entry point as readelf prints it.
uint32_t readelf_entry(const std::string &elf)
{
    const apptest::RunResult r = apptest::run_program(VM_MIPS_READELF, {"-h", elf}, fs::temp_directory_path());
    const std::string key = "Entry point address:";
    const size_t at = r.out.find(key);
    EXPECT_NE(at, std::string::npos) << r.out << r.err;
    return at == std::string::npos ? 0 : uint32_t(std::strtoul(r.out.c_str() + at + key.size(), nullptr, 16));
}

TEST(DiscProgram, TheBootProgramAndItsEntryPoint)
{
    const uint32_t hangs = readelf_entry(guest("guest_prog_hangs.elf"));
    const uint32_t returns = readelf_entry(guest("guest_prog_returns.elf"));
    EXPECT_NE(hangs, returns) << "entered at main, linked elsewhere";
    const struct {
        const char *image;
        const char *path;
        uint32_t entry;
    } rows[] = {
        {"guest_disc_hangs.cue", "PROGRAM.EXE", hangs},
        {"guest_disc_hangs.iso", "PROGRAM.EXE", hangs},
        {"guest_disc_hangs.chd", "PROGRAM.EXE", hangs},
        {"guest_disc_returns.cue", "PROGRAM.EXE", returns},
        {"guest_disc_folder.cue", "game\\main.exe", returns},
        {"guest_disc_fallback.cue", "PSX.EXE", returns},
        {"guest_disc_missing.cue", "", 0}, // names a file the disc does not hold
        {"guest_disc_not_exe.cue", "", 0}, // names a text file
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.image);
        const VelmorathV4::DiscIdentity id = VelmorathV4::identify_disc(guest(row.image), "", 0, false, false, nullptr);
        ASSERT_TRUE(id.toc_mounted) << id.error;
        EXPECT_EQ(id.boot_path, row.path);
        EXPECT_EQ(id.boot_entry, row.entry);
        EXPECT_EQ(id.described_sectors, 0u) << "whole images";
    }
}

TEST(DiscProgram, AnImageCutShortOfItsFileSystemSaysSo)
{
    const fs::path dir = apptest::scratch_dir();
    const uint64_t iso_sectors = fs::file_size(VM_SAMPLE_ISO) / 2048;
    const fs::path bin = fs::path(VM_SAMPLE_CUE).replace_extension(".bin");
    ASSERT_EQ(fs::file_size(bin), iso_sectors * 2352) << "the raw image holds the ISO whole";
    for (const uint64_t kept : {uint64_t(100), iso_sectors - 1, iso_sectors}) {
        SCOPED_TRACE(kept);
        std::ifstream in(bin, std::ios::binary);
        std::vector<char> bytes(size_t(kept * 2352));
        in.read(bytes.data(), std::streamsize(bytes.size()));
        std::ofstream(dir / "cut.bin", std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
        apptest::write_file(dir / "cut.cue", "FILE \"cut.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
        const VelmorathV4::DiscIdentity id =
            VelmorathV4::identify_disc(dir / "cut.cue", "", 0, false, false, nullptr);
        ASSERT_TRUE(id.toc_mounted) << id.error;
        EXPECT_EQ(id.leadout_lba, kept);
        EXPECT_EQ(id.described_sectors, kept < iso_sectors ? iso_sectors : 0u);
    }
}

} // namespace
