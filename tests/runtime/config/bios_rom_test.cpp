// Tests of the BIOS model token, the file-name test and resolve_bios_rom's folder search.
#include "runtime/config/bios_rom.h"

#include <gtest/gtest.h>

#include "tests/runtime/config/scratch_util.h"

namespace fs = std::filesystem;

namespace {

// The token is the upper-cased stem after its last dash, or the whole stem when there is no dash.
// So psx-scph-5501.ROM gives 5501, and ---.bin gives nothing because nothing follows its last
// dash.
TEST(BiosModelToken, Table)
{
    const std::pair<const char *, const char *> rows[] = {
        {"SCPH-1001.bin", "1001"},          {"scph1001.bin", "SCPH1001"},    {"psx-scph-5501.ROM", "5501"},
        {"bios/scph-1001.rom", "1001"},     {"---.bin", ""},                {"scph5501_backup.7z", "SCPH5501_BACKUP"},
        {"SCPH7001 (USA).bin", "SCPH7001 (USA)"}, {"noext", "NOEXT"},
    };
    for (const auto &[in, out] : rows)
        EXPECT_EQ(VelmorathV4::bios_model_token(in), out) << in;
}

// A file matches when its extension is .bin or .rom in either case and its own token equals the
// wanted one exactly. scph1001.bin fails against 1001 because its token is SCPH1001, and an empty
// token matches no row.
TEST(BiosNameMatches, Table)
{
    struct Row {
        const char *file;
        const char *token;
        bool match;
    };
    const Row rows[] = {
        {"scph-1001.rom", "1001", true},   {"BIOS-1001.BIN", "1001", true},  {"x/SCPH-1001.Bin", "1001", true},
        {"scph1001.bin", "1001", false},    {"scph-1001.7z", "1001", false}, {"scph-1001.bin.bak", "1001", false},
        {"scph-10010.bin", "1001", false},  {"scph-1001.bin", "", false},   {"scph5501.bin", "SCPH5501", true},
        {"scph5501_backup.bin", "SCPH5501", false},
    };
    for (const Row &row : rows)
        EXPECT_EQ(VelmorathV4::bios_name_matches(row.file, row.token), row.match) << row.file << " / " << row.token;
}

TEST(ResolveBiosRom, Table)
{
    const fs::path dir = cfgtest::scratch_dir();
    fs::create_directories(dir / "bios");
    fs::create_directories(dir / "scph5501.dir");
    fs::create_directories(dir / "bios" / "zz-7002.bin"); // a folder with a matching name
    // These two files are for the same model but have the tokens 1001 and SCPH1001, so each
    // request must pick its own.
    cfgtest::write_file(dir / "bios" / "scph-1001.rom", "x");
    cfgtest::write_file(dir / "bios" / "scph1001.bin", "x");
    cfgtest::write_file(dir / "bios" / "scph5501_backup.7z", "x");
    cfgtest::write_file(dir / "bios" / "SCPH5501.ROM", "x");
    // Token 7001 exists here and in bios, which shows which folder is searched first.
    cfgtest::write_file(dir / "psx-7001.bin", "x");
    cfgtest::write_file(dir / "bios" / "scph-7001.bin", "x");
    // Created before a-7003.bin, so the expected result cannot come from creation order.
    cfgtest::write_file(dir / "b-7003.rom", "x");
    cfgtest::write_file(dir / "a-7003.bin", "x");
    cfgtest::write_file(dir / "present.txt", "x");
    struct Row {
        const char *name;
        fs::path in;
        fs::path out;
    };
    // A failed search hands the input path back unchanged rather than throwing, even when its
    // folder does not exist. The input is also returned at once when it names an existing file,
    // but not when it names a folder.
    const Row rows[] = {
        {"empty", fs::path(), fs::path()},
        {"existing file of any name", dir / "present.txt", dir / "present.txt"},
        {"after the last dash, in the bios folder", dir / "SCPH-1001.bin", dir / "bios" / "scph-1001.rom"},
        {"whole stem token", dir / "scph1001.rom", dir / "bios" / "scph1001.bin"},
        {"only .bin or .rom, exact token", dir / "scph5501.bin", dir / "bios" / "SCPH5501.ROM"},
        {"parent folder first", dir / "x-7001.bin", dir / "psx-7001.bin"},
        {"first by name among several", dir / "x-7003.bin", dir / "a-7003.bin"},
        {"a folder is not a file", dir / "q-7002.bin", dir / "q-7002.bin"},
        {"no match", dir / "scph9999.bin", dir / "scph9999.bin"},
        {"a folder is searched for like a missing file", dir / "scph5501.dir", dir / "bios" / "SCPH5501.ROM"},
        {"empty token", dir / "---.bin", dir / "---.bin"},
        {"missing folder", dir / "nowhere" / "scph-1001.bin", dir / "nowhere" / "scph-1001.bin"},
        {"no folder at all", fs::path("scph-1001.bin"), fs::path("scph-1001.bin")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(VelmorathV4::resolve_bios_rom(row.in), row.out);
    }
}

} // namespace
