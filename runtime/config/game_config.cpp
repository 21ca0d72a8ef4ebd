// game_config: load_game_config, which reads game.toml once at start-up, with the [game] table,
// the EXE auto-detection, the disc list and [netplay]; also the shared helpers find_project_root,
// parse_hex and derive_out_stem. The other tables are read by the files named in the load order.
#include "runtime/config/game_config.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "runtime/config/config_toml.h"
#include "runtime/config/game_config_internal.h"
#include "runtime/config/widescreen_parse.h"
#include "runtime/core/ps1_exe.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

// game.toml is a few hundred lines; anything this large is not one.
static constexpr std::uintmax_t kMaxConfigBytes = 16u << 20;
// A real game.toml nests a handful of levels; toml11 recurses once per level (and its tables free
// themselves recursively), so a crafted file could otherwise exhaust the stack.
static constexpr int kMaxTomlNesting = 64;

// Builds a GameConfig from game.toml in one pass, reporting problems by exception.
// load_game_config fixes the absolute path and project root, has the file read and parsed, then
// passes the parsed root and the growing cfg from one table reader to the next. The order matters:
// relative paths need the project root, the EXE header needs the resolved exe path, and later
// readers receive the exe text from [game]. Keys are mostly optional; a missing one leaves the
// field as GameConfig sets it or takes a fallback.
static fs::path make_absolute(const fs::path &path)
{
    if (host_path_is_absolute(path))
        return path;
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    // If the absolute form cannot be found, the path is used as given and the existence check in
    // load_game_config decides.
    return ec ? path : abs;
}

