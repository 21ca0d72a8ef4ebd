// Tests of host probing and classification: GPU name rules, classification with PCI ids and
// caps, the offered-preset pick, names, fingerprint, summary, game mode, the Linux probe over a
// made-up /proc and /sys, the real probe, and the OpenGL probe's fallbacks without a GL context.
#include "runtime/config/quality_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <SDL.h>
#include <gtest/gtest.h>

#include "runtime/config/quality_probe_linux.h"
#include "tests/runtime/config/scratch_util.h"

namespace fs = std::filesystem;

namespace {

// Builds a host description in one expression, so that table rows can hold whole hosts. It is
// returned by value and nothing has to be freed. An empty name or PCI id stands for "not found",
// zero threads or memory for "unknown". The last two arguments default to no PCI id and no Steam
// Deck flag, so a row names them only when they matter.
PsxHostInfo host(const char *cpu, const char *gpu, int threads, uint64_t ram_mb, const char *pci = "", int deck = 0)
{
    PsxHostInfo h;
    // The struct is cleared first, so the result depends on nothing but the arguments: a field
    // this helper does not fill reads as zero instead of stack garbage.
    std::memset(&h, 0, sizeof h);
    // snprintf cuts an overlong name to fit its field and terminates it.
    std::snprintf(h.cpu_name, sizeof h.cpu_name, "%s", cpu);
    std::snprintf(h.gpu_name, sizeof h.gpu_name, "%s", gpu);
    std::snprintf(h.pci_id, sizeof h.pci_id, "%s", pci);
    h.cpu_threads = threads;
    h.ram_mb = ram_mb;
    h.steam_deck = deck;
    return h;
}

// Runs the classifier and returns its reason text, while the tier goes out through the pointer.
// The pointer must be valid; info may be null, which ClassifyTable uses. Getting both from one
// call lets a test check that the text and the tier belong together.
std::string classify_text(const PsxHostInfo *info, int *tier)
{
    // The buffer starts uninitialised, so the classifier has to write a terminated string even for
    // a null host.
    char text[192];
    *tier = psx_quality_classify(info, text, sizeof text);
    return text;
}

// Calls gpu_tier directly, below psx_quality_classify, so neither caps nor PCI ids play a part.
// The names are written in lower case because this function is given lowered text; driver spelling
// is tested through the classifier instead.
TEST(QualityHost, GpuTierTable)
{
    // A tier of -1 means the name matched no rule, which lets the classifier go on to other
    // evidence.
    struct Row {
        const char *name;
        int tier;
        const char *label; // null: unrecognised
    };
    // Many rows are near misses that pin down how exact the rules must be. "gtx 1650" gives 3 but
    // "gt 1030" gives 0; "rx vega 56" is a card but "vega 8" is integrated; "apple m1" is
    // recognised, "apple m" without a number is not, and "apple mali-g78" must reach the mobile
    // rule although it starts with "apple m".
    const Row rows[] = {
        {"nvidia geforce rtx 4070", 3, "NVIDIA GPU"},
        {"nvidia geforce gtx 1650", 3, "NVIDIA GPU"},
        {"nvidia geforce gt 1030", 0, "NVIDIA GPU"},
        {"nvidia geforce mx450", 0, "NVIDIA GPU"},
        {"quadro p620", 3, "NVIDIA GPU"},
        {"amd radeon(tm) graphics", 0, "AMD integrated GPU"},
        {"amd radeon 780m graphics", 0, "AMD integrated GPU"},
        {"amd radeon rx 7800 xt", 3, "AMD Radeon GPU"},
        {"amd radeon rx vega 56", 3, "AMD Radeon GPU"},
        {"radeon vega 8 graphics", 0, "AMD integrated GPU"},
        {"amd radeon r7 graphics", 0, "AMD integrated GPU"},
        {"amd radeon 8060s graphics", 3, "AMD Strix Halo"},
        {"intel(r) arc(tm) a770 graphics", 3, "Intel Arc GPU"},
        {"intel(r) uhd graphics 770", 0, "Intel integrated GPU"},
        {"intel(r) arc(tm) graphics", 0, "Intel integrated GPU"},
        {"apple m1", 0, "Apple silicon"},
        {"apple m1 pro", 3, "Apple silicon"},
        {"apple m3", 3, "Apple silicon"},
        {"apple m2 max", 3, "Apple silicon"},
        {"apple m", -1, nullptr},
        {"apple mali-g78", 0, "mobile GPU"},
        {"llvmpipe (llvm 15.0.6, 256 bits)", 0, "software rendering"},
        {"microsoft basic render driver", 0, "software rendering"},
        {"amd custom gpu 0405 (radv vangogh)", 0, "Steam Deck GPU"},
        {"adreno (tm) 740", 0, "mobile GPU"},
        {"matrox g200", -1, nullptr},
        {"", -1, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The marker text shows whether the label was written: for an unrecognised name gpu_tier
        // must leave the caller's pointer alone, so the marker has to survive.
        const char *label = "untouched";
        EXPECT_EQ(gpu_tier(row.name, &label), row.tier);
        EXPECT_STREQ(label, row.label ? row.label : "untouched");
    }
}

// The first start's software-OpenGL test on GL_RENDERER texts as drivers give them: only software
// rasterisers count; real GPUs (whatever their tier) and a missing name keep the usual first start.
TEST(QualityHost, SoftwareRendererTable)
{
    // The answer is 1 or 0, not a tier: an integrated GPU with tier 0 still gives 0 here.
    struct Row {
        const char *name;
        int software;
    };
    // Names keep their mixed case, so this function has to ignore case by itself, unlike gpu_tier.
    // The Radeon row contains "LLVM 15.0.6" and is still hardware, so a match on "llvm" alone
    // would be too wide; "llvmpipe" is what counts.
    const Row rows[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", 1},
        {"softpipe", 1},
        {"SwiftShader Device (Subzero) (0x0000C0DE)", 1},
        {"Microsoft Basic Render Driver", 1},
        {"GDI Generic", 1},
        {"NVIDIA GeForce RTX 4070/PCIe/SSE2", 0},
        {"AMD Radeon RX 7800 XT (radeonsi, navi32, LLVM 15.0.6, DRM 3.54, 6.5.0)", 0},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", 0},
        {"AMD Custom GPU 0405 (radv vangogh)", 0},
        {"virgl (Mesa 22.3.6)", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Row &row : rows) {
        // The null row gets a printable name, which also keeps it apart from the empty-string row
        // in a failure message.
        SCOPED_TRACE(row.name ? row.name : "(null)");
        EXPECT_EQ(psx_quality_software_renderer(row.name), row.software);
    }
}

// Pins the pattern that marks an AMD integrated GPU by its number: "radeon", an optional "(tm)",
// blanks, then three digits and an "m".
TEST(QualityHost, AmdIntegratedNumberTable)
{
    struct Row {
        const char *name;
        int expected;
    };
    // The refused rows mark the edges: "080m" starts with a zero, "78m" has two digits, and a
    // second "(tm)" is not skipped. In "radeon pro radeon 680m" the first "radeon" leads nowhere,
    // so the search has to go on to the second one.
    const Row rows[] = {
        {"amd radeon 780m graphics", 1}, {"amd radeon(tm) 890m", 1},    {"radeon   760m", 1},
        {"amd radeon rx 7800 xt", 0},    {"radeon 080m", 0},            {"radeon 78m", 0},
        {"radeon pro radeon 680m", 1},   {"radeon(tm) (tm) 780m", 0},   {"no gpu here", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(amd_igpu_number(row.name), row.expected);
    }
}

// Fixes the order in which evidence is used: the Steam Deck signs, then the GPU name, then the PCI
// id, then the CPU name, and Medium when nothing matches. Thread and memory caps are applied to
// the tier found that way. The reason text is compared whole, since it ends with the name of the
// final tier.
TEST(QualityHost, ClassifyTable)
{
    struct Row {
        const char *name;
        PsxHostInfo info;
        int tier;
        const char *text;
    };
    // A cap is named only if it lowers the tier. An RTX 4070 with 4 threads goes from 3 to 0 and
    // the text says why; llvmpipe with 2 threads is at 0 already, so no cap is mentioned. With 2
    // threads and 4096 MB the thread cap acts first, leaving the memory cap nothing to lower. Zero
    // threads and zero memory count as unknown and do not cap: that row stays at Medium.
    const Row rows[] = {
        {"GPU name decides", host("x", "NVIDIA GeForce RTX 4070", 16, 32768), 3, "NVIDIA GPU: Ultra"},
        {"4 threads cap", host("x", "NVIDIA GeForce RTX 4070", 4, 32768), 0,
         "NVIDIA GPU, capped by 4 CPU threads: Low"},
        {"memory cap", host("x", "NVIDIA GeForce RTX 4070", 8, 4096), 0,
         "NVIDIA GPU, capped by under 6 GB of memory: Low"},
        {"CPU cap reason stays", host("x", "NVIDIA GeForce RTX 4070", 2, 4096), 0,
         "NVIDIA GPU, capped by fewer than 4 CPU threads: Low"},
        {"already low keeps no reason", host("x", "llvmpipe (LLVM 15)", 2, 4096), 0, "software rendering: Low"},
        {"unknown everything", host("mystery cpu", "mystery gpu", 0, 0), 1, "unknown GPU: Medium"},
        {"CPU names its graphics", host("AMD Ryzen 7 7840HS w/ Radeon 780M Graphics", "", 16, 32768), 0,
         "AMD integrated GPU: Low"},
        {"Intel CPU", host("Intel(R) Core(TM) i7-12700H", "", 20, 32768), 0, "Intel integrated GPU: Low"},
        {"AMD CPU without graphics", host("AMD Ryzen 9 5950X 16-Core Processor", "", 32, 65536), 3,
         "AMD Radeon GPU: Ultra"},
        {"unrecognised GPU falls to CPU", host("AMD Ryzen 9 5950X", "Matrox G200", 32, 65536), 3,
         "AMD Radeon GPU: Ultra"},
        {"PCI Intel Arc", host("x", "", 8, 16384, "8086:56a0"), 3, "Intel Arc GPU (PCI id): Ultra"},
        {"PCI Intel Battlemage", host("x", "", 8, 16384, "8086:e20b"), 3, "Intel Arc GPU (PCI id): Ultra"},
        {"PCI Intel iGPU", host("x", "", 8, 16384, "8086:a780"), 0, "Intel integrated GPU (PCI id): Low"},
        {"PCI NVIDIA", host("x", "", 8, 16384, "10de:2786"), 3, "NVIDIA GPU (PCI id): Ultra"},
        {"PCI Steam Deck", host("x", "", 8, 16384, "1002:163f"), 0, "Steam Deck GPU (PCI id): Low"},
        {"PCI other AMD falls to CPU", host("AMD Ryzen 9 5950X", "", 8, 16384, "1002:744c"), 3,
         "AMD Radeon GPU: Ultra"},
        {"PCI garbage", host("mystery", "", 8, 16384, "zz"), 1, "unknown GPU: Medium"},
        {"GPU name wins over PCI id", host("x", "llvmpipe", 8, 16384, "10de:2786"), 0, "software rendering: Low"},
        {"Steam Deck flag", host("x", "NVIDIA RTX", 8, 16384, "", 1), 0, "Steam Deck: Low"},
        {"Steam Deck APU name", host("AMD Custom APU 0405", "", 8, 16384), 0, "Steam Deck: Low"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The start value -2 is neither a tier nor the -1 of gpu_tier, so a tier that was not set
        // shows up.
        int tier = -2;
        EXPECT_EQ(classify_text(&row.info, &tier), row.text);
        EXPECT_EQ(tier, row.tier);
    }
    int tier = -2;
    // A null host is treated like an unknown one and still gets a usable tier.
    EXPECT_EQ(classify_text(nullptr, &tier), "unknown GPU: Medium");
    EXPECT_EQ(tier, 1);
    const PsxHostInfo h = host("x", "NVIDIA RTX", 8, 16384);
    // A caller that needs only the tier may pass a null buffer with capacity 0.
    EXPECT_EQ(psx_quality_classify(&h, nullptr, 0), 3);
}

// Bit n of the mask offers preset n. The choice goes to the nearest offered preset at or below the
// wanted one, and upwards only if there is none below. Going down first keeps a weak host from
// getting more than it asked for while something lighter is offered.
TEST(QualityHost, PickOfferedTable)
{
    struct Row {
        int wanted;
        unsigned mask;
        int expected;
    };
    // With wanted 2 and mask 0b1001, presets 2 and 1 are missing, so 0 is taken and not 3. With
    // wanted 0 and mask 0b1100 nothing lies below, so the search goes up to 2. Mask 0x10 offers
    // only number 4, custom, which is not picked automatically, hence -1. Wishes outside the
    // range, 7 and -3, still end on an offered preset.
    const Row rows[] = {
        {2, 0b1001, 0}, {0, 0b1100, 2}, {3, 0b0010, 1}, {1, 0, -1},  {3, 0x10, -1}, {7, 0b0100, 2},
        {-3, 0b0100, 2}, {2, 0b1111, 2}, {1, 0b1000, 3}, {3, 0b1000, 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "wanted " << row.wanted << " mask " << row.mask);
        EXPECT_EQ(psx_quality_pick_offered(row.wanted, row.mask), row.expected);
    }
}

// Checks both directions of the name mapping. Number 4, "custom", has a name although it is not a
// preset that can be picked for a host.
TEST(QualityHost, NamesTable)
{
    // The lower-case spelling is the one returned, and a number outside 0..4 gives null, so a
    // caller must check before printing it.
    EXPECT_STREQ(psx_quality_name(0), "low");
    EXPECT_STREQ(psx_quality_name(4), "custom");
    EXPECT_EQ(psx_quality_name(5), nullptr);
    EXPECT_EQ(psx_quality_name(-1), nullptr);
    struct Row {
        const char *text;
        int expected;
    };
    // Reading ignores case but needs the whole word: "ultr" and "ultras" both fail with -1.
    const Row rows[] = {{"Ultra", 3}, {"CUSTOM", 4}, {"low", 0}, {"mEdIuM", 1}, {"ultr", -1}, {"ultras", -1}, {"", -1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(psx_quality_from_name(row.text), row.expected);
    }
    EXPECT_EQ(psx_quality_from_name(nullptr), -1);
}

// Wraps the C-style output buffer so that fingerprints can be compared as strings.
std::string fingerprint(const PsxHostInfo &h)
{
    // Sixteen hexadecimal digits and the terminator; a shorter buffer would be overrun, as the
    // function is given no size.
    char out[17];
    psx_quality_fingerprint(&h, out);
    return out;
}

TEST(QualityHost, FingerprintKnownValuesAndRounding)
{
    // Values from an independent implementation of the rule.
    EXPECT_EQ(fingerprint(host("AMD Ryzen 7 7840HS w/ Radeon 780M Graphics", "llvmpipe (LLVM 15.0.6, 256 bits)", 16, 15872)),
              "a32d915334c2ffbd");
    // There is no GPU name here, so the PCI id takes its place in the fingerprint, and the Steam
    // Deck flag is set as well.
    EXPECT_EQ(fingerprint(host("", "", 8, 0, "10de:2786", 1)), "eff6a9ab6a217d8c");

    // Memory enters in whole gigabytes, rounded to the nearest, so small changes in what the
    // system reports keep the fingerprint. (16895 + 512) / 1024 and (15872 + 512) / 1024 both give
    // 16, while (16896 + 512) / 1024 gives 17 and must change it.
    const std::string base = fingerprint(host("cpu", "gpu", 8, 16895));
    EXPECT_EQ(fingerprint(host("cpu", "gpu", 8, 15872)), base);
    EXPECT_NE(fingerprint(host("cpu", "gpu", 8, 16896)), base);
    EXPECT_NE(fingerprint(host("cpu", "renderer", 8, 16895)), base);
    EXPECT_NE(fingerprint(host("cpu", "gpu", 4, 16895)), base);
    EXPECT_NE(fingerprint(host("cpu", "gpu", 8, 16895, "", 1)), base);
    EXPECT_EQ(fingerprint(host("cpu", "gpu", 8, 16895, "10de:2786")), base) << "PCI id counts only without a name";
}

// Pins which parts appear and in what order: the Steam Deck mark, the GPU, the CPU, the threads,
// the memory. A GPU name that is empty or equal to the CPU name is left out, and so is unknown
// memory; the CPU and the thread count stay even when unknown.
TEST(QualityHost, SummaryTable)
{
    struct Row {
        const char *name;
        PsxHostInfo info;
        const char *text;
    };
    // The two escapes are the UTF-8 bytes of the middle dot. The blank after them is needed by the
    // compiler too: a hex escape takes in as many hex digits as follow, so "16" directly behind it
    // would be swallowed.
    const Row rows[] = {
        {"GPU and CPU", host("Ryzen", "RTX", 16, 16896), "RTX \xC2\xB7 Ryzen \xC2\xB7 16 threads \xC2\xB7 17 GB"},
        {"no memory", host("Ryzen", "RTX", 16, 0), "RTX \xC2\xB7 Ryzen \xC2\xB7 16 threads"},
        {"GPU equals CPU", host("Ryzen", "Ryzen", 4, 15872), "Ryzen \xC2\xB7 4 threads \xC2\xB7 16 GB"},
        {"unknown CPU", host("", "", 0, 0), "Unknown CPU \xC2\xB7 0 threads"},
        {"Steam Deck", host("AMD Custom APU 0405", "", 8, 15000, "", 1),
         "Steam Deck \xC2\xB7 AMD Custom APU 0405 \xC2\xB7 8 threads \xC2\xB7 15 GB"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        char buf[256];
        const int n = psx_quality_summary(&row.info, buf, sizeof buf);
        EXPECT_STREQ(buf, row.text);
        // The length is counted in bytes, so a middle dot counts as two.
        EXPECT_EQ(n, static_cast<int>(std::strlen(row.text)));
    }
    // Room for 7 bytes and the terminator. The full text has 35 bytes, so the caller can tell from
    // the return value that it was cut, as with snprintf.
    char small[8];
    const PsxHostInfo h = host("Ryzen", "RTX", 16, 16896);
    EXPECT_GT(psx_quality_summary(&h, small, sizeof small), 7) << "returns the full length when truncated";
    EXPECT_EQ(std::strlen(small), 7u);
}

// The first source that decides wins: the command line, then PSX_GAME_MODE, then signs of a
// gamescope session, then the Steam indicator. The reason is checked along with the answer,
// because two sources can give the same answer.
TEST(QualityHost, GameModeTable)
{
    struct Row {
        const char *name;
        PsxGameModeInputs in;
        int expected;
        const char *reason;
    };
    // The inputs are filled by position: the PSX_GAME_MODE text, the desktop name, the gamescope
    // display, the Steam indicator, and the command line with -1 for "not given". An empty text
    // counts as unset and falls through. In PSX_GAME_MODE "0" switches off, while "no" switches
    // on. The desktop name may be a list such as "KDE:gamescope".
    const Row rows[] = {
        {"cli on", {"0", "gamescope", nullptr, "1", 1}, 1, "--game-mode"},
        {"cli off", {"1", "gamescope", nullptr, "1", 0}, 0, "--no-game-mode"},
        {"env 0", {"0", "gamescope", nullptr, nullptr, -1}, 0, "PSX_GAME_MODE"},
        {"env other", {"no", nullptr, nullptr, nullptr, -1}, 1, "PSX_GAME_MODE"},
        {"env empty, gamescope desktop", {"", "KDE:gamescope", nullptr, nullptr, -1}, 1, "gamescope session"},
        {"gamescope display", {nullptr, nullptr, ":1", nullptr, -1}, 1, "gamescope session"},
        {"empty gamescope display", {nullptr, nullptr, "", "1", -1}, 1, "Steam gamepad session"},
        {"steam indicator not exactly 1", {nullptr, nullptr, nullptr, "11", -1}, 0, "desktop"},
        {"desktop", {nullptr, "KDE", nullptr, nullptr, -1}, 0, "desktop"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const char *reason = nullptr;
        EXPECT_EQ(psx_game_mode_detect(&row.in, &reason), row.expected);
        EXPECT_STREQ(reason, row.reason);
    }
    const char *reason = nullptr;
    // Null inputs mean off, with a reason of their own; further down, a null reason pointer is
    // accepted as well.
    EXPECT_EQ(psx_game_mode_detect(nullptr, &reason), 0);
    EXPECT_STREQ(reason, "no environment");
    const PsxGameModeInputs in = {"1", nullptr, nullptr, nullptr, -1};
    EXPECT_EQ(psx_game_mode_detect(&in, nullptr), 1);
}

// ---- The Linux probe ----------------------------------------------------------------------------

void make_card(const fs::path &drm, const char *name, const char *vendor, const char *device, const char *boot)
{
    // Lays out a card the way sysfs does, with its ids in files under the card's "device"
    // directory.
    fs::create_directories(drm / name / "device");
    cfgtest::write_file(drm / name / "device" / "vendor", vendor);
    cfgtest::write_file(drm / name / "device" / "device", device);
    if (boot)
        cfgtest::write_file(drm / name / "device" / "boot_vga", boot);
}

// Both directories are passed to the probe, so the test controls what is read and does not depend
// on the machine.
TEST(QualityProbe, ReadsProcAndDrmFiles)
{
    const fs::path dir = cfgtest::scratch_dir();
    const fs::path proc = dir / "proc";
    const fs::path drm = dir / "drm";
    fs::create_directories(proc);
    // The first "model name" is used and the second processor's is ignored. The blanks around the
    // value and the carriage return must be trimmed, or the name would not match the expected
    // text.
    cfgtest::write_file(proc / "cpuinfo", "processor\t: 0\nvendor_id\t: AuthenticAMD\n"
                                          "model name\t:   AMD Ryzen 7 7840HS w/ Radeon 780M Graphics  \r\n"
                                          "processor\t: 1\nmodel name\t: second\n");
    cfgtest::write_file(proc / "meminfo", "MemTotal:       32577676 kB\nMemFree:  1 kB\n");
    // Card1 has the boot mark and must beat card0 despite its higher number. The connector and the
    // render node carry the mark too, with an id found nowhere else, so taking an entry that is
    // not a plain "cardN" would show as 9999:9999.
    make_card(drm, "card0", "0x1002\n", "0x15bf\n", "0\n");
    make_card(drm, "card1", "0x10de\n", "0x2786\n", "1\n");
    make_card(drm, "card1-HDMI-A-1", "0x9999\n", "0x9999\n", "1\n");
    make_card(drm, "renderD128", "0x9999\n", "0x9999\n", "1\n");

    // The flag is read from the environment, so a value inherited from the shell has to go before
    // the first probe.
    unsetenv("SteamDeck");
    PsxHostInfo h;
    quality_probe_host_from(&h, proc.c_str(), drm.c_str());
    EXPECT_STREQ(h.cpu_name, "AMD Ryzen 7 7840HS w/ Radeon 780M Graphics");
    // The files give no GPU name; that comes from the OpenGL probe, and until then classification
    // relies on the PCI id and the CPU.
    EXPECT_STREQ(h.gpu_name, "");
    EXPECT_STREQ(h.pci_id, "10de:2786") << "the card the firmware booted on";
    // MemTotal is in kB, so 32577676 / 1024 gives 31814 MB, rounded down.
    EXPECT_EQ(h.ram_mb, 32577676u / 1024u);
    EXPECT_GT(h.cpu_threads, 0);
    EXPECT_EQ(h.steam_deck, 0);

    // Without boot_vga the lowest card wins; SteamDeck=1 sets the flag.
    fs::remove(drm / "card1" / "device" / "boot_vga");
    fs::remove(drm / "card0" / "device" / "boot_vga");
    setenv("SteamDeck", "1", 1);
    // Probing into the same struct also checks that the old id is replaced.
    quality_probe_host_from(&h, proc.c_str(), drm.c_str());
    // Cleared before the checks, so that later tests in this process do not see a Steam Deck.
    unsetenv("SteamDeck");
    EXPECT_STREQ(h.pci_id, "1002:15bf");
    EXPECT_EQ(h.steam_deck, 1);
}

// There is no meminfo file and no drm directory, so this covers a system where sources cannot be
// read: the probe still returns and leaves those fields empty.
TEST(QualityProbe, MissingFilesLeaveFieldsEmpty)
{
    const fs::path dir = cfgtest::scratch_dir();
    const std::string long_name(300, 'x');
    fs::create_directories(dir / "proc");
    cfgtest::write_file(dir / "proc" / "cpuinfo", "model name: " + long_name + "\n");
    // Left uninitialised on purpose of the check: the probe must write a zero or an empty string
    // itself when it finds nothing.
    PsxHostInfo h;
    quality_probe_host_from(&h, (dir / "proc").c_str(), (dir / "nodrm").c_str());
    EXPECT_EQ(std::strlen(h.cpu_name), 127u) << "names are cut at 127 characters";
    EXPECT_EQ(h.ram_mb, 0u);
    EXPECT_STREQ(h.pci_id, "");
}

// Runs on whatever machine executes the test, so it checks ranges and agreement, not fixed values.
// Two probes must give one fingerprint, otherwise an unchanged host would look like a new one.
TEST(QualityProbe, RealHostIsStableAndSummarised)
{
    PsxHostInfo a;
    PsxHostInfo b;
    psx_quality_probe_host(&a);
    psx_quality_probe_host(&b);
    EXPECT_EQ(fingerprint(a), fingerprint(b));
    EXPECT_GT(a.cpu_threads, 0);
    EXPECT_GT(a.ram_mb, 0u);
    char summary[256];
    char reason[192];
    ASSERT_GT(psx_quality_summary(&a, summary, sizeof summary), 0);
    const int tier = psx_quality_classify(&a, reason, sizeof reason);
    EXPECT_GE(tier, 0);
    EXPECT_LE(tier, 3);
    std::printf("host: %s\nclassified without a renderer name: %s\nfingerprint: %s\n", summary, reason,
                fingerprint(a).c_str());
}

// ---- The OpenGL probe without a GL context ------------------------------------------------------

TEST(QualityGlProbe, FallsBackWithoutVideoOrGl)
{
    // The old text shows the difference between a call that leaves the buffer alone and one that
    // empties it.
    char buf[128] = "stale";
    EXPECT_EQ(psx_quality_probe_gl_renderer(nullptr, 128), 0);
    EXPECT_EQ(psx_quality_probe_gl_renderer(buf, 0), 0);
    EXPECT_STREQ(buf, "stale") << "a zero capacity writes nothing";

    // This must hold for the next check to mean anything: with video already running, the probe
    // would get past the case tested there.
    ASSERT_FALSE(SDL_WasInit(SDL_INIT_VIDEO));
    EXPECT_EQ(psx_quality_probe_gl_renderer(buf, sizeof buf), 0) << "video subsystem not running";
    EXPECT_STREQ(buf, "");

    // The dummy driver runs without a display and has no OpenGL: the window cannot be made.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    // The call before emptied the buffer, so it is filled again; otherwise the next check for an
    // empty string would pass without the probe doing anything.
    std::strcpy(buf, "stale");
    EXPECT_EQ(psx_quality_probe_gl_renderer(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    // A failed probe must not leave a context current for the code that runs after it.
    EXPECT_EQ(SDL_GL_GetCurrentContext(), nullptr);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    unsetenv("SDL_VIDEODRIVER");

    // The classification then uses what the host probe found.
    const PsxHostInfo h = host("Intel(R) Core(TM) i5", "", 8, 16384);
    int tier = -2;
    EXPECT_EQ(classify_text(&h, &tier), "Intel integrated GPU: Low");
}

} // namespace
