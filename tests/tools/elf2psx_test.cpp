// Tests of the ELF -> PS-X EXE converter: real cross-compiled programs, hand-built ELF images for the
// layout rules, and one row per error message.
#include "tools/elf2psx.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Assembles the value low byte first, whatever the host's byte order: bytes 00 00 01 80 give
// 0x80010000. The top byte is widened to unsigned before its shift because 0x80 << 24 does not fit
// a signed int. There is no bounds check, so callers must know that four bytes exist at the
// offset.
uint32_t rd32(const Bytes &b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Overwrites bytes in place and does not grow the vector, so build_elf has to size each table
// before filling it.
void wr16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void wr32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path &path, const Bytes &b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// One loadable segment. When memsz exceeds data.size(), the difference is memory without file
// bytes, which is how a segment carries BSS.
struct TestSegment {
    uint32_t vaddr;
    Bytes data;
    uint32_t memsz;
};

// What a hand-built ELF holds. Sections (when wanted) are: null, .bss (NOBITS), .symtab with _gp, .strtab.
struct TestElf {
    uint32_t entry = 0x80010000;
    std::vector<TestSegment> segments;
    bool sections = false;
    uint32_t gp = 0;
    uint32_t bss_addr = 0;
    uint32_t bss_size = 0;
};

// An ELF32 header is 52 bytes and the program headers follow it directly, 32 bytes apiece, so
// phdr_at(1) is 84.
constexpr size_t kPhOff = 52;
size_t phdr_at(int i) { return kPhOff + 32 * i; }

// Appends the parts in file order: headers, segment data, then optionally strings, symbols and
// section headers. An offset is the vector's size just before its part is appended. Nothing is
// validated, so a test can describe an image the converter must refuse.
Bytes build_elf(const TestElf &t)
{
    Bytes b(kPhOff + 32 * t.segments.size(), 0);
    // Magic, then class 1 (32-bit), data encoding 1 (little-endian) and identification version 1.
    b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 1, b[6] = 1;
    wr16(b, 16, 2);   // ET_EXEC
    wr16(b, 18, 8);   // EM_MIPS
    wr32(b, 20, 1);
    wr32(b, 24, t.entry);
    wr32(b, 28, kPhOff);
    wr16(b, 40, 52);
    wr16(b, 42, 32);
    wr16(b, 44, static_cast<uint16_t>(t.segments.size()));
    for (size_t i = 0; i < t.segments.size(); i++) {
        const TestSegment &s = t.segments[i];
        // Must be taken before the insert, while the size still marks where this data will start.
        // With one segment the headers end at 84, so its data starts there.
        size_t off = b.size();
        b.insert(b.end(), s.data.begin(), s.data.end());
        size_t ph = phdr_at(static_cast<int>(i));
        // Type 1 is PT_LOAD. The virtual and physical addresses are the same, and flags 7 mean
        // read, write and execute.
        wr32(b, ph + 0, 1);
        wr32(b, ph + 4, static_cast<uint32_t>(off));
        wr32(b, ph + 8, s.vaddr);
        wr32(b, ph + 12, s.vaddr);
        wr32(b, ph + 16, static_cast<uint32_t>(s.data.size()));
        wr32(b, ph + 20, s.memsz);
        wr32(b, ph + 24, 7);
    }
    // Returning here leaves the section table offset and count at zero, which is how an ELF says
    // it has no section table.
    if (!t.sections)
        return b;
    // The leading NUL is the empty name that string index 0 must give, so "_gp" starts at index 1.
    // The literal adds its own terminator, making the table 6 bytes.
    static const char kStr[] = "\0_gp\0";
    size_t str_off = b.size();
    b.insert(b.end(), kStr, kStr + sizeof kStr);
    size_t sym_off = b.size();
    b.resize(b.size() + 32, 0);  // null symbol + _gp
    // A symbol entry is 16 bytes, so +16 is the second entry's name index and +20 its value. Entry
    // 0 stays zero, as the format requires.
    wr32(b, sym_off + 16, 1);
    wr32(b, sym_off + 20, t.gp);
    size_t sh_off = b.size();
    b.resize(b.size() + 4 * 40, 0);
    // Fills one 40-byte section header. The name field stays zero, so a reader has to recognise
    // these sections by type and flags. Header 0 is not written and remains the null section.
    auto sh = [&](int i, uint32_t type, uint32_t flags, uint32_t addr, uint32_t off, uint32_t size, uint32_t link) {
        size_t at = sh_off + 40 * i;
        wr32(b, at + 4, type);
        wr32(b, at + 8, flags);
        wr32(b, at + 12, addr);
        wr32(b, at + 16, off);
        wr32(b, at + 20, size);
        wr32(b, at + 24, link);
    };
    // NOBITS with flags write and alloc (1 + 2) marks memory that has no file bytes, hence file
    // offset 0. The symbol table's link value 3 is the header index of its string table; the
    // "symtab link" row breaks exactly that reference.
    sh(1, 8, 3, t.bss_addr, 0, t.bss_size, 0);
    sh(2, 2, 0, 0, static_cast<uint32_t>(sym_off), 32, 3);
    sh(3, 3, 0, 0, static_cast<uint32_t>(str_off), sizeof kStr, 0);
    wr32(b, 32, static_cast<uint32_t>(sh_off));
    wr16(b, 46, 40);
    wr16(b, 48, 4);
    return b;
}

// The smallest valid program the tests start from: 0x100 bytes of 0xAB at the default entry
// address, with no BSS. Error rows change one aspect of it, so the expected message can have only
// that cause.
TestElf simple_elf()
{
    TestElf t;
    t.segments.push_back({0x80010000, Bytes(0x100, 0xAB), 0x100});
    return t;
}

// Section header i of an ELF from build_elf with sections.
size_t shdr_at(const Bytes &b, int i) { return rd32(b, 32) + 40 * i; }

// A program built ahead of the test, as the ELF and the EXE made from it. The stack value has to
// equal the one used for that build, because the two EXEs are compared byte for byte.
struct Fixture {
    const char *name;
    const char *elf;
    const char *exe;
    uint32_t link_addr;
    uint32_t stack;
};

const Fixture kFixtures[] = {
    {"kseg0", VM_FIXTURE_K0_ELF, VM_FIXTURE_K0_EXE, 0x80010000, 0x801FFFF0},
    {"kuseg", VM_FIXTURE_KU_ELF, VM_FIXTURE_KU_EXE, 0x00020000, 0x001FFF00},
};

}  // namespace

