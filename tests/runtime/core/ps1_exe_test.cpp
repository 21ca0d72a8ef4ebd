// Tests of the PS-X EXE parser: toolchain-built executables against readelf, then one table per
// check (header, file/buffer, code and BSS, guard record, analysis bound) with every message.
#include "runtime/core/ps1_exe.h"

#include "ps1_exe_fix_k0_readelf.h"
#include "ps1_exe_fix_k1_readelf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace Velmorath;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Fills in a header without checking anything, so that the tables can build faulty ones as easily
// as valid ones. The words are the entry point at 0x10, load address at 0x18, text size at 0x1C,
// and BSS address and size at 0x28 and 0x2C.
PS1ExeHeader make_header(uint32_t load, uint32_t t_size, uint32_t entry, uint32_t bss_addr = 0,
                         uint32_t bss_size = 0)
{
    PS1ExeHeader h;
    std::memcpy(h.bytes.data(), "PS-X EXE", 8);
    h.set_word(0x10, entry);
    h.set_word(0x18, load);
    h.set_word(0x1C, t_size);
    h.set_word(0x28, bss_addr);
    h.set_word(0x2C, bss_size);
    return h;
}

// The code is sized from the header, so the size check passes unless a test alters one of the two.
// The default fill is non-zero, which makes any BSS that overlaps the text an error until a test
// clears those bytes.
PS1Executable make_exe(const PS1ExeHeader &h, uint8_t fill = 0x11)
{
    PS1Executable exe;
    exe.header = h;
    exe.code.assign(h.text_size(), fill);
    return exe;
}

// Joins header and code as they lie in a file. The code is neither padded nor cut to the header's
// text size, which lets callers build images that are too short or too long.
Bytes image_of(const PS1ExeHeader &h, const Bytes &code)
{
    Bytes b(h.bytes.begin(), h.bytes.end());
    b.insert(b.end(), code.begin(), code.end());
    return b;
}

// A file that can't be opened gives an empty vector rather than an error, so callers have to
// notice through a size check or a failed parse.
Bytes read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path &path, const Bytes &b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The magic goes to 0x7E0 and the length to 0x7E8, both inside the 2048-byte header, so the text
// isn't touched. Exactly eight bytes are copied, which is why a magic made of NUL bytes works too.
void set_guard(PS1ExeHeader &h, const char *magic, uint32_t length)
{
    std::memcpy(h.bytes.data() + 0x7E0, magic, 8);
    h.set_word(0x7E8, length);
}

// Removing the directory first matters because a failed ASSERT returns from the test before its
// own cleanup and leaves files behind.
fs::path scratch_dir(const char *name)
{
    fs::path dir = fs::path(VM_TEST_BINARY_DIR) / "ps1_exe_scratch" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The expected values for one executable. The numbers come from its generated readelf header,
// except the stack value, which each row in kFixtures states itself.
struct ReadelfValues {
    const char *name;
    const char *elf;
    const char *exe;
    uint32_t entry, load_offset, load_vaddr, load_filesz, load_memsz, gp, bss_addr, bss_size;
    uint32_t stack;
};

// The namespace argument is used twice, as the printed row name and to look up the constants, so
// each generated header must define the same set of names.
#define VM_READELF_ROW(ns, elf, exe, stack)                                                                  \
    ReadelfValues{#ns,          elf,           exe,           ns::entry, ns::load_offset, ns::load_vaddr, \
                  ns::load_filesz, ns::load_memsz, ns::gp, ns::bss_addr, ns::bss_size, stack}

const ReadelfValues kFixtures[] = {
    VM_READELF_ROW(ps1_exe_fix_k0_readelf, VM_FIX_K0_ELF, VM_FIX_K0_EXE, 0x801FFFF0),
    VM_READELF_ROW(ps1_exe_fix_k1_readelf, VM_FIX_K1_ELF, VM_FIX_K1_EXE, 0xA01FFF00),
};

}  // namespace

