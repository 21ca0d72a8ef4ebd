// Tests of the BIOS profile loader (every field, defaults, each message).
#include "runtime/config/bios_profile.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "runtime/config/bios_rom.h"
#include "tests/runtime/config/scratch_util.h"

namespace fs = std::filesystem;
using VelmorathV4::BiosProfile;

namespace {

// A scratch folder that is its own project root.
fs::path project_dir()
{
    // The tests expect project_root to equal this folder and relative paths in a profile, such as
    // the seeds file, to resolve under it. The content of the licence file does not matter to
    // them, so one letter will do.
    const fs::path dir = cfgtest::scratch_dir();
    fs::create_directories(dir / "licenses");
    cfgtest::write_file(dir / "licenses" / "velmorath-LICENSE", "x");
    return dir;
}

// Holds just the required fields, so whatever else a loaded profile contains is a default. The
// text ends with a newline after the [recompiler] table, which lets a test append a further table
// header directly.
const char kMinimal[] = "[program]\nname = \"OpenBIOS\"\nrom = \"bios/openbios.bin\"\n"
                        "load_address = \"0xBFC00000\"\ntext_size = \"80000\"\n"
                        "[recompiler]\nseeds = \"seeds.txt\"\n";

// Each call writes the same bios.toml, so the text of an earlier call is gone once the next one
// runs. The profile is returned by value, which lets one test hold several. Loader exceptions pass
// straight through; error_of depends on that.
BiosProfile load_text(const fs::path &dir, const std::string &text)
{
    cfgtest::write_file(dir / "bios.toml", text);
    return VelmorathV4::load_bios_config(dir / "bios.toml");
}

// Turns a failed load into its message. The marker returned after a successful load is not the
// start of a message the tests expect, so a profile that loads by mistake fails its check and the
// marker shows up in the output.
std::string error_of(const fs::path &dir, const std::string &text)
{
    try {
        load_text(dir, text);
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(no error)";
}

// The values are chosen to differ from the defaults that the Defaults test pins, for example
// strict = false and redistributable = true, so a field the loader skipped would show. Hex strings
// appear both with and without the 0x prefix, and text_size = "0x80000" must give the same kind of
// number as ram_addr = "A0".
TEST(BiosProfile, EveryField)
{
    const fs::path dir = project_dir();
    fs::create_directories(dir / "bios");
    // Must exist before the load, because the ROM search looks at the disk. The profile names
    // SCPH-1001.bin, which is not there; its token 1001 also fits BIOS-1001.BIN in the bios
    // subfolder, whatever the case of the extension.
    cfgtest::write_file(dir / "bios" / "BIOS-1001.BIN", "rom");
    const BiosProfile p = load_text(
        dir, "[program]\nname = \"Retail\"\nid = \"scph1001\"\nrom = \"SCPH-1001.bin\"\nexe = \"other.bin\"\n"
             "load_address = \"BFC00000\"\nentry_pc = \"0xBFC00100\"\ntext_size = \"0x80000\"\n"
             "[program.image]\nsha256 = \"ABCDEF\"\nredistributable = true\n"
             "[recompiler]\nseeds = \"seeds/bios.txt\"\nout_dir = \"/tmp/out\"\nstrict = false\nout_stem = \"bios_x\"\n"
             "[[recompiler.bios_vectors]]\nram_addr = \"A0\"\nindex_reg = 9\ntable_rom_addr = \"BFC10000\"\n"
             "table_count = 131072\ntable_ram_addr = \"200\"\n"
             "[[recompiler.bios_vectors]]\nram_addr = \"B0\"\nindex_reg = 31\ntable_rom_addr = \"0\"\ntable_count = 3\n"
             "[[recompiler.bios_aliases]]\nram_addr = \"80001000\"\ntarget_key = \"BFC01000\"\n"
             "[recompiler.address_model]\nnormalize_mask = \"0x1fffffff\"\n"
             "[[recompiler.address_model.copy]]\nname = \"kernel\"\nrom_lo = \"BFC10000\"\nrom_hi = \"BFC20000\"\n"
             "ram_lo = \"500\"\nruntime_base = \"80000500\"\ndispatch_key = \"ram\"\nkernel_bless = true\n"
             "[[recompiler.address_model.copy]]\nname = \"shell\"\nrom_lo = \"1\"\nrom_hi = \"2\"\nram_lo = \"3\"\n"
             "runtime_base = \"4\"\ndispatch_key = \"rom\"\n"
             "[[recompiler.install_slots]]\nram_addr = \"80000080\"\nlen = \"20\"\nresume = \"none\"\n"
             "[[recompiler.install_slots]]\nram_addr = \"80000090\"\n"
             "[recompiler.runtime_exports]\nshell_entry_phys = \"30000\"\ndeliver_event_ret = \"BFC04000\"\n");
    EXPECT_EQ(p.config_path, dir / "bios.toml");
    EXPECT_EQ(p.project_root, dir);
    EXPECT_EQ(p.name, "Retail");
    EXPECT_EQ(p.id, "scph1001");
    EXPECT_EQ(p.rom, dir / "bios" / "BIOS-1001.BIN") << "rom wins over exe, then the model token finds the file";
    EXPECT_EQ(p.load_address, 0xBFC00000u);
    EXPECT_EQ(p.entry_pc, 0xBFC00100u);
    EXPECT_EQ(p.text_size, 0x80000u);
    EXPECT_EQ(p.image_sha256, "ABCDEF");
    EXPECT_TRUE(p.image_redistributable);
    // A relative path is joined to the project root, while the absolute out_dir on the next line
    // is kept as written.
    EXPECT_EQ(p.recompiler_seeds, dir / "seeds" / "bios.txt");
    EXPECT_EQ(p.recompiler_out_dir, fs::path("/tmp/out"));
    EXPECT_FALSE(p.recompiler_strict);
    EXPECT_EQ(p.recompiler_out_stem, "bios_x");
    // ASSERT rather than EXPECT, since the lines below index into the list and must not run when
    // it is too short. The other lists are guarded the same way.
    ASSERT_EQ(p.bios_vectors.size(), 2u);
    EXPECT_EQ(p.bios_vectors[0].ram_addr, 0xA0u);
    EXPECT_EQ(p.bios_vectors[0].index_reg, 9);
    EXPECT_EQ(p.bios_vectors[0].table_rom_addr, 0xBFC10000u);
    // With four-byte entries, 131072 * 4 = 524288 bytes, which is exactly 512 KiB. One entry more
    // is out of range, as the limits quoted in ErrorsTable show.
    EXPECT_EQ(p.bios_vectors[0].table_count, 131072) << "the largest table a 512 KiB ROM holds";
    EXPECT_EQ(p.bios_vectors[0].table_ram_addr, 0x200u);
    EXPECT_EQ(p.bios_vectors[1].index_reg, 31);
    // The second vector leaves table_ram_addr out, and 0 is what a reader of the record then sees.
    EXPECT_EQ(p.bios_vectors[1].table_ram_addr, 0u);
    ASSERT_EQ(p.bios_aliases.size(), 1u);
    EXPECT_EQ(p.bios_aliases[0].target_key, 0xBFC01000u);
    ASSERT_EQ(p.address_copies.size(), 2u);
    EXPECT_EQ(p.address_copies[0].name, "kernel");
    EXPECT_EQ(p.address_copies[0].rom_hi, 0xBFC20000u);
    EXPECT_EQ(p.address_copies[0].runtime_base, 0x80000500u);
    // The dispatch_key string is reduced to a flag: "ram" gives true and "rom" gives false. The
    // second copy also leaves out kernel_bless, which then reads as false.
    EXPECT_TRUE(p.address_copies[0].dispatch_ram);
    EXPECT_TRUE(p.address_copies[0].kernel_bless);
    EXPECT_FALSE(p.address_copies[1].dispatch_ram);
    EXPECT_FALSE(p.address_copies[1].kernel_bless);
    ASSERT_EQ(p.install_slots.size(), 2u);
    // The len string is hex, so "20" means 32 bytes. The second slot has neither len nor resume
    // and gets 16 and 0, while the resume word "none" is stored as 2.
    EXPECT_EQ(p.install_slots[0].len, 0x20u);
    EXPECT_EQ(p.install_slots[0].resume, 2u);
    EXPECT_EQ(p.install_slots[1].len, 16u);
    EXPECT_EQ(p.install_slots[1].resume, 0u);
    EXPECT_EQ(p.shell_entry_phys, 0x30000u);
    EXPECT_EQ(p.deliver_event_ret, 0xBFC04000u);
}

TEST(BiosProfile, Defaults)
{
    const fs::path dir = project_dir();
    const BiosProfile p = load_text(dir, kMinimal);
    EXPECT_EQ(p.rom, dir / "bios" / "openbios.bin") << "no match: the resolved path unchanged";
    // Without entry_pc the entry point equals load_address, here 0xBFC00000.
    EXPECT_EQ(p.entry_pc, 0xBFC00000u);
    EXPECT_EQ(p.id, "");
    EXPECT_EQ(p.image_sha256, "");
    EXPECT_FALSE(p.image_redistributable);
    EXPECT_EQ(p.recompiler_out_dir, dir / "generated");
    EXPECT_TRUE(p.recompiler_strict);
    // The expected stem is spelled like the ROM file openbios.bin, not like the program name
    // OpenBIOS.
    EXPECT_EQ(p.recompiler_out_stem, "openbios");
    EXPECT_TRUE(p.bios_vectors.empty());
    // Zero is how a profile without [recompiler.runtime_exports] reports that neither address was
    // given.
    EXPECT_EQ(p.shell_entry_phys, 0u);
    EXPECT_EQ(p.deliver_event_ret, 0u);
}

// When both tables are present [program] supplies the values; a lone [game] table is read by the
// same rules, with exe in the place of rom.
TEST(BiosProfile, ProgramOrGameTable)
{
    const fs::path dir = project_dir();
    const BiosProfile both = load_text(
        dir, std::string(kMinimal) + "[game]\nname = \"G\"\nexe = \"g.exe\"\nload_address = \"1\"\ntext_size = \"1\"\n");
    EXPECT_EQ(both.name, "OpenBIOS");
    const BiosProfile game = load_text(
        dir, "[game]\nname = \"G\"\nexe = \"g.EXE\"\nload_address = \"1\"\ntext_size = \"2\"\n[recompiler]\nseeds = \"s\"\n");
    EXPECT_EQ(game.name, "G");
    EXPECT_EQ(game.recompiler_out_stem, "g");
    EXPECT_EQ(game.text_size, 2u);
    // The message says program.load_address although the text has a [game] table, so the field
    // prefix is fixed. Searching with rfind from position 0 can match at index 0 and nowhere else,
    // which makes the comparison a prefix test; the text after the opening bracket is left
    // unchecked.
    EXPECT_EQ(error_of(dir, "[game]\nname = \"G\"\nexe = \"g\"\nload_address = \"q\"\ntext_size = \"2\"\n"
                            "[recompiler]\nseeds = \"s\"\n")
                  .rfind("config field 'program.load_address': expected hex string, got 'q' (", 0),
              0u);
}

// The rows also pin the order of the checks, because some texts have several things wrong. The
// [runtime] row has neither [program] nor [recompiler], yet the [runtime] message must win, and
// the row without rom or exe also lacks load_address and text_size.
TEST(BiosProfile, ErrorsTable)
{
    const fs::path dir = project_dir();
    const std::string path = (dir / "bios.toml").string();
    // A valid [program] table without [recompiler]: used alone it triggers the missing-block
    // message, and other rows append their own [recompiler] text to it.
    const std::string program = "[program]\nname = \"B\"\nrom = \"b.bin\"\nload_address = \"0\"\ntext_size = \"4\"\n";
    struct Row {
        const char *name;
        std::string text;
        std::string message; // expected prefix
    };
    // 4294967297 is 2^32 + 1, which becomes 1 when cut to 32 bits. Since 1 is a legal index_reg
    // and a legal table_count, those rows pass only if the range is checked on the full number
    // before it is narrowed. In the UTF-8 row the five characters before the bad byte fill offsets
    // 0 to 4, so byte 5 is counted from zero. Messages starting with "[error]" have the form of
    // the TOML library, not of the loader.
    const Row rows[] = {
        {"runtime block before anything else", "[runtime]\nfast_boot = true\n",
         path + ": a BIOS profile has no [runtime] block \u2014 it describes an image, not a preference. Runtime "
                "options belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
                "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables the "
                "kernel-call HLE tier.)"},
        {"syntax error", "[program\n", "TOML syntax error in " + path + ": "},
        {"no program", "[recompiler]\nseeds = \"s\"\n", path + ": missing [program] (or [game]) block"},
        {"no rom or exe", "[program]\nname = \"B\"\n", path + ": [program] missing 'rom' or 'exe' field"},
        {"name missing", "[program]\nrom = \"b\"\n", "[error] key \"name\" not found"},
        {"text_size missing", "[program]\nname = \"B\"\nrom = \"b\"\nload_address = \"0\"\n",
         "[error] key \"text_size\" not found"},
        {"bad entry_pc", "[program]\nname = \"B\"\nrom = \"b\"\nload_address = \"0\"\nentry_pc = \"\"\ntext_size = \"4\"\n",
         "config field 'program.entry_pc': expected hex string, got '' ("},
        {"no recompiler", program, path + ": missing [recompiler] block"},
        {"no seeds", program + "[recompiler]\nstrict = true\n", path + ": [recompiler] missing 'seeds' field"},
        {"normalize mask", program + "[recompiler]\nseeds = \"s\"\n[recompiler.address_model]\nnormalize_mask = \"0x0FFFFFFF\"\n",
         path + ": address_model.normalize_mask must be 0x1FFFFFFF"},
        {"dispatch key in capitals", program + "[recompiler]\nseeds = \"s\"\n[[recompiler.address_model.copy]]\n"
                                               "name = \"k\"\nrom_lo = \"1\"\nrom_hi = \"2\"\nram_lo = \"3\"\n"
                                               "runtime_base = \"4\"\ndispatch_key = \"RAM\"\n",
         path + ": address_model.copy 'k': dispatch_key must be \"ram\" or \"rom\", got 'RAM'"},
        {"bad resume", program + "[recompiler]\nseeds = \"s\"\n[[recompiler.install_slots]]\nram_addr = \"80\"\n"
                                 "resume = \"return\"\n",
         path + ": install_slots 0x00000080: resume must be \"jalr\", \"fallthrough\" or \"none\", got 'return'"},
        {"bad vector hex", program + "[recompiler]\nseeds = \"s\"\n[[recompiler.bios_vectors]]\nram_addr = \"x\"\n",
         "config field 'bios_vectors.ram_addr': expected hex string, got 'x' ("},
        {"bad alias hex", program + "[recompiler]\nseeds = \"s\"\n[[recompiler.bios_aliases]]\nram_addr = \"1\"\n"
                                    "target_key = \"-\"\n",
         "config field 'bios_aliases.target_key': expected hex string"},
        {"bad export hex", program + "[recompiler]\nseeds = \"s\"\n[recompiler.runtime_exports]\ndeliver_event_ret = \"g\"\n",
         "config field 'runtime_exports.deliver_event_ret': expected hex string"},
        {"vectors not an array", program + "[recompiler]\nseeds = \"s\"\nbios_vectors = 5\n", "[error] toml::value::"},
        {"nesting too deep", "x = " + std::string(100, '[') + std::string(100, ']') + "\n",
         "TOML syntax error in " + path + ": "},
        {"bad UTF-8", "x = '\xC0\xAF'\n", "TOML syntax error in " + path + ": " + path + ": invalid UTF-8 at byte 5"},
        {"index_reg negative", program + "[recompiler]\nseeds = \"s\"\n[[recompiler.bios_vectors]]\nram_addr = \"1\"\n"
                                         "index_reg = -1\ntable_rom_addr = \"0\"\ntable_count = 3\n",
         path + ": bios_vectors.index_reg must be 0..31: -1"},
        {"index_reg past the registers", program + "[recompiler]\nseeds = \"s\"\n[[recompiler.bios_vectors]]\n"
                                                   "ram_addr = \"1\"\nindex_reg = 4294967297\ntable_rom_addr = \"0\"\n"
                                                   "table_count = 3\n",
         path + ": bios_vectors.index_reg must be 0..31: 4294967297"},
        {"table_count zero", program + "[recompiler]\nseeds = \"s\"\n[[recompiler.bios_vectors]]\nram_addr = \"1\"\n"
                                       "index_reg = 9\ntable_rom_addr = \"0\"\ntable_count = 0\n",
         path + ": bios_vectors.table_count must be 1..131072: 0"},
        {"table_count larger than the ROM", program + "[recompiler]\nseeds = \"s\"\n[[recompiler.bios_vectors]]\n"
                                                      "ram_addr = \"1\"\nindex_reg = 9\ntable_rom_addr = \"0\"\n"
                                                      "table_count = 4294967297\n",
         path + ": bios_vectors.table_count must be 1..131072: 4294967297"},
        {"index_reg missing", program + "[recompiler]\nseeds = \"s\"\n[[recompiler.bios_vectors]]\nram_addr = \"1\"\n",
         "[error] key \"index_reg\" not found"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string got = error_of(dir, row.text);
        EXPECT_EQ(got.rfind(row.message, 0), 0u) << got;
    }
    EXPECT_EQ(std::string(rows[0].message).size() - path.size(), 307u) << "the message is 309 bytes with its {}";

    // The name exists but is a folder, so it must end in the parser's open error and not in the
    // "not found" message that the absent file below gets.
    fs::create_directories(dir / "folder.toml");
    try {
        VelmorathV4::load_bios_config(dir / "folder.toml");
        // Reached when the load returns normally; without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("toml::parse: file open error -> " + (dir / "folder.toml").string(), 0),
                  0u)
            << e.what();
    }
    try {
        VelmorathV4::load_bios_config(dir / "absent.toml");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "config file not found: " + (dir / "absent.toml").string());
    }
}

TEST(BiosProfile, RelativePathIsMadeAbsolute)
{
    const fs::path dir = project_dir();
    cfgtest::write_file(dir / "bios.toml", kMinimal);
    const fs::path old = fs::current_path();
    // The relative name resolves only from the parent folder, so the load has to sit between the
    // two directory changes. With a scratch folder /a/b the process moves to /a, loads b/bios.toml
    // and expects /a/b/bios.toml.
    fs::current_path(dir.parent_path());
    const BiosProfile p = VelmorathV4::load_bios_config(dir.filename() / "bios.toml");
    // The working directory belongs to the whole process, so it is put back before the checks.
    fs::current_path(old);
    EXPECT_EQ(p.config_path, dir / "bios.toml");
    EXPECT_EQ(p.project_root, dir);
}

} // namespace
