// quality_host: preset names, host classification (GPU name rules, PCI ids, CPU and memory
// caps), the offered-preset pick, the hardware fingerprint, the summary line and the game-mode
// detector. Pure functions over their arguments.
#include "runtime/config/quality_host.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "runtime/core/checksum.h"

// Turns what is known of a machine into a preset index 0..3 and into texts that explain and
// identify it. psx_quality_classify tries one source after another until one yields a tier, then
// lowers that tier for few threads or little memory; psx_quality_pick_offered maps a wanted tier
// onto the presets a game has. The name matchers compare against lower-case literals, so text has
// to pass through lower_copy before it reaches them. The fingerprint and the summary read the raw
// record instead and keep its letter case.
static const char *const kNames[] = {"low", "medium", "high", "ultra", "custom"};
// Runs parallel to kNames, index for index; these forms appear only in the classification text,
// while kNames is what gets parsed.
static const char *const kLabels[] = {"Low", "Medium", "High", "Ultra", "Custom"};

const char *psx_quality_name(int index)
{
    // The cast turns a negative index into a huge unsigned value, so -1 fails the same single test
    // as 5 does.
    if (static_cast<unsigned>(index) >= 5u)
        return nullptr;
    return kNames[index];
}

static char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int psx_quality_from_name(const char *text)
{
    if (!text || !*text)
        return -1;
    for (int i = 0; i < 5; ++i) {
        const char *a = text;
        const char *b = kNames[i];
        // Only the input is folded, because kNames is already lower case.
        while (*a && *b && ascii_lower(*a) == *b) {
            ++a;
            ++b;
        }
        // Both strings must end together, so "High" gives 2 while "hi" and "highest" match
        // nothing.
        if (!*a && !*b)
            return i;
    }
    return -1;
}

static bool has(const char *text, const char *needle)
{
    return std::strstr(text, needle) != nullptr;
}

static bool has_any(const char *text, std::initializer_list<const char *> needles)
{
    for (const char *n : needles) {
        if (has(text, n))
            return true;
    }
    return false;
}

// Declared ahead of its definition because psx_quality_software_renderer uses it first.
static void lower_copy(const char *text, size_t size, char out[160]);

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

int amd_igpu_number(const char *lower_name)
{
    if (!lower_name)
        return 0;
    // Tries each "radeon" in turn, since the number may follow a later one.
    for (const char *p = std::strstr(lower_name, "radeon"); p; p = std::strstr(p + 1, "radeon")) {
        const char *q = p + 6;
        if (std::strncmp(q, "(tm)", 4) == 0)
            q += 4;
        // The tests below run left to right and stop at the first mismatch, so a short name is
        // never read past its NUL. "radeon 780m" matches, while "radeon 7600m" fails because its
        // fourth character is a digit.
        while (*q == ' ')
            ++q;
        // Model numbers of the integrated parts: a non-zero digit, two digits, "m" (780m, 890m).
        if (q[0] >= '1' && q[0] <= '9' && is_digit(q[1]) && is_digit(q[2]) && q[3] == 'm')
            return 1;
    }
    return 0;
}

// Row 1: "apple m<N>". Returns the tier or -1 when no "apple m" is followed by a number of at
// least 1.
static int apple_silicon_tier(const char *name)
{
    for (const char *p = std::strstr(name, "apple m"); p; p = std::strstr(p + 1, "apple m")) {
        const char *q = p + 7;
        if (!is_digit(*q))
            continue;
        unsigned long n = 0;
        while (is_digit(*q)) {
            // Stops accumulating once n reaches a million, so a long run of digits cannot
            // overflow; the loop still consumes them all.
            if (n < 1000000)
                n = n * 10 + static_cast<unsigned long>(*q - '0');
            ++q;
        }
        if (n < 1)
            continue;
        // Searches only the text after the number. "apple m2" therefore gives 0, "apple m2 pro"
        // gives 3, and "apple m3" gives 3 without any suffix.
        const bool big = has(q, "max") || has(q, "ultra") || has(q, "pro");
        return (n < 3 && !big) ? 0 : 3;
    }
    return -1;
}

// Names of software rasterisers as their drivers report them (lower case).
static const char *const kSoftwareRenderers[] = {"llvmpipe",     "softpipe",    "swiftshader", "lavapipe",
                                                 "basic render", "gdi generic", "software"};

