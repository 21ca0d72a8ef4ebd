// command_line: the runtime's options (exact, case-sensitive words; no "=" forms, no short forms),
// the path-argument rule that rejoins a path a launcher split at its spaces, and the separate mod
// plugin audit mode. No state; main thread, once at start-up.
#pragma once

#include <string>
#include <vector>

struct PsxNetplayConfig;

// What the command line chose. Paths are kept as typed; the steps that use them resolve them.
struct CommandLineOptions {
    std::string bios_path = "bios/OpenBIOS.BIN";
    bool bios_given = false; // --bios or a positional argument
    bool has_game = false;
    std::string game_path;
    bool has_disc = false;
    std::string disc_path;
    int debug_port = -1; // -1 not given, else 0..65535
    bool has_memcard_dir = false;
    std::string memcard_dir;
    int renderer = -1; // -1 not given, 0 software, 1 opengl, 2 vulkan
    bool has_window_title = false;
    std::string window_title;
    bool headless = false;
    bool headless_opengl = false;
    bool hidden_window = false;
    // Words the parse could not use: unknown options and options missing their value, each as a
    // short reason ("unknown option --x", "--bios needs a value"). Start-up refuses to run with any.
    std::vector<std::string> problems;
};

// Parses argv[1..]: each argument is compared with the option words in order and the first match
// acts; an unknown option or an option missing its value is listed in out.problems. Netplay options fill net
// (enabled is set by each of them). --launcher sets RECOMP_LAUNCHER_PREGAME=1 in the environment.
// Problems (a second positional argument, a --debug-port outside 0..65535) are reported on stderr.
void parse_command_line(int argc, char **argv, CommandLineOptions &out, PsxNetplayConfig &net);

// The path after the option word at argv[i]: the longest run of following arguments (stopping at
// one that begins with "--") that, joined by single spaces, names an existing file or folder;
// else argv[i + 1] unchanged. i moves to the last argument consumed. Needs i + 1 < argc.
// The accepted options, one per line ("  --bios <path>  the BIOS image ..."), for the report of a
// command line that could not be used.
std::string command_line_usage();

std::string read_path_argument(int argc, char **argv, int &i);

// True when some argument from argv[1] on is "--help": the usage is printed and nothing runs.
bool help_requested(int argc, char **argv);
// True when some argument from argv[1] on is "--audit-mod-plugins".
bool audit_mode_requested(int argc, char **argv);
// Runs the mod plugin audit on the folders that follow "--audit-mod-plugins" (up to the next
// argument beginning with "--"), prints the report on stdout and returns 0 for PASS, 1 for FAIL.
int run_mod_plugin_audit(int argc, char **argv);
