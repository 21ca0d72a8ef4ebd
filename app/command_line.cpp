// command_line: a hand-written parse, because the option words, their order of comparison and the
// path-joining rule are part of how launchers call the runtime.
#include "app/command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "mods/mod_session.h"
#include "platform/host_paths.h"
#include "snapshots/netplay_config.h"

namespace fs = std::filesystem;

// A single hyphen does not count, and the second character is read only after the first matched,
// so an empty string gives false.
static bool starts_with_two_hyphens(const char *s)
{
    return s[0] == '-' && s[1] == '-';
}

// Rebuilds a path that the shell split at its spaces: for "--disc My Game.cue --headless" it tries
// "My", then "My Game.cue", and returns the longest form that exists. The caller must have checked
// that a word follows i. On return i stands on the last word used, so the caller's loop goes on
// with the next one.
std::string read_path_argument(int argc, char **argv, int &i)
{
    int j = i + 1;
    std::string candidate = argv[j];
    std::string result;
    if (host_path_exists(candidate))
        result = candidate;
    // The search continues after a hit, because a shorter prefix may exist too, such as a folder
    // "My" beside "My Game.cue". Only a word starting with two hyphens ends it, so a lone "-"
    // inside a file name is joined.
    for (int k = i + 2; k < argc; ++k) {
        if (starts_with_two_hyphens(argv[k]))
            break;
        if (!candidate.empty())
            candidate += ' ';
        candidate += argv[k];
        if (host_path_exists(candidate)) {
            result = candidate;
            j = k;
        }
    }
    // When no joined form exists, just the first word is taken and the others are left for the
    // parse to handle as arguments of their own.
    if (result.empty()) {
        result = argv[i + 1];
        j = i + 1;
    }
    i = j;
    return result;
}

// A TCP port in decimal; anything else (sign, spaces, trailing text, out of range) is refused.
static bool parse_port(const char *text, int &port)
{
    if (!text || !*text)
        return false;
    long v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        // Checking the range at each digit keeps v at 65535 or less before the next
        // multiplication, so a very long number is refused before it can overflow. The caller's
        // port is written only on success.
        v = v * 10 + (*p - '0');
        if (v > 65535)
            return false;
    }
    port = static_cast<int>(v);
    return true;
}

namespace {

struct OptionHelp {
    const char *word;
    const char *value; // nullptr: the option takes none
    const char *text;
};

// Every word the parse accepts, in its order; the usage text is made from it.
const OptionHelp kOptions[] = {
    {"--bios", "<path>", "the BIOS image to boot (also the first plain argument)"},
    {"--game", "<path>", "the game configuration (default: game.toml beside the program)"},
    {"--disc", "<path>", "the disc image (.cue, .bin, .img, .iso, .car, .chd)"},
    {"--debug-port", "<0-65535>", "the debug server's TCP port"},
    {"--memcard-dir", "<path>", "the folder for memory cards and other writable state"},
    {"--renderer", "<software|opengl|vulkan>", "the renderer"},
    {"--window-title", "<text>", "the window's title"},
    {"--headless", nullptr, "run without a window"},
    {"--headless-opengl", nullptr, "run without a window, drawing with OpenGL"},
    {"--hidden-window", nullptr, "keep the window hidden"},
    {"--launcher", nullptr, "started by the launcher"},
    {"--no-launcher", nullptr, "accepted and ignored"},
    {"--game-mode", nullptr, "accepted and ignored"},
    {"--no-game-mode", nullptr, "accepted and ignored"},
    {"--netplay-query", "<text>", "accepted and ignored"},
    {"--netplay", nullptr, "start netplay (not in this build)"},
    {"--net-slot", "<n>", "netplay slot"},
    {"--net-input-player", "<n>", "netplay input player"},
    {"--net-bind", "<address>", "netplay bind address"},
    {"--net-peer", "<address>", "netplay peer address"},
    {"--net-delay", "<frames>", "netplay input delay"},
    {"--net-session-id", "<n>", "netplay session id"},
    {"--audit-mod-plugins", "<folder>...", "check mod plug-in manifests and exit"},
    {"--help", nullptr, "print this text and exit"},
};

// Tells the two kinds of problem apart for words the parse did not match: a listed option that
// takes a value must have come last without one, while an unlisted word is unknown.
bool option_takes_value(const char *word)
{
    for (const OptionHelp &o : kOptions)
        if (std::strcmp(o.word, word) == 0)
            return o.value != nullptr;
    return false;
}

} // namespace

std::string command_line_usage()
{
    std::string text = "Usage: velmorath [options] [BIOS image]\nAccepted options:\n";
    for (const OptionHelp &o : kOptions) {
        std::string head = std::string("  ") + o.word;
        if (o.value)
            head += std::string(" ") + o.value;
        // Descriptions start at column 40, and a longer head still gets two spaces. The --renderer
        // head has 37 characters and is padded to 40; one of 45 would be padded to 47.
        head.resize(std::max<size_t>(head.size() + 2, 40), ' ');
        text += head + o.text + "\n";
    }
    return text;
}

