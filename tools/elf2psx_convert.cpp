// elf2psx conversion: ELF32 little-endian MIPS executable -> PS-X EXE bytes.
// Every offset and size read from the ELF is checked against the file before use, so a broken
// ELF gives a message, never a crash or an outsized allocation.
#include "tools/elf2psx.h"

#include "platform/atomic_file.h"
#include "runtime/core/ps1_exe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

namespace {

// Builds the EXE in memory in stages that depend on each other: check_ident proves the fixed
// header is present, read_segments and read_sections turn the two header tables into lists, and
// find_gp looks up one symbol. elf2psx_convert then measures the segments, works out the BSS
// range, fills a zeroed buffer and has the runtime's parser judge it. The first stage to fail ends
// the conversion with its reason in err. End addresses are summed in 64 bits, so a range ending at
// exactly 0x100000000 does not wrap to 0.
constexpr uint32_t kHeaderBytes = 2048;
constexpr uint32_t kSectorBytes = 2048;
constexpr uint64_t kMaxImageBytes = 0x800000;  // the main-RAM window a PS-X EXE text must fit

constexpr uint16_t kEtExec = 2;
constexpr uint16_t kEmMips = 8;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kPtDynamic = 2;
constexpr uint32_t kPtInterp = 3;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtNobits = 8;
constexpr uint32_t kShfAlloc = 0x2;
constexpr uint32_t kShfTls = 0x400;
constexpr uint32_t kElfHeaderBytes = 52;
constexpr uint32_t kPhdrBytes = 32;
constexpr uint32_t kShdrBytes = 40;
constexpr uint32_t kSymBytes = 16;

// A loadable segment that passed read_segments: filesz <= memsz, its data lies inside the file,
// and vaddr + memsz is at most 2^32. Memory from filesz up to memsz has no bytes in the file.
struct Segment {
    uint32_t index;   // program header number, for messages
    uint32_t offset;  // file offset of the data
    uint32_t vaddr;
    uint32_t filesz;
    uint32_t memsz;
};

// Header fields as read, with offset and size still unchecked; whoever follows them into the file
// must call within first. In a symbol table, link is the index of its string table.
struct Section {
    uint32_t name;
    uint32_t type;
    uint32_t flags;
    uint32_t addr;
    uint32_t offset;
    uint32_t size;
    uint32_t link;
};

// Does no bounds check of its own: the caller must already know that both bytes exist.
uint16_t rd16(const std::vector<uint8_t> &b, uint64_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t rd32(const std::vector<uint8_t> &b, uint64_t at)
{
    // The casts come before the shifts because a byte of 0x80 or more shifted left by 24 would
    // overflow a signed int.
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

void wr32(std::vector<uint8_t> &b, uint64_t at, uint32_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
    b[at + 2] = static_cast<uint8_t>(v >> 16);
    b[at + 3] = static_cast<uint8_t>(v >> 24);
}

bool within(uint64_t offset, uint64_t size, uint64_t total)
{
    // Subtracting instead of adding means no sum can overflow. With total 0x40, offset 0x30 and
    // size 0x20, only 0x10 bytes remain, so the answer is false. An empty range at the very end
    // passes.
    return offset <= total && size <= total - offset;
}

bool check_ident(const std::vector<uint8_t> &elf, std::string &err)
{
    // Must run before the other readers: these 52 bytes cover every fixed header field they fetch,
    // the last being the 16-bit value at 48.
    if (elf.size() < kElfHeaderBytes) {
        err = fmt::format("not an ELF file: {} bytes is shorter than an ELF header", elf.size());
        return false;
    }
    if (elf[0] != 0x7F || elf[1] != 'E' || elf[2] != 'L' || elf[3] != 'F') {
        err = "not an ELF file: bad magic";
        return false;
    }
    if (elf[4] != 1) {
        err = fmt::format("not a 32-bit ELF file (class {})", elf[4]);
        return false;
    }
    // rd16 and rd32 assume this byte order, so it is settled before the first multi-byte field is
    // read.
    if (elf[5] != 1) {
        err = fmt::format("not a little-endian ELF file (data encoding {})", elf[5]);
        return false;
    }
    uint16_t type = rd16(elf, 16);
    uint16_t machine = rd16(elf, 18);
    if (machine != kEmMips) {
        err = fmt::format("not a MIPS ELF file (machine {})", machine);
        return false;
    }
    if (type != kEtExec) {
        err = fmt::format("not a linked executable (ELF type {})", type);
        return false;
    }
    return true;
}

bool read_segments(const std::vector<uint8_t> &elf, std::vector<Segment> &loads, std::string &err)
{
    uint32_t phoff = rd32(elf, 28);
    uint16_t phentsize = rd16(elf, 42);
    uint16_t phnum = rd16(elf, 44);
    if (phnum == 0) {
        err = "ELF has no program headers";
        return false;
    }
    if (phentsize != kPhdrBytes) {
        err = fmt::format("unexpected program header size {} (want {})", phentsize, kPhdrBytes);
        return false;
    }
    // One check covers the whole table, so the rd32 calls in the loop need none.
    if (!within(phoff, uint64_t{phnum} * kPhdrBytes, elf.size())) {
        err = "program header table lies outside the file";
        return false;
    }
    for (uint32_t i = 0; i < phnum; i++) {
        uint64_t at = phoff + uint64_t{i} * kPhdrBytes;
        uint32_t type = rd32(elf, at);
        if (type == kPtDynamic || type == kPtInterp) {
            err = "dynamically linked ELF files are not supported (link with -static)";
            return false;
        }
        if (type != kPtLoad)
            continue;
        // The word at +12, the physical address, is passed over; placement goes by virtual
        // address.
        Segment s{i, rd32(elf, at + 4), rd32(elf, at + 8), rd32(elf, at + 16), rd32(elf, at + 20)};
        if (s.filesz > s.memsz) {
            err = fmt::format("segment {}: file size 0x{:X} exceeds memory size 0x{:X}", i, s.filesz, s.memsz);
            return false;
        }
        if (!within(s.offset, s.filesz, elf.size())) {
            err = fmt::format("segment {}: data [0x{:X}, +0x{:X}) lies outside the file", i, s.offset, s.filesz);
            return false;
        }
        if (uint64_t{s.vaddr} + s.memsz > 0x100000000ull) {
            err = fmt::format("segment {}: 0x{:08X} + 0x{:X} wraps past the 32-bit address space", i, s.vaddr,
                              s.memsz);
            return false;
        }
        // Segments with memory but no file data are kept, since they can still supply the BSS
        // range.
        if (s.memsz != 0)
            loads.push_back(s);
    }
    return true;
}

// Section headers are optional; when present they must be sound, because the _gp symbol and the
// exact BSS bounds come from them.
bool read_sections(const std::vector<uint8_t> &elf, std::vector<Section> &sections, std::string &err)
{
    uint32_t shoff = rd32(elf, 32);
    uint16_t shentsize = rd16(elf, 46);
    uint16_t shnum = rd16(elf, 48);
    // Not an error: with an empty list find_gp finds nothing, and the BSS range falls back to the
    // segments.
    if (shoff == 0 || shnum == 0)
        return true;
    if (shentsize != kShdrBytes) {
        err = fmt::format("unexpected section header size {} (want {})", shentsize, kShdrBytes);
        return false;
    }
    if (!within(shoff, uint64_t{shnum} * kShdrBytes, elf.size())) {
        err = "section header table lies outside the file";
        return false;
    }
    for (uint32_t i = 0; i < shnum; i++) {
        uint64_t at = shoff + uint64_t{i} * kShdrBytes;
        // Section ranges are not checked here because a NOBITS section occupies no file space, so
        // its offset and size need not fit the file.
        sections.push_back(Section{rd32(elf, at), rd32(elf, at + 4), rd32(elf, at + 8), rd32(elf, at + 12),
                                   rd32(elf, at + 16), rd32(elf, at + 20), rd32(elf, at + 24)});
    }
    return true;
}

// Value of the _gp symbol, if the symbol table has one.
bool find_gp(const std::vector<uint8_t> &elf, const std::vector<Section> &sections, std::optional<uint32_t> &gp,
             std::string &err)
{
    for (const Section &symtab : sections) {
        if (symtab.type != kShtSymtab)
            continue;
        if (!within(symtab.offset, symtab.size, elf.size()) || symtab.link >= sections.size()) {
            err = "symbol table lies outside the file";
            return false;
        }
        const Section &strtab = sections[symtab.link];
        if (!within(strtab.offset, strtab.size, elf.size())) {
            err = "symbol string table lies outside the file";
            return false;
        }
        static constexpr char kName[] = "_gp";
        // A trailing piece shorter than one 16-byte symbol is ignored.
        for (uint64_t at = symtab.offset; at + kSymBytes <= uint64_t{symtab.offset} + symtab.size; at += kSymBytes) {
            uint32_t name = rd32(elf, at);
            // sizeof kName is 4 because it counts the terminating zero. Comparing all 4 bytes
            // keeps a longer name such as _gp_disp from matching, and this test keeps the
            // comparison inside the string table.
            if (name >= strtab.size || strtab.size - name < sizeof kName)
                continue;
            if (std::equal(kName, kName + sizeof kName, elf.begin() + strtab.offset + name)) {
                gp = rd32(elf, at + 4);
                return true;
            }
        }
    }
    // A missing symbol is a success with gp left empty; the header field then becomes 0.
    return true;
}

}  // namespace

bool elf2psx_convert(const std::vector<uint8_t> &elf, const Elf2PsxOptions &opts, std::vector<uint8_t> &exe,
                     std::string &err)
{
    if (!check_ident(elf, err))
        return false;
    std::vector<Segment> loads;
    if (!read_segments(elf, loads, err))
        return false;
    std::vector<Section> sections;
    if (!read_sections(elf, sections, err))
        return false;
    std::optional<uint32_t> gp;
    if (!find_gp(elf, sections, gp, err))
        return false;

    // lo and hi enclose only bytes that come from the file. A segment with file data always ends
    // above 0, so hi == 0 can stand for "none found".
    uint64_t lo = UINT64_MAX;
    uint64_t hi = 0;
    for (const Segment &s : loads) {
        if (s.filesz == 0)
            continue;
        lo = std::min<uint64_t>(lo, s.vaddr);
        hi = std::max<uint64_t>(hi, uint64_t{s.vaddr} + s.filesz);
    }
    if (hi == 0) {
        err = "ELF has no loadable segment with file data";
        return false;
    }
    // Tested before the output buffer is sized, so two small segments placed far apart cannot ask
    // for a huge allocation.
    if (hi - lo > kMaxImageBytes) {
        err = fmt::format("loadable image 0x{:08X}-0x{:08X} is larger than the 8 MiB RAM window", lo, hi);
        return false;
    }
    for (size_t i = 0; i < loads.size(); i++) {
        for (size_t j = i + 1; j < loads.size(); j++) {
            const Segment &a = loads[i];
            const Segment &b = loads[j];
            if (a.filesz == 0 || b.filesz == 0)
                continue;
            // Ranges are half-open, so one segment may start exactly where another ends.
            // Overlapping data is refused because the later copy would overwrite the earlier one.
            if (a.vaddr < uint64_t{b.vaddr} + b.filesz && b.vaddr < uint64_t{a.vaddr} + a.filesz) {
                err = fmt::format("segments {} and {} overlap", a.index, b.index);
                return false;
            }
        }
    }

    // BSS: the allocated NOBITS sections when the section table names them, else the memory tails
    // of the loadable segments.
    uint64_t bss_lo = UINT64_MAX;
    uint64_t bss_hi = 0;
    for (const Section &sec : sections) {
        // Thread-local NOBITS sections are left out because their addresses describe a per-thread
        // template, not memory of their own in the image.
        if (sec.type != kShtNobits || !(sec.flags & kShfAlloc) || (sec.flags & kShfTls) || sec.size == 0)
            continue;
        // The header holds a single range, so it spans all the sections and any gaps between them:
        // 0x10 bytes at 0x80012000 and 0x100 at 0x80012010 give 0x80012000, size 0x110.
        bss_lo = std::min<uint64_t>(bss_lo, sec.addr);
        bss_hi = std::max<uint64_t>(bss_hi, uint64_t{sec.addr} + sec.size);
    }
    if (bss_hi == 0) {
        for (const Segment &s : loads) {
            if (s.memsz == s.filesz)
                continue;
            bss_lo = std::min<uint64_t>(bss_lo, uint64_t{s.vaddr} + s.filesz);
            bss_hi = std::max<uint64_t>(bss_hi, uint64_t{s.vaddr} + s.memsz);
        }
    }
    // Without this reset the header would get address 0xFFFFFFFF and size 1, the truncated remains
    // of the UINT64_MAX starting value.
    if (bss_hi == 0)
        bss_lo = 0;

    uint64_t image = hi - lo;
    // Rounds up to whole sectors: data from 0x80010000 to 0x80011234 is 0x1234 bytes, which
    // becomes 0x1800, and the file is 0x2000 bytes with its header.
    uint64_t t_size = (image + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
    // The zero fill supplies the header fields not written below, the gaps between segments and
    // the padding of the last sector.
    std::vector<uint8_t> out(kHeaderBytes + t_size, 0);
    static constexpr char kMagic[] = "PS-X EXE";
    std::copy(kMagic, kMagic + 8, out.begin());
    // Entry point, then gp, load address, text size, BSS address, BSS size and stack, each at its
    // fixed header offset.
    wr32(out, 0x10, rd32(elf, 24));
    wr32(out, 0x14, gp.value_or(0));
    wr32(out, 0x18, static_cast<uint32_t>(lo));
    wr32(out, 0x1C, static_cast<uint32_t>(t_size));
    wr32(out, 0x28, static_cast<uint32_t>(bss_lo));
    wr32(out, 0x2C, static_cast<uint32_t>(bss_hi - bss_lo));
    wr32(out, 0x30, opts.stack_addr);
    for (const Segment &s : loads) {
        if (s.filesz == 0)
            continue;
        // Cannot run past the buffer: lo is the lowest vaddr and hi the highest data end, so every
        // segment lies within the image size.
        std::copy_n(elf.begin() + s.offset, s.filesz, out.begin() + kHeaderBytes + (s.vaddr - lo));
    }
    // Success means the runtime will load it: the same parser checks the result (RAM window,
    // entry segment, BSS over data).
    std::string refused;
    if (!Velmorath::PS1ExeParser::parse_buffer(out, refused)) {
        err = "the PS-X EXE would be refused by the runtime: " + refused;
        return false;
    }
    exe = std::move(out);
    return true;
}

bool elf2psx_convert_file(const std::string &in_path, const std::string &out_path, const Elf2PsxOptions &opts,
                          std::string &err)
{
    std::ifstream in(in_path, std::ios::binary);
    if (!in) {
        err = fmt::format("{}: cannot open", in_path);
        return false;
    }
    // Read in chunks up to one byte past the limit rather than trusting a reported size.
    std::vector<uint8_t> elf;
    char chunk[65536];
    // At exactly the limit the loop goes round once more, which is how a file of that size is told
    // from a longer one. The buffer can pass the limit by at most one chunk.
    while (in && elf.size() <= kElf2PsxMaxElfBytes) {
        in.read(chunk, sizeof chunk);
        // The last read is usually short and sets the fail bit as well as end-of-file; gcount
        // still gives the bytes that arrived.
        elf.insert(elf.end(), chunk, chunk + in.gcount());
    }
    // Reaching end-of-file is the normal way out. Stopping below the limit without it means the
    // read broke off.
    if (in.bad() || (!in.eof() && elf.size() <= kElf2PsxMaxElfBytes)) {
        err = fmt::format("{}: read failed", in_path);
        return false;
    }
    if (elf.size() > kElf2PsxMaxElfBytes) {
        err = fmt::format("{}: larger than the {} byte limit", in_path, kElf2PsxMaxElfBytes);
        return false;
    }
    std::vector<uint8_t> exe;
    std::string why;
    if (!elf2psx_convert(elf, opts, exe, why)) {
        err = fmt::format("{}: {}", in_path, why);
        return false;
    }

    // A build interrupted half-way must not leave a truncated EXE that looks up to date.
    return host_write_file_atomic(out_path, std::string(exe.begin(), exe.end()), err);
}