TEST(Elf2Psx, BuiltProgramsMatchTheirElf)
{
    for (const Fixture &f : kFixtures) {
        SCOPED_TRACE(f.name);
        Bytes elf = read_file(f.elf);
        Bytes built = read_file(f.exe);
        // rd32 does not check bounds, so the sizes are settled first: 52 bytes for the ELF header,
        // and 4096 for the 2048-byte EXE header plus at least one sector of text.
        ASSERT_GE(elf.size(), 52u);
        ASSERT_GE(built.size(), 4096u);

        Elf2PsxOptions opts;
        opts.stack_addr = f.stack;
        Bytes exe;
        std::string err;
        ASSERT_TRUE(elf2psx_convert(elf, opts, exe, err)) << err;
        EXPECT_EQ(exe, built) << "the build's EXE differs from an in-process conversion";

        EXPECT_EQ(std::string(exe.begin(), exe.begin() + 8), "PS-X EXE");
        EXPECT_EQ(rd32(exe, 0x10), rd32(elf, 24)) << "pc0 is e_entry";
        EXPECT_EQ(rd32(exe, 0x10), f.link_addr) << "start-up code is linked first";
        EXPECT_NE(rd32(exe, 0x14), 0u) << "gp0 from _gp";
        EXPECT_EQ(rd32(exe, 0x18), f.link_addr);
        // The text size is in whole 2048-byte sectors and does not count the header, so the file
        // is 2048 bytes longer than the field says.
        EXPECT_EQ(rd32(exe, 0x1C) % 2048, 0u);
        EXPECT_EQ(exe.size(), 2048 + rd32(exe, 0x1C));
        EXPECT_NE(rd32(exe, 0x2C), 0u) << "the fixture has BSS";
        EXPECT_GE(rd32(exe, 0x28), f.link_addr);
        EXPECT_EQ(rd32(exe, 0x30), f.stack);

        // The one PT_LOAD's file bytes are the start of the text.
        uint32_t ph = rd32(elf, 28);
        uint32_t off = rd32(elf, ph + 4);
        uint32_t filesz = rd32(elf, ph + 16);
        // Keeps the iterators below inside the ELF; going past its end would be undefined
        // behaviour rather than a failed check.
        ASSERT_LE(off + filesz, elf.size());
        EXPECT_TRUE(std::equal(elf.begin() + off, elf.begin() + off + filesz, exe.begin() + 2048));
    }
}