// Checks each executable against values the parser had no part in producing, then parses the same
// bytes from memory and expects an identical result.
TEST(PS1Exe, ToolchainExecutablesMatchReadelf)
{
    for (const ReadelfValues &f : kFixtures) {
        SCOPED_TRACE(f.name);
        // Starts out non-empty so that the check for an empty string proves that a successful
        // parse clears old text.
        std::string err = "stale text";
        std::optional<PS1Executable> exe = PS1ExeParser::parse_file(f.exe, err);
        ASSERT_TRUE(exe) << err;
        EXPECT_EQ(err, "") << "entry point inside the text: no warning";
        const PS1ExeHeader &h = exe->header;
        EXPECT_EQ(h.initial_pc(), f.entry);
        EXPECT_EQ(h.load_address(), f.load_vaddr);
        // The text size is the segment's file size rounded up to a multiple of 2048: 2049 bytes
        // would become 4096, while 2048 stays as it is.
        EXPECT_EQ(h.text_size(), (f.load_filesz + 2047) / 2048 * 2048);
        EXPECT_EQ(h.initial_gp(), f.gp);
        EXPECT_EQ(h.bss_address(), f.bss_addr);
        EXPECT_EQ(h.bss_size(), f.bss_size);
        EXPECT_EQ(h.stack_field(), f.stack);
        EXPECT_EQ(exe->analysis_guard_bytes, 0u);

        Bytes elf = read_file(f.elf);
        // Must hold before the iterators below are formed, as they would otherwise run past the
        // ELF data. The 64-bit sum can't wrap.
        ASSERT_LE(uint64_t{f.load_offset} + f.load_filesz, elf.size());
        ASSERT_EQ(exe->code.size(), h.text_size());
        EXPECT_TRUE(std::equal(elf.begin() + f.load_offset, elf.begin() + f.load_offset + f.load_filesz,
                               exe->code.begin()));
        // Whatever follows the segment's own bytes, up to the rounded size, has to be zero
        // padding.
        EXPECT_TRUE(std::all_of(exe->code.begin() + f.load_filesz, exe->code.end(), [](uint8_t b) { return b == 0; }));

        std::optional<PS1Executable> again = PS1ExeParser::parse_buffer(read_file(f.exe), err);
        ASSERT_TRUE(again) << err;
        EXPECT_EQ(again->header.bytes, h.bytes);
        EXPECT_EQ(again->code, exe->code);
    }
    // If entry and load address were equal in both fixtures, a parser that mixed up the two header
    // words would still pass. This makes sure that one fixture tells them apart.
    EXPECT_NE(ps1_exe_fix_k1_readelf::entry, ps1_exe_fix_k1_readelf::load_vaddr) << "ENTRY moved pc0";
}

