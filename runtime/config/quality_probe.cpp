// quality_probe: the Linux host probe. The processor name is /proc/cpuinfo's first "model name",
// memory is /proc/meminfo's MemTotal, and the display adapter is known only by the PCI ids of the
// primary card under /sys/class/drm (its name comes later from the OpenGL renderer probe).
#include "runtime/config/quality_probe_linux.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

// /proc/cpuinfo of a many-core machine is some hundred kilobytes; stop reading well past that.
static constexpr size_t kMaxProcLines = 1u << 16;

// Copies text without leading blanks and trailing line ends and spaces, at most cap-1 bytes.
static void trimmed_copy(const std::string &text, char *out, size_t cap)
{
    size_t b = 0;
    while (b < text.size() && (text[b] == ' ' || text[b] == '\t'))
        ++b;
    size_t e = text.size();
    while (e > b && (text[e - 1] == '\n' || text[e - 1] == '\r' || text[e - 1] == ' '))
        --e;
    const size_t n = std::min(e - b, cap - 1);
    std::memcpy(out, text.data() + b, n);
    out[n] = '\0';
}

// The text after the colon of the first line of path whose name (before the colon, blanks
// trimmed) is key; empty when there is none.
static std::string proc_field(const fs::path &path, const char *key)
{
    std::ifstream in(path);
    std::string line;
    for (size_t count = 0; count < kMaxProcLines && std::getline(in, line); ++count) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        size_t end = colon;
        while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t'))
            --end;
        if (line.compare(0, end, key) == 0 && end == std::strlen(key))
            return line.substr(colon + 1);
    }
    return std::string();
}

// First line of a small sysfs file, or empty.
static std::string first_line(const fs::path &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line.size() > 64 ? std::string() : line;
}

// "cardN" with only digits after "card" (connectors are "cardN-HDMI-A-1"); N or -1.
static long card_number(const std::string &name)
{
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0 || name.size() > 12)
        return -1;
    for (size_t i = 4; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return -1;
    }
    return std::strtol(name.c_str() + 4, nullptr, 10);
}

// The PCI ids of the card the firmware booted on (boot_vga 1), else of the lowest-numbered card.
static void probe_pci_id(const char *drm_dir, char *out, size_t cap)
{
    std::error_code ec;
    fs::directory_iterator it(drm_dir, ec);
    if (ec)
        return;
    long best = -1;
    bool best_boot = false;
    unsigned best_vendor = 0;
    unsigned best_device = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const long n = card_number(it->path().filename().string());
        if (n < 0)
            continue;
        const fs::path dev = it->path() / "device";
        unsigned vendor = 0;
        unsigned device = 0;
        if (std::sscanf(first_line(dev / "vendor").c_str(), "%x", &vendor) != 1 ||
            std::sscanf(first_line(dev / "device").c_str(), "%x", &device) != 1)
            continue;
        const bool boot = first_line(dev / "boot_vga") == "1";
        const bool better = best < 0 || (boot && !best_boot) || (boot == best_boot && n < best);
        if (!better)
            continue;
        best = n;
        best_boot = boot;
        best_vendor = vendor;
        best_device = device;
    }
    if (best >= 0)
        std::snprintf(out, cap, "%04x:%04x", best_vendor & 0xffffu, best_device & 0xffffu);
}

void quality_probe_host_from(PsxHostInfo *out, const char *proc_dir, const char *drm_dir)
{
    std::memset(out, 0, sizeof *out);
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    out->cpu_threads = cpus > 0 && cpus < 0x7fffffff ? static_cast<int32_t>(cpus) : 0;

    const fs::path proc(proc_dir);
    const std::string mem = proc_field(proc / "meminfo", "MemTotal");
    unsigned long long kib = 0;
    if (std::sscanf(mem.c_str(), "%llu", &kib) == 1)
        out->ram_mb = kib / 1024;

    trimmed_copy(proc_field(proc / "cpuinfo", "model name"), out->cpu_name, sizeof out->cpu_name);
    probe_pci_id(drm_dir, out->pci_id, sizeof out->pci_id);

    const char *deck = std::getenv("SteamDeck");
    if (deck && deck[0] == '1')
        out->steam_deck = 1;
}

void psx_quality_probe_host(PsxHostInfo *out)
{
    quality_probe_host_from(out, "/proc", "/sys/class/drm");
}
