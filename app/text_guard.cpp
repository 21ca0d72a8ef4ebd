// text_guard: the core keeps its own copy of the text image; the buffers here are temporary.
#include "app/text_guard.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <new>

#include "devices/cdrom/iso_reader.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/memory.h"

// Finds the game executable's body, hands it to the core as the text baseline, and separately
// reads guest RAM for the gates. arm_text_image_guard tries the local file first and the disc
// second, stopping at the first that registers; a source that fails a check registers nothing. The
// disc path looks for the local file's name, then for the one SYSTEM.CNF gives. Both paths skip
// the header and refuse a file with no body or with more than 8 MiB of it.
static constexpr uint64_t kExeHeaderBytes = 2048;
// The text of a PS-X EXE fits in guest RAM; a larger file is not one.
static constexpr uint64_t kMaxExeBytes = 8u * 1024 * 1024 + kExeHeaderBytes;

static bool register_local_exe(const std::string &exe, uint32_t load)
{
    if (exe.empty())
        return false;
    std::ifstream in(exe, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    // Opened at the end, the stream's position is the file size. A failed tellg gives -1, which
    // the signed comparison rejects before the cast to unsigned is reached.
    const std::streamoff end = in.tellg();
    if (end <= static_cast<std::streamoff>(kExeHeaderBytes) || static_cast<uint64_t>(end) > kMaxExeBytes)
        return false;
    const uint64_t len = static_cast<uint64_t>(end) - kExeHeaderBytes;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[len]);
    if (!bytes)
        return false;
    in.seekg(static_cast<std::streamoff>(kExeHeaderBytes));
    in.read(reinterpret_cast<char *>(bytes.get()), static_cast<std::streamsize>(len));
    if (static_cast<uint64_t>(in.gcount()) != len)
        return false;
    // The mask drops the top three address bits, so 0x80010000 registers at physical 0x00010000;
    // the log line keeps the address as given.
    dirty_ram_register_text_image(load & 0x1FFFFFFFu, bytes.get(), static_cast<uint32_t>(len));
    std::printf("velmorath: text image guard armed (0x%08X..0x%08X, local EXE)\n", load,
                static_cast<uint32_t>(load + len));
    return true;
}

static std::string base_name(const std::string &path)
{
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The boot file named by SYSTEM.CNF's "cdrom:" path, when the disc has it; empty otherwise.
static std::string system_cnf_boot_name(PS1::ISOReader &reader)
{
    uint8_t buf[2047];
    const uint64_t n = reader.ReadFile("SYSTEM.CNF", buf, sizeof buf);
    if (n == 0)
        return {};
    const std::string text(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
    std::string lower = text;
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // lower differs from text only in letter case, byte for byte, so an offset found in it is
    // valid in text, from which the name is taken with its case kept.
    size_t at = lower.find("cdrom:");
    if (at == std::string::npos)
        return {};
    at += 6;
    while (at < text.size() && (text[at] == '\\' || text[at] == '/'))
        ++at;
    std::string name;
    // "cdrom:\BIN\GAME.EXE;1" gives "BIN\GAME.EXE", since the semicolon ends the name; base_name
    // then leaves "GAME.EXE".
    while (at < text.size() && name.size() < 65) {
        const char c = text[at++];
        if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';')
            break;
        name.push_back(c);
    }
    name = base_name(name);
    PS1::ISOFileEntry entry;
    if (name.empty() || !reader.FindFile(name, entry))
        return {};
    return name;
}

static bool register_disc_exe(const std::string &exe, uint32_t load, const std::string &disc)
{
    if (disc.empty())
        return false;
    PS1::ISOReader reader;
    std::string err;
    if (!reader.Open(disc, err))
        return false;
    std::string name = exe.empty() ? std::string() : base_name(exe);
    PS1::ISOFileEntry entry;
    if (name.empty() || !reader.FindFile(name, entry)) {
        if (std::string boot = system_cnf_boot_name(reader); !boot.empty())
            name = boot;
    }
    // The lookup is repeated because name may have been replaced by the boot file's; the size
    // tests read entry only once it has succeeded.
    if (name.empty() || !reader.FindFile(name, entry) || entry.size <= kExeHeaderBytes || entry.size > kMaxExeBytes)
        return false;
    std::unique_ptr<uint8_t[]> file(new (std::nothrow) uint8_t[entry.size]);
    if (!file)
        return false;
    const uint64_t got = reader.ReadFile(name, file.get(), entry.size);
    if (got <= kExeHeaderBytes)
        return false;
    const uint64_t len = got - kExeHeaderBytes;
    dirty_ram_register_text_image(load & 0x1FFFFFFFu, file.get() + kExeHeaderBytes, static_cast<uint32_t>(len));
    std::printf("velmorath: text image guard armed (0x%08X..0x%08X, disc %s)\n", load,
                static_cast<uint32_t>(load + len), name.c_str());
    return true;
}

void arm_text_image_guard(const std::string &exe, uint32_t load, const std::string &disc)
{
    if (register_local_exe(exe, load) || register_disc_exe(exe, load, disc))
        return;
    std::printf("velmorath: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) \xE2\x80\x94 "
                "native text dispatch will be conservative\n");
}

uint32_t gcs_gate_read_ram(uint32_t addr, uint32_t width)
{
    const uint8_t *p = memory_get_ram_ptr();
    const uint32_t n = memory_get_ram_bytes();
    if (!p || n == 0 || width == 0)
        return 0;
    // Wrapping by mask relies on a power-of-two RAM size: with 0x200000 bytes, 0x80000010 becomes
    // 0x10, and a 4-byte read at 0x1FFFFE continues at offsets 0 and 1.
    const uint32_t start = addr & (n - 1);
    uint32_t v = 0;
    for (uint32_t i = 0; i < width && i < 4; ++i)
        v |= static_cast<uint32_t>(p[(start + i) & (n - 1)]) << (8 * i);
    return v;
}