static bool names_software(const char *lower_name)
{
    for (const char *n : kSoftwareRenderers) {
        if (has(lower_name, n))
            return true;
    }
    return false;
}

int psx_quality_software_renderer(const char *renderer)
{
    char lower[160];
    lower_copy(renderer, renderer ? std::strlen(renderer) : 0, lower);
    // An empty or null name leaves lower empty and yields 0 before any matching.
    return lower[0] && names_software(lower) ? 1 : 0;
}

// The first matching rule wins, so the order carries meaning: special cases stand before the
// vendor rules that would also match them. "nvidia tegra" has to meet the mobile rule before the
// NVIDIA one, which would rate it 3.
int gpu_tier(const char *lower_name, const char **label)
{
    if (!lower_name)
        return -1;
    const char *n = lower_name;
    const char *found = nullptr;
    int tier = -1;
    const int apple = apple_silicon_tier(n);
    if (apple >= 0) {
        found = "Apple silicon";
        tier = apple;
    } else if (names_software(n)) {
        found = "software rendering";
        tier = 0;
    } else if (has_any(n, {"vangogh", "van gogh", "custom gpu 0405", "custom gpu 0932"})) {
        found = "Steam Deck GPU";
        tier = 0;
    } else if (has_any(n, {"mali", "adreno", "powervr", "videocore", "tegra"})) {
        found = "mobile GPU";
        tier = 0;
    } else if (has_any(n, {"nvidia", "geforce", "quadro", "rtx"})) {
        found = "NVIDIA GPU";
        // The blanks matter: "geforce gt 1030" contains "gt " and gets 0, while "geforce gtx 1650"
        // contains none of these and gets 3.
        tier = has_any(n, {" mx", "gt ", "gt1", "gt7", "gt6"}) ? 0 : 3;
    } else if (has(n, "intel")) {
        // "arc" alone is not enough; a series number must follow a blank, so "intel arc a770" gets
        // 3 and "intel arc graphics" gets 0.
        const bool arc = has(n, "arc") && has_any(n, {" a3", " a5", " a7", " b5", " b7"});
        found = arc ? "Intel Arc GPU" : "Intel integrated GPU";
        // The blank in "ati " keeps words such as "corporation" from counting as a vendor name.
        tier = arc ? 3 : 0;
    } else if (!has_any(n, {"radeon", "amd", "ati "})) {
        return -1;
    } else if (has_any(n, {"8060s", "8050s"})) {
        found = "AMD Strix Halo";
        // "vega" together with "graphics" marks an integrated part, as in "radeon vega 8
        // graphics"; the 56 and 64 models are excluded and end in the last branch with tier 3.
        tier = 3;
    } else if ((has(n, "vega") && has(n, "graphics") && !has(n, "vega 56") && !has(n, "vega 64")) ||
               has(n, "radeon(tm) graphics") || has(n, "radeon graphics") || amd_igpu_number(n) ||
               has(n, "r5 graphics") || has(n, "r7 graphics")) {
        found = "AMD integrated GPU";
        tier = 0;
    } else {
        found = "AMD Radeon GPU";
        tier = 3;
    }
    if (label)
        *label = found;
    return tier;
}

// At most 159 characters of a field of size bytes, lower-cased, into out[160].
static void lower_copy(const char *text, size_t size, char out[160])
{
    size_t i = 0;
    // Stops at the NUL, at size or at 159 characters, whichever comes first, so a field filled to
    // its end without a NUL is still read within bounds.
    for (; text && i < size && text[i] && i < 159; ++i)
        out[i] = ascii_lower(text[i]);
    out[i] = '\0';
}