static bool path_exists(const fs::path &path)
{
    // The error_code form keeps a failed lookup from throwing. fs::status follows symbolic links,
    // so a link whose target is gone counts as missing.
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

// Reads the file ourselves so that a folder or a huge file is refused before toml11 sizes a
// buffer from it, then parses the bytes.
static toml::value read_document(const fs::path &config_path)
{
    const std::string shown = config_path.string();
    std::error_code ec;
    // A folder can sometimes be opened as a stream, so the file type is tested as well as the
    // stream.
    const bool regular = fs::is_regular_file(config_path, ec);
    std::ifstream in(config_path, std::ios::binary);
    if (!regular || !in.good())
        throw std::runtime_error("toml::parse: file open error -> " + shown);
    // The size is checked before the buffer is allocated, so a huge file costs no memory.
    const std::uintmax_t size = fs::file_size(config_path, ec);
    if (ec || size > kMaxConfigBytes)
        throw std::runtime_error(fmt::format("{}: file is larger than {} bytes", shown, kMaxConfigBytes));
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    // Keeps only the bytes really read. Should the file shrink after its size was taken, the rest
    // of the buffer would otherwise reach the parser as NUL bytes.
    text.resize(static_cast<std::size_t>(in.gcount()));
    // Nesting and encoding are checked on the raw text, since both checks protect the parse that
    // follows.
    if (const std::string why = cfg_toml_nesting_refusal(text, kMaxTomlNesting); !why.empty())
        throw std::runtime_error(fmt::format("TOML syntax error in {}: {}", shown, why));
    if (const std::ptrdiff_t bad = cfg_bad_utf8_offset(text); bad >= 0)
        throw std::runtime_error(fmt::format("TOML syntax error in {}: invalid UTF-8 at byte {}", shown, bad));
    std::istringstream stream(text);
    try {
        return toml::parse(stream, shown);
    } catch (const toml::syntax_error &e) {
        // Syntax errors are turned into std::runtime_error like the refusals above, so callers see
        // one type for them. Other exceptions pass through unchanged.
        throw std::runtime_error(fmt::format("TOML syntax error in {}: {}", shown, e.what()));
    }
}

// Header values of the game's PS-X EXE; absent when the file does not parse.
struct ExeHeaderValues {
    std::uint32_t pc = 0;
    std::uint32_t load_address = 0;
    std::uint32_t text_size = 0;
    std::uint32_t stack_word = 0; // offset 0x38, not the format's 0x30 stack field
};

static std::optional<ExeHeaderValues> read_exe_header(const fs::path &exe_path)
{
    std::string err; // a failed parse only means "not available"; its reason is not shown
    std::optional<Velmorath::PS1Executable> exe = Velmorath::PS1ExeParser::parse_file(exe_path, err);
    // An unreadable EXE is not an error yet; read_exe_values decides whether the missing values
    // can be replaced.
    if (!exe)
        return std::nullopt;
    ExeHeaderValues v;
    v.pc = exe->header.initial_pc();
    v.load_address = exe->header.load_address();
    v.text_size = exe->header.text_size();
    v.stack_word = exe->header.stack_base();
    return v;
}

// load_address, entry_pc, text_size and stack_base: the keys first, the EXE header second.
static void read_exe_values(const toml::value &game, GameConfig &cfg)
{
    const bool has_load = game.contains("load_address");
    const bool has_entry = game.contains("entry_pc");
    const bool has_text = game.contains("text_size");
    const bool has_stack = game.contains("stack_base");
    std::optional<ExeHeaderValues> header;
    // The EXE is opened only when at least one of the four keys is missing. A file that gives all
    // four loads without the EXE being read here.
    if (!(has_load && has_entry && has_text && has_stack))
        header = read_exe_header(cfg.exe);

    // A key that is present always wins, and bad hex in it throws instead of falling back to the
    // header.
    if (has_load)
        cfg.load_address = cfg_hex(game, "load_address", "game.load_address");
    else if (header)
        cfg.load_address = header->load_address;
    else
        throw std::runtime_error("game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");

    // Without key and header the entry point is the load address. That address then came from its
    // own key, since the step above throws when both sources are missing.
    if (has_entry)
        cfg.entry_pc = cfg_hex(game, "entry_pc", "game.entry_pc");
    else
        cfg.entry_pc = header ? header->pc : cfg.load_address;

    // A size from the key is kept as written, while one from the header is rounded up to a
    // multiple of 0x1000: 0x1234 becomes 0x2000, and 0x2000 stays 0x2000.
    if (has_text)
        cfg.text_size = cfg_hex(game, "text_size", "game.text_size");
    else if (header)
        cfg.text_size = (header->text_size + 0xFFFu) & ~0xFFFu;
    else
        throw std::runtime_error("game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");

    // A header word of 0 counts as not set and leads to the fixed default. A 0 written in the key
    // is kept.
    if (has_stack)
        cfg.stack_base = cfg_hex(game, "stack_base", "game.stack_base");
    else if (header && header->stack_word != 0)
        cfg.stack_base = header->stack_word;
    else
        cfg.stack_base = 0x801FFFF0u;
}

// [game] (or [program]) with its disc keys; returns the exe text as written.
static std::string read_game_table(const toml::value &root, GameConfig &cfg)
{
    const std::string shown = config_path_text(cfg);
    // When both tables exist, [game] is used and [program] is ignored.
    const char *table_name = root.contains("game") ? "game" : root.contains("program") ? "program" : nullptr;
    if (!table_name)
        throw std::runtime_error(fmt::format("{}: missing [game] (or [program]) block", shown));
    // A reference into the parsed document, so root must outlive its use.
    const toml::value &game = toml::find(root, table_name);

    // The one required key without its own message; toml::find throws when it is absent.
    cfg.name = toml::find<std::string>(game, "name");
    if (game.contains("id"))
        cfg.id = toml::find<std::string>(game, "id");
    if (game.contains("region"))
        cfg.region = toml::find<std::string>(game, "region");
    if (game.contains("players"))
        cfg.players = cfg_low32(toml::find<std::int64_t>(game, "players"));

    // 'exe' goes before 'rom' when both are given. The text is kept beside the resolved path
    // because load_game_config passes it on as written.
    std::string exe_text;
    if (game.contains("exe"))
        exe_text = toml::find<std::string>(game, "exe");
    else if (game.contains("rom"))
        exe_text = toml::find<std::string>(game, "rom");
    else
        throw std::runtime_error(fmt::format("{}: [game] missing 'exe' or 'rom' field", shown));
    // Must be set before read_exe_values, which opens cfg.exe to fill in missing keys.
    cfg.exe = host_resolve(cfg.project_root, fs::path(exe_text));

    read_exe_values(game, cfg);

    // 'discs' replaces 'disc' rather than adding to it. A single 'disc' becomes a list of one, so
    // later code has one form to handle.
    if (game.contains("discs")) {
        for (const toml::value &item : toml::find(game, "discs").as_array())
            cfg.discs.push_back(host_resolve(cfg.project_root, fs::path(toml::get<std::string>(item))));
    } else if (game.contains("disc")) {
        cfg.discs.push_back(host_resolve(cfg.project_root, fs::path(toml::find<std::string>(game, "disc"))));
    }
    if (game.contains("disc_serials"))
        cfg.disc_serials = toml::find<std::vector<std::string>>(game, "disc_serials");
    if (game.contains("disc_crc")) {
        cfg.disc_crc = cfg_hex(game, "disc_crc", "game.disc_crc");
        // A separate flag is needed because 0 is a possible CRC and cannot stand for "not given".
        cfg.has_disc_crc = true;
    }
    // Folded to lower case so that the capitals used in the file make no difference.
    if (game.contains("disc_sha1"))
        cfg.disc_sha1 = cfg_lower(toml::find<std::string>(game, "disc_sha1"));
    return exe_text;
}

// local_viewport_width_sites: only with the projection renderer, at most 16, aligned main-RAM
// words, no two aliases of one physical word.
static void check_width_sites(const GameConfig &cfg)
{
    const std::vector<std::uint32_t> &sites = cfg.netplay_local_viewport_width_sites;
    if (sites.empty())
        return;
    if (cfg.netplay_local_viewport_renderer != "projection")
        throw std::runtime_error("[netplay] local_viewport_width_sites requires projection renderer");
    if (sites.size() > 16)
        throw std::runtime_error("[netplay] local_viewport_width_sites supports at most 16 sites");
    std::set<std::uint32_t> seen;
    for (std::uint32_t addr : sites) {
        // Drops the segment bits and the two low bits: 0x80012340 and 0xA0012340 both give
        // 0x00012340, and the second one is refused as a duplicate.
        const std::uint32_t phys = addr & 0x1FFFFFFCu;
        // Alignment is tested on the address as written, since the mask has already cleared the
        // low bits: 0x80012342 would look aligned in phys. The upper bound admits physical
        // addresses below 8 MiB.
        if ((addr & 3u) != 0 || phys >= 0x800000u)
            throw std::runtime_error("[netplay] local_viewport_width_sites requires aligned main RAM addresses");
        if (!seen.insert(phys).second)
            throw std::runtime_error("[netplay] duplicate local_viewport_width_sites address");
    }
}

static void read_netplay(const toml::value &root, GameConfig &cfg)
{
    // The whole table is optional; without it the netplay fields stay untouched.
    if (!root.contains("netplay"))
        return;
    const toml::value &np = toml::find(root, "netplay");

    if (np.contains("content_negotiation"))
        cfg.netplay_content_negotiation = toml::find<bool>(np, "content_negotiation");
    if (np.contains("require_cue"))
        cfg.netplay_require_cue = toml::find<bool>(np, "require_cue");
    if (np.contains("required_tracks"))
        cfg.netplay_required_tracks = cfg_low32(toml::find<std::int64_t>(np, "required_tracks"));
    if (np.contains("required_leadout_lba")) {
        cfg.netplay_required_leadout_lba =
            static_cast<std::uint32_t>(cfg_low32(toml::find<std::int64_t>(np, "required_leadout_lba")));
        // Records that the key was present, so a configured value of 0 differs from no value.
        cfg.netplay_has_required_leadout_lba = true;
    }
    if (np.contains("required_disc_fp"))
        cfg.netplay_required_disc_fp = cfg_lower(toml::find<std::string>(np, "required_disc_fp"));
    if (np.contains("required_disc_fps")) {
        for (const toml::value &item : toml::find(np, "required_disc_fps").as_array())
            cfg.netplay_required_disc_fps.push_back(cfg_lower(toml::get<std::string>(item)));
    }
    // Read before the aspect, renderer and state keys, because each of them is checked against
    // this field. An empty text is accepted and counts as no viewport.
    if (np.contains("local_viewport")) {
        cfg.netplay_local_viewport = cfg_lower(toml::find<std::string>(np, "local_viewport"));
        if (!cfg.netplay_local_viewport.empty() && cfg.netplay_local_viewport != "vertical_split")
            throw std::runtime_error(fmt::format("[netplay] local_viewport must be \"vertical_split\", got '{}'",
                                                 cfg.netplay_local_viewport));
    }
    if (np.contains("local_viewport_aspect")) {
        const std::string aspect = cfg_lower(toml::find<std::string>(np, "local_viewport_aspect"));
        cfg.netplay_local_viewport_aspect = aspect;
        // The comparison comes after folding to lower case, so "Adaptive" is accepted. An empty
        // aspect passes and needs no viewport.
        if (!aspect.empty() && aspect != "16:9" && aspect != "21:9" && aspect != "fixed" && aspect != "adaptive")
            throw std::runtime_error(fmt::format(
                "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", \"fixed\", or \"adaptive\", got '{}'", aspect));
        if (!aspect.empty() && cfg.netplay_local_viewport.empty())
            throw std::runtime_error("[netplay] local_viewport_aspect requires local_viewport");
    }
    if (np.contains("local_viewport_width_sites"))
        cfg.netplay_local_viewport_width_sites =
            cfg_hex_list(np, "local_viewport_width_sites", "netplay.local_viewport_width_sites");
    if (np.contains("local_viewport_renderer")) {
        const std::string renderer = cfg_lower(toml::find<std::string>(np, "local_viewport_renderer"));
        cfg.netplay_local_viewport_renderer = renderer;
        // Unlike the two keys above, an empty text is refused here.
        if (renderer != "native_wide" && renderer != "projection")
            throw std::runtime_error(fmt::format(
                "[netplay] local_viewport_renderer must be \"native_wide\" or \"projection\", got '{}'", renderer));
        if (cfg.netplay_local_viewport.empty())
            throw std::runtime_error("[netplay] local_viewport_renderer requires local_viewport");
    }
    // Runs after both the sites and the renderer are read, because it checks one against the
    // other. Moved up, it would test the renderer before the file's value is in place.
    check_width_sites(cfg);

    const bool has_addr = np.contains("local_viewport_state_addr");
    const bool has_values = np.contains("local_viewport_state_values");
    // Either key alone is refused, so past this point has_addr stands for both.
    if (has_addr != has_values)
        throw std::runtime_error(
            "[netplay] local_viewport_state_addr and local_viewport_state_values must be set together");
    if (!has_addr)
        return;
    if (cfg.netplay_local_viewport.empty())
        throw std::runtime_error("[netplay] local_viewport_state_addr requires local_viewport");
    cfg.netplay_local_viewport_state_addr =
        cfg_hex(np, "local_viewport_state_addr", "netplay.local_viewport_state_addr");
    cfg.netplay_local_viewport_state_values =
        cfg_hex_list(np, "local_viewport_state_values", "netplay.local_viewport_state_values");
    // The pair test only sees that the key exists; an empty array gets past it and is caught here.
    if (cfg.netplay_local_viewport_state_values.empty())
        throw std::runtime_error("[netplay] local_viewport_state_values must not be empty");
}

GameConfig load_game_config(const fs::path &path)
{
    // Filled in place by the readers below. If one throws, this local object is destroyed and the
    // caller never gets a half-read configuration.
    GameConfig cfg;
    // Made absolute first, because the project root search, the messages and the file read all use
    // this path.
    cfg.config_path = make_absolute(path);
    if (!path_exists(cfg.config_path))
        throw std::runtime_error(fmt::format("game config not found: {}", config_path_text(cfg)));
    // Has to be known before the tables are read, since the exe and disc paths are resolved
    // against it.
    cfg.project_root = find_project_root(cfg.config_path);
    const toml::value root = read_document(cfg.config_path);

    // Goes first among the tables: it sets cfg.exe and the address values, and returns the exe
    // text the recompiler tables are given.
    const std::string exe_text = read_game_table(root, cfg);
    read_netplay(root, cfg);
    config_read_recompiler_tables(root, exe_text, cfg);
    parse_widescreen_tables(root, cfg);
    cfg.runtime = parse_runtime_block(root, cfg.project_root);
    parse_draw_distance_clamps(root, cfg);
    cfg.quality_presets = parse_quality_presets(root, cfg.config_path, cfg.project_root);
    return cfg;
}

} // namespace VelmorathV4