// Each row states the result and the complete message. A row that is accepted with a message is a
// warning: the header is usable, but its entry point lies outside the loaded range.
TEST(PS1Exe, ValidateHeaderTable)
{
    struct Row {
        const char *name;
        PS1ExeHeader header;
        bool ok;
        std::string message;
    };
    PS1ExeHeader bad_magic = make_header(0x80010000, 0x1000, 0x80010000);
    std::memcpy(bad_magic.bytes.data(), "PS-X EXF", 8);
    PS1ExeHeader nul_magic = make_header(0x80010000, 0x1000, 0x80010000);
    // All eight bytes are copied, including the NUL in the middle. The expected message shows only
    // 'PS', since the printed magic ends at the first NUL.
    std::memcpy(nul_magic.bytes.data(), "PS\0X EXE", 8);
    const std::string invalid_load_tail = ". Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, KSEG0 0x80000000-0x807FFFFF "
                                          "or KSEG1 0xA0000000-0xA07FFFFF";
    // Limits are tried from both sides. A load at 0x80010000 with 0x7F0000 bytes ends exactly at
    // 0x80800000 and passes; one byte more is refused. The loaded range excludes its end, so entry
    // 0x80020000 warns while 0x8001FFFC doesn't. Some rows break two rules and so fix the order of
    // the checks: a scratchpad load with a scratchpad entry reports the load address, and 0x800001
    // bytes at 0x80000000 report the size, not the overflow.
    const Row rows[] = {
        {"magic", bad_magic, false, "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-X EXF'"},
        {"magic with NUL", nul_magic, false, "Invalid magic identifier. Expected 'PS-X EXE', got 'PS'"},
        {"scratchpad load", make_header(0x1F800000, 0x1000, 0x1F800000), false,
         "Invalid load address 0x1F800000" + invalid_load_tail},
        {"KSEG2 load", make_header(0xC0010000, 0x1000, 0xC0010000), false,
         "Invalid load address 0xC0010000" + invalid_load_tail},
        {"load past 8 MiB", make_header(0x80800000, 0x1000, 0x80800000), false,
         "Invalid load address 0x80800000" + invalid_load_tail},
        {"load 0x60000000", make_header(0x60000000, 0x1000, 0x60000000), false,
         "Invalid load address 0x60000000" + invalid_load_tail},
        {"t_size 0", make_header(0x80010000, 0, 0x80010000), false, "Invalid file size: 0 bytes"},
        {"t_size > 8 MiB", make_header(0x80000000, 0x800001, 0x80000000), false,
         "Suspicious file size: 8388609 bytes (> 8 MiB main-RAM window)"},
        {"t_size exactly 8 MiB", make_header(0x80000000, 0x800000, 0x80000000), true, ""},
        {"region fits", make_header(0x80010000, 0x7F0000, 0x80010000), true, ""},
        {"region overflows KSEG0", make_header(0x80010000, 0x7F0001, 0x80010000), false,
         "Load region overflows RAM: 0x80010000-0x80800001 (beyond 0x80800000)"},
        {"region overflows KUSEG", make_header(0x00700000, 0x100004, 0x00700000), false,
         "Load region overflows RAM: 0x00700000-0x00800004 (beyond 0x00800000)"},
        {"region overflows KSEG1", make_header(0xA07FF000, 0x2000, 0xA07FF000), false,
         "Load region overflows RAM: 0xA07FF000-0xA0801000 (beyond 0xA0800000)"},
        {"entry in scratchpad", make_header(0x80010000, 0x1000, 0x1F800000), false,
         "Invalid entry point 0x1F800000. Must be in main RAM (KUSEG, KSEG0 or KSEG1)"},
        {"entry in BIOS", make_header(0x80010000, 0x1000, 0xBFC00000), false,
         "Invalid entry point 0xBFC00000. Must be in main RAM (KUSEG, KSEG0 or KSEG1)"},
        {"entry KSEG1, load KSEG0", make_header(0x80010000, 0x10000, 0xA0010000), false,
         "Entry point 0xA0010000 (KSEG1) and load address 0x80010000 (KSEG0) are in different segments; "
         "an image has one link segment"},
        {"entry KUSEG, load KSEG0", make_header(0x80010000, 0x10000, 0x00010000), false,
         "Entry point 0x00010000 (KUSEG) and load address 0x80010000 (KSEG0) are in different segments; "
         "an image has one link segment"},
        {"overlay entry above", make_header(0x80010000, 0x10000, 0x80200000), true,
         "Warning: Entry point 0x80200000 is outside loaded range [0x80010000, 0x80020000). "
         "This may indicate overlay-based loading."},
        {"entry at end (exclusive)", make_header(0x80010000, 0x10000, 0x80020000), true,
         "Warning: Entry point 0x80020000 is outside loaded range [0x80010000, 0x80020000). "
         "This may indicate overlay-based loading."},
        {"entry below load", make_header(0x00010000, 0x1000, 0x00000800), true,
         "Warning: Entry point 0x00000800 is outside loaded range [0x00010000, 0x00011000). "
         "This may indicate overlay-based loading."},
        {"entry last word", make_header(0x80010000, 0x10000, 0x8001FFFC), true, ""},
        {"KSEG1 image", make_header(0xA0010000, 0x1000, 0xA0010800), true, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The old text must be gone on each path, including the rows that succeed with no message.
        std::string err = "previous text";
        EXPECT_EQ(PS1ExeParser::validate_header(row.header, err), row.ok);
        EXPECT_EQ(err, row.message);
    }
}

TEST(PS1Exe, ParseBufferTable)
{
    PS1ExeHeader good = make_header(0x80010000, 0x1000, 0x80010000);
    PS1ExeHeader warn = make_header(0x80010000, 0x1000, 0x80200000);
    // This BSS starts at 0x800 into a text of 0x1000 bytes. Its row fills the text with 0x22, so
    // the overlap hits non-zero data and the parse fails.
    PS1ExeHeader bss_bad = make_header(0x80010000, 0x1000, 0x80010000, 0x80010800, 0x100);
    struct Row {
        const char *name;
        Bytes bytes;
        bool ok;
        std::string message;
    };
    // 2048 + 3 = 2051 bytes, one short of the minimum of a header and one instruction word.
    Bytes too_short = image_of(good, Bytes(3, 0));
    Bytes bad_magic = image_of(good, Bytes(0x1000, 0));
    // The image has the right size, so the magic is the only thing that can fail.
    bad_magic[0] = 'X';
    // The total must match exactly, in both directions: 0xFFC bytes of text give 6140 and 0x1004
    // give 6148, and both are refused against 6144. The last row shows that an entry-point warning
    // doesn't stop the parse.
    const Row rows[] = {
        {"empty", Bytes{}, false, "Buffer too small: 0 bytes (minimum 2052 bytes)"},
        {"2051 bytes", too_short, false, "Buffer too small: 2051 bytes (minimum 2052 bytes)"},
        {"header fault first", bad_magic, false, "Invalid magic identifier. Expected 'PS-X EXE', got 'XS-X EXE'"},
        {"text short", image_of(good, Bytes(0xFFC, 0)), false,
         "File size mismatch: header specifies 6144 bytes total (2048 + 4096), got 6140"},
        {"trailing bytes", image_of(good, Bytes(0x1004, 0)), false,
         "File size mismatch: header specifies 6144 bytes total (2048 + 4096), got 6148"},
        {"BSS over code", image_of(bss_bad, Bytes(0x1000, 0x22)), false,
         "BSS section [0x00010800, 0x00010900) overlaps non-zero code/data [0x00010000, 0x00011000)"},
        {"valid", image_of(good, Bytes(0x1000, 0x33)), true, ""},
        {"valid with warning", image_of(warn, Bytes(0x1000, 0x33)), true,
         "Warning: Entry point 0x80200000 is outside loaded range [0x80010000, 0x80011000). "
         "This may indicate overlay-based loading."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string err = "previous text";
        std::optional<PS1Executable> exe = PS1ExeParser::parse_buffer(row.bytes, err);
        EXPECT_EQ(exe.has_value(), row.ok);
        EXPECT_EQ(err, row.message);
        // The check above is an EXPECT and doesn't leave the loop, so a missing result has to be
        // skipped before it is dereferenced.
        if (!exe)
            continue;
        EXPECT_TRUE(std::equal(row.bytes.begin(), row.bytes.begin() + 2048, exe->header.bytes.begin()));
        // Passing both end iterators makes this compare the lengths as well as the bytes.
        EXPECT_TRUE(std::equal(row.bytes.begin() + 2048, row.bytes.end(), exe->code.begin(), exe->code.end()));
    }
}

// Shows that parsing itself fills in analysis_guard_bytes from the header record. The 0x1000-byte
// text is long enough for the 0x800 bytes claimed; AnalysisGuardTable covers the limits.
TEST(PS1Exe, ParseBufferDecodesGuard)
{
    PS1ExeHeader h = make_header(0x80010000, 0x1000, 0x80010000);
    set_guard(h, "VLMRGRD1", 0x800);
    std::string err;
    std::optional<PS1Executable> exe = PS1ExeParser::parse_buffer(image_of(h, Bytes(0x1000, 0)), err);
    ASSERT_TRUE(exe) << err;
    EXPECT_EQ(exe->analysis_guard_bytes, 0x800u);
}

// Covers what only the file path can meet: files that are missing, unreadable or far too large.
// The shared checks must give the same outcome as for a buffer, apart from "File" replacing
// "Buffer" in the minimum-size message.
TEST(PS1Exe, ParseFileTable)
{
    fs::path dir = scratch_dir("files");
    PS1ExeHeader good = make_header(0x80010000, 0x1000, 0x80010000);
    write_file(dir / "good.exe", image_of(good, Bytes(0x1000, 0x44)));
    write_file(dir / "short.exe", Bytes(2051, 0));
    write_file(dir / "mismatch.exe", image_of(good, Bytes(0x800, 0)));

    // Larger than any valid image: only the header may be read, yet the messages match parse_buffer's.
    const uint64_t huge_size = 2048 + 0x800000 + 1;
    write_file(dir / "huge_good_header.exe", image_of(good, Bytes{}));
    // Growing the file appends zeros without writing them from here. Its size becomes 2048 +
    // 8388608 + 1 = 8390657, the number in the expected message.
    fs::resize_file(dir / "huge_good_header.exe", huge_size);
    PS1ExeHeader scratch_load = make_header(0x1F800000, 0x1000, 0x1F800000);
    write_file(dir / "huge_bad_header.exe", image_of(scratch_load, Bytes{}));
    // The size is wrong here too, yet the row expects the load-address message, so the header has
    // to be checked before the total size is compared.
    fs::resize_file(dir / "huge_bad_header.exe", 1ull << 34);  // 16 GiB, sparse

    // A directory opens but cannot be read; enough entries make its size pass the minimum.
    fs::create_directories(dir / "folder.exe");
    for (int i = 0; i < 150; i++)
        std::ofstream(dir / "folder.exe" / ("entry_with_a_long_enough_name_" + std::to_string(i)));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "folder.exe").c_str(), &st), 0);
    ASSERT_GE(st.st_size, 2052) << "the directory must pass the size check to reach the read";

    struct Row {
        const char *name;
        fs::path path;
        bool ok;
        std::string message;
    };
    const Row rows[] = {
        {"missing", dir / "missing.exe", false, "Failed to open file: " + (dir / "missing.exe").string()},
        {"2051-byte file", dir / "short.exe", false, "File too small: 2051 bytes (minimum 2052 bytes)"},
        {"size mismatch", dir / "mismatch.exe", false,
         "File size mismatch: header specifies 6144 bytes total (2048 + 4096), got 4096"},
        {"huge, good header", dir / "huge_good_header.exe", false,
         "File size mismatch: header specifies 6144 bytes total (2048 + 4096), got 8390657"},
        {"huge, bad header", dir / "huge_bad_header.exe", false,
         "Invalid load address 0x1F800000. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, KSEG0 "
         "0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF"},
        {"directory", dir / "folder.exe", false, "Failed to read file"},
        {"good", dir / "good.exe", true, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string err = "previous text";
        std::optional<PS1Executable> exe = PS1ExeParser::parse_file(row.path, err);
        EXPECT_EQ(exe.has_value(), row.ok);
        EXPECT_EQ(err, row.message);
        // Only the "good" row gets this far, which is why the contents can be compared with fixed
        // values.
        if (exe) {
            EXPECT_EQ(exe->code, Bytes(0x1000, 0x44));
            EXPECT_EQ(exe->header.bytes, good.bytes);
        }
    }
    fs::remove_all(dir);
}