// Tier from the PCI id "vendor:device" when it names a known adapter, else -1.
static int pci_tier(const char *pci_id, const char **label)
{
    unsigned vendor = 0;
    unsigned device = 0;
    if (!pci_id[0] || std::sscanf(pci_id, "%x:%x", &vendor, &device) != 2)
        return -1;
    if (vendor == 0x8086) {
        // The masks accept whole blocks of device ids: 56a0 passes the first test and e20b the
        // second, both giving 3.
        const bool arc = (device & 0xff00u) == 0x5600u || (device & 0xfff0u) == 0xe200u;
        *label = arc ? "Intel Arc GPU (PCI id)" : "Intel integrated GPU (PCI id)";
        return arc ? 3 : 0;
    }
    if (vendor == 0x10de) {
        *label = "NVIDIA GPU (PCI id)";
        return 3;
    }
    // Other ids of this vendor fall through to -1, which leaves the decision to the processor
    // name.
    if (vendor == 0x1002 && (device == 0x1435 || device == 0x163f)) {
        *label = "Steam Deck GPU (PCI id)";
        return 0;
    }
    return -1;
}

int psx_quality_classify(const PsxHostInfo *info, char *text, size_t cap)
{
    char gpu[160];
    char cpu[160];
    // sizeof does not evaluate its operand, so this holds for a null info too; lower_copy then
    // produces an empty string.
    lower_copy(info ? info->gpu_name : nullptr, sizeof info->gpu_name, gpu);
    lower_copy(info ? info->cpu_name : nullptr, sizeof info->cpu_name, cpu);
    const char *label = "unknown GPU";
    int tier = -1;

    if (info && (info->steam_deck || has(cpu, "custom apu 0405") || has(cpu, "custom apu 0932"))) {
        label = "Steam Deck";
        tier = 0;
    }
    if (tier < 0 && gpu[0])
        tier = gpu_tier(gpu, &label);
    // The PCI id is consulted only when there is no adapter name at all. A name that gpu_tier does
    // not recognise goes straight on to the processor name.
    if (tier < 0 && !gpu[0] && info) {
        char pci[sizeof info->pci_id];
        std::memcpy(pci, info->pci_id, sizeof pci);
        // sscanf needs a terminated string, so the copy is given a NUL even if the field has none.
        pci[sizeof pci - 1] = '\0';
        tier = pci_tier(pci, &label);
    }
    if (tier < 0) {
        // Processor names can name their integrated graphics.
        tier = gpu_tier(cpu, &label);
        // Nothing was recognised, so the host gets medium, which the caps below can still lower to
        // low.
        if (tier < 0) {
            label = "unknown GPU";
            tier = 1;
        }
    }

    const char *reason = nullptr;
    if (info) {
        // A count of 0 or less means unknown and does not cap.
        if (info->cpu_threads >= 1 && info->cpu_threads <= 4) {
            if (tier > 0)
                reason = info->cpu_threads == 4 ? "4 CPU threads" : "fewer than 4 CPU threads";
            tier = 0;
        }
        if (info->ram_mb != 0 && info->ram_mb < 6144) {
            // A reason is recorded only when a cap really lowers the tier, and the first one
            // stays. An NVIDIA host with 4 threads and 4096 MB reads "NVIDIA GPU, capped by 4 CPU
            // threads: Low".
            if (tier > 0)
                reason = "under 6 GB of memory";
            tier = 0;
        }
    }

    if (text && cap) {
        if (reason)
            std::snprintf(text, cap, "%s, capped by %s: %s", label, reason, kLabels[tier]);
        else
            std::snprintf(text, cap, "%s: %s", label, kLabels[tier]);
    }
    return tier;
}

int psx_quality_pick_offered(int wanted, unsigned mask)
{
    if ((mask & 0xfu) == 0)
        return -1;
    const int w = wanted < 0 ? 0 : (wanted > 3 ? 3 : wanted);
    if (mask & (1u << w))
        return w;
    // Goes down before up, so a weaker preset is preferred to a heavier one. With medium and ultra
    // offered (mask 0xa), wanted 2 gives 1, and wanted 0 finds nothing below and gives 1 from the
    // upward loop.
    for (int i = w - 1; i >= 0; --i) {
        if (mask & (1u << i))
            return i;
    }
    for (int i = w + 1; i <= 3; ++i) {
        if (mask & (1u << i))
            return i;
    }
    return -1;
}

// Bytes of a fixed-size text field up to its NUL (or its end).
static uint64_t hash_field(uint64_t h, const char *field, size_t size)
{
    const size_t len = strnlen(field, size);
    return fnv1a64_update(h, reinterpret_cast<const uint8_t *>(field), len);
}

