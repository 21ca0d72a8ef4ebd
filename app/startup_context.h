// startup_context: what the start-up sequence threads through its steps for one launch: the
// command line, the game configuration's values that later steps need, the player's choices, and
// the chosen disc and BIOS. Built by the first half of SDL_main and handed to the boot half.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "codeload/overlay_setup.h"
#include "runtime/config/game_config.h"
#include "snapshots/netplay_config.h"

struct StartupContext {
    int argc = 0;
    char **argv = nullptr;
    const char *argv0 = nullptr; // argv[0], or null without arguments

    CommandLineOptions cli;
    PsxNetplayConfig netplay = {};

    // BIOS: the command line's, or settings.toml [bios] path when the command line gave none.
    std::string bios_path = "bios/OpenBIOS.BIN";
    bool bios_given = false;

    // The game configuration in use.
    bool has_config = false;
    std::filesystem::path config_path;
    std::string game_name;
    std::string game_id; // the expected game id of the disc
    std::string region;
    int players = 1;
    bool has_disc_crc = false;
    uint32_t disc_crc = 0;
    bool offer_vulkan = false; // game.toml [video] offer_vulkan

    // Discs: the roster, the configured boot disc and the 1-based selected number.
    std::vector<std::filesystem::path> roster;
    std::filesystem::path boot_disc_path;
    int boot_disc_index = 1;
    bool has_disc_selected = false; // settings.toml [disc] selected was set

    // Writable state and services.
    std::filesystem::path memcard_dir;
    std::array<std::filesystem::path, 2> card_path;
    std::array<bool, 2> card_enabled = {true, true};
    int debug_port = 4370;
    bool debug_port_asked = false; // --debug-port or game.toml named a port: the debug server listens
    std::string window_title; // chosen by --window-title or game.toml; empty: the game's name (boot)
    std::string language = "en";
    std::vector<VelmorathV4::RuntimeConfig::LanguageOption> languages;

    // Disc speed and warm routes of [runtime].
    std::string disc_speed;
    uint32_t instant_max_per_frame = 0;
    std::vector<VelmorathV4::RuntimeConfig::WarmCdRoute> warm_cd_routes;

    // Players 1 and 2: device names, pad modes (1 analog, 2 digital), deadzones (-1: the common one).
    std::array<std::string, 2> pad_device = {"auto", "none"};
    std::array<int, 2> pad_mode = {1, 1};
    std::array<int, 2> config_pad_mode = {1, 1}; // game.toml's, restored when it locks the mode
    bool lock_mode = false;
    int deadzone = 3277;
    int deadzone_explicit = -1;
    std::array<int, 2> player_deadzone = {-1, -1};

    // Boot.
    bool fast_boot = false;
    bool bios_hle = true;
    bool bios_hle_keep_intro = false;
    std::filesystem::path exe_path;
    uint32_t load_address = 0;
    uint32_t entry_pc = 0;
    int audio_buffer_ms = 180;

    // Overlay tool chain.
    bool overlay_cache = false;
    OverlayWorkerSettings overlay;

    // Chosen for this launch.
    std::filesystem::path disc;
    std::filesystem::path bios;
};