TEST(Elf2Psx, SegmentsLaidOutFromLowestAddressWithZeroGaps)
{
    // The higher segment is listed first, so an image laid out in list order would fail. The entry
    // is 4 bytes past the lowest address, which tells the entry field apart from the load address.
    TestElf t;
    t.entry = 0x80010004;
    t.segments.push_back({0x80010100, Bytes{9, 8, 7, 6, 5, 4, 3, 2}, 0x40});
    t.segments.push_back({0x80010000, Bytes(0x10, 0x11), 0x10});
    Bytes exe;
    std::string err;
    Elf2PsxOptions opts;
    ASSERT_TRUE(elf2psx_convert(build_elf(t), opts, exe, err)) << err;
    ASSERT_EQ(exe.size(), 4096u);
    EXPECT_EQ(rd32(exe, 0x10), 0x80010004u);
    EXPECT_EQ(rd32(exe, 0x14), 0u) << "no _gp symbol";
    EXPECT_EQ(rd32(exe, 0x18), 0x80010000u);
    EXPECT_EQ(rd32(exe, 0x1C), 2048u) << "0x108 bytes round up to one sector";
    // The higher segment has 8 file bytes at 0x80010100, so its tail starts at 0x80010108 and is
    // 0x40 - 8 = 0x38 bytes long.
    EXPECT_EQ(rd32(exe, 0x28), 0x80010108u) << "BSS from the segment's memory tail";
    EXPECT_EQ(rd32(exe, 0x2C), 0x38u);
    EXPECT_EQ(rd32(exe, 0x30), 0u);
    // These offsets sit on either side of each boundary: the last byte of the low segment, the
    // first gap byte, both ends of the high segment and the first padding byte.
    EXPECT_EQ(exe[2048 + 0x0F], 0x11);
    EXPECT_EQ(exe[2048 + 0x10], 0) << "gap is zero";
    EXPECT_EQ(exe[2048 + 0x100], 9);
    EXPECT_EQ(exe[2048 + 0x107], 2);
    EXPECT_EQ(exe[2048 + 0x108], 0) << "padding is zero";
}

TEST(Elf2Psx, SectionTableGivesGpAndBss)
{
    TestElf t = simple_elf();
    t.segments[0].memsz = 0x400;  // the section table wins over this tail
    t.sections = true;
    t.gp = 0x80018000;
    // The segment tail alone would give BSS at 0x80010100 with size 0x300, so the values expected
    // below can come only from the section header. This range lies within the sector's zero
    // padding, which is accepted; the "BSS over data" row shows the refusal when it covers
    // non-zero bytes.
    t.bss_addr = 0x80010110;
    t.bss_size = 0x20;
    Bytes exe;
    std::string err;
    Elf2PsxOptions opts;
    opts.stack_addr = 0x801FFF00;
    ASSERT_TRUE(elf2psx_convert(build_elf(t), opts, exe, err)) << err;
    EXPECT_EQ(rd32(exe, 0x14), 0x80018000u);
    EXPECT_EQ(rd32(exe, 0x28), 0x80010110u);
    EXPECT_EQ(rd32(exe, 0x2C), 0x20u);
    EXPECT_EQ(rd32(exe, 0x30), 0x801FFF00u);
    EXPECT_EQ(rd32(exe, 0x1C), 2048u);
}