// Validates executables built in memory, where code and header can disagree. A BSS may overlap the
// text only where the text is zero, and it may not begin before the text.
TEST(PS1Exe, ValidateCodeAndBssTable)
{
    struct Row {
        const char *name;
        PS1Executable exe;
        bool ok;
        std::string message;
    };
    // Takes its argument by value, so it changes and returns a copy and leaves the caller's object
    // alone.
    auto with_tail = [](PS1Executable exe, size_t from, uint8_t value) {
        std::fill(exe.code.begin() + from, exe.code.end(), value);
        return exe;
    };
    PS1Executable short_code = make_exe(make_header(0x80010000, 0x1000, 0x80010000));
    // Leaves 4095 bytes of code under a header that still says 4096.
    short_code.code.pop_back();
    // Text 0x80010000..0x80011000; zero from offset 0xC00 on.
    auto text_with_zero_tail = [&](uint32_t bss_addr, uint32_t bss_size) {
        // Offsets 0 to 0xBFF keep the fill byte 0x11, which makes 0x80010BFF the last non-zero
        // address.
        return with_tail(make_exe(make_header(0x80010000, 0x1000, 0x80010000, bss_addr, bss_size)), 0xC00, 0);
    };
    // A BSS at 0x80010C00 covers only zeros and passes, though it runs on past the text; starting
    // one byte earlier takes in the last 0x11 and fails. Addresses are compared with the segment
    // removed, so 0xA0010C00 counts as 0x00010C00 and passes just the same. In the "no BSS" row
    // the address lies before the text, but with size 0 it is ignored.
    const Row rows[] = {
        {"header fault", make_exe(make_header(0x80010000, 0, 0x80010000)), false, "Invalid file size: 0 bytes"},
        {"code size", short_code, false, "Code data size mismatch: header specifies 4096 bytes, got 4095"},
        {"no BSS", make_exe(make_header(0x80010000, 0x1000, 0x80010000, 0x80000000, 0)), true, ""},
        {"BSS after text", text_with_zero_tail(0x80011000, 0x400), true, ""},
        {"BSS well after text", text_with_zero_tail(0x80100000, 0x400), true, ""},
        {"BSS before text", text_with_zero_tail(0x8000F000, 0x400), false,
         "BSS section [0x0000F000, 0x0000F400) begins before code [0x00010000, 0x00011000)"},
        {"BSS over trailing zeros", text_with_zero_tail(0x80010C00, 0x800), true, ""},
        {"BSS over a non-zero byte", text_with_zero_tail(0x80010BFF, 0x800), false,
         "BSS section [0x00010BFF, 0x000113FF) overlaps non-zero code/data [0x00010000, 0x00011000)"},
        {"BSS at text start", text_with_zero_tail(0x80010000, 0x10), false,
         "BSS section [0x00010000, 0x00010010) overlaps non-zero code/data [0x00010000, 0x00011000)"},
        {"BSS through KSEG1 alias", text_with_zero_tail(0xA0010C00, 0x800), true, ""},
        {"BSS through KUSEG alias before", text_with_zero_tail(0x00001000, 0x10), false,
         "BSS section [0x00001000, 0x00001010) begins before code [0x00010000, 0x00011000)"},
        {"warning kept", make_exe(make_header(0x80010000, 0x1000, 0x80400000)), true,
         "Warning: Entry point 0x80400000 is outside loaded range [0x80010000, 0x80011000). "
         "This may indicate overlay-based loading."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Kept to prove that validate leaves header and code untouched, whether it accepts or
        // refuses.
        PS1Executable before = row.exe;
        std::string err = "previous text";
        EXPECT_EQ(row.exe.validate(err), row.ok);
        EXPECT_EQ(err, row.message);
        EXPECT_EQ(row.exe.header.bytes, before.header.bytes);
        EXPECT_EQ(row.exe.code, before.code);
    }
}

// The decoder reports a faulty record as 0, the same value as for no record at all, and gives no
// message.
TEST(PS1Exe, AnalysisGuardTable)
{
    struct Row {
        const char *name;
        const char *magic;
        uint32_t length;
        uint32_t text_size;
        uint32_t expected;
    };
    // A length counts if it is a non-zero multiple of 4, at most 0x1000, and leaves at least one
    // more word of text: 0x800 needs 0x804 bytes, so 0x803 gives 0. For 0xFFFFFFFC, adding that
    // word would wrap to 0 in 32 bits, and it must be refused all the same.
    const Row rows[] = {
        {"0x800 in 0x804", "VLMRGRD1", 0x800, 0x804, 0x800},
        {"0x800 in 0x803", "VLMRGRD1", 0x800, 0x803, 0},
        {"0x800 in 0x1000", "VLMRGRD1", 0x800, 0x1000, 0x800},
        {"length 0x1001", "VLMRGRD1", 0x1001, 0x10000, 0},
        {"length 0x802", "VLMRGRD1", 0x802, 0x10000, 0},
        {"length 0", "VLMRGRD1", 0, 0x10000, 0},
        {"length 0x1000", "VLMRGRD1", 0x1000, 0x1004, 0x1000},
        {"length 0x1004", "VLMRGRD1", 0x1004, 0x10000, 0},
        {"length 4", "VLMRGRD1", 4, 8, 4},
        {"length 0xFFFFFFFC", "VLMRGRD1", 0xFFFFFFFC, 0xFFFFFFFF, 0},
        {"other magic", "VLMRGRD2", 0x800, 0x10000, 0},
        {"no magic", "\0\0\0\0\0\0\0\0", 0x800, 0x10000, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Only a header is built. The decoder takes the text size as a number, so the row with
        // 0xFFFFFFFF bytes needs no code of that size.
        PS1ExeHeader h = make_header(0x80010000, row.text_size, 0x80010000);
        set_guard(h, row.magic, row.length);
        EXPECT_EQ(decode_analysis_guard_bytes(h, row.text_size), row.expected);
    }
}

// The requested size can do three things: fail with a message, be accepted with no change, or cut
// the executable down. The truncated flag separates the last two, as both return true with an
// empty message.
TEST(PS1Exe, StaticAnalysisBoundTable)
{
    struct Row {
        const char *name;
        PS1Executable exe;
        uint32_t text_size;
        bool ok;
        std::string message;
        bool truncated;
    };
    // Sets the guard both in the header record and in the decoded field, so that the test can see
    // which of them a truncation changes.
    auto exe_of = [](uint32_t load, uint32_t t_size, uint32_t entry) {
        PS1Executable exe = make_exe(make_header(load, t_size, entry));
        set_guard(exe.header, "VLMRGRD1", 0x800);
        exe.analysis_guard_bytes = 0x800;
        return exe;
    };
    // The header still says 0x3000 (12288) bytes. The requested 0x2000 would be a valid
    // truncation, so only the payload size can cause the failure.
    PS1Executable short_payload = exe_of(0x80010000, 0x3000, 0x80010000);
    short_payload.code.resize(100);
    // A size above the header's is accepted only if it equals that size rounded up to 4 KiB: 0xC00
    // allows 0x1000, but neither 0xC04 nor 0x2000. A smaller size must itself be a multiple of 4
    // KiB, so 0x2800 is refused. The entry must lie inside both sizes: with 0xC00 bytes of text,
    // entry 0x80010C00 fails even though 0x1000 would cover it. In the "no wrap" row, 0x80010000 +
    // 0xFFFFFFFC would wrap to 0x8000FFFC in 32 bits and look as if it fitted.
    const Row rows[] = {
        {"zero", exe_of(0x80010000, 0x3000, 0x80010000), 0, false, "game.text_size must be nonzero", false},
        {"unaligned", exe_of(0x80010000, 0x3000, 0x80010000), 0x1002, false,
         "game.text_size 0x1002 is not instruction-aligned", false},
        {"past RAM", exe_of(0x807FF000, 0x800, 0x807FF000), 0x2000, false,
         "game.text_size 0x2000 extends past PS1 RAM", false},
        {"past RAM, no wrap", exe_of(0x80010000, 0x3000, 0x80010000), 0xFFFFFFFC, false,
         "game.text_size 0xFFFFFFFC extends past PS1 RAM", false},
        {"to the RAM end", exe_of(0x807FF000, 0x1000, 0x807FF000), 0x1000, true, "", false},
        {"entry excluded by trim", exe_of(0x80010000, 0x3000, 0x80012000), 0x2000, false,
         "game.text_size 0x2000 excludes entry_pc 0x80012000", false},
        {"entry below load", exe_of(0x80010000, 0x3000, 0x80010000 - 4), 0x2000, false,
         "game.text_size 0x2000 excludes entry_pc 0x8000FFFC", false},
        {"entry past t_size", exe_of(0x80010000, 0xC00, 0x80010C00), 0x1000, false,
         "game.text_size 0x1000 excludes entry_pc 0x80010C00", false},
        {"canonical reservation", exe_of(0x80010000, 0xC00, 0x80010000), 0x1000, true, "", false},
        {"wider than reservation", exe_of(0x80010000, 0xC00, 0x80010000), 0x2000, false,
         "game.text_size 0x2000 exceeds PS-X EXE size 0xC00 and is not its canonical page-rounded reservation",
         false},
        {"between size and reservation", exe_of(0x80010000, 0xC00, 0x80010000), 0xC04, false,
         "game.text_size 0xC04 exceeds PS-X EXE size 0xC00 and is not its canonical page-rounded reservation",
         false},
        {"equal", exe_of(0x80010000, 0x3000, 0x80010000), 0x3000, true, "", false},
        {"truncation", exe_of(0x80010000, 0x3000, 0x80010000), 0x2000, true, "", true},
        {"truncation not page-aligned", exe_of(0x80010000, 0x3000, 0x80010000), 0x2800, false,
         "truncated game.text_size 0x2800 must be 4 KiB page-aligned", false},
        {"payload mismatch", short_payload, 0x2000, false,
         "cannot apply analysis bound: EXE payload is 100 bytes, header is 12288", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The call changes its argument, so it works on a copy and row.exe stays as the reference
        // for the checks below.
        PS1Executable exe = row.exe;
        std::string err = "previous text";
        EXPECT_EQ(apply_static_analysis_bound(exe, row.text_size, err), row.ok);
        EXPECT_EQ(err, row.message);
        // Refused rows and rows accepted without truncation share these checks: a failure must not
        // leave the executable half changed, and a page-rounded size must not enlarge it.
        if (!row.truncated) {
            EXPECT_EQ(exe.header.bytes, row.exe.header.bytes) << "unchanged";
            EXPECT_EQ(exe.code, row.exe.code) << "unchanged";
            EXPECT_EQ(exe.analysis_guard_bytes, row.exe.analysis_guard_bytes) << "unchanged";
            continue;
        }
        EXPECT_EQ(exe.header.text_size(), row.text_size);
        EXPECT_EQ(exe.code.size(), row.text_size);
        // The decoded field drops to 0 although the record in the header stays, since the
        // comparison below allows no header change but the text size.
        EXPECT_EQ(exe.analysis_guard_bytes, 0u);
        PS1ExeHeader expected = row.exe.header;
        expected.set_text_size(row.text_size);
        EXPECT_EQ(exe.header.bytes, expected.bytes) << "only t_size changes in the header";
        std::string verr;
        // The shortened executable must still be consistent: its code matches the new text size
        // and its entry point is in range.
        EXPECT_TRUE(exe.validate(verr)) << verr;
    }
}
