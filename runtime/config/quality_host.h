// quality_host: what the graphics-preset decision knows about the machine: a probe of the host
// (processor, display adapter PCI id, threads, memory, Steam Deck flag) and of the OpenGL
// renderer, the classification of the host into a preset tier, the pick among the presets a
// game offers, the hardware fingerprint and the one-line summary. Stateless; main thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Quality preset index: 0 low, 1 medium, 2 high, 3 ultra, 4 custom, -1 none.

// The probed host, a plain record passed by value.
struct PsxHostInfo {
    char cpu_name[128];  // processor name, NUL-terminated, empty when unknown
    char gpu_name[128];  // display adapter (or OpenGL renderer) name, empty when unknown
    char pci_id[32];     // "vvvv:dddd" of the primary display adapter, empty when unknown
    int32_t cpu_threads; // logical cores; 0 or less when unknown
    uint64_t ram_mb;     // system memory in MiB; 0 when unknown
    int32_t steam_deck;  // 1 when the environment says Steam Deck
};

// Input of psx_game_mode_detect; null texts count as absent.
struct PsxGameModeInputs {
    const char *psx_game_mode;     // value of PSX_GAME_MODE
    const char *desktop;           // a desktop description searched for "gamescope"
    const char *gamescope_display; // gamescope's display name
    const char *steam_gamepad;     // Steam's gamepad-session indicator
    int32_t cli_choice;            // -1 none, 0 --no-game-mode, 1 --game-mode
};

extern "C" {

// "low" .. "custom" for 0..4, null for anything else.
const char *psx_quality_name(int index);
// 0..4 for a preset name in any case; -1 for null, empty or anything else.
int psx_quality_from_name(const char *text);

// Fills *out from /proc/cpuinfo, /proc/meminfo, the logical CPU count, the first display card of
// /sys/class/drm and the SteamDeck variable. gpu_name stays empty: Linux names the adapter only
// through the OpenGL renderer probe. Never fails; unknown facts stay zero or empty.
void psx_quality_probe_host(PsxHostInfo *out);

// Creates a hidden 1x1 OpenGL window and writes the GL_RENDERER text (trimmed) into buf.
// Needs SDL's video subsystem running. 1 on success, else 0 with buf empty; everything it
// created is destroyed either way, and no GL context is current on return.
int psx_quality_probe_gl_renderer(char *buf, size_t cap);

// Tier 0..3 of the host (info may be null) and the explanation "label[, capped by reason]: Tier"
// written into text when text is non-null and cap non-zero.
int psx_quality_classify(const PsxHostInfo *info, char *text, size_t cap);

// 1 when an OpenGL renderer name (any case) names a software rasteriser: Mesa's llvmpipe and
// softpipe, SwiftShader, lavapipe, Windows' basic renderer; 0 for any other name, empty or null.
int psx_quality_software_renderer(const char *renderer);

// Tier 0 or 3 for a recognised lower-case GPU name, with *label set; -1 for an unrecognised one
// (label untouched).
int gpu_tier(const char *lower_name, const char **label);
// 1 when the lower-case name holds an AMD integrated model number ("radeon 780m"), else 0.
int amd_igpu_number(const char *lower_name);

// The highest offered preset not above wanted, else the lowest offered above it; -1 when the
// mask (bit i = preset i) offers none of low..ultra. Never returns custom.
int psx_quality_pick_offered(int wanted, unsigned mask);

// 16 lower-case hex digits and a NUL into out: FNV-1a 64 (standard basis) of the processor name,
// adapter name (or PCI id), threads, memory in whole GB and the Steam Deck flag.
void psx_quality_fingerprint(const PsxHostInfo *info, char out[17]);

// The host summary line for the log into buf (cap bytes); returns the formatted length.
int psx_quality_summary(const PsxHostInfo *info, char *buf, size_t cap);

// Non-zero when the run should use game mode; *reason (when reason is non-null) names the rule
// that decided.
int psx_game_mode_detect(const PsxGameModeInputs *in, const char **reason);

} // extern "C"