TEST(Elf2Psx, MalformedElfGivesItsMessage)
{
    // make describes the image and mutate then edits the built bytes. Mutation reaches header
    // fields that TestElf cannot express.
    struct Row {
        const char *name;
        std::function<TestElf()> make;
        std::function<void(Bytes &)> mutate;
        std::string message;
    };
    auto plain = [] { return simple_elf(); };
    auto with_sections = [] {
        TestElf t = simple_elf();
        t.sections = true;
        return t;
    };
    // Rows that need no byte edit still need something callable, since calling an empty
    // std::function throws.
    auto none = [](Bytes &) {};
    // Several offsets are chosen to wrap in 32-bit arithmetic. For "phoff", 0xFFFFFFF0 + 32
    // becomes 0x10, which a 32-bit range check would take as inside the file.
    const Row rows[] = {
        {"short", plain, [](Bytes &b) { b.resize(40); }, "not an ELF file: 40 bytes is shorter than an ELF header"},
        {"magic", plain, [](Bytes &b) { b[1] = 'X'; }, "not an ELF file: bad magic"},
        {"class", plain, [](Bytes &b) { b[4] = 2; }, "not a 32-bit ELF file (class 2)"},
        {"endian", plain, [](Bytes &b) { b[5] = 2; }, "not a little-endian ELF file (data encoding 2)"},
        {"machine", plain, [](Bytes &b) { wr16(b, 18, 3); }, "not a MIPS ELF file (machine 3)"},
        {"relocatable", plain, [](Bytes &b) { wr16(b, 16, 1); }, "not a linked executable (ELF type 1)"},
        {"no phdrs", plain, [](Bytes &b) { wr16(b, 44, 0); }, "ELF has no program headers"},
        {"phentsize", plain, [](Bytes &b) { wr16(b, 42, 56); }, "unexpected program header size 56 (want 32)"},
        {"phoff", plain, [](Bytes &b) { wr32(b, 28, 0xFFFFFFF0); }, "program header table lies outside the file"},
        {"interp", plain, [](Bytes &b) { wr32(b, phdr_at(0), 3); },
         "dynamically linked ELF files are not supported (link with -static)"},
        {"filesz>memsz", plain, [](Bytes &b) { wr32(b, phdr_at(0) + 20, 0x80); },
         "segment 0: file size 0x100 exceeds memory size 0x80"},
        {"data outside", plain, [](Bytes &b) { wr32(b, phdr_at(0) + 4, 0x7FFFFFFF); },
         "segment 0: data [0x7FFFFFFF, +0x100) lies outside the file"},
        {"wraps", plain,
         [](Bytes &b) {
             // The sum wraps to 0x1000. The memory size is raised rather than lowered, so the file
             // size still fits in it and the earlier size rule does not fire first.
             wr32(b, phdr_at(0) + 8, 0xFFFFF000);
             wr32(b, phdr_at(0) + 20, 0x2000);
         },
         "segment 0: 0xFFFFF000 + 0x2000 wraps past the 32-bit address space"},
        {"shentsize", with_sections, [](Bytes &b) { wr16(b, 46, 44); }, "unexpected section header size 44 (want 40)"},
        {"shoff", with_sections, [](Bytes &b) { wr32(b, 32, 0xFFFFFF00); }, "section header table lies outside the file"},
        {"symtab outside", with_sections, [](Bytes &b) { wr32(b, shdr_at(b, 2) + 16, 0xFFFF0000); },
         "symbol table lies outside the file"},
        {"symtab link", with_sections, [](Bytes &b) { wr32(b, shdr_at(b, 2) + 24, 9); },
         "symbol table lies outside the file"},
        {"strtab outside", with_sections, [](Bytes &b) { wr32(b, shdr_at(b, 3) + 20, 0xFFFF0000); },
         "symbol string table lies outside the file"},
        {"only bss",
         [] {
             TestElf t;
             t.segments.push_back({0x80010000, Bytes{}, 0x100});
             return t;
         },
         none, "ELF has no loadable segment with file data"},
        {"too large",
         [] {
             // The span from 0x80010000 to 0x80810010 is 0x800010 bytes, just 0x10 over 8 MiB.
             TestElf t = simple_elf();
             t.segments.push_back({0x80810000, Bytes(0x10, 1), 0x10});
             return t;
         },
         none, "loadable image 0x80010000-0x80810010 is larger than the 8 MiB RAM window"},
        {"overlap",
         [] {
             // The first segment ends at 0x80010100, so the two share its last 0x10 bytes.
             TestElf t = simple_elf();
             t.segments.push_back({0x800100F0, Bytes(0x20, 1), 0x20});
             return t;
         },
         none, "segments 0 and 1 overlap"},
        // Converted, but the runtime's own parser would refuse the EXE.
        {"load address outside RAM",
         [] {
             // Entry and load address move together; otherwise the two would be in different
             // segments and a second rule would be broken.
             TestElf t = simple_elf();
             t.entry = 0x1F000000;
             t.segments[0].vaddr = 0x1F000000;
             return t;
         },
         none, "the PS-X EXE would be refused by the runtime: Invalid load address 0x1F000000. Must be in main RAM: "
               "KUSEG 0x00000000-0x007FFFFF, KSEG0 0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF"},
        {"entry in another segment",
         [] {
             // This is the same physical location as the load address, reached through KUSEG
             // instead of KSEG0, so the segment mismatch is the sole difference.
             TestElf t = simple_elf();
             t.entry = 0x00010000;
             return t;
         },
         none, "the PS-X EXE would be refused by the runtime: Entry point 0x00010000 (KUSEG) and load address "
               "0x80010000 (KSEG0) are in different segments; an image has one link segment"},
        {"BSS over data",
         [] {
             // The BSS covers the second half of the 0xAB bytes. The message gives physical
             // addresses, and its data range ends at 0x10800 because the text was padded to a full
             // sector.
             TestElf t = simple_elf();
             t.sections = true;
             t.bss_addr = 0x80010080;
             t.bss_size = 0x100;
             return t;
         },
         none, "the PS-X EXE would be refused by the runtime: BSS section [0x00010080, 0x00010180) overlaps non-zero "
               "code/data [0x00010000, 0x00010800)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The edit must follow the build, since mutations such as shdr_at find their targets by
        // reading offsets from the finished bytes.
        Bytes elf = build_elf(row.make());
        row.mutate(elf);
        Bytes exe{1, 2, 3};
        std::string err;
        EXPECT_FALSE(elf2psx_convert(elf, Elf2PsxOptions{}, exe, err));
        EXPECT_EQ(err, row.message);
        EXPECT_EQ(exe, (Bytes{1, 2, 3})) << "output untouched on failure";
    }
}

TEST(Elf2Psx, FileErrorsNameThePath)
{
    fs::path dir = fs::path(VM_TEST_BINARY_DIR) / "elf2psx_files";
    // A failed ASSERT returns before the clean-up at the end, so leftovers of an earlier run are
    // cleared here; an old .tmp file would otherwise fail the scan below.
    fs::remove_all(dir);
    fs::create_directories(dir / "subdir");
    fs::path good = dir / "good.elf";
    write_file(good, build_elf(simple_elf()));
    fs::path bad = dir / "bad.elf";
    // Long enough to pass the header length check, so the zero bytes fail on the magic.
    write_file(bad, Bytes(100, 0));
    fs::path huge = dir / "huge.elf";
    { std::ofstream(huge).put('x'); }
    // One byte over the limit is the smallest size that must be refused. The expected message
    // spells the limit out as a number, so it has to change along with the constant.
    fs::resize_file(huge, kElf2PsxMaxElfBytes + 1);  // sparse
    fs::path out_dir_exists = dir / "out_is_dir.exe";
    fs::create_directories(out_dir_exists);

    struct Row {
        const char *name;
        fs::path in;
        fs::path out;
        std::string message;
    };
    // System error texts come from strerror, so the expectation follows the platform's wording.
    const Row rows[] = {
        {"missing", dir / "nope.elf", dir / "a.exe", (dir / "nope.elf").string() + ": cannot open"},
        {"directory", dir / "subdir", dir / "a.exe", (dir / "subdir").string() + ": read failed"},
        {"too large", huge, dir / "a.exe", huge.string() + ": larger than the 67108864 byte limit"},
        {"not elf", bad, dir / "a.exe", bad.string() + ": not an ELF file: bad magic"},
        {"no out dir", good, dir / "none" / "a.exe",
         (dir / "none" / "a.exe").string() + ": cannot create a temporary file: " + std::strerror(ENOENT)},
        {"out is dir", good, out_dir_exists, out_dir_exists.string() + ": " + std::strerror(EISDIR)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string err;
        EXPECT_FALSE(elf2psx_convert_file(row.in.string(), row.out.string(), Elf2PsxOptions{}, err));
        EXPECT_EQ(err, row.message);
    }
    for (const auto &entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << "temporary left: " << entry.path();

    // The same good input now succeeds, which shows that the two output rows failed because of
    // their output paths.
    std::string err;
    ASSERT_TRUE(elf2psx_convert_file(good.string(), (dir / "ok.exe").string(), Elf2PsxOptions{}, err)) << err;
    Bytes exe = read_file((dir / "ok.exe").string());
    ASSERT_EQ(exe.size(), 4096u);
    EXPECT_EQ(exe[2048], 0xAB);
    EXPECT_FALSE(fs::exists(dir / "ok.exe.tmp"));
    fs::remove_all(dir);
}