// One pass from left to right, in which a repeated option overwrites the earlier one. Unknown
// words and missing values are collected in out.problems and do not stop the parse, so the caller
// has to look there afterwards.
void parse_command_line(int argc, char **argv, CommandLineOptions &out, PsxNetplayConfig &net)
{
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        // An option that needs a value matches only when another word follows; as the last word it
        // falls through to the hyphen branch and is reported. The next word is taken even if it
        // looks like an option: "--window-title --headless" sets the title to "--headless".
        const bool has_value = i + 1 < argc;
        auto is = [a](const char *word) { return std::strcmp(a, word) == 0; };

        if (is("--bios") && has_value) {
            out.bios_path = read_path_argument(argc, argv, i);
            out.bios_given = true;
        } else if (is("--game") && has_value) {
            out.game_path = read_path_argument(argc, argv, i);
            out.has_game = true;
        } else if (is("--disc") && has_value) {
            out.disc_path = read_path_argument(argc, argv, i);
            out.has_disc = true;
        } else if (is("--debug-port") && has_value) {
            const char *v = argv[++i];
            int port = 0;
            if (parse_port(v, port))
                out.debug_port = port;
            else
                std::fprintf(stderr, "velmorath: --debug-port %s ignored (a port number from 0 to 65535 is expected)\n", v);
        } else if (is("--memcard-dir") && has_value) {
            out.memcard_dir = read_path_argument(argc, argv, i);
            out.has_memcard_dir = true;
        } else if (is("--renderer") && has_value) {
            // A name other than these three is consumed and leaves out.renderer unchanged, so the
            // renderer from the other settings stays in force.
            const char *v = argv[++i];
            if (!std::strcmp(v, "software"))
                out.renderer = 0;
            else if (!std::strcmp(v, "opengl"))
                out.renderer = 1;
            else if (!std::strcmp(v, "vulkan"))
                out.renderer = 2;
        } else if (is("--window-title") && has_value) {
            out.window_title = argv[++i];
            out.has_window_title = true;
        } else if (is("--netplay-query") && has_value) {
            ++i; // consumed, not used
        } else if (is("--launcher")) {
            ::setenv("RECOMP_LAUNCHER_PREGAME", "1", 1);
        } else if (is("--help")) {
            // start-up printed the usage and stopped before the parse
        } else if (is("--no-launcher") || is("--game-mode") || is("--no-game-mode")) {
            // accepted and ignored
        } else if (is("--headless-opengl")) {
            // Both flags are set, so code that tests only for headless also covers this mode.
            out.headless = true;
            out.headless_opengl = true;
        } else if (is("--headless")) {
            out.headless = true;
        } else if (is("--hidden-window")) {
            out.hidden_window = true;
        } else if (is("--netplay")) {
            net.enabled = 1;
        } else if (is("--net-slot") && has_value) {
            // Each option that sets a netplay value also enables netplay, so --netplay itself is
            // needed only when the defaults are kept.
            net.enabled = 1;
            net.slot = std::atoi(argv[++i]);
        } else if (is("--net-input-player") && has_value) {
            net.enabled = 1;
            net.input_player = std::atoi(argv[++i]);
        } else if (is("--net-bind") && has_value) {
            net.enabled = 1;
            psx_netplay_copy_address(net.bind, argv[++i]);
        } else if (is("--net-peer") && has_value) {
            net.enabled = 1;
            psx_netplay_copy_address(net.peer, argv[++i]);
        } else if (is("--net-delay") && has_value) {
            net.enabled = 1;
            net.delay = std::atoi(argv[++i]);
        } else if (is("--net-session-id") && has_value) {
            net.enabled = 1;
            // Text without leading digits gives session id 0.
            net.session_id = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a[0] == '-') {
            // A mistyped option would otherwise start a run the player did not ask for.
            if (option_takes_value(a))
                out.problems.push_back(std::string(a) + " needs a value");
            else
                out.problems.push_back(std::string("unknown option ") + a);
        } else if (out.bios_given) {
            std::fprintf(stderr, "velmorath: ignoring unexpected positional argument after BIOS selection: %s\n", a);
        } else {
            // The first plain argument is taken as a single word, without the joining done for
            // --bios. Both forms share bios_given, so "--bios a.bin b.bin" keeps a.bin, while a
            // --bios after a plain argument still replaces it.
            out.bios_path = a;
            out.bios_given = true;
        }
    }
}

// Looks at every word without regard to its place, so "--help" counts even where the parse would
// take it as another option's value.
bool help_requested(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0)
            return true;
    return false;
}

bool audit_mode_requested(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--audit-mod-plugins") == 0)
            return true;
    return false;
}

// Returns the process exit code, 0 for a pass and 1 for a fail. Only the first --audit-mod-plugins
// is used; the folders after a second one are not read.
int run_mod_plugin_audit(int argc, char **argv)
{
    std::vector<fs::path> folders;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--audit-mod-plugins") != 0)
            continue;
        // The folders run up to the next word with two hyphens. Each word is one folder, so a path
        // with spaces has to be quoted here, unlike the paths given to --disc or --bios.
        for (int k = i + 1; k < argc && !starts_with_two_hyphens(argv[k]); ++k)
            folders.emplace_back(argv[k]);
        break;
    }
    const VelmorathV4::ModPluginAudit audit = VelmorathV4::mod_audit_registered_plugins(folders);
    const std::vector<std::string> registered = VelmorathV4::mod_registered_plugin_ids();
    std::printf("mod plugin audit: %zu manifest(s), %zu declared id(s), %zu registered id(s)\n",
                audit.manifests_read, audit.declared_ids.size(), registered.size());
    for (const std::string &e : audit.manifest_errors)
        std::printf("  manifest error: %s\n", e.c_str());
    for (const std::string &id : audit.undeclared_ids)
        std::printf("  UNDECLARED (can never run): %s\n", id.c_str());
    // Naming no folder fails the audit even when no error was found, because nothing was checked.
    // The declared and registered counts are printed for information and do not affect the
    // verdict.
    const bool pass = !folders.empty() && audit.manifest_errors.empty() && audit.undeclared_ids.empty();
    std::printf("mod plugin audit: %s\n", pass ? "PASS" : "FAIL");
    std::fflush(stdout);
    return pass ? 0 : 1;
}