// Memory in whole GB, rounded to nearest.
static unsigned long long ram_gb(uint64_t ram_mb)
{
    // Adding half a GB before the shift rounds to nearest: 15900 and 16384 MiB both give 16, so
    // small differences in reported memory need not change the fingerprint.
    return static_cast<unsigned long long>((ram_mb + 512) >> 10);
}

// info must not be null. The order of the fields, the separators and the tail format all shape the
// value, so changing any of them makes unchanged machines look like new hardware against a stored
// fingerprint.
void psx_quality_fingerprint(const PsxHostInfo *info, char out[17])
{
    uint64_t h = FNV1A64_STANDARD_BASIS;
    h = hash_field(h, info->cpu_name, sizeof info->cpu_name);
    h ^= 0xff; // separator mixed in without a multiply
    // The PCI id stands in only while the name is empty, so filling gpu_name later gives the same
    // machine another fingerprint.
    if (info->gpu_name[0])
        h = hash_field(h, info->gpu_name, sizeof info->gpu_name);
    else
        h = hash_field(h, info->pci_id, sizeof info->pci_id);
    char tail[64];
    // The longest possible tail is about 41 characters, so n stays below the buffer size and is a
    // valid length to hash.
    const int n = std::snprintf(tail, sizeof tail, "%d/%llu/%d", info->cpu_threads, ram_gb(info->ram_mb),
                                info->steam_deck);
    h ^= 0xff;
    h = fnv1a64_update(h, reinterpret_cast<const uint8_t *>(tail), static_cast<size_t>(n));
    h ^= 0xff;
    std::snprintf(out, 17, "%016llx", static_cast<unsigned long long>(h));
}

int psx_quality_summary(const PsxHostInfo *info, char *buf, size_t cap)
{
    char mem[48] = "";
    if (info->ram_mb)
        std::snprintf(mem, sizeof mem, " \xC2\xB7 %llu GB", ram_gb(info->ram_mb));
    char cpu[sizeof info->cpu_name];
    char gpu[sizeof info->gpu_name];
    // The precision limits the read to the field itself, so a missing NUL does no harm.
    std::snprintf(cpu, sizeof cpu, "%.*s", static_cast<int>(strnlen(info->cpu_name, sizeof cpu)), info->cpu_name);
    std::snprintf(gpu, sizeof gpu, "%.*s", static_cast<int>(strnlen(info->gpu_name, sizeof gpu)), info->gpu_name);
    const char *cpu_text = cpu[0] ? cpu : "Unknown CPU";
    const char *prefix = info->steam_deck ? "Steam Deck \xC2\xB7 " : "";
    // An adapter name equal to the processor name is printed once. The return value is snprintf's
    // full length, which exceeds cap - 1 when the line was cut.
    if (gpu[0] && std::strcmp(gpu, cpu_text) != 0)
        return std::snprintf(buf, cap, "%s%s \xC2\xB7 %s \xC2\xB7 %d threads%s", prefix, gpu, cpu_text,
                             info->cpu_threads, mem);
    return std::snprintf(buf, cap, "%s%s \xC2\xB7 %d threads%s", prefix, cpu_text, info->cpu_threads, mem);
}

// Checks run from explicit to inferred: command line, PSX_GAME_MODE, then signs of the session.
// The first that applies decides, so an explicit "off" beats a gamescope session.
int psx_game_mode_detect(const PsxGameModeInputs *in, const char **reason)
{
    const char *why = "desktop";
    int result = 0;
    if (!in) {
        why = "no environment";
    } else if (in->cli_choice >= 0) {
        result = in->cli_choice;
        why = in->cli_choice ? "--game-mode" : "--no-game-mode";
    } else if (in->psx_game_mode && in->psx_game_mode[0]) {
        // Only the exact text "0" turns the mode off; any other non-empty value turns it on, and
        // an empty one counts as unset.
        result = std::strcmp(in->psx_game_mode, "0") == 0 ? 0 : 1;
        why = "PSX_GAME_MODE";
    } else if ((in->desktop && has(in->desktop, "gamescope")) || (in->gamescope_display && in->gamescope_display[0])) {
        result = 1;
        why = "gamescope session";
    } else if (in->steam_gamepad && std::strcmp(in->steam_gamepad, "1") == 0) {
        result = 1;
        why = "Steam gamepad session";
    }
    if (reason)
        *reason = why;
    return result;
}
