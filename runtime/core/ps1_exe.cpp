// ps1_exe: PS-X EXE parsing and checking against the console's main-RAM map.
// Lengths in a file are never trusted: a file's size is checked before it is read, and t_size is
// bounded by the 8 MiB RAM window before any buffer is sized from it.
#include "runtime/core/ps1_exe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmorath {

namespace {

// Turns raw bytes into a PS1Executable or refuses them with a reason in err. parse_file limits the
// size, reads the bytes and hands them to parse_buffer, which copies the header, runs
// validate_header, requires an exact length, fills in code and guard length, and ends with
// PS1Executable::validate. err also carries warnings, so success is told by the return value and
// not by an empty err. apply_static_analysis_bound works later, on an executable that is already
// parsed, and may shorten its text.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;
constexpr uint32_t kSegmentMask = 0xE0000000;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kGuardMagicOffset = 0x7E0;
constexpr uint32_t kGuardLengthOffset = 0x7E8;
constexpr uint32_t kGuardMaxBytes = 4096;
// Largest file that can hold a valid image; anything bigger is refused after reading its header only.
constexpr uint64_t kMaxFileBytes = uint64_t{kPs1ExeHeaderBytes} + kPs1MainRamWindow;

// KUSEG, KSEG0 or KSEG1 with the low 29 bits inside the RAM window (KSEG2 and the scratchpad are not).
bool in_main_ram(uint32_t addr)
{
    // The top three bits pick the segment and the low 29 the physical address, and both must pass.
    // 0x80010000 splits into 0x80000000 and 0x10000 and is accepted; 0x1F800000 has segment 0 but
    // lies above the 8 MiB window, so it is refused.
    uint32_t seg = addr & kSegmentMask;
    if (seg != 0x00000000 && seg != 0x80000000 && seg != 0xA0000000)
        return false;
    return (addr & kPhysicalMask) < kPs1MainRamWindow;
}

// Meant for addresses that already passed in_main_ram: whatever is neither KUSEG nor KSEG0 is
// reported as KSEG1.
const char *segment_name(uint32_t addr)
{
    if ((addr & kSegmentMask) == 0)
        return "KUSEG";
    if (addr >= 0x80000000 && addr <= 0x9FFFFFFF)
        return "KSEG0";
    return "KSEG1";
}

// The magic as a C string reader would show it: up to 8 bytes, ending at the first NUL.
std::string magic_text(const PS1ExeHeader &h)
{
    auto end = std::find(h.bytes.begin(), h.bytes.begin() + 8, uint8_t{0});
    return std::string(h.bytes.begin(), end);
}

// Closes a descriptor on every exit path of parse_file.
struct FdCloser {
    // Holds -1 when open failed, which the destructor skips. A copy would close the same
    // descriptor twice.
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Loops because read may deliver fewer bytes than asked for. End of file before n bytes counts as
// failure, which covers a file that shrank after its size was taken; dst may then be partly
// filled.
bool read_exact(int fd, uint8_t *dst, size_t n)
{
    while (n > 0) {
        ssize_t got = ::read(fd, dst, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        dst += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

std::string size_mismatch_text(uint32_t t_size, uint64_t got)
{
    return fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}",
                       uint64_t{kPs1ExeHeaderBytes} + t_size, t_size, got);
}

}  // namespace

bool PS1ExeParser::validate_header(const PS1ExeHeader &header, std::string &err)
{
    // Cleared first because a true result with text in err means a warning; a stale message would
    // be taken for one.
    err.clear();
    if (std::memcmp(header.bytes.data(), "PS-X EXE", 8) != 0) {
        err = fmt::format("Invalid magic identifier. Expected 'PS-X EXE', got '{}'", magic_text(header));
        return false;
    }
    uint32_t load = header.load_address();
    uint32_t t_size = header.text_size();
    uint32_t entry = header.initial_pc();
    if (!in_main_ram(load)) {
        err = fmt::format("Invalid load address 0x{:08X}. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, "
                          "KSEG0 0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF",
                          load);
        return false;
    }
    if (t_size == 0) {
        err = "Invalid file size: 0 bytes";
        return false;
    }
    if (t_size > kPs1MainRamWindow) {
        err = fmt::format("Suspicious file size: {} bytes (> 8 MiB main-RAM window)", t_size);
        return false;
    }
    // Both terms are at most 8 MiB here, so neither sum can wrap.
    if ((load & (kPs1MainRamWindow - 1)) + t_size > kPs1MainRamWindow) {
        // Example: load 0x80700000 with t_size 0x200000 gives 0x700000 + 0x200000 = 0x900000, past
        // 0x800000, so it is refused. A text ending exactly at the window's end passes.
        err = fmt::format("Load region overflows RAM: 0x{:08X}-0x{:08X} (beyond 0x{:08X})", load, load + t_size,
                          (load & kSegmentMask) + kPs1MainRamWindow);
        return false;
    }
    if (!in_main_ram(entry)) {
        err = fmt::format("Invalid entry point 0x{:08X}. Must be in main RAM (KUSEG, KSEG0 or KSEG1)", entry);
        return false;
    }
    // Must come before the range test below, which compares full addresses: 0xA0010000 and
    // 0x80010000 are the same RAM but far apart as numbers.
    if ((entry & kSegmentMask) != (load & kSegmentMask)) {
        err = fmt::format("Entry point 0x{:08X} ({}) and load address 0x{:08X} ({}) are in different segments; "
                          "an image has one link segment",
                          entry, segment_name(entry), load, segment_name(load));
        return false;
    }
    // Only a warning: err is filled, yet the result stays true.
    if (entry < load || entry >= load + t_size) {
        err = fmt::format("Warning: Entry point 0x{:08X} is outside loaded range [0x{:08X}, 0x{:08X}). "
                          "This may indicate overlay-based loading.",
                          entry, load, load + t_size);
    }
    return true;
}

bool PS1Executable::validate(std::string &err) const
{
    if (!PS1ExeParser::validate_header(header, err))
        return false;
    uint32_t t_size = header.text_size();
    // The BSS check below indexes code with offsets derived from t_size, so the two lengths must
    // agree first.
    if (code.size() != t_size) {
        err = fmt::format("Code data size mismatch: header specifies {} bytes, got {}", t_size, code.size());
        return false;
    }
    if (header.bss_size() == 0)
        return true;

    // Segment bits are dropped so that a BSS and a text named through different segments still
    // compare by physical address.
    uint32_t bss_start = header.bss_address() & kPhysicalMask;
    uint32_t bss_end = bss_start + header.bss_size();
    uint32_t text_start = header.load_address() & kPhysicalMask;
    uint32_t text_end = text_start + t_size;
    if (bss_start >= text_end)
        return true;
    if (bss_start < text_start) {
        err = fmt::format("BSS section [0x{:08X}, 0x{:08X}) begins before code [0x{:08X}, 0x{:08X})", bss_start,
                          bss_end, text_start, text_end);
        return false;
    }
    // A BSS laid over the text's zero padding is harmless: clearing it changes nothing.
    auto tail = code.begin() + (bss_start - text_start);
    // Here text_start <= bss_start < text_end, so tail lies inside code. With text at 0x10000,
    // t_size 0x1000 and BSS at 0x10F00, tail starts at offset 0xF00 and the last 0x100 bytes must
    // be zero.
    if (std::any_of(tail, code.end(), [](uint8_t b) { return b != 0; })) {
        err = fmt::format("BSS section [0x{:08X}, 0x{:08X}) overlaps non-zero code/data [0x{:08X}, 0x{:08X})",
                          bss_start, bss_end, text_start, text_end);
        return false;
    }
    return true;
}

std::optional<PS1Executable> PS1ExeParser::parse_buffer(const std::vector<uint8_t> &bytes, std::string &err)
{
    err.clear();
    if (bytes.size() < kPs1ExeMinFileBytes) {
        err = fmt::format("Buffer too small: {} bytes (minimum 2052 bytes)", bytes.size());
        return std::nullopt;
    }
    PS1Executable exe;
    std::copy_n(bytes.begin(), kPs1ExeHeaderBytes, exe.header.bytes.begin());
    if (!validate_header(exe.header, err))
        return std::nullopt;
    uint32_t t_size = exe.header.text_size();
    // The match is exact, so trailing bytes are refused as well as a short text. It follows
    // validate_header so that a header fault is reported first.
    if (bytes.size() != uint64_t{kPs1ExeHeaderBytes} + t_size) {
        err = size_mismatch_text(t_size, bytes.size());
        return std::nullopt;
    }
    exe.code.assign(bytes.begin() + kPs1ExeHeaderBytes, bytes.end());
    exe.analysis_guard_bytes = decode_analysis_guard_bytes(exe.header, t_size);
    // Repeats the header checks, which clears err and writes any entry point warning again, and
    // adds the BSS check that needs the text.
    if (!exe.validate(err))
        return std::nullopt;
    return exe;
}

std::optional<PS1Executable> PS1ExeParser::parse_file(const std::filesystem::path &path, std::string &err)
{
    err.clear();
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    // The order matters: fstat runs only on a descriptor that opened.
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
        err = fmt::format("Failed to open file: {}", path.string());
        return std::nullopt;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < kPs1ExeMinFileBytes) {
        err = fmt::format("File too small: {} bytes (minimum 2052 bytes)", size);
        return std::nullopt;
    }
    if (size > kMaxFileBytes) {
        // No valid image is this large. Read only the header so the answer is the one parse_buffer
        // would give for the whole file (a header fault first, else the size mismatch).
        PS1ExeHeader header;
        if (!read_exact(file.fd, header.bytes.data(), header.bytes.size())) {
            err = "Failed to read file";
            return std::nullopt;
        }
        // A good header still fails here, since size exceeds the header plus the largest t_size;
        // the mismatch text replaces any warning.
        if (validate_header(header, err))
            err = size_mismatch_text(header.text_size(), size);
        return std::nullopt;
    }
    // The size test above caps this allocation at 8 MiB plus the header.
    std::vector<uint8_t> bytes(size);
    if (!read_exact(file.fd, bytes.data(), bytes.size())) {
        err = "Failed to read file";
        return std::nullopt;
    }
    return parse_buffer(bytes, err);
}

uint32_t decode_analysis_guard_bytes(const PS1ExeHeader &header, uint32_t text_size)
{
    if (std::memcmp(header.bytes.data() + kGuardMagicOffset, "VLMRGRD1", 8) != 0)
        return 0;
    uint32_t g = header.word(kGuardLengthOffset);
    // The length must be a nonzero multiple of 4 up to 4096; this bound also keeps g + 4 below
    // from wrapping.
    if (g == 0 || g > kGuardMaxBytes || g % 4 != 0)
        return 0;
    // At least one word must remain besides the guard: g = 4096 needs a text of 4100 bytes or
    // more.
    if (text_size < g + 4)
        return 0;
    return g;
}

bool apply_static_analysis_bound(PS1Executable &exe, uint32_t text_size, std::string &err)
{
    err.clear();
    uint32_t s = text_size;
    if (s == 0) {
        err = "game.text_size must be nonzero";
        return false;
    }
    if (s % 4 != 0) {
        err = fmt::format("game.text_size 0x{:X} is not instruction-aligned", s);
        return false;
    }
    uint32_t load = exe.header.load_address();
    // 64-bit sums: a configured size near 4 GiB must be refused, not wrapped into range.
    if (uint64_t{load & kPhysicalMask} + s > kPs1MainRamWindow) {
        err = fmt::format("game.text_size 0x{:X} extends past PS1 RAM", s);
        return false;
    }
    uint32_t t_size = exe.header.text_size();
    uint32_t entry = exe.header.initial_pc();
    // Taking the smaller size keeps the entry point inside both the configured range and the real
    // text. An image that parsed with the entry point warning is therefore refused here.
    if (entry < load || entry >= uint64_t{load} + std::min(s, t_size)) {
        err = fmt::format("game.text_size 0x{:X} excludes entry_pc 0x{:08X}", s, entry);
        return false;
    }
    if (s > t_size) {
        // Rounds t_size up to a whole page: 0x1800 becomes 0x2000, so s = 0x2000 is accepted and
        // 0x3000 refused. Acceptance changes nothing in exe, and code keeps its t_size bytes.
        uint64_t canonical = (uint64_t{t_size} + kPage - 1) / kPage * kPage;
        if (s == canonical)
            return true;
        err = fmt::format("game.text_size 0x{:X} exceeds PS-X EXE size 0x{:X} and is not its canonical "
                          "page-rounded reservation",
                          s, t_size);
        return false;
    }
    if (s == t_size)
        return true;
    if (s % kPage != 0) {
        err = fmt::format("truncated game.text_size 0x{:X} must be 4 KiB page-aligned", s);
        return false;
    }
    // Checked before the first write so that a refusal leaves exe untouched, and so that the
    // resize below can only shrink.
    if (exe.code.size() != t_size) {
        err = fmt::format("cannot apply analysis bound: EXE payload is {} bytes, header is {}", exe.code.size(),
                          t_size);
        return false;
    }
    // Header size and code change together to keep the equality that validate requires. The guard
    // length was decoded against the longer text, so it is dropped; the record in the header
    // padding stays as it was.
    exe.header.set_text_size(s);
    exe.code.resize(s);
    exe.analysis_guard_bytes = 0;
    return true;
}

}  // namespace Velmorath
