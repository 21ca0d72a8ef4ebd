// overlay_setup: the overlay tool chain's preparation at start-up (capture store, native overlay
// loader, background compiler set-up), run on a worker thread that start-up joins at once. The
// capture file comes from PSX_OVERLAY_CAPTURES or PSX_OVERLAY_CAPTURE_ROOT (relative to the project
// root), else from ".velmorath.env" or ".env" in the game's own folder, else lies beside the
// executable; the compile command from game.toml, PSX_OVERLAY_AUTOCOMPILE_CMD or the toolchain
// folder beside the executable (PSX_OVERLAY_AUTOCOMPILE_OFF, PSX_OVERLAY_AUTOCOMPILE_CWD).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// What game.toml's [runtime] overlay keys and the launch give the job.
struct OverlayWorkerSettings {
    std::filesystem::path project_root;
    std::string game_id;
    std::filesystem::path config_path;
    std::vector<std::string> argv;
    uint32_t codegen_config_hash = 0;
    std::vector<uint32_t> native_block;
    std::string backend;
    bool has_autocompile_cmd = false; // commands only from a trusted game.toml; never run by a shell
    std::string autocompile_cmd;
    bool has_autocompile_cmd_tcc = false;
    std::string autocompile_cmd_tcc;
    bool capture_history = false;
    std::string capture_persist_dir;
};

// Prepares the overlay tool chain; may throw a standard exception.
void overlay_setup_job(const OverlayWorkerSettings &settings);
// value as a path when it is absolute, else base / value.
std::filesystem::path resolve_overlay_capture_path(const std::filesystem::path &base, const std::string &value);
